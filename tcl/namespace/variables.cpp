// Variable handles, array mappings and temporary variables.
#include "ns.hpp"

namespace movarn::ns {

// The variable's name, or with an index the element "name(index)".
static py::object element_name(const Ctx& x, py::handle self, py::handle index) {
    // With no index the stored name is returned as it is, so a handle made for an element already
    // names "name(index)" and needs no index here.
    py::object name = x.attr(self, N_var_name);
    if (index.is_none()) return name;
    return format_str("%s(%s)", py::make_tuple(name, x.zendra(index)));
}

// ("::array", sub, var_name[, zendra(pattern)])
static py::object array_words(const Ctx& x, py::handle self, int sub, py::handle pattern) {
    py::object name = x.attr(self, N_var_name);
    // Three words when no pattern is given, four otherwise; only the pattern goes through zendra,
    // while the stored name is used as it stands.
    if (pattern.is_none()) return tuple_of({x.n(N_w_array), x.n(sub), name});
    return tuple_of({x.n(N_w_array), x.n(sub), name, x.zendra(pattern)});
}

// ---- TclVariable ----------------------------------------------------------------
static py::object var_init(Call& c) {
    // Arguments arrive by position as var_name, array_index, tcl, cast; the name is fixed once
    // here and never recomputed.
    Ctx x(c);
    py::handle self = c[0], var_name = c[1], array_index = c[2], tcl = c[3], cast = c[4];
    py::object interp = x.weak_interp(tcl);
    x.setattr(self, N_tcl, interp);
    x.setattr(self, N_cast, cast);
    // An element handle keeps "name(index)" as its whole var_name, so its later calls with
    // array_index None address that element, not the array.
    py::object name = array_index.is_none()
                          ? x.zendra(var_name)
                          : format_str("%s(%s)", py::make_tuple(x.zendra(var_name), x.zendra(array_index)));
    x.setattr(self, N_var_name, name);
    return py::none();
}

static py::object var_get_obj(Call& c) {
    Ctx x(c);
    py::handle self = c[0], index = c[1];
    // The default cast is the class marker, not None: the marker means "use the handle's own
    // cast", while an explicit None reaches the truthy test below and turns conversion off.
    py::object cast = py::reinterpret_borrow<py::object>(c[2]);
    py::object tk = x.tk(self);
    py::object name = x.attr(self, N_var_name);
    py::object result;
    if (index.is_none()) {
        result = x.meth(tk, N_getvar, name);
    } else {
        // tkinter's getvar takes only strings: other indexes are converted
        // the way writing converts them, so "1" written is "1" read.
        py::object idx = PyUnicode_Check(index.ptr()) ? py::reinterpret_borrow<py::object>(index) : x.zendra(index);
        result = x.meth(tk, N_getvar, name, idx);
    }
    py::object marker = x.attr(self, N_marker);
    // Identity test against the one marker object made in build_variables, so no caller value,
    // even an equal one, can stand for "use the default".
    if (cast.ptr() == marker.ptr()) cast = x.attr(self, N_cast);
    // Any falsy cast returns tkinter's getvar result unconverted; a truthy one is called with it,
    // and whatever it raises propagates.
    if (truthy(cast)) result = vcall(cast, result);
    return result;
}

static py::object var_get_str(Call& c) {
    Ctx x(c);
    py::object n = element_name(x, c[0], c[1]);
    // Goes through a Tcl "set" script run by tk_eval rather than getvar, so the result is the
    // string form even when the value is held as another object type.
    return x.tk_eval(c[0], x.zendra(tuple_of({x.n(N_w_set), n})));
}

static py::object var_set(Call& c) {
    Ctx x(c);
    py::handle self = c[0], value = c[1], index = c[2];
    py::object tk = x.tk(self);
    py::object name = x.attr(self, N_var_name);
    py::object idx = index.is_none() ? py::object() : x.zendra(index);
    // The value is converted and checked before setvar runs, so a failing conversion or check
    // leaves the Tcl variable unchanged.
    py::object converted = x.tclobj(value);
    if (!PyUnicode_Check(converted.ptr())) interp::check_sendable(converted);  // a bare str: tkinter's own error
    if (index.is_none()) return x.meth(tk, N_setvar, name, converted);
    return x.meth(tk, N_setvar, name, idx, converted);
}

static py::object var_unset(Call& c) {
    Ctx x(c);
    py::handle self = c[0], index = c[1], nocomplain = c[2];
    py::object tk = x.tk(self);
    py::object name = x.attr(self, N_var_name);
    try {
        if (index.is_none())
            x.meth(tk, N_unsetvar, name);
        else
            x.meth(tk, N_unsetvar, name, x.zendra(index));
    } catch (py::error_already_set& e) {
        // The error is put back so pending_tcl_error can inspect it; any error that is not a Tcl
        // error propagates even when nocomplain is true.
        e.restore();
        if (!x.pending_tcl_error()) throw_error();
        PyObject *t, *v, *tb;
        // Fetching takes ownership of the exception triple into objects, so returning None below
        // drops the error without leaking references.
        PyErr_Fetch(&t, &v, &tb);
        py::object type = py::reinterpret_steal<py::object>(t), value = py::reinterpret_steal<py::object>(v),
                   trace = py::reinterpret_steal<py::object>(tb);
        // nocomplain swallows only Tcl errors, such as unsetting a variable or element that does
        // not exist.
        if (truthy(nocomplain)) return py::none();
        // Ownership is handed back to the interpreter's error state, so the caller sees the
        // original exception and traceback.
        PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
        throw_error();
    }
    return py::none();
}

static py::object var_exists(Call& c) {
    Ctx x(c);
    py::object n = element_name(x, c[0], c[1]);
    // Asks Tcl's "info exists" about "name(index)" when an index is given, so a missing element of
    // an existing array gives False, and the answer is cast to a bool.
    py::object r = x.tk_call(c[0], tuple_of({x.n(N_w_info), x.n(N_w_exists), n}));
    return x.cast(c[0], N_cast_boolean, r);
}

static py::object var_item_byref(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    // The new handle gets this handle itself as its var_name, which var_init passes through
    // zendra, and it shares this handle's interpreter; it is always a plain TclVariable, whatever
    // this handle's class.
    return vcall_kw(x.g(N_TclVariable), {self},
                    {{x.n(N_array_index), c[1]}, {x.n(N_tcl), x.tcl(self)}, {x.n(N_cast), c[2]}});
}

static py::object var_array_get_obj(Call& c) {
    Ctx x(c);
    // Tcl's "array get" with the pattern when one is given; the flat reply is turned into a
    // mapping by the array cast.
    py::object r = x.tk_call(c[0], array_words(x, c[0], N_w_get, c[1]));
    return x.cast(c[0], N_cast_array, r);
}

static py::object var_array_get_str(Call& c) {
    Ctx x(c);
    py::handle self = c[0], pattern = c[1];
    py::object name = x.attr(self, N_var_name);
    // Unlike array_words, the pattern is not passed through zendra on its own: the whole word
    // tuple is, and the resulting script is evaluated with tk_eval.
    py::object words = pattern.is_none() ? tuple_of({x.n(N_w_array), x.n(N_w_get), name})
                                         : tuple_of({x.n(N_w_array), x.n(N_w_get), name, pattern});
    return x.cast(self, N_cast_array, x.tk_eval(self, x.zendra(words)));
}

static py::object var_array_set(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    py::object name = x.attr(self, N_var_name);
    // The whole value goes to "array set" as one word after tclobj conversion; elements not named
    // in it are left as they were.
    py::object words = tuple_of({x.n(N_w_array), x.n(N_w_set), name, x.tclobj(c[1])});
    x.tk_call(self, words);
    return py::none();
}

static py::object var_array_unset(Call& c) {
    Ctx x(c);
    // Without a pattern the whole array is unset; with one only the matching elements are.
    x.tk_call(c[0], array_words(x, c[0], N_w_unset, c[1]));
    return py::none();
}

static py::object var_array_size(Call& c) {
    Ctx x(c);
    // The size is returned as tk_call gives it, with no cast.
    return x.tk_call(c[0], array_words(x, c[0], N_w_size, py::none()));
}

static py::object var_array_names(Call& c) {
    Ctx x(c);
    py::object r = x.tk_call(c[0], array_words(x, c[0], N_w_names, c[1]));
    // The reply is cast to a list, so an array with no matching elements yields an empty list.
    return x.cast(c[0], N_cast_list, r);
}

static py::object var_is_array(Call& c) {
    Ctx x(c);
    // Tcl's "array exists", cast to a bool; a scalar variable or a missing name gives False.
    py::object r = x.tk_call(c[0], array_words(x, c[0], N_w_exists, py::none()));
    return x.cast(c[0], N_cast_boolean, r);
}

static py::object var_absolute(Call& c) { return absolute_name(Ctx(c), c[0], N_var_name); }
static py::object var_make_absolute(Call& c) { return make_absolute(Ctx(c), c[0], N_var_name); }

static py::object var_str(Call& c) { return Ctx(c).attr(c[0], N_var_name); }
static py::object var_tclobj(Call& c) {
    Ctx x(c);
    return x.zendra(x.attr(c[0], N_var_name));
}
static py::object var_repr(Call& c) {
    Ctx x(c);
    // Uses the runtime class name, so subclasses such as TempTclArrayVariable repr under their own
    // name with the variable name shown by %r.
    py::object cls = x.attr(x.attr(c[0], N_class_), N_name_);
    return format_str("%s(%r)", py::make_tuple(cls, x.attr(c[0], N_var_name)));
}

// ---- TempTclVariable -------------------------------------------------------------
static py::object temp_init(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    // The name comes from temp_name, given self and the var_name argument, which defaults to
    // TEMPLATE.
    py::object name = temp_name(x, self, c[1]);
    // Binds super() through the class cell, so the next __init__ in the instance's MRO runs:
    // TclVariable's for a plain temporary, but TclArrayVariable's for a TempTclArrayVariable,
    // whose MRO puts TclArrayVariable right after TempTclVariable.
    py::object sup = vcall(py::handle((PyObject*)&PySuper_Type), c.cls(), self);
    call_star(x.attr(sup, N_init), py::make_tuple(name), c[2]);
    // Marking comes after the base __init__ has returned, so a handle whose initialisation raised
    // is never marked here.
    mark_owner(x, self, N_owner_var);
    return py::none();
}

static py::object temp_enter(Call& c) { return enter_next(Ctx(c), N_TempTclVariable, c[0]); }

// Collection must not start a Tcl interpreter: not at exit, and not the
// package default for a handle that never used it (a default made on the
// thread the collection runs on would belong to that thread).  A handle on
// the default holds a proxy of the package module, which keeps its default
// in `_default`, None until first use.
static bool nothing_to_remove(const Ctx& x, py::handle self) {
    // sys.is_finalizing is looked up on each call; if it cannot be found, or interpreter shutdown
    // has begun, the variable is left alone.
    py::object finalizing = py::reinterpret_borrow<py::object>(PySys_GetObject("is_finalizing"));
    if (!finalizing || truthy(vcall(finalizing))) return true;
    py::object tcl = x.tcl(self);
    py::object package = tcl;
    if (PyWeakref_CheckProxy(tcl.ptr())) {
        PyObject* referent = nullptr;
        // GetRef gives a new reference, which is stolen below so it is released when package goes
        // out of scope.
        if (PyWeakref_GetRef(tcl.ptr(), &referent) < 0) throw_error();
        if (!referent) return false;  // a dead proxy is no package module
        package = py::reinterpret_steal<py::object>(referent);
    }
    // An interpreter object that is not a module has been used already, so its variable is
    // removed.
    if (!PyModule_Check(package.ptr())) return false;
    PyObject* made = PyDict_GetItemWithError(PyModule_GetDict(package.ptr()), x.n(N_default_).ptr());
    if (!made && PyErr_Occurred()) throw_error();
    // Only a `_default` that is present and exactly None counts as unused; a missing key gives
    // False and so a removal.
    return made == Py_None;
}

extern const FuncSpec V_UNSET;

// self.unset(nocomplain=True).  While `unset` is the module's own method and
// the name a str, it amounts to Tcl's "unset -nocomplain" and is sent as
// that command: a variable already gone (the usual case after a `with`
// block) then raises nothing, where unsetvar raises a TclError only to have
// it dropped.
static void unset_quietly(const Ctx& x, py::handle self) {
    py::object unset = x.attr(self, N_unset);
    // The shortcut applies only when `unset` is this module's own function bound to this very
    // handle; an overriding subclass method is called through the general path below.
    if (x.c.own(unset, V_UNSET) && PyMethod_Check(unset.ptr()) && PyMethod_GET_SELF(unset.ptr()) == self.ptr()) {
        py::object name = x.attr(self, N_var_name);
        // Only an exact str takes the shortcut; str subclasses and other name types go through
        // unset.
        if (PyUnicode_CheckExact(name.ptr())) {
            x.tk_call(self, tuple_of({x.n(N_w_unset_cmd), x.n(N_w_nocomplain), x.n(N_w_end_options), name}));
            return;
        }
    }
    // General path: the possibly overridden unset with nocomplain=True, which still swallows only
    // Tcl errors.
    vcall_kw(unset, {}, {{x.n(N_nocomplain), py::handle(Py_True)}});
}

// The generated name comes from id(self), which the next temporary may be
// given: a variable left behind would hand it this one's value.  So the
// variable goes with the handle that made it, as at the end of a `with`
// block (where it may already have gone: no error).  An interpreter that
// has gone (its weak proxy is dead) took its variables with it: nothing
// is left to remove and nothing to report.
static py::object temp_del(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    // Ownership is checked first, so a handle that was not marked as owner never reaches
    // nothing_to_remove and never touches the interpreter.
    if (is_owner(x, self, N_owner_var) && !nothing_to_remove(x, self)) {
        try {
            unset_quietly(x, self);
        } catch (py::error_already_set& e) {
            e.restore();
            // Only a ReferenceError (an interpreter reached through a weak proxy that has died) or
            // a Tcl error is dropped; anything else propagates out of __del__.
            if (!PyErr_ExceptionMatches(PyExc_ReferenceError) && !x.pending_tcl_error()) throw_error();
            PyErr_Clear();
        }
    }
    // The next class's __del__ runs in every case, after the unset attempt, and only when
    // super_attr gives a truthy result.
    py::object f = super_attr(x, c.cls(), self, N_del);
    if (truthy(f)) vcall(f);
    return py::none();
}

static py::object temp_exit(Call& c) {
    Ctx x(c);
    // Looked up on the instance, so an overriding unset is honoured; if it raises, exit_next is
    // not reached.
    vcall_kw(x.attr(c[0], N_unset), {}, {{x.n(N_nocomplain), py::handle(Py_True)}});
    return exit_next(x, N_TempTclVariable, c[0], c[1]);
}

// ---- TclArrayVariable -------------------------------------------------------------
static py::object arr_init(Call& c) {
    Ctx x(c);
    py::handle self = c[0];
    // super() is taken from TclArrayVariable itself; MutableMapping defines no __init__, so
    // TclVariable's runs with array_index left at None and the handle names the whole array.
    py::object sup = vcall(py::handle((PyObject*)&PySuper_Type), x.g(N_TclArrayVariable), self);
    vcall_kw(x.attr(sup, N_init), {c[1]}, {{x.n(N_tcl), c[2]}, {x.n(N_cast), c[3]}});
    return py::none();
}

// Goes through array_size by attribute, so a subclass override changes len() as well.
static py::object arr_len(Call& c) { return Ctx(c).meth(c[0], N_array_size); }

static py::object arr_iter_start(py::handle self_and_fn) {
    // captured: (self, names) where names is the module's interned "array_names"
    py::handle self = PyTuple_GET_ITEM(self_and_fn.ptr(), 0);
    py::handle name = PyTuple_GET_ITEM(self_and_fn.ptr(), 1);
    // array_names is called with no pattern, so iteration covers every element name Tcl reports.
    return vcall_method(self, name);
}
static py::object arr_iter(Call& c) {
    return make_generator(c, arr_iter_start, tuple_of({c[0], c.name(N_array_names)}));
}

static py::object arr_contains(Call& c) {
    Ctx x(c);
    // Membership is exists(array_index=key), Tcl's "info exists" on "name(key)".
    return vcall_kw(x.attr(c[0], N_exists), {}, {{x.n(N_array_index), c[1]}});
}
extern const FuncSpec V_GET_OBJ;

static py::object arr_getitem(Call& c) {
    Ctx x(c);
    py::object get = x.attr(c[0], N_get);
    // Still the module's own get bound to self: array_index is its second
    // parameter, so the key goes positionally, without a keyword-names tuple.
    if (FunctionObject* fn = c.own(get, V_GET_OBJ); fn && PyMethod_Check(get.ptr()) &&
                                                     PyMethod_GET_SELF(get.ptr()) == c[0].ptr()) {
        // The two positional arguments are self and the key; cast keeps its marker default, so the
        // handle's own cast applies exactly as in get(array_index=key).
        PyObject* args[2] = {c[0].ptr(), c[1].ptr()};
        return steal(fn->vectorcall(reinterpret_cast<PyObject*>(fn), args, 2, nullptr));
    }
    // Fallback for an overriding get, which receives the key by keyword.
    return vcall_kw(get, {}, {{x.n(N_array_index), c[1]}});
}
static py::object arr_setitem(Call& c) {
    Ctx x(c);
    // The value goes first by position and the key as array_index, matching set's parameter order.
    vcall_kw(x.attr(c[0], N_set_), {c[2]}, {{x.n(N_array_index), c[1]}});
    return py::none();
}
static py::object arr_delitem(Call& c) {
    Ctx x(c);
    // nocomplain keeps unset's default of False, so deleting a missing key raises the Tcl error
    // from unsetvar.
    vcall_kw(x.attr(c[0], N_unset), {}, {{x.n(N_array_index), c[1]}});
    return py::none();
}
static py::object arr_clear(Call& c) {
    // With no pattern, array_unset removes every element.
    Ctx(c).meth(c[0], N_array_unset);
    return py::none();
}
static py::object arr_update(Call& c) {
    Ctx x(c);
    // Arguments are merged into one dict first, so later keys win, e.g. update({"a": 1}, a=2)
    // sends only a=2, all in a single array_set call.
    py::object merged = call_star(py::handle((PyObject*)&PyDict_Type), c[1], c[2]);
    x.meth(c[0], N_array_set, merged);
    return py::none();
}

// ---- class statements ---------------------------------------------------------------
static const char VAR_DOC[] =
    "Handle on one Tcl variable, or one element of a Tcl array.\n"
    "\n"
    "The handle stores no value: every read, write, test and array operation\n"
    "is sent to the interpreter object when it is called.  get_obj() reads the\n"
    "object form (through the interpreter's getvar, with an optional conversion\n"
    "callable), get_str() the string form (through a Tcl \"set\" script).\n";
static const char TEMP_VAR_DOC[] =
    "A variable with a generated, unique name that is removed when its `with` block ends.\n"
    "\n"
    "It is also removed when the handle that made it is collected (not a copy),\n"
    "so a later temporary never starts out with an earlier one's value.\n";
static const char ARRAY_DOC[] =
    "A whole Tcl array as a mutable mapping from element names to values.\n"
    "\n"
    "Every mapping operation is one interpreter operation; nothing is cached.\n";
static const char TEMP_ARRAY_DOC[] = "A temporary Tcl array: a TempTclVariable that is also a TclArrayVariable.\n";

static const FuncSpec V_INIT{"__init__", "self, var_name, array_index, tcl, cast", var_init};
extern const FuncSpec V_GET_OBJ;
const FuncSpec V_GET_OBJ{"get_obj", "self, array_index, cast", var_get_obj};
static const FuncSpec V_GET_STR{"get_str", "self, array_index", var_get_str};
static const FuncSpec V_SET{"set", "self, value, array_index", var_set};
const FuncSpec V_UNSET{"unset", "self, array_index, nocomplain", var_unset};
static const FuncSpec V_EXISTS{"exists", "self, array_index", var_exists};
static const FuncSpec V_ITEM_BYREF{"array_item_byref", "self, array_index, cast", var_item_byref};
static const FuncSpec V_ARRAY_GET_OBJ{"array_get_obj", "self, pattern", var_array_get_obj};
static const FuncSpec V_ARRAY_GET_STR{"array_get_str", "self, pattern", var_array_get_str};
static const FuncSpec V_ARRAY_SET{"array_set", "self, value", var_array_set};
static const FuncSpec V_ARRAY_UNSET{"array_unset", "self, pattern", var_array_unset};
static const FuncSpec V_ARRAY_SIZE{"array_size", "self", var_array_size};
static const FuncSpec V_ARRAY_NAMES{"array_names", "self, pattern", var_array_names};
static const FuncSpec V_IS_ARRAY{"is_array", "self", var_is_array};
static const FuncSpec V_ABSOLUTE{"absolute", "self", var_absolute};
static const FuncSpec V_MAKE_ABSOLUTE{"make_absolute", "self", var_make_absolute};
static const FuncSpec V_STR{"__str__", "self", var_str};
static const FuncSpec V_TCLOBJ{"__tclobj__", "self", var_tclobj};
static const FuncSpec V_REPR{"__repr__", "self", var_repr};

static const FuncSpec T_INIT{"__init__", "self, var_name, **kwargs", temp_init, nullptr, F_CLASSCELL};
static const FuncSpec T_ENTER{"__enter__", "self", temp_enter};
static const FuncSpec T_EXIT{"__exit__", "self, *exc_info", temp_exit};
static const FuncSpec T_DEL{"__del__", "self", temp_del, nullptr, F_CLASSCELL};

static const FuncSpec A_INIT{"__init__", "self, var_name, tcl, cast", arr_init};
static const FuncSpec A_LEN{"__len__", "self", arr_len};
static const FuncSpec A_ITER{"__iter__", "self", arr_iter, nullptr, F_GENERATOR};
static const FuncSpec A_CONTAINS{"__contains__", "self, key", arr_contains};
static const FuncSpec A_GETITEM{"__getitem__", "self, key", arr_getitem};
static const FuncSpec A_SETITEM{"__setitem__", "self, key, value", arr_setitem};
static const FuncSpec A_DELITEM{"__delitem__", "self, key", arr_delitem};
static const FuncSpec A_CLEAR{"clear", "self", arr_clear};
static const FuncSpec A_UPDATE{"update", "self, *args, **kwargs", arr_update};

Variables build_variables(ModuleBuilder& mb) {
    Variables out;
    py::object none = py::none();
    py::object object_type = py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type);
    py::object marker = vcall(object_type);
    // The same marker object is stored in the module state; release hands one reference over to
    // that slot.
    mb.state().refs[R_marker] = py::object(marker).release().ptr();

    ClassDef var("TclVariable", "TclVariable", py::make_tuple(object_type), VAR_DOC);
    const std::string q = "TclVariable";
    // Stored under the mangled private name that var_get_obj reads back through N_marker.
    var.add("_TclVariable__marker", marker);
    // The three defaults cover array_index, tcl and cast, so only var_name is required.
    var.add("__init__", mb.function(V_INIT, q, py::make_tuple(none, none, none)));
    py::object get_obj = mb.function(V_GET_OBJ, q, py::make_tuple(none, marker));
    var.add("get_obj", get_obj);
    var.add("get_str", mb.function(V_GET_STR, q, py::make_tuple(none)));
    // get and get_obj are one function object, which lets arr_getitem recognise either by
    // V_GET_OBJ.
    var.add("get", get_obj);
    var.add("set", mb.function(V_SET, q, py::make_tuple(none)));
    // Defaults: array_index None and nocomplain False, so a plain unset() complains about a
    // missing variable.
    var.add("unset", mb.function(V_UNSET, q, py::make_tuple(none, py::bool_(false))));
    var.add("exists", mb.function(V_EXISTS, q, py::make_tuple(none)));
    var.add("array_item_byref", mb.function(V_ITEM_BYREF, q, py::make_tuple(none)));
    py::object array_get_obj = mb.function(V_ARRAY_GET_OBJ, q, py::make_tuple(none));
    var.add("array_get_obj", array_get_obj);
    var.add("array_get_str", mb.function(V_ARRAY_GET_STR, q, py::make_tuple(none)));
    var.add("array_get", array_get_obj);
    var.add("array_set", mb.function(V_ARRAY_SET, q));
    var.add("array_unset", mb.function(V_ARRAY_UNSET, q, py::make_tuple(none)));
    var.add("array_size", mb.function(V_ARRAY_SIZE, q));
    var.add("array_names", mb.function(V_ARRAY_NAMES, q, py::make_tuple(none)));
    var.add("is_array", mb.function(V_IS_ARRAY, q));
    var.add("absolute", mb.function(V_ABSOLUTE, q));
    var.add("make_absolute", mb.function(V_MAKE_ABSOLUTE, q));
    var.add("__str__", mb.function(V_STR, q));
    var.add("__tclobj__", mb.function(V_TCLOBJ, q));
    var.add("__repr__", mb.function(V_REPR, q));
    out.var = build_class(mb, var);

    py::object tmpl = py::str(TEMPLATE);
    ClassDef temp("TempTclVariable", "TempTclVariable", py::make_tuple(out.var), TEMP_VAR_DOC);
    // One class cell is shared by __init__ and __del__, so c.cls() in both names TempTclVariable
    // once the class is built.
    py::object cell = temp.new_cell();
    temp.add("__init__", mb.function(T_INIT, "TempTclVariable", py::make_tuple(tmpl), none, cell));
    temp.add("__enter__", mb.function(T_ENTER, "TempTclVariable"));
    temp.add("__exit__", mb.function(T_EXIT, "TempTclVariable"));
    temp.add("__del__", mb.function(T_DEL, "TempTclVariable", none, none, cell));
    out.temp_var = build_class(mb, temp);

    py::object mutable_mapping = mb.import("collections.abc", "MutableMapping");
    const std::string a = "TclArrayVariable";
    // MutableMapping comes first in the bases, so its mixin methods would shadow TclVariable's;
    // get is therefore re-added below to keep TclVariable's get rather than Mapping.get.
    ClassDef arr("TclArrayVariable", a, py::make_tuple(mutable_mapping, out.var), ARRAY_DOC);
    arr.add("__init__", mb.function(A_INIT, a, py::make_tuple(none, none)));
    arr.add("get", out.var.attr("get"));
    arr.add("__len__", mb.function(A_LEN, a));
    arr.add("__iter__", mb.function(A_ITER, a));
    arr.add("__contains__", mb.function(A_CONTAINS, a));
    arr.add("__getitem__", mb.function(A_GETITEM, a));
    arr.add("__setitem__", mb.function(A_SETITEM, a));
    arr.add("__delitem__", mb.function(A_DELITEM, a));
    arr.add("clear", mb.function(A_CLEAR, a));
    arr.add("update", mb.function(A_UPDATE, a));
    out.array_var = build_class(mb, arr);

    // The MRO runs TempTclArrayVariable, TempTclVariable, TclArrayVariable, the MutableMapping
    // chain, TclVariable; that order is what sends TempTclVariable's super().__init__ to the array
    // __init__.
    ClassDef tarr("TempTclArrayVariable", "TempTclArrayVariable", py::make_tuple(out.temp_var, out.array_var),
                  TEMP_ARRAY_DOC);
    out.temp_array_var = build_class(mb, tarr);
    return out;
}

}  // namespace movarn::ns
