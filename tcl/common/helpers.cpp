// Small helpers over the C API, module state and call-time globals.
#include "internal.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <vector>

namespace movarn {

// ---- the C stack guard --------------------------------------------------------
thread_local std::uintptr_t stack_limit = 0;

// The lowest address the guard lets recursion reach: the stack's low end plus
// a margin for whatever the deepest level still calls (Python, Tcl, libc).
std::uintptr_t measure_stack_limit() {
    std::uintptr_t limit = 1;  // unknown bounds: never trip
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
            std::size_t margin = size >= (std::size_t(4) << 20) ? (std::size_t(512) << 10) : size / 4;
            limit = reinterpret_cast<std::uintptr_t>(addr) + margin;
        }
        pthread_attr_destroy(&attr);
    }
    stack_limit = limit;
    return limit;
}

void throw_stack_exhausted(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (C stack nearly exhausted)", where);
    throw py::error_already_set();
}

// ---- helpers ----------------------------------------------------------------
void throw_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

bool is_instance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// A name that no class on the MRO has and the instance dict lacks is one the
// instance lookup would only fail on, building an AttributeError to drop.
bool surely_missing(PyObject* self, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(self);
    if (!PyUnicode_CheckExact(name) || type_lookup(tp, name)) return false;
    if (!tp->tp_dictoffset && !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return true;
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;  // the instance lookup says what is wrong
    }
    int found = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (found < 0) PyErr_Clear();
    return found == 0;
}

py::object getattr_or_none(py::handle obj, py::handle name) {
    // The generic lookup misses without an exception built and dropped.
    if (Py_TYPE(obj.ptr())->tp_getattro == PyObject_GenericGetAttr && surely_missing(obj.ptr(), name.ptr()))
        return py::none();
    PyObject* r = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r) < 0) throw_error();
    if (!r) return py::none();
    return py::reinterpret_steal<py::object>(r);
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    // Held: a str subclass key in a class dict runs its __eq__ in the
    // lookup, which may give the type another MRO.
    py::object mro = py::reinterpret_borrow<py::object>(type->tp_mro);
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro.ptr()) : 1;
    for (Py_ssize_t i = 0; i < n; i++) {
        auto* base = mro ? reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i)) : type;
        // Static types keep their dict outside tp_dict since 3.12: only
        // those need the (new) reference PyType_GetDict gives.
        py::object owned;
        PyObject* dict = base->tp_dict;
        if (!dict) {
            owned = py::reinterpret_steal<py::object>(PyType_GetDict(base));
            if (!(dict = owned.ptr())) continue;
        }
        if (PyObject* v = PyDict_GetItemWithError(dict, name)) return v;  // the class holds its dict
        if (PyErr_Occurred()) {
            // As the attribute lookup of a type: a failing key comparison is no match.
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

py::object function_str(py::handle f) {
    PyObject* qualname = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), steal(PyUnicode_InternFromString("__qualname__")).ptr(), &qualname) < 0)
        throw_error();
    if (!qualname) return steal(PyObject_Str(f.ptr()));
    py::object q = py::reinterpret_steal<py::object>(qualname);
    PyObject* module = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), steal(PyUnicode_InternFromString("__module__")).ptr(), &module) < 0)
        throw_error();
    py::object m = py::reinterpret_steal<py::object>(module);
    if (m && !m.is_none()) {
        int other = PyObject_RichCompareBool(m.ptr(), steal(PyUnicode_InternFromString("builtins")).ptr(), Py_NE);
        if (other < 0) throw_error();
        if (other) return steal(PyUnicode_FromFormat("%S.%S()", m.ptr(), q.ptr()));
    }
    return steal(PyUnicode_FromFormat("%S()", q.ptr()));
}

py::object zendra_of(py::handle f, py::handle original, py::handle unicode_name, py::handle o) {
    if (PyUnicode_CheckExact(o.ptr()) && f.ptr() == original.ptr()) {
        PyObject* globals = reinterpret_cast<FunctionObject*>(f.ptr())->globals;
        PyObject* unicode = globals ? PyDict_GetItemWithError(globals, unicode_name.ptr()) : nullptr;
        if (unicode == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return py::reinterpret_borrow<py::object>(o);
        if (PyErr_Occurred()) throw_error();
    }
    return vcall(f, o);
}

py::object attr_through_proxy(py::handle o, py::handle name) {
    PyObject* target = o.ptr();
    // Held for the lookup, which may run code that drops the last other reference.
    py::object hold = py::reinterpret_borrow<py::object>(target);
    if (PyWeakref_CheckProxy(target)) {
        PyObject* referent = nullptr;
        if (PyWeakref_GetRef(target, &referent) < 0) throw_error();
        if (referent) {
            hold = py::reinterpret_steal<py::object>(referent);
            target = referent;
        }
    }
    return steal(PyObject_GetAttr(target, name.ptr()));
}

py::str format_str(const char* fmt, py::handle arg) {
    py::object f = steal(PyUnicode_FromString(fmt));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Format(f.ptr(), arg.ptr())).release());
}

py::object vcall_kw(py::handle f, std::initializer_list<py::handle> args,
                    std::initializer_list<std::pair<py::handle, py::handle>> kwargs) {
    std::vector<PyObject*> arr;
    arr.reserve(args.size() + kwargs.size() + 1);
    arr.push_back(nullptr);
    for (auto a : args) arr.push_back(a.ptr());
    py::object names = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t i = 0;
    for (auto& kv : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), i++, py::reinterpret_borrow<py::object>(kv.first).release().ptr());
        arr.push_back(kv.second.ptr());
    }
    return steal(PyObject_Vectorcall(f.ptr(), arr.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwargs.size() ? names.ptr() : nullptr));
}

py::object call_star(py::handle f, py::handle args, py::handle kwargs) {
    if (kwargs && !kwargs.is_none() && !PyDict_Check(kwargs.ptr())) {
        PyErr_Format(PyExc_TypeError, "keyword arguments must be a dict, not %.200s", Py_TYPE(kwargs.ptr())->tp_name);
        throw_error();
    }
    if (args && !PyTuple_Check(args.ptr())) {
        PyErr_Format(PyExc_TypeError, "positional arguments must be a tuple, not %.200s", Py_TYPE(args.ptr())->tp_name);
        throw_error();
    }
    PyObject* kw = (kwargs && !kwargs.is_none() && PyDict_GET_SIZE(kwargs.ptr())) ? kwargs.ptr() : nullptr;
    return steal(PyObject_Call(f.ptr(), args.ptr(), kw));
}

py::object staticmethod(py::handle fn) { return steal(PyStaticMethod_New(fn.ptr())); }

ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

// A module global is read on every use, as Python code would, but while the
// module dict's version is the one its entries were cached at, the dict is
// unchanged and the cached entry is what a lookup would find.
//
// 3.11 gives every state of every dict a version tag of its own.  From 3.12
// on a dict watcher stands in for it: the module watches the dicts it caches
// from, and each change to any of them (its freeing too, so a new dict at the
// same address is never taken for the old one) moves one counter, which is
// the version of all of them.  Module dicts seldom change after import, so a
// change to one that drops the others' entries costs nothing that matters.
#if PY_VERSION_HEX >= 0x030C0000
// Only counts changes: no Python object lives here.  Watchers run with the
// GIL held, and each interpreter calls its own watcher's callback.
static std::atomic<std::uint64_t> watched_dict_changes{1};
static int on_watched_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    watched_dict_changes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
void watch_globals_start(ModuleState& st) {
    int id = PyDict_AddWatcher(on_watched_dict_change);
    if (id < 0) {
        PyErr_Clear();  // every watcher slot taken: lookups run uncached
        return;
    }
    st.watcher_id = id;
    st.watching = true;
}
void watch_globals_stop(ModuleState& st) {
    if (!st.watching) return;
    st.watching = false;
    if (PyDict_ClearWatcher(st.watcher_id) < 0) PyErr_Clear();
}
// The version every watched dict is at; false when the module has no watcher.
static bool dict_version(ModuleState& st, PyObject*, std::uint64_t& version) {
    if (!st.watching) return false;
    version = watched_dict_changes.load(std::memory_order_relaxed);
    return true;
}
static bool watch(ModuleState& st, PyObject* d) {
    if (PyDict_Watch(st.watcher_id, d) == 0) return true;
    PyErr_Clear();
    return false;
}
#else
void watch_globals_start(ModuleState&) {}
void watch_globals_stop(ModuleState&) {}
static bool dict_version(ModuleState&, PyObject* d, std::uint64_t& version) {
    version = compat::dict_version(d);
    return true;
}
static bool watch(ModuleState&, PyObject*) { return true; }
#endif

static PyObject* cached_global(ModuleState& st, PyObject* globals, int idx, PyObject* key) {
    std::uint64_t version;
    if (!PyDict_CheckExact(globals) || !dict_version(st, globals, version)) return nullptr;
    if (st.globals_seen == globals && st.globals_version == version && st.global_cache && st.global_cache[idx])
        return st.global_cache[idx];
    // Watched, and its version read again, before the lookup: a change that
    // the lookup itself makes (a key's __eq__) is a later version.
    if (!watch(st, globals) || !dict_version(st, globals, version)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (!v) return nullptr;  // absent or an error: the caller looks again
    if (!st.global_cache) {
        st.global_cache = static_cast<PyObject**>(PyMem_Calloc((size_t)PyTuple_GET_SIZE(st.names), sizeof(PyObject*)));
        if (!st.global_cache) return v;
    }
    if (st.globals_seen != globals || st.globals_version != version) {
        std::fill(st.global_cache, st.global_cache + PyTuple_GET_SIZE(st.names), nullptr);
        st.globals_seen = globals;
        st.globals_version = version;
    }
    st.global_cache[idx] = v;
    return v;
}

py::object Call::global(int name_idx) const {
    PyObject* key = name(name_idx).ptr();
    if (PyObject* v = cached_global(state(), fn->globals, name_idx, key)) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_error();  // the cache's own lookup failed
    PyObject* v = PyDict_GetItemWithError(fn->globals, key);
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            throw_error();
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object Call::cls() const {
    PyObject* cell = (fn->closure && PyTuple_Check(fn->closure) && PyTuple_GET_SIZE(fn->closure))
                         ? PyTuple_GET_ITEM(fn->closure, 0)
                         : nullptr;
    PyObject* c = cell ? PyCell_GET(cell) : nullptr;
    if (!c) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw_error();
    }
    return py::reinterpret_borrow<py::object>(c);
}
FunctionObject* Call::own(py::handle callable, const FuncSpec& fs) const {
    PyObject* f = callable.ptr();
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (Py_TYPE(f) != reinterpret_cast<PyTypeObject*>(state().function_type)) return nullptr;
    auto* fn = reinterpret_cast<FunctionObject*>(f);
    return fn->fdef == &fs ? fn : nullptr;
}

py::object call_impl(FunctionObject* fn, PyObject** slots) {
    RecursionGuard guard(" while calling a Python object");
    Call call{fn, slots};
    return fn->fdef->impl(call);
}

}  // namespace movarn
