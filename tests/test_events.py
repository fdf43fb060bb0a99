"""The interpreter object's events: wait, after, update, background errors
and variable traces, on a real Tcl interpreter.  No test waits long: the
timers are a few milliseconds."""

import gc
import math
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tkinter
import weakref

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from movarn.tcl import Interpreter, TclError


def leftovers(interp, var=None):
    """The package's temporary commands still in Tcl, and the traces left on `var`."""
    commands = set(interp.tk.splitlist(interp.tk.eval("info commands ::movarn_*")))
    traces = interp.tk.splitlist(interp.tk.call("trace", "info", "variable", var)) if var else ()
    return commands, tuple(traces)


def notes(exc):
    return list(getattr(exc, "__notes__", []))


# ---- wait ----------------------------------------------------------------------------
@pytest.mark.parametrize("var, script, timeout, expected", [
    ("::done", "after 2 {set ::done 1}", None, True),
    ("::done", "set ::done 0; after 2 {unset ::done}", 1.0, True),
    ("arr(k)", "after 2 {set ::arr(k) 1}", 1.0, True),
    ("::done", "after 2 {set ::other 1}", 0.03, False),
    (None, "after 2 {set ::done 1}", 0.03, False),
])
def test_wait_returns_whether_the_variable_changed(interp, var, script, timeout, expected):
    interp.tk.eval(script)
    start = time.monotonic()
    assert interp.wait(var, timeout=timeout) is expected
    elapsed = time.monotonic() - start
    if not expected:
        assert elapsed >= timeout - 0.002
    assert elapsed < 0.5
    assert leftovers(interp, var or "::done") == (set(), ())


@pytest.mark.parametrize("args, error", [
    ((), TypeError), ((None, None), TypeError), (("v", -1), ValueError), (("v", math.nan), ValueError),
])
def test_wait_refuses_to_wait_forever_or_backwards(interp, args, error):
    with pytest.raises(error):
        interp.wait(*args)
    assert leftovers(interp, "v") == (set(), ())


def _interrupt_after(seconds):
    main = threading.get_ident()
    sent = []

    def send():
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)

    timer = threading.Timer(seconds, send)
    timer.start()
    return timer, sent


@pytest.mark.parametrize("var", ["::never", None])
def test_ctrl_c_stops_a_wait_at_once(interp, var):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    timer, sent = _interrupt_after(0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            interp.wait(var, timeout=2)
        raised = time.monotonic()
    finally:
        timer.join()
    assert sent and raised - sent[0] < 0.1
    assert leftovers(interp, "::never") == (set(), ())


def test_ctrl_c_stops_a_wait_while_tcl_keeps_busy(interp):
    # Events keep coming (each a Python callback): the interrupt still ends the wait.
    interp.tk.createcommand("tick", lambda: interp.tk.eval("after 1 tick"))
    interp.tk.eval("after 1 tick")
    timer, sent = _interrupt_after(0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            interp.wait("::never", timeout=2)
        raised = time.monotonic()
    finally:
        timer.join()
    assert raised - sent[0] < 0.1
    assert leftovers(interp, "::never")[1] == ()


@pytest.mark.parametrize("how", ["background error", "callback interrupt"])
def test_the_watch_goes_on_every_exit(interp, how):
    expected: type[BaseException] = TclError
    if how == "background error":
        interp.tk.eval("after 2 {error boom}")
    else:
        interp.after(2, lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
        expected = KeyboardInterrupt
    with pytest.raises(expected):
        interp.wait("::never", timeout=1)
    assert leftovers(interp, "::never") == (set(), ())


def test_wait_from_another_thread_is_refused(interp):
    errors = []
    thread = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, interp.wait, "v", 0.01)))
    thread.start()
    thread.join()
    assert errors and "another thread" in str(errors[0].value)


# ---- after -----------------------------------------------------------------------------
def test_after_runs_once_with_its_arguments(interp):
    calls = []
    handle = interp.after(1, lambda *a: calls.append(a), "x", 2)
    assert handle.pending and len(leftovers(interp)[0]) == 1
    interp.wait(timeout=0.02)
    interp.update()
    assert calls == [("x", 2)]
    assert not handle.pending and handle.cancel() is False
    assert leftovers(interp) == (set(), ())


def test_cancel_is_idempotent_and_leaves_nothing(interp):
    calls = []
    handle = interp.after(1, calls.append, 1)
    assert handle.cancel() is True
    assert handle.cancel() is False
    interp.wait(timeout=0.01)
    assert calls == []
    assert leftovers(interp) == (set(), ())
    assert interp.tk.eval("after info") == ""


@pytest.mark.parametrize("ms, func", [(1.5, print), ("1", print), (1, "print")])
def test_after_checks_its_arguments(interp, ms, func):
    with pytest.raises(TypeError):
        interp.after(ms, func)
    assert leftovers(interp) == (set(), ())


class AfterCalls(RuleBasedStateMachine):
    """after/cancel/event processing in any order, checked against a model:
    each call runs once unless cancelled first, its command goes either
    way, and the failing ones are raised, each once."""

    @initialize()
    def start(self):
        self.interp = Interpreter()
        self.handles = []  # (handle, serial, fails)
        self.pending = set()
        self.ran = []
        self.expected_ran = set()
        self.expected_errors = set()
        self.raised = []

    def teardown(self):
        if hasattr(self, "interp"):
            for handle, _, _ in self.handles:
                handle.cancel()
            del self.interp
            gc.collect()

    def call(self, serial, fails):
        self.ran.append(serial)
        if fails:
            raise ValueError("fail %d" % serial)

    @rule(ms=st.sampled_from([0, 1, 3]), fails=st.booleans())
    def schedule(self, ms, fails):
        serial = len(self.handles)
        handle = self.interp.after(ms, self.call, serial, fails)
        self.handles.append((handle, serial, fails))
        self.pending.add(serial)

    @rule(pick=st.integers(min_value=0, max_value=63))
    def cancel(self, pick):
        if not self.handles:
            return
        handle, serial, _ = self.handles[pick % len(self.handles)]
        assert handle.cancel() is (serial in self.pending)
        self.pending.discard(serial)

    def record(self, exc):
        self.raised.append(exc.result)
        self.raised.extend(note.split(": ", 1)[1] for note in notes(exc))
        assert isinstance(exc.__cause__, ValueError) and str(exc.__cause__) == exc.result.split(": ", 1)[1]

    @rule(how=st.sampled_from(["wait", "update", "dooneevent"]))
    def run_events(self, how):
        deadline = time.monotonic() + 0.01
        while time.monotonic() < deadline:
            try:
                if how == "wait":
                    self.interp.wait(timeout=0.005)
                elif how == "update":
                    self.interp.update()
                else:
                    self.interp.tk.dooneevent(2)  # DONT_WAIT
            except TclError as exc:
                self.record(exc)
        try:
            self.interp.update()
        except TclError as exc:
            self.record(exc)
        for handle, serial, fails in self.handles:
            if serial in self.pending:
                self.pending.discard(serial)
                self.expected_ran.add(serial)
                if fails:
                    self.expected_errors.add("ValueError: fail %d" % serial)
                assert not handle.pending

    @invariant()
    def tcl_agrees(self):
        if not hasattr(self, "interp"):
            return
        assert sorted(self.ran) == sorted(self.expected_ran)  # each ran once
        assert sorted(self.raised) == sorted(self.expected_errors)  # each raised once
        assert len(leftovers(self.interp)[0]) == len(self.pending)


# Runs whose drawn steps overrun hypothesis's buffer are only discarded.
AfterCalls.TestCase.settings = settings(max_examples=25, stateful_step_count=12, deadline=None,
                                        suppress_health_check=[HealthCheck.data_too_large])
test_after_calls = AfterCalls.TestCase


# ---- background errors -------------------------------------------------------------------
def _fail(msg):
    raise ValueError(msg)


SOURCES = {
    "tcl error in an after script": ("after 0 {error boom {} {MY CODE}}", "boom", ("MY", "CODE"), None),
    "python error in an after callback": ("after 0 fail", "ValueError: pyboom", ("PYTHON", "ValueError", "ValueError: pyboom"),
                                          ValueError),
    "python error in a trace": ("trace add variable ::t write {fail;#}; after 0 {set ::t 1}",
                                "can't set \"::t\": ValueError: pyboom", None, ValueError),
    "tcl error in a file event": ("lassign [chan pipe] r w; fileevent $r readable [list apply {{r w} {"
                                  "close $r; close $w; error fe}} $r $w]; puts $w x; flush $w",
                                  "fe", ("NONE",), None),
}
RAISERS = {
    "wait": lambda interp: interp.wait(timeout=0.05),
    "update": lambda interp: interp.update(),
    "dooneevent": lambda interp: [interp.tk.dooneevent(2) for _ in range(50)],
    "tk.call update": lambda interp: interp.tk.call("update"),
    "tk.eval vwait": lambda interp: interp.tk.eval("after 10 {set ::v 1}; vwait ::v"),
}


@pytest.mark.parametrize("raiser", sorted(RAISERS))
@pytest.mark.parametrize("source", sorted(SOURCES))
def test_a_background_error_is_raised_by_the_call_that_ran_it(interp, source, raiser):
    script, result, errorcode, cause = SOURCES[source]
    interp.tk.createcommand("fail", lambda: _fail("pyboom"))
    interp.tk.eval(script)
    with pytest.raises(TclError) as info:
        RAISERS[raiser](interp)
    exc = info.value
    assert exc.result == str(exc) == result
    if errorcode:
        assert exc.errorcode == errorcode
    assert result.rsplit(": ", 1)[-1] in exc.errorinfo and exc.errorline >= 1
    if cause:
        assert type(exc.__cause__) is cause and str(exc.__cause__) == "pyboom"
    else:
        assert exc.__cause__ is None
    assert notes(exc) == []
    # Raised once: nothing is left for the next call.
    interp.update()
    interp.wait(timeout=0.01)


def test_later_errors_of_the_same_call_are_notes_and_what_is_kept_is_bounded(interp):
    interp.tk.eval("for {set i 0} {$i < 40} {incr i} {after 0 [list error e$i]}")
    with pytest.raises(TclError) as info:
        interp.update()
    assert info.value.result == "e0"
    kept = ["later background error: e%d" % i for i in range(1, 32)]
    assert notes(info.value) == kept + ["8 later background errors were not kept"]
    interp.update()


def test_one_kept_elsewhere_waits_for_the_next_event_call(interp):
    raw = interp.tk.tkapp  # tkinter's own object: no call of the bridge runs the events
    raw.eval("after 0 {error elsewhere}")
    raw.call("update")
    assert interp.tk.call("set", "q", "1") == "1"  # a call that runs no events raises nothing
    with pytest.raises(TclError, match="elsewhere"):
        interp.tk.mainloop()
    interp.tk.mainloop()


@pytest.mark.parametrize("mode", ["raise", "print"])
def test_a_kept_error_ends_the_mainloop_it_happened_in(interp, mode, capfd):
    # mainloop(-1) runs without a window; tkinter's own command `net` ends
    # it (by tkinter's rule for its commands' exceptions) should nothing else.
    def net():
        raise RuntimeError("net")

    interp.tk.tkapp.createcommand("net", net)
    net_id = interp.tk.eval("after 300 net")
    try:
        interp.background_errors = mode
        interp.after(2, _fail, "in the loop")
        interp.tk.eval("after 2 {error second}")
        start = time.monotonic()
        expected: type[Exception] = TclError if mode == "raise" else RuntimeError
        with pytest.raises(expected) as info:
            interp.tk.mainloop(-1)
        if isinstance(info.value, TclError):
            assert mode == "raise" and time.monotonic() - start < 0.2
            assert info.value.result == "ValueError: in the loop"
            assert isinstance(info.value.__cause__, ValueError)
            raised = notes(info.value)
            if not raised:  # the second timer was not yet due: it is kept for the next call
                with pytest.raises(TclError) as later:
                    interp.wait(timeout=0.01)
                raised = [later.value.result]
            assert raised in (["later background error: second"], ["second"])
        else:
            assert str(info.value) == "net"
            assert '"error second"' in capfd.readouterr().err
        interp.update()  # nothing left, and the loop runs again as before
    finally:
        interp.tk.call("after", "cancel", net_id)
    interp.tk.eval("after 2 net")
    with pytest.raises(RuntimeError, match="net"):
        interp.tk.mainloop(-1)


def test_a_failing_call_leaves_its_background_errors_to_the_next(interp):
    interp.tk.eval("after 0 {error first}")
    with pytest.raises(tkinter.TclError, match="its own"):
        interp.tk.eval("update; error {its own}")
    with pytest.raises(TclError, match="first"):
        interp.update()


def test_print_mode_prints_as_tcl_does(interp, capfd):
    assert interp.background_errors == "raise"
    interp.background_errors = "print"
    interp.tk.eval("after 0 {error printed}")
    interp.update()
    assert 'printed\n    while executing\n"error printed"' in capfd.readouterr().err
    interp.background_errors = "raise"
    interp.tk.eval("after 0 {error raised}")
    with pytest.raises(TclError, match="raised"):
        interp.update()
    assert capfd.readouterr().err == ""


def test_a_report_kept_before_the_switch_to_print_is_still_raised(interp, capfd):
    interp.tk.tkapp.eval("after 0 {error before}")
    interp.tk.tkapp.call("update")
    interp.background_errors = "print"
    interp.tk.eval("after 0 {error after}")
    with pytest.raises(TclError, match="before") as info:
        interp.update()
    assert notes(info.value) == []
    assert '"error after"' in capfd.readouterr().err
    interp.update()


@pytest.mark.parametrize("mode", ["Print", "", None, 1, b"raise"])
def test_other_modes_are_refused(interp, mode):
    with pytest.raises(ValueError):
        interp.background_errors = mode
    assert interp.background_errors == "raise"


class Boom(Exception):
    pass


def test_exceptions_kept_for_reports_are_bounded(interp):
    made = []

    def fail():
        exc = Boom("caught")
        made.append(weakref.ref(exc))
        raise exc

    interp.tk.createcommand("fail", fail)
    interp.tk.eval("for {set i 0} {$i < 40} {incr i} {catch fail}")
    gc.collect()
    # The scripts caught them all: only the latest few are still held.
    assert sum(ref() is not None for ref in made) <= 16
    assert made[-1]() is not None
    # A report still finds its own.
    interp.tk.eval("after 0 fail")
    with pytest.raises(TclError) as info:
        interp.update()
    assert info.value.__cause__ is made[-1]()


# ---- traces ---------------------------------------------------------------------------------
@pytest.mark.parametrize("var, ops, script, expected", [
    ("x", ("write",), "set x 1; set x", [("x", None, "write")]),
    ("x", ("read",), "set x 1; set x", [("x", None, "read")]),
    ("x", "unset", "set x 1; unset x", [("x", None, "unset")]),
    # The callback gets the name as the script used it.
    ("::x", ("write", "read"), "set x 1; set ::x", [("x", None, "write"), ("::x", None, "read")]),
    ("a(k)", ("write",), "set a(j) 1; set a(k) 2", [("a", "k", "write")]),
    ("a", ("write",), "set a(j) 1; set a(k) 2", [("a", "j", "write"), ("a", "k", "write")]),
    ("a", ("array",), "set a(j) 1; array get a", [("a", None, "array")]),
])
def test_trace_calls_back_on_its_operations(interp, var, ops, script, expected):
    calls = []
    with interp.trace(var, lambda *args: calls.append(args), ops) as handle:
        interp.tk.eval(script)
        assert handle.active
    assert calls == expected
    assert leftovers(interp, var) == (set(), ())


def test_a_failing_trace_callback_fails_the_operation(interp):
    def refuse(name, index, op):
        raise ValueError("read only")

    with interp.trace("x", refuse):
        with pytest.raises(tkinter.TclError, match=r'can\'t set "x": ValueError: read only'):
            interp.tk.call("set", "x", "1")
        assert interp.tk.eval('catch {set x 2} msg; set msg') == 'can\'t set "x": ValueError: read only'


@pytest.mark.parametrize("ops", [(), ("write", "modify"), "writes"])
def test_trace_refuses_unknown_operations(interp, ops):
    with pytest.raises(ValueError):
        interp.trace("x", print, ops)
    assert leftovers(interp, "x") == (set(), ())


def _end_by_remove(interp, handle):
    handle.remove()
    handle.remove()  # again: nothing


def _end_by_with(interp, handle):
    with handle:
        pass


def _end_by_collection(interp, handle):
    del handle
    gc.collect()


def _end_by_collection_elsewhere(interp, handle):
    box = [handle]
    del handle
    thread = threading.Thread(target=lambda: (box.clear(), gc.collect()))
    thread.start()
    thread.join()


@pytest.mark.parametrize("end", [_end_by_remove, _end_by_with, _end_by_collection, _end_by_collection_elsewhere])
def test_an_ended_trace_calls_nothing_and_never_breaks_the_variable(interp, end):
    calls = []
    end(interp, interp.trace("x", lambda *args: calls.append(args), ("write", "read", "unset")))
    # The variable works as if it had never been traced, callbacks or not.
    assert interp.tk.eval("set x 1; set x") == "1"
    interp.tk.call("unset", "x")
    interp.tk.eval("set x 2")
    assert calls == []
    # Gone from Tcl, at the latest by the interpreter's next use on its thread.
    interp.update()
    assert leftovers(interp, "x") == (set(), ())


def test_a_trace_is_removed_on_the_interpreters_thread_only(interp):
    handle = interp.trace("x", print)
    errors = []
    thread = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, handle.remove)))
    thread.start()
    thread.join()
    assert errors and handle.active
    handle.remove()
    assert not handle.active


def test_a_trace_outliving_its_interpreter_object_stays_inert():
    interp = Interpreter()
    app = interp.app
    calls = []
    handle = interp.trace("x", lambda *args: calls.append(args))
    del interp
    gc.collect()
    with pytest.warns(ResourceWarning, match="stays in Tcl"):
        del handle
        gc.collect()
    # Its command still answers the trace, and does nothing.
    assert app.tk.eval("set x 1; set x") == "1"
    assert calls == []


def test_kept_reports_of_an_interpreter_collected_elsewhere_go_on_its_thread():
    # A worker's interpreter holds kept reports (Tcl objects) when the main
    # thread collects it: they are released on the worker with the rest of
    # the interpreter, never on the collecting thread.
    code = textwrap.dedent("""
        import gc, threading, weakref
        from movarn.tcl import Interpreter
        class Probe:
            def __call__(self): raise ValueError("kept")
        refs, release = [], threading.Event()
        def work():
            interp = Interpreter()
            probe = Probe()
            interp.tk.createcommand("probe", probe)
            interp.tk.tkapp.eval("after 0 probe; after 0 {error tcl}")
            interp.tk.tkapp.call("update")  # kept, not raised: no call of the bridge ran it
            interp.me = interp
            refs.append(weakref.ref(probe))
            del interp, probe
            release.wait()
            Interpreter()  # releases what the collector gave back to this thread
            print("deleted" if refs[0]() is None else "kept", flush=True)
        gc.disable()
        worker = threading.Thread(target=work)
        worker.start()
        while not refs:
            release.wait(0.01)
        gc.collect()
        release.set()
        worker.join()
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["deleted"]


@pytest.mark.parametrize("dropped", ["first", "second"])
def test_two_interpreter_objects_over_one_interpreter(dropped):
    # Each bridge's filter passes reports to the interpreter's own handler,
    # never to the other's hidden command, which goes with its bridge.
    app = tkinter.Tcl()
    tcl_handler = app.tk.eval("interp bgerror {}")
    objects = [Interpreter(app), Interpreter(app)]
    kept = objects[1] if dropped == "first" else objects[0]
    del objects[0 if dropped == "first" else 1]
    gc.collect()
    app.tk.eval("after 0 {error boom}")
    if dropped == "first":
        with pytest.raises(TclError, match="boom"):
            kept.update()
    else:
        # The handler is the interpreter's own again: Tcl reports the error
        # itself (printed), and nothing breaks on the way.
        app.tk.eval("set ::seen {}; proc bgerror {m} {lappend ::seen $m}")
        kept.update()
        assert app.tk.eval("set ::seen") == "boom"
    del kept, objects
    gc.collect()
    assert app.tk.eval("interp bgerror {}") == tcl_handler
