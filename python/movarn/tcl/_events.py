"""Tcl's event loop from the interpreter object: wait, after, update and variable traces."""

from __future__ import annotations

import collections
import collections.abc
import itertools
import math
import operator
import threading
import time
import tkinter
import warnings
import weakref
from typing import Any, Optional, Union

import _tkinter

from . import _bridge

# The interpreter object (Interpreter) and its tk (TkApp), as this module sees them.
Interpreter = Any
TkApp = Any

__all__ = ["AfterHandle", "VariableTrace", "TRACE_OPS"]

# The longest one wait for an event blocks: a timer ends it, so that Python
# runs its signal handlers (Ctrl-C) at least this often.
_TICK = 0.05
# The operations a variable trace may watch, as Tcl names them.
TRACE_OPS = ("read", "write", "unset", "array")
_serial = itertools.count(1)


class EventState:
    """What an interpreter object keeps for its events: the thread it belongs
    to, and the traces whose handles were collected, left for that thread to
    remove (a collection may run on any thread, and inside any Tcl call)."""

    __slots__ = ("thread", "forgotten")

    def __init__(self) -> None:
        self.thread = threading.get_ident()
        # (variable, ops, command) of each; deque appends are atomic.
        self.forgotten: collections.deque[tuple[str, tuple[str, ...], str]] = collections.deque()


def owner_tk(interp: Interpreter) -> TkApp:
    """`interp.tk` on the interpreter's own thread (RuntimeError elsewhere),
    once the traces forgotten since its last use are removed."""
    events: EventState = interp._events
    if threading.get_ident() != events.thread:
        raise RuntimeError(_bridge.OTHER_THREAD)
    tk = interp.tk
    while events.forgotten:
        try:
            var, ops, name = events.forgotten.popleft()
        except IndexError:  # emptied meanwhile by a nested call
            break
        _drop_trace(tk, var, ops, name)
    return tk


def _drop_trace(tk: TkApp, var: str, ops: tuple[str, ...], name: str) -> None:
    # The trace before its command: a trace left without its command would
    # make every later access of the variable fail ("invalid command name").
    try:
        tk.call("trace", "remove", "variable", var, ops, name)
    except tkinter.TclError:
        return  # the trace may still be there: its (inert) command stays too
    try:
        tk.deletecommand(name)
    except tkinter.TclError:
        pass


# ---- wait -------------------------------------------------------------------------
def wait(interp: Interpreter, var: Optional[str], timeout: Optional[float]) -> bool:
    if var is None and timeout is None:
        raise TypeError("wait() needs a variable or a timeout: without either it would wait forever")
    if timeout is not None:
        timeout = float(timeout)
        if not timeout >= 0:  # NaN too
            raise ValueError("wait() timeout must be a number of seconds >= 0, not %r" % (timeout,))
    tk = owner_tk(interp)
    changed: list[bool] = []
    watch = trace(interp, var, lambda *_: changed.append(True), ("write", "unset")) if var is not None else None
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        while not changed:
            tick = _TICK
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                tick = min(tick, left)
            # `int` runs no Python code when the timer calls it: a signal that
            # arrived during the wait is handled right after dooneevent returns,
            # here, not inside a callback of tkinter's that would swallow it.
            timer = tk.createtimerhandler(max(1, math.ceil(tick * 1000)), int)
            try:
                tk.dooneevent(0)
            finally:
                timer.deletetimerhandler()
        # Tcl reports an event's background error once idle: run what is idle
        # now, so that the event which changed the variable reports here.
        tk.dooneevent(_tkinter.IDLE_EVENTS | _tkinter.DONT_WAIT)
        return True
    finally:
        if watch is not None:
            watch.remove()


# ---- after --------------------------------------------------------------------------
class AfterHandle:
    """A call that :meth:`Interpreter.after` scheduled; :meth:`cancel` it before it runs."""

    __slots__ = ("_ref", "_name", "_id", "_state", "__weakref__")

    def __init__(self, ref: weakref.ref[Interpreter], name: str) -> None:
        self._ref = ref
        self._name = name
        self._id = ""
        self._state = "pending"

    @property
    def pending(self) -> bool:
        """Whether the call is still to run (neither run nor cancelled)."""
        return self._state == "pending"

    def cancel(self) -> bool:
        """Cancel the call if it has not run yet; whether it was cancelled now.

        Calling it again, or after the call ran, does nothing and returns ``False``.
        """
        if self._state != "pending":
            return False
        interp = self._ref()
        if interp is None:
            return False
        tk = owner_tk(interp)
        tk.call("after", "cancel", self._id)
        self._state = "cancelled"
        tk.deletecommand(self._name)
        return True

    def __repr__(self) -> str:
        return "<movarn.tcl.AfterHandle %s %s>" % (self._id or "?", self._state)


def after(interp: Interpreter, ms: int, func: collections.abc.Callable[..., Any], args: tuple[Any, ...]) -> AfterHandle:
    ms = operator.index(ms)
    if not callable(func):
        raise TypeError("after() func must be callable, not %s" % type(func).__qualname__)
    tk = owner_tk(interp)
    ref = weakref.ref(interp)
    name = "::movarn_after_%d" % next(_serial)
    handle = AfterHandle(ref, name)

    def run() -> None:
        handle._state = "ran"
        try:
            func(*args)
        finally:
            # Deleted from inside its own call: Tcl keeps the command's record
            # until the call is over.
            owner = ref()
            if owner is not None:
                owner.tk.deletecommand(name)

    tk.createcommand(name, run)
    try:
        handle._id = str(tk.call("after", ms, name))
    except BaseException:
        tk.deletecommand(name)
        raise
    return handle


# ---- update ---------------------------------------------------------------------------
def update(interp: Interpreter) -> None:
    owner_tk(interp)._bridge.update()


# ---- traces ---------------------------------------------------------------------------
class VariableTrace:
    """A Python callable traced on a Tcl variable (see :meth:`Interpreter.trace`).

    A context manager: leaving the ``with`` block removes it, as
    :meth:`remove` does.
    """

    __slots__ = ("_ref", "variable", "ops", "_name", "_live", "__weakref__")

    #: the traced variable, array or element, as given
    variable: str
    #: the operations traced (``"read"``, ``"write"``, ``"unset"``, ``"array"``)
    ops: tuple[str, ...]

    def __init__(self, ref: weakref.ref[Interpreter], variable: str, ops: tuple[str, ...], name: str,
                 live: list[bool]) -> None:
        self._ref = ref
        self.variable = variable
        self.ops = ops
        self._name = name
        self._live = live

    @property
    def active(self) -> bool:
        """Whether the trace still calls its callback."""
        return self._live[0]

    def remove(self) -> None:
        """Remove the trace and its Tcl command; again, it does nothing."""
        if not self._live[0]:
            return
        interp = self._ref()
        if interp is None:
            self._live[0] = False
            return
        tk = owner_tk(interp)
        self._live[0] = False
        _drop_trace(tk, self.variable, self.ops, self._name)

    def __enter__(self) -> VariableTrace:
        """The trace itself, removed when the ``with`` block ends."""
        return self

    def __exit__(self, *exc_info: Any) -> None:
        """Remove the trace (see :meth:`remove`); exceptions pass on."""
        self.remove()

    def __del__(self) -> None:
        live = getattr(self, "_live", None)
        if live is None or not live[0]:
            return
        live[0] = False  # from now on its command does nothing but remove it
        interp = self._ref()
        if interp is None:
            warnings.warn("a trace on %r stays in Tcl (inert): its interpreter object is gone" % (self.variable,),
                          ResourceWarning, stacklevel=2)
            return
        # Not here: Tcl may be in the middle of a call, or on another thread.
        interp._events.forgotten.append((self.variable, self.ops, self._name))

    def __repr__(self) -> str:
        return "<movarn.tcl.VariableTrace %s on %r%s>" % (
            " ".join(self.ops), self.variable, "" if self._live[0] else " (removed)")


def trace(interp: Interpreter, var: str, callback: collections.abc.Callable[[str, Optional[str], str], Any],
          ops: Union[str, collections.abc.Iterable[str]]) -> VariableTrace:
    if not isinstance(var, str):
        raise TypeError("trace() variable name must be str, not %s" % type(var).__qualname__)
    if not callable(callback):
        raise TypeError("trace() callback must be callable, not %s" % type(callback).__qualname__)
    ops = (ops,) if isinstance(ops, str) else tuple(ops)
    if not ops or any(op not in TRACE_OPS for op in ops):
        raise ValueError("trace() ops must be one or more of %s, not %r" % (", ".join(TRACE_OPS), ops))
    tk = owner_tk(interp)
    ref = weakref.ref(interp)
    live = [True]
    name = "::movarn_trace_%d" % next(_serial)

    # Holds neither the handle (its collection removes the trace) nor the
    # interpreter object strongly.
    def fire(name1: str, name2: str, op: str) -> str:
        if live[0]:
            callback(name1, name2 or None, op)
            return ""
        # Collected: removed now, on this thread, with any other forgotten one.
        owner = ref()
        if owner is not None and threading.get_ident() == owner._events.thread:
            owner_tk(owner)
        return ""

    tk.createcommand(name, fire)
    try:
        tk.call("trace", "add", "variable", var, ops, name)
    except BaseException:
        tk.deletecommand(name)
        raise
    return VariableTrace(ref, var, ops, name, live)
