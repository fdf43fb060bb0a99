// movarn.tcl._bridge's Bridge: the tkinter interpreter it serves, on the
// thread that owns it.  Its members live beside it: commands (commands.cpp),
// calls and scripts (calls.cpp), variables (variables.cpp), and the error
// slot they share (slot.cpp).
#include "bridge.hpp"

#include <atomic>
#include <cstring>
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
    for (PyObject* v : b->loop) Py_VISIT(v);
    Py_VISIT(b->slot);
    Py_VISIT(b->run_script);
    return 0;
}

// ---- the runner ---------------------------------------------------------------
// The bridge runs Tcl itself (scripts and words with NUL, variables with NUL
// in their names, command creation) from inside tkinter's own eval of one
// hidden command of ours, so that tkinter's callbacks fired on the way find
// the thread state tkinter keeps for them.  The work waits in the slot;
// nothing of it passes through a Tcl word.
int runner_proc(ClientData data, Tcl_Interp* interp, int, Tcl_Obj* const*) {
    auto* slot = static_cast<Slot*>(data);
    Pending* p = slot->pending;
    slot->pending = nullptr;  // once: a script that invokes the runner finds nothing to do
    if (p) {
        p->ran = true;
        p->fn(p->ctx);
    }
    // `interp invokehidden` lets the command it invokes return any code
    // (break, continue) by a flag that only the next evaluation clears; the
    // runner evaluates nothing itself, so the flag would reach tkinter's next
    // call and let a top-level `break` pass as a result.  An empty
    // evaluation clears it here.
    Tcl_EvalEx(interp, "", 0, 0);
    return TCL_OK;
}

void runner_deleted(ClientData data) {
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(data));
    PyGILState_Release(gil);
}

bool run_pending(Bridge* b, Pending* p) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    Pending* outer = slot->pending;
    slot->pending = p;
    PyObject* r = PyObject_Vectorcall(b->eval, &b->run_script, 1, nullptr);
    slot->pending = outer;
    if (!r) {
        tcl_error_from_tkinter(b, ErrorSource::eval);
        return false;
    }
    Py_DECREF(r);
    if (!p->ran) {
        PyErr_SetString(state_of(b->module).error_class, "the interpreter's bridge command is gone");
        return false;
    }
    return true;
}

// The hidden commands go with the bridge, on its own thread: the trampoline
// holds the application object (tkinter's commands hold theirs), which
// would otherwise never be freed.  From another thread nothing of Tcl may be
// touched, and they stay.
static void release_tcl(Bridge* b) {
    if (!b->interp || (!b->runner && !b->trampoline)) return;
    // Never on another thread (hand_to_owner failed): left as it is.
    if (PyThread_get_thread_ident() != b->thread || Tcl_InterpDeleted(b->interp)) {
        // Tcl's objects outlive their interpreter, on its thread.
        if (PyThread_get_thread_ident() == b->thread && b->slot) release_kept(reinterpret_cast<Slot*>(b->slot));
        b->runner = b->trampoline = b->bg_filter = nullptr;
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    if (b->trampoline && b->runner && b->eval) {
        Tcl_Command tramp = b->trampoline;
        // tkinter's delete callback of the trampoline needs tkinter's thread state.
        if (run_in_tcl(b, [&] { Tcl_DeleteCommandFromToken(b->interp, tramp); })) {
            slot->tramp_proc = nullptr;
            slot->tramp_data = nullptr;
        } else {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(b));
        }
    }
    if (slot->bg_filter && b->runner && b->eval) {
        // The handler the filter stood in front of is the interpreter's again.
        Tcl_Obj* filter = slot->bg_filter;
        Tcl_Obj* passed_to = slot->bg_passed_to;
        run_in_tcl(b, [&] {
            Tcl_Obj* words[3] = {Tcl_NewStringObj("::interp", -1), Tcl_NewStringObj("bgerror", -1), Tcl_NewObj()};
            Tcl_Obj* get = Tcl_NewListObj(3, words);
            Tcl_IncrRefCount(get);
            if (Tcl_EvalObjEx(b->interp, get, TCL_EVAL_GLOBAL) == TCL_OK && passed_to &&
                strcmp(Tcl_GetString(Tcl_GetObjResult(b->interp)), Tcl_GetString(filter)) == 0) {
                Tcl_Obj* set = Tcl_DuplicateObj(get);
                Tcl_IncrRefCount(set);
                Tcl_ListObjAppendElement(nullptr, set, passed_to);
                Tcl_EvalObjEx(b->interp, set, TCL_EVAL_GLOBAL);
                Tcl_DecrRefCount(set);
            }
            Tcl_DecrRefCount(get);
            Tcl_SetObjResult(b->interp, Tcl_NewObj());
        });
        PyErr_Clear();
    }
    release_kept(slot);
    if (slot->bg_filter) Tcl_DecrRefCount(slot->bg_filter);
    if (slot->bg_passed_to) Tcl_DecrRefCount(slot->bg_passed_to);
    slot->bg_filter = slot->bg_passed_to = nullptr;
    if (b->bg_filter) Tcl_DeleteCommandFromToken(b->interp, b->bg_filter);
    if (b->runner) Tcl_DeleteCommandFromToken(b->interp, b->runner);
    b->runner = b->trampoline = b->bg_filter = nullptr;
    PyErr_Restore(type, value, tb);
}

// A bridge let go on another thread (the collector's) cannot take its hidden
// commands out of Tcl there, and the trampoline holds the application
// object: everything it holds moves to a new bridge that goes to the owner
// thread, whose release of it does there what this one could not.
static bool hand_to_owner(Bridge* b) {
    if (!b->interp || (!b->runner && !b->trampoline) || PyThread_get_thread_ident() == b->thread) return false;
    PyTypeObject* tp = Py_TYPE(b);
    auto* heir = reinterpret_cast<Bridge*>(tp->tp_alloc(tp, 0));
    if (!heir) {
        PyErr_Clear();
        return false;
    }
    // The fields are plain pointers and numbers: moved, not copied.
    constexpr size_t head = sizeof(PyObject);
    std::memcpy(reinterpret_cast<char*>(heir) + head, reinterpret_cast<char*>(b) + head, sizeof(Bridge) - head);
    std::memset(reinterpret_cast<char*>(b) + head, 0, sizeof(Bridge) - head);
    release_on_owner(heir->owner, {reinterpret_cast<PyObject*>(heir)});
    return true;
}

static int bridge_clear(PyObject* o) {
    auto* b = reinterpret_cast<Bridge*>(o);
    if (hand_to_owner(b)) return 0;
    release_tcl(b);
    Py_CLEAR(b->module);
    // The collector may clear a bridge on any thread; the tkapp and its
    // methods go back to the thread that owns the interpreter (the fields
    // emptied first, as Py_CLEAR does, since releasing may run Python code).
    std::initializer_list<PyObject*> held = {b->tkapp,      b->call,        b->eval,
                                             b->vars[0][0], b->vars[0][1], b->vars[0][2],
                                             b->vars[1][0], b->vars[1][1], b->vars[1][2],
                                             b->loop[0],    b->loop[1]};
    b->tkapp = b->call = b->eval = b->loop[0] = b->loop[1] = nullptr;
    for (auto& row : b->vars)
        for (PyObject*& v : row) v = nullptr;
    release_on_owner(b->owner, held);
    Py_CLEAR(b->slot);
    Py_CLEAR(b->run_script);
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

const char OTHER_THREAD[] =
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

// A name for a hidden command of this bridge: hidden names live in one
// table per interpreter, and several bridges may serve one interpreter.
static std::string hidden_name(const char* what) {
    static std::atomic<unsigned long> serial{0};
    return "movarn_bridge_" + std::to_string(++serial) + "_" + what;
}

// One of the bridge's own C commands (the runner, the background error
// filter), created under a global name and then hidden: no listing of
// commands shows it, no script calls it by name.  Its client data is the
// slot, held for as long as the command exists.  Its hidden name; empty
// with a Python error set.
static std::string add_hidden_command(Bridge* b, const char* what, Tcl_ObjCmdProc* proc, Tcl_Command& token) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    std::string name = hidden_name(what);
    std::string global = "::" + name;
    Py_INCREF(slot);
    token = Tcl_CreateObjCommand(b->interp, global.c_str(), proc, slot, runner_deleted);
    if (!token) {
        Py_DECREF(slot);
        PyErr_Format(state_of(b->module).error_class, "can't create the bridge's %s command", what);
        return {};
    }
    if (Tcl_HideCommand(b->interp, global.c_str(), name.c_str()) != TCL_OK) {
        Tcl_DeleteCommandFromToken(b->interp, token);
        token = nullptr;
        PyErr_Format(state_of(b->module).error_class, "can't hide the bridge's %s command", what);
        return {};
    }
    return name;
}

// The runner, the background error filter and the trampoline, all hidden.
static bool add_hidden_commands(Bridge* b) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    std::string run = add_hidden_command(b, "run", runner_proc, b->runner);
    if (run.empty()) return false;
    std::string script = "interp invokehidden {} " + run;
    if (!(b->run_script = PyUnicode_FromStringAndSize(script.data(), (Py_ssize_t)script.size()))) return false;

    std::string filter = add_hidden_command(b, "bgerror", bg_filter_proc, b->bg_filter);
    if (filter.empty()) return false;
    script = "::interp invokehidden {} -global " + filter;
    slot->bg_filter = Tcl_NewStringObj(script.c_str(), -1);
    Tcl_IncrRefCount(slot->bg_filter);
    // In front of the interpreter's handler from the start: background
    // errors are kept for the bridge to raise (events.cpp).
    if (!run_in_tcl(b, [&] {
            filter_background_errors(slot, b->interp);
            Tcl_SetObjResult(b->interp, Tcl_NewObj());
        }))
        return false;

    std::string tramp = hidden_name("trampoline");
    std::string global = "::" + tramp;
    py::object func = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&trampoline_def, b->slot, nullptr));
    if (!func) return false;
    PyObject* made = PyObject_CallMethod(b->tkapp, "createcommand", "sO", global.c_str(), func.ptr());
    if (!made) return false;
    Py_DECREF(made);
    Tcl_CmdInfo info;
    Tcl_Command token = Tcl_FindCommand(b->interp, global.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (!token || !Tcl_GetCommandInfoFromToken(token, &info) || !info.objProc) {
        PyErr_SetString(state_of(b->module).error_class, "can't find the bridge's trampoline command");
        return false;
    }
    b->trampoline = token;
    bool hidden = false;
    run_in_tcl(b, [&] { hidden = Tcl_HideCommand(b->interp, global.c_str(), tramp.c_str()) == TCL_OK; });
    if (!hidden) {
        if (!PyErr_Occurred())
            PyErr_SetString(state_of(b->module).error_class, "can't hide the bridge's trampoline command");
        return false;
    }
    slot->tramp_proc = info.objProc;
    slot->tramp_data = info.objClientData;
    return true;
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
    slot->depth = slot->loop_depth = 0;
    slot->pending = nullptr;
    slot->tramp_proc = nullptr;
    slot->tramp_data = nullptr;
    slot->running = nullptr;
    slot->bg_filter = slot->bg_passed_to = nullptr;
    slot->kept_count = 0;
    slot->kept_dropped = 0;
    slot->raise_due = slot->print_background = false;
    slot->causes = nullptr;
    slot->stop_asked = slot->loop_stopping = false;
    slot->stop_marker = nullptr;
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
    static constexpr const char* loop_names[2] = {"dooneevent", "mainloop"};
    for (int i = 0; i < 2; i++)
        if (!(b->loop[i] = PyObject_GetAttrString(tkapp, loop_names[i]))) {
            Py_DECREF(b);
            return nullptr;
        }
    b->slot = reinterpret_cast<PyObject*>(slot);
    b->interp = interp;
    b->thread = PyThread_get_thread_ident();
    // tkinter's own test (a plain read: tcl_platform carries no trace).
    b->tkinter_checks_threads = Tcl_GetVar2Ex(interp, "tcl_platform", "threaded", TCL_GLOBAL_ONLY) != nullptr;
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
    if (!add_hidden_commands(b)) {
        Py_DECREF(b);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(b);
}

static PyMethodDef bridge_methods[] = {
    {"call", (PyCFunction)(void (*)(void))bridge_call, METH_FASTCALL | METH_KEYWORDS,
     "tkapp.call(...), with the errors of Python callbacks as the cause of its TclError."},
    {"eval", (PyCFunction)(void (*)(void))bridge_eval, METH_FASTCALL,
     "tkapp.eval(script), also for scripts that hold NUL."},
    {"dooneevent", (PyCFunction)(void (*)(void))bridge_loop<false>, METH_FASTCALL | METH_KEYWORDS,
     "tkapp.dooneevent(...); an exception that stops the call (KeyboardInterrupt, SystemExit) raised by a "
     "command it ran is raised here."},
    {"mainloop", (PyCFunction)(void (*)(void))bridge_loop<true>, METH_FASTCALL | METH_KEYWORDS,
     "tkapp.mainloop(...); an exception that stops the call raised by a command it ran, or a background error kept, "
     "ends it and is raised here."},
    {"update", (PyCFunction)bridge_update, METH_NOARGS,
     "Tcl's update; a background error kept meanwhile (or before, elsewhere) is raised here."},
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

static PyObject* bridge_checks_threads(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<Bridge*>(self)->tkinter_checks_threads);
}
static PyGetSetDef bridge_getset[] = {
    {"tkinter_checks_threads", bridge_checks_threads, nullptr,
     "Whether tkinter itself refuses calls from other threads (not on Tcl 9, which no longer says it is threaded).",
     nullptr},
    {"background_errors", bridge_get_background_errors, bridge_set_background_errors,
     "\"raise\": background errors are kept and raised by the next call that processes events; \"print\": "
     "they go to the interpreter's handler.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot bridge_slots[] = {{Py_tp_new, (void*)bridge_new},
                                     {Py_tp_getset, bridge_getset},
                                     {Py_tp_dealloc, (void*)bridge_dealloc},
                                     {Py_tp_traverse, (void*)bridge_traverse},
                                     {Py_tp_clear, (void*)bridge_clear},
                                     {Py_tp_methods, bridge_methods},
                                     {Py_tp_doc, (void*)"The bridge between one tkinter interpreter and Python callbacks."},
                                     {0, nullptr}};
PyType_Spec bridge_spec = {"movarn.tcl._bridge.Bridge", sizeof(Bridge), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, bridge_slots};

}  // namespace movarn::shell
