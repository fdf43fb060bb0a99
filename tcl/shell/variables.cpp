// Variables whose names hold NUL, which tkinter refuses: Tcl's variable
// functions called here, the value converted by tkinter itself.
#include "bridge.hpp"

#include <string>

namespace movarn::shell {

// ---- variables with NUL in their names ---------------------------------------------
// tkinter refuses a variable name or index that holds NUL (and writes a NUL
// in a name it sends as a real zero byte, which ends the name for Tcl).
// Such names go to Tcl's variable functions here, in Tcl's own form; the
// value passes through a temporary variable that tkinter reads or writes,
// so it is converted exactly as tkinter converts values.  The GIL is
// released around Tcl's calls, as tkinter releases it: a trace may run.
static const char TEMP_VAR[] = "::__movarn__nul_value";

static bool has_nul(PyObject* o) {
    return PyUnicode_Check(o) && PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1) >= 0;
}

PyObject* tcl_var_error_of(Bridge* b) {
    guard_call([&]() -> PyObject* {
        PyErr_SetObject(state_of(b->module).tcl_error, str_of(Tcl_GetObjResult(b->interp)).ptr());
        return nullptr;
    });
    return nullptr;
}

Tcl_Obj* name_obj(PyObject* s) {
    Tcl_Obj* o = nullptr;
    guard_call([&]() -> PyObject* {
        std::string bytes = tcl_utf8(s);
        o = Tcl_NewStringObj(bytes.data(), tcl_size(bytes.size(), "string"));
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
PyObject* tcl_result_as_tkinter_reads_it(Bridge* b) {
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
PyObject* bridge_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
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

template PyObject* bridge_var<GET, false>(PyObject*, PyObject* const*, Py_ssize_t);
template PyObject* bridge_var<SET, false>(PyObject*, PyObject* const*, Py_ssize_t);
template PyObject* bridge_var<UNSET, false>(PyObject*, PyObject* const*, Py_ssize_t);
template PyObject* bridge_var<GET, true>(PyObject*, PyObject* const*, Py_ssize_t);
template PyObject* bridge_var<SET, true>(PyObject*, PyObject* const*, Py_ssize_t);
template PyObject* bridge_var<UNSET, true>(PyObject*, PyObject* const*, Py_ssize_t);

}  // namespace movarn::shell
