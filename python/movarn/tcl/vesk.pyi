"""Quick calls: Tcl commands called as attribute chains."""

import weakref as weakref
from collections.abc import Callable, Mapping, MutableSequence
from tkinter import TclError as TclError
from typing import Any, Literal, NoReturn, Protocol, overload

from .zendra import zendra as zendra

class _QuickCallInterpreter(Protocol):
    """What a quick call uses of the interpreter object (movarn.tcl.Interpreter has it all)."""

    @property
    def tk(self) -> Any: ...
    @property
    def cast_any(self) -> Callable[[Any], Any]: ...
    @property
    def history(self) -> MutableSequence[Any]: ...
    @property
    def vars(self) -> Mapping[str, Any]: ...

class Vesk:
    """Quick call methods for Tcl interpreters.

    Vesk(interp).ns.sub.proc(1, 'a b', opt=2) runs the Tcl command
    ns::sub::proc 1 {a b} -opt 2.  The keyword cast_ (default True) switches
    casting of the result with interp.cast_any on or off; with cast_=False
    the result is a string.  Positional arguments keep their order; keyword
    arguments become dashed arguments after them.  Only names made of A-Z,
    a-z, 0-9 and underscore can be reached this way.
    """

    #: a weak proxy to the interpreter object
    tcl: _QuickCallInterpreter
    def __init__(self, tcl: _QuickCallInterpreter) -> None:
        """A root of quick calls on the interpreter object, which it holds only through a weak proxy."""
    def __getattr__(self, name: str) -> Vesk_Code:
        """A new chain whose command name starts with `name`."""
    def __call__(self, *args: object, **kwargs: object) -> NoReturn:
        """Always raises TclError('invalid command name ""'): the root names no command."""

class Vesk_Code:
    """Worker class that implements the Vesk logic.

    Each attribute read appends one part to the command name and returns the
    same object; calling it runs the command.
    """

    #: the interpreter object, as passed (a root passes its weak proxy)
    tcl: _QuickCallInterpreter
    #: the parts of the command name collected so far
    cmd: list[str]
    def __init__(self, *cmd: str, tcl: _QuickCallInterpreter) -> None:
        """A chain on the interpreter object `tcl` whose command name parts are `cmd`."""
    def __getattr__(self, name: str) -> Vesk_Code:
        """Append `name` to the command name and return this same chain."""
    @overload
    def __call__(self, *args: object, cast_: Literal[False], **kwargs: object) -> str:
        """Run the command: ns::proc arg ... -key value ...; the result cast with cast_any, or a str with cast_=False.

        Each word goes through zendra(); the word list is appended to the
        interpreter's history first.  A Tcl error is raised again, of the
        caught error's class when that is a tkinter TclError (else the
        module's TclError), with its details (result, errorcode, errorinfo,
        errorline) and its cause (a Python command's exception; else raised
        from None); its text is Tcl's ::errorInfo trace, after Tcl's message
        and a newline when the trace lacks the message (a script that gave
        `error` a trace of its own).
        """
    @overload
    def __call__(self, *args: object, cast_: bool = True, **kwargs: object) -> Any: ...
