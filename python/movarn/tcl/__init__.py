"""Drive a Tcl interpreter from Python.

The modules of this package (``zendra``, ``tovrin``, ``namespace``, ``vesk``)
work through an *interpreter object*: :class:`Interpreter` here, or any object
with the same members.  The package itself also acts as one: ``movarn.tcl.tk``,
``movarn.tcl.cast_list`` and the other members below are those of a default
:class:`Interpreter`, created on first use, so importing the package starts
no Tcl interpreter.  :func:`set_default` installs your own.
"""

from __future__ import annotations

import collections
import collections.abc
import tkinter
import weakref
from typing import TYPE_CHECKING, Any, Optional

import _tkinter

from . import _bridge, _events, _version
from ._errors import TclError
from ._events import AfterHandle, VariableTrace

__version__ = _version.version

__all__ = ["AfterHandle", "Interpreter", "TclError", "VariableTrace", "default", "set_default"]

# The value types of Tcl 9 that are lists without being Tcl's list type.
_ABSTRACT_LISTS = frozenset({"arithseries"})


class _GlobalVars(collections.abc.MutableMapping[str, Any]):
    """Tcl's global variables as a mapping: ``vars["::errorInfo"]``."""

    def __init__(self, interp: Interpreter) -> None:
        # A weak reference: the interpreter holds this mapping, and a cycle
        # would leave the interpreter to the cyclic collector, which may run
        # on any thread, where Tcl must not delete it.
        self._ref = weakref.ref(interp)

    @property
    def _interp(self) -> Interpreter:
        interp = self._ref()
        if interp is None:
            raise ReferenceError("the interpreter of this mapping no longer exists")
        return interp

    def __getitem__(self, name: str) -> Any:
        try:
            return self._interp.tk.globalgetvar(name)
        except tkinter.TclError as exc:
            raise KeyError(name) from exc

    def __setitem__(self, name: str, value: Any) -> None:
        self._interp.tk.globalsetvar(name, value)

    def __delitem__(self, name: str) -> None:
        try:
            self._interp.tk.globalunsetvar(name)
        except tkinter.TclError as exc:
            raise KeyError(name) from exc

    def _names(self) -> tuple[str, ...]:
        # The global namespace's view lists exactly the names item access
        # reads: scalars that hold a value (no arrays, no declared-only names).
        from .namespace import TclNamespace
        return tuple(TclNamespace("::", tcl=self._interp).vars)

    def __iter__(self) -> collections.abc.Iterator[str]:
        return iter(self._names())

    def __len__(self) -> int:
        return len(self._names())


class TkApp:
    """tkinter's Tcl application object, with Python commands that report their errors.

    Every member of the application object (``splitlist``, ``getint``,
    ...) is tkinter's own, except that each raises its ``TclError`` as
    :class:`movarn.tcl.TclError`, the same text with Tcl's details of the
    error (``result``, ``errorcode``, ``errorinfo``, ``errorline``), and
    these:

    - ``createcommand(name, func)`` registers ``func`` so that an exception
      it raises reaches Tcl as an error (message ``Type: text``,
      ``::errorCode`` ``{PYTHON Type text}``, ``::errorInfo`` starting with
      the Python traceback) and the Python caller of the outer call as a
      ``TclError`` whose ``__cause__`` is that exception; its result is
      converted with ``tclobj``.  ``KeyboardInterrupt`` and ``SystemExit``
      stop the outer call and are raised by it.
    - ``call(...)`` and ``eval(script)``: tkinter's, with that cause attached;
      ``eval`` also runs scripts that hold NUL.
    - ``getvar``, ``setvar``, ``unsetvar`` and their ``global`` forms:
      tkinter's, also for variable names and indexes that hold NUL.
    - ``dooneevent`` and ``mainloop``: tkinter's; they raise the
      ``KeyboardInterrupt`` or ``SystemExit`` of a command an event ran,
      and the background errors kept (see ``Interpreter.background_errors``);
      ``mainloop`` ends at one.
    """

    def __init__(self, tkapp: Any) -> None:
        """Wrap tkinter's application object `tkapp` (``tkinter.Tcl().tk``)."""
        bridge = _bridge.Bridge(tkapp)
        # tkinter's own members go into the instance dict, so reading one
        # costs what reading it from the application object costs (and no
        # __getattr__ hook slows every other read down).  Each callable one
        # in one native layer that raises its TclError as the package's,
        # with Tcl's details, and on Tcl 9 refuses other threads.
        for name in dir(tkapp):
            if not name.startswith("_"):
                member = getattr(tkapp, name)
                self.__dict__[name] = _bridge.TkMember(bridge, member) if callable(member) else member
        bridged = ("call", "eval", "createcommand", "getvar", "setvar", "unsetvar", "globalgetvar",
                   "globalsetvar", "globalunsetvar", "dooneevent", "mainloop")
        for name in bridged:
            self.__dict__[name] = getattr(bridge, name)
        if not bridge.tkinter_checks_threads:
            for name in bridged:
                self.__dict__[name] = _bridge.OnThread(self.__dict__[name])
        self.tkapp = tkapp
        self._bridge = bridge

    if TYPE_CHECKING:  # the members copied in __init__
        def __getattr__(self, name: str) -> Any: ...

    def __repr__(self) -> str:
        return "<movarn.tcl.TkApp of %r>" % (self.tkapp,)


class Interpreter:
    """A Tcl interpreter and the conversions the movarn.tcl modules need.

    ``Interpreter()`` starts a new Tcl interpreter (``tkinter.Tcl()``);
    ``Interpreter(app)`` wraps an existing ``tkinter.Tk``/``tkinter.Tcl``
    instance (``TypeError`` for anything else).  Every ``TclError`` it
    raises (through ``tk``, ``vars`` and the ``cast_*`` methods) is
    :class:`movarn.tcl.TclError`, with Tcl's details of the error read when
    it happened.

    Every quick call (:mod:`movarn.tcl.vesk`) appends its word list to
    :attr:`history`, a ``collections.deque`` that keeps the latest
    ``history`` calls: ``Interpreter(history=1000)`` is the default, ``0``
    keeps none, ``None`` keeps every call (a plain deque, which grows with
    each call); ``TypeError`` for anything but an int or None,
    ``ValueError`` for a negative count.

    The handles of the other modules keep only a weak proxy to it: keep
    the object alive as long as you use them.  Use it from the thread that created it.  It holds no
    reference cycle, so dropping its last reference frees it there; should
    the garbage collector free it on another thread, its Tcl interpreter is
    deleted on its own thread later, or kept with a ``ResourceWarning``
    when that thread has ended.
    """

    #: the tkinter application object (``app.tk``) with the package's
    #: commands (:class:`TkApp`); a plain attribute, since every handle
    #: operation reads it
    tk: TkApp
    #: word lists of the latest quick calls made through this interpreter,
    #: oldest first (a deque bounded by the ``history`` argument)
    history: collections.deque[list[Any]]
    #: Tcl's global variables, as a mapping of names to values
    vars: collections.abc.MutableMapping[str, Any]

    def __init__(self, app: Optional[tkinter.Tk] = None, history: Optional[int] = 1000) -> None:
        """Start a Tcl interpreter (``tkinter.Tcl()``), or wrap the ``tkinter.Tk``/``Tcl`` instance `app`.

        `history` is how many quick calls :attr:`history` keeps: the latest
        1,000 by default, none with ``0``, all with ``None``.
        """
        if history is not None and (type(history) is bool or not isinstance(history, int)):
            raise TypeError("Interpreter() history must be an int or None, not %s" % type(history).__qualname__)
        if history is not None and history < 0:
            raise ValueError("Interpreter() history must be 0 or more, not %d" % history)
        if app is None:
            app = tkinter.Tcl()
        tkapp = getattr(app, "tk", None)
        # The application object's interpreter address is used as is: only
        # tkinter's own object can say it truly.
        if type(tkapp) is not _tkinter.TkappType:
            raise TypeError("Interpreter() argument must be a tkinter.Tk or tkinter.Tcl instance, not %s"
                            % type(app).__qualname__)
        self.app = app
        self.tk = TkApp(tkapp)
        self.history = collections.deque(maxlen=history)
        self.vars = _GlobalVars(self)
        self._events = _events.EventState()

    def __repr__(self) -> str:
        try:
            version = "tcl " + str(self.tk.call("info", "patchlevel"))
        except Exception:  # a deleted interpreter, another thread: still say what it is
            version = "tcl"
        return "<movarn.tcl.Interpreter %s at %#x>" % (version, id(self))

    if TYPE_CHECKING:
        # A plain method to type checkers, which match protocols by it.
        def cast_list(self, value: Any) -> tuple[Any, ...]:
            """Split a Tcl list value (text, Tcl_Obj or sequence) into a tuple of its elements."""
    else:
        cast_list = _bridge.CastListMethod()

    def cast_array(self, value: Any) -> dict[Any, Any]:
        """Turn the answer of ``array get`` (name, value, ...) into a dict."""
        items = self.cast_list(value)
        return dict(zip(items[::2], items[1::2]))

    def cast_boolean(self, value: Any) -> bool:
        """The Python truth of a Tcl boolean ("1", "yes", "true", 0, ...)."""
        if isinstance(value, (bool, int, float)):
            return bool(value)
        return bool(self.tk.getboolean(value))

    def cast_any(self, value: Any) -> Any:
        """Convert a Tcl result to the most fitting Python value.

        Text becomes a number only when it is a plain decimal number
        written the way Python and Tcl both write one: an optional ``-``,
        ``0`` or digits not starting with ``0``, then optionally ``.`` and
        digits, then optionally ``e``/``E``, a sign and digits.  Without
        fraction and exponent it becomes an ``int`` (``"5"``, ``"-12"``,
        ``"0"``), else a ``float`` (``"-2.5"``, ``"1e3"``, ``"0.5"``).
        Everything else stays the ``str`` it is: text with space around it
        (``" 5"``), leading zeros (``"007"``), ``0x``/``0o``/``0b``
        prefixes, underscores (``"1_000"``), ``"inf"`` and ``"nan"``, and
        these, which Python and Tcl would both read but neither writes:
        a leading ``+`` (``"+5"``: so every ``int`` taken reads back as the
        very text with ``str()``, and ``"+49 30 1234"``-like text stays
        text), ``"-0"`` (written ``"0"`` by both), a point without digits on
        both sides (``"1."``, ``".5"``).  Text beyond the largest float
        (``"1e400"``) or with more digits than Python converts to an int
        (``sys.set_int_max_str_digits``) stays text too.

        Lists (the tuples tkinter makes of them, and Tcl 9's abstract lists
        such as ``lseq``'s) become tuples of their items, each converted
        by the same rule; a ``Tcl_Obj`` by its text; numbers and everything
        else pass through.
        """
        # The rule and the usual cases (text, tuples of text and numbers,
        # Tcl's number objects) run natively, without this frame: see
        # _bridge.CastAnyMethod.  This method takes the rest: Tcl_Obj values
        # of other types, tuple subclasses, other objects.
        if isinstance(value, _tkinter.Tcl_Obj):
            # Tcl 9's abstract lists (lseq) are lists that tkinter does not
            # turn into tuples.
            value = self.tk.splitlist(value) if value.typename in _ABSTRACT_LISTS else str(value)
        if isinstance(value, str):
            return _bridge.cast_text(value)
        if isinstance(value, tuple):
            return tuple(self.cast_any(item) for item in value)
        return value

    if not TYPE_CHECKING:
        cast_any = _bridge.CastAnyMethod(cast_any)

    # ---- events (see _events.py and the guide's "Events" page) ----
    def wait(self, var: Optional[str] = None, timeout: Optional[float] = None) -> bool:
        """Process Tcl events until the global variable `var` is written or unset, as ``vwait`` does.

        With `timeout` (seconds), give up after it: ``True`` when the variable
        changed, ``False`` on timeout.  Without `var`, process events for
        `timeout` seconds (and return ``False``); without either,
        ``TypeError``.  Ctrl-C raises ``KeyboardInterrupt`` within 0.1 s.
        A background error kept meanwhile is raised here.
        """
        return _events.wait(self, var, timeout)

    def after(self, ms: int, func: collections.abc.Callable[..., Any], *args: Any) -> AfterHandle:
        """Call ``func(*args)`` once from Tcl's event loop after `ms` milliseconds.

        Returns a handle whose ``cancel()`` cancels the call if it has not
        run yet.  An exception of `func` is a background error.
        """
        return _events.after(self, ms, func, args)

    def update(self) -> None:
        """Tcl's ``update``: process every pending event; a background error kept is raised here."""
        _events.update(self)

    @property
    def background_errors(self) -> str:
        """What becomes of a background error (an ``after`` script's, a trace's, a file event's).

        ``"raise"`` (the default): kept, and raised as :class:`TclError` by
        the call that processed events when it happened (``wait``,
        ``update``, ``tk.dooneevent``, ``tk.mainloop``, or ``tk.call``/``eval``
        of ``update`` or ``vwait``); one kept elsewhere is raised by the next
        such call.  ``"print"``: Tcl's handler gets it and prints it.
        """
        mode: str = self.tk._bridge.background_errors
        return mode

    @background_errors.setter
    def background_errors(self, mode: str) -> None:
        self.tk._bridge.background_errors = mode

    def trace(self, var: str, callback: collections.abc.Callable[[str, Optional[str], str], Any],
              ops: Any = ("write",)) -> VariableTrace:
        """Call ``callback(name, index, op)`` on `ops` of the Tcl variable `var`.

        `ops` are among ``"read"``, ``"write"``, ``"unset"``, ``"array"``;
        `var` is a variable, an array or an element (``"arr(k)"``), named as
        at the global level.  `index` is ``None`` for a scalar.  An exception
        of the callback makes the operation fail.  Returns a handle (a
        context manager) whose ``remove()`` removes the trace; so does its
        collection.
        """
        return _events.trace(self, var, callback, ops)


# importlib.reload() keeps the default it had, so handles made before the
# reload stay on the same Tcl interpreter.
_default: Optional[Interpreter] = globals().get("_default")


def default() -> Interpreter:
    """The package's default interpreter object, created on first use."""
    global _default
    if _default is None:
        _default = Interpreter()
    return _default


def set_default(interp: Any) -> None:
    """Make ``interp`` the default interpreter object of the package."""
    global _default
    _default = interp


# The package's conversions are those of the default interpreter, called
# without a Python frame: Tovrin.from_tcl calls cast_list once per level.
# cast_list of text and sequences needs no Tcl: while there is no default
# interpreter, it splits them without making one.
cast_list: collections.abc.Callable[[Any], tuple[Any, ...]] = _bridge.DefaultCall(
    globals(), "cast_list", "``cast_list`` of the default interpreter.", factory=default)
cast_array: collections.abc.Callable[[Any], dict[Any, Any]] = _bridge.DefaultCall(
    globals(), "cast_array", "``cast_array`` of the default interpreter.")
cast_boolean: collections.abc.Callable[[Any], bool] = _bridge.DefaultCall(
    globals(), "cast_boolean", "``cast_boolean`` of the default interpreter.")
cast_any: collections.abc.Callable[[Any], Any] = _bridge.DefaultCall(
    globals(), "cast_any", "``cast_any`` of the default interpreter.")


_DELEGATED = frozenset(("tk", "history", "vars"))


def __getattr__(name: str) -> Any:
    if name in _DELEGATED:
        return getattr(default(), name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
