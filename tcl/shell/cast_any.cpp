// Interpreter.cast_any without a Python frame for the usual answer: text
// that cannot be a number comes back as it is.  Everything else goes to the
// Python method it wraps (the native method's `ref`), which holds the
// conversion rules.
#include "native_method.hpp"

namespace movarn::shell {

// The wrapped method returns an exact str unchanged when its stripped text
// is empty or starts with none of "+-.0123456789": no number starts
// otherwise.  str.strip() strips what Py_UNICODE_ISSPACE calls space.
static bool cannot_be_number(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISSPACE(c)) continue;
        return !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    }
    return true;
}

static PyObject* cast_any_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 2 && !kwnames && PyUnicode_CheckExact(args[1]) && cannot_be_number(args[1]))
        return Py_NewRef(args[1]);
    return PyObject_Vectorcall(reinterpret_cast<NativeMethod*>(self)->ref, args, nargsf, kwnames);
}

static PyObject* cast_any_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* fallback;
    if (!no_keywords("CastAnyMethod", kwargs) || !PyArg_UnpackTuple(args, "CastAnyMethod", 1, 1, &fallback))
        return nullptr;
    return native_method_new(type, cast_any_call, fallback);
}

// help() and the manual read the wrapped method's own name and text.
static PyObject* cast_any_attr(PyObject* o, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<NativeMethod*>(o)->ref, static_cast<const char*>(name));
}
static PyObject* cast_any_wrapped(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<NativeMethod*>(o)->ref); }
static PyGetSetDef cast_any_getset[] = {{"__doc__", cast_any_attr, nullptr, nullptr, (void*)"__doc__"},
                                        {"__name__", cast_any_attr, nullptr, nullptr, (void*)"__name__"},
                                        {"__wrapped__", cast_any_wrapped, nullptr, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyType_Slot cast_any_slots[] = {MOVARN_NATIVE_METHOD_SLOTS(cast_any_new, cast_any_getset)};
PyType_Spec cast_any_method_spec = {"movarn.tcl._bridge.CastAnyMethod", sizeof(NativeMethod), 0, NATIVE_METHOD_FLAGS,
                                    cast_any_slots};

}  // namespace movarn::shell
