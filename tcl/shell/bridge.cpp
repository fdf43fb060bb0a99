// movarn.tcl._bridge's Bridge: the tkinter interpreter it serves, on the
// thread that owns it.  Its members live beside it: commands (commands.cpp),
// calls and scripts (calls.cpp), variables (variables.cpp), and the error
// slot they share (slot.cpp).
#include "bridge.hpp"

#include <string>

namespace movarn::shell {

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// ---- the bridge of one interpreter ----------------------------------------------
static int bridge_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* b = reinterpret_cast<Bridge*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(b->module);
    Py_VISIT(b->tkapp);
    Py_VISIT(b->call);
    Py_VISIT(b->eval);
    for (auto& row : b->vars)
        for (PyObject* v : row) Py_VISIT(v);
    Py_VISIT(b->slot);
    return 0;
}
static int bridge_clear(PyObject* o) {
    auto* b = reinterpret_cast<Bridge*>(o);
    Py_CLEAR(b->module);
    // The collector may clear a bridge on any thread; the tkapp and its
    // methods go back to the thread that owns the interpreter (the fields
    // emptied first, as Py_CLEAR does, since releasing may run Python code).
    std::initializer_list<PyObject*> held = {b->tkapp,      b->call,        b->eval,
                                             b->vars[0][0], b->vars[0][1], b->vars[0][2],
                                             b->vars[1][0], b->vars[1][1], b->vars[1][2]};
    b->tkapp = b->call = b->eval = nullptr;
    for (auto& row : b->vars)
        for (PyObject*& v : row) v = nullptr;
    release_on_owner(b->owner, held);
    Py_CLEAR(b->slot);
    return 0;
}
static void bridge_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    bridge_clear(o);
    owner_decref(reinterpret_cast<Bridge*>(o)->owner);
    tp->tp_free(o);
    Py_DECREF(tp);
}

static const char OTHER_THREAD[] =
    "this Tcl interpreter belongs to another thread: use it only from the thread that created it";

bool on_own_thread(Bridge* b) {
    if (PyThread_get_thread_ident() == b->thread) return true;
    PyErr_SetString(PyExc_RuntimeError, OTHER_THREAD);
    return false;
}

// tkinter's answer to a call from another thread while the interpreter's
// own thread runs no mainloop() ("main thread is not in main loop") says
// that in the package's words, chained to tkinter's error.
PyObject* said_for_other_thread(Bridge* b, PyObject* result) {
    if (result || PyThread_get_thread_ident() == b->thread || !PyErr_ExceptionMatches(PyExc_RuntimeError))
        return result;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyErr_SetString(PyExc_RuntimeError, OTHER_THREAD);
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetCause(v2, Py_NewRef(value));
    PyException_SetContext(v2, value);  // takes the reference
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    return nullptr;
}

// Bridge(tkapp): the tkinter application object whose interpreter it serves.
static PyObject* bridge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* tkapp;
    static const char* names[] = {"tkapp", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Bridge", const_cast<char**>(names), &tkapp)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &bridge_module_def);
    if (!module) return nullptr;
    State& st = state_of(module);
    // Only tkinter's own application object says truly where its
    // interpreter is: the address is used as a Tcl_Interp.
    if (Py_TYPE(tkapp) != reinterpret_cast<PyTypeObject*>(st.tkapp_type)) {
        PyErr_Format(PyExc_TypeError,
                     "Bridge() argument must be tkinter's application object (_tkinter.tkapp, the .tk of a "
                     "tkinter.Tk or tkinter.Tcl instance), not %.200s",
                     Py_TYPE(tkapp)->tp_name);
        return nullptr;
    }
    // References other threads gave back to this one go first.
    release_given_back();
    py::object addr = py::reinterpret_steal<py::object>(PyObject_CallMethod(tkapp, "interpaddr", nullptr));
    if (!addr) return nullptr;
    auto* interp = reinterpret_cast<Tcl_Interp*>(PyLong_AsVoidPtr(addr.ptr()));
    if (!interp) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the application object has no Tcl interpreter");
        return nullptr;
    }
    if (!use_stubs_of(interp)) return nullptr;
    py::object call = py::reinterpret_steal<py::object>(PyObject_GetAttrString(tkapp, "call"));
    py::object eval = call ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(tkapp, "eval")) : py::object();
    if (!call || !eval) return nullptr;
    auto* slot = PyObject_GC_New(Slot, reinterpret_cast<PyTypeObject*>(st.slot_type));
    if (!slot) return nullptr;
    slot->error = slot->message = slot->fatal = nullptr;
    slot->depth = 0;
    Py_INCREF(st.slot_type);
    PyObject_GC_Track(slot);
    auto* b = reinterpret_cast<Bridge*>(type->tp_alloc(type, 0));
    if (!b) {
        Py_DECREF(slot);
        return nullptr;
    }
    if (!(b->owner = owner_of_this_thread())) {
        Py_DECREF(b);
        return nullptr;
    }
    b->module = Py_NewRef(module);
    b->tkapp = Py_NewRef(tkapp);
    b->call = call.release().ptr();
    b->eval = eval.release().ptr();
    static constexpr const char* var_names[2][3] = {{"getvar", "setvar", "unsetvar"},
                                                   {"globalgetvar", "globalsetvar", "globalunsetvar"}};
    for (int g = 0; g < 2; g++)
        for (int op = 0; op < 3; op++)
            if (!(b->vars[g][op] = PyObject_GetAttrString(tkapp, var_names[g][op]))) {
                Py_DECREF(b);
                return nullptr;
            }
    b->slot = reinterpret_cast<PyObject*>(slot);
    b->interp = interp;
    b->thread = PyThread_get_thread_ident();
    // tkinter's own commands (those its widgets register) take the thread
    // state tkinter saved at its last call into Tcl on this thread; make
    // sure there was one before Tcl runs anything here.
    PyObject* words[2] = {PyUnicode_FromString("info"), PyUnicode_FromString("patchlevel")};
    PyObject* r = words[0] && words[1] ? PyObject_Vectorcall(b->call, words, 2, nullptr) : nullptr;
    Py_XDECREF(words[0]);
    Py_XDECREF(words[1]);
    if (!r) {
        Py_DECREF(b);
        return nullptr;
    }
    Py_DECREF(r);
    return reinterpret_cast<PyObject*>(b);
}

static PyMethodDef bridge_methods[] = {
    {"call", (PyCFunction)(void (*)(void))bridge_call, METH_FASTCALL | METH_KEYWORDS,
     "tkapp.call(...), with the errors of Python callbacks as the cause of its TclError."},
    {"eval", (PyCFunction)(void (*)(void))bridge_eval, METH_FASTCALL,
     "tkapp.eval(script), also for scripts that hold NUL."},
    {"createcommand", (PyCFunction)(void (*)(void))bridge_createcommand, METH_FASTCALL,
     "Register a Python callable as a Tcl command whose errors reach Tcl and Python."},
    {"getvar", (PyCFunction)(void (*)(void))bridge_var<GET, false>, METH_FASTCALL, "tkapp.getvar, also for names with NUL."},
    {"setvar", (PyCFunction)(void (*)(void))bridge_var<SET, false>, METH_FASTCALL, "tkapp.setvar, also for names with NUL."},
    {"unsetvar", (PyCFunction)(void (*)(void))bridge_var<UNSET, false>, METH_FASTCALL,
     "tkapp.unsetvar, also for names with NUL."},
    {"globalgetvar", (PyCFunction)(void (*)(void))bridge_var<GET, true>, METH_FASTCALL,
     "tkapp.globalgetvar, also for names with NUL."},
    {"globalsetvar", (PyCFunction)(void (*)(void))bridge_var<SET, true>, METH_FASTCALL,
     "tkapp.globalsetvar, also for names with NUL."},
    {"globalunsetvar", (PyCFunction)(void (*)(void))bridge_var<UNSET, true>, METH_FASTCALL,
     "tkapp.globalunsetvar, also for names with NUL."},
    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot bridge_slots[] = {{Py_tp_new, (void*)bridge_new},
                                     {Py_tp_dealloc, (void*)bridge_dealloc},
                                     {Py_tp_traverse, (void*)bridge_traverse},
                                     {Py_tp_clear, (void*)bridge_clear},
                                     {Py_tp_methods, bridge_methods},
                                     {Py_tp_doc, (void*)"The bridge between one tkinter interpreter and Python callbacks."},
                                     {0, nullptr}};
PyType_Spec bridge_spec = {"movarn.tcl._bridge.Bridge", sizeof(Bridge), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, bridge_slots};

}  // namespace movarn::shell
