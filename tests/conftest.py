"""Fixtures: a real Tcl interpreter, one with TclX, and a recording fake."""

import inspect
import tkinter
from typing import Any

import pytest
from hypothesis import strategies as st

import movarn.tcl
from movarn.tcl import Interpreter


# Newer hypothesis names characters()' exclusions exclude_*, older ones
# blacklist_*: each platform's hypothesis is given the names it has.
_NEW_EXCLUSIONS = "exclude_categories" in inspect.signature(st.characters).parameters


def chars_except(exclude_characters: str = "", **kwargs: Any) -> st.SearchStrategy[str]:
    """st.characters() without lone surrogates (category Cs) and without `exclude_characters`."""
    if _NEW_EXCLUSIONS:
        kwargs.update(exclude_categories=("Cs",), exclude_characters=exclude_characters)
    else:
        kwargs.update(blacklist_categories=("Cs",), blacklist_characters=exclude_characters)
    return st.characters(**kwargs)


@pytest.fixture
def interp():
    """A fresh interpreter object over a real Tcl interpreter."""
    return Interpreter()


def tclx_missing(tk):
    """Why TclX cannot load into `tk` on this platform, or None when it loads.

    Only TclX's absence counts: Debian unstable has no tclx8.4, and Debian's
    tclx8.4 is built for Tcl 8.6 alone.  Any other failure to load it is
    raised, so a broken TclX where it should work fails the tests that use it.
    """
    try:
        tk.eval("package require Tclx")
    except tkinter.TclError as exc:
        if "can't find package" in str(exc) or not tk.call("info", "tclversion").startswith("8."):
            return "TclX is not available here (%s)" % exc
        raise
    return None


@pytest.fixture
def tclx(interp):
    """A real interpreter with TclX's keyed-list commands loaded; skipped where there is no TclX."""
    reason = tclx_missing(interp.tk)
    if reason:
        pytest.skip(reason)
    return interp


class FakeTk:
    """Stands in for tkinter's application object and records every call."""

    def __init__(self, log, answers):
        self._log = log
        self._answers = answers

    def _record(self, op, *args):
        self._log.append((op,) + args)
        answer = self._answers.get(op)
        if callable(answer):
            return answer(*args)
        return answer

    def call(self, *args):
        return self._record("call", *args)

    def eval(self, script):
        return self._record("eval", script)

    def getvar(self, *args):
        return self._record("getvar", *args)

    def setvar(self, *args):
        return self._record("setvar", *args)

    def unsetvar(self, *args):
        return self._record("unsetvar", *args)

    def createcommand(self, name, func):
        return self._record("createcommand", name, func)


class FakeInterp:
    """An interpreter object that logs each operation with its exact arguments.

    ``answers`` maps an operation name ("call", "eval", "getvar", ...) to a
    value or to a callable computing the answer from the arguments.
    """

    def __init__(self, **answers):
        self.log = []
        self.answers = answers
        self.history = []
        self.vars = {}
        self._tk = FakeTk(self.log, answers)

    @property
    def tk(self):
        return self._tk

    def cast_list(self, value):
        self.log.append(("cast_list", value))
        return tuple(value) if isinstance(value, (tuple, list)) else tuple(str(value).split())

    def cast_array(self, value):
        self.log.append(("cast_array", value))
        items = tuple(value) if isinstance(value, (tuple, list)) else tuple(str(value).split())
        return dict(zip(items[::2], items[1::2]))

    def cast_boolean(self, value):
        self.log.append(("cast_boolean", value))
        return bool(int(value)) if value not in ("", None) else False

    def cast_any(self, value):
        self.log.append(("cast_any", value))
        return value


@pytest.fixture
def fake():
    return FakeInterp()


@pytest.fixture
def default_interp():
    """Installs a fresh default interpreter for the package, restored afterwards."""
    previous = movarn.tcl._default
    interp = Interpreter()
    movarn.tcl.set_default(interp)
    yield interp
    movarn.tcl.set_default(previous)


class _Lister(str):
    """Equal to the views' listing script (one ::apply of a lambda taking the kind)."""

    def __eq__(self, other):
        return isinstance(other, str) and other.startswith("what {") and "::info $what" in other

    __hash__ = str.__hash__


def listing(kind):
    """The words a view sends to list the names of `kind` ("vars", "commands", "procs")."""
    return ("::apply", _Lister(), kind)
