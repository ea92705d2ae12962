"""A long command is never silent and never leaves a file in part: its
loops say where they are at least every ten seconds, Ctrl-C ends it with
exit status 130 and one line that says what it kept and what to run again
(no traceback), and a file being written when it came is either whole or
not there."""

import os
import signal
import subprocess
import sys
import time
import tomllib

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.command import cli
from vantrel_calibration.recording import file_checks, progress

POSES_RAD = vc.plan_poses([-1.0, -2.0, 1.0, -2.0, -2.0, -1.0], [1.0, -1.0, 2.0, -1.0, -1.0, 1.0], 6, seed=1)


@pytest.fixture
def python_sigint():
    """SIGINT raising KeyboardInterrupt, as Python sets it up, even where
    the tests run with it ignored (a shell's background job)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def _sigint_as_started():
    # A command started from a terminal: SIGINT not ignored, whatever the
    # tests' own process inherited.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Clock:
    """A monotonic clock the test moves."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_a_long_loop_says_where_it_is_at_least_every_ten_seconds(monkeypatch, capsys):
    """A log that shows only a loop's start and end looks stalled for as
    long as the loop runs: each item here takes 4 s."""
    clock = Clock()
    monkeypatch.setattr(progress.time, "monotonic", clock)
    for _ in progress.progress(range(10), "fitting"):
        clock.now += 4.0
    assert capsys.readouterr().err.splitlines() == [
        "fitting: 10 ...", "fitting: 3 of 10 ...", "fitting: 6 of 10 ...", "fitting: 9 of 10 ...",
        "fitting: done in 40.0 s"]


def test_one_long_call_says_it_still_runs_until_it_ends(monkeypatch, capsys):
    """A step that is one call (a fit, a training) printed its start and
    its end only: a log looked stalled for as long as the call ran. Here
    the heartbeat is shortened and the call waits for two of its lines; it
    stops at the step's end, and an interrupted step says nothing more."""
    monkeypatch.setattr(progress, "HEARTBEAT_S", 0.01)
    said = ""
    with progress.stage("fitting the moves"):
        # Bounded, so that a stage without its heartbeat fails, not hangs.
        for _ in range(3000):
            said += capsys.readouterr().err
            if said.count("fitting the moves: still running after") >= 2:
                break
            time.sleep(0.01)
    said += capsys.readouterr().err
    assert said.count("fitting the moves: still running after") >= 2, said
    assert said.startswith("fitting the moves ...\n") and said.splitlines()[-1].startswith("fitting the moves: done in ")
    with pytest.raises(KeyboardInterrupt), progress.stage("training"):
        raise KeyboardInterrupt
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "training ..." and not any("done" in line for line in lines)


# A file replaced, a new file, and a new file that must not replace one
# made meanwhile (written by a link, not a rename).
@pytest.mark.parametrize("before, overwrite", [(b"the plan as it was", True), (None, True), (None, False)])
def test_a_write_interrupted_midway_leaves_the_file_as_it_was_and_no_scratch(tmp_path, overwrite, before):
    """A writer stopped by Ctrl-C halfway must not leave half a file in
    the target's place, nor its scratch file beside it."""
    target = tmp_path / "plan.npz"
    if before is not None:
        target.write_bytes(before)

    def write(stream):
        stream.write(b"half of a plan")
        raise KeyboardInterrupt

    with file_checks.track_written() as written, pytest.raises(KeyboardInterrupt):
        file_checks.write_atomically(target, write, ValueError, overwrite=overwrite)
    assert written == []
    assert os.listdir(tmp_path) == ([] if before is None else ["plan.npz"])
    assert before is None or target.read_bytes() == before


def test_ctrl_c_between_two_renames_waits_for_both(python_sigint):
    """A bundle replaced by two renames must not be stopped between them
    (the old one gone, the new one not in place): the Ctrl-C comes after."""
    done = []
    with pytest.raises(KeyboardInterrupt):
        with file_checks.interrupts_held():
            signal.raise_signal(signal.SIGINT)
            done.append("both renames")
    assert done == ["both renames"]
    # Python's own handler is back.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_an_interrupted_command_says_in_one_line_what_it_kept_and_what_to_rerun(tmp_path, monkeypatch, capsys):
    """Ctrl-C while simulate writes its recordings: the two written whole
    are kept and named, the third was never begun, and the rerun must
    replace what was kept."""
    monkeypatch.chdir(tmp_path)
    vc.write_plan("plan.npz", POSES_RAD[:1])
    write = cli.write_recording
    calls = []

    def write_two(path, recording):
        calls.append(path)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return write(path, recording)

    monkeypatch.setattr(cli, "write_recording", write_two)
    try:
        status = cli.main(["simulate", "plan.npz", "--out", "recordings"])
    except KeyboardInterrupt:
        pytest.fail("Ctrl-C escaped the command, with its traceback")
    assert status == 130
    out, err = capsys.readouterr()
    last = err.splitlines()[-1]
    assert all(" ..." in line or "done in" in line for line in err.splitlines()[:-1]), err
    kept = calls[:2]
    assert last == (f"vantrel-calibrate: interrupted, kept 2 written whole ({kept[0]}, {kept[1]}); rerun: "
                    f"vantrel-calibrate simulate plan.npz --out recordings --overwrite")
    assert sorted(os.listdir("recordings")) == sorted(os.path.basename(path) for path in calls[:2])
    for path in calls[:2]:
        np.testing.assert_array_equal(vc.read_recording(path).pose_rad, POSES_RAD[0])


def test_ctrl_c_ends_a_running_command_with_130_one_line_and_no_partial_file(tmp_path, module_path_environment):
    """SIGINT to the process while it plays a plan: no traceback, exit
    status 130, nothing after its progress but the one line, and no file in
    part (nor the recordings' folder, which is made only once all are)."""
    vc.write_plan(tmp_path / "plan.npz", POSES_RAD)
    command = subprocess.Popen([sys.executable, "-m", "vantrel_calibration", "simulate", "plan.npz", "--out",
                                "recordings"], cwd=tmp_path, env=module_path_environment, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=_sigint_as_started)
    try:
        # The command has begun its work once it says so.
        started = command.stderr.readline()
        assert started.startswith("playing the plan: 36 ..."), started
        command.send_signal(signal.SIGINT)
        out, err = command.communicate(timeout=120)
    finally:
        command.kill()
    assert command.returncode == 130, err
    assert "Traceback" not in err
    assert err.splitlines() == ["vantrel-calibrate: interrupted, nothing written; rerun: vantrel-calibrate simulate "
                                "plan.npz --out recordings"]
    assert out == ""
    assert sorted(os.listdir(tmp_path)) == ["plan.npz"]


# Ctrl-C as a given module is first imported: a user who presses it as the
# command starts, while its modules (or NumPy's) still load. Installed by a
# sitecustomize on the child's path, before any import of the command's.
_CTRL_C_AT_IMPORT = """
import os, sys

class CtrlC:
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["CTRL_C_AT"]:
            raise KeyboardInterrupt
        return None

sys.meta_path.insert(0, CtrlC())
"""


def _started_with_ctrl_c_at(launch, module, tmp_path, environment):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(_CTRL_C_AT_IMPORT)
    environment = dict(environment, CTRL_C_AT=module,
                       PYTHONPATH=os.pathsep.join([str(hooks), environment.get("PYTHONPATH", "")]))
    if launch == "vantrel-calibrate":
        # The script pip writes for the entry point pyproject.toml names.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "pyproject.toml"), "rb") as project:
            target = tomllib.load(project)["project"]["scripts"]["vantrel-calibrate"]
        module_name, function = target.split(":")
        script = tmp_path / "vantrel-calibrate"
        script.write_text(f"import sys\nfrom {module_name} import {function}\nsys.exit({function}())\n")
        command = [sys.executable, str(script)]
    elif launch == "python -m":
        command = [sys.executable, "-m", "vantrel_calibration"]
    else:
        command = [sys.executable, "-c", "import vantrel_calibration"]
    work = tmp_path / "work"
    work.mkdir()
    return subprocess.run(command + ["plan", "--out", "plan.npz"], cwd=work, env=environment, capture_output=True,
                          text=True, timeout=120), work


@pytest.mark.parametrize("module", ["numpy", "vantrel_calibration.command.cli_checks"])
@pytest.mark.parametrize("launch", ["vantrel-calibrate", "python -m"])
def test_ctrl_c_while_the_command_loads_ends_it_with_130_and_one_line(tmp_path, module_path_environment, launch,
                                                                      module):
    """The command's Ctrl-C handling stood in its own function, which runs
    only once every module is loaded: Ctrl-C in the first second (the
    package's NumPy, or the command's own modules) printed the import's
    traceback and no line, and the process died of SIGINT, not 130."""
    finished, work = _started_with_ctrl_c_at(launch, module, tmp_path, module_path_environment)
    assert finished.returncode == 130, finished.stderr
    assert finished.stderr.splitlines() == ["vantrel-calibrate: interrupted, nothing written; rerun: "
                                            "vantrel-calibrate plan --out plan.npz"]
    assert os.listdir(work) == []


def test_a_program_importing_the_package_keeps_its_ctrl_c(tmp_path, module_path_environment):
    """Only the command ends itself: a program that imports the package
    and is interrupted meanwhile must get its KeyboardInterrupt, not an
    exit in the middle of its import with the command's line."""
    finished, _ = _started_with_ctrl_c_at("program", "numpy", tmp_path, module_path_environment)
    assert finished.returncode != 130 and "KeyboardInterrupt" in finished.stderr, finished.stderr
    assert "vantrel-calibrate" not in finished.stderr
