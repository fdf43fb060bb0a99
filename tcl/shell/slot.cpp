// The error slot of one interpreter: what its failing callbacks left, and
// what the outer call into Tcl makes of it.
#include "bridge.hpp"

namespace movarn::shell {

void slot_clear_errors(Slot* s) {
    Py_CLEAR(s->error);
    Py_CLEAR(s->message);
    Py_CLEAR(s->fatal);
}
static int slot_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<Slot*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(s->error);
    Py_VISIT(s->message);
    Py_VISIT(s->fatal);
    Py_VISIT(s->causes);
    Py_VISIT(s->stop_marker);
    return 0;
}
static int slot_clear(PyObject* o) {
    slot_clear_errors(reinterpret_cast<Slot*>(o));
    Py_CLEAR(reinterpret_cast<Slot*>(o)->causes);
    Py_CLEAR(reinterpret_cast<Slot*>(o)->stop_marker);
    return 0;
}
static void slot_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    slot_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
static PyType_Slot slot_slots[] = {{Py_tp_dealloc, (void*)slot_dealloc},
                                   {Py_tp_traverse, (void*)slot_traverse},
                                   {Py_tp_clear, (void*)slot_clear},
                                   {0, nullptr}};
PyType_Spec slot_spec = {"movarn.tcl._bridge.ErrorSlot", sizeof(Slot), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slot_slots};

// After a call into Tcl: an exception that must stop the call wins; a
// TclError that carries the message of the last failing callback gets that
// exception as its cause; the outermost call leaves nothing behind.
PyObject* finish(Bridge* b, PyObject* result) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    State& st = state_of(b->module);
    if (slot->fatal) {
        Py_XDECREF(result);
        result = nullptr;
        PyErr_SetObject((PyObject*)Py_TYPE(slot->fatal), slot->fatal);
        if (slot->depth == 0) reset_cancellation(b->interp);
    } else if (!result && slot->error && PyErr_ExceptionMatches(st.tcl_error)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* args = value ? PyObject_GetAttrString(value, "args") : nullptr;
        // The comparison may run Python code (an __eq__), which may run a
        // callback that replaces what the slot holds: compare and chain
        // what it held when the call ended.
        PyObject* error = Py_NewRef(slot->error);
        PyObject* message = Py_XNewRef(slot->message);
        if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && message) {
            PyObject* first = Py_NewRef(PyTuple_GET_ITEM(args, 0));
            if (PyObject_RichCompareBool(first, message, Py_EQ) == 1) PyException_SetCause(value, Py_NewRef(error));
            Py_DECREF(first);
        }
        PyErr_Clear();
        Py_XDECREF(message);
        Py_DECREF(error);
        Py_XDECREF(args);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_Restore(type, value, tb);
    }
    if (slot->depth == 0) {
        slot_clear_errors(slot);
        result = raise_kept(b, result);  // background errors (events.cpp)
    }
    return result;
}

}  // namespace movarn::shell
