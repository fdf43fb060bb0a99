"""``python -m movarn.tcl``: the package's version, the Tcl and TclX it finds, and a self-check."""

import sys
import tkinter

from . import Interpreter, __version__
from .zendra import zendra

# Everything Tcl's parser would act on, and a command that leaves a trace if
# it ever runs: the self-check sees both a changed value and a breach.
HOSTILE = '}{[set ::movarn_breach 1] $x "\\ \n;# {'


def main() -> int:
    """Print the versions and the self-check; 0 when it passed, else 1."""
    print("movarn.tcl", __version__)
    try:
        interp = Interpreter()
    except tkinter.TclError as exc:
        print("Tcl: cannot start an interpreter:", exc)
        return 1
    print("Tcl", interp.tk.call("info", "patchlevel"))
    try:
        print("TclX", interp.tk.eval("package require Tclx"))
    except tkinter.TclError:
        print("TclX: not found (keyed lists need Debian's tclx8.4)")
    try:
        back = interp.tk.eval(zendra(["lindex", [HOSTILE], 0]))
        breached = interp.cast_boolean(interp.tk.call("info", "exists", "::movarn_breach"))
    except tkinter.TclError as exc:
        back, breached = "TclError: %s" % exc, False
    if back == HOSTILE and not breached:
        print("self-check: ok (a quoted hostile string came back from Tcl unchanged)")
        return 0
    print("self-check: FAILED: Tcl read %r back as %r%s" % (HOSTILE, back, " and ran it" if breached else ""))
    return 1


if __name__ == "__main__":
    sys.exit(main())
