// split_list and cast_list: Tcl's list parsing run on the Python string's
// own buffer, in its own width, so text with NUL splits as Tcl splits it.
#include "../shell/split.hpp"
#include "bridge.hpp"
#include "native_method.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace movarn::shell {

// How many bytes Tcl's UTF-8 gives a character: a NUL is C0 80, a byte
// that is no UTF-8 stays one byte.
static std::size_t tcl_utf8_length(std::uint32_t c) {
    if (c == 0) return 2;
    if (split::is_raw_byte(c)) return 1;
    if (split::is_lone_surrogate(c)) return 3;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

// A literal element of the source string: an ASCII source gives ASCII
// pieces, copied without the search for the widest character.
template <class C>
static PyObject* piece(int kind, bool ascii, const C* s, std::size_t n) {
    if constexpr (sizeof(C) == 1) {
        if (ascii) {
            PyObject* r = PyUnicode_New((Py_ssize_t)n, 127);
            if (r) std::memcpy(PyUnicode_1BYTE_DATA(r), s, n);
            return r;
        }
    }
    return PyUnicode_FromKindAndData(kind, s, (Py_ssize_t)n);
}

// The elements found so far: most lists are short, so the first few live
// on the stack.
class Items {
    PyObject* small_[16];
    std::vector<PyObject*> big_;
    std::size_t n_ = 0;

  public:
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
        for (std::size_t i = 0; i < n_; i++) Py_DECREF(at(i));
    }
    PyObject*& at(std::size_t i) { return i < 16 ? small_[i] : big_[i - 16]; }
    void push_back(py::object o) {
        if (n_ >= 16) big_.push_back(nullptr);
        at(n_++) = o.release().ptr();
    }
    // A tuple that takes the references over.
    py::object take_tuple() {
        py::object out = steal(PyTuple_New((Py_ssize_t)n_));
        for (std::size_t i = 0; i < n_; i++) PyTuple_SET_ITEM(out.ptr(), (Py_ssize_t)i, at(i));
        n_ = 0;
        return out;
    }
};

// Units of text that came as bytes (see decode_tcl_bytes) as str, as
// tkinter reads the bytes Tcl makes of them: a byte that is no UTF-8 as its
// surrogate escape; a lone surrogate half as the escapes of its three bytes,
// unless a high and a low half meet, which make their character.
static PyObject* str_of_raw_units(const std::uint32_t* s, std::size_t n) {
    std::vector<std::uint32_t> text;
    text.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        const std::uint32_t c = s[i];
        if (split::is_raw_byte(c)) {
            text.push_back(0xDC00 | (c - split::RAW_BYTE));
        } else if (!split::is_lone_surrogate(c)) {
            text.push_back(c);
        } else {
            const std::uint32_t half = c - split::LONE_SURROGATE;
            const std::uint32_t next = i + 1 < n && split::is_lone_surrogate(s[i + 1]) ? s[i + 1] - split::LONE_SURROGATE : 0;
            if (half <= 0xDBFF && next >= 0xDC00) {
                text.push_back(0x10000 + ((half - 0xD800) << 10) + (next - 0xDC00));
                i++;
            } else {
                for (std::uint32_t byte : {0xEDu, 0x80u | ((half >> 6) & 0x3F), 0x80u | (half & 0x3F)})
                    text.push_back(0xDC00 | byte);
            }
        }
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), (Py_ssize_t)text.size());
}

// Raw: the units came from bytes and may hold bytes that are no UTF-8.
template <bool Raw, class C>
static py::object split_units(const State& st, int kind, bool ascii, const C* s, std::size_t n) {
    Items items;
    std::size_t p = 0;
    split::Element e{};
    split::Error err;
    std::vector<std::uint32_t> buf;
    while (split::find_element(s, n, p, e, err)) {
        if (e.literal) {
            if constexpr (Raw)
                items.push_back(steal(str_of_raw_units(s + e.start, e.size)));
            else
                items.push_back(steal(piece(kind, ascii, s + e.start, e.size)));
        } else {
            split::collapse(s + e.start, e.size, buf, st.tcl9 ? split::Rules::tcl9 : split::Rules::tcl86);
            if constexpr (Raw)
                items.push_back(steal(str_of_raw_units(buf.data(), buf.size())));
            else
                items.push_back(
                    steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf.data(), (Py_ssize_t)buf.size())));
        }
    }
    if (err.what != split::Failure::none) {
        py::object junk = py::str("");
        if (err.what == split::Failure::junk_after_brace || err.what == split::Failure::junk_after_quote) {
            std::size_t end = split::junk_end(s, n, err.junk, tcl_utf8_length);
            if constexpr (Raw)
                junk = steal(str_of_raw_units(s + err.junk, end - err.junk));
            else
                junk = steal(PyUnicode_FromKindAndData(kind, s + err.junk, (Py_ssize_t)(end - err.junk)));
        }
        const char* fmt = err.what == split::Failure::brace   ? "unmatched open brace in list"
                          : err.what == split::Failure::quote ? "unmatched open quote in list"
                          : err.what == split::Failure::junk_after_brace
                              ? "list element in braces followed by \"%U\" instead of space"
                              : "list element in quotes followed by \"%U\" instead of space";
        py::object message = steal(PyUnicode_FromFormat(fmt, junk.ptr()));
        PyErr_SetObject(st.error_class, message.ptr());
        throw_error();
    }
    return items.take_tuple();
}

static py::object split_str(const State& st, PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return split_units<false>(st, PyUnicode_1BYTE_KIND, PyUnicode_IS_ASCII(s), PyUnicode_1BYTE_DATA(s),
                                      (std::size_t)n);
        case PyUnicode_2BYTE_KIND:
            return split_units<false>(st, PyUnicode_2BYTE_KIND, false, PyUnicode_2BYTE_DATA(s), (std::size_t)n);
        default:
            return split_units<false>(st, PyUnicode_4BYTE_KIND, false, PyUnicode_4BYTE_DATA(s), (std::size_t)n);
    }
}

// ---- bytes: Tcl's own UTF-8 -------------------------------------------------------
// Bytes are the text Tcl itself would split, in Tcl's UTF-8: C0 80 is a
// NUL, a surrogate pair written as two three-byte sequences (CESU-8) is the
// character beyond the BMP it makes, and a byte that starts no UTF-8
// character is kept as itself (RAW_BYTE + the byte): Tcl reads it as a
// character after a backslash, tkinter reads it back as a surrogate escape.
// A surrogate half alone is Tcl's character, bytes to tkinter.
static bool is_trail(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (as Python's strict
// decoder takes it), or 0.
static std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
    const unsigned char b = p[0];
    if (b >= 0xC2 && b <= 0xDF) return avail >= 2 && is_trail(p[1]) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (avail < 3 || !is_trail(p[1]) || !is_trail(p[2])) return 0;
        if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (b == 0xED && p[1] > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (avail < 4 || !is_trail(p[1]) || !is_trail(p[2]) || !is_trail(p[3])) return 0;
        if (b == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (b == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

// A surrogate half written as a three-byte sequence, high (A0-AF) or low
// (B0-BF) as `second_lo` says; its value, or 0.
static std::uint32_t surrogate_at(const unsigned char* p, std::size_t avail, unsigned char second_lo) {
    if (avail < 3 || p[0] != 0xED || p[1] < second_lo || p[1] > second_lo + 0x0F || !is_trail(p[2])) return 0;
    return 0xD000u | (std::uint32_t(p[1] & 0x3F) << 6) | std::uint32_t(p[2] & 0x3F);
}

static void decode_tcl_bytes(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& out) {
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            i++;
        } else if (b == 0xC0 && i + 1 < n && p[i + 1] == 0x80) {
            out.push_back(0);
            i += 2;
        } else if (std::uint32_t high = surrogate_at(p + i, n - i, 0xA0),
                   low = high ? surrogate_at(p + i + 3, n - i - 3, 0xB0) : 0;
                   high && low) {
            out.push_back(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
            i += 6;
        } else if (std::uint32_t half = high ? high : surrogate_at(p + i, n - i, 0xB0)) {
            out.push_back(split::LONE_SURROGATE + half);
            i += 3;
        } else if (std::size_t len = utf8_sequence(p + i, n - i)) {
            std::uint32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            for (std::size_t k = 1; k < len; k++) c = (c << 6) | (p[i + k] & 0x3F);
            out.push_back(c);
            i += len;
        } else {
            out.push_back(split::RAW_BYTE + b);
            i++;
        }
    }
}

static py::object split_bytes(const State& st, PyObject* bytes) {
    std::vector<std::uint32_t> units;
    decode_tcl_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes)),
                     (std::size_t)PyBytes_GET_SIZE(bytes), units);
    return split_units<true>(st, PyUnicode_4BYTE_KIND, false, units.data(), units.size());
}

template <class F>
static PyObject* guard(F&& f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

PyObject* split_list_function(PyObject* module, PyObject* arg) {
    return guard([&]() -> py::object {
        if (!PyUnicode_Check(arg)) {
            PyErr_Format(PyExc_TypeError, "split_list() argument must be str, not %.200s", Py_TYPE(arg)->tp_name);
            throw_error();
        }
        return split_str(state_of(module), arg);
    });
}

// cast_list: text (str, bytes) split as Tcl splits it into a tuple of str;
// a Tcl_Obj split by Tcl itself through `interp.tk.splitlist` when there is
// an interpreter (its elements keep their types), else by its string; a
// tuple or list taken as already split (its Tcl_Obj items as their
// strings); a number a one-element list.
static py::object cast_list(const State& st, PyObject* interp, PyObject* value) {
    if (PyUnicode_Check(value)) return split_str(st, value);
    if (PyBytes_Check(value)) return split_bytes(st, value);
    int is_obj = PyObject_IsInstance(value, st.tcl_obj);
    if (is_obj < 0) throw_error();
    py::object split_obj;
    if (is_obj) {
        if (!interp) return split_str(st, steal(PyObject_Str(value)).ptr());
        py::object tk = steal(PyObject_GetAttrString(interp, "tk"));
        split_obj = steal(PyObject_CallMethod(tk.ptr(), "splitlist", "O", value));
        value = split_obj.ptr();
    }
    {
        {
            if (!(PyTuple_Check(value) || PyList_Check(value))) goto other;
            // The items as they are now, in a tuple of their own (an exact
            // tuple is its own snapshot); the Tcl_Obj items become their
            // strings in a new tuple, never in the caller's.
            py::object items = steal(PySequence_Tuple(value));
            const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
            py::object out;
            for (Py_ssize_t i = 0; i < n; i++) {
                PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
                if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(st.tcl_obj)) continue;
                if (!out) {
                    out = steal(PyTuple_New(n));
                    for (Py_ssize_t k = 0; k < n; k++)
                        PyTuple_SET_ITEM(out.ptr(), k, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), k)));
                }
                PyObject* text = PyObject_Str(item);
                if (!text) throw_error();
                PyObject* was = PyTuple_GET_ITEM(out.ptr(), i);
                PyTuple_SET_ITEM(out.ptr(), i, text);
                Py_DECREF(was);
            }
            return out ? out : items;
        }
    }
other:
    if (PyLong_Check(value) || PyFloat_Check(value)) return steal(PyTuple_Pack(1, value));
    PyErr_Format(PyExc_TypeError, "cannot use %s as a Tcl list", Py_TYPE(value)->tp_name);
    throw_error();
}

PyObject* cast_list_function(PyObject* module, PyObject* value) {
    return guard([&]() -> py::object { return cast_list(state_of(module), nullptr, value); });
}

// Interpreter.cast_list as a method without a Python frame (see
// native_method.hpp); it holds the module, for its state.
static PyObject* cast_list_method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_Format(PyExc_TypeError, "cast_list() takes exactly one argument (%zd given)", nargs - 1);
        return nullptr;
    }
    auto* m = reinterpret_cast<NativeMethod*>(self);
    return guard([&]() -> py::object { return cast_list(state_of(m->ref), args[0], args[1]); });
}
static PyObject* cast_list_method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!no_keywords("CastListMethod", kwargs) || !no_positional("CastListMethod", args)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &bridge_module_def);
    if (!module) return nullptr;
    return native_method_new(type, cast_list_method_call, module);
}
static const char CAST_LIST_DOC[] =
    "Split a Tcl list into a tuple of its elements.\n\n"
    "``str`` and ``bytes`` are split exactly as Tcl splits them (a NUL is an\n"
    "ordinary character) into ``str`` elements; a ``Tcl_Obj`` is split by Tcl\n"
    "(``tk.splitlist``); ``tuple`` and ``list`` are taken as already split, with\n"
    "``Tcl_Obj`` items as their strings; numbers are one-element lists.\n"
    "``TclError`` for text that is no list, ``TypeError`` for anything else.";
static PyObject* cast_list_method_doc(PyObject*, void*) { return PyUnicode_FromString(CAST_LIST_DOC); }
static PyObject* cast_list_method_name(PyObject*, void*) { return PyUnicode_FromString("cast_list"); }
static PyGetSetDef cast_list_method_getset[] = {{"__doc__", cast_list_method_doc, nullptr, nullptr, nullptr},
                                                {"__name__", cast_list_method_name, nullptr, nullptr, nullptr},
                                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyType_Slot cast_list_method_slots[] = {MOVARN_NATIVE_METHOD_SLOTS(cast_list_method_new, cast_list_method_getset)};
PyType_Spec cast_list_method_spec = {"movarn.tcl._bridge.CastListMethod", sizeof(NativeMethod), 0, NATIVE_METHOD_FLAGS,
                                     cast_list_method_slots};

}  // namespace movarn::shell

namespace movarn::shell {

// ---- the package's conversions: the default interpreter's, fast -----------------
// `(_default or default()).<name>(value)` over the package's globals, made
// callable without a Python frame: Tovrin.from_tcl calls the package's
// cast_list once per level and element.
struct DefaultCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* globals;
    PyObject* name;
    PyObject* doc;
    PyObject* default_name;  // "_default", "default": interned once
    PyObject* factory_name;
    // The package's own default(), for its cast_list (or null): see alone().
    PyObject* factory;
    PyObject* class_name;  // "Interpreter"
};

// `_default or default()`: the interpreter object a call goes to.
static PyObject* default_interp(DefaultCall* d) {
    PyObject* interp = PyDict_GetItemWithError(d->globals, d->default_name);
    if (interp && interp != Py_None) return Py_NewRef(interp);
    if (PyErr_Occurred()) return nullptr;
    PyObject* factory = PyDict_GetItemWithError(d->globals, d->factory_name);
    if (!factory) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'default' is not defined");
        return nullptr;
    }
    // Held while it runs: it may rebind the global that holds it.
    py::object held = py::reinterpret_borrow<py::object>(factory);
    return PyObject_CallNoArgs(held.ptr());
}

// Whether a call may be answered without the default interpreter, which
// does not exist yet: while `default` is still the package's own factory and
// the class it makes (`Interpreter`) has this module's CastListMethod as the
// member, the interpreter it would make splits a value that is no Tcl_Obj
// without touching Tcl, so cast_list of text and sequences starts no Tcl.
// 1 yes, 0 no, -1 with an error.
static int alone(DefaultCall* d) {
    if (!d->factory) return 0;
    PyObject* interp = PyDict_GetItemWithError(d->globals, d->default_name);
    if (interp && interp != Py_None) return 0;
    if (PyErr_Occurred()) return -1;
    PyObject* factory = PyDict_GetItemWithError(d->globals, d->factory_name);
    if (factory != d->factory) return PyErr_Occurred() ? -1 : 0;
    PyObject* cls = PyDict_GetItemWithError(d->globals, d->class_name);
    if (!cls) return PyErr_Occurred() ? -1 : 0;
    // Held while its member is looked up, which may run Python code.
    py::object held = py::reinterpret_borrow<py::object>(cls);
    PyObject* member = PyObject_GetAttr(held.ptr(), d->name);
    if (!member) return -1;
    const bool ours = Py_TYPE(member)->tp_new == cast_list_method_new;
    Py_DECREF(member);
    return ours;
}

static PyObject* default_call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // interp.<name>(*args): the method call looks the name up on the class
    // first and makes no bound method when the class has it as a method.
    auto* d = reinterpret_cast<DefaultCall*>(self);
    if (d->factory && PyVectorcall_NARGS(nargsf) == 1 && !(kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyObject* module = PyType_GetModuleByDef(Py_TYPE(self), &bridge_module_def);
        if (!module) return nullptr;
        const State& st = state_of(module);
        // Asked first: an isinstance check may run Python code, which may
        // make the default interpreter.
        const int is_obj = PyObject_IsInstance(args[0], st.tcl_obj);
        if (is_obj < 0) return nullptr;
        const int without = is_obj ? 0 : alone(d);
        if (without < 0) return nullptr;
        if (without) return guard([&]() -> py::object { return cast_list(st, nullptr, args[0]); });
    }
    PyObject* i = default_interp(d);
    if (!i) return nullptr;
    py::object interp = py::reinterpret_steal<py::object>(i);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf), total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* small[8];
    std::vector<PyObject*> big;
    PyObject** all = small;
    if (total + 1 > 8) {
        big.resize((std::size_t)total + 1);
        all = big.data();
    }
    all[0] = interp.ptr();
    for (Py_ssize_t k = 0; k < total; k++) all[k + 1] = args[k];
    return PyObject_VectorcallMethod(d->name, all, (std::size_t)nargs + 1, kwnames);
}

static PyObject* default_call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *globals, *name, *doc = Py_None, *factory = Py_None;
    static const char* names[] = {"globals", "name", "doc", "factory", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!U|O$O:DefaultCall", const_cast<char**>(names), &PyDict_Type,
                                     &globals, &name, &doc, &factory))
        return nullptr;
    auto* d = reinterpret_cast<DefaultCall*>(type->tp_alloc(type, 0));
    if (!d) return nullptr;
    d->vectorcall = default_call_vectorcall;
    d->globals = Py_NewRef(globals);
    d->name = Py_NewRef(name);
    d->doc = Py_NewRef(doc);
    d->default_name = PyUnicode_InternFromString("_default");
    d->factory_name = PyUnicode_InternFromString("default");
    d->factory = factory == Py_None ? nullptr : Py_NewRef(factory);
    d->class_name = PyUnicode_InternFromString("Interpreter");
    if (!d->default_name || !d->factory_name || !d->class_name) {
        Py_DECREF(d);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(d);
}
static int default_call_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* d = reinterpret_cast<DefaultCall*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(d->globals);
    Py_VISIT(d->name);
    Py_VISIT(d->doc);
    Py_VISIT(d->default_name);
    Py_VISIT(d->factory_name);
    Py_VISIT(d->factory);
    Py_VISIT(d->class_name);
    return 0;
}
static int default_call_clear(PyObject* o) {
    auto* d = reinterpret_cast<DefaultCall*>(o);
    Py_CLEAR(d->globals);
    Py_CLEAR(d->name);
    Py_CLEAR(d->doc);
    Py_CLEAR(d->default_name);
    Py_CLEAR(d->factory_name);
    Py_CLEAR(d->factory);
    Py_CLEAR(d->class_name);
    return 0;
}
static void default_call_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    default_call_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
// Whether a call with a str splits it exactly as split_list does: the
// default interpreter's method is this module's CastListMethod, found on its
// class.  Tovrin.from_tcl asks once per keyed list and then reads the whole
// text natively.  Makes the default interpreter when there is none and a
// call would.
static PyObject* default_call_splits_text(PyObject* self, PyObject*) {
    auto* d = reinterpret_cast<DefaultCall*>(self);
    int without = alone(d);
    if (without) return without < 0 ? nullptr : Py_NewRef(Py_True);
    PyObject* i = default_interp(d);
    if (!i) return nullptr;
    py::object interp = py::reinterpret_steal<py::object>(i);
    py::object member = py::reinterpret_steal<py::object>(PyObject_GetAttr(interp.ptr(), d->name));
    if (!member) return nullptr;
    // A CastListMethod binds to the instance as a method of it; one that the
    // instance holds itself (or any other callable) is no method of its class.
    PyObject* m = member.ptr();
    bool ours = PyMethod_Check(m) && PyMethod_GET_SELF(m) == interp.ptr() &&
                Py_TYPE(PyMethod_GET_FUNCTION(m))->tp_new == cast_list_method_new;
    return PyBool_FromLong(ours);
}
static PyMethodDef default_call_methods[] = {
    {"_splits_text_as_tcl", default_call_splits_text, METH_NOARGS,
     "Whether str arguments are split exactly as Tcl splits them, by this module."},
    {nullptr, nullptr, 0, nullptr}};

static PyObject* default_call_repr(PyObject* o) {
    return PyUnicode_FromFormat("<movarn.tcl.%U of the default interpreter>", reinterpret_cast<DefaultCall*>(o)->name);
}
static PyObject* default_call_get_doc(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<DefaultCall*>(o)->doc); }
static PyObject* default_call_get_name(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<DefaultCall*>(o)->name); }
static PyGetSetDef default_call_getset[] = {{"__doc__", default_call_get_doc, nullptr, nullptr, nullptr},
                                            {"__name__", default_call_get_name, nullptr, nullptr, nullptr},
                                            {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyMemberDef default_call_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(DefaultCall, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
static PyType_Slot default_call_slots[] = {{Py_tp_new, (void*)default_call_new},
                                           {Py_tp_dealloc, (void*)default_call_dealloc},
                                           {Py_tp_traverse, (void*)default_call_traverse},
                                           {Py_tp_clear, (void*)default_call_clear},
                                           {Py_tp_call, (void*)PyVectorcall_Call},
                                           {Py_tp_repr, (void*)default_call_repr},
                                           {Py_tp_getset, default_call_getset},
                                           {Py_tp_members, default_call_members},
                                           {Py_tp_methods, default_call_methods},
                                           {0, nullptr}};
PyType_Spec default_call_spec = {"movarn.tcl._bridge.DefaultCall", sizeof(DefaultCall), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                                 default_call_slots};

}  // namespace movarn::shell
