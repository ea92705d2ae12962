"""The whole calibration on a small case: recordings of the simulated arm
in, a bundle out whose modes are the arm's; bad recordings stop it with
their file named and no bundle written; the command line does the same."""

import os
import subprocess
import sys

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.bundle import calibration
from vantrel_calibration.report import report

CENTRE = np.array([0.05, -1.5, 1.55, -1.7, -1.4, 0.4])


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Fourteen poses of the simulated UR5, every axis stepped, an accelerometer
    at 40 dB, written as files."""
    arm = vc.ElasticArm()
    poses = vc.plan_poses(CENTRE - 0.2, CENTRE + 0.2, 14, seed=5)
    plan = vc.excitation_plan(poses)
    folder = tmp_path_factory.mktemp("recordings")
    for experiment, recording in zip(plan, vc.record_on_arm(arm, plan, vc.Accelerometer(noise_m_s2=0.01))):
        vc.write_recording(folder / f"{experiment.name}.npz", recording)
    return arm, folder


@pytest.fixture(scope="module")
def calibrated(recordings, tmp_path_factory):
    """The recordings calibrated with the default options and seed."""
    _, folder = recordings
    bundle = tmp_path_factory.mktemp("calibrated") / "bundle"
    return calibration.calibrate_folder(folder, vc.example_ur5_urdf(), bundle, show_progress=False), bundle


def test_the_bundle_gives_the_arms_modes(recordings, calibrated):
    arm, _ = recordings
    result, bundle_folder = calibrated
    assert result.refused == []
    import _shaper_core
    bundle = _shaper_core.model.ModelBundle.load(str(bundle_folder))
    assert bundle.axis_count == 6
    # At poses between the calibrated ones, each axis's network gives modes
    # of the arm: within a few percent of its linearised modes.
    for pose in vc.plan_poses(CENTRE - 0.15, CENTRE + 0.15, 3, seed=9):
        true = arm.linear_modes(pose).frequencies_rad_s
        features = calibration.network_fit.pose_features(arm.dynamics, pose[None], 6)[0]
        for axis, fit in enumerate(result.axes):
            predicted = fit.network.modes(features[axis])[0][0]
            np.testing.assert_allclose(predicted, true[fit.ranks], rtol=0.06, err_msg=f"axis {axis}")
    lines = report.summary_lines(result)
    assert lines[0].startswith("recordings: 84 (0 refused), poses: 14")
    assert len([line for line in lines if line[:1].isdigit()]) == 6


def test_a_broken_recording_stops_it_by_name_and_writes_nothing(recordings, tmp_path):
    _, folder = recordings
    broken = tmp_path / "recordings"
    broken.mkdir()
    for name in sorted(os.listdir(folder))[:12]:
        (broken / name).write_bytes((folder / name).read_bytes())
    truncated = broken / sorted(os.listdir(broken))[5]
    truncated.write_bytes(truncated.read_bytes()[:1000])
    with pytest.raises(vc.RecordingError, match=f"^{truncated}: cannot be read"):
        calibration.calibrate_folder(broken, vc.example_ur5_urdf(), tmp_path / "bundle", show_progress=False)
    assert not (tmp_path / "bundle").exists()
    assert sorted(os.listdir(tmp_path)) == ["recordings"]


def test_recordings_of_another_robot_or_payload_are_refused(recordings, tmp_path):
    _, folder = recordings
    read = calibration.read_recordings(folder)[:7]
    heavier = vc.Recording(**{**vars(read[3]), "payload_kg": 1.0})
    with pytest.raises(calibration.CalibrationError, match=f"^{read[3].path}: payload_kg/payload_com_m differ"):
        calibration.calibrate(read[:3] + [heavier], vc.example_ur5_urdf(), tmp_path / "bundle", show_progress=False)
    assert not (tmp_path / "bundle").exists()


def test_a_recording_without_a_mode_is_refused_unless_skipped(recordings, tmp_path):
    _, folder = recordings
    read = calibration.read_recordings(folder)
    silent = read[0]
    rng = np.random.default_rng(0)
    noise_only = vc.Recording(**{**vars(silent), "joint_angles_rad": None, "joint_angles_sample_time_s": None,
                                 "tool_acceleration_m_s2": rng.normal(0.0, 0.01, silent.tool_acceleration_m_s2.shape)})
    with pytest.raises(calibration.IdentificationError, match=f"^{silent.path}"):
        calibration.calibrate([noise_only] + read[1:], vc.example_ur5_urdf(), tmp_path / "bundle",
                              show_progress=False)
    assert not (tmp_path / "bundle").exists()
    result = calibration.calibrate([noise_only] + read[1:], vc.example_ur5_urdf(), tmp_path / "bundle",
                                   skip_refused=True, show_progress=False)
    assert [path for path, _ in result.refused] == [silent.path]


def test_the_command_line_writes_the_bundle_and_the_report(recordings, calibrated, tmp_path):
    _, folder = recordings
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    finished = subprocess.run([sys.executable, "-m", "vantrel_calibration", str(folder), "--urdf",
                               vc.example_ur5_urdf(), "--bundle", str(tmp_path / "bundle"), "--method", "modes"],
                              capture_output=True, text=True, env=environment, timeout=300)
    assert finished.returncode == 0, finished.stderr
    assert "held-out error" in finished.stdout
    assert sorted(os.listdir(tmp_path / "bundle")) == ["model_bundle.json", "shaper_models.native.json"]
    assert {"report.json", "summary.txt"} <= set(os.listdir(tmp_path / "bundle_report"))
    # The fit is deterministic for a seed: another process, the same
    # recordings and the same (default) seed write the very same bundle.
    _, bundle = calibrated
    for name in os.listdir(bundle):
        assert (tmp_path / "bundle" / name).read_bytes() == (bundle / name).read_bytes(), name
    again = subprocess.run([sys.executable, "-m", "vantrel_calibration", str(folder), "--urdf",
                            vc.example_ur5_urdf(), "--bundle", str(tmp_path / "bundle"), "--method", "modes"],
                           capture_output=True, text=True, env=environment, timeout=300)
    assert again.returncode == 2
    assert "exists" in again.stderr


def test_the_held_out_error_is_that_of_a_fit_that_never_saw_the_held_out_poses():
    """An affine law at every pose but three, whose targets sit 10 % above
    it: a network fitted without those three follows the law exactly and
    misses them by 1 - 1/1.1 = 9.09 %; one fitted on them too, or an error
    taken at the poses it was fitted on, reports less."""
    rng = np.random.default_rng(11)
    features = rng.uniform(-1.0, 1.0, (20, 3))
    law = 30.0 + features @ [4.0, -3.0, 2.0]
    held_out = np.zeros(20, dtype=bool)
    held_out[[2, 9, 15]] = True
    frequencies = np.where(held_out, 1.1 * law, law)[:, None]
    damping = np.full((20, 1), 0.04)
    network, fit_report = calibration._fit_checked(features, frequencies, damping, held_out)
    assert fit_report.held_out_frequency_error_median == pytest.approx(1.0 - 1.0 / 1.1, rel=1e-6)
    assert fit_report.held_out_frequency_error_max == pytest.approx(1.0 - 1.0 / 1.1, rel=1e-6)
    # The bundle's network is fitted on every pose, the held-out ones too.
    fitted = network.modes(features[held_out])[0][:, 0]
    assert np.all(fitted > law[held_out] * 1.001)


def test_the_report_holds_out_a_fifth_of_the_poses_and_judges_each_axis_on_them(calibrated):
    result, _ = calibrated
    held_out = result.held_out
    assert held_out.sum() == round(calibration.DEFAULT_HELD_OUT_FRACTION * len(result.pose_modes))
    for axis, fit in enumerate(result.axes):
        w = np.array([p.frequencies_rad_s[fit.ranks] for p in result.pose_modes])
        z = np.array([p.damping_ratios[fit.ranks] for p in result.pose_modes])
        x = result.features[:, axis, :]
        trial = calibration.network_fit.fit_axis_network(x[~held_out], w[~held_out], z[~held_out])
        error = np.abs(trial.modes(x[held_out])[0] - w[held_out]) / w[held_out]
        error = error[np.isfinite(error)]
        assert fit.report.held_out_frequency_error_median == pytest.approx(np.median(error), rel=1e-9), axis
        assert fit.report.held_out_frequency_error_max == pytest.approx(error.max(), rel=1e-9), axis


def test_the_bundle_states_the_period_payload_and_urdf_it_was_calibrated_with(recordings, calibrated):
    import hashlib

    import _shaper_core

    _, folder = recordings
    _, bundle_folder = calibrated
    stated = _shaper_core.model.ModelBundle.load(str(bundle_folder)).calibrated_with
    recording = vc.read_recording(sorted(folder.glob("*.npz"))[0])
    assert (stated.sample_time_s, stated.payload_kg) == (recording.command_sample_time_s, recording.payload_kg)
    assert stated.urdf_path == os.path.abspath(vc.example_ur5_urdf())
    with open(vc.example_ur5_urdf(), "rb") as stream:
        assert stated.urdf_sha256 == hashlib.sha256(stream.read()).hexdigest()


def test_the_bundle_covers_only_its_payload_and_the_box_of_its_poses(recordings, calibrated):
    import _shaper_core

    _, folder = recordings
    result, bundle_folder = calibrated
    domain = _shaper_core.model.ModelBundle.load(str(bundle_folder)).domain
    payload = vc.read_recording(sorted(folder.glob("*.npz"))[0]).payload_kg
    poses = np.array([p.pose_rad for p in result.pose_modes])
    assert domain.payload_kg == (payload, payload)
    np.testing.assert_array_equal(domain.joint_lower_rad, poses.min(axis=0))
    np.testing.assert_array_equal(domain.joint_upper_rad, poses.max(axis=0))
    # Its networks never saw another payload: a session refuses one rather
    # than shape with modes extrapolated from it.
    with pytest.raises(ValueError, match=f"tcp_payload_mass_kg {payload + 1:g} kg lies outside the payload range "
                                         f"the bundle was calibrated for, \\[{payload:g}, {payload:g}\\] kg"):
        _shaper_core.ShaperCore.from_bundle(str(bundle_folder), tcp_payload_mass_kg=payload + 1)
    _shaper_core.ShaperCore.from_bundle(str(bundle_folder), tcp_payload_mass_kg=payload)
