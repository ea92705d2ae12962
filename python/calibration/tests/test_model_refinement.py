"""The arm's model refined from production moves (`model_refinement`, and
`vantrel-calibrate refine`).

The simulated arm plays moves drawn across the workspace, recorded as a
cell records them; an arm-model file whose springs are off the arm's is
refined from a few of them. What the refinement finds is checked against
the simulator's own springs, and what it gives the feedforward against the
arm's own tool point on moves it never saw."""

import hashlib
import json
import os

import _shaper_core
import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.command import cli
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, joint_names, read_arm_model, write_arm_model
from vantrel_calibration.model.model_refinement import MIN_MOVES, correlation_time, refine_arm_model

from played_moves import HARDENING_RAD2, PAYLOAD_KG, STIFFNESS, T, URDF, played_moves

# The file's springs: each joint's 8-12 % off the arm's, both ways.
OFF = np.array([1.1, 0.92, 1.1, 1.12, 0.9, 1.08])
FITTED_MOVES = 4
NAMES = tuple(joint_names(URDF))


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=PAYLOAD_KG, hardening_rad2=HARDENING_RAD2)


@pytest.fixture(scope="module")
def moves(arm):
    """Eight moves between the default plan's poses, each played raw on the
    arm with a MEMS-class sensor: (the command, its recording)."""
    return played_moves(arm, 8, 1.2, "production{}.npz", joint_names=NAMES)


def model_file(path, arm, stiffness_nm_rad):
    """An arm-model file of `arm`'s damping and hardening and the springs
    `stiffness_nm_rad`, stating the deviations a calibration would (0.1 %
    of each stiffness)."""
    model = ArmModel(URDF, stiffness_nm_rad, arm.damping_nms_rad, hardening_rad2=np.full(6, HARDENING_RAD2))
    document = arm_model_document(model, [0.0, 3.0], [PAYLOAD_KG], np.zeros((1, 6)),
                                  {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"},
                                  {"stiffness_nm_rad": 1e-3 * np.asarray(stiffness_nm_rad)},
                                  {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    return write_arm_model(path, document)


@pytest.fixture(scope="module")
def refined(arm, moves, tmp_path_factory):
    """The file 10 % off refined from the first moves, written: (the start
    file, the refinement, the refined file)."""
    folder = tmp_path_factory.mktemp("refined")
    start = model_file(folder / "start.json", arm, STIFFNESS * OFF)
    refinement = refine_arm_model(start, [r for _, r in moves[:FITTED_MOVES]])
    return start, refinement, write_arm_model(folder / "refined.json", refinement.document)


def rest_index(command):
    return int(np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))[-1]) + 1


def test_the_refined_springs_are_the_arms(arm, refined):
    """A fit that does not move the springs toward what the moves show
    (priors too tight, a wrong Jacobian, the wrong parameters freed)
    leaves them 8-12 % off the simulator's."""
    _, refinement, _ = refined
    assert refinement.kept
    error = np.abs(refinement.model.stiffness_nm_rad / arm.stiffness_nm_rad - 1.0)
    assert np.all(error < 0.02), error
    assert np.all(np.abs(refinement.model.damping_nms_rad / arm.damping_nms_rad - 1.0) < 0.1)
    assert max(refinement.after.values()) < 1.5 < max(refinement.before.values())


def test_the_feedforward_of_the_refined_file_leaves_less_on_moves_it_never_saw(arm, moves, refined):
    """A refined file the native reader cannot read, or whose model is no
    better than the one it started from, fails here: the feedforward of
    each file (read by the C++ reader) played on the arm, measured at its
    tool point."""
    start, _, written = refined

    def residuals_mm(path):
        out = []
        for command, _ in moves[FITTED_MOVES:]:
            played, _ = _shaper_core.process_model_feedforward(command, T, arm_model_file=str(path),
                                                               payload_kg=PAYLOAD_KG)
            out.append(arm.residual_mm(np.asarray(played), T, rest_index(command), hold_s=0.0))
        return np.array(out)

    raw = np.array([arm.residual_mm(command, T, rest_index(command), hold_s=0.0) for command, _ in
                    moves[FITTED_MOVES:]])
    left_mm = residuals_mm(written)
    before, after = raw / residuals_mm(start), raw / left_mm
    # Times less than raw: the median does not fall, and each move's gain
    # at least doubles but where the feedforward already leaves less than
    # a sensor resolves (5 µm at the tool: the floor of one recording).
    assert np.median(after) > np.median(before), (before, after)
    assert np.all((after >= 2.0 * before) | (left_mm < 0.005)), (before, after, left_mm)


def test_the_refined_file_records_what_refined_it(moves, refined, tmp_path):
    """A refinement that drops the file's history, or records recordings
    other than those it was given, fails here; so does a file the readers
    refuse."""
    start, refinement, written = refined
    _, before = read_arm_model(start)
    model, document = read_arm_model(written)
    record = document["fit"]["refinements"][-1]
    paths = []
    for k, (_, recording) in enumerate(moves[:FITTED_MOVES]):
        path = tmp_path / recording.path
        vc.write_recording(path, recording)
        paths.append(path)
    assert [r["name"] for r in record["recordings"]] == [os.path.basename(p) for p in paths]
    assert record["previous"]["joints"] == before["joints"]
    assert record["kept"] is True
    assert set(record["residual_rms_over_noise_before"]) == {os.path.basename(p) for p in paths}
    assert np.allclose(model.stiffness_nm_rad, refinement.model.stiffness_nm_rad)
    # A second refinement, from recordings read back from their files, keeps
    # the first one's record and digests each file's bytes.
    again = refine_arm_model(written, [vc.read_recording(p) for p in paths[:MIN_MOVES]], max_steps=1)
    records = again.document["fit"]["refinements"]
    assert records[0] == record and len(records) == 2
    assert [r["sha256"] for r in records[1]["recordings"]] == [hashlib.sha256(p.read_bytes()).hexdigest()
                                                               for p in paths[:MIN_MOVES]]
    assert records[1]["previous"]["joints"] == document["joints"]


def test_a_model_that_describes_the_arm_stays_where_it_is(arm, moves, tmp_path):
    """Priors too loose, or a fit that follows the noise, pull springs the
    calibration found right away from them, farther than the fit's own
    deviations say; a refinement kept where the moves show nothing to
    refine writes a model moved about by noise."""
    start = model_file(tmp_path / "right.json", arm, STIFFNESS)
    refinement = refine_arm_model(start, [r for _, r in moves[FITTED_MOVES:FITTED_MOVES + MIN_MOVES]])
    fitted = refinement.fit.model.stiffness_nm_rad
    assert np.all(np.abs(fitted - STIFFNESS) < 3.0 * refinement.fit.standard_deviations["stiffness"]), \
        (fitted / STIFFNESS, refinement.fit.standard_deviations["stiffness"] / STIFFNESS)
    assert not refinement.kept
    assert np.array_equal(refinement.model.stiffness_nm_rad, STIFFNESS)
    assert refinement.document["fit"]["refinements"][-1]["kept"] is False


def _recordings(folder, moves, change=None, count=MIN_MOVES):
    folder.mkdir()
    for k, (_, recording) in enumerate(moves[:count]):
        vc.write_recording(folder / f"production{k}.npz", recording)
    if change is not None:
        import dataclasses

        vc.write_recording(folder / "production0.npz", dataclasses.replace(moves[0][1], **change(moves[0][1])))
    return folder


def _one_axis(recording):
    """`recording`'s command with only its first joint moving."""
    command = np.array(recording.command_rad)
    command[:, 1:] = command[0, 1:]
    return command


@pytest.mark.parametrize("change, count, message", [
    (lambda r: {"tool_acceleration_m_s2": None, "tool_acceleration_sample_time_s": None,
                "joint_angles_rad": np.array(r.command_rad), "joint_angles_sample_time_s": T}, MIN_MOVES,
     r"production0\.npz: without tool_acceleration_m_s2"),
    (lambda r: {"joint_names": tuple(f"joint{j}" for j in range(6))}, MIN_MOVES,
     r"production0\.npz: joint_names .* a recording of another robot"),
    (lambda r: {"experiment": "swing", "command_rad": _one_axis(r)}, MIN_MOVES,
     r"production0\.npz: a recording of experiment \"swing\", not a move"),
    (lambda r: {"payload_kg": 5.0}, MIN_MOVES,
     r"production0\.npz: recorded at payload_kg 5, outside the payload_range_kg"),
    (None, MIN_MOVES - 1, rf"moves: holds {MIN_MOVES - 1} moves; refining takes at least {MIN_MOVES}"),
], ids=["no accelerometer", "another robot", "not a move", "payload outside the range", "too few moves"])
def test_recordings_it_cannot_refine_from_are_refused_naming_them_and_nothing_is_written(
        arm, moves, tmp_path, capsys, change, count, message):
    """A refusal that comes after the work, names no file, or leaves a
    file behind fails here."""
    import re

    start = model_file(tmp_path / "start.json", arm, STIFFNESS * OFF)
    folder = _recordings(tmp_path / "moves", moves, change, count)
    out, report = tmp_path / "refined.json", tmp_path / "report"
    status = cli.main(["refine", str(folder), "--arm-model", str(start), "--out", str(out), "--report", str(report)])
    # Reading the recordings shows its progress; the refusal is the last line.
    *_, last = capsys.readouterr().err.splitlines()
    assert status == 2
    assert last.startswith("vantrel-calibrate: ") and re.search(message, last), last
    assert not out.exists() and not report.exists()


def test_refine_writes_the_refined_file_and_its_report(arm, moves, tmp_path, capsys):
    """The command that writes no file, another file than --out, or a
    report without the record fails here."""
    start = model_file(tmp_path / "start.json", arm, STIFFNESS * OFF)
    folder = _recordings(tmp_path / "moves", moves)
    out, report = tmp_path / "refined.json", tmp_path / "report"
    assert cli.main(["refine", str(folder), "--arm-model", str(start), "--out", str(out), "--report", str(report)]) == 0
    _, document = read_arm_model(out)
    with open(report / "refinement.json", encoding="utf-8") as stream:
        assert json.load(stream) == document["fit"]["refinements"][-1]
    assert "refined from 3 moves" in capsys.readouterr().out
    assert sorted(os.listdir(tmp_path)) == ["moves", "refined.json", "report", "start.json"]


@pytest.mark.parametrize("phi", [0.0, 0.5, 0.9])
def test_the_correlation_time_is_that_of_an_autoregressive_process(phi):
    """A correlation time that misses how smooth a residual is weighs a
    model's smooth misses as independent readings (or white noise as
    smooth): an AR(1) process x_k = φ x_k-1 + e_k has 1 + 2 Σ φ^k =
    (1 + φ) / (1 - φ) samples per independent one."""
    rng = np.random.default_rng(3)
    noise = rng.normal(size=(40000, 3))
    series = np.zeros_like(noise)
    for k in range(1, len(noise)):
        series[k] = phi * series[k - 1] + noise[k]
    assert correlation_time(series) == pytest.approx((1.0 + phi) / (1.0 - phi), rel=0.1)
