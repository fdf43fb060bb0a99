"""The package shell and the stubs type-check under mypy --strict."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import movarn


@pytest.mark.skipif(shutil.which("mypy") is None and not os.path.exists("/usr/lib/python3/dist-packages/mypy"),
                    reason="mypy is not installed")
def test_the_package_type_checks_strictly(tmp_path):
    package_root = pathlib.Path(movarn.__file__).parent.parent
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "-p", "movarn"],
                          cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, MYPYPATH=str(package_root)))
    assert done.returncode == 0, done.stdout + done.stderr
