"""ShaperCore on the UR5 with a version-2 bundle: the example bundle's
networks with constant modes added below their first (three modes on
joints 0 to 2, four on joint 3), joint 4 cut to one mode. With ADAPTIVE
modes and either impulse timing, plain shaping cancels every mode of a
joint (each mode simulated by SciPy), and the aligned tail under limits
keeps them and plans a modal-aware switch that models every joint, those
of three and four modes included."""

import json
import math
import pathlib
import shutil

import numpy as np
import pytest
from scipy import signal

import _shaper_core
from backend_scene import DT, per_axis_configuration, quintic_move
from conftest import EXAMPLE_BUNDLE
from test_shaper_core_ur5 import limits_above_the_raw_command

shaper = _shaper_core.control.shaper
ADAPTIVE = shaper.ModalInferenceStrategy.ADAPTIVE
RAW = quintic_move()
# Per joint, the modes added to its network's: (ω rad/s, ζ), constant over
# the workspace, below the network's first mode, so that shaping for the
# network's modes alone leaves them ringing.
ADDED_MODES = {0: [(9.0, 0.03)], 1: [(11.0, 0.03)], 2: [(13.0, 0.025)], 3: [(15.0, 0.03), (8.0, 0.05)]}
MODE_COUNTS = [3, 3, 3, 4, 1, 2]
TIMINGS = ["instantaneous", "accrued_phase"]


def write_bundle(directory, added_modes, version):
    """The example bundle at `version` with `added_modes` appended to its
    mode heads (zero weights, the mode as bias), joint 4 cut to its first
    mode under version 2, and every order probability near 1, so that every
    joint is shaped for all its modes."""
    shutil.copytree(EXAMPLE_BUNDLE, directory)
    manifest = json.loads((directory / "model_bundle.json").read_text())
    manifest["native_artifact_schema_version"] = version
    (directory / "model_bundle.json").write_text(json.dumps(manifest))
    weights = json.loads((directory / "shaper_models.native.json").read_text())
    weights["version"] = version
    for axis, network in enumerate(weights["axes"]):
        network["order_head"]["bias"] = [6.0]
        head = network["mode_head"]
        for omega, zeta in added_modes.get(axis, []):
            head["weight"] += [[0.0] * len(head["weight"][0])] * 2
            head["bias"] += [omega, math.log(zeta)]
        if version == 2 and axis == 4:
            head["weight"], head["bias"] = head["weight"][:2], head["bias"][:2]
        head["out_features"] = len(head["bias"])
    (directory / "shaper_models.native.json").write_text(json.dumps(weights))
    return str(directory)


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    """The version-2 bundle, and the same networks without the added modes
    at version 1."""
    root = tmp_path_factory.mktemp("multi_mode")
    return {"multi-mode": write_bundle(root / "multi_mode", ADDED_MODES, 2),
            "two-mode": write_bundle(root / "two_mode", {}, 1)}


def core(directory, timing):
    return _shaper_core.ShaperCore(per_axis_configuration(model_directory=directory, impulse_timing=timing))


def added_mode_residual(command, joint, omega, zeta, samples):
    """The largest free oscillation of one mode driven by `command` (held
    once it ends) over the last 0.3 s of `samples`, by scipy.signal.lsim."""
    held = np.concatenate([command[:, joint], np.repeat(command[-1, joint], samples - len(command))])
    rise = held - held[0]
    _, response, _ = signal.lsim(signal.lti([omega * omega], [1.0, 2.0 * zeta * omega, omega * omega]), rise,
                                 np.arange(samples) * DT)
    return np.abs(response[-int(0.3 / DT):] - rise[-1]).max()


def residuals(command, samples):
    return {(joint, omega): added_mode_residual(command, joint, omega, zeta, samples)
            for joint, modes in ADDED_MODES.items() for omega, zeta in modes}


@pytest.mark.parametrize("timing", TIMINGS)
def test_plain_shaping_cancels_every_mode_of_a_joint(timing, bundles):
    session = core(bundles["multi-mode"], timing)
    shaped = session.process_trajectory(RAW, residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE)
    assert [modes.shape[0] for modes in session.last_effective_modal_params_by_axis] == MODE_COUNTS
    np.testing.assert_allclose(shaped.positions[-1], RAW[-1], rtol=0.0, atol=1e-12)
    two_mode = core(bundles["two-mode"], timing).process_trajectory(
        RAW, residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE).positions
    samples = len(shaped.positions) + int(0.6 / DT)
    raw, without, with_added = residuals(RAW, samples), residuals(two_mode, samples), residuals(shaped.positions,
                                                                                                 samples)
    for mode in raw:
        assert with_added[mode] * 10.0 < raw[mode] and with_added[mode] * 5.0 < without[mode], \
            (mode, raw[mode], without[mode], with_added[mode])


@pytest.mark.parametrize("timing", TIMINGS)
def test_the_aligned_tail_plans_a_switch_that_models_every_joint(timing, bundles):
    session = core(bundles["multi-mode"], timing)
    bounds = limits_above_the_raw_command(shaper.ResidualSwitchModalConfig(1e5, 0.5, 1.0 / DT),
                                          max_residual_ratio_to_plain_shaping=2.0)
    aligned = session.process_trajectory(RAW, residual_switch_limits=bounds, residual_transition_margin_s=0.1,
                                         modal_inference_strategy=ADAPTIVE).positions
    diagnostics = session.last_residual_switch_diagnostics
    assert diagnostics.fallback_reason is None, diagnostics.fallback_detail
    selected = diagnostics.selected_candidate
    assert selected.source == shaper.ResidualSwitchCandidateSource.MODAL_AWARE
    every_joint = set(range(6))
    assert set(diagnostics.plain_shaping_peak_residual_by_axis_rad) == every_joint
    assert set(selected.terminal_peak_residual_by_axis_rad) == every_joint
    assert set(selected.predicted_peak_residual_by_axis_rad) == every_joint
    assert [sum(mode.axis == joint for mode in diagnostics.attach_point_modes) for joint in range(6)] == MODE_COUNTS

    np.testing.assert_allclose(aligned[-1], RAW[-1], rtol=0.0, atol=1e-12)
    # Velocity, acceleration and jerk by finite differences, each within its box.
    differences = [aligned]
    for bound in (bounds.max_velocity_rad_s, bounds.max_acceleration_rad_s2, bounds.max_jerk_rad_s3):
        differences.append(np.diff(differences[-1], axis=0) / DT)
        assert np.all(np.abs(differences[-1]) <= bound * (1.0 + 1e-6))
    samples = len(aligned) + int(0.6 / DT)
    raw, after = residuals(RAW, samples), residuals(aligned, samples)
    for mode in raw:
        assert after[mode] * 10.0 < raw[mode], (mode, raw[mode], after[mode])
