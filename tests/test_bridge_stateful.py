"""The bridge's commands as a state machine: commands created, called (from
Python, from other commands, from `after` events), renamed, deleted (also
from inside their own call), raising, checked against a plain model."""

import gc

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule
from movarn.tcl import TclError

from movarn.tcl import Interpreter

NAMES = ["::sm_a", "::sm_b", "::sm_c"]
BEHAVIOURS = ["value", "raise", "interrupt", "delete itself, raise", "nested"]


class Outcome:
    """What a call is expected to give: a value, or an exception whose
    message and chain of causes (types, outermost first) are known."""

    def __init__(self, value=None, exc=None, message=None, causes=()):
        self.value, self.exc, self.message, self.causes = value, exc, message, tuple(causes)


class BridgeCommands(RuleBasedStateMachine):
    @initialize()
    def start(self):
        self.interp = Interpreter()
        self.tk = self.interp.tk
        self.tk.eval("set ::bg {}; proc bgerror {m} {lappend ::bg $m}")
        self.model = {}  # name -> [behaviour, target name, cell holding its current name]
        self.background = []

    def teardown(self):
        if hasattr(self, "interp"):
            del self.tk, self.interp
            gc.collect()

    # ---- the model ----
    def expect(self, name, arg):
        """The outcome of calling `name` with `arg`, with the model changed as the call changes Tcl."""
        if name not in self.model:
            return Outcome(exc=TclError, message='invalid command name "%s"' % name)
        behaviour, target, _ = self.model[name]
        if behaviour == "value":
            return Outcome(value=arg + "!")
        if behaviour == "raise":
            return Outcome(exc=TclError, message="ValueError: " + arg, causes=[ValueError])
        if behaviour == "interrupt":
            return Outcome(exc=KeyboardInterrupt)
        if behaviour == "delete itself, raise":
            del self.model[name]
            return Outcome(exc=TclError, message="ValueError: " + arg, causes=[ValueError])
        inner = self.expect(target, arg)  # nested: the callable calls its target through the bridge
        if inner.exc is TclError:
            return Outcome(exc=TclError, message=inner.message, causes=[TclError] + list(inner.causes))
        return inner

    @staticmethod
    def has_cycle(model):
        """Whether some nested command would call itself, directly or not."""
        for start in model:
            seen, name = set(), start
            while name in model and model[name][0] == "nested":
                if name in seen:
                    return True
                seen.add(name)
                name = model[name][1]
        return False

    def make(self, name, behaviour, target):
        tk, cell = self.tk, [name]

        def command(arg):
            if behaviour == "value":
                return arg + "!"
            if behaviour == "raise":
                raise ValueError(arg)
            if behaviour == "interrupt":
                raise KeyboardInterrupt
            if behaviour == "delete itself, raise":
                tk.call("rename", cell[0], "")
                raise ValueError(arg)
            return tk.call(target, arg)

        self.tk.createcommand(name, command)
        self.model[name] = [behaviour, target, cell]

    def check(self, outcome, run):
        try:
            value = run()
        except BaseException as exc:  # noqa: B902 - KeyboardInterrupt is one of the outcomes
            assert outcome.exc is not None and type(exc) is outcome.exc, (exc, outcome.__dict__)
            if outcome.message is not None:
                assert str(exc) == outcome.message
            cause, causes = exc.__cause__, []
            while cause is not None:
                causes.append(type(cause))
                cause = cause.__cause__
            assert tuple(causes) == outcome.causes
        else:
            assert outcome.exc is None, (value, outcome.__dict__)
            assert value == outcome.value

    # ---- the rules ----
    @rule(name=st.sampled_from(NAMES), behaviour=st.sampled_from(BEHAVIOURS), callee=st.sampled_from(NAMES))
    def create(self, name, behaviour, callee):
        if self.has_cycle({**self.model, name: [behaviour, callee, None]}):
            behaviour = "value"  # no command calls itself without end
        self.make(name, behaviour, callee)

    @rule(name=st.sampled_from(NAMES), arg=st.sampled_from(["x", "a b", "\u00e9\0"]))
    def call(self, name, arg):
        outcome = self.expect(name, arg)
        self.check(outcome, lambda: self.tk.call(name, arg))

    @rule(name=st.sampled_from(NAMES))
    def call_through_a_script(self, name):
        outcome = self.expect(name, "s")
        # A script with NUL runs through the bridge's own path.
        self.check(outcome, lambda: self.tk.eval("%s s;#\0" % name))

    @precondition(lambda self: self.model)
    @rule(data=st.data(), new=st.sampled_from(NAMES))
    def rename(self, data, new):
        old = data.draw(st.sampled_from(sorted(self.model)))
        renamed = {(new if n == old else n): entry for n, entry in self.model.items()}
        if old != new and new not in self.model and self.has_cycle(renamed):
            return  # no command calls itself without end
        if new in self.model:
            self.check(Outcome(exc=TclError, message='can\'t rename to "%s": command already exists' % new),
                       lambda: self.tk.call("rename", old, new))
            return
        self.tk.call("rename", old, new)
        entry = self.model.pop(old)
        entry[2][0] = new
        self.model[new] = entry

    @precondition(lambda self: self.model)
    @rule(data=st.data())
    def delete(self, data):
        name = data.draw(st.sampled_from(sorted(self.model)))
        self.tk.call("rename", name, "")
        del self.model[name]

    @rule(name=st.sampled_from(NAMES))
    def run_from_an_event(self, name):
        outcome = self.expect(name, "ev")
        self.tk.eval("after 0 {%s ev}" % name)
        if outcome.exc is KeyboardInterrupt:
            self.check(outcome, self.tk.dooneevent)
        else:
            assert self.tk.dooneevent() == 1
            if outcome.exc is TclError:
                self.background.append(outcome.message)
        self.tk.call("update")  # background errors are reported once idle

    @invariant()
    def tcl_agrees(self):
        if not hasattr(self, "tk"):
            return
        assert set(self.tk.splitlist(self.tk.eval("info commands ::sm_*"))) == set(self.model)
        assert list(self.tk.splitlist(self.tk.eval("set ::bg"))) == self.background


BridgeCommands.TestCase.settings = settings(max_examples=30, stateful_step_count=15, deadline=None)
test_bridge_commands = BridgeCommands.TestCase
