"""What `python -m movarn.tcl` tells a user: the one version, Tcl's and TclX's, and a passing self-check."""

import os
import pathlib
import re
import subprocess
import sys

import movarn.tcl
from conftest import tclx_missing

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_python_m_reports_versions_and_a_passing_self_check(interp):
    done = subprocess.run([sys.executable, "-m", "movarn.tcl"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stdout + done.stderr
    declared = re.search(r"^\s*version\s*:\s*'([^']+)'", (ROOT / "meson.build").read_text(), re.M)
    assert declared is not None
    project_version = declared.group(1)
    lines = done.stdout.splitlines()
    assert lines[0] == "movarn.tcl " + project_version == "movarn.tcl " + movarn.tcl.__version__
    assert lines[1] == "Tcl " + interp.tk.call("info", "patchlevel") and re.fullmatch(r"Tcl (8\.6|9\.\d+)\.\d+", lines[1])
    if tclx_missing(interp.tk):
        assert lines[2] == "TclX: not found (keyed lists need Debian's tclx8.4)"
    else:
        assert re.fullmatch(r"TclX 8\.\d+(\.\d+)?", lines[2])
    assert lines[3].startswith("self-check: ok")
