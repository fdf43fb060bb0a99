// movarn.tcl._bridge: what the package's interpreter object needs at C
// speed.  Python callables registered as Tcl commands whose errors reach
// both sides, the calls into Tcl that report them, and Tcl's list parsing
// on Python strings (lists.cpp).
#include "bridge.hpp"

#include <new>
#include <string>
#include <vector>

namespace movarn::shell {

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// ---- the error slot ---------------------------------------------------------------
// What the last failing callback of one interpreter left: the exception and
// the message Tcl was given, and an exception that must stop the outer call.
// Commands hold the slot, not the interpreter object, so a command never
// keeps its interpreter alive.
struct Slot {
    PyObject_HEAD
    PyObject* error;    // the exception of the last failing callback
    PyObject* message;  // the text Tcl got for it
    PyObject* fatal;    // KeyboardInterrupt or SystemExit: re-raised by the outer call
    int depth;          // calls into Tcl through the interpreter object, nested
};

static void slot_clear_errors(Slot* s) {
    Py_CLEAR(s->error);
    Py_CLEAR(s->message);
    Py_CLEAR(s->fatal);
}
static int slot_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<Slot*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(s->error);
    Py_VISIT(s->message);
    Py_VISIT(s->fatal);
    return 0;
}
static int slot_clear(PyObject* o) {
    slot_clear_errors(reinterpret_cast<Slot*>(o));
    return 0;
}
static void slot_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    slot_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
static PyType_Slot slot_slots[] = {{Py_tp_dealloc, (void*)slot_dealloc},
                                   {Py_tp_traverse, (void*)slot_traverse},
                                   {Py_tp_clear, (void*)slot_clear},
                                   {0, nullptr}};
PyType_Spec slot_spec = {"movarn.tcl._bridge.ErrorSlot", sizeof(Slot), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slot_slots};

// ---- commands -------------------------------------------------------------------
struct Command {
    PyObject* func;
    PyObject* slot;
    PyObject* module;  // for TclError and tclobj
};

// type: text, as Python's traceback module renders the exception's last line.
static py::object describe(PyObject* exc, PyObject* tcl_error) {
    if (PyErr_GivenExceptionMatches(exc, tcl_error)) return steal(PyObject_Str(exc));  // Tcl's own message
    py::object tb = steal(PyImport_ImportModule("traceback"));
    py::object lines = steal(PyObject_CallMethod(tb.ptr(), "format_exception_only", "O", exc));
    py::object last = steal(PySequence_GetItem(lines.ptr(), -1));
    return steal(PyObject_CallMethod(last.ptr(), "strip", nullptr));
}

static py::object traceback_text(PyObject* exc) {
    py::object tb = steal(PyImport_ImportModule("traceback"));
    py::object lines = steal(PyObject_CallMethod(tb.ptr(), "format_exception", "O", exc));
    py::object text = steal(PyUnicode_Join(py::str("").ptr(), lines.ptr()));
    return steal(PyObject_CallMethod(text.ptr(), "rstrip", "s", "\n"));
}

static Tcl_Obj* new_obj(PyObject* v) {
    Tcl_Obj* o = obj_of(v);
    if (!o) throw py::error_already_set();
    return o;
}

// The failing callback's exception, told to Tcl: the message, -errorcode
// {PYTHON type message} and -errorinfo starting with the Python traceback.
static int report_error(Command* cmd, Tcl_Interp* interp) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    py::object exc = py::reinterpret_steal<py::object>(value);
    py::object type_h = py::reinterpret_steal<py::object>(type), tb_h = py::reinterpret_steal<py::object>(tb);
    State& st = state_of(cmd->module);
    auto* slot = reinterpret_cast<Slot*>(cmd->slot);
    py::object message, info;
    try {
        message = describe(exc.ptr(), st.tcl_error);
        info = traceback_text(exc.ptr());
    } catch (py::error_already_set&) {
        PyErr_Clear();  // the traceback module failed: the type's name still says what happened
        message = steal(PyUnicode_FromString(Py_TYPE(exc.ptr())->tp_name));
        info = message;
    }
    bool fatal = PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) ||
                 PyErr_GivenExceptionMatches(exc.ptr(), PyExc_SystemExit);
    Py_XSETREF(slot->error, Py_NewRef(exc.ptr()));
    Py_XSETREF(slot->message, Py_NewRef(message.ptr()));
    if (fatal) Py_XSETREF(slot->fatal, Py_NewRef(exc.ptr()));
    try {
        py::object type_name = steal(PyObject_GetAttrString((PyObject*)Py_TYPE(exc.ptr()), "__qualname__"));
        PyObject* code_items[3] = {nullptr, nullptr, nullptr};
        code_items[0] = Py_NewRef(py::str("PYTHON").ptr());
        code_items[1] = Py_NewRef(type_name.ptr());
        code_items[2] = Py_NewRef(message.ptr());
        py::object code = steal(PyTuple_New(3));
        for (int i = 0; i < 3; i++) PyTuple_SET_ITEM(code.ptr(), i, code_items[i]);
        // -level 0: the error is this command's own, as `error` raises it.
        Tcl_Obj* opts[8] = {Tcl_NewStringObj("-code", -1),       Tcl_NewIntObj(TCL_ERROR),
                            Tcl_NewStringObj("-level", -1),      Tcl_NewIntObj(0),
                            Tcl_NewStringObj("-errorcode", -1),  new_obj(code.ptr()),
                            Tcl_NewStringObj("-errorinfo", -1),  new_obj(info.ptr())};
        Tcl_SetObjResult(interp, new_obj(message.ptr()));
        if (fatal) Tcl_CancelEval(interp, nullptr, nullptr, TCL_CANCEL_UNWIND);
        return Tcl_SetReturnOptions(interp, Tcl_NewListObj(8, opts));
    } catch (py::error_already_set&) {
        PyErr_Clear();
        Tcl_SetObjResult(interp, Tcl_NewStringObj("a Python callback failed", -1));
        return TCL_ERROR;
    }
}

static int run_command(Command* cmd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    try {
        py::object args = steal(PyTuple_New(objc > 0 ? objc - 1 : 0));
        for (int i = 1; i < objc; i++) PyTuple_SET_ITEM(args.ptr(), i - 1, str_of(objv[i]).release().ptr());
        py::object result = steal(PyObject_Call(cmd->func, args.ptr(), nullptr));
        // The package's own conversion, looked up now as a module global would be.
        py::object zendra = steal(PyImport_ImportModule("movarn.tcl.zendra"));
        py::object converted = vcall(zendra.attr("tclobj"), result);
        Tcl_SetObjResult(interp, new_obj(converted.ptr()));
        return TCL_OK;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return report_error(cmd, interp);
}

// Tcl calls these with tkinter's lock released, as tkinter's own commands
// are called; the GIL is taken as any thread takes it.
static int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    PyGILState_STATE gil = PyGILState_Ensure();
    int code = run_command(static_cast<Command*>(data), interp, objc, objv);
    PyGILState_Release(gil);
    return code;
}

static void command_deleted(ClientData data) {
    auto* cmd = static_cast<Command*>(data);
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_XDECREF(cmd->func);
    Py_XDECREF(cmd->slot);
    Py_XDECREF(cmd->module);
    PyGILState_Release(gil);
    delete cmd;
}

// ---- the bridge of one interpreter ----------------------------------------------
struct Bridge {
    PyObject_HEAD
    PyObject* module;
    PyObject* tkapp;
    PyObject* call;  // tkapp's own bound methods
    PyObject* eval;
    PyObject* slot;
    Tcl_Interp* interp;
    unsigned long thread;
};

static int bridge_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* b = reinterpret_cast<Bridge*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(b->module);
    Py_VISIT(b->tkapp);
    Py_VISIT(b->call);
    Py_VISIT(b->eval);
    Py_VISIT(b->slot);
    return 0;
}
static int bridge_clear(PyObject* o) {
    auto* b = reinterpret_cast<Bridge*>(o);
    Py_CLEAR(b->module);
    Py_CLEAR(b->tkapp);
    Py_CLEAR(b->call);
    Py_CLEAR(b->eval);
    Py_CLEAR(b->slot);
    return 0;
}
static void bridge_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    bridge_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

static bool on_own_thread(Bridge* b) {
    if (PyThread_get_thread_ident() == b->thread) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "this Tcl interpreter belongs to another thread: use it only from the thread that created it");
    return false;
}

// Bridge(tkapp): the tkinter application object whose interpreter it serves.
static PyObject* bridge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* tkapp;
    static const char* names[] = {"tkapp", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Bridge", const_cast<char**>(names), &tkapp)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &bridge_module_def);
    if (!module) return nullptr;
    py::object addr = py::reinterpret_steal<py::object>(PyObject_CallMethod(tkapp, "interpaddr", nullptr));
    if (!addr) return nullptr;
    auto* interp = reinterpret_cast<Tcl_Interp*>(PyLong_AsVoidPtr(addr.ptr()));
    if (!interp) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the application object has no Tcl interpreter");
        return nullptr;
    }
    if (!use_stubs_of(interp)) return nullptr;
    State& st = state_of(module);
    py::object call = py::reinterpret_steal<py::object>(PyObject_GetAttrString(tkapp, "call"));
    py::object eval = call ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(tkapp, "eval")) : py::object();
    if (!call || !eval) return nullptr;
    auto* slot = PyObject_GC_New(Slot, reinterpret_cast<PyTypeObject*>(st.slot_type));
    if (!slot) return nullptr;
    slot->error = slot->message = slot->fatal = nullptr;
    slot->depth = 0;
    Py_INCREF(st.slot_type);
    PyObject_GC_Track(slot);
    auto* b = reinterpret_cast<Bridge*>(type->tp_alloc(type, 0));
    if (!b) {
        Py_DECREF(slot);
        return nullptr;
    }
    b->module = Py_NewRef(module);
    b->tkapp = Py_NewRef(tkapp);
    b->call = call.release().ptr();
    b->eval = eval.release().ptr();
    b->slot = reinterpret_cast<PyObject*>(slot);
    b->interp = interp;
    b->thread = PyThread_get_thread_ident();
    return reinterpret_cast<PyObject*>(b);
}

// After a call into Tcl: an exception that must stop the call wins; a
// TclError that carries the message of the last failing callback gets that
// exception as its cause; the outermost call leaves nothing behind.
static PyObject* finish(Bridge* b, PyObject* result) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    State& st = state_of(b->module);
    if (slot->fatal) {
        Py_XDECREF(result);
        result = nullptr;
        PyErr_SetObject((PyObject*)Py_TYPE(slot->fatal), slot->fatal);
    } else if (!result && slot->error && PyErr_ExceptionMatches(st.tcl_error)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* args = value ? PyObject_GetAttrString(value, "args") : nullptr;
        if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 &&
            PyObject_RichCompareBool(PyTuple_GET_ITEM(args, 0), slot->message, Py_EQ) == 1)
            PyException_SetCause(value, Py_NewRef(slot->error));
        PyErr_Clear();
        Py_XDECREF(args);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_Restore(type, value, tb);
    }
    if (slot->depth == 0) slot_clear_errors(slot);
    return result;
}

template <class F>
static PyObject* into_tcl(Bridge* b, F&& f) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    if (slot->depth == 0) slot_clear_errors(slot);
    slot->depth++;
    PyObject* r = f();
    slot->depth--;
    return finish(b, r);
}

static PyObject* bridge_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* b = reinterpret_cast<Bridge*>(self);
    return into_tcl(b, [&] { return PyObject_Vectorcall(b->call, args, (size_t)nargs, kwnames); });
}

// tkinter's eval refuses a script with NUL, which Tcl runs fine: such a
// script is evaluated at the global level as eval would, its result taken
// as a string.
static const char EVAL_LAMBDA[] = "{script} {set result {}; append result [uplevel #0 $script]}";

static PyObject* bridge_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (nargs == 1 && PyUnicode_Check(args[0]) &&
        PyUnicode_FindChar(args[0], 0, 0, PyUnicode_GET_LENGTH(args[0]), 1) >= 0) {
        return into_tcl(b, [&]() -> PyObject* {
            PyObject* lambda = PyUnicode_FromString(EVAL_LAMBDA);
            if (!lambda) return nullptr;
            PyObject* words[3] = {state_of(b->module).apply, lambda, args[0]};
            PyObject* r = PyObject_Vectorcall(b->call, words, 3, nullptr);
            Py_DECREF(lambda);
            return r;
        });
    }
    return into_tcl(b, [&] { return PyObject_Vectorcall(b->eval, args, (size_t)nargs, nullptr); });
}

static PyObject* bridge_createcommand(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "createcommand expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "createcommand() argument 1 must be str, not %.200s", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    if (!PyCallable_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "command not callable");
        return nullptr;
    }
    if (!on_own_thread(b)) return nullptr;
    std::string name = tcl_utf8(args[0]);
    auto* cmd = new (std::nothrow) Command{Py_NewRef(args[1]), Py_NewRef(b->slot), Py_NewRef(b->module)};
    if (!cmd) return PyErr_NoMemory();
    if (!Tcl_CreateObjCommand(b->interp, name.c_str(), command_proc, cmd, command_deleted)) {
        command_deleted(cmd);
        PyErr_SetString(state_of(b->module).tcl_error, "can't create Tcl command");
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyMethodDef bridge_methods[] = {
    {"call", (PyCFunction)(void (*)(void))bridge_call, METH_FASTCALL | METH_KEYWORDS,
     "tkapp.call(...), with the errors of Python callbacks as the cause of its TclError."},
    {"eval", (PyCFunction)(void (*)(void))bridge_eval, METH_FASTCALL,
     "tkapp.eval(script), also for scripts that hold NUL."},
    {"createcommand", (PyCFunction)(void (*)(void))bridge_createcommand, METH_FASTCALL,
     "Register a Python callable as a Tcl command whose errors reach Tcl and Python."},
    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot bridge_slots[] = {{Py_tp_new, (void*)bridge_new},
                                     {Py_tp_dealloc, (void*)bridge_dealloc},
                                     {Py_tp_traverse, (void*)bridge_traverse},
                                     {Py_tp_clear, (void*)bridge_clear},
                                     {Py_tp_methods, bridge_methods},
                                     {Py_tp_doc, (void*)"The bridge between one tkinter interpreter and Python callbacks."},
                                     {0, nullptr}};
PyType_Spec bridge_spec = {"movarn.tcl._bridge.Bridge", sizeof(Bridge), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, bridge_slots};

}  // namespace movarn::shell
