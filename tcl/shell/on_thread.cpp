// OnThread(member): `member` that only the thread which made the wrapper may
// call.  tkinter refuses a call from another thread itself only where Tcl
// says it is threaded (tcl_platform(threaded)), which Tcl 9 no longer does;
// there it would run the call on the calling thread, in an interpreter that
// belongs to another.  The interpreter object wraps tkinter's members in
// this on such a Tcl, so each call costs one comparison, not a Python frame.
#include "bridge.hpp"
#include "native_method.hpp"

#include <pythread.h>

namespace movarn::shell {

namespace {
struct OnThread {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* member;
    unsigned long thread;
};

OnThread* as_guard(PyObject* o) { return reinterpret_cast<OnThread*>(o); }

PyObject* on_thread_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    OnThread* g = as_guard(self);
    if (PyThread_get_thread_ident() != g->thread) {
        PyErr_SetString(PyExc_RuntimeError, OTHER_THREAD);
        return nullptr;
    }
    return PyObject_Vectorcall(g->member, args, nargsf, kwnames);
}

PyObject* on_thread_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* member;
    if (!no_keywords("OnThread", kwargs) || !PyArg_UnpackTuple(args, "OnThread", 1, 1, &member)) return nullptr;
    if (!PyCallable_Check(member)) {
        PyErr_Format(PyExc_TypeError, "OnThread() argument must be callable, not %.200s", Py_TYPE(member)->tp_name);
        return nullptr;
    }
    OnThread* g = as_guard(type->tp_alloc(type, 0));
    if (!g) return nullptr;
    g->vectorcall = on_thread_call;
    g->member = Py_NewRef(member);
    g->thread = PyThread_get_thread_ident();
    return reinterpret_cast<PyObject*>(g);
}

int on_thread_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(as_guard(o)->member);
    return 0;
}
int on_thread_clear(PyObject* o) {
    Py_CLEAR(as_guard(o)->member);
    return 0;
}
void on_thread_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    on_thread_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

// help() reads the member's own name and text.
PyObject* on_thread_attr(PyObject* o, void* name) {
    PyObject* member = as_guard(o)->member;
    if (!member) return Py_NewRef(Py_None);
    return PyObject_GetAttrString(member, static_cast<const char*>(name));
}
PyObject* on_thread_wrapped(PyObject* o, void*) {
    PyObject* member = as_guard(o)->member;
    return Py_NewRef(member ? member : Py_None);
}
PyGetSetDef on_thread_getset[] = {{"__doc__", on_thread_attr, nullptr, nullptr, (void*)"__doc__"},
                                  {"__name__", on_thread_attr, nullptr, nullptr, (void*)"__name__"},
                                  {"__wrapped__", on_thread_wrapped, nullptr, nullptr, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMemberDef on_thread_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(OnThread, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyType_Slot on_thread_slots[] = {{Py_tp_new, (void*)on_thread_new},
                                 {Py_tp_dealloc, (void*)on_thread_dealloc},
                                 {Py_tp_traverse, (void*)on_thread_traverse},
                                 {Py_tp_clear, (void*)on_thread_clear},
                                 {Py_tp_call, (void*)PyVectorcall_Call},
                                 {Py_tp_getset, on_thread_getset},
                                 {Py_tp_members, on_thread_members},
                                 {0, nullptr}};
}  // namespace

PyType_Spec on_thread_spec = {"movarn.tcl._bridge.OnThread", sizeof(OnThread), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, on_thread_slots};

}  // namespace movarn::shell
