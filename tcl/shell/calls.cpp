// call and eval: into Tcl from Python, also with words and scripts that
// hold NUL, which tkinter cannot send.
#include "bridge.hpp"

#include <climits>
#include <string>
#include <vector>

namespace movarn::shell {

// Whether a word (or a word list nested in it) holds NUL.
static bool word_has_nul(PyObject* w, int depth = 0) {
    if (PyUnicode_Check(w)) return PyUnicode_FindChar(w, 0, 0, PyUnicode_GET_LENGTH(w), 1) >= 0;
    if (depth < 8 && PyTuple_Check(w)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(w); i++)
            if (word_has_nul(PyTuple_GET_ITEM(w, i), depth + 1)) return true;
    }
    return false;
}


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
        // Held: converting it may run Python code (its __str__), which may
        // change the list it came from.
        PyObject* item = Py_NewRef(PySequence_Fast_GET_ITEM(w, i));
        Tcl_Obj* o = word_obj(item);
        Py_DECREF(item);
        ok = o != nullptr;
        if (ok) {
            Tcl_IncrRefCount(o);
            items.push_back(o);
        }
    }
    Tcl_Size count = 0;
    Tcl_Obj* list = ok && tcl_size_into(items.size(), "tuple", count) ? Tcl_NewListObj(count, items.data()) : nullptr;
    for (Tcl_Obj* o : items) Tcl_DecrRefCount(o);
    Py_LeaveRecursiveCall();
    return list;
}

// What Tcl makes of a script's or command's code when nothing else is
// running in the interpreter (tkinter's own call and eval then start Tcl at
// its top): `return` ends there, and break, continue or another code is an
// error.  The runner always runs inside a command, where Tcl leaves the
// codes as they are, so that ending is done here for a call made at the top.
static int as_at_top(Tcl_Interp* interp, int code) {
    if (code == TCL_RETURN) {
        Tcl_Obj* options = Tcl_GetReturnOptions(interp, code);
        Tcl_IncrRefCount(options);
        Tcl_Obj* key = Tcl_NewStringObj("-level", -1);
        Tcl_IncrRefCount(key);
        Tcl_Obj* value = nullptr;
        int level = 1, inner = TCL_OK;
        if (Tcl_DictObjGet(nullptr, options, key, &value) == TCL_OK && value)
            Tcl_GetIntFromObj(nullptr, value, &level);
        Tcl_SetStringObj(key, "-code", -1);
        if (Tcl_DictObjGet(nullptr, options, key, &value) == TCL_OK && value)
            Tcl_GetIntFromObj(nullptr, value, &inner);
        Tcl_DecrRefCount(key);
        Tcl_DecrRefCount(options);
        if (level <= 1) code = inner;
    }
    if (code == TCL_OK || code == TCL_ERROR) return code;
    std::string text = code == TCL_BREAK      ? "invoked \"break\" outside of a loop"
                       : code == TCL_CONTINUE ? "invoked \"continue\" outside of a loop"
                                              : "command returned bad code: " + std::to_string(code);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), -1));
    std::string number = std::to_string(code);
    Tcl_SetErrorCode(interp, "TCL", "UNEXPECTED_RESULT_CODE", number.c_str(), nullptr);
    return TCL_ERROR;
}

// tk.call of words that hold NUL, which tkinter sends as a real zero byte
// (so Tcl reads a name only up to it): run here with each word in Tcl's own
// form, as tkinter runs a call (directly, at the global level, the command
// ending at the first None word); the result converted by tkinter itself.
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
    Tcl_Size objc = 0;
    if (ok && !tcl_size_into(objv.size(), "tuple", objc)) ok = false;
    PyObject* result = nullptr;
    int code = TCL_OK;
    Tcl_Obj *error = nullptr, *options = nullptr;
    if (ok) {
        bool top = !Tcl_InterpActive(b->interp);
        ok = run_in_tcl(b, [&] {
            code = Tcl_EvalObjv(b->interp, objc, objv.data(), TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL);
            if (top) code = as_at_top(b->interp, code);
            if (code == TCL_ERROR) {
                error = Tcl_GetObjResult(b->interp);
                Tcl_IncrRefCount(error);
                options = Tcl_GetReturnOptions(b->interp, TCL_ERROR);
                Tcl_IncrRefCount(options);
            } else {
                // tkinter reads it from there, as it reads its own results.
                Tcl_SetVar2Ex(b->interp, TEMP_VAR, nullptr, Tcl_GetObjResult(b->interp), TCL_GLOBAL_ONLY);
            }
            Tcl_SetObjResult(b->interp, Tcl_NewObj());
        });
    }
    if (ok) result = error ? raise_tcl_error(b, error, options) : temp_value_as_tkinter_reads_it(b);
    if (error) Tcl_DecrRefCount(error);
    if (options) Tcl_DecrRefCount(options);
    for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
    return result;
}

PyObject* bridge_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
    return said_for_other_thread(b, into_tcl(b, [&] {
        PyObject* r = PyObject_Vectorcall(b->call, args, (size_t)nargs, kwnames);
        return r ? r : tcl_error_from_tkinter(b, ErrorSource::eval);
    }));
}

// tk.eval(script) of a script with NUL, run here rather than by tkinter:
// tkinter refuses it.  Results are read here for every script: tkinter
// reads them as a C string, which a NUL byte in one (TclX's keyed lists
// write them) cuts short.  As tkinter runs it: the
// script evaluated directly at the current level; TclError with the
// interpreter's result on an error, else the result's text.  From another
// thread it is left to tkinter, which has its own rules.
static PyObject* own_eval(Bridge* b, PyObject* script) {
    // The script's bytes as tkinter would send them (UTF-8), a NUL as Tcl writes it.
    Tcl_Obj* text = nullptr;
    if (!guard_call([&]() -> PyObject* {
            std::string bytes = tcl_utf8(script);
            text = Tcl_NewStringObj(bytes.data(), tcl_size(bytes.size(), "string"));
            return Py_NewRef(Py_None);
        }))
        return nullptr;
    Py_DECREF(Py_None);
    Tcl_IncrRefCount(text);
    int code = TCL_OK;
    Tcl_Obj *result = nullptr, *options = nullptr;
    bool top = !Tcl_InterpActive(b->interp);
    bool ok = run_in_tcl(b, [&] {
        code = Tcl_EvalObjEx(b->interp, text, TCL_EVAL_DIRECT);
        if (top) code = as_at_top(b->interp, code);
        result = Tcl_GetObjResult(b->interp);
        Tcl_IncrRefCount(result);
        if (code == TCL_ERROR) {
            options = Tcl_GetReturnOptions(b->interp, TCL_ERROR);
            Tcl_IncrRefCount(options);
        }
        Tcl_SetObjResult(b->interp, Tcl_NewObj());
    });
    Tcl_DecrRefCount(text);
    PyObject* r = nullptr;
    if (ok) {
        if (code == TCL_ERROR)
            raise_tcl_error(b, result, options);
        else
            r = guard_call([&]() -> PyObject* { return str_of(result).release().ptr(); });
    }
    if (result) Tcl_DecrRefCount(result);
    if (options) Tcl_DecrRefCount(options);
    return r;
}

// A script without NUL is tkinter's to run (it runs it as own_eval does);
// only its result is read here, exactly: after tkinter's eval returns, no
// Tcl code has run since the script ended, so the interpreter's result is
// still the script's.
static PyObject* eval_read_exactly(Bridge* b, PyObject* script) {
    PyObject* r = PyObject_Vectorcall(b->eval, &script, 1, nullptr);
    if (!r && !PyErr_ExceptionMatches(state_of(b->module).tcl_error)) return nullptr;
    bool failed = !r;
    Py_XDECREF(r);
    PyErr_Clear();
    Tcl_Obj* result = Tcl_GetObjResult(b->interp);
    if (failed) {
        // Held while the exception is made: nothing else runs Tcl before.
        Tcl_IncrRefCount(result);
        Tcl_Obj* options = Tcl_GetReturnOptions(b->interp, TCL_ERROR);
        Tcl_IncrRefCount(options);
        raise_tcl_error(b, result, options);
        Tcl_DecrRefCount(options);
        Tcl_DecrRefCount(result);
        return nullptr;
    }
    return guard_call([&]() -> PyObject* { return str_of(result).release().ptr(); });
}

PyObject* bridge_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* b = reinterpret_cast<Bridge*>(self);
    if (nargs == 1 && PyUnicode_Check(args[0]) && PyThread_get_thread_ident() == b->thread) {
        if (PyUnicode_FindChar(args[0], 0, 0, PyUnicode_GET_LENGTH(args[0]), 1) >= 0)
            return into_tcl(b, [&] { return own_eval(b, args[0]); });
        return into_tcl(b, [&] { return eval_read_exactly(b, args[0]); });
    }
    return said_for_other_thread(b, into_tcl(b, [&] {
        PyObject* r = PyObject_Vectorcall(b->eval, args, (size_t)nargs, nullptr);
        return r ? r : tcl_error_from_tkinter(b, ErrorSource::eval);
    }));
}

}  // namespace movarn::shell
