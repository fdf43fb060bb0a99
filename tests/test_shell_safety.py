"""The shell's extension under hostile use: the recursion limit, foreign
objects, sizes past Tcl's limit, the thread an interpreter dies on, and the
exact Tcl strings and lists that cross between Python and Tcl."""

import gc
import subprocess
import sys
import textwrap
import tkinter
import weakref
from typing import Any

import _tkinter
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import movarn.tcl
from movarn.tcl import Interpreter, _bridge
from conftest import chars_except


def run_python(code, timeout=120):
    return subprocess.run([sys.executable, "-W", "always::ResourceWarning", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)


# ---- the first error at the recursion limit ---------------------------------------
# Each in a fresh process: pybind11 set itself up in the destructor of the
# first error object, which fails at the recursion limit and aborted.
RECURSION_LIMIT = {
    "command and Tcl calling each other": """
        from movarn.tcl import Interpreter
        i = Interpreter()
        i.tk.createcommand("f", lambda: i.tk.call("f"))
        i.tk.call("f")""",
    "cast_list of broken text while handling RecursionError": """
        from movarn.tcl import Interpreter
        i = Interpreter()
        def f():
            try:
                f()
            except RecursionError:
                i.cast_list("{broken")
        f()""",
}


@pytest.mark.parametrize("case", sorted(RECURSION_LIMIT))
def test_first_error_at_the_recursion_limit_is_raised(case):
    proc = run_python(RECURSION_LIMIT[case])
    assert proc.returncode == 1, proc.stderr[-2000:]
    last = proc.stderr.splitlines()[-1]
    assert last.startswith(("RecursionError", "movarn.tcl._errors.TclError")), proc.stderr[-2000:]


# ---- what the interpreter object takes --------------------------------------------
class _FakeTk:
    def interpaddr(self):
        return 0x1234

    def __getattr__(self, name):
        return lambda *args: None


class _FakeApp:
    tk = _FakeTk()


class _TkWithFakeTk(tkinter.Tk):
    def __init__(self):
        self.tk = _FakeTk()  # type: ignore[assignment]  # the stand-in under test


@pytest.mark.parametrize("app", [_FakeApp(), _TkWithFakeTk(), object(), 42], ids=repr)
def test_interpreter_refuses_a_stand_in_application(app):
    with pytest.raises(TypeError, match=r"tkinter\.Tk or tkinter\.Tcl"):
        Interpreter(app)


@pytest.mark.parametrize("tkapp", [_FakeTk(), _FakeApp(), None], ids=repr)
def test_bridge_refuses_a_stand_in_tkapp(tkapp):
    with pytest.raises(TypeError, match=r"_tkinter\.tkapp"):
        _bridge.Bridge(tkapp)


def test_interpreter_takes_a_tkinter_tcl_instance():
    app = tkinter.Tcl()
    interp = Interpreter(app)
    assert interp.app is app and interp.tk.tkapp is app.tk
    assert interp.tk.call("expr", "6*7") == 42


# ---- lifetime: freed by the last reference, on its own thread ---------------------
class _Probe:
    """A command's callable: it is released when Tcl deletes its interpreter."""

    def __call__(self):
        return "probe"


def test_interpreter_is_freed_by_its_last_reference():
    gc.disable()
    try:
        interp = Interpreter()
        probe = _Probe()
        interp.tk.createcommand("probe", probe)
        assert interp.vars["tcl_version"] == interp.tk.eval("info tclversion")
        seen: list[weakref.ref[Any]] = [weakref.ref(interp), weakref.ref(probe)]
        variables = interp.vars
        del interp, probe
        # No cycle holds it: the interpreter and its Tcl interpreter are gone.
        assert [ref() for ref in seen] == [None, None]
        with pytest.raises(ReferenceError):
            variables["tcl_version"]
    finally:
        gc.enable()


# A worker thread makes an interpreter and drops it; the main thread
# collects.  The Tcl interpreter is deleted on the worker (at once, or when
# the worker ends), or left with a ResourceWarning once the worker has
# ended; never deleted on the main thread, where Tcl aborts the process.
# A running worker releases what it was given back when it makes its next
# interpreter ("again"), else when it ends.
THREAD_CASES = {
    "dropped": (False, False, False, "deleted"),
    "in a cycle, worker ended": (True, False, False, "kept"),
    "in a cycle, worker running": (True, True, False, "deleted"),
    "in a cycle, worker makes another": (True, True, True, "deleted deleted"),
}


@pytest.mark.parametrize("case", sorted(THREAD_CASES))
def test_interpreter_of_a_worker_thread_dies_on_that_thread(case):
    cycle, running, again, fate = THREAD_CASES[case]
    proc = run_python(f"""
        import gc, threading, weakref
        from movarn.tcl import Interpreter
        class Probe:
            def __call__(self): return "probe"
        refs, release = [], threading.Event()
        def work():
            interp = Interpreter()
            probe = Probe()
            interp.tk.createcommand("probe", probe)
            assert interp.tk.call("probe") == "probe"
            if {cycle}:
                interp.me = interp
            refs.append(weakref.ref(probe))
            del interp, probe
            if {running}:
                release.wait()
            if {again}:
                other = Interpreter()
                print("deleted" if refs[0]() is None else "kept", flush=True)
        gc.disable()
        worker = threading.Thread(target=work)
        worker.start()
        if {running}:
            while not refs: release.wait(0.01)
        else:
            worker.join()
        gc.collect()
        release.set()
        worker.join()
        print("deleted" if refs[0]() is None else "kept")
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == fate.split()
    assert ("ResourceWarning" in proc.stderr) == (fate == "kept"), proc.stderr[-2000:]


# ---- sizes past Tcl's limit --------------------------------------------------------
# Each needs several GiB: run with `-m bigmem`, one case at a time.
# Results of a command, then a script: str of 2**31 and 2**32 + 5 ASCII
# characters, bytes of 2**31, a str whose UTF-8 is 2**31 bytes.
BIG = {
    "result_str_2_31": ("result", lambda: "a" * 2**31),
    "result_str_2_32_and_5": ("result", lambda: "a" * (2**32 + 5)),
    "result_bytes_2_31": ("result", lambda: b"\x01" * 2**31),
    "result_utf8_2_31": ("result", lambda: "\xe9" * 2**30),
    "script_2_31": ("script", lambda: " " * 2**31),
}


@pytest.mark.bigmem
@pytest.mark.parametrize("case", sorted(BIG))
def test_sizes_past_tcls_limit_are_refused(interp, case):
    how, make = BIG[case]
    if how == "script":
        script = make()
        with pytest.raises(OverflowError, match="too long"):
            interp.tk.eval(script)
        return
    interp.tk.createcommand("big", lambda: make())
    with pytest.raises(tkinter.TclError) as raised:
        interp.tk.eval("string length [big]")
    assert isinstance(raised.value.__cause__, OverflowError)
    assert "too long" in str(raised.value.__cause__)


# ---- a callback's result is the Tcl string that call sends ------------------------
BEYOND_BMP = "k\U0001F600y"
TCL_LOOKUPS = {
    "info exists": ("set ::a({}) 1", "info exists ::a([f])"),
    "dict exists": (None, "dict exists $::d [f]"),
    "string equal": (None, "string equal [f] $::v"),
    "lsearch -exact": (None, "expr {[lsearch -exact $::l [f]] >= 0}"),
}


def _same_string_in_tcl(interp, text, lookup):
    store, check = TCL_LOOKUPS[lookup]
    interp.tk.call("set", "::v", text)
    interp.tk.call("set", "::a(" + text + ")", 1)
    interp.tk.call("set", "::d", ("x", 0, text, 1))
    interp.tk.call("set", "::l", ("x", text))
    interp.tk.createcommand("f", lambda: text)
    return interp.tk.eval(check)


@pytest.mark.parametrize("lookup", sorted(TCL_LOOKUPS))
@pytest.mark.parametrize("text", [BEYOND_BMP, "nul\0here", "escape\udc80d", "\U0001F600\0\xe9"], ids=ascii)
def test_callback_result_is_the_string_call_sends(interp, text, lookup):
    assert str(_same_string_in_tcl(interp, text, lookup)) == "1"


def test_callback_result_that_call_cannot_send_is_an_error(interp):
    # A lone surrogate that stands for no byte: call refuses it, and so does
    # the command's result, as the outer call's error.
    with pytest.raises(UnicodeEncodeError):
        interp.tk.call("set", "::v", "x\ud800")
    interp.tk.createcommand("f", lambda: "x\ud800")
    with pytest.raises(tkinter.TclError) as raised:
        interp.tk.eval("f")
    assert isinstance(raised.value.__cause__, UnicodeEncodeError)


def test_tkinter_own_command_agrees_on_beyond_bmp():
    # tkinter's own createcommand gives the same answers: the reference.
    app = tkinter.Tcl().tk
    app.call("set", "::v", BEYOND_BMP)
    app.createcommand("f", lambda: BEYOND_BMP)
    assert str(app.eval("string equal [f] $::v")) == "1"


_TEXT = st.text(st.one_of(chars_except(),
                          st.sampled_from("\0\U0001F600\U00010000\U0010FFFF\udc80\udcff")), max_size=12)


@settings(max_examples=150, deadline=None)
@given(text=_TEXT)
def test_callback_result_equals_call_text_property(text):
    # call sends a word holding NUL in Tcl's form, strict UTF-8: a lone
    # surrogate escape cannot go with it.
    assume(not ("\0" in text and any("\udc80" <= c <= "\udcff" for c in text)))
    interp = _shared_interp()
    interp.tk.call("set", "::v", text)
    interp.tk.createcommand("f", lambda: text)
    assert str(interp.tk.eval("string equal [f] $::v")) == "1"
    assert str(interp.tk.eval("string length [f]")) == str(interp.tk.call("string", "length", text))


_SHARED = []


def _shared_interp():
    if not _SHARED:
        _SHARED.append(Interpreter())
    return _SHARED[0]


# ---- cast_list leaves its argument alone --------------------------------------------
def _tcl_obj_tuple(interp):
    words = interp.tk.call("list", interp.tk.call("dict", "create", "a", "b"), "x")
    assert isinstance(words, tuple) and isinstance(words[0], _tkinter.Tcl_Obj)
    return words


@pytest.mark.parametrize("cast", ["interpreter", "package", "module"])
@pytest.mark.parametrize("make", ["call", "splitlist", "list"])
def test_cast_list_leaves_its_argument_alone(interp, cast, make):
    movarn.tcl.set_default(interp)
    try:
        words = _tcl_obj_tuple(interp)
        if make == "splitlist":
            words = interp.tk.splitlist(interp.tk.call("list", words[0], "x"))
        arg = list(words) if make == "list" else words
        before = list(arg)
        f = {"interpreter": interp.cast_list, "package": movarn.tcl.cast_list, "module": _bridge.cast_list}[cast]
        result = f(arg)
        assert result == ("a b", "x") and all(type(item) is str for item in result)
        assert result is not arg
        assert all(a is b for a, b in zip(arg, before)) and len(arg) == len(before)
        assert isinstance(arg[0], _tkinter.Tcl_Obj)
    finally:
        movarn.tcl.set_default(None)


@settings(max_examples=150, deadline=None)
@given(items=st.lists(st.sampled_from(["obj", "text", "int", "list"]), max_size=6), as_list=st.booleans())
def test_cast_list_of_a_sequence_property(items, as_list):
    interp = _shared_interp()
    obj = _tcl_obj_tuple(interp)[0]
    values = {"obj": obj, "text": "a b", "int": 7, "list": ("x",)}
    words = [values[kind] for kind in items]
    arg = words if as_list else tuple(words)
    result = interp.cast_list(arg)
    assert type(result) is tuple
    assert result == tuple(str(w) if isinstance(w, _tkinter.Tcl_Obj) else w for w in words)
    # The argument is as it was: the same items, in the same places.
    assert len(arg) == len(words) and all(a is w for a, w in zip(arg, words))


# ---- cast_list of bytes: what tk.splitlist gives ----------------------------------------
_PIECES = [b"a", b" ", b"\t", b"\n", b"\\", b"{", b"}", b'"', b"\xc0\x80", b"\x80", b"\xc3", b"\xc3\xa9",
           b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xed\xa0\xbd", b"\xed\xb8\x80", b"\xed\xa0\xbd\xed\xb8\x80",
           b"\xe0\x80\x80", b"\xc0", b"\xff", b"n", b"x4", b"101", b"u00e9"]


def _split_by_tkinter(app, data):
    try:
        return app.splitlist(data)
    except tkinter.TclError as exc:
        return ("error", str(exc))


def _split_by_cast_list(data):
    try:
        return _bridge.cast_list(data)
    except tkinter.TclError as exc:
        return ("error", str(exc))


@pytest.mark.parametrize("data", [b"a\xc0\x80b", b"\xed\xa0\xbd\xed\xb8\x80", b"\\\x80", b"{x}\xc0\x80",
                                  b"\\\xc3", b"\\\xc0\x80"], ids=repr)
def test_cast_list_of_tcl_utf8_bytes_is_tk_splitlist(data):
    app = tkinter.Tcl().tk
    assert _split_by_cast_list(data) == _split_by_tkinter(app, data)


def _undecodable(message):
    return any("\udc80" <= c <= "\udcff" for c in message)


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(_PIECES), max_size=10))
def test_cast_list_of_bytes_agrees_with_tk_splitlist(pieces):
    data = b"".join(pieces)
    app = _shared_interp().tk.tkapp
    ours, tcls = _split_by_cast_list(data), _split_by_tkinter(app, data)
    # Tcl's message quotes the text after a closing brace or quote by bytes
    # and drops trail bytes right after the brace or quote: where a message
    # quotes bytes that are no UTF-8, only what it says is wrong is compared.
    if ours[:1] == tcls[:1] == ("error",) and (_undecodable(ours[1]) or _undecodable(tcls[1])):
        ours, tcls = ours[1].split('"')[0], tcls[1].split('"')[0]
    assert ours == tcls
