"""Conversions stay sound while the Python code they call changes what they
hold: abc hooks and other threads that replace the classification caches,
element text that reads differently each time, str subclasses that name
themselves differently in __str__."""

import enum
import itertools
import subprocess
import sys
import textwrap
import tkinter

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movarn.tcl import zendra as zmod
from movarn.tcl.namespace import TclCommand, TclVariable
from movarn.tcl.tovrin import Tovrin
from movarn.tcl.vesk import Vesk
from movarn.tcl.zendra import _tcl_UpdateStringOfList, tclobj, zendra


def run_isolated(code, timeout=120):
    """Runs `code` in a fresh interpreter: a crash there fails one test
    instead of ending the run."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


# ---- the classification caches ---------------------------------------------------
# An abc hook that registers a class (a new abc token) and converts something
# while the outer check is still running: the inner conversion replaces the
# cache that the outer one holds.  The outer call must still answer as
# isinstance does, and nothing may be freed while in use (a freed cache shows
# up as a foreign entry in the next dict made, or as a crash at exit).
HOOKS = {
    "zendra": """
        zmod.Set = Hook
        inner = lambda: zendra(2.5)
        print(zendra(1.5), zendra({"a": 1}), zendra(3))
    """,
    "tclobj": """
        zmod.Set = Hook
        inner = lambda: tclobj({"b": 2})
        print(tclobj({"a": 1}), tclobj(3), zendra({"c": 4}))
    """,
    "keyed-list check": """
        class Hooked(Tovrin):
            __subclasshook__ = Hook.__subclasshook__
        inner = lambda: Tovrin({"b": 2})
        print(Tovrin({"a": 1}), Tovrin({"c": [1]}), isinstance(1, Tovrin))
    """,
}
EXPECTED = {
    "zendra": "1.5 a 1 3",
    "tclobj": "('a', 1) 3 c 4",
    "keyed-list check": "{'a': 1} {'c': [1]} False",
    "new class": "plain True",
}
# A hook that gives the value another class while it is classified, and a
# later one that collects the class it had: the answer found for that class
# must not be kept under the freed type.
HOOKS["new class"] = """
    import gc, weakref
    inner = lambda: None
    victims = []
    class Plain:
        def __str__(self):
            return "plain"
    class Reclassing(cabc.Sequence):
        @classmethod
        def __subclasshook__(cls, C):
            if C.__name__ == "Temp" and victims:
                victims.pop().__class__ = Plain
            return NotImplemented
    class Collecting(cabc.Mapping):
        @classmethod
        def __subclasshook__(cls, C):
            if C is Plain:
                gc.collect()
            return NotImplemented
    Temp = type("Temp", (), {})
    gone = weakref.ref(Temp)
    victims.append(Temp())
    del Temp
    fired.append(1)
    text = zendra(victims[0])
    gc.collect()
    print(text, gone() is None)
"""


@pytest.mark.parametrize("case", sorted(HOOKS))
def test_abc_hook_that_replaces_the_cache_mid_check(case):
    prelude = """
        import abc, collections.abc as cabc
        from movarn.tcl import zendra as zmod
        from movarn.tcl.zendra import zendra, tclobj
        from movarn.tcl.tovrin import Tovrin
        fired = []
        class Hook(abc.ABC):
            @classmethod
            def __subclasshook__(cls, C):
                if not fired:
                    fired.append(C)
                    cabc.Sequence.register(type("Later", (), {}))
                    inner()
                return NotImplemented
    """
    check = """
        assert fired
        for _ in range(50):
            d = {}
            assert not d, d
    """
    code = textwrap.dedent(prelude) + textwrap.dedent(HOOKS[case]) + textwrap.dedent(check)
    assert run_isolated(code).strip() == EXPECTED[case]


def test_threads_converting_while_another_registers_abcs():
    # Without any hook: every isinstance may switch threads, and a thread
    # that finds a new token replaces the cache another is reading.
    out = run_isolated("""
        import sys, threading, time, collections.abc as cabc
        sys.setswitchinterval(1e-6)
        from movarn.tcl.zendra import zendra, tclobj
        from movarn.tcl.tovrin import Tovrin
        stop = []
        bad = []
        def convert():
            while not stop:
                got = (zendra([1, 2.5, {"a": 1}]), zendra({"k": 2}), tclobj(3.5), tclobj({"t": 1}),
                       dict(Tovrin({"v": 1})))
                if got != ("1 2.5 {a 1}", "k 2", 3.5, ("t", 1), {"v": 1}):
                    bad.append(got)
        def register():
            i = 0
            while not stop:
                cabc.Sequence.register(type("T%d" % i, (), {}))
                i += 1
        threads = [threading.Thread(target=convert) for _ in range(4)] + [threading.Thread(target=register)]
        for t in threads:
            t.start()
        time.sleep(2)
        stop.append(1)
        for t in threads:
            t.join()
        print(bad[:3])
    """)
    assert out.strip() == "[]"


# ---- each element's text is read once ----------------------------------------------
class ShiftingText:
    """str() gives the next of its texts on every reading, and logs it."""

    def __init__(self, texts, log):
        self.texts = itertools.cycle(texts)
        self.log = log

    def __str__(self):
        text = next(self.texts)
        self.log.append(text)
        return text


class Shifting:
    def __init__(self, texts, log):
        self.texts, self.log = texts, log

    def __zendra__(self):
        return ShiftingText(self.texts, self.log)


CANARY = "[set ::canary 1]"
HOSTILE = ["} " + CANARY + " {", "}" + CANARY + "{", "a b", "{", "\\", "x}y " + CANARY, "#" + CANARY, "", '"']
shifting_text = st.one_of(st.sampled_from(HOSTILE),
                          st.text(st.sampled_from("{}\\\"[]$; \t\n#xé"), max_size=6).map(lambda s: s + CANARY))

_TK = []


def tk():
    if not _TK:
        _TK.append(tkinter.Tcl().tk)
    return _TK[0]


def own(items):
    return zendra(items)


def as_mapping_values(items):
    return zendra({str(i): item for i, item in enumerate(items)})


def rebound(name):
    def convert(items):
        original = getattr(zmod, name)
        setattr(zmod, name, lambda *args: original(*args))
        try:
            return _tcl_UpdateStringOfList(tuple(items))
        finally:
            setattr(zmod, name, original)
    return convert


WRITERS = {
    "own writer": own,
    "mapping values": as_mapping_values,
    "rebound scanner": rebound("_Tcl_ScanElement"),
    "rebound converter": rebound("_Tcl_ConvertElement"),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
@settings(max_examples=60, deadline=None)
@given(pairs=st.lists(st.tuples(shifting_text, shifting_text), min_size=1, max_size=4), plain=st.booleans())
def test_element_text_is_read_once_and_quoted_as_one_word(writer, pairs, plain):
    log = []
    items: list[object] = [Shifting(pair, log) for pair in pairs]
    if plain:
        items.insert(1, "plain {word}")
    result = WRITERS[writer](items)
    assert len(log) == len(pairs)  # one reading per element
    texts = list(log)
    if plain:
        texts.insert(1, "plain {word}")
    if writer == "mapping values":
        texts = [x for i, text in enumerate(texts) for x in (str(i), text)]
    t = tk()
    assert t.splitlist(result) == tuple(texts)
    t.eval("set ::canary 0")
    assert t.splitlist(t.eval("list " + result)) == tuple(texts)
    assert t.eval("set ::canary") == "0"


# ---- str subclasses convert to their own characters --------------------------------
class Color(str, enum.Enum):
    RED = "red"
    DARK = "dark red"


class Tagged(str):
    def __zendra__(self):
        return "Z:" + self

    def __tclobj__(self):
        return "T:" + self


class Unprintable(str):
    def __str__(self):
        raise AssertionError("a str converts without str()")


def through_tcl(value):
    return tk().call("set", "::v", value)


STR_PATHS = {
    "zendra": (lambda: zendra(Color.DARK), "dark red"),
    "zendra item": (lambda: zendra([Color.RED, Color.DARK]), "red {dark red}"),
    "zendra tuple item": (lambda: _tcl_UpdateStringOfList((Color.DARK,)), "{dark red}"),
    "zendra mapping": (lambda: zendra({Color.RED: Color.DARK}), "red {dark red}"),
    "zendra without str()": (lambda: zendra([Unprintable("a b"), Unprintable("c")]), "{a b} c"),
    "tclobj": (lambda: through_tcl(tclobj(Color.DARK)), "dark red"),
    "tclobj item": (lambda: through_tcl(tclobj([Color.RED, {Color.DARK: 1}])), ("red", ("dark red", 1))),
    "tclobj mapping": (lambda: through_tcl(tclobj({Color.RED: Color.DARK})), ("red", "dark red")),
    "own zendra protocol": (lambda: zendra([Tagged("a"), Tagged("b c")]), "Z:a {Z:b c}"),
    "own tclobj protocol": (lambda: tclobj([Tagged("a"), Tagged("b")]), ("T:a", "T:b")),
}


@pytest.mark.parametrize("path", sorted(STR_PATHS))
def test_str_subclass_converts_to_its_characters(path):
    convert, expected = STR_PATHS[path]
    got = convert()
    assert got == expected
    if isinstance(expected, str):
        assert type(got) is str


def test_str_subclass_reaches_tcl_as_its_characters_on_every_path(interp):
    TclCommand("set", tcl=interp).eval("::a", Color.DARK)
    TclCommand("set", tcl=interp).call("::b", Color.DARK)
    TclVariable("::c", tcl=interp).set(Color.DARK)
    Vesk(interp).set("::d", Color.DARK)
    TclCommand("set", tcl=interp).eval("::e", [Color.RED, Color.DARK])
    got = [interp.tk.eval("set ::" + name) for name in "abcde"]
    assert got == ["dark red"] * 4 + ["red {dark red}"]
