// Python callables as Tcl commands: their results and errors told to Tcl.
#include "bridge.hpp"

#include <cstring>
#include <new>
#include <string>

namespace movarn::shell {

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

// What a call of a package command tells Tcl, built while Python runs it and
// handed to Tcl once it is over: the result (the message on an error), and
// for an error its return options and whether the whole evaluation must stop.
struct Outcome {
    int code = TCL_OK;
    Tcl_Obj* result = nullptr;   // held
    Tcl_Obj* options = nullptr;  // held
    bool cancel = false;
    void keep(Tcl_Obj*& field, Tcl_Obj* o) {
        Tcl_IncrRefCount(o);
        if (field) Tcl_DecrRefCount(field);
        field = o;
    }
};

struct Running {
    Command* cmd;
    Tcl_Interp* interp;
    int objc;
    Tcl_Obj* const* objv;
    Outcome out;
    bool ran = false;
};

// The failing callback's exception, told to Tcl: the message, -errorcode
// {PYTHON type message} and -errorinfo starting with the Python traceback.
static void report_error(Command* cmd, Outcome& out) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    py::object exc = py::reinterpret_steal<py::object>(value);
    py::object type_h = py::reinterpret_steal<py::object>(type), tb_h = py::reinterpret_steal<py::object>(tb);
    State& st = state_of(cmd->module);
    auto* slot = reinterpret_cast<Slot*>(cmd->slot);
    out.code = TCL_ERROR;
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
    out.cancel = fatal;
    try {
        py::object type_name = steal(PyObject_GetAttrString((PyObject*)Py_TYPE(exc.ptr()), "__qualname__"));
        PyObject* code_items[3] = {nullptr, nullptr, nullptr};
        code_items[0] = Py_NewRef(py::str("PYTHON").ptr());
        code_items[1] = Py_NewRef(type_name.ptr());
        code_items[2] = Py_NewRef(message.ptr());
        py::object code = steal(PyTuple_New(3));
        for (int i = 0; i < 3; i++) PyTuple_SET_ITEM(code.ptr(), i, code_items[i]);
        // A background error report of it finds the exception by this
        // serial (a stopping exception is raised at once, and never kept).
        py::object serial = fatal ? py::str("0") : steal(keep_cause(slot, exc.ptr()));
        // -level 0: the error is this command's own, as `error` raises it.
        Tcl_Obj* opts[10] = {Tcl_NewStringObj("-code", -1),       Tcl_NewWideIntObj(TCL_ERROR),
                            Tcl_NewStringObj("-level", -1),      Tcl_NewWideIntObj(0),
                            Tcl_NewStringObj("-errorcode", -1),  new_obj(code.ptr()),
                            Tcl_NewStringObj("-errorinfo", -1),  new_obj(info.ptr()),
                            Tcl_NewStringObj(fatal ? STOP_KEY : CAUSE_KEY, -1),
                            fatal ? Tcl_NewWideIntObj(1) : new_obj(serial.ptr())};
        out.keep(out.result, new_obj(message.ptr()));
        out.keep(out.options, Tcl_NewListObj(10, opts));
    } catch (py::error_already_set&) {
        PyErr_Clear();
        out.keep(out.result, Tcl_NewStringObj("a Python callback failed", -1));
    }
}

// The Python side of one call: the callable run on the words, its result
// converted, or its exception reported.  The GIL is held.
static void run_command(Running& r) {
    Command* cmd = r.cmd;
    try {
        py::object args = steal(PyTuple_New(r.objc > 0 ? r.objc - 1 : 0));
        for (int i = 1; i < r.objc; i++) PyTuple_SET_ITEM(args.ptr(), i - 1, str_of(r.objv[i]).release().ptr());
        py::object result = steal(PyObject_Call(cmd->func, args.ptr(), nullptr));
        // The package's own conversion, looked up now as a module global would be.
        py::object zendra = steal(PyImport_ImportModule("movarn.tcl.zendra"));
        py::object converted = vcall(zendra.attr("tclobj"), result);
        r.out.keep(r.out.result, new_obj(converted.ptr()));
        r.out.code = TCL_OK;
        return;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    report_error(cmd, r.out);
}

// The outcome told to Tcl, after the Python side is over (GIL released).
static int tell_tcl(Slot* slot, Tcl_Interp* interp, Outcome& out) {
    int code = out.code;
    if (out.cancel) filter_background_errors(slot, interp);
    if (out.result) Tcl_SetObjResult(interp, out.result);
    if (code == TCL_ERROR) {
        if (out.cancel) Tcl_CancelEval(interp, nullptr, nullptr, TCL_CANCEL_UNWIND);
        if (out.options) code = Tcl_SetReturnOptions(interp, out.options);
    }
    if (out.result) Tcl_DecrRefCount(out.result);
    if (out.options) Tcl_DecrRefCount(out.options);
    out.result = out.options = nullptr;
    return code;
}

// The trampoline: tkinter's implementation of a command registered through
// tkapp.createcommand calls it with the GIL taken as tkinter takes it, and
// gives the thread state back to tkinter once it returns.  It runs the call
// that command_proc left in the slot and never fails, except to hand an
// exception that must stop the event loop to tkinter, which raises it from
// its mainloop() when no call of the bridge is there to raise it.
static PyObject* trampoline(PyObject* self, PyObject*) {
    auto* slot = reinterpret_cast<Slot*>(self);
    if (slot->stop_asked) return stop_mainloop(slot);  // a kept background error (events.cpp)
    Running* r = slot->running;
    if (r && !r->ran) {
        r->ran = true;
        run_command(*r);
        if (r->out.cancel && slot->fatal && (slot->depth == 0 || slot->loop_depth == slot->depth)) {
            PyErr_SetObject((PyObject*)Py_TYPE(slot->fatal), slot->fatal);
            return nullptr;
        }
    }
    return PyUnicode_New(0, 0);
}
PyMethodDef trampoline_def = {"bridge_trampoline", (PyCFunction)trampoline, METH_VARARGS,
                              "Runs the package command that the bridge has under way."};

// Tcl calls this with the GIL released.  The record stays valid until the
// call is over even when the command is deleted while it runs (its callable
// renames it away, or deletes its namespace): Tcl frees it through
// Tcl_EventuallyFree only once released here.
static int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* cmd = static_cast<Command*>(data);
    Tcl_Preserve(cmd);
    // The slot is held by the record, which the preservation keeps.
    auto* slot = reinterpret_cast<Slot*>(cmd->slot);
    Running r{cmd, interp, objc, objv, {}};
    if (slot->tramp_proc) {
        // Through tkinter's own command procedure: the one word it is given
        // becomes no argument; the call is found in the slot.
        Running* outer = slot->running;
        slot->running = &r;
        slot->tramp_proc(slot->tramp_data, interp, 1, objv);
        slot->running = outer;
    }
    if (!r.ran) {
        // No bridge (its interpreter object is gone), or tkinter could not
        // start the call: the GIL taken as any thread takes it.
        PyGILState_STATE gil = PyGILState_Ensure();
        r.ran = true;
        run_command(r);
        PyGILState_Release(gil);
    }
    int code = tell_tcl(slot, interp, r.out);
    Tcl_Release(cmd);
    return code;
}

static void free_command(Command* cmd) {
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_XDECREF(cmd->func);
    Py_XDECREF(cmd->slot);
    Py_XDECREF(cmd->module);
    PyGILState_Release(gil);
    delete cmd;
}
// Tcl 8.6 hands the record back as char*, Tcl 9 as void*.
static void command_freed8(char* data) { free_command(reinterpret_cast<Command*>(data)); }
static void command_freed9(void* data) { free_command(static_cast<Command*>(data)); }

static void command_deleted(ClientData data) { Tcl_EventuallyFree(data, command_freed8, command_freed9); }

PyObject* bridge_createcommand(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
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
    std::string name;
    if (!guard_call([&] {
            name = tcl_utf8(args[0]);
            return Py_NewRef(Py_None);
        }))
        return nullptr;
    Py_DECREF(Py_None);
    auto* cmd = new (std::nothrow) Command{Py_NewRef(args[1]), Py_NewRef(b->slot), Py_NewRef(b->module)};
    if (!cmd) return PyErr_NoMemory();
    // Through the runner: a command replaced here is deleted, and its delete
    // callback may be tkinter's, which needs tkinter's thread state.
    Tcl_Command token = nullptr;
    if (!run_in_tcl(b, [&] { token = Tcl_CreateObjCommand(b->interp, name.c_str(), command_proc, cmd, command_deleted); })) {
        if (!token) free_command(cmd);
        return nullptr;
    }
    if (!token) {
        free_command(cmd);
        PyErr_SetString(state_of(b->module).error_class, "can't create Tcl command");
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace movarn::shell
