// OnThread(member): `member` that only the thread which made the wrapper may
// call.  tkinter refuses a call from another thread itself only where Tcl
// says it is threaded (tcl_platform(threaded)), which Tcl 9 no longer does;
// there it would run the call on the calling thread, in an interpreter that
// belongs to another.  The interpreter object wraps the bridge's members in
// this on such a Tcl, so each call costs one comparison, not a Python frame.
#include "member_wrapper.hpp"

#include <pythread.h>

namespace movarn::shell {

namespace {
PyObject* on_thread_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MemberWrapper* g = as_wrapper(self);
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
    return member_wrapper_new(type, on_thread_call, member, nullptr);
}

PyType_Slot on_thread_slots[] = {MOVARN_MEMBER_WRAPPER_SLOTS(on_thread_new), {0, nullptr}};
}  // namespace

PyType_Spec on_thread_spec = {"movarn.tcl._bridge.OnThread", sizeof(MemberWrapper), 0, MEMBER_WRAPPER_FLAGS,
                              on_thread_slots};

}  // namespace movarn::shell
