// The package shell's extension module: what its pieces share.
#pragma once

#include "tclapi.hpp"

namespace movarn::shell {

// Module state: the types and the objects looked up once at import.
struct State {
    PyObject* tcl_error;   // tkinter.TclError
    PyObject* tcl_obj;     // _tkinter.Tcl_Obj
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

// split_list(text) and cast_list(value), module functions (lists.cpp).
PyObject* split_list_function(PyObject* module, PyObject* arg);
PyObject* cast_list_function(PyObject* module, PyObject* arg);

}  // namespace movarn::shell
