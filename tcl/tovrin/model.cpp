// The keyed list as a mapping: dotted keys, super(), item operations,
// dict(), construction and update.
#include "tovrin.hpp"

namespace movarn::tovrin_mod {

// ---- keys --------------------------------------------------------------------
// "." in key
static bool has_dot(const Call& c, py::handle key) {
    PyObject* k = key.ptr();
    if (PyUnicode_CheckExact(k)) {
        Py_ssize_t i = PyUnicode_FindChar(k, '.', 0, PyUnicode_GET_LENGTH(k), 1);
        if (i == -2) throw_error();
        return i >= 0;
    }
    int r = PySequence_Contains(k, c.name(N_dot).ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// a, b = seq
std::pair<py::object, py::object> unpack2(py::handle seq) {
    PyObject* s = seq.ptr();
    if ((PyTuple_CheckExact(s) || PyList_CheckExact(s)) && PySequence_Fast_GET_SIZE(s) == 2)
        return {borrow(PySequence_Fast_GET_ITEM(s, 0)), borrow(PySequence_Fast_GET_ITEM(s, 1))};
    PyObject* it = PyObject_GetIter(s);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !iterable(s))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(s)->tp_name);
        throw_error();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object out[2];
    for (int i = 0; i < 2; i++) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw_error();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw_error();
    return {out[0], out[1]};
}

// first, rest = key.split(".", 1)
static std::pair<py::object, py::object> split_key(const Call& c, py::handle key) {
    PyObject* k = key.ptr();
    if (PyUnicode_CheckExact(k)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(k);
        Py_ssize_t i = PyUnicode_FindChar(k, '.', 0, n, 1);
        if (i == -2) throw_error();
        if (i >= 0) return {steal(PyUnicode_Substring(k, 0, i)), steal(PyUnicode_Substring(k, i + 1, n))};
    }
    py::object one = steal(PyLong_FromLong(1));
    return unpack2(vcall_method(key, c.name(N_split), c.name(N_dot), one));
}

[[noreturn]] static void raise_target(py::handle key) {
    py::object msg = format_str("target key \"%s\" is a value, cannot update value against another keyed list", key);
    py::object exc = vcall(PyExc_KeyError, msg);
    PyErr_SetObject(PyExc_KeyError, exc.ptr());
    throw_error();
}

// ---- module globals ----------------------------------------------------------
// isinstance(obj, Tovrin).  Tovrin's metaclass is ABCMeta, whose check runs
// Python code; for exact built-in types the answer can only change with an
// ABC registration, so it is kept per abc cache token.
static bool cacheable(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           t == Py_TYPE(Py_None) || t == &PyBytes_Type || t == &PyTuple_Type || t == &PyList_Type ||
           t == &PyDict_Type;
}

bool is_tovrin(const Call& c, py::handle obj) {
    py::object cls = c.global(N_Tovrin);
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if ((PyObject*)t == cls.ptr()) return true;
    if (cls.ptr() != c.ref(R_Tovrin).ptr() || !cacheable(t) ||
        type_lookup(Py_TYPE(cls.ptr()), c.name(N_instancecheck).ptr()) != c.ref(R_abc_instancecheck).ptr())
        return is_instance(obj, cls);
    py::object token = vcall(c.ref(R_get_cache_token));
    // The cache is held for the whole lookup: the isinstance below runs
    // Python code (an abc hook, or a switch to another thread) that may
    // replace the module's cache and drop the last other reference to it.
    ModuleState& st = c.state();
    py::object cache = borrow(st.refs[R_inst_cache]);
    bool valid = false;
    if (cache) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(cache.ptr(), 0), token.ptr(), Py_EQ);
        if (eq < 0) throw_error();
        valid = eq;
    }
    if (!valid) {
        py::object known = steal(PyDict_New());
        cache = py::make_tuple(token, known);
        Py_XSETREF(st.refs[R_inst_cache], py::object(cache).release().ptr());
    }
    py::object known = borrow(PyTuple_GET_ITEM(cache.ptr(), 1));
    if (PyObject* hit = PyDict_GetItemWithError(known.ptr(), (PyObject*)t)) return hit == Py_True;
    if (PyErr_Occurred()) throw_error();
    bool r = is_instance(obj, cls);
    // An abc registered while the check ran may have changed its answer
    // half way: the answer is kept only under the token it was found with.
    py::object after = vcall(c.ref(R_get_cache_token));
    int same = PyObject_RichCompareBool(after.ptr(), token.ptr(), Py_EQ);
    if (same < 0) throw_error();
    if (same && PyDict_SetItem(known.ptr(), (PyObject*)t, r ? Py_True : Py_False) < 0) throw_error();
    return r;
}

// A Tcl_Obj of TclX's keyed-list type.
static bool is_keyed_list_obj(const Call& c, py::handle value) {
    if (!is_instance(value, c.global(N_Tcl_Obj))) return false;
    py::object name = steal(PyObject_GetAttr(value.ptr(), c.name(N_typename).ptr()));
    int eq = PyObject_RichCompareBool(name.ptr(), c.name(N_keyedList).ptr(), Py_EQ);
    if (eq < 0) throw_error();
    return eq != 0;
}

// ---- super() -------------------------------------------------------------------
py::object class_of_cell(const Call& c) {
    PyObject* cls = PyCell_GET(c.ref(R_cell).ptr());
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw_error();
    }
    return borrow(cls);
}

// super(cls, self).<name> is dict's own method.
bool super_is_dict_for(PyTypeObject* t, PyObject* cls, PyObject* name) {
    if (!PyType_Check(cls) || !PyType_IsSubtype(t, (PyTypeObject*)cls) || !t->tp_mro) return false;
    PyObject* mro = t->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls) i++;
    for (i++; i < n; i++) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        // dict and object keep their dicts outside tp_dict since 3.12.
        py::object d = py::reinterpret_steal<py::object>(PyType_GetDict((PyTypeObject*)base));
        if (!d) continue;
        int found = PyDict_Contains(d.ptr(), name);
        if (found < 0) throw_error();
        if (found) return base == (PyObject*)&PyDict_Type;
    }
    return false;
}
static bool super_is_dict(PyObject* self, PyObject* cls, PyObject* name) {
    return super_is_dict_for(Py_TYPE(self), cls, name);
}

static py::object super_attr(py::handle cls, py::handle self, py::handle name) {
    py::object sup = steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls.ptr(), self.ptr(), nullptr));
    return steal(PyObject_GetAttr(sup.ptr(), name.ptr()));
}

// super().__getitem__(key); with `soft`, a KeyError comes back as empty.
static Opt super_getitem(const Call& c, py::handle self, py::handle key, bool soft) {
    py::object cls = class_of_cell(c);
    PyObject* r;
    if (super_is_dict(self.ptr(), cls.ptr(), c.name(N_getitem).ptr())) {
        if (soft) {
            PyObject* v = PyDict_GetItemWithError(self.ptr(), key.ptr());
            if (v) return borrow(v);
            if (PyErr_Occurred()) throw_error();
            if (PyDict_CheckExact(self.ptr()) || !type_lookup(Py_TYPE(self.ptr()), c.name(N_missing).ptr()))
                return std::nullopt;
        }
        r = PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), key.ptr());
    } else {
        r = PyObject_CallOneArg(super_attr(cls, self, c.name(N_getitem)).ptr(), key.ptr());
    }
    if (r) return steal(r);
    if (soft && matches(PyExc_KeyError)) return std::nullopt;
    throw_error();
}

static void super_setitem(const Call& c, py::handle self, py::handle key, py::handle value) {
    py::object cls = class_of_cell(c);
    if (super_is_dict(self.ptr(), cls.ptr(), c.name(N_setitem).ptr())) {
        if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
        return;
    }
    vcall(super_attr(cls, self, c.name(N_setitem)), key, value);
}

static void super_delitem(const Call& c, py::handle self, py::handle key) {
    py::object cls = class_of_cell(c);
    if (super_is_dict(self.ptr(), cls.ptr(), c.name(N_delitem).ptr())) {
        if (PyDict_DelItem(self.ptr(), key.ptr()) < 0) throw_error();
        return;
    }
    vcall(super_attr(cls, self, c.name(N_delitem)), key);
}

static py::object super_contains(const Call& c, py::handle self, py::handle key) {
    py::object cls = class_of_cell(c);
    if (super_is_dict(self.ptr(), cls.ptr(), c.name(N_contains).ptr())) {
        int r = PyDict_Contains(self.ptr(), key.ptr());
        if (r < 0) throw_error();
        return borrow(r ? Py_True : Py_False);
    }
    return vcall(super_attr(cls, self, c.name(N_contains)), key);
}

// super().__init__(): dict's own __init__ without arguments does nothing.
static void super_init(const Call& c, py::handle self) {
    py::object cls = class_of_cell(c);
    if (super_is_dict(self.ptr(), cls.ptr(), c.name(N_init).ptr())) return;
    vcall(super_attr(cls, self, c.name(N_init)));
}


// obj[key]; with `soft`, a KeyError comes back as empty.
// The dotted-path walks own the key they are given and let it go once it
// is split, handing the rest on: each level of the walk holds only its
// first part, so a path of n levels costs memory in n, not n squared.
static Opt getitem_path(const Call& c, py::handle self, py::object key, bool soft);
static void setitem_path(const Call& c, py::handle self, py::object key, py::handle value_in);
static py::object contains_path(const Call& c, py::handle self, py::object key);
static void delitem_path(const Call& c, py::handle self, py::object key);

static Opt subscript(const Call& c, py::handle obj, py::object key, bool soft) {
    if (slot_is(c, obj, N_getitem, R_getitem)) return getitem_path(c, obj, std::move(key), soft);
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (r) return steal(r);
    if (soft && matches(PyExc_KeyError)) return std::nullopt;
    throw_error();
}

// obj[key] = value
static void assign(const Call& c, py::handle obj, py::object key, py::handle value) {
    if (slot_is(c, obj, N_setitem, R_setitem)) return setitem_path(c, obj, std::move(key), value);
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
}

// del obj[key]
static void remove(const Call& c, py::handle obj, py::object key) {
    if (slot_is(c, obj, N_delitem, R_delitem)) return delitem_path(c, obj, std::move(key));
    if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0) throw_error();
}

// The module global is our class, made and initialised by our own code:
// Tovrin(...) runs dict's __new__ and our __init__, whose update is ours.
bool plain_class(const Call& c, py::handle cls) {
    auto* tp = (PyTypeObject*)cls.ptr();
    return cls.ptr() == c.ref(R_Tovrin).ptr() && Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call &&
           tp->tp_new == PyDict_Type.tp_new && type_lookup(tp, c.name(N_init).ptr()) == c.ref(R_init).ptr() &&
           type_lookup(tp, c.name(N_update).ptr()) == c.ref(R_update).ptr();
}

// Tovrin(), through the module global.  Our __init__ with no arguments
// only runs super().__init__() (its update of nothing does nothing).
py::object new_tovrin(const Call& c) {
    py::object cls = c.global(N_Tovrin);
    if (!plain_class(c, cls)) return vcall(cls);
    auto* tp = (PyTypeObject*)cls.ptr();
    py::object no_args = steal(PyTuple_New(0));
    py::object obj = steal(tp->tp_new(tp, no_args.ptr(), nullptr));
    super_init(c, obj);
    return obj;
}

// Tovrin.from_tcl(value), through the module global.
static py::object call_from_tcl(const Call& c, py::handle value) {
    py::object f = steal(PyObject_GetAttr(c.global(N_Tovrin).ptr(), c.name(N_from_tcl).ptr()));
    if (f.ptr() == c.ref(R_from_tcl).ptr()) return *from_tcl_do(c, value, false);
    return vcall(f, value);
}

// obj.update(arg)
void call_update(const Call& c, py::handle obj, py::handle arg) {
    py::object m = steal(PyObject_GetAttr(obj.ptr(), c.name(N_update).ptr()));
    if (bound_to(m, c.ref(R_update), obj)) return update_do(c, obj, arg, py::handle());
    vcall(m, arg);
}

py::object call_walk(const Call& c, py::handle obj, int name, int ref,
                            py::object (*walk)(const Call&, py::handle)) {
    py::object m = steal(PyObject_GetAttr(obj.ptr(), c.name(name).ptr()));
    if (bound_to(m, c.ref(ref), obj)) return walk(c, obj);
    return vcall(m);
}

Opt getitem_do(const Call& c, py::handle self, py::handle key, bool soft) {
    return getitem_path(c, self, borrow(key.ptr()), soft);
}
static Opt getitem_path(const Call& c, py::handle self, py::object key, bool soft) {
    RecursionGuard guard(" while looking up a keyed list");
    if (!has_dot(c, key)) return super_getitem(c, self, key, soft);
    auto [first, rest] = split_key(c, key);
    key = py::object();
    Opt level = super_getitem(c, self, first, soft);
    if (!level) return level;
    return subscript(c, *level, std::move(rest), soft);
}

void setitem_do(const Call& c, py::handle self, py::handle key, py::handle value_in) {
    setitem_path(c, self, borrow(key.ptr()), value_in);
}
static void setitem_path(const Call& c, py::handle self, py::object key, py::handle value_in) {
    RecursionGuard guard(" while storing into a keyed list");
    py::object value = borrow(value_in.ptr());
    if (is_keyed_list_obj(c, value)) value = call_from_tcl(c, value);
    if (has_dot(c, key)) {
        auto [first, rest] = split_key(c, key);
        key = py::object();
        Opt found = subscript(c, self, first, true);
        py::object sub;
        if (!found) {
            sub = new_tovrin(c);
            super_setitem(c, self, first, sub);
        } else {
            if (!is_tovrin(c, *found)) raise_target(first);
            sub = std::move(*found);
        }
        return assign(c, sub, std::move(rest), value);
    }
    if (is_tovrin(c, value)) {
        // A keyed list may replace a keyed list, never a plain value.
        Opt current = subscript(c, self, key, true);
        if (current && !is_tovrin(c, *current)) raise_target(key);
    }
    super_setitem(c, self, key, value);
}

py::object contains_do(const Call& c, py::handle self, py::handle key) {
    return contains_path(c, self, borrow(key.ptr()));
}
static py::object contains_path(const Call& c, py::handle self, py::object key) {
    RecursionGuard guard(" while searching a keyed list");
    if (!has_dot(c, key)) return super_contains(c, self, key);
    auto [first, rest] = split_key(c, key);
    key = py::object();
    if (!truthy(super_contains(c, self, first))) return borrow(Py_False);
    py::object level = *super_getitem(c, self, first, false);
    py::object m = steal(PyObject_GetAttr(level.ptr(), c.name(N_contains).ptr()));
    if (bound_to(m, c.ref(R_contains), level)) return contains_path(c, level, std::move(rest));
    return vcall(m, rest);
}

void delitem_do(const Call& c, py::handle self, py::handle key) { delitem_path(c, self, borrow(key.ptr())); }
static void delitem_path(const Call& c, py::handle self, py::object key) {
    RecursionGuard guard(" while deleting from a keyed list");
    if (!has_dot(c, key)) return super_delitem(c, self, key);
    auto [first, rest] = split_key(c, key);
    key = py::object();
    remove(c, *super_getitem(c, self, first, false), std::move(rest));
    // Every level prunes what became empty below it.
    if (!truthy(*super_getitem(c, self, first, false))) super_delitem(c, self, first);
}

// ---- dict() -------------------------------------------------------------------------
// The pair-by-pair merge of dict(iterable).  A failure that `soft_value`
// (ValueError: an element is not a pair) or `soft_type` (TypeError: not
// iterable, an element not a sequence, an unhashable key) lets the caller
// catch comes back as false without raising; every other error is raised
// as dict() raises it.
bool merge_pairs(py::handle d, py::handle seq, bool soft_value, bool soft_type) {
    if (soft_type && !iterable(seq.ptr())) return false;
    py::object it = steal(PyObject_GetIter(seq.ptr()));
    for (Py_ssize_t i = 0;; i++) {
        PyObject* raw = PyIter_Next(it.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw_error();
            return true;
        }
        py::object item = py::reinterpret_steal<py::object>(raw);
        py::object fast;
        py::object key, value;
        Py_ssize_t n;
        if (PyUnicode_CheckExact(raw)) {
            // A string is a sequence of its characters.
            n = PyUnicode_GET_LENGTH(raw);
            if (n == 2) {
                key = steal(PyUnicode_Substring(raw, 0, 1));
                value = steal(PyUnicode_Substring(raw, 1, 2));
            }
        } else {
            if (PyTuple_CheckExact(raw) || PyList_CheckExact(raw)) {
                fast = item;
            } else {
                if (soft_type && !iterable(raw)) return false;
                PyObject* f = PySequence_Fast(raw, "");
                if (!f) {
                    if (PyErr_ExceptionMatches(PyExc_TypeError))
                        PyErr_Format(PyExc_TypeError,
                                     "cannot convert dictionary update sequence element #%zd to a sequence", i);
                    throw_error();
                }
                fast = py::reinterpret_steal<py::object>(f);
            }
            n = PySequence_Fast_GET_SIZE(fast.ptr());
            if (n == 2) {
                key = borrow(PySequence_Fast_GET_ITEM(fast.ptr(), 0));
                value = borrow(PySequence_Fast_GET_ITEM(fast.ptr(), 1));
            }
        }
        if (n != 2) {
            if (soft_value) return false;
            PyErr_Format(PyExc_ValueError, "dictionary update sequence element #%zd has length %zd; 2 is required",
                         i, n);
            throw_error();
        }
        if (soft_type && Py_TYPE(key.ptr())->tp_hash == PyObject_HashNotImplemented) return false;
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
    }
}

// dict(value), empty where it would raise ValueError or TypeError by itself.
static Opt dict_of(const Call& c, py::handle value) {
    py::object d = steal(PyDict_New());
    PyObject* v = value.ptr();
    if (PyDict_CheckExact(v)) {
        if (PyDict_Merge(d.ptr(), v, 1) < 0) throw_error();
        return d;
    }
    PyObject* keys = nullptr;
    if (PyObject_GetOptionalAttr(v, c.name(N_keys).ptr(), &keys) < 0) throw_error();
    if (keys) {
        Py_DECREF(keys);
        if (PyDict_Merge(d.ptr(), v, 1) < 0) throw_error();
        return d;
    }
    if (!merge_pairs(d, value, true, true)) return std::nullopt;
    return d;
}

std::vector<std::pair<py::object, py::object>> items_of(py::handle d) {
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve((std::size_t)PyDict_GET_SIZE(d.ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) out.emplace_back(borrow(k), borrow(v));
    return out;
}

// ---- construction ---------------------------------------------------------------------

// Tovrin(value) as __init__ tries it on each value: empty when that raises
// ValueError or TypeError.
static Opt construct(const Call& c, py::handle value) {
    py::object cls = c.global(N_Tovrin);
    auto* tp = (PyTypeObject*)cls.ptr();
    try {
        if (plain_class(c, cls)) {
            py::object args = steal(PyTuple_Pack(1, value.ptr()));
            py::object obj = steal(tp->tp_new(tp, args.ptr(), nullptr));
            if (!init_do(c, obj, args, py::handle(), true)) return std::nullopt;
            return obj;
        }
        return vcall(cls, value);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return std::nullopt;
        throw;
    }
}

// `nested`: called for one value by construct(), args is (value,).
bool init_do(const Call& c, py::handle self, py::handle args, py::handle kwargs, bool nested) {
    RecursionGuard guard(" while building a keyed list");
    super_init(c, self);
    py::object dsc;
    if (nested) {
        Opt d = dict_of(c, PyTuple_GET_ITEM(args.ptr(), 0));
        if (!d) return false;
        dsc = std::move(*d);
    } else {
        dsc = call_star((PyObject*)&PyDict_Type, args, kwargs);
    }
    for (auto& [key, value] : items_of(dsc)) {
        if (is_tovrin(c, value)) continue;
        Opt sub = construct(c, value);
        if (sub && PyDict_SetItem(dsc.ptr(), key.ptr(), sub->ptr()) < 0) throw_error();
    }
    call_update(c, self, dsc);
    return true;
}

// ---- update ---------------------------------------------------------------------------
// MutableMapping.update(self, other)
static void mapping_update(const Call& c, py::handle self, py::handle other) {
    py::object f = steal(PyObject_GetAttr(c.global(N_MutableMapping).ptr(), c.name(N_update).ptr()));
    if (f.ptr() != c.ref(R_mm_update).ptr() || !PyDict_CheckExact(other.ptr())) {
        vcall(f, self, other);
        return;
    }
    // A dict is a Mapping: for key in other: self[key] = other[key]
    py::object it = steal(PyObject_GetIter(other.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(raw);
        py::object value = steal(PyObject_GetItem(other.ptr(), key.ptr()));
        assign(c, self, key, value);
    }
    if (PyErr_Occurred()) throw_error();
}

void update_do(const Call& c, py::handle self, py::handle other, py::handle kwargs) {
    if (other) {
        if (is_tovrin(c, other)) {
            // Leaf by leaf: the levels of self stay and are extended.
            py::object items = call_walk(c, other, N_all_items, R_all_items, all_items_do);
            py::object it = steal(PyObject_GetIter(items.ptr()));
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                py::object item = py::reinterpret_steal<py::object>(raw);
                auto [key, value] = unpack2(item);
                assign(c, self, key, value);
            }
            if (PyErr_Occurred()) throw_error();
        } else {
            mapping_update(c, self, other);
        }
    }
    if (!kwargs || !PyDict_GET_SIZE(kwargs.ptr())) return;
    for (auto& [key, value] : items_of(kwargs)) {
        if (!is_tovrin(c, value)) {
            assign(c, self, key, value);
            continue;
        }
        Opt found = subscript(c, self, key, true);
        py::object sub;
        if (found) {
            sub = std::move(*found);
        } else {
            sub = new_tovrin(c);
            assign(c, self, key, sub);
        }
        if (!is_tovrin(c, sub)) raise_target(key);
        call_update(c, sub, value);
    }
}

}  // namespace movarn::tovrin_mod
