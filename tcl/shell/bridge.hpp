// The package shell's extension module: what its pieces share.
#pragma once

#include "owner.hpp"
#include "tclapi.hpp"

#include <type_traits>

namespace movarn::shell {

// Module state: the types and the objects looked up once at import.
struct State {
    PyObject* tcl_error;   // tkinter.TclError
    PyObject* tcl_obj;     // _tkinter.Tcl_Obj
    PyObject* tkapp_type;  // _tkinter.TkappType, the only application object a Bridge takes
    PyObject* slot_type;
    PyObject* bridge_type;
    PyObject* set_cmd;     // "::set"
    PyObject* unset_cmd;   // "::unset"
    PyObject* sep;         // "::"
    bool tcl9;             // tkinter's Tcl is Tcl 9 (_tkinter.TCL_VERSION)
    PyObject* cast_any_name;  // "cast_any"
    PyObject* error_class; // movarn.tcl.TclError (_errors.py): the TclError the shell raises
};

State& state_of(PyObject* module);
// Why the interpreter refuses a call from a thread other than its own.
extern const char OTHER_THREAD[];
extern PyModuleDef bridge_module_def;
extern PyType_Spec slot_spec, bridge_spec, default_call_spec, cast_list_method_spec, cast_any_method_spec,
    on_thread_spec, tk_member_spec;

[[noreturn]] inline void throw_error() { throw py::error_already_set(); }
inline py::object steal(PyObject* p) {
    if (!p) throw_error();
    return py::reinterpret_steal<py::object>(p);
}
template <class... A>
py::object vcall(py::handle f, A... args) {
    PyObject* arr[sizeof...(A) + 1] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), arr + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- the error slot ---------------------------------------------------------------
// Work on the interpreter that the bridge runs from inside one of tkinter's
// own calls into Tcl (see run_in_tcl): fn(ctx) runs with the GIL released.
struct Pending {
    void (*fn)(void* ctx);
    void* ctx;
    bool ran;
};
struct Running;  // a package command's call in progress (commands.cpp)

// What the last failing callback of one interpreter left: the exception and
// the message Tcl was given, and an exception that must stop the outer call.
// Commands hold the slot, not the interpreter object, so a command never
// keeps its interpreter alive.
struct Slot {
    PyObject_HEAD
    PyObject* error;    // the exception of the last failing callback
    PyObject* message;  // the text Tcl got for it
    PyObject* fatal;    // KeyboardInterrupt or SystemExit: re-raised by the outer call
    int depth;          // calls into Tcl through the interpreter object, nested
    int loop_depth;     // the depth of the innermost mainloop() among them, or 0
    // The bridge's work waiting for its runner command.
    Pending* pending;
    // tkinter's implementation of a command of ours registered through
    // tkinter itself: the package's commands run their Python code inside
    // it, so tkinter keeps the thread state its own callbacks look for.
    // Null when there is none (no bridge alive).
    Tcl_ObjCmdProc* tramp_proc;
    ClientData tramp_data;
    Running* running;  // the call the trampoline runs
    // The background error handler that drops the reports of calls stopped
    // by KeyboardInterrupt/SystemExit (raised in Python already), and the
    // handler it passes every other report to.  Owner thread only.
    Tcl_Obj* bg_filter;
    Tcl_Obj* bg_passed_to;
    // Background error reports kept for the bridge to raise (events.cpp):
    // each one's message and return options, held; owner thread only.  At
    // most KEPT_MAX are held, the later ones only counted.
    static constexpr int KEPT_MAX = 32;
    Tcl_Obj* kept[KEPT_MAX][2];
    int kept_count;
    unsigned long kept_dropped;
    // Whether the outermost call raises what is kept when it ends: a report
    // came during it, or it processes events (dooneevent, mainloop, update).
    bool raise_due;
    // "print": every report goes to the interpreter's handler, as Tcl does.
    bool print_background;
    // The exceptions of failing callbacks by the serial their return options
    // carry (CAUSE_KEY), for the background error that reports them; a dict,
    // bounded (CAUSES_MAX), entries removed once used.  Null until needed.
    PyObject* causes;
    // A kept report ends the bridge's mainloop() through tkinter's own
    // mechanism: the filter has the trampoline raise `stop_marker` (held
    // until mainloop() returns), which tkinter keeps and its loop raises;
    // the bridge then raises what is kept in its place.  `stop_asked` tells
    // the trampoline; `loop_stopping`: asked once per mainloop().
    bool stop_asked;
    bool loop_stopping;
    PyObject* stop_marker;
};

// ---- the bridge of one interpreter ----------------------------------------------
struct Bridge {
    PyObject_HEAD
    PyObject* module;
    PyObject* tkapp;
    PyObject* call;  // tkapp's own bound methods
    PyObject* eval;
    PyObject* vars[2][3];  // getvar, setvar, unsetvar; then their global forms
    PyObject* loop[2];     // dooneevent, mainloop
    PyObject* slot;
    PyObject* run_script;  // the script that invokes the runner, for tkapp.eval
    Tcl_Interp* interp;
    unsigned long thread;
    // tkinter refuses calls from other threads (or hands them to a running
    // mainloop) only when Tcl says it is threaded by tcl_platform(threaded),
    // which Tcl 9 no longer sets: tkinter on Tcl 9 runs them on the calling
    // thread, and the package must refuse them itself.
    bool tkinter_checks_threads;
    ThreadOwner* owner;  // where tkapp and its methods are released
    Tcl_Command runner;      // hidden: runs the slot's pending work
    Tcl_Command trampoline;  // hidden: registered through tkapp.createcommand
    Tcl_Command bg_filter;   // hidden: the slot's background error filter
};

template <class F>
PyObject* guard_call(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return nullptr;
}

// The error slot (slot.cpp).
void slot_clear_errors(Slot* s);
PyObject* finish(Bridge* b, PyObject* result);
// A call into Tcl through the interpreter object: f() runs Tcl; what its
// callbacks left in the slot is settled by finish() once it returns.
template <class F>
PyObject* into_tcl(Bridge* b, F&& f) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    if (slot->depth == 0) slot_clear_errors(slot);
    slot->depth++;
    PyObject* r = f();
    slot->depth--;
    return finish(b, r);
}

// Run f() on the interpreter from inside tkinter's eval of the hidden runner
// command: tkinter then holds the thread state that its own callbacks (its
// createcommand, variable traces, widget commands) restore, which they find
// nowhere when Tcl runs from a bare call here.  f runs with the GIL
// released and must not touch Python.  False with a Python error when
// tkinter could not run it.
bool run_pending(Bridge* b, Pending* p);
template <class F>
bool run_in_tcl(Bridge* b, F&& f) {
    using Fn = std::remove_reference_t<F>;
    Pending p{[](void* ctx) { (*static_cast<Fn*>(ctx))(); }, &f, false};
    return run_pending(b, &p);
}

// The owner thread (bridge.cpp).
bool on_own_thread(Bridge* b);
PyObject* said_for_other_thread(Bridge* b, PyObject* result);

// Commands (commands.cpp), calls (calls.cpp) and variables (variables.cpp):
// the members of the bridge.
PyObject* bridge_createcommand(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// The trampoline's Python side, registered through tkapp.createcommand.
extern PyMethodDef trampoline_def;
// The hidden runner command's implementation and its delete callback.
int runner_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
void runner_deleted(ClientData data);
// Background errors and the event loop (events.cpp).
// The return options that mark a package command's error: STOP_KEY a call
// stopped by KeyboardInterrupt/SystemExit, CAUSE_KEY the serial under which
// the slot holds the callback's exception.
extern const char STOP_KEY[], CAUSE_KEY[];
// The serial (text) under which `exc` is now held in the slot's causes; null
// with a Python error set.
PyObject* keep_cause(Slot* slot, PyObject* exc);
// Put the slot's filter in front of the interpreter's background error
// handler, unless it is there already (owner thread, Tcl's side).
void filter_background_errors(Slot* slot, Tcl_Interp* interp);
// The trampoline's part when the filter asks it to end mainloop(): the
// marker raised (null); events.cpp.
PyObject* stop_mainloop(Slot* slot);
// The background error filter's implementation: drops reports of stopped
// calls, keeps the others (or passes them on, see events.cpp).
int bg_filter_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
// The kept reports released (owner thread).
void release_kept(Slot* slot);
// At the end of the outermost call (finish): what is kept raised as
// TclError in place of `result` when the call is due to; else `result`.
PyObject* raise_kept(Bridge* b, PyObject* result);
// The bridge's event members: dooneevent (false) and mainloop (true), update.
template <bool MAINLOOP>
PyObject* bridge_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bridge_update(PyObject* self, PyObject* unused);
PyObject* bridge_get_background_errors(PyObject* self, void*);
int bridge_set_background_errors(PyObject* self, PyObject* value, void*);
PyObject* bridge_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bridge_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
enum VarOp { GET, SET, UNSET };
template <VarOp OP, bool GLOBAL>
PyObject* bridge_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// A name as tkinter would send it (UTF-8), with a NUL as Tcl writes it.
Tcl_Obj* name_obj(PyObject* s);
// TclError with the text of `result` (a result the runner kept), without
// Tcl's details (see raise_tcl_error); null.
PyObject* tcl_error_of(Bridge* b, Tcl_Obj* result);
// The temporary variable through which tkinter converts values both ways.
extern const char TEMP_VAR[];
// TEMP_VAR's value as tkinter reads values (types kept), the variable then
// unset: a result the runner left there.
PyObject* temp_value_as_tkinter_reads_it(Bridge* b);

// ---- Tcl's errors as the package's TclError (errors.cpp) --------------------------
// How far the return options after a failed call can be trusted: `eval`, a
// Tcl evaluation started by the call, which resets what an earlier error
// left; `api`, one of Tcl's C functions (a variable access, a list or number
// parsed), which sets its message and error code only, so a trace other
// than its message is an earlier error's and is not attached.
enum class ErrorSource { eval, api };
// Raise the package's TclError for the error whose message is `result`
// (its text), with the details read from `options` (Tcl_GetReturnOptions
// of that error, read right after the failing call on the owner thread); a
// null `options` gives the text alone (errorcode ("NONE",)).  Only reads
// the two objects, which the caller holds.  Returns null, the error set.
PyObject* raise_tcl_error(Bridge* b, Tcl_Obj* result, Tcl_Obj* options, ErrorSource source = ErrorSource::eval);
// Right after a tkinter call failed: tkinter's TclError (when that is the
// error set, and not already the package's) replaced by the package's, same
// text, with Tcl's details when the interpreter's result is still its
// message and this is the owner thread; any other error left as it is.
// Returns null.
PyObject* tcl_error_from_tkinter(Bridge* b, ErrorSource source);

// split_list(text) and cast_list(value), module functions (lists.cpp).
PyObject* split_list_function(PyObject* module, PyObject* arg);
PyObject* cast_list_function(PyObject* module, PyObject* arg);
// cast_text(text): the number the text is, or the text (cast_any.cpp).
PyObject* cast_text_function(PyObject* module, PyObject* arg);

}  // namespace movarn::shell
