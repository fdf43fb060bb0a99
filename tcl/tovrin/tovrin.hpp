// movarn.tcl.tovrin: TclX keyed lists as Python mappings whose keys may be
// dotted paths ("name.first"), built from Tcl text and rendered back.
//
// Every step below does what the equivalent Python code would do, name for
// name: module globals are read at call time, `super()` goes through the
// class cell, subscriptions go through the value's own type.  Where one of
// our own methods would be reached anyway, it is called directly in C++, and
// where the Python code would raise an exception only to catch it one frame
// up (a missing key, a value that is not a keyed list), the outcome is
// decided without raising.  Both only after checking that nothing has been
// rebound or overridden, so the shortcut cannot be observed.
//
// What the module's files share: model.cpp holds the keyed list as a
// mapping (keys, super(), item operations, dict(), construction, update),
// convert.cpp its conversion from Tcl text (from_tcl) and back (traversal,
// __tclobj__), tovrin.cpp the methods and the module body.
#pragma once

#include "../common/runtime.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace movarn::tovrin_mod {

enum Name {
    N_Tovrin,
    N_AttrDict,
    N_MutableMapping,
    N_Tcl_Obj,
    N_tclobj,
    N_from_tcl,
    N_update,
    N_all_keys,
    N_all_items,
    N_items,
    N_keys,
    N_split,
    N_getitem,
    N_setitem,
    N_delitem,
    N_contains,
    N_init,
    N_missing,
    N_instancecheck,
    N_typename,
    N_keyedList,
    N_dot,
    N_movarn_tcl,
    N_tcl,
    N_cast_list,
    N_import,
};

// Originals kept in module state: a shortcut is taken only while the name
// it replaces still holds one of these.
enum Ref {
    R_Tovrin,
    R_cell,  // the __class__ cell of the methods that use super()
    R_init,
    R_from_tcl,
    R_getitem,
    R_setitem,
    R_delitem,
    R_contains,
    R_update,
    R_all_keys,
    R_all_items,
    R_mm_update,          // MutableMapping.update
    R_get_cache_token,    // abc's invalidation counter: changes on every ABC registration
    R_abc_instancecheck,  // ABCMeta.__instancecheck__
    R_inst_cache,         // (token, {type: bool}): isinstance(x, Tovrin) for exact built-in types
    R_import,             // builtins.__import__ as the module found it
    R_TclError,
};

using Opt = std::optional<py::object>;  // empty: the error the caller would catch

inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

inline bool matches(PyObject* exc) {
    if (!PyErr_ExceptionMatches(exc)) return false;
    PyErr_Clear();
    return true;
}

inline bool iterable(PyObject* o) { return Py_TYPE(o)->tp_iter || PySequence_Check(o); }

// `obj.<name>` is `func` bound to obj: our own method, not shadowed anywhere.
inline bool bound_to(py::handle m, py::handle func, py::handle obj) {
    return PyMethod_Check(m.ptr()) && PyMethod_GET_FUNCTION(m.ptr()) == func.ptr() &&
           PyMethod_GET_SELF(m.ptr()) == obj.ptr();
}

// The type of obj resolves `name` to `func`, so the operator slot calls it.
inline bool slot_is(const Call& c, py::handle obj, int name, int func) {
    return type_lookup(Py_TYPE(obj.ptr()), c.name(name).ptr()) == c.ref(func).ptr();
}

// ---- model.cpp: what convert.cpp and the methods use ------------------------------
std::pair<py::object, py::object> unpack2(py::handle seq);
bool is_tovrin(const Call& c, py::handle obj);
py::object class_of_cell(const Call& c);
bool super_is_dict_for(PyTypeObject* t, PyObject* cls, PyObject* name);
bool plain_class(const Call& c, py::handle cls);
py::object new_tovrin(const Call& c);
void call_update(const Call& c, py::handle obj, py::handle arg);
py::object call_walk(const Call& c, py::handle obj, int name, int ref,
                     py::object (*walk)(const Call&, py::handle));
Opt getitem_do(const Call& c, py::handle self, py::handle key, bool soft);
void setitem_do(const Call& c, py::handle self, py::handle key, py::handle value_in);
py::object contains_do(const Call& c, py::handle self, py::handle key);
void delitem_do(const Call& c, py::handle self, py::handle key);
bool merge_pairs(py::handle d, py::handle seq, bool soft_value, bool soft_type);
std::vector<std::pair<py::object, py::object>> items_of(py::handle d);
bool init_do(const Call& c, py::handle self, py::handle args, py::handle kwargs, bool nested);
void update_do(const Call& c, py::handle self, py::handle other, py::handle kwargs);

// ---- convert.cpp: what model.cpp and the methods use -----------------------------
Opt from_tcl_do(const Call& c, py::handle string, bool nested);
py::object all_keys_do(const Call& c, py::handle self);
py::object all_items_do(const Call& c, py::handle self);
py::object tclobj_impl(Call& c);

}  // namespace movarn::tovrin_mod
