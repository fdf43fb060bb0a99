// movarn.tcl._bridge: what the package's interpreter object needs at C
// speed.  Python callables registered as Tcl commands whose errors reach
// both sides, the calls into Tcl that report them, and Tcl's list parsing
// on Python strings (lists.cpp).
#include "bridge.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace movarn::shell {

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// ---- the error slot ---------------------------------------------------------------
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
};

static void slot_clear_errors(Slot* s) {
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
    return 0;
}
static int slot_clear(PyObject* o) {
    slot_clear_errors(reinterpret_cast<Slot*>(o));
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

// ---- commands -------------------------------------------------------------------
struct Command {
    PyObject* func;
    PyObject* slot;
    PyObject* module;  // for TclError and tclobj
};

// type: text, as Python's traceback module renders the exception's last line.
static py::object describe(PyObject* exc, PyObject* tcl_error) {
    if (PyErr_GivenExceptionMatches(exc, tcl_error)) return steal(PyObject_Str(exc));  // Tcl's own message
    py::object tb = steal(PyImport_ImportModule("traceback"));
    py::object lines = steal(PyObject_CallMethod(tb.ptr(), "format_exception_only", "O", exc));
    py::object last = steal(PySequence_GetItem(lines.ptr(), -1));
    return steal(PyObject_CallMethod(last.ptr(), "strip", nullptr));
}

static py::object traceback_text(PyObject* exc) {
    py::object tb = steal(PyImport_ImportModule("traceback"));
    py::object lines = steal(PyObject_CallMethod(tb.ptr(), "format_exception", "O", exc));
    py::object text = steal(PyUnicode_Join(py::str("").ptr(), lines.ptr()));
    return steal(PyObject_CallMethod(text.ptr(), "rstrip", "s", "\n"));
}

static Tcl_Obj* new_obj(PyObject* v) {
    Tcl_Obj* o = obj_of(v);
    if (!o) throw py::error_already_set();
    return o;
}

// The failing callback's exception, told to Tcl: the message, -errorcode
// {PYTHON type message} and -errorinfo starting with the Python traceback.
static int report_error(Command* cmd, Tcl_Interp* interp) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    py::object exc = py::reinterpret_steal<py::object>(value);
    py::object type_h = py::reinterpret_steal<py::object>(type), tb_h = py::reinterpret_steal<py::object>(tb);
    State& st = state_of(cmd->module);
    auto* slot = reinterpret_cast<Slot*>(cmd->slot);
    py::object message, info;
    try {
        message = describe(exc.ptr(), st.tcl_error);
        info = traceback_text(exc.ptr());
    } catch (py::error_already_set&) {
        PyErr_Clear();  // the traceback module failed: the type's name still says what happened
        message = steal(PyUnicode_FromString(Py_TYPE(exc.ptr())->tp_name));
        info = message;
    }
    bool fatal = PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) ||
                 PyErr_GivenExceptionMatches(exc.ptr(), PyExc_SystemExit);
    Py_XSETREF(slot->error, Py_NewRef(exc.ptr()));
    Py_XSETREF(slot->message, Py_NewRef(message.ptr()));
    if (fatal) Py_XSETREF(slot->fatal, Py_NewRef(exc.ptr()));
    try {
        py::object type_name = steal(PyObject_GetAttrString((PyObject*)Py_TYPE(exc.ptr()), "__qualname__"));
        PyObject* code_items[3] = {nullptr, nullptr, nullptr};
        code_items[0] = Py_NewRef(py::str("PYTHON").ptr());
        code_items[1] = Py_NewRef(type_name.ptr());
        code_items[2] = Py_NewRef(message.ptr());
        py::object code = steal(PyTuple_New(3));
        for (int i = 0; i < 3; i++) PyTuple_SET_ITEM(code.ptr(), i, code_items[i]);
        // -level 0: the error is this command's own, as `error` raises it.
        Tcl_Obj* opts[8] = {Tcl_NewStringObj("-code", -1),       Tcl_NewIntObj(TCL_ERROR),
                            Tcl_NewStringObj("-level", -1),      Tcl_NewIntObj(0),
                            Tcl_NewStringObj("-errorcode", -1),  new_obj(code.ptr()),
                            Tcl_NewStringObj("-errorinfo", -1),  new_obj(info.ptr())};
        Tcl_SetObjResult(interp, new_obj(message.ptr()));
        if (fatal) Tcl_CancelEval(interp, nullptr, nullptr, TCL_CANCEL_UNWIND);
        return Tcl_SetReturnOptions(interp, Tcl_NewListObj(8, opts));
    } catch (py::error_already_set&) {
        PyErr_Clear();
        Tcl_SetObjResult(interp, Tcl_NewStringObj("a Python callback failed", -1));
        return TCL_ERROR;
    }
}

static int run_command(Command* cmd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    try {
        py::object args = steal(PyTuple_New(objc > 0 ? objc - 1 : 0));
        for (int i = 1; i < objc; i++) PyTuple_SET_ITEM(args.ptr(), i - 1, str_of(objv[i]).release().ptr());
        py::object result = steal(PyObject_Call(cmd->func, args.ptr(), nullptr));
        // The package's own conversion, looked up now as a module global would be.
        py::object zendra = steal(PyImport_ImportModule("movarn.tcl.zendra"));
        py::object converted = vcall(zendra.attr("tclobj"), result);
        Tcl_SetObjResult(interp, new_obj(converted.ptr()));
        return TCL_OK;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return report_error(cmd, interp);
}

// Tcl calls these with tkinter's lock released, as tkinter's own commands
// are called; the GIL is taken as any thread takes it.
static int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    PyGILState_STATE gil = PyGILState_Ensure();
    int code = run_command(static_cast<Command*>(data), interp, objc, objv);
    PyGILState_Release(gil);
    return code;
}

static void command_deleted(ClientData data) {
    auto* cmd = static_cast<Command*>(data);
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_XDECREF(cmd->func);
    Py_XDECREF(cmd->slot);
    Py_XDECREF(cmd->module);
    PyGILState_Release(gil);
    delete cmd;
}

// ---- the bridge of one interpreter ----------------------------------------------
struct Bridge {
    PyObject_HEAD
    PyObject* module;
    PyObject* tkapp;
    PyObject* call;  // tkapp's own bound methods
    PyObject* eval;
    PyObject* vars[2][3];  // getvar, setvar, unsetvar; then their global forms
    PyObject* slot;
    Tcl_Interp* interp;
    unsigned long thread;
};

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
    Py_CLEAR(b->tkapp);
    Py_CLEAR(b->call);
    Py_CLEAR(b->eval);
    for (auto& row : b->vars)
        for (PyObject*& v : row) Py_CLEAR(v);
    Py_CLEAR(b->slot);
    return 0;
}
static void bridge_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    bridge_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

template <class F>
static PyObject* guard_call(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return nullptr;
}

static const char OTHER_THREAD[] =
    "this Tcl interpreter belongs to another thread: use it only from the thread that created it";

static bool on_own_thread(Bridge* b) {
    if (PyThread_get_thread_ident() == b->thread) return true;
    PyErr_SetString(PyExc_RuntimeError, OTHER_THREAD);
    return false;
}

// tkinter's answer to a call from another thread while the interpreter's
// own thread runs no mainloop() ("main thread is not in main loop") says
// that in the package's words, chained to tkinter's error.
static PyObject* said_for_other_thread(Bridge* b, PyObject* result) {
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
    py::object addr = py::reinterpret_steal<py::object>(PyObject_CallMethod(tkapp, "interpaddr", nullptr));
    if (!addr) return nullptr;
    auto* interp = reinterpret_cast<Tcl_Interp*>(PyLong_AsVoidPtr(addr.ptr()));
    if (!interp) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the application object has no Tcl interpreter");
        return nullptr;
    }
    if (!use_stubs_of(interp)) return nullptr;
    State& st = state_of(module);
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

// After a call into Tcl: an exception that must stop the call wins; a
// TclError that carries the message of the last failing callback gets that
// exception as its cause; the outermost call leaves nothing behind.
static PyObject* finish(Bridge* b, PyObject* result) {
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
        if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 &&
            PyObject_RichCompareBool(PyTuple_GET_ITEM(args, 0), slot->message, Py_EQ) == 1)
            PyException_SetCause(value, Py_NewRef(slot->error));
        PyErr_Clear();
        Py_XDECREF(args);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_Restore(type, value, tb);
    }
    if (slot->depth == 0) slot_clear_errors(slot);
    return result;
}

template <class F>
static PyObject* into_tcl(Bridge* b, F&& f) {
    auto* slot = reinterpret_cast<Slot*>(b->slot);
    if (slot->depth == 0) slot_clear_errors(slot);
    slot->depth++;
    PyObject* r = f();
    slot->depth--;
    return finish(b, r);
}

// Whether a word (or a word list nested in it) holds NUL.
static bool word_has_nul(PyObject* w, int depth = 0) {
    if (PyUnicode_Check(w)) return PyUnicode_FindChar(w, 0, 0, PyUnicode_GET_LENGTH(w), 1) >= 0;
    if (depth < 8 && PyTuple_Check(w)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(w); i++)
            if (word_has_nul(PyTuple_GET_ITEM(w, i), depth + 1)) return true;
    }
    return false;
}

static PyObject* tcl_result_as_tkinter_reads_it(Bridge* b);
static PyObject* tcl_var_error_of(Bridge* b);
static Tcl_Obj* name_obj(PyObject* s);

// A word as own_call sends it: text as tkinter's eval and variable calls
// send it (UTF-8, so names match theirs), word lists as Tcl lists, other
// values as the callbacks' results are converted.
static Tcl_Obj* word_obj(PyObject* w) {
    if (PyUnicode_Check(w)) return name_obj(w);
    if (!PyTuple_Check(w) && !PyList_Check(w)) return obj_of(w);
    if (Py_EnterRecursiveCall(" while sending a Tcl word")) return nullptr;
    std::vector<Tcl_Obj*> items;
    bool ok = true;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(w) && ok; i++) {
        Tcl_Obj* o = word_obj(PySequence_Fast_GET_ITEM(w, i));
        ok = o != nullptr;
        if (ok) {
            Tcl_IncrRefCount(o);
            items.push_back(o);
        }
    }
    Tcl_Obj* list = ok ? Tcl_NewListObj((int)items.size(), items.data()) : nullptr;
    for (Tcl_Obj* o : items) Tcl_DecrRefCount(o);
    Py_LeaveRecursiveCall();
    return list;
}

// tk.call of words that hold NUL, which tkinter sends as a real zero byte
// (so Tcl reads a name only up to it): run here with each word in Tcl's own
// form, as tkinter runs a call (directly, at the global level, GIL
// released, the command ending at the first None word); the result
// converted by tkinter itself.
static PyObject* own_call(Bridge* b, PyObject* const* words, Py_ssize_t n) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve((size_t)n);
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok && words[i] != Py_None; i++) {
        Tcl_Obj* o = word_obj(words[i]);
        ok = o != nullptr;
        if (ok) {
            Tcl_IncrRefCount(o);
            objv.push_back(o);
        }
    }
    PyObject* result = nullptr;
    if (ok) {
        PyThreadState* ts = PyEval_SaveThread();
        int code = Tcl_EvalObjv(b->interp, (int)objv.size(), objv.data(), TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL);
        PyEval_RestoreThread(ts);
        result = code == TCL_ERROR ? tcl_var_error_of(b) : tcl_result_as_tkinter_reads_it(b);
    }
    for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
    return result;
}

static PyObject* bridge_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (!kwnames && nargs >= 1 && PyThread_get_thread_ident() == b->thread) {
        // call(words) with one tuple is call(*words)
        PyObject* const* words = args;
        Py_ssize_t n = nargs;
        if (nargs == 1 && PyTuple_Check(args[0])) {
            words = &PyTuple_GET_ITEM(args[0], 0);
            n = PyTuple_GET_SIZE(args[0]);
        }
        // Only the words tkinter would send count: its call ends at a None.
        bool nul = false;
        for (Py_ssize_t i = 0; i < n && !nul && words[i] != Py_None; i++) nul = word_has_nul(words[i]);
        if (nul) {
            py::object hold = py::reinterpret_borrow<py::object>(args[0]);
            return into_tcl(b, [&] { return own_call(b, words, n); });
        }
    }
    return said_for_other_thread(b, into_tcl(b, [&] { return PyObject_Vectorcall(b->call, args, (size_t)nargs, kwnames); }));
}

// tk.eval(script), run here rather than by tkinter: tkinter refuses a
// script with NUL and reads the result as a C string, which a NUL byte in
// it (TclX's keyed lists write them) cuts short.  As tkinter runs it: the
// script evaluated directly at the current level with the GIL released;
// TclError with the interpreter's result on an error, else the result's
// text.  From another thread it is left to tkinter, which has its own rules.
static PyObject* own_eval(Bridge* b, PyObject* script) {
    // The script's bytes as tkinter would send them (UTF-8), a NUL as Tcl writes it.
    Tcl_Obj* text = nullptr;
    if (!guard_call([&]() -> PyObject* {
            std::string bytes = tcl_utf8(script);
            text = Tcl_NewStringObj(bytes.data(), (int)bytes.size());
            return Py_NewRef(Py_None);
        }))
        return nullptr;
    Py_DECREF(Py_None);
    Tcl_IncrRefCount(text);
    PyThreadState* ts = PyEval_SaveThread();
    int code = Tcl_EvalObjEx(b->interp, text, TCL_EVAL_DIRECT);
    PyEval_RestoreThread(ts);
    Tcl_DecrRefCount(text);
    return guard_call([&]() -> PyObject* {
        py::object result = str_of(Tcl_GetObjResult(b->interp));
        if (code == TCL_ERROR) {
            PyErr_SetObject(state_of(b->module).tcl_error, result.ptr());
            return nullptr;
        }
        return result.release().ptr();
    });
}

static PyObject* bridge_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (nargs == 1 && PyUnicode_Check(args[0]) && PyThread_get_thread_ident() == b->thread)
        return into_tcl(b, [&] { return own_eval(b, args[0]); });
    return said_for_other_thread(b, into_tcl(b, [&] { return PyObject_Vectorcall(b->eval, args, (size_t)nargs, nullptr); }));
}

// ---- variables with NUL in their names ---------------------------------------------
// tkinter refuses a variable name or index that holds NUL (and writes a NUL
// in a name it sends as a real zero byte, which ends the name for Tcl).
// Such names go to Tcl's variable functions here, in Tcl's own form; the
// value passes through a temporary variable that tkinter reads or writes,
// so it is converted exactly as tkinter converts values.  The GIL is
// released around Tcl's calls, as tkinter releases it: a trace may run.
enum VarOp { GET, SET, UNSET };
static const char TEMP_VAR[] = "::__movarn__nul_value";

static bool has_nul(PyObject* o) {
    return PyUnicode_Check(o) && PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1) >= 0;
}

static PyObject* tcl_var_error_of(Bridge* b) {
    guard_call([&]() -> PyObject* {
        PyErr_SetObject(state_of(b->module).tcl_error, str_of(Tcl_GetObjResult(b->interp)).ptr());
        return nullptr;
    });
    return nullptr;
}

// A name as tkinter would send it (UTF-8), with a NUL as Tcl writes it.
static Tcl_Obj* name_obj(PyObject* s) {
    Tcl_Obj* o = nullptr;
    guard_call([&]() -> PyObject* {
        std::string bytes = tcl_utf8(s);
        o = Tcl_NewStringObj(bytes.data(), (int)bytes.size());
        return nullptr;
    });
    return o;
}

static PyObject* var_fallback(Bridge* b, VarOp op, bool global, PyObject* const* args, Py_ssize_t names) {
    Tcl_Obj* part1 = name_obj(args[0]);
    if (!part1) return nullptr;
    Tcl_IncrRefCount(part1);
    Tcl_Obj* part2 = nullptr;
    if (names == 2) {
        if (!(part2 = name_obj(args[1]))) {
            Tcl_DecrRefCount(part1);
            return nullptr;
        }
        Tcl_IncrRefCount(part2);
    }
    const int flags = TCL_LEAVE_ERR_MSG | (global ? TCL_GLOBAL_ONLY : 0);
    PyObject* result = nullptr;
    bool ok = true;
    if (op == SET) {
        // tkinter converts the value into the temporary variable...
        PyObject* words[2] = {PyUnicode_FromString(TEMP_VAR), args[names]};
        PyObject* r = words[0] ? PyObject_Vectorcall(b->vars[1][SET], words, 2, nullptr) : nullptr;
        Py_XDECREF(words[0]);
        ok = r != nullptr;
        Py_XDECREF(r);
    }
    if (ok) {
        PyThreadState* ts = PyEval_SaveThread();
        Tcl_Obj* value = nullptr;
        if (op == GET) {
            // ...or reads it from there.
            value = Tcl_ObjGetVar2(b->interp, part1, part2, flags);
            ok = value && Tcl_SetVar2Ex(b->interp, TEMP_VAR, nullptr, value, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
        } else if (op == SET) {
            value = Tcl_GetVar2Ex(b->interp, TEMP_VAR, nullptr, TCL_GLOBAL_ONLY);
            ok = value && Tcl_ObjSetVar2(b->interp, part1, part2, value, flags);
            Tcl_UnsetVar2(b->interp, TEMP_VAR, nullptr, TCL_GLOBAL_ONLY);
        } else {
            ok = Tcl_UnsetVar2(b->interp, Tcl_GetString(part1), part2 ? Tcl_GetString(part2) : nullptr, flags) ==
                 TCL_OK;
        }
        PyEval_RestoreThread(ts);
        if (!ok) {
            tcl_var_error_of(b);
        } else if (op == GET) {
            PyObject* name = PyUnicode_FromString(TEMP_VAR);
            result = name ? PyObject_Vectorcall(b->vars[1][GET], &name, 1, nullptr) : nullptr;
            Py_XDECREF(name);
            PyThreadState* ts2 = PyEval_SaveThread();
            Tcl_UnsetVar2(b->interp, TEMP_VAR, nullptr, TCL_GLOBAL_ONLY);
            PyEval_RestoreThread(ts2);
        } else {
            result = Py_NewRef(Py_None);
        }
    }
    Tcl_DecrRefCount(part1);
    if (part2) Tcl_DecrRefCount(part2);
    return result;
}

// The interpreter's result as tkinter's call converts results (types kept),
// through the temporary variable that tkinter reads.
static PyObject* tcl_result_as_tkinter_reads_it(Bridge* b) {
    PyThreadState* ts = PyEval_SaveThread();
    bool ok = Tcl_SetVar2Ex(b->interp, TEMP_VAR, nullptr, Tcl_GetObjResult(b->interp), TCL_GLOBAL_ONLY) != nullptr;
    PyEval_RestoreThread(ts);
    if (!ok) return tcl_var_error_of(b);
    PyObject* name = PyUnicode_FromString(TEMP_VAR);
    PyObject* result = name ? PyObject_Vectorcall(b->vars[1][GET], &name, 1, nullptr) : nullptr;
    Py_XDECREF(name);
    ts = PyEval_SaveThread();
    Tcl_UnsetVar2(b->interp, TEMP_VAR, nullptr, TCL_GLOBAL_ONLY);
    PyEval_RestoreThread(ts);
    return result;
}

template <VarOp OP, bool GLOBAL>
static PyObject* bridge_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* b = reinterpret_cast<Bridge*>(self);
    // The names are the arguments before the value (setvar's last).
    Py_ssize_t n = OP == SET ? nargs - 1 : nargs;
    bool nul = n >= 1 && n <= 2 && PyUnicode_Check(args[0]) && (n == 1 || PyUnicode_Check(args[1])) &&
               (has_nul(args[0]) || (n == 2 && has_nul(args[1])));
    if (!nul || !on_own_thread(b)) {
        if (nul) PyErr_Clear();  // another thread: tkinter's own answer
        return said_for_other_thread(b, PyObject_Vectorcall(b->vars[GLOBAL][OP], args, (size_t)nargs, nullptr));
    }
    return into_tcl(b, [&] { return var_fallback(b, OP, GLOBAL, args, n); });
}

static PyObject* bridge_createcommand(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "createcommand expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "createcommand() argument 1 must be str, not %.200s", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    if (!PyCallable_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "command not callable");
        return nullptr;
    }
    if (!on_own_thread(b)) return nullptr;
    std::string name = tcl_utf8(args[0]);
    auto* cmd = new (std::nothrow) Command{Py_NewRef(args[1]), Py_NewRef(b->slot), Py_NewRef(b->module)};
    if (!cmd) return PyErr_NoMemory();
    if (!Tcl_CreateObjCommand(b->interp, name.c_str(), command_proc, cmd, command_deleted)) {
        command_deleted(cmd);
        PyErr_SetString(state_of(b->module).tcl_error, "can't create Tcl command");
        return nullptr;
    }
    Py_RETURN_NONE;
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
