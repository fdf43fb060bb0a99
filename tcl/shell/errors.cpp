// Tcl's errors as the package's TclError (movarn.tcl._errors.TclError): the
// text the caller has always seen, and the details Tcl keeps of the error
// (its message, -errorcode, -errorinfo, -errorline) read from the return
// options the moment the failing call returns, on the interpreter's own
// thread, before anything else can run Tcl and replace them.
#include "bridge.hpp"
#include "member_wrapper.hpp"

#include <pythread.h>

namespace movarn::shell {

namespace {

// The value of one return option, or null; borrowed from `options`, which
// the caller holds and reads at once.
Tcl_Obj* option_of(Tcl_Obj* options, const char* key) {
    Tcl_Obj* k = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(k);
    Tcl_Obj* value = nullptr;
    if (Tcl_DictObjGet(nullptr, options, k, &value) != TCL_OK) value = nullptr;
    Tcl_DecrRefCount(k);
    return value;
}

// What the exception carries, as Python values: read from Tcl first, so
// that nothing of Tcl is held while Python code (the exception's __init__,
// a collection) runs.
struct Details {
    py::object result;  // str: Tcl's message
    py::object code;    // str: -errorcode as Tcl's list text, or null for ("NONE",)
    py::object info;    // str: -errorinfo, or null for the message
    int line = 0;
};

Details details_of(Tcl_Obj* result, Tcl_Obj* options, ErrorSource source) {
    Details d;
    d.result = str_of(result);
    if (!options) return d;
    if (Tcl_Obj* code = option_of(options, "-errorcode")) d.code = str_of(code);
    if (Tcl_Obj* info = option_of(options, "-errorinfo")) d.info = str_of(info);
    if (Tcl_Obj* line = option_of(options, "-errorline")) {
        if (Tcl_GetIntFromObj(nullptr, line, &d.line) != TCL_OK) d.line = 0;
    }
    // A C function of Tcl's (a variable read, a number or list parsed) that
    // fails sets its message and its error code but leaves the trace and
    // the line of an earlier error (one caught by `catch`) where they were:
    // it runs no script, and its own trace is the message alone, so any
    // other trace is an earlier error's.
    if (source == ErrorSource::api) {
        d.line = 0;
        if (d.info && PyUnicode_Compare(d.info.ptr(), d.result.ptr()) != 0) {
            if (PyErr_Occurred()) throw_error();
            d.info = py::object();
        }
    }
    return d;
}

// -errorcode as a tuple of str; a malformed one (an unbalanced brace) kept
// whole rather than lost.
py::object code_words(PyObject* module, const py::object& code) {
    if (!code) return steal(Py_BuildValue("(s)", "NONE"));
    PyObject* words = split_list_function(module, code.ptr());
    if (words) return steal(words);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
    return steal(PyTuple_Pack(1, code.ptr()));
}

// The package's TclError made with `args` (its text), the details set on
// it, raised (the error set); null.
PyObject* raise_with(PyObject* module, PyObject* args, const Details& d) {
    return guard_call([&]() -> PyObject* {
        State& st = state_of(module);
        py::object code = code_words(module, d.code);
        py::object line = steal(PyLong_FromLong(d.line));
        py::object exc = steal(PyObject_Call(st.error_class, args, nullptr));
        const py::object& info = d.info ? d.info : d.result;
        if (PyObject_SetAttrString(exc.ptr(), "result", d.result.ptr()) < 0 ||
            PyObject_SetAttrString(exc.ptr(), "errorcode", code.ptr()) < 0 ||
            PyObject_SetAttrString(exc.ptr(), "errorinfo", info.ptr()) < 0 ||
            PyObject_SetAttrString(exc.ptr(), "errorline", line.ptr()) < 0)
            throw_error();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        return nullptr;
    });
}

// Whether the return options of the interpreter may be read now: on its own
// thread, while it lives.
bool can_read_tcl(Bridge* b) {
    return b->interp && PyThread_get_thread_ident() == b->thread && !Tcl_InterpDeleted(b->interp);
}

}  // namespace

PyObject* raise_tcl_error(Bridge* b, Tcl_Obj* result, Tcl_Obj* options, ErrorSource source) {
    if (!b->module) {  // a bridge the collector cleared while a call on it ran
        PyErr_SetString(PyExc_ReferenceError, "the interpreter's bridge has been cleared");
        return nullptr;
    }
    Details d;
    py::object args;
    if (!guard_call([&]() -> PyObject* {
            d = details_of(result, options, source);
            args = steal(PyTuple_Pack(1, d.result.ptr()));
            return Py_NewRef(Py_None);
        }))
        return nullptr;
    Py_DECREF(Py_None);
    return raise_with(b->module, args.ptr(), d);
}

PyObject* tcl_error_from_tkinter(Bridge* b, ErrorSource source) {
    if (!b->module) return nullptr;  // cleared by the collector meanwhile: tkinter's error stays
    State& st = state_of(b->module);
    if (!PyErr_ExceptionMatches(st.tcl_error) || PyErr_ExceptionMatches(st.error_class)) return nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    py::object t = py::reinterpret_steal<py::object>(type), v = py::reinterpret_steal<py::object>(value),
               trace = py::reinterpret_steal<py::object>(tb);
    if (!v) {
        PyErr_Restore(t.release().ptr(), v.release().ptr(), trace.release().ptr());
        return nullptr;
    }
    Details d;
    py::object args;
    bool ok = guard_call([&]() -> PyObject* {
        args = steal(PyObject_GetAttrString(v.ptr(), "args"));
        if (!PyTuple_Check(args.ptr())) args = steal(PySequence_Tuple(args.ptr()));
        PyObject* text = PyTuple_GET_SIZE(args.ptr()) == 1 ? PyTuple_GET_ITEM(args.ptr(), 0) : nullptr;
        // Tcl's details are this error's only while the interpreter's result
        // is still its message: an error tkinter made without Tcl (or one
        // from another thread) gets its text alone.
        if (text && PyUnicode_CheckExact(text) && can_read_tcl(b)) {
            Tcl_Obj* result = Tcl_GetObjResult(b->interp);
            Tcl_IncrRefCount(result);
            Tcl_Obj* options = nullptr;
            try {
                py::object now = str_of(result);
                int differs = PyUnicode_Compare(now.ptr(), text);
                if (differs && PyErr_Occurred()) throw_error();
                if (!differs) {
                    options = Tcl_GetReturnOptions(b->interp, TCL_ERROR);
                    Tcl_IncrRefCount(options);
                    d = details_of(result, options, source);
                }
            } catch (...) {
                if (options) Tcl_DecrRefCount(options);
                Tcl_DecrRefCount(result);
                throw;
            }
            if (options) Tcl_DecrRefCount(options);
            Tcl_DecrRefCount(result);
            if (d.result) return Py_NewRef(Py_None);
        }
        d.result = text && PyUnicode_CheckExact(text) ? py::reinterpret_borrow<py::object>(text)
                                                       : steal(PyObject_Str(v.ptr()));
        return Py_NewRef(Py_None);
    });
    if (!ok) return nullptr;  // that failure (MemoryError) replaces tkinter's error
    Py_DECREF(Py_None);
    raise_with(b->module, args.ptr(), d);
    // Where tkinter raised it, as its own error would show.
    if (trace) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (!tb2) tb2 = Py_NewRef(trace.ptr());
        PyException_SetTraceback(v2, tb2);
        PyErr_Restore(t2, v2, tb2);
    }
    return nullptr;
}

// ---- TkMember: one of tkinter's members, its errors the package's ----------------
namespace {
// tkinter refuses a call from another thread itself only where Tcl says it
// is threaded, which Tcl 9 no longer does (see OnThread): there the check is
// made here, in the same layer.
PyObject* tk_member_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MemberWrapper* m = as_wrapper(self);
    // Held for the call: the member may be cleared meanwhile (a cycle
    // through it collected by code the call runs).
    py::object bridge = py::reinterpret_borrow<py::object>(m->owner);
    py::object member = py::reinterpret_borrow<py::object>(m->member);
    if (!bridge || !member) {
        PyErr_SetString(PyExc_ReferenceError, "this member of the interpreter object has been cleared");
        return nullptr;
    }
    auto* b = reinterpret_cast<Bridge*>(bridge.ptr());
    if (!b->tkinter_checks_threads && PyThread_get_thread_ident() != b->thread) {
        PyErr_SetString(PyExc_RuntimeError, OTHER_THREAD);
        return nullptr;
    }
    PyObject* r = PyObject_Vectorcall(member.ptr(), args, nargsf, kwnames);
    // None of these members starts a Tcl evaluation of its own that resets
    // what an earlier error left (exprstring's may not): read as a C
    // function's error.
    if (!r) return tcl_error_from_tkinter(b, ErrorSource::api);
    return r;
}

PyObject* tk_member_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *bridge, *member;
    if (!no_keywords("TkMember", kwargs) || !PyArg_UnpackTuple(args, "TkMember", 2, 2, &bridge, &member))
        return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &bridge_module_def);
    if (!module) return nullptr;
    if (!PyObject_TypeCheck(bridge, reinterpret_cast<PyTypeObject*>(state_of(module).bridge_type))) {
        PyErr_Format(PyExc_TypeError, "TkMember() argument 1 must be a Bridge, not %.200s", Py_TYPE(bridge)->tp_name);
        return nullptr;
    }
    if (!PyCallable_Check(member)) {
        PyErr_Format(PyExc_TypeError, "TkMember() argument 2 must be callable, not %.200s", Py_TYPE(member)->tp_name);
        return nullptr;
    }
    return member_wrapper_new(type, tk_member_call, member, bridge);
}

PyType_Slot tk_member_slots[] = {MOVARN_MEMBER_WRAPPER_SLOTS(tk_member_new),
                                 {Py_tp_doc, (void*)"TkMember(bridge, member): tkinter's member `member` of the "
                                                    "bridge's application object, its TclError raised as the "
                                                    "package's with Tcl's details of the error."},
                                 {0, nullptr}};
}  // namespace

PyType_Spec tk_member_spec = {"movarn.tcl._bridge.TkMember", sizeof(MemberWrapper), 0, MEMBER_WRAPPER_FLAGS,
                              tk_member_slots};

}  // namespace movarn::shell
