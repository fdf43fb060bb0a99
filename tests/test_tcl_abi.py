"""The shell's own declarations of Tcl's binary interface, against Tcl's headers.

The bridge carries its own slots, signatures and layouts for Tcl 8.6 and
Tcl 9.0 (tcl/shell/tcl_abi.hpp) so that one build serves both; a wrong one
would call the wrong function.  tests/abi/tcl_abi_check.cpp restates every
one of them as a compile-time assertion over the real headers, wherever the
headers of that version are installed.
"""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "tests" / "abi" / "tcl_abi_check.cpp"
SHELL = ROOT / "tcl" / "shell"
PACKAGES = {"8.6": "tcl8.6-dev", "9.0": "tcl9.0-dev"}


def compile_check(version, shell_dir):
    include = pathlib.Path("/usr/include/tcl" + version)
    private = include / "tcl-private"
    if not (include / "tcl.h").exists() or not (private / "generic" / "tclInt.h").exists():
        pytest.skip("%s is not installed here (Debian 12 packages no Tcl 9)" % PACKAGES[version])
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler")
    args = [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
            "-I%s" % shell_dir, "-I%s" % include, "-I%s" % (private / "generic"), "-I%s" % (private / "unix"),
            str(CHECK)]
    return subprocess.run(args, capture_output=True, text=True)


@pytest.mark.parametrize("version", sorted(PACKAGES))
def test_declarations_match_tcls_headers(version):
    done = compile_check(version, SHELL)
    assert done.returncode == 0, done.stderr[-4000:]


@pytest.mark.parametrize("version", sorted(PACKAGES))
def test_a_wrong_slot_is_caught(version, tmp_path):
    # The check itself must be able to fail: one slot moved by one.
    text = (SHELL / "tcl_abi.hpp").read_text()
    wrong = text.replace("X(InterpActive, 608,", "X(InterpActive, 607,")
    assert wrong != text
    (tmp_path / "tcl_abi.hpp").write_text(wrong)
    done = compile_check(version, tmp_path)
    assert done.returncode != 0 and "slot of Tcl_InterpActive" in done.stderr
