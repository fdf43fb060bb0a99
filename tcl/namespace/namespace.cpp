// movarn.tcl.namespace: handles on Tcl namespaces, variables, arrays and
// commands, mapping views over a namespace, and temporary variants.
#include "ns.hpp"

namespace movarn::ns {

// What an except clause accepts: an exception class or a tuple of them.
static bool catchable(py::handle cls) {
    // A non-tuple passes only if it is an exception class; a tuple passes only if each item is
    // one, so an empty tuple passes, since the loop never runs.
    if (!PyTuple_Check(cls.ptr())) return PyExceptionClass_Check(cls.ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.ptr()); i++)
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(cls.ptr(), i))) return false;
    return true;
}

// Precondition: a Python error is pending. It answers whether that error matches the module's
// current TclError global, and leaves the error pending when the answer is given.
bool Ctx::pending_tcl_error() const {
    // The global is read with the error put aside, then the error is back.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // Normalizing turns the value into an exception instance. The TypeError below needs an
    // instance to take it as its context.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    py::object type = py::reinterpret_steal<py::object>(t), value = py::reinterpret_steal<py::object>(v),
               trace = py::reinterpret_steal<py::object>(tb);
    py::object tcl_error = g(N_TclError);
    // TclError is a rebindable global: `except TclError` refuses what is no
    // exception class, with the error being handled as the context.
    if (!catchable(tcl_error)) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        py::object refusal = fetch_exception();
        // PyException_SetContext steals a reference, so the value is released into it; from here
        // on the original error lives only as the refusal's context.
        PyException_SetContext(refusal.ptr(), value.release().ptr());
        PyErr_SetObject(PyExc_TypeError, refusal.ptr());
        throw_error();
    }
    // PyErr_Restore takes over all three references, so the holders release them rather than
    // dropping them.
    PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
    return PyErr_ExceptionMatches(tcl_error.ptr());
}

// As Python's special-method lookup does, this searches the type, not the instance, and binds a
// descriptor through tp_descr_get with obj and its type. When the name is absent it returns an
// empty object, not None, which callers test with !.
py::object lookup_special(py::handle obj, const char* name) {
    py::object key = steal(PyUnicode_InternFromString(name));
    PyObject* found = type_lookup(Py_TYPE(obj.ptr()), key.ptr());
    if (!found) return py::object();
    py::object attr = py::reinterpret_borrow<py::object>(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return attr;
    return steal(get(attr.ptr(), obj.ptr(), (PyObject*)Py_TYPE(obj.ptr())));
}

#if PY_VERSION_HEX >= 0x030E0000
// Whether the manager's type has `name` as a descriptor: what 3.14 takes for
// support of the asynchronous protocol when it suggests `async with`.
static bool has_special_descriptor(py::handle obj, const char* name) {
    py::object key = steal(PyUnicode_InternFromString(name));
    PyObject* found = type_lookup(Py_TYPE(obj.ptr()), key.ptr());
    return found && Py_TYPE(found)->tp_descr_get;
}

[[noreturn]] static void refuse_manager(py::handle manager, const char* missing) {
    // The async hint is added only when the type has both __aenter__ and __aexit__ as descriptors.
    // %T prints the type's qualified name.
    bool async_manager = has_special_descriptor(manager, "__aenter__") && has_special_descriptor(manager, "__aexit__");
    PyErr_Format(PyExc_TypeError, "'%T' object does not support the context manager protocol (missed %s method)%s",
                 manager.ptr(), missing,
                 async_manager ? " but it supports the asynchronous context manager protocol. "
                                 "Did you mean to use 'async with'?"
                               : "");
    throw_error();
}

// From 3.14 a `with` statement looks __exit__ up first, and its refusal
// names the missing method and the type in full.
std::pair<py::object, py::object> context_methods(py::handle manager) {
    // __exit__ is looked up first, so a type lacking both methods is reported as missing __exit__.
    py::object exit = lookup_special(manager, "__exit__");
    if (!exit) refuse_manager(manager, "__exit__");
    py::object enter = lookup_special(manager, "__enter__");
    if (!enter) refuse_manager(manager, "__enter__");
    return {enter, exit};
}
#else
std::pair<py::object, py::object> context_methods(py::handle manager) {
    // Before 3.14, __enter__ is checked first, and its refusal names no method.
    py::object enter = lookup_special(manager, "__enter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_error();
    }
    py::object exit = lookup_special(manager, "__exit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_error();
    }
    return {enter, exit};
}
#endif

// This acts as `a, b = item`. A TypeError from GetIter is reworded only when the type has no
// iteration and is no sequence. That way a TypeError raised inside a custom __iter__ goes on
// unchanged.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item.ptr())->tp_iter && !PySequence_Check(item.ptr()))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
        throw_error();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object out[2];
    for (int i = 0; i < 2; i++) {
        PyObject* value = PyIter_Next(it);
        if (!value) {
            // An error from the iterator itself is kept. Otherwise the count reached is reported;
            // for example, a one-item list gives "got 1".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw_error();
        }
        out[i] = py::reinterpret_steal<py::object>(value);
    }
    // A third value is taken and dropped; only its presence matters.
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        Py_ssize_t size = -1;
#if PY_VERSION_HEX >= 0x030E0000
        // From 3.14 the message also gives the size of an exact list, tuple or dict.
        PyObject* v = item.ptr();
        if (PyList_CheckExact(v)) size = PyList_GET_SIZE(v);
        else if (PyTuple_CheckExact(v)) size = PyTuple_GET_SIZE(v);
        else if (PyDict_CheckExact(v)) size = PyDict_Size(v);
#endif
        // The size is known only for exact list, tuple or dict on 3.14 and later; elsewhere it
        // stays -1 and the shorter message is used. For example, a three-item list on 3.14 gives
        // "got 3".
        if (size > 2) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
        else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // This also catches an error raised by the third PyIter_Next, which returns null with the
    // error set.
    if (PyErr_Occurred()) throw_error();
    return {out[0], out[1]};
}

py::object tuple_of(std::initializer_list<py::handle> items) {
    py::object t = steal(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each handle gets a new one first; every handle must
    // be non-null.
    for (py::handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, py::reinterpret_borrow<py::object>(h).release().ptr());
    return t;
}

py::object tuple_concat(py::handle a, py::handle b) { return steal(PySequence_Concat(a.ptr(), b.ptr())); }

// s.startswith("::"); an exact str answers without the method call.
bool starts_with_sep(const Ctx& x, py::handle s) {
    PyObject* o = s.ptr();
    // For example, "::a" answers true and ":" answers false on length alone. Any other object goes
    // through its own startswith with the separator.
    if (PyUnicode_CheckExact(o))
        return PyUnicode_GET_LENGTH(o) >= 2 && PyUnicode_READ_CHAR(o, 0) == ':' && PyUnicode_READ_CHAR(o, 1) == ':';
    return truthy(x.meth(s, N_startswith, x.n(N_sep)));
}

// A name already starting with "::" is returned as it is. Otherwise the interpreter's `namespace
// current` is joined with the name through TclNamespace.join, so "x" inside "::foo" becomes
// join("::foo", "x").
py::object absolute_name(const Ctx& x, py::handle self, int attr) {
    py::object name = x.attr(self, attr);
    if (starts_with_sep(x, name)) return name;
    py::object current = x.name_text(interp::call_words(x.names(), x.tcl(self), x.n(N_w_namespace), x.n(N_w_current)));
    return vcall(x.attr(x.g(N_TclNamespace), N_join), current, name);
}

py::object make_absolute(const Ctx& x, py::handle self, int attr) {
    // The value comes through self.absolute, so a subclass override decides what is stored.
    x.setattr(self, attr, x.meth(self, N_absolute));
    return py::none();
}

// This clears the error indicator and returns the normalized instance with its traceback attached.
// The type and traceback references are dropped because the instance carries both. With no pending
// error it returns an empty object.
py::object fetch_exception() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(v);
}

// This acts as `raise new_type(exc) from exc`. Context and cause each steal a reference, so each
// gets a fresh one.
void raise_from(PyObject* new_type, py::handle exc) {
    py::object err = vcall(new_type, exc);
    PyException_SetContext(err.ptr(), py::reinterpret_borrow<py::object>(exc).release().ptr());
    PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(exc).release().ptr());
    PyErr_SetObject(new_type, err.ptr());
    throw py::error_already_set();
}

// The result is str(name).format(cls=..., id=...), where id is self's address as an int. The name
// therefore stays unique while self is alive.
py::object temp_name(const Ctx& x, py::handle self, py::handle name) {
    py::object text = steal(PyObject_Str(name.ptr()));
    py::object cls = x.attr(x.attr(self, N_class_), N_name_);
    py::object ident = steal(PyLong_FromVoidPtr(self.ptr()));
    return vcall_kw(x.attr(text, N_format), {}, {{x.n(N_cls), cls}, {x.n(N_id), ident}});
}

py::object super_attr(const Ctx& x, py::handle cls, py::handle self, int name) {
    // The result is super(cls, self).<name>, or None when nothing further along the MRO has it.
    py::object sup = vcall(py::handle((PyObject*)&PySuper_Type), cls, self);
    return getattr_or_none(sup, x.n(name));
}

py::object enter_next(const Ctx& x, int cls_name, py::handle self) {
    // The class is read from the module globals at call time. When no __enter__ follows it in the
    // MRO, self is returned, as a `with ... as` target expects.
    py::object f = super_attr(x, x.g(cls_name), self, N_enter);
    if (truthy(f)) return vcall(f);
    return py::reinterpret_borrow<py::object>(self);
}

py::object exit_next(const Ctx& x, int cls_name, py::handle self, py::handle exc_info) {
    py::object f = super_attr(x, x.g(cls_name), self, N_exit);
    // exc_info is passed as positional arguments. Without a further __exit__ the result is False,
    // so the exception is not suppressed.
    if (truthy(f)) return call_star(f, exc_info, py::handle());
    return py::reinterpret_borrow<py::object>(Py_False);
}

// Only TclError is swallowed; every other error is thrown again. If TclError has been rebound to a
// non-class, pending_tcl_error raises the TypeError instead.
void call_ignoring_tcl_error(const Ctx& x, py::handle self, int method) {
    try {
        x.meth(self, method);
    } catch (py::error_already_set& e) {
        e.restore();
        if (!x.pending_tcl_error()) throw_error();
        PyErr_Clear();
    }
}

void mark_owner(const Ctx& x, py::handle self, int attr) {
    // The handle's own address is stored as an int. A copy carrying this attribute holds another
    // object's address, so is_owner answers false for it.
    x.setattr(self, attr, steal(PyLong_FromVoidPtr(self.ptr())));
}

bool is_owner(const Ctx& x, py::handle self, int attr) {
    // A missing attribute gives None, which fails the exact-int test and so answers false.
    py::object mark = getattr_or_none(self, x.n(attr));
    // Only an exact int is compared, so the test runs no Python code.
    if (!PyLong_CheckExact(mark.ptr())) return false;
    py::object ident = steal(PyLong_FromVoidPtr(self.ptr()));
    int same = PyObject_RichCompareBool(mark.ptr(), ident.ptr(), Py_EQ);
    if (same < 0) throw_error();
    return same == 1;
}

void refuse_repeated_keyword(py::handle kw, py::handle f, py::handle key) {
    // PyDict_Contains may run a key's __hash__ or __eq__; its failure is passed on.
    int dup = PyDict_Contains(kw.ptr(), key.ptr());
    if (dup < 0) throw_error();
    if (!dup) return;
    // The message Python gives for f(..., key=..., **{key: ...}), naming f
    // as Python does (any callable, not only functions).
    py::object desc = function_str(f);
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", desc.ptr(), key.ptr());
    throw_error();
}

// The extra pairs go in first, so a kwargs key equal to one of them gets the repeated-keyword
// TypeError. kwargs is read with PyDict_Next and must be a dict.
py::object call_with_extra(py::handle f, py::handle args, py::handle kwargs,
                           std::initializer_list<std::pair<py::handle, py::handle>> extra) {
    py::object kw = steal(PyDict_New());
    for (auto& kv : extra)
        if (PyDict_SetItem(kw.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw_error();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &k, &v)) {
        // A str subclass key's __hash__ or __eq__ runs Python code in the
        // lookups below: the pair is held, not borrowed.
        py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
        refuse_repeated_keyword(kw, f, key);
        if (PyDict_SetItem(kw.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
    }
    return call_star(f, args, kw);
}

static const char MODULE_DOC[] =
    "Implements abstraction of Tcl namespaces, variables and commands.\n"
    "\n"
    "Classes: TclVariable, TempTclVariable, TclArrayVariable, TempTclArrayVariable,\n"
    "TclCommand, TempTclCommand, TclNamespace, TempTclNamespace.\n";

static void body(PyObject* m) {
    // The builder is given the text of every NS_NAMES entry in declaration order, so each N_ id is
    // expected to index its own text.
    ModuleBuilder mb(m, {
#define NS_TEXT(id, text) text,
                            NS_NAMES(NS_TEXT)
#undef NS_TEXT
                        });
    ModuleState& st = mb.state();
    mb.set("MutableMapping", mb.import("collections.abc", "MutableMapping"));
    mb.set("zendra", mb.import_relative("zendra", "zendra"));
    mb.set("tclobj", mb.import_relative("zendra", "tclobj"));
    // The module state keeps its own references to tclobj and zendra, beside the entries in the
    // module dict.
    st.refs[R_tclobj] = py::object(mb.dict["tclobj"]).release().ptr();
    st.refs[R_zendra] = py::object(mb.dict["zendra"]).release().ptr();
    mb.set("TclError", mb.import("tkinter", "TclError"));
    mb.set("Tk", mb.import("tkinter", "Tk"));
    mb.set("MethodType", mb.import("types", "MethodType"));
    mb.set("weakref", mb.import("weakref"));
    mb.set("sys", mb.import("sys"));
    mb.set("functools", mb.import("functools"));
    mb.set("__all__", py::make_tuple("TclVariable", "TempTclVariable", "TclArrayVariable", "TempTclArrayVariable",
                                     "TclCommand", "TempTclCommand", "TclNamespace", "TempTclNamespace"));
    // The default name template and _tkinter's Tcl_Obj type are also held in state, for code that
    // reads them through the module state.
    st.refs[R_template] = py::str(TEMPLATE).release().ptr();
    st.refs[R_tcl_obj_type] = mb.import("_tkinter", "Tcl_Obj").release().ptr();

    Variables v = build_variables(mb);
    mb.set("TclVariable", v.var);
    mb.set("TempTclVariable", v.temp_var);
    mb.set("TclArrayVariable", v.array_var);
    mb.set("TempTclArrayVariable", v.temp_array_var);
    Commands cmds = build_commands(mb);
    mb.set("TclCommand", cmds.command);
    mb.set("TempTclCommand", cmds.temp_command);
    // The views are built before the namespace class because build_namespace takes them.
    // TempTclNamespace is derived from the namespace class just built.
    Views views = build_views(mb);
    py::object namespace_cls = build_namespace(mb, views);
    mb.set("TclNamespace", namespace_cls);
    mb.set("TempTclNamespace", build_temp_namespace(mb, namespace_cls));
}

}  // namespace movarn::ns

MOVARN_MODULE(namespace, movarn::ns::MODULE_DOC, movarn::ns::body)
