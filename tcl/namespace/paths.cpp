// TclNamespace: the namespace name algebra and the namespace subcommands;
// TempTclNamespace.
#include "ns.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace movarn::ns {

// Converts a name argument through the module's zendra conversion and requires a str result, so
// every name routine below can use the str API; any other result raises TypeError naming its type.
static py::str as_name(const Ctx& x, py::handle obj) {
    py::object s = x.zendra(obj);
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "namespace name must convert to str, not %.200s", Py_TYPE(s.ptr())->tp_name);
        throw_error();
    }
    return py::reinterpret_borrow<py::str>(s);
}

// ---- name algebra (static methods) ---------------------------------------------------
static py::object split_name(const Ctx& x, py::handle string) {
    // Example: "::a::::b" splits on "::" into "", "a", "", "b". Empty pieces are dropped, and a
    // leading "" is kept only for the absolute form, giving ["", "a", "b"]. "a:::b" yields the
    // piece ":b" and raises ValueError.
    py::str s = as_name(x, string);
    // A prefix match (direction -1) on "::" decides absoluteness. The "" placed first in the list
    // is what makes a later "::".join put the leading "::" back.
    bool absolute = PyUnicode_Tailmatch(s.ptr(), x.n(N_sep).ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
    py::object parts = steal(PyUnicode_Split(s.ptr(), x.n(N_sep).ptr(), -1));
    py::object out = steal(PyList_New(0));
    if (absolute && PyList_Append(out.ptr(), x.n(N_empty).ptr()) < 0) throw_error();
    py::object colon = py::str(":");
    for (auto piece : parts) {
        // Empty pieces come from doubled separators or from a leading or trailing "::", so
        // "a::b::" and "a::::b" both reduce to ["a", "b"].
        if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
        // A colon left inside a piece means an odd run of colons, which split cannot treat as a
        // separator.
        if (PyUnicode_Find(piece.ptr(), colon.ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0) {
            PyErr_SetObject(PyExc_ValueError, format_str("Invalid Tcl namespace '%s'", py::make_tuple(s)).ptr());
            throw_error();
        }
        if (PyList_Append(out.ptr(), piece.ptr()) < 0) throw_error();
    }
    return out;
}

static py::object ns_split(Call& c) { return split_name(Ctx(c), c[0]); }

// TclNamespace.split(s) and TclNamespace.normalize(s), looked up on the
// class as ever, and run in place while they are the module's own.
static py::object split_via_class(const Ctx& x, py::handle s);
static py::object normalize_via_class(const Ctx& x, py::handle s);

// Goes through the class's split rather than split_name, so a replaced TclNamespace.split also
// changes normalize. "::" splits to [""] and therefore normalizes to "".
static py::object ns_normalize(Call& c) {
    Ctx x(c);
    py::object parts = split_via_class(x, c[0]);
    return steal(PyUnicode_Join(x.n(N_sep).ptr(), parts.ptr()));
}

// a + sep + b, measured first and written once.
static py::object joined(py::handle a, py::handle sep, py::handle b) {
    std::array<PyObject*, 3> parts{a.ptr(), sep.ptr(), b.ptr()};
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (PyObject* p : parts) {
        // Checks that the summed length cannot overflow Py_ssize_t before allocating.
        if (PyUnicode_GET_LENGTH(p) > PY_SSIZE_T_MAX - length) throw std::bad_alloc();
        length += PyUnicode_GET_LENGTH(p);
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(p));
    }
    // Allocated with the widest character kind of the three parts, so copying them in never has to
    // widen the result.
    py::object out = steal(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (PyObject* p : parts) {
        if (PyUnicode_CopyCharacters(out.ptr(), at, p, 0, PyUnicode_GET_LENGTH(p)) < 0) throw_error();
        at += PyUnicode_GET_LENGTH(p);
    }
    return out;
}

// Folds the args into the string from left to right. The name being built is replaced by the arg
// when it is empty or the arg is absolute, and empty args are skipped. Example: join("a", "b",
// "::c", "", "d") goes "a::b", "::c", "::c", "::c::d".
static py::object ns_join(Call& c) {
    Ctx x(c);
    py::object s = as_name(x, c[0]);
    for (auto arg : py::reinterpret_borrow<py::tuple>(c[1])) {
        py::object a = as_name(x, arg);
        if (PyUnicode_GET_LENGTH(s.ptr()) == 0 || starts_with_sep(x, a))
            s = a;
        else if (PyUnicode_GET_LENGTH(a.ptr()) != 0)
            s = joined(s, x.n(N_sep), a);
    }
    // The final normalize collapses doubled separators the folding can leave: join("::", "a")
    // builds "::::a" and returns "::a".
    return normalize_via_class(x, s);
}

static py::object ns_qualifiers(Call& c) {
    Ctx x(c);
    py::str s = as_name(x, c[0]);
    // Searches backwards for the last "::"; -2 is the API's error return.
    Py_ssize_t p = PyUnicode_Find(s.ptr(), x.n(N_sep).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (p == -2) throw_error();
    // Returns what comes before the last separator, with the extra colons of a longer run trimmed
    // too. "::a:::b" finds "::" at index 4, backs up to 3 and gives "::a"; "::a" gives "", and a
    // name without "::" gives "".
    if (p < 0) return py::reinterpret_borrow<py::object>(x.n(N_empty));
    while (p > 0 && PyUnicode_READ_CHAR(s.ptr(), p - 1) == ':') p--;
    return steal(PyUnicode_Substring(s.ptr(), 0, p));
}

static py::object ns_tail(Call& c) {
    Ctx x(c);
    py::str s = as_name(x, c[0]);
    Py_ssize_t p = PyUnicode_Find(s.ptr(), x.n(N_sep).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (p == -2) throw_error();
    if (p < 0) return py::object(s);
    // Returns the text after the last "::": "::a:::b" gives "b", "a::" gives "", and a name
    // without a separator comes back whole.
    return steal(PyUnicode_Substring(s.ptr(), p + 2, PyUnicode_GET_LENGTH(s.ptr())));
}

// ---- handle -------------------------------------------------------------------------
static py::object ns_init(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    // The module global is read at call time, both for super() and for the view classes, so the
    // views come from TclNamespace even when type(self) is a subclass defining its own. Each view
    // is made with self, after ns and tcl are set.
    py::object namespace_cls = x.g(N_TclNamespace);
    py::object sup = vcall(py::handle((PyObject*)&PySuper_Type), namespace_cls, self);
    vcall(x.attr(sup, N_init));
    x.setattr(self, N_ns, x.zendra(c[1]));
    x.setattr(self, N_tcl, x.weak_interp(c[2]));
    x.setattr(self, N_vars, vcall(x.attr(namespace_cls, N_VariablesView), self));
    x.setattr(self, N_objs, vcall(x.attr(namespace_cls, N_ObjectsView), self));
    x.setattr(self, N_procs, vcall(x.attr(namespace_cls, N_ProcsView), self));
    x.setattr(self, N_cmds, vcall(x.attr(namespace_cls, N_CommandsView), self));
    return py::none();
}

// (tclcmd,) + args, wrapped in "namespace eval ns" when the name is set.
static py::object wrap_words(const Ctx& x, py::handle self, py::handle tclcmd, py::handle args) {
    // Without extra args the command word is passed on alone, not as a one-item tuple.
    py::object cmd = py::reinterpret_borrow<py::object>(tclcmd);
    if (PyTuple_GET_SIZE(args.ptr())) cmd = tuple_concat(tuple_of({tclcmd}), args);
    py::object ns = x.attr(self, N_ns);
    // Example: with ns "::a", call("set", "x", "1") sends ("namespace", "eval", "::a", ("set",
    // "x", "1")). With an empty ns the words run in whatever namespace the interpreter is in.
    if (truthy(ns)) cmd = tuple_of({x.n(N_w_namespace), x.n(N_w_eval), ns, cmd});
    return cmd;
}

// call sends the words as a list through tk.call after tclobj conversion. eval instead converts
// them with zendra and hands the result to tk.eval as a script.
static py::object ns_call(Call& c) {
    Ctx x(c);
    py::object cmd = wrap_words(x, c[0], c[1], c[2]);
    return x.tk_call(c[0], x.tclobj(cmd));
}

static py::object ns_eval(Call& c) {
    Ctx x(c);
    py::object cmd = wrap_words(x, c[0], c[1], c[2]);
    return x.tk_eval(c[0], x.zendra(cmd));
}

static py::object sub(const Ctx& x, int word) { return tuple_of({x.n(N_w_namespace), x.n(word)}); }

// pattern defaults to None and is then left off. The words go through self.call, so Tcl lists the
// children of this namespace, and the answer is cast to a list.
static py::object ns_children(Call& c) {
    Ctx x(c);
    py::object words = sub(x, N_w_children);
    if (!c[1].is_none()) words = tuple_concat(words, tuple_of({x.zendra(c[1])}));
    return x.cast(c[0], N_cast_list, x.meth(c[0], N_call, words));
}

static py::object ns_code(Call& c) {
    Ctx x(c);
    return x.meth(c[0], N_call, tuple_of({x.n(N_w_namespace), x.n(N_w_code), c[1]}));
}

// Asked through tk directly rather than through self.call, so this is the interpreter's current
// namespace, not this handle's name.
static py::object ns_current(Call& c) {
    Ctx x(c);
    return x.name_text(x.tk_call(c[0], sub(x, N_w_current)));
}

// Tcl's "namespace eval" creates a namespace that does not exist yet, so evaluating an empty
// script through self.eval is enough. An empty name would only address the current namespace,
// hence the ValueError.
static py::object ns_create(Call& c) {
    Ctx x(c);
    if (!truthy(x.attr(c[0], N_ns))) throw py::value_error("Cannot create current namespace");
    x.meth(c[0], N_eval, x.n(N_empty));
    return py::none();
}

// The handle's name, or the interpreter's current namespace when it is empty.
static py::object name_or_current(const Ctx& x, py::handle self) {
    py::object ns = x.attr(self, N_ns);
    if (truthy(ns)) return ns;
    // current is looked up on self, so a subclass's current() is used.
    return x.meth(self, N_current);
}

// Sent through tk directly, not wrapped in the namespace itself, so a relative name resolves
// against the interpreter's current namespace.
static py::object ns_delete(Call& c) {
    Ctx x(c);
    py::object name = name_or_current(x, c[0]);
    x.tk_call(c[0], tuple_of({x.n(N_w_namespace), x.n(N_w_delete), name}));
    return py::none();
}

// Works like delete, but the answer is cast to a bool with the interpreter's cast_boolean.
static py::object ns_exists(Call& c) {
    Ctx x(c);
    py::object name = name_or_current(x, c[0]);
    py::object r = x.tk_call(c[0], tuple_of({x.n(N_w_namespace), x.n(N_w_exists), name}));
    return x.cast(c[0], N_cast_boolean, r);
}

// "namespace sub [option] patterns..." run inside the namespace.
static py::object flagged(const Ctx& x, py::handle self, int word, py::handle flag, int option, py::handle patterns) {
    // The words are ("namespace", word, option if flagged, *patterns), run through self.call so
    // they act on this namespace.
    py::object words = sub(x, word);
    // forget passes an empty handle as flag, so no option is ever added for it.
    if (flag && truthy(flag)) words = tuple_concat(words, tuple_of({x.n(option)}));
    words = tuple_concat(words, patterns);
    return x.meth(self, N_call, words);
}

static py::object ns_export(Call& c) {
    Ctx x(c);
    py::object r = flagged(x, c[0], N_w_export, c[1], N_w_clear, c[2]);
    // With neither clear nor patterns, Tcl's "namespace export" reports the export list, which is
    // returned cast to a list. Every other form returns None.
    if (!truthy(c[1]) && PyTuple_GET_SIZE(c[2].ptr()) == 0) return x.cast(c[0], N_cast_list, r);
    return py::none();
}

static py::object ns_forget(Call& c) {
    Ctx x(c);
    flagged(x, c[0], N_w_forget, py::handle(), 0, c[1]);
    return py::none();
}

static py::object ns_import(Call& c) {
    Ctx x(c);
    flagged(x, c[0], N_w_import, c[1], N_w_force, c[2]);
    return py::none();
}

static py::object ns_origin(Call& c) {
    Ctx x(c);
    return x.name_text(x.meth(c[0], N_call, tuple_of({x.n(N_w_namespace), x.n(N_w_origin), c[1]})));
}

static py::object ns_parent(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    // Tcl is asked unless force_eval is true and the name is absolute. An empty name makes
    // is_absolute falsy, so it always takes this branch.
    if (!truthy(c[1]) || !truthy(x.meth(self, N_is_absolute))) {
        py::object ns = x.attr(self, N_ns);
        py::object words = sub(x, N_w_parent);
        if (truthy(ns)) words = tuple_concat(words, tuple_of({ns}));
        // With an empty name the words carry no argument, and Tcl answers for its current
        // namespace.
        return x.name_text(x.tk_call(self, x.tclobj(words)));
    }
    // Answered locally, as Tcl answers for an existing namespace: the
    // qualifiers of the normal form, "::" for a child of the global
    // namespace, and "" for the global namespace itself.
    py::object namespace_cls = x.g(N_TclNamespace);
    py::object normal = vcall(x.attr(namespace_cls, N_normalize), x.attr(self, N_ns));
    // normalize is looked up on the module global, which may be rebound.
    if (!PyUnicode_Check(normal.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected TclNamespace.normalize() to return str, not %.200s",
                     Py_TYPE(normal.ptr())->tp_name);
        throw_error();
    }
    if (PyUnicode_GET_LENGTH(normal.ptr()) == 0) return normal;
    // Example: "::a::b" normalizes to itself and its qualifiers give "::a". "::a" gives qualifiers
    // "" and so "::". "::" itself normalized to "" and was returned above.
    py::object q = vcall(x.attr(namespace_cls, N_qualifiers), normal);
    if (truthy(q)) return q;
    return py::reinterpret_borrow<py::object>(x.n(N_sep));
}

static py::object ns_which(Call& c) {
    Ctx x(c);
    py::object words = sub(x, N_w_which);
    // command and variable default to False and add -command and -variable; the name always comes
    // last.
    if (truthy(c[2])) words = tuple_concat(words, tuple_of({x.n(N_w_command)}));
    if (truthy(c[3])) words = tuple_concat(words, tuple_of({x.n(N_w_variable)}));
    words = tuple_concat(words, tuple_of({c[1]}));
    return x.name_text(x.meth(c[0], N_call, words));
}

static py::object absolute_test(Call& c, bool want_absolute) {
    Ctx x(c);
    py::object ns = x.attr(c[0], N_ns);
    // An empty name is returned as it is, so is_absolute and is_relative are both falsy for it,
    // rather than one of them being True.
    if (!truthy(ns)) return ns;
    bool abs = starts_with_sep(x, ns);
    return py::bool_(want_absolute ? abs : !abs);
}
static py::object ns_is_absolute(Call& c) { return absolute_test(c, true); }
static py::object ns_is_relative(Call& c) { return absolute_test(c, false); }

static py::object ns_absolute(Call& c) {
    Ctx x(c);
    if (truthy(x.meth(c[0], N_is_absolute))) return x.attr(c[0], N_ns);
    py::object current = x.meth(c[0], N_current);
    // Example: current "::x" and ns "a::b" give "::x::a::b". An empty ns gives the normalized
    // current namespace, which is "" when that is "::".
    return vcall(x.attr(x.g(N_TclNamespace), N_join), current, x.attr(c[0], N_ns));
}

static py::object ns_make_absolute(Call& c) { return make_absolute(Ctx(c), c[0], N_ns); }

// str(handle) is the stored name, with no conversion or normalization.
static py::object ns_str(Call& c) { return Ctx(c).attr(c[0], N_ns); }

// ---- TempTclNamespace ------------------------------------------------------------------
static py::object tns_init(Call& c) {
    Ctx x(c);
    // The name passed in (TEMPLATE by default) is formatted with the class name and id(self), so
    // each live handle gets its own name.
    py::object name = temp_name(x, c[0], c[1]);
    // c.cls() reads the class cell made for this function, so super() starts after
    // TempTclNamespace even for subclasses. kwargs pass on unchanged.
    py::object sup = vcall(py::handle((PyObject*)&PySuper_Type), c.cls(), c[0]);
    call_star(x.attr(sup, N_init), py::make_tuple(name), c[2]);
    return py::none();
}

static py::object tns_enter(Call& c) {
    Ctx x(c);
    py::object result = enter_next(x, N_TempTclNamespace, c[0]);
    // Runs only after the further __enter__ has returned, so a failure there leaves no namespace
    // created.
    x.meth(c[0], N_create);
    return result;
}

static py::object tns_exit(Call& c) {
    Ctx x(c);
    // The namespace is deleted before the further __exit__ runs. A TclError from delete is taken
    // to mean it was already gone.
    call_ignoring_tcl_error(x, c[0], N_delete_);
    return exit_next(x, N_TempTclNamespace, c[0], c[1]);
}

// ---- class statements ---------------------------------------------------------------------
static const char NS_DOC[] =
    "Handle on one Tcl namespace of one interpreter.\n"
    "\n"
    "Offers the namespace subcommands (children, code, current, create, delete,\n"
    "eval, call, exists, export, forget, import_, origin, parent, which), the\n"
    "name algebra as static methods (split, join, normalize, qualifiers, tail),\n"
    "and mapping views over the namespace's variables (vars, objs), commands\n"
    "(cmds) and procs (procs).\n";
static const char TEMP_NS_DOC[] =
    "A namespace with a generated, unique name, created when its `with` block\n"
    "starts and deleted when it ends.\n";

static const FuncSpec S_INIT_{"__init__", "self, ns, tcl", ns_init};
static const FuncSpec S_CHILDREN{"children", "self, pattern", ns_children};
static const FuncSpec S_CODE{"code", "self, script", ns_code};
static const FuncSpec S_CURRENT{"current", "self", ns_current};
static const FuncSpec S_CREATE{"create", "self", ns_create};
static const FuncSpec S_DELETE{"delete", "self", ns_delete};
static const FuncSpec S_EVAL{"eval", "self, tclcmd, *args", ns_eval};
static const FuncSpec S_CALL{"call", "self, tclcmd, *args", ns_call};
static const FuncSpec S_EXISTS{"exists", "self", ns_exists};
static const FuncSpec S_EXPORT{"export", "self, clear, *patterns", ns_export};
static const FuncSpec S_FORGET{"forget", "self, *patterns", ns_forget};
// "import" is a Python keyword, hence the trailing underscore in the method name.
static const FuncSpec S_IMPORT{"import_", "self, force, *patterns", ns_import};
static const FuncSpec S_ORIGIN{"origin", "self, command", ns_origin};
static const char PARENT_DOC[] =
    "The parent namespace.\n"
    "\n"
    "Asks Tcl (\"namespace parent\"), unless force_eval is true and the name is\n"
    "absolute: then the answer is computed locally, as Tcl gives it for an\n"
    "existing namespace: the qualifiers of the normalised name (\"::a\" for\n"
    "\"::a::b\"), \"::\" for a child of the global namespace, and \"\" for \"::\"\n"
    "itself, which has no parent.\n";
static const FuncSpec S_PARENT{"parent", "self, force_eval", ns_parent, PARENT_DOC};
static const FuncSpec S_WHICH{"which", "self, name, command, variable", ns_which};
static const FuncSpec S_IS_ABSOLUTE{"is_absolute", "self", ns_is_absolute};
static const FuncSpec S_IS_RELATIVE{"is_relative", "self", ns_is_relative};
static const FuncSpec S_ABSOLUTE{"absolute", "self", ns_absolute};
static const FuncSpec S_MAKE_ABSOLUTE{"make_absolute", "self", ns_make_absolute};
static const FuncSpec S_STR{"__str__", "self", ns_str};
static const FuncSpec S_QUALIFIERS{"qualifiers", "string", ns_qualifiers};
static const FuncSpec S_TAIL{"tail", "string", ns_tail};
static const FuncSpec S_JOIN{"join", "string, *args", ns_join};
static const FuncSpec S_SPLIT{"split", "string", ns_split};
static const FuncSpec S_NORMALIZE{"normalize", "string", ns_normalize};

static py::object split_via_class(const Ctx& x, py::handle s) {
    py::object f = x.attr(x.g(N_TclNamespace), N_split);
    // The function is run in place only while the class attribute is still this module's own split
    // and not a bound method. Otherwise it is called, so a rebound or replaced split takes effect.
    if (x.c.own(f, S_SPLIT) && !PyMethod_Check(f.ptr())) return split_name(x, s);
    return vcall(f, s);
}
// Whether "::".join(split(s)) gives s back: an exact str that is empty, or
// names pieces without ":" joined by "::", with "::" before the first or not.
static bool already_normal(PyObject* s) {
    // A str subclass is never treated as normal, so the split path returns an exact str instead.
    if (!PyUnicode_CheckExact(s)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* d = PyUnicode_DATA(s);
    // Skips a leading "::". Each loop pass then reads one piece up to the next colon, and requires
    // exactly "::" followed by a non-empty rest.
    Py_ssize_t i = n >= 2 && PyUnicode_READ(kind, d, 0) == ':' && PyUnicode_READ(kind, d, 1) == ':' ? 2 : 0;
    if (n == 0) return true;
    for (;;) {
        const Py_ssize_t piece = i;
        while (i < n && PyUnicode_READ(kind, d, i) != ':') i++;
        if (i == piece) return false;  // an empty piece: split drops it
        if (i == n) return true;
        // A trailing "::", a lone ":" or three colons in a row fail here. Example: "::a::b"
        // passes; "a::" fails on i + 2 >= n; "::" fails earlier on its empty first piece.
        if (i + 2 >= n || PyUnicode_READ(kind, d, i + 1) != ':') return false;
        i += 2;
    }
}

static py::object normalize_via_class(const Ctx& x, py::handle s) {
    py::object f = x.attr(x.g(N_TclNamespace), N_normalize);
    if (!x.c.own(f, S_NORMALIZE) || PyMethod_Check(f.ptr())) return vcall(f, s);
    if (already_normal(s.ptr())) {
        py::object split = x.attr(x.g(N_TclNamespace), N_split);
        // The shortcut returns the same object and skips split. It therefore holds only while
        // split is also this module's own, or a replaced split would be bypassed.
        if (x.c.own(split, S_SPLIT) && !PyMethod_Check(split.ptr())) return py::reinterpret_borrow<py::object>(s);
    }
    py::object parts = split_via_class(x, s);
    return steal(PyUnicode_Join(x.n(N_sep).ptr(), parts.ptr()));
}

static const FuncSpec TN_INIT{"__init__", "self, ns, **kwargs", tns_init, nullptr, F_CLASSCELL};
static const FuncSpec TN_ENTER{"__enter__", "self", tns_enter};
static const FuncSpec TN_EXIT{"__exit__", "self, *exc_info", tns_exit};

py::object build_namespace(ModuleBuilder& mb, const Views& views) {
    py::object none = py::none();
    py::object f = py::bool_(false);
    const std::string q = "TclNamespace";
    ClassDef cd(q, q, py::make_tuple(py::handle((PyObject*)&PyBaseObject_Type)), NS_DOC);
    // Defaults fill the trailing parameters: tcl=None here, pattern=None for children, False for
    // clear, force and force_eval, and False for both command and variable of which.
    cd.add("__init__", mb.function(S_INIT_, q, py::make_tuple(none)));
    cd.add("children", mb.function(S_CHILDREN, q, py::make_tuple(none)));
    cd.add("code", mb.function(S_CODE, q));
    cd.add("current", mb.function(S_CURRENT, q));
    cd.add("create", mb.function(S_CREATE, q));
    cd.add("delete", mb.function(S_DELETE, q));
    cd.add("eval", mb.function(S_EVAL, q));
    cd.add("call", mb.function(S_CALL, q));
    cd.add("exists", mb.function(S_EXISTS, q));
    cd.add("export", mb.function(S_EXPORT, q, py::make_tuple(f)));
    cd.add("forget", mb.function(S_FORGET, q));
    cd.add("import_", mb.function(S_IMPORT, q, py::make_tuple(f)));
    cd.add("origin", mb.function(S_ORIGIN, q));
    cd.add("parent", mb.function(S_PARENT, q, py::make_tuple(f)));
    cd.add("which", mb.function(S_WHICH, q, py::make_tuple(f, f)));
    cd.add("is_absolute", mb.function(S_IS_ABSOLUTE, q));
    cd.add("is_relative", mb.function(S_IS_RELATIVE, q));
    cd.add("absolute", mb.function(S_ABSOLUTE, q));
    cd.add("make_absolute", mb.function(S_MAKE_ABSOLUTE, q));
    cd.add("__str__", mb.function(S_STR, q));
    // The name algebra functions are static methods, so they work the same from the class or from
    // an instance.
    cd.add("qualifiers", staticmethod(mb.function(S_QUALIFIERS, q)));
    cd.add("tail", staticmethod(mb.function(S_TAIL, q)));
    cd.add("join", staticmethod(mb.function(S_JOIN, q)));
    cd.add("split", staticmethod(mb.function(S_SPLIT, q)));
    cd.add("normalize", staticmethod(mb.function(S_NORMALIZE, q)));
    // The view classes are class attributes; ns_init finds them through the TclNamespace global.
    cd.add("VariablesView", views.vars_view);
    cd.add("ObjectsView", views.objs_view);
    cd.add("CommandsView", views.commands_view);
    cd.add("ProcsView", views.procs_view);
    return build_class(mb, cd);
}

py::object build_temp_namespace(ModuleBuilder& mb, py::handle namespace_cls) {
    const std::string q = "TempTclNamespace";
    ClassDef cd(q, q, py::make_tuple(namespace_cls), TEMP_NS_DOC);
    // __init__ defaults ns to TEMPLATE and gets a fresh class cell, which tns_init reads through
    // c.cls().
    cd.add("__init__", mb.function(TN_INIT, q, py::make_tuple(py::str(TEMPLATE)), py::none(), cd.new_cell()));
    cd.add("__enter__", mb.function(TN_ENTER, q));
    cd.add("__exit__", mb.function(TN_EXIT, q));
    return build_class(mb, cd);
}

}  // namespace movarn::ns
