""".ci/ensure-packages against a stand-in apt: which packages it installs, which it
leaves out where the Debian release lacks them, and how it waits for apt's lock."""

import os
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / ".ci" / "ensure-packages"

# Each stand-in reads the machine it plays from the environment and logs its calls.
FAKES = {
    "id": 'echo 0\n',
    "sleep": ':\n',
    "dpkg-query": 'for p; do :; done\ncase " $INSTALLED " in *" $p "*) printf "install ok installed";; *) exit 1;; esac\n',
    "apt-cache": 'case " $AVAILABLE " in *" $2 "*) echo "  Candidate: 1.0";; esac\n',
    "apt-get": (
        'echo "$*" >> "$LOG"\n'
        'case " $* " in *" update "*)\n'
        '  n=$(cat "$COUNT" 2>/dev/null || echo 0); echo $((n + 1)) > "$COUNT"\n'
        '  if [ "$n" -lt "$UPDATE_FAILS" ]; then echo "$UPDATE_ERROR" >&2; exit 100; fi;;\n'
        'esac\n'
    ),
}

LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)"


def run(tmp_path, packages, installed="", available="", update_fails=0, update_error=LOCKED):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in FAKES.items():
        (bin_dir / name).write_text("#!/bin/sh\n" + body)
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "apt-get.log"
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), LOG=str(log), COUNT=str(tmp_path / "n"),
               INSTALLED=installed, AVAILABLE=available, UPDATE_FAILS=str(update_fails), UPDATE_ERROR=update_error,
               APT_LOCK_WAIT="600")
    done = subprocess.run([str(SCRIPT)] + packages, capture_output=True, text=True, env=env, timeout=60)
    calls = log.read_text().splitlines() if log.exists() else []
    # Every call waits for dpkg's lock itself.
    assert all(c.startswith("-o DPkg::Lock::Timeout=600 ") for c in calls), calls
    return done, [c.split(" ", 2)[2] for c in calls]


@pytest.mark.parametrize("packages, installed, available, wanted", [
    (["a", "tclx8.4?"], "", "a", "a"),                      # not in this release: left out
    (["a", "tclx8.4?"], "", "a tclx8.4", "a tclx8.4"),      # in this release: installed
    (["a", "tclx8.4?"], "a", "a tclx8.4", "tclx8.4"),
])
def test_installs_what_is_missing_and_leaves_out_what_the_release_lacks(tmp_path, packages, installed, available,
                                                                        wanted):
    done, calls = run(tmp_path, packages, installed, available)
    assert done.returncode == 0, done.stderr
    assert calls == ["update -qq", "install -y -qq " + wanted]
    assert ("tclx8.4 is not in this Debian release" in done.stderr) == ("tclx8.4" not in available)


def test_nothing_runs_when_everything_is_there(tmp_path):
    done, calls = run(tmp_path, ["a", "b?"], installed="a b")
    assert done.returncode == 0 and calls == []


def test_waits_for_another_apt_run_to_let_go_of_its_lock(tmp_path):
    done, calls = run(tmp_path, ["a"], available="a", update_fails=3)
    assert done.returncode == 0, done.stderr
    assert calls == ["update -qq"] * 4 + ["install -y -qq a"]
    assert done.stderr.count("holds apt's lock; waiting") == 3


def test_other_failures_are_not_retried(tmp_path):
    done, calls = run(tmp_path, ["a"], available="a", update_fails=1, update_error="E: Failed to fetch")
    assert done.returncode != 0 and calls == ["update -qq"]
    assert "Failed to fetch" in done.stderr
