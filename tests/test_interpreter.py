import os
import subprocess
import sys
import weakref

import tkinter
import _tkinter

import pytest
from hypothesis import given, settings, strategies as st
from tkinter import TclError

import movarn.tcl
from movarn.datastructures import AttrDict
from movarn.tcl import _bridge


_NO_TCL_CHILD = """
import _tkinter
made = []
create = _tkinter.create
_tkinter.create = lambda *args, **kwargs: made.append(args) or create(*args, **kwargs)
import movarn.tcl, movarn.tcl.zendra
from movarn.tcl.tovrin import Tovrin
assert movarn.tcl._default is None
# Text, bytes and sequences are split without a Tcl interpreter.
assert movarn.tcl.cast_list("a {b c}") == ("a", "b c")
assert movarn.tcl.cast_list(b"x {y z}") == ("x", "y z")
assert movarn.tcl.cast_list(["p", "q r"]) == ("p", "q r") and movarn.tcl.cast_list(5) == (5,)
assert movarn.tcl.cast_list._splits_text_as_tcl() is True
klist = Tovrin.from_tcl("{a 1} {b {{c 2}}}")
assert klist["a"] == "1" and klist["b.c"] == "2"
assert Tovrin.from_tcl("{a 1} {b {c 2}}")["b"] == "c 2"  # no keyed list below: split level by level
assert movarn.tcl._default is None and made == [], made
# A use that needs Tcl makes the default, once.
movarn.tcl.tk
assert movarn.tcl._default is not None and len(made) == 1
"""


def test_importing_the_package_starts_no_tcl():
    subprocess.run([sys.executable, "-c", _NO_TCL_CHILD], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_package_acts_as_interpreter(default_interp):
    proxy = weakref.proxy(movarn.tcl)
    assert proxy.tk is default_interp.tk
    assert proxy.cast_list("a {b c}") == ("a", "b c")
    assert movarn.tcl.history is default_interp.history
    with pytest.raises(AttributeError):
        movarn.tcl.no_such_member


@pytest.mark.parametrize("value, expected", [
    ("a {b c} d", ("a", "b c", "d")),
    ("", ()),
    (("x", "y"), ("x", "y")),
    (["x", "y z"], ("x", "y z")),
    (5, (5,)),
    (2.5, (2.5,)),
])
def test_cast_list(interp, value, expected):
    assert interp.cast_list(value) == expected


def test_cast_list_of_tcl_obj_and_errors(tclx):
    tclx.tk.eval("keylset k a 1 b.c 2")
    obj = tclx.tk.call("set", "k")
    assert tclx.cast_list(obj) == ("a 1", "b {{c 2}}")
    with pytest.raises(TypeError):
        tclx.cast_list(object())


def test_casts(interp):
    interp.tk.eval("array set a {x 1 y {2 3}}")
    assert interp.cast_array(interp.tk.call("array", "get", "a")) == {"x": "1", "y": "2 3"}
    assert interp.cast_boolean("yes") is True and interp.cast_boolean(0) is False
    assert interp.cast_boolean(interp.tk.call("info", "exists", "a")) is True
    assert interp.cast_any("42") == 42 and interp.cast_any("0x10") == "0x10"
    assert interp.cast_any("1.5") == 1.5 and interp.cast_any("a b") == "a b"
    assert interp.cast_any(("1", "x")) == (1, "x")


def test_vars_and_history(interp):
    with pytest.raises(Exception):
        interp.tk.eval("error boom")
    assert interp.vars["::errorInfo"].startswith("boom")
    interp.vars["g"] = "1"
    assert "g" in interp.vars and interp.tk.eval("set ::g") == "1"
    del interp.vars["g"]
    with pytest.raises(KeyError):
        interp.vars["g"]
    assert list(interp.history) == [] and interp.history.maxlen == 1000


def test_attrdict():
    d = AttrDict()
    d.x = 1
    assert d == {"x": 1} and d.x == 1 and isinstance(d, dict)
    del d.x
    with pytest.raises(AttributeError):
        d.x
    assert AttrDict(a=2).copy() == {"a": 2}


# Text made mostly of what Tcl's list syntax looks at, with characters of
# every width and the backslash sequences Tcl knows.
_LIST_TEXT = st.lists(st.one_of(
    st.sampled_from(list(' \t\n\r\f\v{}"\\;$[]') + ["\\x4", "\\u00e9", "\\U0001F600", "\\101", "\\8", "\\\n  "]),
    st.text(alphabet="ab\u00e9\u20ac\U0001F600", max_size=3)), max_size=24).map("".join)


_TK = tkinter.Tcl().tk


@settings(max_examples=1500, deadline=None)
@given(_LIST_TEXT)
def test_the_splitter_splits_as_tcl_does(text):
    def outcome(split):
        try:
            return "ok", split(text)
        except TclError as exc:
            # Tcl quotes the junk after a closing brace or quote by bytes and
            # may cut a character in two there: tkinter hands the cut bytes
            # over as surrogate escapes, where ours leaves the character out.
            message = "".join(c for c in str(exc) if not 0xDC80 <= ord(c) <= 0xDCFF)
            return "error", "" if any(ord(c) > 0xFFFF for c in message) else message

    ours, tcl = outcome(_bridge.split_list), outcome(_TK.splitlist)
    assert ours == tcl or (ours[0] == tcl[0] == "error" and "" in (ours[1], tcl[1]))


def test_the_splitter_keeps_nul_and_reads_surrogate_pairs_as_tcl():
    assert _bridge.split_list("a\0b {c \0} \\0") == ("a\0b", "c \0", "\0")
    assert movarn.tcl.cast_list("\0 x") == ("\0", "x")
    # Tcl reads a backslash and a surrogate pair as the one character they
    # make, which Tcl 8.6 cannot hold.
    pair = "\U0001F600" if _tkinter.TCL_VERSION.startswith("9.") else "\ufffd"
    assert _bridge.split_list("\\\ud83d\ude00 \\\ud83d") == (pair, "\ud83d")


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.sampled_from(" \t\u2003\u00a0+-.0123456789xXaeE_"), max_size=8))
def test_cast_any_answers_text_as_its_python_rules_do(text):
    # The native answer for text that cannot be a number, the Python method for the rest.
    interp = movarn.tcl.Interpreter.__new__(movarn.tcl.Interpreter)
    rules = movarn.tcl.Interpreter.cast_any.__wrapped__  # type: ignore[attr-defined]  # the native wrapper's
    ours, theirs = interp.cast_any(text), rules(interp, text)
    assert (type(ours), ours) == (type(theirs), theirs)


@pytest.mark.skipif(not _tkinter.TCL_VERSION.startswith("9."), reason="abstract lists (lseq) are Tcl 9's")
def test_abstract_lists_are_lists(interp):
    seq = interp.tk.call("lseq", 0, 10, 5)
    assert not isinstance(seq, tuple)  # tkinter hands it over as a Tcl_Obj
    assert interp.cast_any(seq) == (0, 5, 10)
    assert tuple(map(str, interp.cast_list(seq))) == ("0", "5", "10")
