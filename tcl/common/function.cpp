// The function type: C++ implementations with the semantics of Python
// functions (binding as methods, writable defaults, __dict__, weak
// references) and a real __code__ so inspect and help() show the signature.
#include "internal.hpp"

#include <structmember.h>

#include <vector>

namespace movarn {

// ---- the function type --------------------------------------------------------
static int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the type is visited too. Every
    // owned field is visited; fdef is not an object.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->modname);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->annotations);
    Py_VISIT(f->closure);
    Py_VISIT(f->code);
    Py_VISIT(f->varnames);
    return 0;
}

// Clears every owned reference. The weak reference list is left to function_dealloc.
static int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->modname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->code);
    Py_CLEAR(f->varnames);
    return 0;
}

// The object is untracked before it is torn down, so the collector never sees half-freed fields.
// Weak references are cleared while the fields are still intact. The type is released last because
// the instance held it.
static void function_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

static PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Module globals name the functions: pickle and copy take them by reference,
// as they take Python's own functions and built-ins. Methods resolve through
// their class, whose __get__ without an instance returns the function itself.
static PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string from __reduce__ tells pickle and copy to look the object up by that name in its
    // __module__ instead of copying it.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

// For isinstance() these objects are method descriptors, as inspect already
// classifies them (ismethoddescriptor: a __get__ and no __set__), the kind
// CPython's own compiled methods are: documentation tools then render them
// as functions and methods, not as attribute descriptors, and
// inspect.getsource() refuses them as it refuses any compiled function.
// type() stays exact, so dir() lists the type's own attributes.
static PyObject* get_class(PyObject*, void*) {
    // isinstance() falls back to __class__, so isinstance(f, types.MethodDescriptorType) holds
    // while type(f) stays this type.
    return Py_NewRef(reinterpret_cast<PyObject*>(&PyMethodDescr_Type));
}

// Returns the type's names plus the instance __dict__ keys, each once, sorted. Without a __dict__
// the type's list is returned as it is.
static PyObject* function_dir(PyObject* self, PyObject*) {
    PyObject* names = PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!names || !f->dict) return names;
    // The keys are compared with __eq__, which may change the __dict__ or
    // replace it: they are taken out first, and each held while compared.
    PyObject* keys = PyDict_Keys(f->dict);
    if (!keys) {
        Py_DECREF(names);
        return nullptr;
    }
    // The keys list owns its items, so each key stays alive while PySequence_Contains runs its
    // __eq__.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); i++) {
        PyObject* key = PyList_GET_ITEM(keys, i);
        int found = PySequence_Contains(names, key);
        if (found < 0 || (!found && PyList_Append(names, key) < 0)) {
            Py_DECREF(keys);
            Py_DECREF(names);
            return nullptr;
        }
    }
    Py_DECREF(keys);
    // Sorting fails when keys are not mutually comparable. Null is then returned with that error
    // set.
    if (PyList_Sort(names) < 0) Py_CLEAR(names);
    return names;
}

// __module__ is per function; the type's own __module__ (its dict entry,
// "movarn.tcl") is a plain string as for any class.
static bool is_module_attr(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}
static PyObject* function_getattro(PyObject* self, PyObject* name) {
    // modname is null after a deletion, which reads back as None.
    if (is_module_attr(name)) {
        PyObject* m = reinterpret_cast<FunctionObject*>(self)->modname;
        return Py_NewRef(m ? m : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}
static int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (is_module_attr(name)) {
        // Any object is accepted. Deleting passes null, which is stored and then reads back as
        // None.
        Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->modname, Py_XNewRef(value));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__dir__", function_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Binds like a Python function: access through a class (obj null or None) returns the function
// itself, and access through an instance returns a bound method.
static PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
static PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
// Deletion passes null and is refused with the same message as a non-string.
static int set_str_field(PyObject** field, PyObject* value, const char* msg) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, msg);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}
static int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_field(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__ must be set to a string object");
}
static int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_field(&reinterpret_cast<FunctionObject*>(self)->qualname, v,
                         "__qualname__ must be set to a string object");
}
static PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
// None or deletion clears the defaults. function_vectorcall reads them at the start of each call,
// so the change applies to the next call.
static int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->defaults, Py_XNewRef(v));
    return 0;
}
static PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
// Works like set_defaults. A null kwdefaults makes every keyword-only parameter without a value
// missing.
static int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->kwdefaults, Py_XNewRef(v));
    return 0;
}
// An empty dict is created on the first read and kept, so later reads return that same dict.
static PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
// Setting None or deleting drops the dict, and the next read creates a fresh empty one.
static int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, Py_XNewRef(v));
    return 0;
}
// ModuleBuilder::function always sets code, so it is never null here.
static PyObject* get_code(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->code); }
static PyObject* get_closure(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->closure ? f->closure : Py_None);
}

// __code__ and __closure__ have no setter and so are read-only. __dict__ uses the generic
// accessors through the dict offset declared in function_members.
static PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset members tell the type the places of its vectorcall pointer, weak reference list
// and instance dict. __doc__ is writable, and a deleted doc reads as None.
static PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so every call ends in function_vectorcall through the
// stored vectorcall pointer.
static PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void*)function_dealloc},
    {Py_tp_traverse, (void*)function_traverse},
    {Py_tp_clear, (void*)function_clear},
    {Py_tp_repr, (void*)function_repr},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)function_descr_get},
    {Py_tp_getattro, (void*)function_getattro},
    {Py_tp_setattro, (void*)function_setattro},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets CPython call a method with self prepended instead of creating a bound
// method. DISALLOW_INSTANTIATION leaves ModuleBuilder::function as the only maker of instances.
PyType_Spec function_spec = {
    "movarn.tcl.builtin_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// A real code object with the function's parameters, so inspect and help()
// show the true signature.
static py::object make_code(const FuncSpec& fs, const std::string& qualname, const std::string& filename) {
    // A body of "yield" makes the compiled code a generator, so its co_flags say so. A body of
    // "pass" gives plain function code.
    std::string body = (fs.flags & F_GENERATOR) ? "yield" : "pass";
    std::string src;
    // Nesting the def in a function that has a local __class__, which the inner body reads, gives
    // the inner code a free variable __class__ as a method using zero-argument super() has.
    if (fs.flags & F_CLASSCELL) {
        src = "def __movarn_outer__():\n    __class__ = None\n    def " + std::string(fs.name) + "(" +
              fs.params + "):\n        __class__\n        " + body + "\n    return " + fs.name + "\n";
    } else {
        src = "def " + std::string(fs.name) + "(" + fs.params + "):\n    " + body + "\n";
    }
    py::object top = steal(Py_CompileString(src.c_str(), filename.c_str(), Py_file_input));
    std::vector<py::object> todo{top};
    py::str want(fs.name);
    // Searches depth-first through the nested code constants for the first code other than the
    // module's own named fs.name. With F_CLASSCELL that code is the inner def.
    while (!todo.empty()) {
        py::object c = todo.back();
        todo.pop_back();
        // Only co_qualname is replaced, so the code's qualified name matches the function's.
        if (py::object(c.attr("co_name")).equal(want) && c.ptr() != top.ptr()) {
            py::object kw = py::dict(py::arg("co_qualname") = qualname);
            return call_star(c.attr("replace"), py::tuple(), kw);
        }
        for (auto item : py::tuple(c.attr("co_consts")))
            if (PyCode_Check(item.ptr())) todo.push_back(py::reinterpret_borrow<py::object>(item));
    }
    throw std::runtime_error("code object not found for " + std::string(fs.name));
}

py::object ModuleBuilder::function(const FuncSpec& fs, const std::string& qualprefix, py::object defaults,
                                   py::object kwdefaults, py::object closure) const {
    // Example: prefix "A" and name "f" give the qualname "A.f". An empty prefix leaves the bare
    // name.
    std::string qualname = qualprefix.empty() ? fs.name : qualprefix + "." + fs.name;
    py::object modname = dict["__name__"];
    std::string filename = "<" + modname.cast<std::string>() + ">";
    py::object code = make_code(fs, qualname, filename);
    auto* tp = reinterpret_cast<PyTypeObject*>(state().function_type);
    // PyObject_GC_New leaves the fields uninitialised. Every field is set before
    // PyObject_GC_Track, so traverse never reads garbage.
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->fdef = &fs;
    f->module = Py_NewRef(module);
    f->name = PyUnicode_FromString(fs.name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->modname = modname.release().ptr();
    f->doc = fs.doc ? PyUnicode_FromString(fs.doc) : Py_NewRef(Py_None);
    // None is stored as null, which the getters and the binder both treat as absent.
    f->defaults = defaults.is_none() ? nullptr : defaults.release().ptr();
    f->kwdefaults = kwdefaults.is_none() ? nullptr : kwdefaults.release().ptr();
    f->dict = nullptr;
    f->globals = Py_NewRef(dict.ptr());
    f->annotations = nullptr;
    f->closure = closure.is_none() ? nullptr : closure.release().ptr();
    // The counts, flags and varnames come from the compiled code, so the binder's slot layout
    // follows the parameter text exactly.
    f->argcount = code.attr("co_argcount").cast<Py_ssize_t>();
    f->kwonlycount = code.attr("co_kwonlyargcount").cast<Py_ssize_t>();
    int flags = code.attr("co_flags").cast<int>();
    f->has_varargs = flags & CO_VARARGS;
    f->has_varkw = flags & CO_VARKEYWORDS;
    f->varnames = py::tuple(code.attr("co_varnames")).release().ptr();
    f->code = code.release().ptr();
    f->weaklist = nullptr;
    PyObject_GC_Track(f);
    // The object is wrapped before the failure check. A failed PyUnicode_FromString then releases
    // it through function_dealloc, whose Py_CLEAR calls accept null fields.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->doc) throw_error();
    return fn;
}
}  // namespace movarn
