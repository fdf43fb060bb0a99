// The event loop as the bridge runs it: dooneevent(), mainloop() and
// update(), and the background errors of the events they run, kept in the
// slot and raised by the bridge once Tcl's event loop is back in Python.
#include "bridge.hpp"

#include <atomic>
#include <cstring>

namespace movarn::shell {

const char STOP_KEY[] = "-pythonstop";
const char CAUSE_KEY[] = "-pythonerror";

// ---- the exceptions behind reports ----------------------------------------------
// A failing callback's exception waits here for the background error that
// may report it.  Most such errors are caught by a script, or reported in
// the call that ran them, so the table only holds the latest few.
static constexpr Py_ssize_t CAUSES_MAX = 16;

PyObject* keep_cause(Slot* slot, PyObject* exc) {
    if (!slot->causes && !(slot->causes = PyDict_New())) return nullptr;
    // Held: an exception let go below may run Python code (its frames'
    // finalizers), which may clear the slot.
    py::object causes = py::reinterpret_borrow<py::object>(slot->causes);
    // The oldest first: dicts keep the order of insertion.  The keys are
    // exact str, whose comparison runs no Python code.
    while (PyDict_GET_SIZE(causes.ptr()) >= CAUSES_MAX) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (!PyDict_Next(causes.ptr(), &pos, &key, &value)) break;
        Py_INCREF(key);
        int failed = PyDict_DelItem(causes.ptr(), key);
        Py_DECREF(key);
        if (failed) return nullptr;
    }
    // Unique in the process: several bridges may serve one interpreter, and
    // the filter that keeps a report may belong to another than the command.
    static std::atomic<unsigned long long> next{0};
    PyObject* serial = PyUnicode_FromFormat("%llu", ++next);
    if (!serial) return nullptr;
    if (PyDict_SetItem(causes.ptr(), serial, exc) < 0) {
        Py_DECREF(serial);
        return nullptr;
    }
    return serial;
}

// The exception a report's options name, taken out of the table; None when
// they name none (a Tcl error) or it is no longer held.
static py::object take_cause(Slot* slot, Tcl_Obj* options) {
    Tcl_Obj* key = Tcl_NewStringObj(CAUSE_KEY, -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj* value = nullptr;
    bool named = Tcl_DictObjGet(nullptr, options, key, &value) == TCL_OK && value;
    // Held: reading it as text may run the collector, and so Python code.
    if (named) Tcl_IncrRefCount(value);
    Tcl_DecrRefCount(key);
    if (!named) return py::none();
    py::object serial;
    try {
        serial = str_of(value);
    } catch (...) {
        Tcl_DecrRefCount(value);
        throw;
    }
    Tcl_DecrRefCount(value);
    if (!slot->causes || !PyUnicode_CheckExact(serial.ptr())) return py::none();
    py::object causes = py::reinterpret_borrow<py::object>(slot->causes);
    PyObject* exc = PyDict_GetItemWithError(causes.ptr(), serial.ptr());
    if (!exc) {
        if (PyErr_Occurred()) throw_error();
        return py::none();
    }
    py::object held = py::reinterpret_borrow<py::object>(exc);
    if (PyDict_DelItem(causes.ptr(), serial.ptr()) < 0) throw_error();
    return held;
}

// ---- the background error filter -----------------------------------------------
// The bridge's filter stands in front of the interpreter's background error
// handler from the bridge's creation.  It runs inside Tcl with the GIL
// released and never touches Python: a report is held as Tcl objects, and
// the bridge turns it into an exception once it is back in Python on the
// owner thread.  Reports of calls stopped by KeyboardInterrupt/SystemExit
// (raised in Python already) are dropped: while every update is
// interrupted, they would otherwise pile up.
static Tcl_Obj* bg_handler_words(Tcl_Obj* prefix) {
    Tcl_Obj* words[3] = {Tcl_NewStringObj("::interp", -1), Tcl_NewStringObj("bgerror", -1), Tcl_NewObj()};
    Tcl_Obj* cmd = Tcl_NewListObj(3, words);
    if (prefix) Tcl_ListObjAppendElement(nullptr, cmd, prefix);
    return cmd;
}

// How every bridge's filter is named as a handler (add_hidden_commands).
static const char FILTER_PREFIX[] = "::interp invokehidden {} -global movarn_bridge_";

// The handler that `handler` stands for, held: another bridge's filter (of
// another interpreter object over the same interpreter) is seen through, by
// asking it with no report.  Each bridge then passes reports to the
// interpreter's own handler, never to another bridge's hidden command,
// which goes with its bridge.
static Tcl_Obj* behind_other_filters(Tcl_Interp* interp, Tcl_Obj* handler) {
    Tcl_IncrRefCount(handler);
    for (int i = 0; i < 8 && strncmp(Tcl_GetString(handler), FILTER_PREFIX, sizeof(FILTER_PREFIX) - 1) == 0; i++) {
        Tcl_Obj* next = Tcl_EvalObjEx(interp, handler, TCL_EVAL_GLOBAL) == TCL_OK
                            ? Tcl_GetObjResult(interp)
                            : Tcl_NewStringObj("::tcl::Bgerror", -1);  // gone: Tcl's own
        Tcl_IncrRefCount(next);
        Tcl_DecrRefCount(handler);
        handler = next;
    }
    return handler;
}

void filter_background_errors(Slot* slot, Tcl_Interp* interp) {
    if (!slot->bg_filter) return;
    Tcl_Obj* get = bg_handler_words(nullptr);
    Tcl_IncrRefCount(get);
    if (Tcl_EvalObjEx(interp, get, TCL_EVAL_GLOBAL) == TCL_OK) {
        Tcl_Obj* current = Tcl_GetObjResult(interp);
        if (strcmp(Tcl_GetString(current), Tcl_GetString(slot->bg_filter)) != 0) {
            Tcl_Obj* handler = behind_other_filters(interp, current);
            Tcl_Obj* set = bg_handler_words(slot->bg_filter);
            Tcl_IncrRefCount(set);
            if (Tcl_EvalObjEx(interp, set, TCL_EVAL_GLOBAL) == TCL_OK) {
                if (slot->bg_passed_to) Tcl_DecrRefCount(slot->bg_passed_to);
                slot->bg_passed_to = handler;
            } else {
                Tcl_DecrRefCount(handler);
            }
            Tcl_DecrRefCount(set);
        }
    }
    Tcl_DecrRefCount(get);
}

// Tcl's own handler prints a report, unless a script defined the `bgerror`
// procedure that it calls instead.  A handler of the application's own (a
// `bgerror` procedure, or a handler set with `interp bgerror`) gets the
// reports in either mode: the application asked for them.
static bool handled_by_application(Slot* slot, Tcl_Interp* interp) {
    if (slot->bg_passed_to && strcmp(Tcl_GetString(slot->bg_passed_to), "::tcl::Bgerror") != 0) return true;
    return Tcl_FindCommand(interp, "::bgerror", nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

static void keep_report(Slot* slot, Tcl_Obj* message, Tcl_Obj* options) {
    if (slot->depth > 0) slot->raise_due = true;
    if (slot->kept_count == Slot::KEPT_MAX) {
        slot->kept_dropped++;
        return;
    }
    Tcl_IncrRefCount(message);
    Tcl_IncrRefCount(options);
    slot->kept[slot->kept_count][0] = message;
    slot->kept[slot->kept_count][1] = options;
    slot->kept_count++;
}

// When the innermost call of the bridge is its mainloop() (tkinter's loop
// running), a kept report ends it: tkinter stops its loop for an exception
// of one of its own commands, which the trampoline is.  It runs here as
// the package's commands run it, with tkinter taking the GIL its own way;
// its error return is tkinter's to keep, not this filter's.  Once per loop:
// tkinter keeps one exception at a time.
static void end_mainloop(Slot* slot, Tcl_Interp* interp, Tcl_Obj* const objv[]) {
    if (slot->loop_stopping || !slot->tramp_proc || slot->loop_depth == 0 || slot->loop_depth != slot->depth) return;
    slot->loop_stopping = true;
    slot->stop_asked = true;
    slot->tramp_proc(slot->tramp_data, interp, 1, objv);
    slot->stop_asked = false;
    Tcl_SetObjResult(interp, Tcl_NewObj());
}

PyObject* stop_mainloop(Slot* slot) {
    slot->stop_asked = false;
    PyObject* marker = PyObject_CallFunction(PyExc_RuntimeError, "s", "a background error ends mainloop()");
    if (!marker) return nullptr;
    Py_XSETREF(slot->stop_marker, Py_NewRef(marker));
    PyErr_SetObject(PyExc_RuntimeError, marker);
    Py_DECREF(marker);
    return nullptr;
}

int bg_filter_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* slot = static_cast<Slot*>(data);
    if (objc == 1) {
        // Asked by another bridge's filter (behind_other_filters): the
        // handler this one passes reports to.
        Tcl_SetObjResult(interp, slot->bg_passed_to ? slot->bg_passed_to : Tcl_NewStringObj("::tcl::Bgerror", -1));
        return TCL_OK;
    }
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "?msg options?");
        return TCL_ERROR;
    }
    Tcl_Obj* key = Tcl_NewStringObj(STOP_KEY, -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj* stop = nullptr;
    bool dropped = Tcl_DictObjGet(nullptr, objv[2], key, &stop) == TCL_OK && stop;
    Tcl_DecrRefCount(key);
    if (dropped) return TCL_OK;
    if (!slot->print_background && !handled_by_application(slot, interp)) {
        keep_report(slot, objv[1], objv[2]);
        end_mainloop(slot, interp, objv);
        return TCL_OK;
    }
    // Any other report goes to the handler the filter stands in front of.
    Tcl_Obj* cmd = slot->bg_passed_to ? Tcl_DuplicateObj(slot->bg_passed_to) : Tcl_NewStringObj("::tcl::Bgerror", -1);
    Tcl_IncrRefCount(cmd);
    int code = Tcl_ListObjAppendElement(interp, cmd, objv[1]);
    if (code == TCL_OK) code = Tcl_ListObjAppendElement(interp, cmd, objv[2]);
    if (code == TCL_OK) code = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(cmd);
    return code;
}

void release_kept(Slot* slot) {
    for (int i = 0; i < slot->kept_count; i++) {
        Tcl_DecrRefCount(slot->kept[i][0]);
        Tcl_DecrRefCount(slot->kept[i][1]);
    }
    slot->kept_count = 0;
    slot->kept_dropped = 0;
}

// ---- raising what is kept ------------------------------------------------------
// The first report becomes the TclError raised (with the callback's
// exception as its cause); each later one, and the count of those not
// kept, a note on it.  The reports are taken out of the slot first: making
// the exceptions runs Python code, which may run Tcl and keep new ones.
PyObject* raise_kept(Bridge* b, PyObject* result) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    if (PyThread_get_thread_ident() != b->thread) return result;
    bool due = slot->raise_due;
    slot->raise_due = false;
    // A call that failed raises its own exception; what is kept waits for
    // the next call that processes events.
    if (!due || !result || slot->kept_count == 0) return result;
    int n = slot->kept_count;
    unsigned long dropped = slot->kept_dropped;
    Tcl_Obj* reports[Slot::KEPT_MAX][2];
    std::memcpy(reports, slot->kept, sizeof(reports[0]) * (size_t)n);
    slot->kept_count = 0;
    slot->kept_dropped = 0;
    PyObject* raised = guard_call([&]() -> PyObject* {
        py::object errors = steal(PyImport_ImportModule("movarn.tcl._errors"));
        py::object make = errors.attr("error_from_options");
        py::object first;
        for (int i = 0; i < n; i++) {
            py::object message = str_of(reports[i][0]);
            py::object options = str_of(reports[i][1]);
            py::object exc = vcall(make, message, options);
            if (!PyExceptionInstance_Check(exc.ptr())) {
                PyErr_SetString(PyExc_TypeError, "error_from_options() did not return an exception");
                throw_error();
            }
            py::object cause = take_cause(slot, reports[i][1]);
            if (i == 0) {
                if (!cause.is_none()) PyException_SetCause(exc.ptr(), cause.release().ptr());
                first = exc;
            } else {
                py::object note = steal(PyUnicode_FromFormat("later background error: %U", message.ptr()));
                steal(PyObject_CallMethod(first.ptr(), "add_note", "O", note.ptr()));
            }
        }
        if (dropped) {
            py::object note = steal(PyUnicode_FromFormat("%lu later background errors were not kept", dropped));
            steal(PyObject_CallMethod(first.ptr(), "add_note", "O", note.ptr()));
        }
        return first.release().ptr();
    });
    for (int i = 0; i < n; i++) {
        Tcl_DecrRefCount(reports[i][0]);
        Tcl_DecrRefCount(reports[i][1]);
    }
    Py_DECREF(result);
    if (raised) {
        PyErr_SetObject((PyObject*)Py_TYPE(raised), raised);
        Py_DECREF(raised);
    }
    return nullptr;
}

// ---- the event loop -------------------------------------------------------------
// dooneevent() and mainloop(): tkinter's, inside the bridge's accounting, so
// that an exception that must stop the call (KeyboardInterrupt, SystemExit)
// raised by a command that an event ran is raised here, as call() raises
// it; mainloop() is ended for it by tkinter itself (see the trampoline).
// Background errors kept meanwhile (or before, elsewhere) are raised when
// they return.
template <bool MAINLOOP>
PyObject* bridge_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* b = reinterpret_cast<Bridge*>(self);
    PyObject* f = b->loop[MAINLOOP];
    if (PyThread_get_thread_ident() != b->thread) return PyObject_Vectorcall(f, args, (size_t)nargs, kwnames);
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    return into_tcl(b, [&] {
        slot->raise_due = true;
        int outer = slot->loop_depth;
        bool stopping = slot->loop_stopping;
        if (MAINLOOP) {
            slot->loop_depth = slot->depth;
            slot->loop_stopping = false;
        }
        PyObject* r = PyObject_Vectorcall(f, args, (size_t)nargs, kwnames);
        if (MAINLOOP) {
            // Ended by the filter (end_mainloop): what is kept is raised in
            // the marker's place, when the outermost call ends.
            if (!r && slot->stop_marker && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                PyErr_NormalizeException(&type, &value, &tb);
                if (value == slot->stop_marker) {
                    Py_XDECREF(type);
                    Py_XDECREF(value);
                    Py_XDECREF(tb);
                    r = Py_NewRef(Py_None);
                } else {
                    PyErr_Restore(type, value, tb);
                }
            }
            Py_CLEAR(slot->stop_marker);
            slot->loop_stopping = stopping;
        }
        slot->loop_depth = outer;
        return r;
    });
}
template PyObject* bridge_loop<false>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* bridge_loop<true>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// update(): Tcl's `update`, run by tkinter, raising what is kept.
PyObject* bridge_update(PyObject* self, PyObject*) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (!on_own_thread(b)) return nullptr;
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    PyObject* word = PyUnicode_FromString("update");
    if (!word) return nullptr;
    PyObject* r = into_tcl(b, [&] {
        slot->raise_due = true;
        return PyObject_Vectorcall(b->call, &word, 1, nullptr);
    });
    Py_DECREF(word);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

// background_errors: "raise" (kept and raised) or "print" (Tcl's handler).
PyObject* bridge_get_background_errors(PyObject* self, void*) {
    auto* slot = reinterpret_cast<Slot*>(reinterpret_cast<Bridge*>(self)->slot);
    return PyUnicode_FromString(slot->print_background ? "print" : "raise");
}

int bridge_set_background_errors(PyObject* self, PyObject* value, void*) {
    auto* b = reinterpret_cast<Bridge*>(self);
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    // The filter reads the mode inside Tcl, on the owner thread.
    if (!on_own_thread(b)) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "background_errors cannot be deleted");
        return -1;
    }
    bool print = PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "print") == 0;
    if (!print && !(PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "raise") == 0)) {
        PyErr_Format(PyExc_ValueError, "background_errors must be \"raise\" or \"print\", not %R", value);
        return -1;
    }
    slot->print_background = print;
    return 0;
}

}  // namespace movarn::shell
