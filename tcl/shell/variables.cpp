// Variables whose names hold NUL, which tkinter refuses: Tcl's variable
// functions called here, the value converted by tkinter itself.
#include "bridge.hpp"

#include <climits>
#include <string>

namespace movarn::shell {

// ---- variables with NUL in their names ---------------------------------------------
// tkinter refuses a variable name or index that holds NUL (and writes a NUL
// in a name it sends as a real zero byte, which ends the name for Tcl).
// Such names go to Tcl's variable functions here, in Tcl's own form, run
// by the bridge's runner (a trace may fire a tkinter callback); the value
// passes through a temporary variable that tkinter reads or writes, so it
// is converted exactly as tkinter converts values.
const char TEMP_VAR[] = "::__movarn__nul_value";

static bool has_nul(PyObject* o) {
    return PyUnicode_Check(o) && PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1) >= 0;
}

PyObject* tcl_error_of(Bridge* b, Tcl_Obj* result) { return raise_tcl_error(b, result, nullptr); }

Tcl_Obj* name_obj(PyObject* s) {
    Tcl_Obj* o = nullptr;
    guard_call([&]() -> PyObject* {
        std::string bytes = tcl_utf8(s);
        o = Tcl_NewStringObj(bytes.data(), tcl_size(bytes.size(), "string"));
        return nullptr;
    });
    return o;
}

// One of tkinter's global variable calls on TEMP_VAR (value: setvar's).
static PyObject* temp_var_call(Bridge* b, VarOp op, PyObject* value = nullptr) {
    PyObject* words[2] = {PyUnicode_FromString(TEMP_VAR), value};
    if (!words[0]) return nullptr;
    PyObject* r = PyObject_Vectorcall(b->vars[1][op], words, value ? 2 : 1, nullptr);
    Py_DECREF(words[0]);
    return r;
}

PyObject* temp_value_as_tkinter_reads_it(Bridge* b) {
    PyObject* result = temp_var_call(b, GET);
    // Gone again, the error (if any) of the read kept.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = temp_var_call(b, UNSET);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return result;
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
        PyObject* r = temp_var_call(b, SET, args[names]);
        ok = r != nullptr;
        Py_XDECREF(r);
    }
    Tcl_Obj *error = nullptr, *options = nullptr;
    if (ok) {
        ok = run_in_tcl(b, [&] {
            Tcl_Interp* interp = b->interp;
            bool done;
            if (op == GET) {
                // ...or reads it from there.
                Tcl_Obj* value = Tcl_ObjGetVar2(interp, part1, part2, flags);
                done = value && Tcl_SetVar2Ex(interp, TEMP_VAR, nullptr, value, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
            } else if (op == SET) {
                Tcl_Obj* value = Tcl_GetVar2Ex(interp, TEMP_VAR, nullptr, TCL_GLOBAL_ONLY);
                if (value) Tcl_IncrRefCount(value);  // the unset below would free it
                Tcl_UnsetVar2(interp, TEMP_VAR, nullptr, TCL_GLOBAL_ONLY);
                done = value && Tcl_ObjSetVar2(interp, part1, part2, value, flags);
                if (value) Tcl_DecrRefCount(value);
            } else {
                done = Tcl_UnsetVar2(interp, Tcl_GetString(part1), part2 ? Tcl_GetString(part2) : nullptr, flags) ==
                       TCL_OK;
            }
            if (!done) {
                error = Tcl_GetObjResult(interp);
                Tcl_IncrRefCount(error);
                options = Tcl_GetReturnOptions(interp, TCL_ERROR);
                Tcl_IncrRefCount(options);
                Tcl_SetObjResult(interp, Tcl_NewObj());
            }
        });
    }
    if (ok) {
        if (error)
            raise_tcl_error(b, error, options, ErrorSource::api);
        else if (op == GET)
            result = temp_value_as_tkinter_reads_it(b);
        else
            result = Py_NewRef(Py_None);
    }
    if (error) Tcl_DecrRefCount(error);
    if (options) Tcl_DecrRefCount(options);
    Tcl_DecrRefCount(part1);
    if (part2) Tcl_DecrRefCount(part2);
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
        PyObject* r = PyObject_Vectorcall(b->vars[GLOBAL][OP], args, (size_t)nargs, nullptr);
        return said_for_other_thread(b, r ? r : tcl_error_from_tkinter(b, ErrorSource::api));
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
