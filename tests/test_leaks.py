"""A short run of tests/leakcheck.py: each group of operations a few thousand rounds."""

import os

import pytest

import movarn.tcl
from movarn.tcl import Interpreter

import leakcheck
from conftest import tclx_missing

ROUNDS_PER_GROUP = 3000
# ASan's quarantine grows the process whatever the code does: there only the
# reference counts and tracked objects are checked.
RSS_TOLERANCE = 1 << 40 if "asan" in os.environ.get("LD_PRELOAD", "") else 1 << 20


@pytest.fixture(scope="module")
def ops():
    interp = Interpreter()
    previous = movarn.tcl._default
    movarn.tcl.set_default(interp)
    no_tclx = tclx_missing(interp.tk)
    yield interp, leakcheck.operations(interp, tclx=not no_tclx), no_tclx
    movarn.tcl.set_default(previous)


GROUPS = ["zendra", "tovrin", "variables", "commands", "namespaces", "vesk", "shell", "tclx"]


@pytest.mark.parametrize("group", GROUPS)
def test_group_does_not_leak(ops, group):
    if group == "tclx" and ops[2]:
        pytest.skip(ops[2])
    mine = [op for op in ops[1] if op[0] == group and op[1] not in leakcheck.KNOWN]
    assert mine
    rounds = max(ROUNDS_PER_GROUP // len(mine), 200)
    problems = {op[1]: leakcheck.run_op(op, rounds, RSS_TOLERANCE)["problems"] for op in mine}
    assert {name: p for name, p in problems.items() if p} == {}


def test_failing_callbacks_keep_no_exception(ops):
    # tkinter's own registration kept every exception a callback raised; the
    # package's keeps none once the outer call is over.
    op, = [op for op in ops[1] if op[1] == "callback raises"]
    assert leakcheck.run_op(op, 2000, RSS_TOLERANCE)["problems"] == []


def test_the_check_sees_a_leak():
    kept, probe = [], object()

    def leaks():
        kept.append([probe])

    problems = leakcheck.run_op(("self", "leaks", leaks, [probe]), 1000, 1 << 20)["problems"]
    assert any("objects tracked" in p for p in problems)
    assert any("reference count of object" in p for p in problems)
