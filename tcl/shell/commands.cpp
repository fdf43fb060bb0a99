// Python callables as Tcl commands: their results and errors told to Tcl.
#include "bridge.hpp"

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

}  // namespace movarn::shell
