"""The bridge's calls and commands beside tkinter's own callbacks, commands
that delete themselves while they run, and exceptions that must stop a call
raised from the event loop."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest
from tkinter import TclError

from movarn.tcl import Interpreter
from movarn.tcl.namespace import TclCommand, TclNamespace, TempTclCommand

# Each case runs in a child process: what they guard against aborts
# the whole interpreter ("PyEval_RestoreThread: ... the GIL is released").
HEAD = """
import tkinter
from movarn.tcl import Interpreter
app = tkinter.Tcl()
interp = Interpreter(app)
tk = interp.tk
seen = []
cb = app.register(lambda *a: seen.append(a) or "tk")
sv = tkinter.StringVar(app, name="sv")
sv.trace_add("write", lambda *a: seen.append(("trace",) + a))
"""

# What runs a tkinter callback (registered with app.register, or a
# StringVar trace) from each path on which the bridge itself runs Tcl, and
# what `seen` must hold afterwards.
TKINTER_CALLBACK_CASES = {
    "eval with NUL": ("r = tk.eval(cb + ' a\\0b; set sv x')", "r == 'x' and seen == [('a\\0b',), ('trace', 'sv', '', 'write')]"),
    "call with NUL": ("r = tk.call(cb, 'a\\0b')", "r == 'tk' and seen == [('a\\0b',)]"),
    "setvar with NUL": (
        "tk.eval('trace add variable ::n\\0v write ' + cb); tk.setvar('n\\0v', 1)",
        "seen == [('n\\0v', '', 'write')]",
    ),
    "getvar with NUL": (
        "tk.eval('set n\\0v 5; trace add variable ::n\\0v read ' + cb); r = tk.getvar('n\\0v')",
        "r == '5' and seen == [('n\\0v', '', 'read')]",
    ),
    "unsetvar with NUL": (
        "tk.eval('set n\\0v 5; trace add variable ::n\\0v unset ' + cb); tk.globalunsetvar('n\\0v')",
        "seen == [('n\\0v', '', 'unset')]",
    ),
    # A package command whose callable makes a nested tkinter call: the
    # tkinter callback after it in the same script still runs.
    "nested tkinter call": (
        "tk.createcommand('pk', lambda: app.tk.call('set', 'q', 1)); r = tk.eval('pk; ' + cb + ' after')",
        "r == 'tk' and seen == [('after',)]",
    ),
    "nested call, then a trace": (
        "tk.createcommand('pk', lambda: app.tk.eval('set q 1')); tk.call('eval', 'pk; set sv y')",
        "seen == [('trace', 'sv', '', 'write')]",
    ),
    # Replacing a command that tkinter registered runs tkinter's delete callback.
    "createcommand over a tkinter command": (
        "tk.createcommand(cb, lambda: 'mine'); r = tk.call(cb)",
        "r == 'mine'",
    ),
    "an after event under dooneevent": (
        "tk.eval('after 0 {' + cb + ' ev\\0}'); tk.dooneevent()",
        "seen == [('ev\\0',)]",
    ),
}


@pytest.mark.parametrize("case", sorted(TKINTER_CALLBACK_CASES))
def test_tkinter_callbacks_run_under_every_path_of_the_bridge(case):
    action, check = TKINTER_CALLBACK_CASES[case]
    code = HEAD + action + "\nassert " + check + ", (seen, locals().get('r'))\nprint('ok')\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


def test_the_bridge_leaves_no_name_and_frees_the_application():
    import tkinter

    app = tkinter.Tcl()
    interp = Interpreter(app)
    def names(what):
        return set(map(str, app.tk.call("info", what)))

    before_cmds, before_globals = names("commands"), names("globals")
    interp.tk.eval("set v\0 1")
    interp.tk.call("set", "w\0", 2)
    assert interp.tk.getvar("v\0") == "1" and interp.tk.getvar("w\0") == 2
    assert (names("commands"), names("globals")) == (before_cmds, before_globals | {"v\0", "w\0"})
    # The bridge's hidden commands go with it, and hold the application
    # object no more than a plain one is held.
    hidden = set(map(str, app.tk.call("interp", "hidden")))
    assert len([n for n in hidden if n.startswith("movarn_bridge")]) == 3
    del interp
    gc.collect()
    assert set(map(str, app.tk.call("interp", "hidden"))) == hidden - {n for n in hidden if n.startswith("movarn_bridge")}
    assert sys.getrefcount(app.tk) == sys.getrefcount(tkinter.Tcl().tk)


# ---- commands deleted by their own call ------------------------------------------
def _make(interp, how, func):
    """Register func; the command's name, and a callable that deletes it."""
    tk = interp.tk
    if how == "TempTclCommand":
        tc = TempTclCommand(func, tcl=interp)
        return tc.cmd_name, tc.delete
    if how == "ns.cmds":
        tk.eval("namespace eval ::selfdel {}")
        ns = TclNamespace("::selfdel", tcl=interp)
        ns.cmds["c"] = func

        def delete():
            del ns.cmds["c"]
        return "::selfdel::c", delete
    if how == "namespace delete":
        tk.eval("namespace eval ::selfdel {}")
        tk.createcommand("::selfdel::c", func)
        return "::selfdel::c", lambda: tk.eval("namespace delete ::selfdel")
    if how == "createcommand again":
        TclCommand("::selfdel_c", tcl=interp).createcommand(func)
        return "::selfdel_c", lambda: tk.createcommand("::selfdel_c", lambda *a: "other")
    tk.createcommand("::selfdel_c", func)
    return "::selfdel_c", lambda: tk.call("rename", "::selfdel_c", "")


class DeletesItself:
    """A result whose conversion for Tcl deletes the running command."""

    def __init__(self, delete):
        self.delete = delete

    def __tclobj__(self):
        self.delete()
        raise ValueError("conversion failed")


@pytest.mark.parametrize("how", ["TempTclCommand", "ns.cmds", "namespace delete", "createcommand again", "rename"])
@pytest.mark.parametrize("raises", [ValueError, KeyboardInterrupt, "from __tclobj__"])
def test_a_command_that_deletes_itself_and_raises(interp, how, raises):
    box = {}

    def func(*args):
        if raises == "from __tclobj__":
            return DeletesItself(box["delete"])
        box["delete"]()
        raise raises("gone")

    name, box["delete"] = _make(interp, how, func)
    expected = KeyboardInterrupt if raises is KeyboardInterrupt else TclError
    with pytest.raises(expected) as err:
        interp.tk.call(name, "x")
    if expected is TclError:
        assert isinstance(err.value.__cause__, ValueError)
        assert str(err.value) == "ValueError: " + ("conversion failed" if raises == "from __tclobj__" else "gone")
    # The command is gone, the interpreter works on.
    assert interp.tk.eval("info commands %s" % name) in ("", "::selfdel_c") if how == "createcommand again" \
        else interp.tk.eval("info commands %s" % name) == ""
    assert interp.tk.eval("set ok 1") == "1"
    # The handle goes while its interpreter lives (the traceback holds it).
    del err, func
    box.clear()
    gc.collect()


# ---- exceptions that stop the event loop ------------------------------------------
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("loop", ["dooneevent", "update"])
def test_interrupts_from_an_event_are_raised_by_the_loop(interp, exc, loop):
    def stop():
        raise exc()

    tk = interp.tk
    tk.createcommand("stop", stop)
    tk.eval("set ::after_ran 0; after 0 {stop; set ::after_ran 1}")
    with pytest.raises(exc):
        tk.dooneevent() if loop == "dooneevent" else tk.call("update")
    assert tk.eval("set ::after_ran") == "0"
    # Nothing is raised again later.
    tk.mainloop()
    assert tk.call("update") == ""


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("handler", ["bgerror proc", "interp bgerror"])
def test_interrupted_events_leave_no_background_error(exc, handler):
    import tkinter
    app = tkinter.Tcl()
    tcl_handler = app.tk.eval("interp bgerror {}")
    interp = Interpreter(app)
    tk = interp.tk

    def stop():
        raise exc()

    tk.createcommand("stop", stop)
    if handler == "bgerror proc":
        tk.eval("set ::bg {}; proc bgerror {m} {lappend ::bg $m}")
    else:
        tk.eval("set ::bg {}; proc mine {m o} {lappend ::bg $m}; interp bgerror {} mine")
    # The handler the interpreter has of its own: the bridge's filter stands
    # in front of Tcl's from the bridge's creation, and a script's replaces it.
    original = "mine" if handler == "interp bgerror" else tcl_handler
    for _ in range(20):
        tk.eval("after 0 stop")
        with pytest.raises(exc):
            tk.call("update")
    # Other background errors still reach the interpreter's handler, once each.
    tk.eval("after 0 {error plain}")
    tk.call("update")
    tk.call("update")
    assert tk.eval("set ::bg") == "plain"
    # With the interpreter object gone the handler is the interpreter's own again.
    del interp, tk
    gc.collect()
    assert app.tk.eval("interp bgerror {}") == original


class EmptiesOnStr:
    """A word whose text, once asked for, empties the list that holds the list holding it."""

    def __init__(self, outer):
        self.outer = outer

    def __str__(self):
        self.outer.clear()
        return "emptied"


def test_a_word_list_changed_while_it_is_sent(interp):
    # The nested list is held only by the outer one, which the conversion of
    # its first item empties: the nested list must outlive its own conversion.
    outer = []
    outer.extend([[EmptiesOnStr(outer), "y"], "never sent"])
    assert interp.tk.call("list", outer, "a\0") == ((("emptied", "y"),), "a\0")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_under_tkinters_own_loop_reach_the_next_mainloop(exc):
    # An event run by tkinter's own update (no call of the bridge around it):
    # as for tkinter's own commands, the next mainloop() raises the exception.
    import tkinter
    app = tkinter.Tcl()
    interp = Interpreter(app)

    def stop():
        raise exc()

    interp.tk.createcommand("stop", stop)
    app.tk.eval("after 0 stop")
    with pytest.raises(TclError):
        app.tk.call("update")
    with pytest.raises(exc):
        interp.tk.mainloop()
    interp.tk.mainloop()  # once
    assert interp.tk.eval("set x 1") == "1"


TOP_LEVEL_SCRIPTS = ["break", "continue", "return 5", "return -code error oops", "return -level 2 x",
                     "return -code 5 x", "return -code break", "set y 1"]


def _outcome(run):
    try:
        return "ok", str(run())
    except TclError as exc:
        return "error", str(exc)


@pytest.mark.parametrize("script", TOP_LEVEL_SCRIPTS)
def test_a_script_with_nul_ends_at_the_top_as_tkinters_does(script):
    # The bridge runs such a script itself, from inside a command of its
    # own; at the top it still ends as tkinter's eval ends it.
    import tkinter
    app = tkinter.Tcl()
    tcl_handler = app.tk.eval("interp bgerror {}")
    interp = Interpreter(app)
    plain = tkinter.Tcl().tk  # no bridge on it
    expected = _outcome(lambda: plain.eval(script))
    assert _outcome(lambda: interp.tk.eval(script + ";#\0")) == expected
    words = script.split()
    if words[0] == "return" and len(words) % 2 == 0:  # its last word a value, which can hold NUL
        got = _outcome(lambda: interp.tk.call(*words[:-1], words[-1] + "\0"))
        assert (got[0], got[1].replace("\0", "")) == _outcome(lambda: plain.call(*words))
    # ...and leaves nothing that changes how tkinter's next call ends.
    interp.tk.setvar("v\0", 1)
    assert _outcome(lambda: app.tk.eval(script)) == expected
