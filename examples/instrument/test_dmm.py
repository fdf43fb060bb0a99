"""Drive the simulated multimeter of dmm.tcl from pytest."""

import pathlib

import pytest

from movarn.tcl import Interpreter, TclError
from movarn.tcl.namespace import TclNamespace, TempTclCommand
from movarn.tcl.tovrin import Tovrin
from movarn.tcl.vesk import Vesk

DRIVER = pathlib.Path(__file__).with_name("dmm.tcl")


@pytest.fixture
def interp():
    interp = Interpreter()
    interp.tk.call("source", str(DRIVER))
    return interp


@pytest.fixture
def tcl(interp):
    return Vesk(interp)  # tcl.dmm.measure(...) runs ::dmm::measure


def test_options_and_keyed_list_results(tcl):
    limits = Tovrin.from_tcl(tcl.dmm.configure(range=100, nplc=10, cast_=False))
    assert limits["range"] == "100" and limits["limits.high"] == "100"
    reading = Tovrin.from_tcl(tcl.dmm.measure("ch 1", samples=4, mode="ac", cast_=False))
    assert reading["channel"] == "ch 1" and float(reading["value"]) == 12.5
    assert reading["meta"] == {"mode": "ac", "samples": "4"}


def test_an_expected_error_by_its_code(tcl):
    assert tcl.dmm.selftest(level=2) == "pass"
    with pytest.raises(TclError, match="self-test failed") as failed:
        tcl.dmm.selftest(level=3)
    assert failed.value.errorcode == ("DMM", "SELFTEST", "42")
    assert failed.value.result == "self-test failed: relay K3 stuck"
    with pytest.raises(TclError) as failed:
        tcl.dmm.measure("ch1", gain=2)
    assert failed.value.errorcode == ("DMM", "OPTION", "-gain")


def test_acquisition_completes_through_the_event_loop(interp, tcl):
    status = TclNamespace("::dmm", tcl=interp).vars.array_byref("status")
    seen, done = [], []
    with interp.trace("::dmm::status", lambda name, index, op: seen.append((index, status[index])), ops=("write",)), \
            TempTclCommand(done.append, tcl=interp) as on_done:
        assert tcl.dmm.acquire(100_000, command=on_done) == "started"
        assert status["state"] == "busy"
        assert interp.wait("::dmm::status", timeout=5)  # the first write after the start
        while status["state"] != "done":
            assert interp.wait("::dmm::status", timeout=5)
        interp.update()  # the callback runs in the same event
    assert done == ["100000"] and ("state", "done") in seen and ("count", 100000) in seen
    samples = tcl.dmm.samples()
    assert len(samples) == 100_000 and all(type(x) is float for x in samples[:10])


def test_waiting_times_out_when_nothing_happens(interp):
    assert interp.wait("::dmm::status", timeout=0.05) is False


def test_hostile_file_names(tcl, tmp_path):
    tcl.dmm.acquire(3, delay=0)
    tcl.update()
    for name in ("run {1} [exit] $x;y.txt", "spaces  and\ttabs.txt", 'quote " and \\ backslash.txt'):
        path = tmp_path / name
        assert tcl.dmm.save(str(path), cast_=False) == str(path)
        assert path.read_text().split() == ["0.0", "0.009999833334166664", "0.01999866669333308"]


def test_a_failing_callback_fails_the_test(interp, tcl):
    def on_done(count):
        raise ValueError("no room for %s samples" % count)

    with TempTclCommand(on_done, tcl=interp) as callback:
        tcl.dmm.acquire(10, command=callback)
        # The callback fails in Tcl's event loop; the wait raises its error.
        with pytest.raises(TclError, match="no room for 10 samples") as failed:
            interp.wait(timeout=5)
    assert failed.value.errorcode[:2] == ("PYTHON", "ValueError")
    assert isinstance(failed.value.__cause__, ValueError)
