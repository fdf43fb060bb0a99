// Reaching Tcl through the interpreter's stubs table, and the conversions
// between Python values and Tcl objects.
#include "tclapi.hpp"

#include <vector>

// tclDecls.h calls every Tcl function through this table.
extern "C" {
const TclStubs* tclStubsPtr = nullptr;
}

namespace movarn::shell {

namespace {
// How every Tcl interpreter begins in memory (Tcl's Interp); the stubs
// mechanism reads the table from there, as Tcl_InitStubs does.
struct InterpHead {
    char* result;
    void (*free_proc)(char*);
    int error_line;
    const TclStubs* stub_table;
};

[[noreturn]] void fail() { throw py::error_already_set(); }
}  // namespace

bool use_stubs_of(Tcl_Interp* interp) {
    const TclStubs* stubs = reinterpret_cast<InterpHead*>(interp)->stub_table;
    if (!stubs || stubs->magic != TCL_STUB_MAGIC) {
        PyErr_SetString(PyExc_RuntimeError, "the Tcl interpreter uses an incompatible stubs mechanism");
        return false;
    }
    if (tclStubsPtr && tclStubsPtr != stubs) {
        PyErr_SetString(PyExc_RuntimeError, "a second Tcl library in one process is not supported");
        return false;
    }
    void* table = nullptr;
    const char* version = stubs->tcl_PkgRequireEx(interp, "Tcl", "8.6", 0, &table);
    if (!version || !table) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter is not Tcl 8.6");
        return false;
    }
    tclStubsPtr = static_cast<const TclStubs*>(table);
    return true;
}

// The start of Tcl 8.6's internal stubs table, whose entries the stubs ABI
// keeps at fixed places; entry 237 is TclResetCancellation.
struct IntStubsHead {
    int magic;
    void* hooks;
    void (*entries[238])(void);
};

void reset_cancellation(Tcl_Interp* interp) {
    if (!tclStubsPtr->hooks || !tclStubsPtr->hooks->tclIntStubs) return;
    auto* internal = reinterpret_cast<const IntStubsHead*>(tclStubsPtr->hooks->tclIntStubs);
    if (internal->magic != TCL_STUB_MAGIC || !internal->entries[237]) return;
    reinterpret_cast<int (*)(Tcl_Interp*, int)>(internal->entries[237])(interp, 1);
}

// ---- Tcl to Python --------------------------------------------------------------
py::object str_of(Tcl_Obj* obj) {
    int len = 0;
    const char* s = Tcl_GetStringFromObj(obj, &len);
    // Most text is plain UTF-8; Tcl's own forms (C0 80 for NUL, surrogate
    // halves) fail that decoder and are read as UTF-16 from Tcl itself.
    if (PyObject* r = PyUnicode_DecodeUTF8(s, len, nullptr)) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) fail();
    PyErr_Clear();
    int units = 0;
    const Tcl_UniChar* u = Tcl_GetUnicodeFromObj(obj, &units);
    int byteorder = -1;  // little-endian, as x86-64 keeps it
    static_assert(sizeof(Tcl_UniChar) == 2, "Tcl 8.6 with 16-bit characters");
    PyObject* r = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(u), Py_ssize_t(units) * 2, "surrogatepass",
                                        &byteorder);
    if (!r) fail();
    return py::reinterpret_steal<py::object>(r);
}

// ---- Python to Tcl --------------------------------------------------------------
static Tcl_Obj* obj_of_str(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s) && !memchr(PyUnicode_1BYTE_DATA(s), 0, (size_t)n))
        return Tcl_NewStringObj(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), (int)n);
    // Anything else as UTF-16, which Tcl turns into its own form (NUL and
    // lone surrogates included).
    std::vector<Tcl_UniChar> units;
    units.reserve((size_t)n);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0xFFFF) {
            c -= 0x10000;
            units.push_back(Tcl_UniChar(0xD800 + (c >> 10)));
            units.push_back(Tcl_UniChar(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(Tcl_UniChar(c));
        }
    }
    return Tcl_NewUnicodeObj(units.data(), (int)units.size());
}

std::string tcl_utf8(PyObject* s) {
    // As tkinter encodes the names it registers (UTF-8), with a NUL as Tcl
    // writes it, so the same name finds the same command either way.
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    if (!p) throw py::error_already_set();
    std::string out;
    out.reserve((size_t)len);
    for (Py_ssize_t i = 0; i < len; i++) {
        if (p[i] == 0)
            out += "\xC0\x80";
        else
            out += p[i];
    }
    return out;
}

static Tcl_Obj* obj_of_sequence(PyObject* seq) {
    if (Py_EnterRecursiveCall(" while converting a result for Tcl")) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    std::vector<Tcl_Obj*> items;
    items.reserve((size_t)n);
    Tcl_Obj* list = nullptr;
    bool ok = true;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
        Tcl_Obj* item = obj_of(PySequence_Fast_GET_ITEM(seq, i));
        if (!item) {
            ok = false;
            break;
        }
        Tcl_IncrRefCount(item);
        items.push_back(item);
    }
    if (ok) list = Tcl_NewListObj((int)items.size(), items.data());
    for (Tcl_Obj* item : items) Tcl_DecrRefCount(item);
    Py_LeaveRecursiveCall();
    return list;
}

Tcl_Obj* obj_of(PyObject* v) {
    if (PyUnicode_Check(v)) return obj_of_str(v);
    if (PyBool_Check(v)) return Tcl_NewBooleanObj(v == Py_True);
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) return nullptr;
        if (!overflow) return Tcl_NewWideIntObj((Tcl_WideInt)x);
        // Beyond 64 bits: its digits, which Tcl reads as a bignum.
    } else if (PyFloat_Check(v)) {
        return Tcl_NewDoubleObj(PyFloat_AS_DOUBLE(v));
    } else if (PyBytes_Check(v)) {
        return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(v)),
                                   (int)PyBytes_GET_SIZE(v));
    } else if (PyTuple_Check(v) || PyList_Check(v)) {
        return obj_of_sequence(v);
    }
    PyObject* s = PyObject_Str(v);
    if (!s) return nullptr;
    Tcl_Obj* o = obj_of_str(s);
    Py_DECREF(s);
    return o;
}

}  // namespace movarn::shell
