"""Handles against hostile objects and against their own copies: keywords
that change while the words are built, temporaries whose generated names come
back, and copies that must not take away what the original made."""

import copy
import gc
import os
import subprocess
import sys
from typing import Callable, Optional

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from movarn.tcl import Interpreter
from movarn.tcl.namespace import TclCommand, TempTclArrayVariable, TempTclCommand, TempTclVariable
from movarn.tcl.vesk import Vesk
from movarn.tcl.zendra import tclobj, zendra


@pytest.fixture
def unraisable(monkeypatch):
    """What Python reports as ignored (from __del__): recorded, to be asserted empty."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


# ---- keywords that change while the dashed words are built ------------------------------
class Key(str):
    """A keyword whose "-" + key runs `effect` first (a str subclass's __radd__ is Python code)."""

    effect: Optional[Callable[[], object]] = None

    def __radd__(self, other):
        if self.effect is not None:
            self.effect()
        return other + str(self)


def _grow(kw):
    for i in range(64):
        kw["g%d" % i] = i


def _shrink(kw):
    for key in [k for k in kw if not isinstance(k, Key)]:
        del kw[key]


EFFECTS = {
    "grow": _grow,
    "shrink": _shrink,
    "clear": dict.clear,
    "replace": lambda kw: (kw.clear(), kw.update({"late": 1})),
}


def dashed(items):
    return tuple(w for k, v in items for w in ("-" + str(k), v))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(names=st.lists(st.from_regex(r"[a-z]{1,6}", fullmatch=True), min_size=1, max_size=8, unique=True),
       hostile=st.integers(min_value=0, max_value=63), effect=st.sampled_from(sorted(EFFECTS)),
       extra=st.dictionaries(st.from_regex(r"[A-Z]{1,3}", fullmatch=True), st.integers(), max_size=3),
       path=st.sampled_from(["build", "call", "static"]))
def test_keywords_changed_while_the_words_are_built(fake, names, hostile, effect, extra, path):
    # The words come from the keywords as they were when building began, as
    # f(**keywords) reads them, whatever a key's __radd__ does to the dict.
    h = TclCommand("cmd", tcl=fake)
    keys = [Key(n) if i == hostile % len(names) else n for i, n in enumerate(names)]
    for i, k in enumerate(keys):
        h.keywords[k] = i
    hostile_key = keys[hostile % len(names)]
    hostile_key.effect = lambda: EFFECTS[effect](h.keywords)
    expected = ("cmd",) + dashed(list(h.keywords.items()) + [(k, tclobj(v)) for k, v in extra.items()])
    fake.log.clear()
    if path == "build":
        assert h.build_tclcmd(**extra) == expected
    elif path == "call":
        h(**extra)
        assert fake.log == [("call", expected)]
    else:
        snapshot = dict(h.keywords, **extra)
        assert TclCommand.kwargs_to_dashed_args(**snapshot) == dashed(list(snapshot.items()))


@pytest.mark.parametrize("effect", sorted(EFFECTS))
def test_quick_call_keywords_changed_while_read(fake, effect):
    hostile = Key("a")
    given_kw: dict[str, object] = {hostile: 1, "b": [2, "x y"], "c": 3}
    expected = dashed([(k, zendra(v)) for k, v in given_kw.items()])
    hostile.effect = lambda: EFFECTS[effect](given_kw)
    Vesk(fake).cmd(cast_=False, **given_kw)
    assert fake.log == [("call", "cmd") + expected]


class Wipe(str):
    """A keyword that, once armed, refills every dict holding it when it is
    used: gc finds even the dict a call binds its keywords into."""

    armed = False

    def fire(self):
        if self.armed:
            self.armed = False
            for d in gc.get_referrers(self):
                if type(d) is dict and any(k is self for k in d):
                    d.clear()
                    d.update({"w%d" % i: i for i in range(40)})

    def __radd__(self, other):
        self.fire()
        return other + str(self)

    def __eq__(self, other):
        self.fire()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class WipeValue:
    def __init__(self, key):
        self.key = key

    def __tclobj__(self):
        self.key.fire()
        return "v"

    __str__ = __tclobj__


def _quick_call(fake, kw):
    Vesk(fake).x(cast_=False, **kw)
    return fake.log[-1]


def _static(fake, kw):
    return TclCommand.kwargs_to_dashed_args(**kw)


def _build(fake, kw):
    return TclCommand("c", tcl=fake).build_tclcmd(**kw)


@pytest.mark.parametrize("run, converted, expected", [
    (_static, False, ("-a", "V", "-b", 2)),
    (_build, False, ("c", "-a", "V", "-b", 2)),
    (_build, True, ("c", "-a", "v", "-b", 2)),
    (_quick_call, False, ("call", "x", "-a", "V", "-b", "2")),
    (_quick_call, True, ("call", "x", "-a", "v", "-b", "2")),
], ids=["static", "build", "build, value converted by Python code", "quick call",
        "quick call, value converted by Python code"])
def test_keywords_refilled_while_read_give_the_words_or_python_error(fake, run, converted, expected):
    # Python's own walk of a dict that changes size raises RuntimeError; the
    # words are never made of some keywords of each.
    key = Wipe("a")
    kw = {key: WipeValue(key) if converted else "V", "b": 2}
    key.armed = True
    try:
        outcome = run(fake, kw)
    except RuntimeError as error:
        assert str(error) == "dictionary changed size during iteration"
    else:
        assert outcome == expected


# ---- temporary variables: a name that comes back holds nothing ---------------------------
def _write(handle, value):
    if isinstance(handle, TempTclArrayVariable):
        handle["k"] = value
    else:
        handle.set(value)


def _read(handle):
    return handle["k"] if isinstance(handle, TempTclArrayVariable) else handle.get()


@pytest.mark.parametrize("make", [TempTclVariable, TempTclArrayVariable])
def test_new_temporary_never_starts_with_an_earlier_value(interp, make, unraisable):
    # Handles dropped without `with`; the next one often takes the same id, so
    # the same generated name.
    names = set()
    for i in range(100):
        t = make(tcl=interp)
        assert not t.exists(), "started out holding %r" % (_read(t),)
        _write(t, "value %d" % i)
        names.add(t.var_name)
        del t
    assert all(interp.tk.call("info", "exists", n) == 0 for n in names)
    assert unraisable == []


class RecordingUnset(TempTclVariable):
    unsets: list = []

    def unset(self, *args, **kwargs):
        self.unsets.append(kwargs)
        return super().unset(*args, **kwargs)


@pytest.mark.parametrize("make", [
    TempTclVariable, TempTclArrayVariable, lambda tcl: TempTclVariable("::nul\0{id}", tcl=tcl), RecordingUnset,
], ids=["variable", "array", "name holding NUL", "unset overridden"])
@pytest.mark.parametrize("ending", ["with block", "unset by hand", "never set", "collected in a cycle"])
def test_collected_temporary_variable_is_removed_quietly(interp, make, ending, unraisable):
    RecordingUnset.unsets = []
    t = make(tcl=interp)
    name = t.var_name
    if ending == "with block":
        with t:
            _write(t, "x")
    elif ending == "unset by hand":
        _write(t, "x")
        t.unset()
    elif ending == "collected in a cycle":
        _write(t, "x")
        t.me = t  # only the cycle collector frees it
    del t
    gc.collect()
    if ending != "collected in a cycle":
        assert interp.tk.call("info", "exists", name) == 0
        if make is RecordingUnset:  # an overriding unset is the one that removes
            assert RecordingUnset.unsets[-1] == {"nocomplain": True}
    # In a cycle the collector clears the handle's weak proxy before __del__
    # runs: the interpreter is out of reach, which is no error either.
    assert unraisable == []


@pytest.mark.parametrize("script", [
    # the interpreter goes first: its variables went with it, nothing to report
    """
interp = Interpreter()
kept = [TempTclVariable(tcl=interp), TempTclArrayVariable(tcl=interp)]
kept[0].set(1); kept[1]["k"] = 2
del interp
gc.collect()
del kept[:]
gc.collect()
""",
    # a handle on the package default that never used it starts no interpreter
    """
t = TempTclVariable()
del t
gc.collect()
assert movarn.tcl._default is None, "collection started the default interpreter"
""",
    # handles still alive at exit, on an interpreter and on an unused default
    """
interp = Interpreter()
a = TempTclVariable(tcl=interp); a.set(1)
b = TempTclArrayVariable(); c = TempTclVariable()
""",
])
def test_collected_temporary_variable_reports_nothing(script):
    code = "import gc\nimport movarn.tcl\nfrom movarn.tcl import Interpreter\n" \
           "from movarn.tcl.namespace import TempTclVariable, TempTclArrayVariable\n" + script + "\nprint('alive')\n"
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "alive\n", "")


# ---- copies of temporaries share the name, not the ownership ------------------------------
@pytest.fixture(autouse=True)
def no_copy_cache():
    """copy caches __slotnames__ on a class it copies an instance of: taken off again."""
    classes = (TempTclCommand, TempTclVariable, TempTclArrayVariable)
    before = [cls for cls in classes if "__slotnames__" in vars(cls)]
    yield
    for cls in classes:
        if cls not in before and "__slotnames__" in vars(cls):
            delattr(cls, "__slotnames__")


@pytest.fixture
def shared(fake):
    class Shared(type(fake)):  # type: ignore[misc]  # the fixture's class
        def __deepcopy__(self, memo):
            return self  # one interpreter, however deep the copy of a handle

    return Shared()


def _removal(handle):
    if isinstance(handle, TempTclCommand):
        return ("call", ("::rename", handle.cmd_name, ""))
    return ("call", ("::unset", "-nocomplain", "--", handle.var_name))


def _wrapping_another(tcl):
    # func's __dict__ (another temporary's) is copied onto the new handle
    return TempTclCommand(TempTclCommand(lambda: 1, tcl=tcl), tcl=tcl)


def test_wrapping_keeps_the_handle_its_own(fake):
    # update_wrapper copies func's attributes onto the handle: those that
    # name the handle's own command, words and interpreter stay the handle's.
    def func():
        pass

    other = type(fake)()
    vars(func).update(cmd_name="::other", args=("w",), keywords={"k": 1}, tcl=other, cast=1, logger=2, note="kept")
    h = TempTclCommand(func, tcl=fake)
    assert (h.cmd_name, h.args, h.keywords, h.cast, h.logger) == ("::__movarn__TempTclCommand_%d_tmp" % id(h), (), {},
                                                                   None, None)
    assert getattr(h.tcl, "log") is fake.log and vars(h)["note"] == "kept" and h.__wrapped__ is func
    fake.log.clear()
    h()
    assert fake.log == [("call", (h.cmd_name,))] and other.log == []


@pytest.mark.parametrize("make", [
    lambda tcl: TempTclCommand(lambda: 1, tcl=tcl),
    _wrapping_another,
    lambda tcl: TempTclVariable(tcl=tcl),
    lambda tcl: TempTclArrayVariable(tcl=tcl),
], ids=["command", "command wrapping a temporary", "variable", "array"])
@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copy_of_a_temporary_does_not_remove_the_original(shared, make, copier, unraisable):
    original = make(shared)
    removal = _removal(original)
    duplicate = copier(original)
    assert _removal(duplicate) == removal
    shared.log.clear()
    del duplicate
    gc.collect()
    assert shared.log == []
    del original
    gc.collect()
    assert removal in shared.log and shared.log.count(removal) == 1
    assert unraisable == []


def test_copy_of_a_temporary_command_keeps_it_serving(interp):
    original = TempTclCommand(lambda: "ok", tcl=interp)
    duplicate = copy.copy(original)
    del duplicate
    gc.collect()
    assert original() == "ok"
    name = original.cmd_name
    del original
    gc.collect()
    assert interp.tk.call("info", "commands", name) == ""


class TemporaryLifetimes(RuleBasedStateMachine):
    """Temporaries made, copied and dropped in any order: a live owner keeps
    its value, a name that no live owner holds is gone from Tcl."""

    @initialize()
    def start(self):
        self.interp = Interpreter()
        self.owners = []  # (handle, value)
        self.copies = []
        self.dropped = set()

    @rule(array=st.booleans(), value=st.sampled_from(["", "a", "b c", "{", "x}", "\u00e9"]))
    def make(self, array, value):
        h = (TempTclArrayVariable if array else TempTclVariable)(tcl=self.interp)
        assert not h.exists()
        _write(h, value)
        self.owners.append((h, value))

    @precondition(lambda self: self.owners)
    @rule(i=st.integers(min_value=0, max_value=63))
    def copy_owner(self, i):
        h = self.owners[i % len(self.owners)][0]
        self.copies.append(copy.copy(h))

    @precondition(lambda self: self.owners)
    @rule(i=st.integers(min_value=0, max_value=63))
    def drop_owner(self, i):
        h, _ = self.owners.pop(i % len(self.owners))
        self.dropped.add(h.var_name)

    @precondition(lambda self: self.copies)
    @rule(i=st.integers(min_value=0, max_value=63))
    def drop_copy(self, i):
        self.copies.pop(i % len(self.copies))

    @invariant()
    def values_and_leftovers(self):
        if not hasattr(self, "owners"):
            return
        for h, value in self.owners:
            assert _read(h) == value
        live = {h.var_name for h, _ in self.owners}
        for name in self.dropped - live:
            assert self.interp.tk.call("info", "exists", name) == 0


TemporaryLifetimes.TestCase.settings = settings(max_examples=25, stateful_step_count=20, deadline=None)
test_temporary_lifetimes = TemporaryLifetimes.TestCase
