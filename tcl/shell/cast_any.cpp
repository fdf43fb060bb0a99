// Interpreter.cast_any without a Python frame for the usual answer: text
// that cannot be a number comes back as it is.  Everything else goes to the
// Python method it wraps, which holds the conversion rules.
#include "bridge.hpp"

#include <structmember.h>

namespace movarn::shell {

struct CastAnyMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* fallback;  // def cast_any(self, value)
};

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
    return PyObject_Vectorcall(reinterpret_cast<CastAnyMethod*>(self)->fallback, args, nargsf, kwnames);
}

static PyObject* cast_any_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* fallback;
    if (!_PyArg_NoKeywords("CastAnyMethod", kwargs) || !PyArg_UnpackTuple(args, "CastAnyMethod", 1, 1, &fallback))
        return nullptr;
    auto* m = reinterpret_cast<CastAnyMethod*>(type->tp_alloc(type, 0));
    if (!m) return nullptr;
    m->vectorcall = cast_any_call;
    m->fallback = Py_NewRef(fallback);
    return reinterpret_cast<PyObject*>(m);
}
static PyObject* cast_any_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
static int cast_any_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(reinterpret_cast<CastAnyMethod*>(o)->fallback);
    return 0;
}
static int cast_any_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<CastAnyMethod*>(o)->fallback);
    return 0;
}
static void cast_any_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    cast_any_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
// help() and the manual read the wrapped method's own name and text.
static PyObject* cast_any_attr(PyObject* o, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<CastAnyMethod*>(o)->fallback, static_cast<const char*>(name));
}
static PyGetSetDef cast_any_getset[] = {
    {"__doc__", cast_any_attr, nullptr, nullptr, (void*)"__doc__"},
    {"__name__", cast_any_attr, nullptr, nullptr, (void*)"__name__"},
    {"__wrapped__", [](PyObject* o, void*) { return Py_NewRef(reinterpret_cast<CastAnyMethod*>(o)->fallback); },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyMemberDef cast_any_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CastAnyMethod, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
static PyType_Slot cast_any_slots[] = {{Py_tp_new, (void*)cast_any_new},
                                       {Py_tp_dealloc, (void*)cast_any_dealloc},
                                       {Py_tp_traverse, (void*)cast_any_traverse},
                                       {Py_tp_clear, (void*)cast_any_clear},
                                       {Py_tp_call, (void*)PyVectorcall_Call},
                                       {Py_tp_descr_get, (void*)cast_any_get},
                                       {Py_tp_getset, cast_any_getset},
                                       {Py_tp_members, cast_any_members},
                                       {0, nullptr}};
PyType_Spec cast_any_method_spec = {
    "movarn.tcl._bridge.CastAnyMethod", sizeof(CastAnyMethod), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    cast_any_slots};

}  // namespace movarn::shell
