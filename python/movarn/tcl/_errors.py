"""The package's TclError: tkinter's, with the details Tcl keeps of the error."""

from __future__ import annotations

import tkinter
from typing import Any, Optional

__all__ = ["TclError", "error_from_options"]


class TclError(tkinter.TclError):
    """A Tcl error, with Tcl's return options of it.

    Its text is Tcl's message (for a quick call, Tcl's error trace); it is
    caught by ``except tkinter.TclError`` as well.  The details are read
    from the return options when the error happens:

    - ``result``: Tcl's error message (the interpreter's result);
    - ``errorcode``: ``-errorcode`` as a tuple of str (``("NONE",)`` when
      the script gave none; a Python callback's error gives
      ``("PYTHON", "<class>", "<message>")``);
    - ``errorinfo``: ``-errorinfo``, Tcl's error trace;
    - ``errorline``: ``-errorline``, the line of the script that failed.

    An error made without the options (``TclError("text")``) has the text
    as ``result`` and ``errorinfo``, ``errorcode`` ``("NONE",)`` and
    ``errorline`` 0.
    """

    result: str
    errorcode: tuple[str, ...]
    errorinfo: str
    errorline: int

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        text = str(args[0]) if args else ""
        self.result = text
        self.errorcode = ("NONE",)
        self.errorinfo = text
        self.errorline = 0


def _split(text: str) -> tuple[str, ...]:
    # A malformed -errorcode (an unbalanced brace) still says something:
    # it is kept whole rather than lost.
    from . import _bridge
    try:
        return tuple(str(word) for word in _bridge.split_list(text))
    except tkinter.TclError:
        return (text,)


def error_from_options(message: Any, options: Any, text: Optional[str] = None) -> TclError:
    """A ``TclError`` for Tcl's error `message` and its return `options`.

    `options` is the return options dictionary as Tcl hands it to a
    background error handler or ``catch`` (text, or a mapping of the
    dashed keys); `text` replaces the exception's text (default: the
    message).
    """
    message = str(message)
    if not isinstance(options, dict):
        words = _split(str(options))
        options = dict(zip(words[::2], words[1::2]))
    exc = TclError(message if text is None else text)
    exc.result = message
    code = options.get("-errorcode")
    if code is not None:
        exc.errorcode = code if isinstance(code, tuple) else _split(str(code))
    exc.errorinfo = str(options.get("-errorinfo", message))
    try:
        exc.errorline = int(str(options.get("-errorline", 0)))
    except ValueError:
        exc.errorline = 0
    return exc
