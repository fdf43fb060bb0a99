"""The package's functions pickle and copy by reference, as built-ins do."""

import copy
import functools
import inspect
import multiprocessing
import pickle

import pytest

from movarn.tcl.namespace import TclNamespace, TclVariable
from movarn.tcl.tovrin import Tovrin
from movarn.tcl.vesk import Vesk
from movarn.tcl.zendra import tclobj, zendra

FUNCTIONS = [
    zendra,
    tclobj,
    zendra.from_sequence,               # an alias: found under its own name
    TclNamespace.eval,
    TclVariable.get,                    # the same object as get_obj
    TclNamespace.VariablesView.byref,   # a method of a nested class
    Tovrin.from_tcl,                    # a static method
    Vesk.__getattr__,
]


@pytest.mark.parametrize("func", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_pickle_and_copy_by_reference(func):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
    assert copy.copy(func) is func
    held = copy.deepcopy({"conv": func})
    assert held["conv"] is func


def test_partial_and_process_pool():
    part = pickle.loads(pickle.dumps(functools.partial(zendra)))
    assert part(["a b", "{"]) == "{a b} \\{"
    # spawn: the workers import the package afresh and find zendra by name
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(zendra, [[1, "a b"], ["#x"]]) == ["1 {a b}", "{#x}"]


def test_type_and_source():
    assert type(zendra).__module__ == "movarn.tcl"
    assert zendra.__module__ == "movarn.tcl.zendra"
    assert inspect.isroutine(zendra) and inspect.ismethoddescriptor(zendra)
    with pytest.raises(TypeError, match="got builtin_function$"):
        inspect.getsource(zendra)
