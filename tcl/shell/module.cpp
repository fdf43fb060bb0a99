// The module body of movarn.tcl._bridge.
#include "bridge.hpp"

#include <utility>

namespace movarn::shell {

static int state_traverse(PyObject* m, visitproc visit, void* arg) {
    State& st = state_of(m);
    Py_VISIT(st.tcl_error);
    Py_VISIT(st.tcl_obj);
    Py_VISIT(st.tkapp_type);
    Py_VISIT(st.slot_type);
    Py_VISIT(st.bridge_type);
    Py_VISIT(st.set_cmd);
    Py_VISIT(st.unset_cmd);
    Py_VISIT(st.sep);
    Py_VISIT(st.cast_any_name);
    Py_VISIT(st.error_class);
    return 0;
}
static int state_clear(PyObject* m) {
    State& st = state_of(m);
    Py_CLEAR(st.tcl_error);
    Py_CLEAR(st.tcl_obj);
    Py_CLEAR(st.tkapp_type);
    Py_CLEAR(st.slot_type);
    Py_CLEAR(st.bridge_type);
    Py_CLEAR(st.set_cmd);
    Py_CLEAR(st.unset_cmd);
    Py_CLEAR(st.sep);
    Py_CLEAR(st.cast_any_name);
    Py_CLEAR(st.error_class);
    return 0;
}
// The module is being freed; this drops the same references that state_clear does, so each one is
// released exactly once.
static void state_free(void* m) { state_clear(static_cast<PyObject*>(m)); }

// Returns a new reference to the attribute, or null with the Python error set; the module
// reference taken by the import is dropped once the attribute has been fetched.
static PyObject* attr_of(const char* module, const char* name) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    PyObject* r = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return r;
}

// Runs once for each module object created from bridge_module_def. On any failure it returns -1
// with an error set. References stored in the state before that failure stay there and are
// released later by state_clear or state_free.
static int exec_module(PyObject* m) {
    // pybind11 sets up its internals on first use, which may be the
    // destructor of an error object at the recursion limit, where calling
    // Python fails and the process would abort.  Set them up now.
    try {
        py::detail::get_internals();
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    State& st = state_of(m);
    if (!(st.tcl_error = attr_of("tkinter", "TclError"))) return -1;
    if (!(st.error_class = attr_of("movarn.tcl._errors", "TclError"))) return -1;
    if (!(st.tcl_obj = attr_of("_tkinter", "Tcl_Obj"))) return -1;
    if (!(st.tkapp_type = attr_of("_tkinter", "TkappType"))) return -1;
    // attr_of accepts any object, so an attribute that is not a type is refused here.
    if (!PyType_Check(st.tkapp_type)) {
        PyErr_SetString(PyExc_TypeError, "_tkinter.TkappType is not a type");
        return -1;
    }
    // The Tcl that tkinter was built with, and so the one it loaded: its
    // rules for the list parser.
    PyObject* version = attr_of("_tkinter", "TCL_VERSION");
    if (!version) return -1;
    // text points into the UTF-8 buffer of version, so tcl9 is derived before the decref; after it
    // only whether text is null is checked. For example, "8.6" gives false and "9.0" gives true.
    const char* text = PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
    st.tcl9 = text && text[0] != '8';
    Py_DECREF(version);
    // A null text means either a non-str value, where no error is set yet, or a failed UTF-8
    // conversion, which has already set one.
    if (!text) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_tkinter.TCL_VERSION is not a str");
        return -1;
    }
    if (!(st.set_cmd = PyUnicode_InternFromString("::set"))) return -1;
    if (!(st.unset_cmd = PyUnicode_InternFromString("::unset"))) return -1;
    if (!(st.sep = PyUnicode_InternFromString("::"))) return -1;
    if (!(st.cast_any_name = PyUnicode_InternFromString("cast_any"))) return -1;
    if (!(st.slot_type = PyType_FromModuleAndSpec(m, &slot_spec, nullptr))) return -1;
    if (!(st.bridge_type = PyType_FromModuleAndSpec(m, &bridge_spec, nullptr))) return -1;
    // Unlike the loop below, this adds a new reference, so the state keeps its own reference to
    // the bridge type.
    if (PyModule_AddObjectRef(m, "Bridge", st.bridge_type) < 0) return -1;
    if (PyModule_AddStringConstant(m, "OTHER_THREAD", OTHER_THREAD) < 0) return -1;
    // These five types are held only by the module. PyModule_AddObject takes the reference only
    // when it succeeds, so a failure, or a type that could not be made, must release it here.
    for (auto [name, type_def] : {std::pair{"DefaultCall", &default_call_spec}, std::pair{"CastListMethod", &cast_list_method_spec},
                              std::pair{"CastAnyMethod", &cast_any_method_spec}, std::pair{"OnThread", &on_thread_spec},
                              std::pair{"TkMember", &tk_member_spec}}) {
        PyObject* type = PyType_FromModuleAndSpec(m, type_def, nullptr);
        if (!type || PyModule_AddObject(m, name, type) < 0) {
            Py_XDECREF(type);
            return -1;
        }
    }
    return 0;
}

static PyMethodDef functions[] = {
    {"split_list", (PyCFunction)split_list_function, METH_O,
     "split_list(text, /)\n--\n\nThe elements of a Tcl list, split exactly as Tcl splits it; TclError when "
     "the text is no list."},
    {"cast_list", (PyCFunction)cast_list_function, METH_O,
     "cast_list(value, /)\n--\n\nA Tcl list value as a tuple of its elements (see Interpreter.cast_list)."},
    {"cast_text", (PyCFunction)cast_text_function, METH_O,
     "cast_text(text, /)\n--\n\nThe int or float that the text is when it is a plain decimal number (see "
     "Interpreter.cast_any), else the text itself."},
    {nullptr, nullptr, 0, nullptr}};

// Multi-phase initialisation: the interpreter allocates the State of sizeof(State) for each
// module, then calls exec_module to fill it.
static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)exec_module}, {0, nullptr}};

PyModuleDef bridge_module_def = {
    PyModuleDef_HEAD_INIT, "_bridge",
    "The package shell's native part: Tcl commands for Python callables, and Tcl's list parsing.",
    sizeof(State), functions, slots, state_traverse, state_clear, state_free,
};

}  // namespace movarn::shell

// Returns the definition itself; creation and exec_module follow through multi-phase
// initialisation.
PyMODINIT_FUNC PyInit__bridge(void) { return PyModuleDef_Init(&movarn::shell::bridge_module_def); }
