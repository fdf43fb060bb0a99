"""The stubs match the modules (stubtest), and code that uses the package
type-checks under mypy --strict: the package itself, the examples, the
README's code and the tests' own calls into the package."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import movarn

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The tree the tests import (build/pkg, or an installed package): stubs and modules side by side.
PACKAGE_ROOT = pathlib.Path(movarn.__file__).parent.parent
README_BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)

try:
    import mypy  # noqa: F401
    _NO_MYPY = ""
except ImportError:  # pragma: no cover - Debian's python3-mypy is in the test packages
    # `make test PYTHON=...` gives another Python only Debian's pure-Python
    # test tools: Debian's mypy is compiled (mypyc) for Debian's own python3.
    _DEBIAN_MYPY = sorted(pathlib.Path("/usr/lib/python3/dist-packages/mypy").glob("__init__.cpython-*.so"))
    _NO_MYPY = "mypy is not installed for Python %s%s" % (
        sys.version.split()[0],
        "; Debian's mypy is compiled for %s only" % _DEBIAN_MYPY[0].name.split(".")[1] if _DEBIAN_MYPY else "")
needs_mypy = pytest.mark.skipif(bool(_NO_MYPY), reason=_NO_MYPY)


def run_mypy_tool(args, cwd):
    done = subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, MYPYPATH=str(PACKAGE_ROOT), PYTHONPATH=str(PACKAGE_ROOT)))
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_the_package_type_checks_strictly(tmp_path):
    run_mypy_tool(["mypy", "--strict", "--cache-dir", os.devnull, "-p", "movarn"], tmp_path)


@needs_mypy
def test_the_stubs_match_the_modules(tmp_path):
    # The shell and the four modules; each allowlist entry says why it is there.
    run_mypy_tool(["mypy.stubtest", "--allowlist", str(ROOT / "tests" / "stubtest-allowlist.txt"), "movarn"], tmp_path)


@needs_mypy
def test_user_code_type_checks_strictly(tmp_path):
    for i, block in enumerate(README_BLOCKS):
        (tmp_path / ("readme_block%d.py" % i)).write_text(block)
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    assert README_BLOCKS and examples
    run_mypy_tool(["mypy", "--strict", "--cache-dir", os.devnull, *examples,
                   *sorted(str(p) for p in tmp_path.glob("readme_block*.py"))], tmp_path)


@needs_mypy
def test_the_tests_call_the_package_as_typed(tmp_path):
    tests = pathlib.Path(__file__).resolve().parent
    run_mypy_tool(["mypy", "--config-file", str(tests / "mypy.ini"), str(tests / "conftest.py"),
                   *sorted(str(p) for p in tests.glob("test_*.py"))], tmp_path)


def public_callables_without_docstring(tree):
    """(qualified name) of each public class and function with no docstring; an overload's later variants share the first's."""
    missing = []

    def walk(body, prefix):
        seen = set()
        for node in body:
            if not isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                continue
            public = not node.name.startswith("_") or node.name in ("__init__", "__call__", "__enter__", "__exit__")
            if public and node.name not in seen and ast.get_docstring(node) is None:
                missing.append(prefix + node.name)
            seen.add(node.name)
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                walk(node.body, prefix + node.name + ".")

    walk(tree.body, "")
    return missing


@pytest.mark.parametrize("module", ["movarn.tcl.zendra", "movarn.tcl.tovrin", "movarn.tcl.namespace", "movarn.tcl.vesk",
                                    "movarn.tcl", "movarn.datastructures"])
def test_every_public_callable_has_help_in_its_stub(module):
    base = PACKAGE_ROOT.joinpath(*module.split("."))
    path = next(p for p in (base.with_suffix(".pyi"), base / "__init__.py", base.with_suffix(".py")) if p.exists())
    assert public_callables_without_docstring(ast.parse(path.read_text())) == []
