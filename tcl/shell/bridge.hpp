// The package shell's extension module: what its pieces share.
#pragma once

#include "owner.hpp"
#include "tclapi.hpp"

namespace movarn::shell {

// Module state: the types and the objects looked up once at import.
struct State {
    PyObject* tcl_error;   // tkinter.TclError
    PyObject* tcl_obj;     // _tkinter.Tcl_Obj
    PyObject* tkapp_type;  // _tkinter.TkappType, the only application object a Bridge takes
    PyObject* slot_type;
    PyObject* bridge_type;
    PyObject* set_cmd;     // "::set"
    PyObject* unset_cmd;   // "::unset"
    PyObject* sep;         // "::"
};

State& state_of(PyObject* module);
extern PyModuleDef bridge_module_def;
extern PyType_Spec slot_spec, bridge_spec, default_call_spec, cast_list_method_spec, cast_any_method_spec;

[[noreturn]] inline void throw_error() { throw py::error_already_set(); }
inline py::object steal(PyObject* p) {
    if (!p) throw_error();
    return py::reinterpret_steal<py::object>(p);
}
template <class... A>
py::object vcall(py::handle f, A... args) {
    PyObject* arr[sizeof...(A) + 1] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), arr + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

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

// ---- the bridge of one interpreter ----------------------------------------------
struct Bridge {
    PyObject_HEAD
    PyObject* module;
    PyObject* tkapp;
    PyObject* call;  // tkapp's own bound methods
    PyObject* eval;
    PyObject* vars[2][3];  // getvar, setvar, unsetvar; then their global forms
    PyObject* slot;
    Tcl_Interp* interp;
    unsigned long thread;
    ThreadOwner* owner;  // where tkapp and its methods are released
};

template <class F>
PyObject* guard_call(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return nullptr;
}

// The error slot (slot.cpp).
void slot_clear_errors(Slot* s);
PyObject* finish(Bridge* b, PyObject* result);
// A call into Tcl through the interpreter object: f() runs Tcl; what its
// callbacks left in the slot is settled by finish() once it returns.
template <class F>
PyObject* into_tcl(Bridge* b, F&& f) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    if (slot->depth == 0) slot_clear_errors(slot);
    slot->depth++;
    PyObject* r = f();
    slot->depth--;
    return finish(b, r);
}

// The owner thread (bridge.cpp).
bool on_own_thread(Bridge* b);
PyObject* said_for_other_thread(Bridge* b, PyObject* result);

// Commands (commands.cpp), calls (calls.cpp) and variables (variables.cpp):
// the members of the bridge.
PyObject* bridge_createcommand(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* bridge_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bridge_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
enum VarOp { GET, SET, UNSET };
template <VarOp OP, bool GLOBAL>
PyObject* bridge_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// A name as tkinter would send it (UTF-8), with a NUL as Tcl writes it.
Tcl_Obj* name_obj(PyObject* s);
// TclError with the interpreter's result; null.
PyObject* tcl_var_error_of(Bridge* b);
// The interpreter's result as tkinter's call converts results.
PyObject* tcl_result_as_tkinter_reads_it(Bridge* b);

// split_list(text) and cast_list(value), module functions (lists.cpp).
PyObject* split_list_function(PyObject* module, PyObject* arg);
PyObject* cast_list_function(PyObject* module, PyObject* arg);

}  // namespace movarn::shell
