// A wrapper around one member of tkinter's application object (or of the
// bridge): a vectorcall entry that checks something, then calls `member`.
// OnThread and TkMember are such wrappers; each adds its own call and
// tp_new to what they share here: the owned references, the collector's
// slots, and the member's own name and text for help().
#pragma once

#include "native_method.hpp"

namespace movarn::shell {

struct MemberWrapper {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* member;
    PyObject* owner;       // what the call needs besides the member (TkMember: the bridge), or null
    unsigned long thread;  // the thread that made the wrapper
};

inline MemberWrapper* as_wrapper(PyObject* o) { return reinterpret_cast<MemberWrapper*>(o); }

// A new instance of `type` calling `call`, owning `member` (and `owner`).
inline PyObject* member_wrapper_new(PyTypeObject* type, vectorcallfunc call, PyObject* member, PyObject* owner) {
    MemberWrapper* w = as_wrapper(type->tp_alloc(type, 0));
    if (!w) return nullptr;
    w->vectorcall = call;
    w->member = Py_NewRef(member);
    w->owner = Py_XNewRef(owner);
    w->thread = PyThread_get_thread_ident();
    return reinterpret_cast<PyObject*>(w);
}
inline int member_wrapper_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(as_wrapper(o)->member);
    Py_VISIT(as_wrapper(o)->owner);
    return 0;
}
inline int member_wrapper_clear(PyObject* o) {
    Py_CLEAR(as_wrapper(o)->member);
    Py_CLEAR(as_wrapper(o)->owner);
    return 0;
}
inline void member_wrapper_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    member_wrapper_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
// help() reads the member's own name and text.
inline PyObject* member_wrapper_attr(PyObject* o, void* name) {
    PyObject* member = as_wrapper(o)->member;
    if (!member) return Py_NewRef(Py_None);
    return PyObject_GetAttrString(member, static_cast<const char*>(name));
}
inline PyObject* member_wrapper_wrapped(PyObject* o, void*) {
    PyObject* member = as_wrapper(o)->member;
    return Py_NewRef(member ? member : Py_None);
}
inline PyGetSetDef member_wrapper_getset[] = {
    {"__doc__", member_wrapper_attr, nullptr, nullptr, (void*)"__doc__"},
    {"__name__", member_wrapper_attr, nullptr, nullptr, (void*)"__name__"},
    {"__wrapped__", member_wrapper_wrapped, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
inline PyMemberDef member_wrapper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MemberWrapper, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
inline constexpr unsigned long MEMBER_WRAPPER_FLAGS =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;

// The slots every such type has, after its tp_new.
#define MOVARN_MEMBER_WRAPPER_SLOTS(new_func)                                                              \
    {Py_tp_new, (void*)(new_func)}, {Py_tp_dealloc, (void*)member_wrapper_dealloc},                        \
        {Py_tp_traverse, (void*)member_wrapper_traverse}, {Py_tp_clear, (void*)member_wrapper_clear},      \
        {Py_tp_call, (void*)PyVectorcall_Call}, {Py_tp_getset, member_wrapper_getset},                     \
        {Py_tp_members, member_wrapper_members}

}  // namespace movarn::shell
