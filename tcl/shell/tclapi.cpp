// Reaching Tcl through the interpreter's stubs table, and the conversions
// between Python values and Tcl objects.
#include "tclapi.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace movarn::shell {

TclApi tcl{};

namespace {
[[noreturn]] void fail() { throw py::error_already_set(); }

// Every entry of `table` the shell calls, as the table of `v9` has it;
// false when one is missing.
bool load_table(const void* table, bool v9) {
    // After the magic and the hooks pointer, one function per slot.
    auto* entries = reinterpret_cast<void* const*>(static_cast<const char*>(table) + 2 * sizeof(void*));
    TclApi api{};
    api.v9 = v9;
    api.max_size = v9 ? std::numeric_limits<Tcl_Size>::max() : std::numeric_limits<int>::max();
    bool complete = true;
#define MOVARN_TCL_LOAD(name, slot, type) \
    complete &= (api.name = reinterpret_cast<FnPtr<type>>(entries[slot])) != nullptr;
#define MOVARN_TCL_LOAD2(name, slot8, type8, slot9, type9)                                       \
    if (v9)                                                                                      \
        complete &= (api.name##9 = reinterpret_cast<FnPtr<type9>>(entries[slot9])) != nullptr;   \
    else                                                                                         \
        complete &= (api.name##8 = reinterpret_cast<FnPtr<type8>>(entries[slot8])) != nullptr;
    MOVARN_TCL_COMMON(MOVARN_TCL_LOAD)
    MOVARN_TCL_SIZED(MOVARN_TCL_LOAD2)
#undef MOVARN_TCL_LOAD
#undef MOVARN_TCL_LOAD2
    if (!complete) return false;
    // The internal table (TclResetCancellation), when the library has one
    // of the same version: hooks->tclIntStubs, the second of its hooks.
    auto* hooks = *reinterpret_cast<void* const* const*>(static_cast<const char*>(table) + sizeof(void*));
    const void* internal = hooks ? hooks[1] : nullptr;
    if (internal && *static_cast<const int*>(internal) == (v9 ? TCL9_STUB_MAGIC : TCL8_STUB_MAGIC))
        api.int_stubs = reinterpret_cast<const void* const*>(static_cast<const char*>(internal) + 2 * sizeof(void*));
    tcl = api;
    return true;
}
}  // namespace

bool use_stubs_of(Tcl_Interp* interp) {
    static const void* in_use = nullptr;
    const void* stubs = reinterpret_cast<InterpHead*>(interp)->stub_table;
    const int magic = stubs ? *static_cast<const int*>(stubs) : 0;
    if (magic != TCL8_STUB_MAGIC && magic != TCL9_STUB_MAGIC) {
        PyErr_SetString(PyExc_RuntimeError, "the Tcl interpreter uses an incompatible stubs mechanism");
        return false;
    }
    if (in_use) {
        if (in_use == stubs) return true;
        PyErr_SetString(PyExc_RuntimeError, "a second Tcl library in one process is not supported");
        return false;
    }
    const bool v9 = magic == TCL9_STUB_MAGIC;
    // Slot 1 is Tcl_PkgRequireEx in both tables: the library confirms its
    // version and hands back the table it wants its callers to use.
    auto* require = reinterpret_cast<FnPtr<const char*(Tcl_Interp*, const char*, const char*, int, void*)>>(
        reinterpret_cast<void* const*>(static_cast<const char*>(stubs) + 2 * sizeof(void*))[1]);
    void* table = nullptr;
    const char* version = require ? require(interp, "Tcl", v9 ? "9.0" : "8.6", 0, &table) : nullptr;
    if (!version || !table || *static_cast<const int*>(table) != magic) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter is neither Tcl 8.6 nor Tcl 9");
        return false;
    }
    if (!load_table(table, v9)) {
        PyErr_SetString(PyExc_RuntimeError, "the Tcl library lacks a function the bridge needs");
        return false;
    }
    in_use = stubs;
    return true;
}

void reset_cancellation(Tcl_Interp* interp) {
    if (!tcl.int_stubs || !tcl.int_stubs[TCL_INT_RESET_CANCELLATION]) return;
    reinterpret_cast<int (*)(Tcl_Interp*, int)>(tcl.int_stubs[TCL_INT_RESET_CANCELLATION])(interp, 1);
}

// ---- Tcl to Python --------------------------------------------------------------
py::object str_of(Tcl_Obj* obj) {
    Tcl_Size len = 0;
    const char* s = Tcl_GetStringFromObj(obj, &len);
    // Most text is plain UTF-8; Tcl's own forms (C0 80 for NUL, surrogate
    // halves) fail that decoder and are read as UTF-16 from Tcl itself.
    if (PyObject* r = PyUnicode_DecodeUTF8(s, len, nullptr)) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) fail();
    PyErr_Clear();
    int byteorder = -1;  // little-endian, as x86-64 keeps it
    PyObject* r;
    if (tcl.v9) {  // 32-bit characters
        Tcl_Size units = 0;
        const std::int32_t* u = tcl.GetUnicodeFromObj9(obj, &units);
        r = PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(u), Py_ssize_t(units) * 4, "surrogatepass",
                                  &byteorder);
    } else {  // 16-bit, a character beyond the BMP as a surrogate pair
        int units = 0;
        const std::uint16_t* u = tcl.GetUnicodeFromObj8(obj, &units);
        r = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(u), Py_ssize_t(units) * 2, "surrogatepass",
                                  &byteorder);
    }
    if (!r) fail();
    return py::reinterpret_steal<py::object>(r);
}

// ---- Python to Tcl --------------------------------------------------------------
bool tcl_size_into(std::size_t n, const char* what, Tcl_Size& out) {
    if (n > std::size_t(tcl.max_size)) {
        PyErr_Format(PyExc_OverflowError, "%s is too long", what);
        return false;
    }
    out = Tcl_Size(n);
    return true;
}

Tcl_Size tcl_size(std::size_t n, const char* what) {
    Tcl_Size out = 0;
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
    const Tcl_Size count = tcl_size((size_t)n, PyTuple_Check(seq) ? "tuple" : "list");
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
    // Tcl's booleans are integers (Tcl_NewBooleanObj, a macro in Tcl 9).
    if (PyBool_Check(v)) return Tcl_NewWideIntObj(v == Py_True);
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
