// A method object of the shell: a C function with a vectorcall entry and one
// owned object (the module, or the Python function it stands in for), that
// binds as a method.  With Py_TPFLAGS_METHOD_DESCRIPTOR, calls through an
// instance pass the instance first without making a bound method.  Each
// such type adds its own tp_new and getset to the slots below.
#pragma once

#include "bridge.hpp"

#include <structmember.h>

#include <cstddef>

namespace movarn::shell {

struct NativeMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* ref;
};

inline PyObject* native_method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline int native_method_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(reinterpret_cast<NativeMethod*>(o)->ref);
    return 0;
}
inline int native_method_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<NativeMethod*>(o)->ref);
    return 0;
}
inline void native_method_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    native_method_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
// A new instance of `type` calling `call`, owning a new reference to `ref`.
inline PyObject* native_method_new(PyTypeObject* type, vectorcallfunc call, PyObject* ref) {
    auto* m = reinterpret_cast<NativeMethod*>(type->tp_alloc(type, 0));
    if (!m) return nullptr;
    m->vectorcall = call;
    m->ref = Py_NewRef(ref);
    return reinterpret_cast<PyObject*>(m);
}

// The constructor's argument checks, with the messages CPython's own
// constructors give: no keyword arguments, no positional ones.
inline bool no_keywords(const char* name, PyObject* kwargs) {
    if (!kwargs || (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0)) return true;
    if (!PyDict_Check(kwargs)) {
        PyErr_BadInternalCall();
        return false;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
    return false;
}
inline bool no_positional(const char* name, PyObject* args) {
    if (!args || (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0)) return true;
    if (!PyTuple_Check(args)) {
        PyErr_BadInternalCall();
        return false;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", name);
    return false;
}

inline PyMemberDef native_method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeMethod, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
inline constexpr unsigned long NATIVE_METHOD_FLAGS =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;

// The slots every such type has, then its tp_new and getset.
#define MOVARN_NATIVE_METHOD_SLOTS(new_func, getset)                                                    \
    {Py_tp_new, (void*)(new_func)}, {Py_tp_dealloc, (void*)native_method_dealloc},                     \
        {Py_tp_traverse, (void*)native_method_traverse}, {Py_tp_clear, (void*)native_method_clear},    \
        {Py_tp_call, (void*)PyVectorcall_Call}, {Py_tp_descr_get, (void*)native_method_get},            \
        {Py_tp_getset, (getset)}, {Py_tp_members, native_method_members}, {0, nullptr}

}  // namespace movarn::shell
