"""The package shell's native part: Tcl commands for Python callables, and Tcl's list parsing."""

from collections.abc import Callable
from typing import Any, final

OTHER_THREAD: str

def split_list(text: str, /) -> tuple[str, ...]:
    """The elements of a Tcl list, split exactly as Tcl splits it; TclError when the text is no list."""

def cast_list(value: Any, /) -> tuple[Any, ...]:
    """A Tcl list value as a tuple of its elements (see Interpreter.cast_list)."""

def cast_text(text: str, /) -> Any:
    """The int or float that the text is when it is a plain decimal number (see Interpreter.cast_any), else the text itself."""

@final
class Bridge:
    """The bridge between one tkinter interpreter and Python callbacks.

    Every TclError its members raise is movarn.tcl.TclError, tkinter's text
    with Tcl's details of the error (result, errorcode, errorinfo, errorline).
    """

    def __new__(cls, tkapp: Any) -> Bridge: ...
    @property
    def tkinter_checks_threads(self) -> bool:
        """Whether tkinter itself refuses calls from other threads (not on Tcl 9, which no longer says it is threaded)."""
    def call(self, *words: Any) -> Any:
        """tkapp.call(...), with the errors of Python callbacks as the cause of its TclError."""
    def eval(self, script: str, /) -> str:
        """tkapp.eval(script), also for scripts that hold NUL."""
    def dooneevent(self, flags: int = ..., /) -> int:
        """tkapp.dooneevent(...); an exception that stops the call (KeyboardInterrupt, SystemExit) raised by a command it ran is raised here."""
    def mainloop(self, threshold: int = ..., /) -> None:
        """tkapp.mainloop(...); an exception that stops the call raised by a command it ran, or a background error kept, ends it and is raised here."""
    def update(self) -> None:
        """Tcl's update; a background error kept meanwhile (or before, elsewhere) is raised here."""
    @property
    def background_errors(self) -> str:
        """"raise": background errors are kept and raised by the next call that processes events; "print": they go to the interpreter's handler."""
    @background_errors.setter
    def background_errors(self, mode: str) -> None: ...
    def createcommand(self, name: str, func: Callable[..., Any], /) -> None:
        """Register a Python callable as a Tcl command whose errors reach Tcl and Python."""
    def getvar(self, name: str, index: str = ..., /) -> Any:
        """tkapp.getvar, also for names with NUL."""
    def setvar(self, name: str, *index_and_value: Any) -> None:
        """tkapp.setvar, also for names with NUL."""
    def unsetvar(self, name: str, index: str = ..., /) -> None:
        """tkapp.unsetvar, also for names with NUL."""
    def globalgetvar(self, name: str, index: str = ..., /) -> Any:
        """tkapp.globalgetvar, also for names with NUL."""
    def globalsetvar(self, name: str, *index_and_value: Any) -> None:
        """tkapp.globalsetvar, also for names with NUL."""
    def globalunsetvar(self, name: str, index: str = ..., /) -> None:
        """tkapp.globalunsetvar, also for names with NUL."""

@final
class DefaultCall:
    """``(_default or default()).<name>(*args)`` over a package's globals."""

    __name__: str
    def __new__(cls, globals: dict[str, Any], name: str, doc: Any = ..., *,
                factory: Callable[[], Any] | None = ...) -> DefaultCall: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Call the member `name` of the package's default interpreter object."""

@final
class CastListMethod:
    """Interpreter.cast_list, a method without a Python frame."""

    __name__: str
    def __new__(cls) -> CastListMethod: ...
    def __get__(self, obj: Any, objtype: Any = ..., /) -> Callable[[Any], tuple[Any, ...]]:
        """The method bound to an interpreter object."""
    def __call__(self, interp: Any, value: Any, /) -> tuple[Any, ...]:
        """``interp.cast_list(value)``: the elements of a Tcl list value."""

@final
class CastAnyMethod:
    """Interpreter.cast_any without a Python frame for text, word tuples and Tcl's numbers; the rest goes to the wrapped method."""

    __name__: str
    __wrapped__: Callable[[Any, Any], Any]
    def __new__(cls, fallback: Callable[[Any, Any], Any], /) -> CastAnyMethod: ...
    def __get__(self, obj: Any, objtype: Any = ..., /) -> Callable[[Any], Any]:
        """The method bound to an interpreter object."""
    def __call__(self, interp: Any, value: Any, /) -> Any:
        """``interp.cast_any(value)``: the most fitting Python value of a Tcl result."""

@final
class OnThread:
    """A callable that only the thread which made the wrapper may call (RuntimeError elsewhere)."""

    __name__: str
    __wrapped__: Callable[..., Any]
    def __new__(cls, member: Callable[..., Any], /) -> OnThread: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

@final
class TkMember:
    """TkMember(bridge, member): tkinter's member `member` of the bridge's application object, its TclError raised as the package's with Tcl's details of the error."""

    __name__: str
    __wrapped__: Callable[..., Any]
    def __new__(cls, bridge: Bridge, member: Callable[..., Any], /) -> TkMember: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
