"""Behaviour that CPython changed between 3.11 and the versions after it: where
the package follows the running Python, and where it stays the same on all."""

import sys
import types
import warnings
from collections.abc import Mapping
from typing import cast

import pytest

from movarn.tcl.namespace import TclArrayVariable, TclCommand
from movarn.tcl.zendra import zendra

PY312 = sys.version_info >= (3, 12)


def _traceback():
    try:
        raise OSError("here")
    except OSError as e:
        return e.__traceback__


def _twins(fake):
    """The package's generator and a Python generator over the same items."""
    fake.answers.update(call="a b c", eval="a b c")
    fake.cast_list = lambda v: tuple(v.split()) if isinstance(v, str) else tuple(v)
    ours = iter(TclArrayVariable("arr", tcl=fake))
    python = (x for x in ["a", "b", "c"])
    assert type(ours).__name__ == "generator" and not isinstance(ours, types.GeneratorType)
    return ours, python


# Arguments that make no exception: Python's generator refuses them and goes
# on, and so does the package's.
REFUSED = {
    "traceback that is none": (ValueError, None, 5),
    "class that is no exception": (5,),
    "instance with a value": (ValueError("x"), 1),
}


@pytest.mark.parametrize("args", REFUSED.values(), ids=REFUSED.keys())
def test_throw_refuses_what_python_refuses_and_the_generator_goes_on(fake, args):
    ours, python = _twins(fake)
    assert next(ours) == next(python) == "a"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError) as p:
            python.throw(*args)
        with pytest.raises(TypeError) as o:
            ours.throw(*args)
    assert str(o.value) == str(p.value)
    assert list(ours) == list(python) == ["b", "c"]


THROWN = {
    "instance": (KeyError("k"),),
    "class": (KeyError,),
    "class and value": (KeyError, "k"),
    "class, value and traceback": (KeyError, "k", _traceback()),
    "instance, None and traceback": (KeyError("k"), None, _traceback()),
}


@pytest.mark.parametrize("args", THROWN.values(), ids=THROWN.keys())
def test_throw_raises_as_python_and_ends_the_generator(fake, args):
    ours, python = _twins(fake)
    assert next(ours) == next(python)
    raised = []
    for gen in (python, ours):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(KeyError) as info:
                gen.throw(*args)
        raised.append((info.value.args, [str(w.message) for w in caught]))
        if len(args) == 3:
            assert info.value.__traceback__ is not None
            # The given traceback is part of the one raised.
            frames = []
            tb: "types.TracebackType | None" = info.value.__traceback__
            while tb:
                frames.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            assert "_traceback" in frames
        assert list(gen) == []
    assert raised[0] == raised[1]
    # 3.11 takes the (type, value, traceback) form silently; 3.12 and later
    # warn of it, in Python's generators and the package's alike.
    assert bool(raised[1][1]) == (PY312 and len(args) > 1)


class _LookupFails:
    def keys(self):
        return ["a"]

    def __getitem__(self, key):
        raise KeyError("from the lookup")


class _KeysTwice:
    def keys(self):
        return ["a", "a"]

    def __getitem__(self, key):
        return 1


def test_a_keyerror_from_the_mapping_goes_on_on_every_version(fake):
    def f(**kwargs):
        pass

    # CPython 3.11 lets the mapping's KeyError out of f(**m); 3.12 and later
    # report any one-argument KeyError there as a repeated keyword.
    with pytest.raises(TypeError if PY312 else KeyError):
        f(**cast("Mapping[str, object]", _LookupFails()))  # a mapping by keys() and lookup alone
    h = TclCommand(("f",), tcl=fake)
    h.keywords = _LookupFails()  # type: ignore[assignment]  # any mapping may be stored
    with pytest.raises(KeyError, match="from the lookup"):
        h.build_tclcmd()
    h.keywords = _KeysTwice()  # type: ignore[assignment]  # any mapping may be stored
    with pytest.raises(TypeError, match="multiple values for keyword argument 'a'"):
        h.build_tclcmd()


def _nested(depth):
    data: object = "x"
    for _ in range(depth):
        data = [data, "y"]
    return data


def _depth_now():
    depth = 0
    frame: "types.FrameType | None" = sys._getframe()
    while frame:
        depth, frame = depth + 1, frame.f_back
    return depth


def test_the_conversions_recursion_limit_by_version():
    # Nesting 300 deep under a limit that leaves about 100 Python frames.
    data = _nested(300)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(_depth_now() + 100)
    try:
        if PY312:
            # 3.12 and later count C recursion apart from Python's limit: the
            # conversion runs to its end (the C stack check still stops it).
            assert zendra(data).count("y") == 300
        else:
            # 3.11 counts each level against Python's recursion limit.
            with pytest.raises(RecursionError):
                zendra(data)
    finally:
        sys.setrecursionlimit(limit)
