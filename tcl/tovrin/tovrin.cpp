// movarn.tcl.tovrin: the methods of Tovrin and the module body (see
// tovrin.hpp for how the module's files divide the work).
#include "tovrin.hpp"

namespace movarn::tovrin_mod {

// ---- the methods --------------------------------------------------------------------------
static py::object init_impl(Call& c) {
    // Slots: self, the *args tuple and the **kwargs dict; the final false marks a top-level
    // construction, and the flag init_do returns is not needed here, so the call always answers
    // None as __init__ must.
    init_do(c, c[0], c[1], c[2], false);
    return none();
}

// Top-level calls pass false for the last flag and dereference the returned Opt directly, so these
// entry points rely on the work functions raising, not returning empty, when that flag is false.
static py::object from_tcl_impl(Call& c) { return *from_tcl_do(c, c[0], false); }
static py::object getitem_impl(Call& c) { return *getitem_do(c, c[0], c[1], false); }

static py::object setitem_impl(Call& c) {
    setitem_do(c, c[0], c[1], c[2]);
    return none();
}

static py::object contains_impl(Call& c) { return contains_do(c, c[0], c[1]); }

static py::object delitem_impl(Call& c) {
    delitem_do(c, c[0], c[1]);
    return none();
}

// Slots: self, the *args tuple and the **kwargs dict, matching the signature "self, *args,
// **kwargs" given to UPDATE.
static py::object update_impl(Call& c) {
    Py_ssize_t n = PyTuple_GET_SIZE(c[1].ptr());
    // Same check and wording as dict.update: kl.update({'a': 1}, {'b': 2}) gives n = 2 and raises
    // "update() takes at most 1 positional arguments (2 given)".
    if (n > 1) {
        PyErr_Format(PyExc_TypeError, "update() takes at most 1 positional arguments (%zd given)", n);
        throw_error();
    }
    // With no positional argument a null handle is passed, not None, so update_do can tell
    // kl.update() apart from kl.update(None).
    update_do(c, c[0], n ? py::handle(PyTuple_GET_ITEM(c[1].ptr(), 0)) : py::handle(), c[2]);
    return none();
}

static py::object all_keys_impl(Call& c) { return all_keys_do(c, c[0]); }
static py::object all_items_impl(Call& c) { return all_items_do(c, c[0]); }

// ---- module body ----------------------------------------------------------------------------
static const char MODULE_DOC[] =
    "Implements movarn.tcl.Tovrin: the Tcl keyed list in Python.\n"
    "\n"
    "A Tovrin holds a TclX keyed list as a dict whose keys may be dotted\n"
    "paths (\"name.first\"); it is built from Tcl text or a Tcl object with\n"
    "Tovrin.from_tcl() and goes back to Tcl through tclobj() or zendra().\n";

static const char CLASS_DOC[] =
    "Mimics the Tcl keyed-list variable of TclX (keylset, keylget, keylkeys).\n"
    "\n"
    "Tovrin extends AttrDict, which is based on dict.  Keys and sub-keys are\n"
    "separated by \".\"; a nested keyed list is itself a Tovrin object, reached\n"
    "recursively through the dotted path, and keys are also attributes.\n"
    "\n"
    ">>> kl = Tovrin()\n"
    ">>> kl['name.first'] = 'John'\n"
    ">>> kl['name.last'] = 'Smith'\n"
    ">>> list(kl.keys())\n"
    "['name']\n"
    ">>> kl.name.first\n"
    "'John'\n";

static const char GETITEM_DOC[] =
    "Tovrin __getitem__ (built_in)\n"
    "\n"
    "Args:\n"
    "    key: the key, with its sub-keys separated by '.' when needed\n"
    "\n"
    "Returns:\n"
    "    the value stored under the key; a nested keyed list is a Tovrin\n"
    "\n"
    "Raises:\n"
    "    KeyError: the key, or one of its sub-keys, is missing\n"
    "\n"
    ">>> kl = Tovrin({'a': {'b': 1}})\n"
    ">>> kl['a.b']\n"
    "1\n"
    ">>> kl['a']['b']\n"
    "1\n";

static const char SETITEM_DOC[] =
    "Tovrin __setitem__ (built_in)\n"
    "\n"
    "Args:\n"
    "    key: the key, with its sub-keys separated by '.' when needed;\n"
    "        missing intermediate keyed lists are created\n"
    "    value: the value; a keyed list replaces the keyed list stored under\n"
    "        the key (no merge), a TclX keyed-list Tcl_Obj is converted\n"
    "\n"
    "Returns:\n"
    "    None\n"
    "\n"
    ">>> kl = Tovrin()\n"
    ">>> kl['a.b.c'] = 1\n"
    ">>> kl\n"
    "{'a': {'b': {'c': 1}}}\n";

static const char CONTAINS_DOC[] =
    "Tovrin __contains__ (built_in)\n"
    "\n"
    "Args:\n"
    "    key: the key, with its sub-keys separated by '.' when needed\n"
    "\n"
    "Returns:\n"
    "    True when the key is present; below the first level, the stored\n"
    "    value answers for the rest of the key\n"
    "\n"
    ">>> kl = Tovrin({'a.b': 1})\n"
    ">>> 'a.b' in kl, 'a.c' in kl, 'x.b' in kl\n"
    "(True, False, False)\n";

static const char DELITEM_DOC[] =
    "Tovrin __delitem__ (built_in)\n"
    "\n"
    "Args:\n"
    "    key: the key, with its sub-keys separated by '.' when needed;\n"
    "        keyed lists left empty are removed too\n"
    "\n"
    "Returns:\n"
    "    None\n"
    "\n"
    "Raises:\n"
    "    KeyError: the key, or one of its sub-keys, is missing\n"
    "\n"
    ">>> kl = Tovrin({'a.b.c': 1, 'x': 2})\n"
    ">>> del kl['a.b.c']\n"
    ">>> kl\n"
    "{'x': 2}\n";

static const char ALL_KEYS_DOC[] =
    "Tovrin all_keys\n"
    "\n"
    "Recursive: returns all the fully qualified keys, sub-keys included,\n"
    "depth first in the keyed list's order.\n"
    "\n"
    ">>> Tovrin({'a.b': 1, 'a.c.d': 2, 'e': 3}).all_keys()\n"
    "['a.b', 'a.c.d', 'e']\n";

static const char ALL_ITEMS_DOC[] =
    "Tovrin all_items\n"
    "\n"
    "Recursive: returns all the (fully qualified key, value) pairs,\n"
    "sub-keys included, depth first in the keyed list's order.\n"
    "\n"
    ">>> Tovrin({'a.b': 1, 'a.c.d': 2, 'e': 3}).all_items()\n"
    "[('a.b', 1), ('a.c.d', 2), ('e', 3)]\n";

static const char TCLOBJ_DOC[] =
    "To Tcl format\n"
    "\n"
    "Converts the Tovrin object to the Tcl string/list format understood by\n"
    "the TclX keyed-list commands: one (key, value) pair per item, a nested\n"
    "keyed list in the same form.\n"
    "\n"
    ">>> from movarn.tcl.zendra import zendra\n"
    ">>> kl = Tovrin()\n"
    ">>> kl['disk.size'] = '10'\n"
    ">>> kl['disk.unit'] = 'kb'\n"
    ">>> zendra(kl)\n"
    "'{disk {{size 10} {unit kb}}}'\n"
    ">>> kl.__tclobj__()\n"
    "(('disk', (('size', '10'), ('unit', 'kb'))),)\n";

// Fields: method name, signature text, implementation, docstring, flags; F_CLASSCELL marks the
// methods that get the shared class cell in the lambda below, so super() inside them finds Tovrin.
static const FuncSpec INIT{"__init__", "self, *args, **kwargs", init_impl, nullptr, F_CLASSCELL};
// Built without the class cell and later wrapped in staticmethod, so from_tcl takes only the
// string, whether called on the class or on an instance.
static const FuncSpec FROM_TCL{"from_tcl", "string", from_tcl_impl};
static const FuncSpec GETITEM{"__getitem__", "self, key", getitem_impl, GETITEM_DOC, F_CLASSCELL};
static const FuncSpec SETITEM{"__setitem__", "self, key, value", setitem_impl, SETITEM_DOC, F_CLASSCELL};
static const FuncSpec CONTAINS{"__contains__", "self, key", contains_impl, CONTAINS_DOC, F_CLASSCELL};
static const FuncSpec DELITEM{"__delitem__", "self, key", delitem_impl, DELITEM_DOC, F_CLASSCELL};
static const FuncSpec UPDATE{"update", "self, *args, **kwargs", update_impl};
static const FuncSpec ALL_KEYS{"all_keys", "self", all_keys_impl, ALL_KEYS_DOC};
static const FuncSpec ALL_ITEMS{"all_items", "self", all_items_impl, ALL_ITEMS_DOC};
static const FuncSpec TCLOBJ{"__tclobj__", "self", tclobj_impl, TCLOBJ_DOC};

// Stores a new strong reference in slot r and releases whatever the slot held before, so storing
// twice into the same slot does not leak and an empty slot is fine.
static void keep(ModuleState& st, Ref r, py::handle o) {
    Py_XSETREF(st.refs[r], py::reinterpret_borrow<py::object>(o).release().ptr());
}

static void body(PyObject* m) {
    // The strings follow the order of the Name enum in tovrin.hpp, which indexes them
    // (mb.name(N_instancecheck) below); adding or moving one means changing both together.
    ModuleBuilder mb(m, {"Tovrin", "AttrDict", "MutableMapping", "Tcl_Obj", "tclobj", "from_tcl", "update",
                         "all_keys", "all_items", "items", "keys", "split", "__getitem__", "__setitem__",
                         "__delitem__", "__contains__", "__init__", "__missing__", "__instancecheck__", "typename",
                         "keyedList", ".", "movarn.tcl", "tcl", "cast_list", "__import__"});
    ModuleState& st = mb.state();

    // Each dependency is bound as a module global because the methods read globals at call time;
    // rebinding one from Python changes what they use.
    py::object attrdict = mb.import("movarn.datastructures", "AttrDict");
    mb.set("AttrDict", attrdict);
    py::object mutable_mapping = mb.import("collections.abc", "MutableMapping");
    mb.set("MutableMapping", mutable_mapping);
    py::object tkinter = mb.import("_tkinter");
    mb.set("Tcl_Obj", tkinter.attr("Tcl_Obj"));
    mb.set("tclobj", mb.import_relative("zendra", "tclobj"));

    // The originals the shortcuts compare against: a shortcut is taken only while the rebindable
    // name still holds what is kept here.
    keep(st, R_TclError, tkinter.attr("TclError"));
    keep(st, R_mm_update, mutable_mapping.attr("update"));
    keep(st, R_get_cache_token, mb.import("abc", "get_cache_token"));
    keep(st, R_import, mb.import("builtins", "__import__"));

    // AttrDict comes before MutableMapping in the bases, so AttrDict's dict-based methods take
    // precedence in the method resolution order over those of MutableMapping.
    ClassDef cd("Tovrin", "Tovrin", py::make_tuple(attrdict, mutable_mapping), CLASS_DOC);
    // The cell exists before the class does; every F_CLASSCELL method shares it, and its first
    // element is what R_cell keeps below.
    py::object cell = cd.new_cell();
    auto method = [&](const FuncSpec& fs) {
        return mb.function(fs, "Tovrin", py::none(), py::none(), (fs.flags & F_CLASSCELL) ? cell : py::none());
    };
    py::object init = method(INIT), from_tcl = mb.function(FROM_TCL, "Tovrin");
    py::object getitem = method(GETITEM), setitem = method(SETITEM);
    py::object contains = method(CONTAINS), delitem = method(DELITEM);
    py::object update = method(UPDATE), all_keys = method(ALL_KEYS), all_items = method(ALL_ITEMS);
    py::object to_tcl = method(TCLOBJ);
    cd.add("__init__", init);
    cd.add("from_tcl", staticmethod(from_tcl));
    cd.add("__getitem__", getitem);
    cd.add("__setitem__", setitem);
    cd.add("__contains__", contains);
    cd.add("__delitem__", delitem);
    // Taken from MutableMapping rather than dict: those generic versions go through self[key] and
    // del self[key], so get, pop and setdefault accept dotted paths too.
    cd.add("get", mutable_mapping.attr("get"));
    cd.add("pop", mutable_mapping.attr("pop"));
    cd.add("setdefault", mutable_mapping.attr("setdefault"));
    cd.add("update", update);
    cd.add("all_keys", all_keys);
    cd.add("all_items", all_items);
    // has_key is the same function object as __contains__, so it behaves identically.
    cd.add("has_key", contains);
    cd.add("__tclobj__", to_tcl);
    py::object cls = build_class(mb, cd);
    mb.set("Tovrin", cls);

    keep(st, R_Tovrin, cls);
    keep(st, R_cell, py::tuple(cell)[0]);
    keep(st, R_init, init);
    keep(st, R_from_tcl, from_tcl);
    keep(st, R_getitem, getitem);
    keep(st, R_setitem, setitem);
    keep(st, R_delitem, delitem);
    keep(st, R_contains, contains);
    keep(st, R_update, update);
    keep(st, R_all_keys, all_keys);
    keep(st, R_all_items, all_items);
    // The lookup is on the metaclass of Tovrin, which with MutableMapping among the bases resolves
    // to ABCMeta's __instancecheck__; None is stored when nothing is found so the slot is never
    // left null.
    PyObject* check = type_lookup(Py_TYPE(cls.ptr()), mb.name(N_instancecheck).ptr());
    keep(st, R_abc_instancecheck, check ? check : Py_None);

    // doctest reads a module's __test__ mapping, label to docstring, so the examples in these
    // docstrings run as tests; the keys are only labels.
    py::dict test;
    test["Tovrin.__getitem__ (line 103)"] = getitem.attr("__doc__");
    test["Tovrin.__setitem__ (line 127)"] = setitem.attr("__doc__");
    test["Tovrin.__contains__ (line 174)"] = contains.attr("__doc__");
    test["Tovrin.__delitem__ (line 200)"] = delitem.attr("__doc__");
    test["Tovrin.all_keys (line 262)"] = all_keys.attr("__doc__");
    test["Tovrin.all_items (line 289)"] = all_items.attr("__doc__");
    test["Tovrin.__tclobj__ (line 319)"] = to_tcl.attr("__doc__");
    mb.set("__test__", test);
}

}  // namespace movarn::tovrin_mod

// Registers the module under the name tovrin, with MODULE_DOC as its docstring and body run to
// fill the new module object.
MOVARN_MODULE(tovrin, movarn::tovrin_mod::MODULE_DOC, movarn::tovrin_mod::body)
