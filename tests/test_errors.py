"""The interpreter object's TclError: the text tkinter has always given,
and Tcl's details of the error (result, errorcode, errorinfo, errorline)
read when it happens."""

import threading
import tkinter
from typing import Any

import pytest

import movarn.tcl
from movarn.tcl import Interpreter, TclError, _bridge
from movarn.tcl.namespace import TclCommand, TclNamespace
from movarn.tcl.vesk import Vesk

SELF_TEST = 'error "self-test failed" "custom info" {INSTR SELFTEST 42}'
SELF_TEST_WORDS = ("error", "self-test failed", "custom info", "INSTR SELFTEST 42")
SELF_TEST_CODE = ("INSTR", "SELFTEST", "42")


def missing(name):
    return "can't read \"%s\": no such variable" % name


def raised_by(run: Any, interp: Interpreter) -> BaseException:
    """The exception `run(interp)` raises (the TclError behind a KeyError)."""
    with pytest.raises((tkinter.TclError, KeyError)) as info:
        run(interp)
    exc = info.value
    if isinstance(exc, KeyError):
        assert isinstance(exc.__cause__, tkinter.TclError)
        exc = exc.__cause__
    return exc


# Each route: how it fails, the text (args) it has always had, and the
# details Tcl keeps: errorcode, errorinfo (None: the message itself), errorline.
ROUTES: dict[str, tuple[Any, tuple[str, ...], tuple[str, ...], Any, int]] = {
    "call": (lambda i: i.tk.call(*SELF_TEST_WORDS),
             ("self-test failed",), SELF_TEST_CODE, "custom info", 1),
    "call of one word tuple": (lambda i: i.tk.call(SELF_TEST_WORDS),
                               ("self-test failed",), SELF_TEST_CODE, "custom info", 1),
    "call with NUL": (lambda i: i.tk.call("error", "self-test\0failed", "custom info", "INSTR SELFTEST 42"),
                      ("self-test\0failed",), SELF_TEST_CODE, "custom info", 1),
    # A trace given to `error` leaves the line where Tcl's `catch` has it, at 1.
    "eval": (lambda i: i.tk.eval("set x 1\n" + SELF_TEST),
             ("self-test failed",), SELF_TEST_CODE, "custom info", 1),
    "eval with NUL": (lambda i: i.tk.eval("set x \"\0\"\n\n" + SELF_TEST),
                      ("self-test failed",), SELF_TEST_CODE, "custom info", 1),
    "eval with NUL, Tcl's own trace": (lambda i: i.tk.eval("set x \"\0\"\n\nerror plain"),
                                       ("plain",), ("NONE",), 'plain\n    while executing\n"error plain"', 3),
    "eval, Tcl's own trace": (lambda i: i.tk.eval("set y 2\nno_such_command 1"),
                              ('invalid command name "no_such_command"',),
                              ("TCL", "LOOKUP", "COMMAND", "no_such_command"),
                              'invalid command name "no_such_command"\n    while executing\n"no_such_command 1"', 2),
    "getvar of a missing variable": (lambda i: i.tk.getvar("no_such_var"),
                                     (missing("no_such_var"),), ("TCL", "LOOKUP", "VARNAME", "no_such_var"), None, 0),
    "globalgetvar, name with NUL": (lambda i: i.tk.globalgetvar("no\0such"),
                                    (missing("no\0such"),), ("TCL", "LOOKUP", "VARNAME", "no\0such"), None, 0),
    "setvar on an array": (lambda i: (i.tk.eval("array set arr {k v}"), i.tk.setvar("arr", 1)),
                           ('can\'t set "arr": variable is array',), ("TCL", "WRITE", "VARNAME"), None, 0),
    "unsetvar of a missing variable": (lambda i: i.tk.unsetvar("no_such_var"),
                                       ('can\'t unset "no_such_var": no such variable',),
                                       ("TCL", "LOOKUP", "VARNAME", "no_such_var"), None, 0),
    "splitlist of a bad list": (lambda i: i.tk.splitlist("{a b"),
                                ("unmatched open brace in list",), ("TCL", "VALUE", "LIST", "BRACE"), None, 0),
    "exprstring of a bad expression": (lambda i: i.tk.exprstring("1 +"),
                                       ('missing operand at _@_\nin expression "1 +_@_"',),
                                       ("TCL", "PARSE", "EXPR", "MISSING"), None, 0),
    "getint": (lambda i: i.tk.getint("abc"),
               ('expected integer but got "abc"',), ("TCL", "VALUE", "NUMBER"), None, 0),
    "cast_boolean": (lambda i: i.cast_boolean("maybe"),
                     ('expected boolean value but got "maybe"',), ("TCL", "VALUE", "BOOLEAN"), None, 0),
    "cast_list (no Tcl involved)": (lambda i: i.cast_list("{a b"),
                                    ("unmatched open brace in list",), ("NONE",), None, 0),
    "quick call": (lambda i: Vesk(i).error("self-test failed", "custom info", "INSTR SELFTEST 42"),
                   ("self-test failed\ncustom info",), SELF_TEST_CODE, "custom info", 1),
    "a handle method": (lambda i: TclCommand("error", ("self-test failed", "custom info"), tcl=i)
                        .call("INSTR SELFTEST 42"),
                        ("self-test failed",), SELF_TEST_CODE, "custom info", 1),
    "a view's KeyError": (lambda i: TclNamespace("::", tcl=i).vars["no_such_var"],
                          (missing("::no_such_var"),), ("TCL", "LOOKUP", "VARNAME", "::no_such_var"),
                          missing("::no_such_var") + '\n    while executing\n"set ::no_such_var"', 1),
    "interp.vars' KeyError": (lambda i: i.vars["no_such_var"],
                              (missing("no_such_var"),), ("TCL", "LOOKUP", "VARNAME", "no_such_var"), None, 0),
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_every_route_raises_the_package_error_with_tcls_details(interp, route):
    run, args, code, info, line = ROUTES[route]
    exc = raised_by(run, interp)
    assert type(exc) is TclError and isinstance(exc, tkinter.TclError)
    assert exc.args == args
    message = exc.args[0].split("\ncustom info")[0]
    assert (exc.result, exc.errorcode, exc.errorinfo, exc.errorline) == (
        message, code, message if info is None else info, line)
    assert all(type(word) is str for word in exc.errorcode)


def test_the_text_is_tkinters_own(interp):
    # The same failures through tkinter's application object itself.
    for run in (lambda tk: tk.call(*SELF_TEST_WORDS), lambda tk: tk.eval("no_such_command"),
                lambda tk: tk.getvar("no_such_var"), lambda tk: tk.splitlist("{a"),
                lambda tk: tk.exprstring("1 +"), lambda tk: tk.getboolean("maybe")):
        with pytest.raises(tkinter.TclError) as theirs:
            run(interp.tk.tkapp)
        with pytest.raises(TclError) as ours:
            run(interp.tk)
        assert type(theirs.value) is tkinter.TclError
        assert (ours.value.args, str(ours.value)) == (theirs.value.args, str(theirs.value))


PYTHON_ROUTES = {
    "call": lambda i: i.tk.call("py_fail", "x"),
    "eval": lambda i: i.tk.eval("py_fail x"),
    "eval with NUL": lambda i: i.tk.eval("py_fail x;#\0"),
    "call with NUL": lambda i: i.tk.call("py_fail", "x\0"),
    "through a proc": lambda i: i.tk.eval("proc p {} {py_fail x}; p"),
    "quick call": lambda i: Vesk(i).py_fail("x"),
}


@pytest.mark.parametrize("route", list(PYTHON_ROUTES))
def test_a_python_callbacks_error_carries_its_exception(interp, route):
    raised = []

    def py_fail(arg):
        raised.append(ValueError("bad value: %r" % arg[:1]))
        raise raised[-1]
    interp.tk.createcommand("py_fail", py_fail)
    exc = raised_by(PYTHON_ROUTES[route], interp)
    assert type(exc) is TclError and exc.__cause__ is raised[-1]
    assert exc.errorcode == ("PYTHON", "ValueError", "ValueError: bad value: 'x'")
    assert exc.result == "ValueError: bad value: 'x'"
    assert exc.errorinfo.startswith("Traceback (most recent call last):") and "in py_fail" in exc.errorinfo
    if route == "quick call":
        # Tcl's trace, which holds the message; the caught error's cause,
        # its context suppressed as before.
        assert exc.args == (exc.errorinfo,) and exc.__suppress_context__
    else:
        assert exc.args == (exc.result,)


# ---- never an earlier error's details -------------------------------------------------
EARLIER = {
    "caught by catch": "catch {error stale STALEINFO {STALE CODE}}",
    "raised": "error stale STALEINFO {STALE CODE}",
    "raised in a proc": "proc stale {} {\n\nerror stale STALEINFO {STALE CODE}}; stale",
}
# Tcl functions that fail without a script of their own.
WITHOUT_A_SCRIPT = {
    "getvar": lambda i: i.tk.getvar("no_such_var"),
    "getvar, name with NUL": lambda i: i.tk.getvar("no\0such"),
    "unsetvar": lambda i: i.tk.unsetvar("no_such_var"),
    "splitlist": lambda i: i.tk.splitlist("{a"),
    "getint": lambda i: i.tk.getint("abc"),
    "getdouble": lambda i: i.tk.getdouble("abc"),
    "exprdouble": lambda i: i.tk.exprdouble("1/0"),
    "cast_boolean": lambda i: i.cast_boolean("maybe"),
    "interp.vars": lambda i: i.vars["no_such_var"],
}


@pytest.mark.parametrize("earlier", list(EARLIER))
@pytest.mark.parametrize("route", list(WITHOUT_A_SCRIPT))
def test_no_details_of_an_earlier_error(interp, earlier, route):
    try:
        interp.tk.tkapp.eval(EARLIER[earlier])  # tkinter's own: nothing of ours reads it
    except tkinter.TclError:
        pass
    exc = raised_by(WITHOUT_A_SCRIPT[route], interp)
    assert type(exc) is TclError
    assert "STALE" not in exc.errorcode and "STALE" not in exc.errorinfo
    assert exc.errorinfo == exc.result == str(exc) and exc.errorline == 0


def test_an_error_tcl_did_not_raise_gets_its_text_alone(interp):
    # tkinter's deletecommand fails without a Tcl result; the interpreter's
    # result is still the earlier error's message, and the text differs.
    with pytest.raises(TclError):
        interp.tk.call(*SELF_TEST_WORDS)
    with pytest.raises(TclError) as info:
        interp.tk.deletecommand("no_such_command")
    exc = info.value
    assert exc.args == ("can't delete Tcl command",)
    assert (exc.result, exc.errorcode, exc.errorinfo, exc.errorline) == (str(exc), ("NONE",), str(exc), 0)


def test_members_keep_names_and_values(interp):
    # Callable members are wrapped once (on Tcl 9 the same layer refuses
    # other threads); plain values stay as tkinter has them.
    tk = interp.tk
    assert type(tk.splitlist) is _bridge.TkMember and tk.splitlist.__wrapped__ == tk.tkapp.splitlist
    assert tk.splitlist.__name__ == "splitlist" and tk.splitlist("a {b c}") == ("a", "b c")
    assert tk.getboolean("yes") is True and tk.exprlong("6*7") == 42
    not_a_bridge: Any = object()
    not_callable: Any = 5
    bridge = getattr(tk.createcommand, "__wrapped__", tk.createcommand).__self__  # OnThread's on Tcl 9
    assert type(bridge) is _bridge.Bridge
    assert _bridge.TkMember(bridge, tk.tkapp.getint)("7") == 7
    with pytest.raises(TypeError, match="must be a Bridge"):
        _bridge.TkMember(not_a_bridge, tk.tkapp.splitlist)
    with pytest.raises(TypeError, match="must be callable"):
        _bridge.TkMember(bridge, not_callable)


def test_the_package_default_raises_it_too(default_interp):
    with pytest.raises(TclError) as info:
        movarn.tcl.cast_list("{a")
    assert info.value.args == ("unmatched open brace in list",)
    with pytest.raises(TclError) as info:
        movarn.tcl.cast_boolean("maybe")
    assert info.value.errorcode == ("TCL", "VALUE", "BOOLEAN")


def test_members_refuse_other_threads_where_tkinter_does_not(interp):
    # tkinter refuses calls from other threads itself only where Tcl says it
    # is threaded (not Tcl 9): there the same native layer refuses them.
    tk = interp.tk
    bridge = getattr(tk.createcommand, "__wrapped__", tk.createcommand).__self__
    seen: list[Any] = []

    def other_thread():
        try:
            seen.append(tk.splitlist("a {b c}"))
        except RuntimeError as exc:
            seen.append(str(exc))
    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    expected: list[Any] = [("a", "b c")] if bridge.tkinter_checks_threads else [_bridge.OTHER_THREAD]
    assert seen == expected
