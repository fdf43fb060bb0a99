"""What a Tcl result becomes in Python (cast_any's rule), and the bounded history of quick calls."""

import collections
import math
import re
import sys
from typing import Any

import tkinter
import _tkinter

import pytest
from hypothesis import given, settings, strategies as st

import movarn.tcl
from movarn.tcl import Interpreter, _bridge
from movarn.tcl.vesk import Vesk


# ---- the rule, written plainly ------------------------------------------------------
_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?\Z", re.ASCII)


def reference(text):
    """cast_any's rule for one text, in plain Python."""
    match = _NUMBER.match(text)
    if not match:
        return text
    if match.group(1) is None and match.group(2) is None:
        if text == "-0":
            return text
        try:
            return int(text)
        except ValueError:  # more digits than this Python converts
            return text
    number = float(text)
    return number if math.isfinite(number) else text


def reference_any(value):
    if isinstance(value, str):
        return reference(value)
    if isinstance(value, tuple):
        return tuple(reference_any(item) for item in value)
    return value


def same(a, b):
    """Equal with the same types all the way down (1 == 1.0 == True do not count)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b and (not isinstance(a, float) or math.copysign(1, a) == math.copysign(1, b))


_CASTS = {
    "native method": lambda interp, v: interp.cast_any(v),
    "python method": lambda interp, v: Interpreter.cast_any.__wrapped__(interp, v),  # type: ignore[attr-defined]
    "module function": lambda interp, v: _bridge.cast_text(v),
    "quick call": lambda interp, v: Vesk(interp).set("::cast_probe", v),
}


@pytest.mark.parametrize("how", list(_CASTS))
@pytest.mark.parametrize("text, expected", [
    ("5", 5), ("-2.5", -2.5), ("1e3", 1000.0), ("0", 0), ("0.5", 0.5), ("-1", -1), ("-12", -12), ("1E3", 1000.0),
    ("2.5e-3", 0.0025), ("1e+16", 1e16), ("-0.0", -0.0), ("0e0", 0.0), ("1e-400", 0.0),
    ("123456789012345678", 123456789012345678), ("-1234567890123456789012", -1234567890123456789012),
    # text, though Python or Tcl (or both) would read a number in it
    ("007", "007"), (" 5", " 5"), ("5 ", "5 "), ("5\n", "5\n"), ("0x10", "0x10"), ("0o7", "0o7"), ("0b1", "0b1"),
    ("1_000", "1_000"), ("+5", "+5"), ("-0", "-0"), ("inf", "inf"), ("-inf", "-inf"), ("nan", "nan"),
    ("Inf", "Inf"), ("1.", "1."), (".5", ".5"), ("-.5", "-.5"), ("1e", "1e"), ("1e+", "1e+"), ("00", "00"),
    ("1e400", "1e400"), ("--1", "--1"), ("-", "-"), ("", ""), ("\uff15", "\uff15"), ("5\u00e9", "5\u00e9"),
    ("\u0665", "\u0665"), ("1 2", "1 2"), ("a b", "a b"),
])
def test_what_text_becomes(interp, how, text, expected):
    result = _CASTS[how](interp, text)
    assert same(result, expected), (result, expected)


def test_text_that_stays_text_is_the_very_object(interp):
    class Text(str):
        def strip(self, *args):  # the rule reads the characters, no method
            raise AssertionError("called")

    for value in ("007", Text(" 5"), Text("x")):
        assert interp.cast_any(value) is value
    assert interp.cast_any(Text("42")) == 42


def test_more_digits_than_python_converts_stay_text(interp):
    limit = getattr(sys, "get_int_max_str_digits", lambda: 0)()
    if not limit:
        pytest.skip("this Python converts ints of any length")
    text = "9" * (limit + 1)
    assert interp.cast_any(text) is text and _bridge.cast_text(text) is text
    assert interp.cast_any("9" * limit) == int("9" * limit)


# Mostly what numbers are made of, so that many examples are numbers.
_NUMBERISH = st.text(alphabet=st.sampled_from("0123456789-+.eE_x \u00a0\u0665\uff15a"), max_size=12)
_TK = tkinter.Tcl().tk


@settings(max_examples=1500, deadline=None)
@given(_NUMBERISH)
def test_the_rule_is_the_plain_one_and_numbers_read_back(text):
    interp = Interpreter.__new__(Interpreter)
    ours = interp.cast_any(text)
    assert same(ours, reference(text)), (ours, reference(text))
    assert same(_bridge.cast_text(text), ours)
    if type(ours) is int:
        # Written back as the very text, and read by Tcl as the same number.
        assert str(ours) == text and _TK.getint(text) == ours
    elif type(ours) is float:
        assert math.isfinite(ours) and float(repr(ours)) == ours and _TK.getdouble(text) == ours
    else:
        assert ours is text


_RESULTS = st.recursive(
    st.one_of(_NUMBERISH, st.integers(), st.floats(allow_nan=False), st.booleans(), st.none(), st.binary(max_size=3)),
    lambda inner: st.lists(inner, max_size=5).map(tuple), max_leaves=30)


@settings(max_examples=400, deadline=None)
@given(_RESULTS)
def test_word_tuples_are_cast_item_by_item(value):
    interp = Interpreter.__new__(Interpreter)
    assert same(interp.cast_any(value), reference_any(value))


def test_tuple_items_go_through_an_overridden_cast_any(interp):
    class Logging(Interpreter):
        def __init__(self, seen):
            self.seen = seen

        def cast_any(self, value):
            self.seen.append(value)
            return super().cast_any(value)

    seen = []
    assert Logging(seen).cast_any(("1", ("x", "2.5"))) == (1, ("x", 2.5))
    assert seen == [("1", ("x", "2.5")), "1", ("x", "2.5"), "x", "2.5"]
    # An instance's own member is what the items go through too.
    plain = Interpreter.__new__(Interpreter)
    setattr(plain, "cast_any", lambda value: "cast %s" % (value,))
    assert Interpreter.cast_any(plain, ("1", "2")) == ("cast 1", "cast 2")


def test_tcl_objects_are_cast_by_their_text(interp):
    # Command names are Tcl_Obj values to tkinter: the Python method casts
    # them, by their text, inside a native tuple walk too.
    interp.tk.eval("proc 5 {} {}; proc 2.5 {} {}; set ::c 5; set ::d 2.5; $::c; $::d")
    interp.tk.eval("proc results {} { list $::c $::d 07 [dict create k v] 8 }")
    raw = interp.tk.call("results")
    assert [type(item).__name__ for item in raw] == ["Tcl_Obj", "Tcl_Obj", "str", "Tcl_Obj", "str"]
    assert same(interp.cast_any(raw), (5, 2.5, "07", "k v", 8))
    assert same(interp.cast_any(raw[0]), 5) and same(interp.cast_any(raw[3]), "k v")
    assert same(Vesk(interp).results(), (5, 2.5, "07", "k v", 8))


@pytest.mark.parametrize("value", [[1, "2"], {"a": "1"}, 5, 2.5, True, None, b"12", bytearray(b"3")])
def test_other_values_pass_through(interp, value):
    assert interp.cast_any(value) is value
    assert interp.cast_any((value, "3")) == (value, 3)


def test_deep_tuples_raise_recursion_error_not_crash(interp):
    deep: Any = "1"
    for _ in range(100_000):
        deep = (deep,)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10**6)
    try:
        with pytest.raises(RecursionError):
            interp.cast_any(deep)
    finally:
        sys.setrecursionlimit(old)
    shallow = ((("1",),),)
    assert interp.cast_any(shallow) == (((1,),),)


@pytest.mark.skipif(not _tkinter.TCL_VERSION.startswith("9."), reason="abstract lists (lseq) are Tcl 9's")
def test_abstract_lists_inside_tuples(interp):
    raw = interp.tk.call("list", interp.tk.call("lseq", 1, 3), "4")
    assert interp.cast_any(raw) == ((1, 2, 3), 4)


# ---- history ------------------------------------------------------------------------
@pytest.fixture(scope="module")
def app():
    return tkinter.Tcl()


@settings(max_examples=60, deadline=None)
@given(st.one_of(st.none(), st.integers(0, 6)), st.integers(0, 15))
def test_history_keeps_the_latest_calls(app, keep, calls):
    interp = Interpreter(app, history=keep) if keep is not None else Interpreter(app, history=None)
    root = Vesk(interp)
    for i in range(calls):
        root.set("::h", i)
    words = [["set", "::h", str(i)] for i in range(calls)]
    assert isinstance(interp.history, collections.deque) and interp.history.maxlen == keep
    kept = words if keep is None else words[-keep:] if keep else []
    assert list(interp.history) == kept


def test_history_keeps_a_thousand_by_default(app):
    interp = Interpreter(app)
    root = Vesk(interp)
    for i in range(1005):
        root.set("::h", i)
    assert interp.history.maxlen == 1000 and len(interp.history) == 1000
    assert interp.history[0] == ["set", "::h", "5"] and interp.history[-1] == ["set", "::h", "1004"]


@pytest.mark.parametrize("history, error", [
    (-1, ValueError), (1.5, TypeError), ("3", TypeError), (True, TypeError), ([], TypeError),
])
def test_history_refuses_what_is_no_count(monkeypatch, history, error):
    made = []
    monkeypatch.setattr(tkinter, "Tcl", lambda *a, **k: made.append(a))
    with pytest.raises(error, match="history"):
        Interpreter(history=history)
    assert made == []  # refused before any Tcl is started


def test_package_history_is_the_default_interpreters(default_interp):
    assert movarn.tcl.history is default_interp.history


# ---- the package's cast_list without Tcl ------------------------------------------------
class _Sub(Interpreter):
    def cast_list(self, value):
        return ("sub", value)


def _rebind_default(monkeypatch):
    made = []
    monkeypatch.setattr(movarn.tcl, "default", lambda: made.append(1) or _Sub())
    return made


def _rebind_class(monkeypatch):
    monkeypatch.setattr(movarn.tcl, "Interpreter", _Sub)
    return None


@pytest.mark.parametrize("rebind", [_rebind_default, _rebind_class])
def test_cast_list_without_tcl_only_as_the_package_would_split(monkeypatch, rebind):
    # Text is split without a default interpreter only while the package's
    # own default() would make an Interpreter whose cast_list is the
    # shell's: otherwise the call goes to the interpreter made as before.
    monkeypatch.setattr(movarn.tcl, "_default", None)
    made = rebind(monkeypatch)
    if made is None:
        assert movarn.tcl.cast_list("a b") == ("sub", "a b")
        assert type(movarn.tcl._default) is _Sub
    else:
        assert movarn.tcl.cast_list("a b") == ("sub", "a b") and made == [1]
    assert getattr(movarn.tcl.cast_list, "_splits_text_as_tcl")() is False


def test_cast_list_of_a_tcl_object_makes_the_default(monkeypatch):
    obj = tkinter.Tcl().tk.call("dict", "create", "a", "1 2")
    monkeypatch.setattr(movarn.tcl, "_default", None)
    assert movarn.tcl.cast_list("x y") == ("x", "y") and movarn.tcl._default is None
    assert movarn.tcl.cast_list(obj) == ("a", "1 2")
    assert isinstance(movarn.tcl._default, Interpreter)
