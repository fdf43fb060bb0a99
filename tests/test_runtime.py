"""The function objects behave as Python functions do."""

import inspect
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from movarn.tcl import zendra as zmod
from movarn.tcl.zendra import _Tcl_ConvertElement, _tcl_UpdateStringOfList, zendra


def python_twin(func, *params):
    """A Python function with the same name, qualname and parameters."""
    ns = {}
    exec("def %s(%s): pass" % (func.__name__, ", ".join(params)), ns)
    twin = ns[func.__name__]
    twin.__qualname__ = func.__qualname__
    twin.__defaults__ = func.__defaults__
    return twin


def error_of(f, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("defaults", [None, (set(),), ("x", set())])
@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("a",), {}),
    (("a", "b", "c"), {}),
    (("a", "b", "c", "d"), {}),
    ((), {"flags": set()}),
    (("a",), {"src": "b"}),
    (("a",), {"nope": 1}),
    ((), {"src": "a", "flags": set(), "other": 2}),
])
def test_binding_errors_match_cpython(defaults, args, kwargs):
    _Tcl_ConvertElement.__defaults__ = defaults
    try:
        twin = python_twin(_Tcl_ConvertElement, "src", "flags")
        try:
            twin(*args, **kwargs)
        except TypeError as exc:
            assert error_of(_Tcl_ConvertElement, *args, **kwargs) == str(exc)
        else:
            _Tcl_ConvertElement(*args, **kwargs)
    finally:
        _Tcl_ConvertElement.__defaults__ = None


def test_defaults_are_read_at_call_time():
    assert zendra.__defaults__ is None
    zendra.__defaults__ = (["a b"],)
    try:
        assert zendra() == "{a b}"  # type: ignore[call-arg]  # the default is patched in above
        assert inspect.signature(zendra).parameters["obj"].default == ["a b"]
    finally:
        zendra.__defaults__ = None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'obj'"):
        zendra()  # type: ignore[call-arg]  # as above
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        zendra.__defaults__ = 1  # type: ignore[assignment]  # a wrong type on purpose


def test_introspection():
    assert str(inspect.signature(_Tcl_ConvertElement)) == "(src, flags)"
    code = zendra.__code__
    assert code.co_argcount == 1 and code.co_varnames[:1] == ("obj",)
    assert zendra.__name__ == "zendra" and zendra.__qualname__ == "zendra"
    assert zendra.__module__ == "movarn.tcl.zendra"
    assert zendra.__globals__ is vars(zmod)
    assert zendra.__kwdefaults__ is None and zendra.__closure__ is None
    assert zendra.__annotations__ == {}
    assert repr(zendra).startswith("<function zendra at 0x")
    assert weakref.ref(zendra)() is zendra
    assert inspect.isroutine(zendra)
    setattr(zendra, "extra", 1)  # function attributes, which the stubs do not declare
    assert zendra.__dict__["extra"] == 1
    delattr(zendra, "extra")
    assert "extra" not in zendra.__dict__


def test_methods_bind_through_instances_static_methods_do_not():
    class Holder:
        conv = zendra
        static = staticmethod(zendra)

        def __zendra__(self):
            return "holder"

    h = Holder()
    assert Holder.conv is zendra
    assert h.conv() == "holder"  # the instance is bound as the first argument
    func: object = h.conv.__func__  # typeshed's type for it differs between mypy versions
    assert h.conv.__self__ is h and func is zendra
    assert h.static([1, 2]) == "1 2"
    assert str(inspect.signature(h.conv)) == "()"
    with pytest.raises(TypeError, match=r"^zendra\(\) takes 1 positional argument but 2 were given$"):
        h.conv(1)


def test_dir_survives_a_key_that_replaces_the_dict():
    # dir() compares the __dict__ keys with the type's names: a key whose
    # __eq__ swaps the __dict__ frees the dict dir() would still be walking.
    import subprocess
    import sys

    code = """if True:
        from movarn.tcl.zendra import tclobj
        class Key(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                tclobj.__dict__ = {}
                return str.__eq__(self, other)
        tclobj.__dict__ = {Key("k%d" % i): object() for i in range(20)}
        names = dir(tclobj)
        assert all("k%d" % i in names for i in range(20)), names
        assert tclobj.__dict__ == {}
        print("ok")
    """
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr[-2000:]


# The module-global cache against every way a module dict changes: set,
# delete, a new key beside it, update and pop-and-put-back through the dict,
# at random.  After each change a call must see what a lookup finds now; a
# stale entry would be a freed object (the converter set before).
_GLOBAL_OPS = st.lists(st.sampled_from(["set", "setitem", "delete", "original", "add-other", "update", "pop-back"]),
                       max_size=25)


@settings(max_examples=120, deadline=None)
@given(ops=_GLOBAL_OPS)
def test_calls_see_every_change_of_their_module_globals(ops):
    d = vars(zmod)
    original = d["_Tcl_ConvertElement"]
    order = list(d)
    try:
        for i, op in enumerate(ops):
            if op in ("set", "setitem"):
                tag = "<%d>" % i
                conv = (lambda tag: lambda src, flags: tag)(tag)
                if op == "set":
                    zmod._Tcl_ConvertElement = conv
                else:
                    d["_Tcl_ConvertElement"] = conv
            elif op == "delete":
                d.pop("_Tcl_ConvertElement", None)
            elif op == "original":
                d["_Tcl_ConvertElement"] = original
            elif op == "add-other":
                d["_cache_probe_%d" % i] = i
            elif op == "update":
                d.update(_cache_probe=i)
            elif op == "pop-back" and "_Tcl_ConvertElement" in d:
                d["_Tcl_ConvertElement"] = d.pop("_Tcl_ConvertElement")
            current = d.get("_Tcl_ConvertElement")
            if current is None:
                with pytest.raises(NameError, match="_Tcl_ConvertElement"):
                    _tcl_UpdateStringOfList(["x"])
            else:
                assert _tcl_UpdateStringOfList(["x"]) == ("x" if current is original else current("x", set()))
    finally:
        for k in [k for k in d if k.startswith("_cache_probe")]:
            del d[k]
        # The module's names back in their order (other tests read it).
        d["_Tcl_ConvertElement"] = original
        for k in order[order.index("_Tcl_ConvertElement"):]:
            d[k] = d.pop(k)
