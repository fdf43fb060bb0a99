// Keyed lists from Tcl text (from_tcl, level by level or in one native
// pass) and back to Tcl (traversal, __tclobj__).
#include "tovrin.hpp"

#include "../shell/split.hpp"

#include <cstring>

namespace movarn::tovrin_mod {

// ---- from_tcl -------------------------------------------------------------------------
// `import movarn.tcl`, as a function body does it: the top-level package.
static py::object import_package(const Call& c) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* found = builtins ? PyDict_GetItemWithError(builtins, c.name(N_import).ptr()) : nullptr;
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw_error();
    }
    // Held for the call: a hook may take itself out of builtins while it runs.
    py::object imp = borrow(found);
    PyObject* name = c.name(N_movarn_tcl).ptr();
    if (imp.ptr() == c.ref(R_import).ptr())
        return steal(PyImport_ImportModuleLevelObject(name, c.fn->globals, Py_None, Py_None, 0));
    py::object zero = steal(PyLong_FromLong(0));
    PyObject* args[] = {name, c.fn->globals, Py_None, Py_None, zero.ptr()};
    return steal(PyObject_Vectorcall(imp.ptr(), args, 5, nullptr));
}

// movarn.tcl.cast_list(value)
static py::object cast_list(const Call& c, py::handle top, py::handle value) {
    py::object pkg = steal(PyObject_GetAttr(top.ptr(), c.name(N_tcl).ptr()));
    py::object f = steal(PyObject_GetAttr(pkg.ptr(), c.name(N_cast_list).ptr()));
    return vcall(f, value);
}

// ---- from_tcl in one native pass -------------------------------------------------------
// What from_tcl_do below does by splitting every level's text again through
// the package's cast_list, done on the text's own buffer: elements and
// pairs are found where they lie, and only keys, leaves and keyed lists are
// made.  Taken only while that gives the very same keyed list: cast_list
// splits text exactly as split.hpp does (the package says so), the class
// and the methods the slow way calls are our own, and no key comes twice
// in a level (the slow way keeps the last value at the first place).
// Anything else makes the whole reading start over the slow way; nothing
// has been stored anywhere by then.
namespace fast {

enum class Got { keyed_list, leaf, give_up };

struct Text {  // a run of a str's characters
    PyObject* owner;
    Py_ssize_t start, size;
};

template <class F>
static auto with_units(const Text& t, F&& f) {
    switch (PyUnicode_KIND(t.owner)) {
        case PyUnicode_1BYTE_KIND: return f(PyUnicode_1BYTE_DATA(t.owner) + t.start);
        case PyUnicode_2BYTE_KIND: return f(PyUnicode_2BYTE_DATA(t.owner) + t.start);
        default: return f(PyUnicode_4BYTE_DATA(t.owner) + t.start);
    }
}

class Reader {
    const Call& c;
    std::vector<std::uint32_t> buf;
    std::vector<py::object> held;  // collapsed elements, the owners of their Text

    // The element as split_list gives it: where it lies in the text, or its collapsed copy.
    template <class C>
    Text element(const Text& t, const C* s, const split::Element& e) {
        if (e.literal) return Text{t.owner, t.start + (Py_ssize_t)e.start, (Py_ssize_t)e.size};
        split::collapse(s + e.start, e.size, buf);
        held.push_back(steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf.data(), (Py_ssize_t)buf.size())));
        return Text{held.back().ptr(), 0, PyUnicode_GET_LENGTH(held.back().ptr())};
    }
    static py::object str_of(const Text& t) {
        return steal(PyUnicode_Substring(t.owner, t.start, t.start + t.size));
    }

    // The text split into exactly two elements, as a pair of a keyed list.
    bool pair(const Text& t, Text& key, Text& value) {
        return with_units(t, [&](auto* s) {
            std::size_t q = 0, n = (std::size_t)t.size;
            split::Element k{}, v{}, extra{};
            split::Error err;
            if (!split::find_element(s, n, q, k, err) || !split::find_element(s, n, q, v, err) ||
                split::find_element(s, n, q, extra, err) || err.what != split::Failure::none)
                return false;
            key = element(t, s, k);
            value = element(t, s, v);
            return true;
        });
    }

    // super().__setitem__(key, value): dict's own (applies() made sure).
    static void store(py::handle out, py::handle key, py::handle value) {
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
    }

  public:
    explicit Reader(const Call& call) : c(call) {}

    // The text as a keyed list into `out`; a leaf where the slow way finds
    // one below the top.
    Got read(const Text& t, bool nested, int depth, py::object& out) {
        if (depth > 64) return Got::give_up;  // deep nesting: the slow way guards its recursion
        std::vector<std::pair<py::object, Text>> pairs;
        py::object seen;  // the keys so far, made at the second pair: most levels have one
        bool repeated = false, dotted = false;
        bool split_ok = with_units(t, [&](auto* s) {
            std::size_t p = 0, n = (std::size_t)t.size;
            split::Element e{};
            split::Error err;
            while (split::find_element(s, n, p, e, err)) {
                Text kt, vt;
                if (!pair(element(t, s, e), kt, vt)) return false;
                py::object key = str_of(kt);
                if (pairs.size() == 1) {
                    seen = steal(PyDict_New());
                    if (PyDict_SetItem(seen.ptr(), pairs[0].first.ptr(), Py_None) < 0) throw_error();
                }
                if (seen && PyDict_SetDefault(seen.ptr(), key.ptr(), Py_None) == nullptr) throw_error();
                if (seen && (std::size_t)PyDict_GET_SIZE(seen.ptr()) != pairs.size() + 1) {
                    repeated = true;  // the slow way keeps the last value at the first place
                    return false;
                }
                dotted = dotted || PyUnicode_FindChar(key.ptr(), '.', 0, kt.size, 1) != -1;
                pairs.emplace_back(std::move(key), vt);
            }
            return err.what == split::Failure::none;
        });
        if (!split_ok) return nested && !repeated ? Got::leaf : Got::give_up;
        out = new_tovrin(c);
        for (auto& [key, vt] : pairs) {
            py::object value;
            Got got = read(vt, true, depth + 1, value);
            if (got == Got::give_up) return got;
            if (got == Got::leaf) value = str_of(vt);
            // A dotted key makes or extends levels, and later keys may meet
            // them: the level's own item assignment does that.
            if (dotted)
                setitem_do(c, out, key, value);
            else
                store(out, key, value);
        }
        return Got::keyed_list;
    }
};

// Whether the reading above gives what from_tcl_do gives for `string`,
// checked once per keyed list (see above).
static bool applies(const Call& c, py::handle top, py::handle string) {
    if (!PyUnicode_CheckExact(string.ptr())) return false;
    py::object cls = c.global(N_Tovrin);
    auto* tp = (PyTypeObject*)cls.ptr();
    if (!plain_class(c, cls) || type_lookup(tp, c.name(N_setitem).ptr()) != c.ref(R_setitem).ptr()) return false;
    // super().__init__() and super().__setitem__() are dict's: no Python
    // code runs while the keyed lists are made.
    py::object cell_cls = class_of_cell(c);
    if (!super_is_dict_for(tp, cell_cls.ptr(), c.name(N_init).ptr()) ||
        !super_is_dict_for(tp, cell_cls.ptr(), c.name(N_setitem).ptr()))
        return false;
    py::object from_tcl = steal(PyObject_GetAttr(cls.ptr(), c.name(N_from_tcl).ptr()));
    if (from_tcl.ptr() != c.ref(R_from_tcl).ptr()) return false;
    // Leaves are str: neither keyed-list objects of Tcl nor keyed lists themselves.
    py::object tcl_obj = c.global(N_Tcl_Obj);
    if (!PyType_Check(tcl_obj.ptr()) || Py_TYPE(tcl_obj.ptr()) != &PyType_Type ||
        PyType_IsSubtype(&PyUnicode_Type, (PyTypeObject*)tcl_obj.ptr()) ||
        PyType_IsSubtype(tp, (PyTypeObject*)tcl_obj.ptr()) || is_tovrin(c, string))
        return false;
    // The package's cast_list splits text as split.hpp does.
    py::object pkg = steal(PyObject_GetAttr(top.ptr(), c.name(N_tcl).ptr()));
    py::object f = steal(PyObject_GetAttr(pkg.ptr(), c.name(N_cast_list).ptr()));
    if (std::strcmp(Py_TYPE(f.ptr())->tp_name, "movarn.tcl._bridge.DefaultCall") != 0) return false;
    py::object says = steal(PyObject_CallMethod(f.ptr(), "_splits_text_as_tcl", nullptr));
    return says.ptr() == Py_True;
}

}  // namespace fast

// `nested`: a value of an outer level, tried as a keyed list; empty when it
// is a leaf (dict() refused its elements: the ValueError that the outer
// level catches).
Opt from_tcl_do(const Call& c, py::handle string, bool nested) {
    RecursionGuard guard(" while reading a keyed list");
    py::object top = import_package(c);
    if (!nested && fast::applies(c, top, string)) {
        py::object klist;
        fast::Reader reader(c);
        if (reader.read(fast::Text{string.ptr(), 0, PyUnicode_GET_LENGTH(string.ptr())}, false, 0, klist) ==
            fast::Got::keyed_list)
            return klist;
    }
    py::object elements = cast_list(c, top, string);
    py::object pairs = steal(PyList_New(0));
    py::object it = steal(PyObject_GetIter(elements.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object element = py::reinterpret_steal<py::object>(raw);
        if (PyList_Append(pairs.ptr(), cast_list(c, top, element).ptr()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
    py::object dsc = steal(PyDict_New());
    if (!merge_pairs(dsc, pairs, nested, false)) return std::nullopt;
    for (auto& [key, value] : items_of(dsc)) {
        if (is_tovrin(c, value)) continue;
        Opt sub;
        try {
            py::object f = steal(PyObject_GetAttr(c.global(N_Tovrin).ptr(), c.name(N_from_tcl).ptr()));
            sub = f.ptr() == c.ref(R_from_tcl).ptr() ? from_tcl_do(c, value, true) : vcall(f, value);
        } catch (py::error_already_set& e) {
            // A value that Tcl cannot split as a list (an unbalanced brace or
            // quote) is no keyed list either: it stays a leaf too.
            if (!e.matches(PyExc_ValueError) && !e.matches(c.ref(R_TclError))) throw;
        }
        if (sub && PyDict_SetItem(dsc.ptr(), key.ptr(), sub->ptr()) < 0) throw_error();
    }
    py::object klist = new_tovrin(c);
    call_update(c, klist, dsc);
    return klist;
}

// ---- traversal --------------------------------------------------------------------------
// key + "." + subkey for every subkey of a nested level.
static void extend_joined(const Call& c, py::handle out, py::handle key, py::handle subs, bool pairs) {
    py::object it = steal(PyObject_GetIter(subs.ptr()));
    py::object prefix;  // key + ".", once per key when that cannot differ
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        py::object sub = item, subvalue;
        if (pairs) std::tie(sub, subvalue) = unpack2(item);
        py::object left;
        if (prefix) {
            left = prefix;
        } else {
            left = steal(PyNumber_Add(key.ptr(), c.name(N_dot).ptr()));
            if (PyUnicode_CheckExact(key.ptr())) prefix = left;
        }
        py::object full = steal(PyNumber_Add(left.ptr(), sub.ptr()));
        py::object entry = pairs ? steal(PyTuple_Pack(2, full.ptr(), subvalue.ptr())) : full;
        if (PyList_Append(out.ptr(), entry.ptr()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
}

static py::object walk(const Call& c, py::handle self, bool pairs) {
    RecursionGuard guard(" while walking a keyed list");
    py::object out = steal(PyList_New(0));
    py::object items = vcall_method(self, c.name(N_items));
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto [key, value] = unpack2(item);
        if (is_tovrin(c, value)) {
            py::object subs = pairs ? call_walk(c, value, N_all_items, R_all_items, all_items_do)
                                    : call_walk(c, value, N_all_keys, R_all_keys, all_keys_do);
            extend_joined(c, out, key, subs, pairs);
        } else {
            py::object entry = pairs ? steal(PyTuple_Pack(2, key.ptr(), value.ptr())) : key;
            if (PyList_Append(out.ptr(), entry.ptr()) < 0) throw_error();
        }
    }
    if (PyErr_Occurred()) throw_error();
    return out;
}

py::object all_keys_do(const Call& c, py::handle self) { return walk(c, self, false); }
py::object all_items_do(const Call& c, py::handle self) { return walk(c, self, true); }

py::object tclobj_impl(Call& c) {
    py::object pairs = steal(PyList_New(0));
    py::object items = vcall_method(c[0], c.name(N_items));
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto [key, value] = unpack2(item);
        py::object pair = steal(PyTuple_Pack(2, key.ptr(), value.ptr()));
        if (PyList_Append(pairs.ptr(), pair.ptr()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
    return vcall(c.global(N_tclobj), pairs);
}

}  // namespace movarn::tovrin_mod
