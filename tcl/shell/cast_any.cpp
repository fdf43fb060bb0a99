// Interpreter.cast_any without a Python frame: the rule that reads a number
// out of text (cast_text, also the module function _bridge.cast_text), and
// the Tcl results it is applied to: text, the word tuples tkinter makes of
// Tcl lists, and Tcl's number objects.  Whatever else comes goes to the
// Python method it wraps (the native method's `ref`): Tcl_Obj values of
// other types (Tcl 9's abstract lists need the interpreter to split them),
// tuple subclasses, and objects of any type not named here.
#include "../common/runtime.hpp"
#include "native_method.hpp"

#include <cmath>
#include <cstring>
#include <new>

namespace movarn::shell {

// ---- the rule ---------------------------------------------------------------------
// A number is text written the way Python and Tcl both write a decimal
// number, and nothing else:
//     -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?
// an int when it has neither fraction nor exponent, else a float.  No
// space around it, no '+', no leading zeros, no 0x/0o/0b, no '_', no
// "inf"/"nan", a point only between digits.  "-0" is no int: no int is
// written so, and every int taken reads back as the very text (str()).
enum class Number { none, integer, real };

template <class C>
static bool is_digit(C c) {
    return c >= C('0') && c <= C('9');
}

template <class C>
static Number scan_number(const C* s, Py_ssize_t n) {
    Py_ssize_t i = 0;
    if (i < n && s[i] == C('-')) i++;
    if (i == n || !is_digit(s[i])) return Number::none;
    if (s[i] == C('0')) {
        i++;
        if (i < n && is_digit(s[i])) return Number::none;  // a leading zero
    } else {
        while (i < n && is_digit(s[i])) i++;
    }
    bool real = false;
    if (i < n && s[i] == C('.')) {
        const Py_ssize_t start = ++i;
        while (i < n && is_digit(s[i])) i++;
        if (i == start) return Number::none;
        real = true;
    }
    if (i < n && (s[i] == C('e') || s[i] == C('E'))) {
        i++;
        if (i < n && (s[i] == C('+') || s[i] == C('-'))) i++;
        const Py_ssize_t start = i;
        while (i < n && is_digit(s[i])) i++;
        if (i == start) return Number::none;
        real = true;
    }
    if (i != n) return Number::none;
    if (!real && n == 2 && s[0] == C('-') && s[1] == C('0')) return Number::none;  // "-0"
    return real ? Number::real : Number::integer;
}

// The text of an accepted number (ASCII by the rule) as a NUL-terminated
// char string, for CPython's parsers; numbers are short, so mostly on the
// stack.  No C++ exception: a failed allocation leaves c_str() null.
class AsciiCopy {
    char small_[64];
    char* p_ = small_;

  public:
    template <class C>
    AsciiCopy(const C* s, Py_ssize_t n) {
        if (n >= Py_ssize_t(sizeof small_) && !(p_ = static_cast<char*>(PyMem_Malloc(std::size_t(n) + 1)))) return;
        for (Py_ssize_t i = 0; i < n; i++) p_[i] = char(s[i]);
        p_[n] = '\0';
    }
    ~AsciiCopy() {
        if (p_ != small_) PyMem_Free(p_);
    }
    AsciiCopy(const AsciiCopy&) = delete;
    AsciiCopy& operator=(const AsciiCopy&) = delete;
    const char* c_str() const { return p_; }
};

// Up to 18 digits always fit a long long: no need for the general parser.
static PyObject* small_int(const char* s, Py_ssize_t n) {
    const bool negative = s[0] == '-';
    long long v = 0;
    for (Py_ssize_t i = negative; i < n; i++) v = v * 10 + (s[i] - '0');
    return PyLong_FromLongLong(negative ? -v : v);
}

template <class C>
static PyObject* number_of(PyObject* text, const C* s, Py_ssize_t n) {
    const Number kind = scan_number(s, n);
    if (kind == Number::none) return Py_NewRef(text);
    AsciiCopy ascii(s, n);
    if (!ascii.c_str()) return PyErr_NoMemory();
    if (kind == Number::integer) {
        if (n - (s[0] == C('-')) <= 18) return small_int(ascii.c_str(), n);
        PyObject* r = PyLong_FromString(ascii.c_str(), nullptr, 10);
        // More digits than Python converts (sys.set_int_max_str_digits):
        // the text stays text rather than failing the call.
        if (!r && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return Py_NewRef(text);
        }
        return r;
    }
    char* end = nullptr;
    const double d = PyOS_string_to_double(ascii.c_str(), &end, nullptr);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    // Beyond the largest double: neither language writes it, so text.
    if (end != ascii.c_str() + n || std::isinf(d)) return Py_NewRef(text);
    return PyFloat_FromDouble(d);
}

// `text` (any str: only its buffer is read) as int or float when the rule
// takes it, else `text` itself.  A new reference, or null with an error.
PyObject* cast_text(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return number_of(text, PyUnicode_1BYTE_DATA(text), n);
        case PyUnicode_2BYTE_KIND:
            return number_of(text, PyUnicode_2BYTE_DATA(text), n);
        default:
            return number_of(text, PyUnicode_4BYTE_DATA(text), n);
    }
}

PyObject* cast_text_function(PyObject*, PyObject* arg) {
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "cast_text() argument must be str, not %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    return cast_text(arg);
}

// ---- Tcl results ------------------------------------------------------------------
// Tcl's types whose values are numbers or booleans, named as Tcl 8.6 and
// Tcl 9 name them: such a Tcl_Obj is cast by its text.
static bool is_scalar_tcl_obj(PyObject* obj) {
    py::object name = steal(PyObject_GetAttrString(obj, "typename"));
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char* scalar : {"int", "double", "wideInt", "bignum", "boolean", "booleanString"})
        if (PyUnicode_CompareWithASCIIString(name.ptr(), scalar) == 0) return true;
    return false;
}

struct Caster {
    PyObject* interp;
    PyObject* fallback;  // the Python method: fallback(interp, value)
    PyTypeObject* tcl_obj;
};

static py::object cast_value(const Caster& c, PyObject* v);

// A tuple of the cast items.  Items are read from `t` unheld: a tuple
// cannot change, and its caller holds it for the whole call.
static py::object cast_tuple(const Caster& c, PyObject* t) {
    movarn::RecursionGuard guard(" while casting a Tcl result");
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    py::object out = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; i++)
        PyTuple_SET_ITEM(out.ptr(), i, cast_value(c, PyTuple_GET_ITEM(t, i)).release().ptr());
    return out;
}

// Taken here only what casts without running Python code, so that taking
// it natively cannot be told from the Python method: any str (only its
// buffer is read), and exact tuples, numbers, bytes, None and Tcl_Obj.
static py::object cast_value(const Caster& c, PyObject* v) {
    if (PyUnicode_Check(v)) return steal(cast_text(v));
    PyTypeObject* tp = Py_TYPE(v);
    if (tp == &PyTuple_Type) return cast_tuple(c, v);
    if (tp == &PyFloat_Type || tp == &PyLong_Type || tp == &PyBool_Type || tp == &PyBytes_Type || v == Py_None)
        return py::reinterpret_borrow<py::object>(v);
    if (tp == c.tcl_obj && is_scalar_tcl_obj(v)) {
        py::object text = steal(PyObject_Str(v));
        return steal(cast_text(text.ptr()));
    }
    return vcall(c.fallback, c.interp, v);
}

// Whether `interp.cast_any` is this very method bound to `interp`: then the
// items of a tuple may be cast here, where the Python method casts each
// through `self.cast_any`.
static bool casts_through(PyObject* self, PyObject* interp, PyObject* name) {
    py::object bound = steal(PyObject_GetAttr(interp, name));
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == self &&
           PyMethod_GET_SELF(bound.ptr()) == interp;
}

static PyObject* cast_any_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* fallback = reinterpret_cast<NativeMethod*>(self)->ref;
    if (nargs != 2 || (kwnames && PyTuple_GET_SIZE(kwnames))) return PyObject_Vectorcall(fallback, args, nargsf, kwnames);
    PyObject *interp = args[0], *value = args[1];
    // Every quick call casts its result, most often text: no more than the scan.
    if (PyUnicode_Check(value)) return cast_text(value);
    // The module (held by this method's type) and its state.
    PyObject* module = PyType_GetModuleByDef(Py_TYPE(self), &bridge_module_def);
    if (!module) return nullptr;
    const State& st = state_of(module);
    PyTypeObject* tp = Py_TYPE(value);
    const bool tuple = tp == &PyTuple_Type;
    if (!tuple && tp != reinterpret_cast<PyTypeObject*>(st.tcl_obj))
        return PyObject_Vectorcall(fallback, args, nargsf, kwnames);
    try {
        if (tuple && !casts_through(self, interp, st.cast_any_name))
            return PyObject_Vectorcall(fallback, args, nargsf, kwnames);
        const Caster c{interp, fallback, reinterpret_cast<PyTypeObject*>(st.tcl_obj)};
        return cast_value(c, value).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

static PyObject* cast_any_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* fallback;
    if (!no_keywords("CastAnyMethod", kwargs) || !PyArg_UnpackTuple(args, "CastAnyMethod", 1, 1, &fallback))
        return nullptr;
    return native_method_new(type, cast_any_call, fallback);
}

// help() and the manual read the wrapped method's own name and text.
static PyObject* cast_any_attr(PyObject* o, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<NativeMethod*>(o)->ref, static_cast<const char*>(name));
}
static PyObject* cast_any_wrapped(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<NativeMethod*>(o)->ref); }
static PyGetSetDef cast_any_getset[] = {{"__doc__", cast_any_attr, nullptr, nullptr, (void*)"__doc__"},
                                        {"__name__", cast_any_attr, nullptr, nullptr, (void*)"__name__"},
                                        {"__wrapped__", cast_any_wrapped, nullptr, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyType_Slot cast_any_slots[] = {MOVARN_NATIVE_METHOD_SLOTS(cast_any_new, cast_any_getset)};
PyType_Spec cast_any_method_spec = {"movarn.tcl._bridge.CastAnyMethod", sizeof(NativeMethod), 0, NATIVE_METHOD_FLAGS,
                                    cast_any_slots};

}  // namespace movarn::shell
