"""The package's interpreter object: Python callbacks that report their errors
to Tcl and to Python, results converted with tclobj, NUL in every path, and
the interpreter's own members."""

import threading
from typing import Any

import pytest
from tkinter import TclError

from movarn.tcl import Interpreter
from movarn.tcl.namespace import TclCommand, TclNamespace, TclVariable, TempTclCommand
from movarn.tcl.tovrin import Tovrin
from movarn.tcl.vesk import Vesk


def divide(*args):
    return 1 / 0


def register(interp, how, func):
    """Register `func` the way a user would; the command's name, and the
    temporary handle whose lifetime is the command's, if any."""
    if how == "TempTclCommand":
        tc = TempTclCommand(func, tcl=interp)
        return tc.cmd_name, tc
    if how == "ns.cmds":
        TclNamespace("::", tcl=interp).cmds["::cb_ns"] = func
        return "::cb_ns", None
    TclCommand("::cb_handle", tcl=interp).createcommand(func)
    return "::cb_handle", None


@pytest.mark.parametrize("how", ["TempTclCommand", "ns.cmds", "TclCommand.createcommand"])
def test_a_raising_callback_tells_tcl_and_python(interp, how):
    name, handle = register(interp, how, divide)
    tk = interp.tk
    # Tcl sees the Python error...
    assert tk.eval("catch {%s a} msg opts" % name) == "1"
    assert tk.eval("set msg") == "ZeroDivisionError: division by zero"
    assert tk.splitlist(tk.eval("dict get $opts -errorcode"))[:2] == ("PYTHON", "ZeroDivisionError")
    info = tk.eval("dict get $opts -errorinfo")
    assert info.startswith("Traceback (most recent call last):") and "in divide" in info
    # ...and so does the Python caller of the outer call, from tk and from a handle.
    for outer in (lambda: tk.call(name, "a"), lambda: tk.eval(name), lambda: TclCommand(name, tcl=interp)()):
        with pytest.raises(TclError, match="^ZeroDivisionError: division by zero$") as err:
            outer()
        assert isinstance(err.value.__cause__, ZeroDivisionError)
    del err, outer
    # Nothing is left behind for a later event loop or call.
    tk.mainloop()
    assert tk.call("set", "x", "1") == "1"
    if handle:
        handle.__exit__(None, None, None)


def test_errors_through_tcl_procs_and_nested_callbacks(interp):
    tk = interp.tk
    tk.createcommand("inner", divide)
    tk.eval("proc p2 {} {inner}")
    tk.createcommand("outer", lambda: tk.call("p2"))
    tk.eval("proc p1 {} {outer}")
    with pytest.raises(TclError, match="^ZeroDivisionError: division by zero$") as err:
        tk.call("p1")
    # The outer callback's TclError came from the inner one.
    assert isinstance(err.value.__cause__, TclError)
    assert isinstance(err.value.__cause__.__cause__, ZeroDivisionError)
    info = interp.vars["::errorInfo"]
    assert info.startswith("Traceback") and '(procedure "p1" line 1)' in info
    # A quick call reports Tcl's trace, which holds the Python one.
    with pytest.raises(TclError, match="in divide"):
        Vesk(interp).p1()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_stop_the_outer_call(interp, exc):
    def stop():
        raise exc()

    tk = interp.tk
    tk.createcommand("stop", stop)
    tk.eval("set ::after 0")
    with pytest.raises(exc):
        tk.eval("catch {stop}; set ::after 1")  # Tcl's catch cannot hold it
    assert tk.eval("set ::after") == "0"
    assert tk.eval("set ::after 2") == "2"  # the interpreter works on


def test_results_are_converted_with_tclobj(tclx):
    tk = tclx.tk
    results = {"none": None, "seq": [1, "a b", (2, 3)], "klist": Tovrin(a=1, b={"c": 2}), "nul": "x\0y"}
    tk.createcommand("result", lambda which: results[which])
    tk.createcommand("args", lambda *a: repr(a))
    assert tk.eval("result none") == ""
    assert tk.eval("llength [result seq]") == "3" and tk.eval("lindex [result seq] 2 1") == "3"
    assert tk.eval("set kl [result klist]; keylget kl b.c") == "2"
    assert tk.eval("string length [result nul]") == "3"
    assert tk.eval("args 1 {a b} \\u00e9\\0") == repr(("1", "a b", "\u00e9\0"))


def test_nul_goes_through_every_path(tclx):
    tk = tclx.tk
    assert tk.eval("set v a\0b") == "a\0b"  # a script tkinter's own eval refuses
    var = TclVariable("::n\0v", tcl=tclx)
    var.set("x\0y")
    assert var.get() == "x\0y" and TclVariable("::n\0v", tcl=tclx).get_str() == "x\0y"
    assert TclCommand("::string", tcl=tclx).eval("length", "a\0b") == "3"
    assert TclNamespace("::", tcl=tclx).eval("string", "length", "\0") == "1"
    # A call ends at its first None word, as tkinter's does, NUL or not.
    assert tk.call("set", "n\0w", "v", None, "ignored") == tk.call("set", "nw", "v", None, "ignored") == "v"
    # TclX's keyed lists with NUL in their values, as keylget reads them back.
    tk.eval("keylset k a x\0y b.c \0")
    k = Tovrin.from_tcl(tk.eval("set k"))
    assert k == Tovrin.from_tcl(tk.call("set", "k"))
    assert k["a"] == tk.eval("keylget k a") == "x\0y" and k["b.c"] == "\0"


def test_interpreter_members():
    interp = Interpreter()
    assert repr(interp).startswith("<movarn.tcl.Interpreter tcl %s " % interp.tk.call("info", "patchlevel"))
    interp.tk.eval("set ::gv 1")
    assert "gv" in list(interp.vars) and all(type(k) is str for k in interp.vars)
    assert interp.tk.getvar("::gv") == "1" and interp.tk.splitlist("a {b c}") == ("a", "b c")
    seen = []

    def other_thread():
        # tkinter refuses these too (its thread runs no mainloop); the
        # package says why, chained to tkinter's own error.
        for use in (lambda: interp.tk.createcommand("t", divide), lambda: interp.tk.call("set", "gv"),
                    lambda: interp.tk.eval("set gv"), lambda: interp.tk.getvar("gv")):
            try:
                use()
            except RuntimeError as exc:
                seen.append(str(exc))

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    assert len(seen) == 4 and all("belongs to another thread" in text for text in seen)


def test_a_member_guarded_for_its_thread():
    # What the interpreter object puts around tkinter's members where tkinter
    # no longer refuses other threads (Tcl 9).
    from movarn.tcl import _bridge
    guarded = _bridge.OnThread(lambda *a, **k: (a, k))
    assert guarded(1, b=2) == ((1,), {"b": 2}) and guarded.__wrapped__(3) == ((3,), {})
    seen = []
    t = threading.Thread(target=lambda: seen.append(pytest.raises(RuntimeError, guarded, 1).value))
    t.start()
    t.join()
    assert [str(e) for e in seen] == [_bridge.OTHER_THREAD]
    not_callable: Any = 5
    with pytest.raises(TypeError):
        _bridge.OnThread(not_callable)
