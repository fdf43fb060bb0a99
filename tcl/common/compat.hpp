// The C API as the newest supported CPython spells it.  Where an older
// version (3.11 up) lacks a function, it gets a plain equivalent here, built
// from that version's public API, so the rest of the code is written once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030D0000
// getattr(obj, name) where only AttributeError means absent: 1 and a new
// reference, 0 and null with no error set, -1 on any other error.
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    *result = PyObject_GetAttr(obj, name);
    if (*result) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// The referent of a weak reference or proxy as a new reference: 1, or 0 and
// null once it is gone, -1 for anything but a weak reference.
inline int PyWeakref_GetRef(PyObject* ref, PyObject** pobj) {
    *pobj = nullptr;
    if (!ref || !PyWeakref_Check(ref)) {
        PyErr_SetString(PyExc_TypeError, "expected a weakref");
        return -1;
    }
    PyObject* o = PyWeakref_GetObject(ref);
    if (!o) return -1;
    if (o == Py_None) return 0;  // None cannot be weakly referenced: gone
    *pobj = Py_NewRef(o);
    return 1;
}

// d[key] as a new reference: 1, or 0 and null when absent, -1 on error.
inline int PyDict_GetItemRef(PyObject* d, PyObject* key, PyObject** result) {
    PyObject* v = PyDict_GetItemWithError(d, key);
    *result = v ? Py_NewRef(v) : nullptr;
    if (v) return 1;
    return PyErr_Occurred() ? -1 : 0;
}
#endif

#if PY_VERSION_HEX < 0x030C0000
// A type's own dict (new reference); before 3.12 every type keeps it in tp_dict.
inline PyObject* PyType_GetDict(PyTypeObject* type) { return Py_XNewRef(type->tp_dict); }

// The exception being raised, normalised, with its traceback, taken out of
// the error indicator (null when none is set).
inline PyObject* PyErr_GetRaisedException() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace && value) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return value;
}

// Raises `exc` again (stealing it); null clears the error indicator.
inline void PyErr_SetRaisedException(PyObject* exc) {
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
}
#endif

namespace movarn::compat {

// Whether a dict can be told to report its changes (dict watchers, 3.12 up);
// before that, a dict's version tag changes with every change instead.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool dict_watchers = true;
#else
inline constexpr bool dict_watchers = false;
// A number no other state of any dict had: equal versions, unchanged dict.
inline std::uint64_t dict_version(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#endif

// The generic attribute lookup with a miss answered by null and no
// exception (any other failure leaves its exception set).  Before 3.13
// CPython offers this itself, without building the miss's AttributeError;
// from 3.13 on that function is internal, and callers find a miss out by
// hand first (surely_missing).
#if PY_VERSION_HEX < 0x030D0000
#define MOVARN_QUIET_GENERIC_GETATTR 1
inline PyObject* generic_getattr_quiet(PyObject* self, PyObject* name) {
    return _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
}
#endif

}  // namespace movarn::compat
