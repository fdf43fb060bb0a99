// Reaching Tcl through the interpreter's stubs table, and the conversions
// between Python values and Tcl objects.
#include "tclapi.hpp"

#include <cstring>
#include <limits>
#include <new>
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
bool tcl_size_into(std::size_t n, const char* what, int& out) {
    if (n > std::size_t(std::numeric_limits<int>::max())) {
        PyErr_Format(PyExc_OverflowError, "%s is too long", what);
        return false;
    }
    out = int(n);
    return true;
}

int tcl_size(std::size_t n, const char* what) {
    int out = 0;
    if (!tcl_size_into(n, what, out)) fail();
    return out;
}

// A str as tkinter's call sends it, so that a callback's result and the
// same text sent by call are one Tcl string: UTF-8, a lone surrogate escape
// as the byte it stands for (any other lone surrogate cannot be sent), and
// a NUL as Tcl writes it (C0 80), as call sends words that hold NUL.
static Tcl_Obj* obj_of_str(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s) && !memchr(PyUnicode_1BYTE_DATA(s), 0, (size_t)n))
        return Tcl_NewStringObj(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), tcl_size((size_t)n, "string"));
    // Refused before the copy when no encoding of it could fit.
    tcl_size((size_t)n, "string");
    py::object utf8 = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s, "utf-8", "surrogateescape"));
    if (!utf8) fail();
    const char* p = PyBytes_AS_STRING(utf8.ptr());
    const std::size_t len = (std::size_t)PyBytes_GET_SIZE(utf8.ptr());
    if (!memchr(p, 0, len)) return Tcl_NewStringObj(p, tcl_size(len, "string"));
    std::string text;
    text.reserve(len + 8);
    for (std::size_t i = 0; i < len; i++) {
        if (p[i] == 0)
            text += "\xC0\x80";
        else
            text += p[i];
    }
    return Tcl_NewStringObj(text.data(), tcl_size(text.size(), "string"));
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

static Tcl_Obj* obj_of_value(PyObject* v);

// A tuple or list as a Tcl list.  A list is copied first, as tkinter does:
// converting an item may run Python code (its __str__) that changes the
// list, and the copy holds every item while that runs.
static Tcl_Obj* obj_of_sequence(PyObject* seq) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(seq));
    if (!items) fail();
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    const int count = tcl_size((size_t)n, PyTuple_Check(seq) ? "tuple" : "list");
    if (Py_EnterRecursiveCall(" while converting a result for Tcl")) fail();
    std::vector<Tcl_Obj*> objs;
    try {
        objs.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; i++) {
            Tcl_Obj* item = obj_of_value(PyTuple_GET_ITEM(items.ptr(), i));
            Tcl_IncrRefCount(item);
            objs.push_back(item);
        }
    } catch (...) {
        for (Tcl_Obj* item : objs) Tcl_DecrRefCount(item);
        Py_LeaveRecursiveCall();
        throw;
    }
    Tcl_Obj* list = Tcl_NewListObj(count, objs.data());
    for (Tcl_Obj* item : objs) Tcl_DecrRefCount(item);
    Py_LeaveRecursiveCall();
    return list;
}

static Tcl_Obj* obj_of_value(PyObject* v) {
    if (PyUnicode_Check(v)) return obj_of_str(v);
    if (PyBool_Check(v)) return Tcl_NewBooleanObj(v == Py_True);
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) fail();
        if (!overflow) return Tcl_NewWideIntObj((Tcl_WideInt)x);
        // Beyond 64 bits: its digits, which Tcl reads as a bignum.
    } else if (PyFloat_Check(v)) {
        return Tcl_NewDoubleObj(PyFloat_AS_DOUBLE(v));
    } else if (PyBytes_Check(v)) {
        return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(v)),
                                   tcl_size((size_t)PyBytes_GET_SIZE(v), "bytes object"));
    } else if (PyTuple_Check(v) || PyList_Check(v)) {
        return obj_of_sequence(v);
    }
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(v));
    if (!s) fail();
    return obj_of_str(s.ptr());
}

Tcl_Obj* obj_of(PyObject* v) {
    try {
        return obj_of_value(v);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

}  // namespace movarn::shell
