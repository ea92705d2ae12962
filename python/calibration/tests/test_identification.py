"""Modal identification of recordings of the simulated elastic UR5, judged by
the arm's own linearisation about each pose:

- every mode holding at least 5 % of a recording's response is found, with
  its frequency within 1 % and its damping ratio within 10 %, at 40 dB
  (noise of 1 % of the free response's RMS), from either signal, at three
  poses and for all six axes; its share agrees with the linearisation's, and
  the largest mode's amplitude per ideal step too;
- no reported mode is spurious or a duplicate;
- a close pair (1.7 % apart) both of whose modes a step excites is resolved;
  a pair the data cannot resolve comes out as one mode between the two;
- another accelerometer rate, and a coarsely quantised signal, change
  nothing;
- recordings that hold no trustworthy mode are refused, naming the file;
- the same recording gives the same result.

The references come from the linearised dynamics, not from the identifier:
the spring and the damper of each joint act between motor and link, so a
step of motor j is, for the links, M q'' + D q' + S q = K_j u + D_j u' with S
the linearised stiffness (K + dg/dq); its free response after an ideal step
is the modal decomposition of the initial state, mapped to the point that is
measured. From joint angles the identifier maps to the tool point with the
tool Jacobian, which is what the reference does. The accelerometer measures
where it sits, 5 cm off the tool point, and turns in gravity with the link;
the identifier cannot undo that (it has neither the link's rotation nor the
sensor's frame), so its shares are judged against the sensor's own motion.
On the tool point's motion they differ by up to 0.5 in share: a step of the
last joint turns the sensor about the tool axis, which the tool point hardly
sees.
"""

import dataclasses

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

from vantrel_calibration import (Accelerometer, ElasticArm, Recording, excitation_plan, read_recording,
                                 record_on_arm, step_command, write_recording)
from vantrel_calibration.identify.identification import (JOINT_ANGLES, TOOL_ACCELERATION, IdentificationError,
                                                         identify, identify_repeats)

GRAVITY_M_S2 = np.array([0.0, 0.0, -9.81])
POSES = {
    "spread": np.array([0.3, -1.2, 1.3, -2.0, -1.3, 0.8]),
    "start": np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]),
    # Modes at 10.02 and 10.19 Hz, which steps of the wrist's axes share.
    "pair": np.array([-0.13, -2.19, 1.91, -1.32, -1.40, 0.64]),
}
AXES = range(6)
SIGNALS = (JOINT_ANGLES, TOOL_ACCELERATION)
# 40 dB: the noise's standard deviation is 1 % of the free response's RMS.
NOISE_FRACTION = 0.01
MAX_MODES = 6
MATTERS = 0.05
FREQUENCY_TOLERANCE = 0.01
DAMPING_TOLERANCE = 0.10
# What identification reaches on the modes that matter at 40 dB, whatever
# the signal: within 0.3 % in frequency and 5 % in damping ratio (at worst
# 0.26 % and 4.2 % over these 18 recordings of each signal).
MATTERING_FREQUENCY_TOLERANCE = 0.003
MATTERING_DAMPING_TOLERANCE = 0.05
# Shares are ratios of amplitudes estimated to a few per cent at 40 dB; a
# close pair trades amplitude between its two modes, and the modes of less
# than 1 % that are not reported leave the others' shares a little larger:
# over 96 recordings at 8 poses the shares stay within 0.027 of the arm's.
# 0.03 is well below the 5 % that makes a mode matter.
SHARE_TOLERANCE = 0.03
# A mode of less than 5 % is found less precisely next to a strong one.
WEAK_FREQUENCY_TOLERANCE = 0.03


@dataclasses.dataclass(frozen=True)
class Reference:
    frequency_rad_s: np.ndarray
    damping_ratio: np.ndarray
    share: np.ndarray  # of the point the signal measures
    tool_amplitude_m_per_rad: np.ndarray


def step_modes(arm, pose, axis):
    """Poles (upper half plane) and link-angle amplitudes c [joints, modes]
    of q(t) - q(∞) = Σ 2 Re(c e^{st}) after an ideal unit step of motor
    `axis`."""
    mass, stiffness = arm.native.linearised_mass_and_stiffness(pose)
    n = len(mass)
    spring, damper = np.diag(arm.stiffness_nm_rad), np.diag(arm.damping_nms_rad)
    system = np.block([[np.zeros((n, n)), np.eye(n)],
                       [-np.linalg.solve(mass, stiffness), -np.linalg.solve(mass, damper)]])
    drive = np.concatenate([np.zeros(n), np.linalg.solve(mass, spring[:, axis])])
    # The step's impulse through the damper sets the initial velocity.
    start = np.concatenate([np.zeros(n), np.linalg.solve(mass, damper[:, axis])])
    rest = -np.linalg.solve(system, drive)
    values, vectors = np.linalg.eig(system)
    weights = np.linalg.solve(vectors, start - rest)
    upper = values.imag > 0.0
    order = np.argsort(np.abs(values[upper]))
    return values[upper][order], (vectors[:n, upper] * weights[upper])[:, order]


def reference(arm, pose, axis, accelerometer=None):
    """The true modes of a step of `axis` at `pose`; shares and amplitudes
    at the tool point, or with an accelerometer at the sensor as it reads
    them (translated to displacement by 1/ω²): 5 cm off the tool point and
    turning in gravity with the link."""
    poles, links = step_modes(arm, pose, axis)
    modes = arm.linear_modes(pose)
    np.testing.assert_allclose(np.abs(poles), modes.frequencies_rad_s, rtol=1e-9)
    rest = arm.equilibrium(pose)
    jacobian = arm.dynamics.get_jacobian_matrix(rest)
    translation, rotation = jacobian[:3] @ links, jacobian[3:] @ links
    if accelerometer is None:
        amplitude = 2.0 * np.linalg.norm(translation, axis=0)
    else:
        orientation = Rotation.from_quat(arm.dynamics.get_forward_kinematics(rest)[1]).as_matrix()
        lever = orientation @ np.asarray(accelerometer.offset_m)
        sensor = translation + np.cross(rotation.T, lever).T
        specific_force = poles ** 2 * sensor + np.cross(rotation.T, GRAVITY_M_S2).T
        amplitude = 2.0 * np.linalg.norm(specific_force, axis=0) / np.abs(poles) ** 2
    return Reference(modes.frequencies_rad_s, modes.damping_ratios, amplitude / amplitude.sum(), amplitude)


def with_noise(recording, signal, fraction, seed):
    """`recording` with white noise of `fraction` of the RMS of `signal`'s
    free response added to `signal`, and that noise's standard deviation."""
    values = getattr(recording, signal)
    free = values[rest_index(recording):]
    deviation = fraction * np.sqrt(np.mean((free - free.mean(axis=0)) ** 2))
    noisy = values + np.random.default_rng(seed).normal(0.0, deviation, values.shape)
    return dataclasses.replace(recording, **{signal: noisy}), deviation


def rest_index(recording):
    column = recording.command_rad[:, recording.excited_axis]
    return int(np.flatnonzero(column != column[-1])[-1]) + 1


@pytest.fixture(scope="module")
def arm():
    return ElasticArm()


@pytest.fixture(scope="module")
def accelerometer():
    return Accelerometer()


@pytest.fixture(scope="module")
def cases(arm, accelerometer):
    """(pose name, axis, signal) -> (identification, reference, noise std,
    recording), every recording identified with up to `MAX_MODES` modes."""
    names = list(POSES)
    plan = excitation_plan(np.array([POSES[name] for name in names]), axes=AXES)
    recordings = record_on_arm(arm, plan, accelerometer)
    table = {}
    for experiment, clean in zip(plan, recordings):
        pose, axis = experiment.pose_rad, experiment.excited_axis
        jacobian = arm.dynamics.get_jacobian_matrix(pose)[:3]
        for index, signal in enumerate(SIGNALS):
            recording, noise = with_noise(clean, signal, NOISE_FRACTION, (experiment.pose_index, axis, index))
            truth = reference(arm, pose, axis, accelerometer if signal == TOOL_ACCELERATION else None)
            result = identify(recording, jacobian, max_modes=MAX_MODES, signal=signal)
            table[names[experiment.pose_index], axis, signal] = result, truth, noise, recording
    return table


def frequencies(result):
    return np.array([mode.frequency_rad_s for mode in result.modes])


@pytest.mark.parametrize("signal", SIGNALS)
def test_every_mode_that_matters_is_found_with_its_frequency_damping_and_share(cases, signal):
    misses = []
    for (pose, axis, used), (result, truth, _, _) in cases.items():
        if used != signal:
            continue
        assert result.signal == signal
        found = frequencies(result)
        for k in np.flatnonzero(truth.share >= MATTERS):
            nearest = int(np.argmin(np.abs(found - truth.frequency_rad_s[k])))
            mode = result.modes[nearest]
            errors = (mode.frequency_rad_s / truth.frequency_rad_s[k] - 1.0,
                      mode.damping_ratio / truth.damping_ratio[k] - 1.0, mode.share - truth.share[k])
            if (abs(errors[0]) > MATTERING_FREQUENCY_TOLERANCE or abs(errors[1]) > MATTERING_DAMPING_TOLERANCE
                    or abs(errors[2]) > SHARE_TOLERANCE):
                misses.append(f"{pose} axis {axis}: {truth.frequency_rad_s[k] / (2 * np.pi):.3f} Hz, share "
                              f"{truth.share[k]:.3f}: frequency {errors[0]:+.2%}, damping {errors[1]:+.1%}, "
                              f"share {errors[2]:+.3f}")
    assert not misses, "\n".join(misses)


@pytest.mark.parametrize("signal", SIGNALS)
def test_the_largest_modes_amplitude_per_ideal_step_is_the_arms(cases, signal):
    """The amplitudes are referred to an ideal step although the command is
    a 77 ms quintic, which leaves a 10 Hz mode only 60 % of a step's."""
    for (pose, axis, used), (result, truth, _, _) in cases.items():
        if used == signal:
            k = int(np.argmax(truth.share))
            nearest = int(np.argmin(np.abs(frequencies(result) - truth.frequency_rad_s[k])))
            assert result.modes[nearest].tool_amplitude_m_per_rad == pytest.approx(
                truth.tool_amplitude_m_per_rad[k], rel=0.05), (pose, axis)


@pytest.mark.parametrize("signal", SIGNALS)
def test_every_reported_mode_is_a_distinct_mode_of_the_arm(cases, signal):
    for (pose, axis, used), (result, truth, _, _) in cases.items():
        if used != signal:
            continue
        found = frequencies(result)
        shares = np.array([mode.share for mode in result.modes])
        assert 1 <= len(found) <= MAX_MODES
        assert shares.sum() == pytest.approx(1.0)
        assert np.all(np.diff(shares) <= 0.0), "largest share first"
        nearest = np.argmin(np.abs(found[:, None] - truth.frequency_rad_s[None]), axis=1)
        assert len(set(nearest)) == len(nearest), f"{pose} axis {axis}: two modes for one: {found / (2 * np.pi)}"
        distance = np.abs(found / truth.frequency_rad_s[nearest] - 1.0)
        allowed = np.where(shares >= MATTERS, FREQUENCY_TOLERANCE, WEAK_FREQUENCY_TOLERANCE)
        assert np.all(distance <= allowed), f"{pose} axis {axis}: {found / (2 * np.pi)} Hz"


@pytest.mark.parametrize("signal", SIGNALS)
def test_a_close_pair_both_excited_is_resolved(cases, signal):
    result, truth, _, _ = cases["pair", 4, signal]
    pair = np.flatnonzero(truth.share >= 0.3)
    assert len(pair) == 2
    separation = truth.frequency_rad_s[pair[1]] / truth.frequency_rad_s[pair[0]] - 1.0
    assert 0.01 < separation < 0.025
    found = frequencies(result)
    matches = [int(np.argmin(np.abs(found - truth.frequency_rad_s[k]))) for k in pair]
    assert matches[0] != matches[1]
    for k, j in zip(pair, matches):
        # A third of the separation: each matches its own mode, not the other.
        assert result.modes[j].frequency_rad_s == pytest.approx(truth.frequency_rad_s[k], rel=separation / 3)
        assert result.modes[j].damping_ratio == pytest.approx(truth.damping_ratio[k], rel=DAMPING_TOLERANCE)


def synthetic_recording(frequencies_hz, damping_ratios, shapes, noise_fraction, seed):
    """A step of axis 1 whose accelerometer reads, from the command's end,
    gravity plus Σ Re(shape e^{st}) and white noise of `noise_fraction` of
    that free response's RMS."""
    command = step_command(np.zeros(6), 1)
    recording = Recording(1, command[0], command, 0.001)
    time = 0.001 * (np.arange(len(command)) - rest_index(recording))
    response = np.zeros((len(command), 3))
    for frequency, damping, shape in zip(frequencies_hz, damping_ratios, shapes):
        pole = 2.0 * np.pi * frequency * (-damping + 1j * np.sqrt(1.0 - damping ** 2))
        response += np.real(np.exp(np.outer(np.maximum(time, 0.0), pole)) * np.asarray(shape)) * (time >= 0)[:, None]
    recording = dataclasses.replace(recording, tool_acceleration_m_s2=response - GRAVITY_M_S2,
                                    tool_acceleration_sample_time_s=0.001)
    return with_noise(recording, TOOL_ACCELERATION, noise_fraction, seed)[0]


def test_a_pair_the_data_cannot_resolve_is_one_mode_between_the_two():
    """The same shape and 1.5 % apart, at 20 dB: the resonance peaks (10 %
    wide) overlap and no channel tells the modes apart."""
    shape = (1.0, 0.5, 0.2)
    recording = synthetic_recording((10.0, 10.15), (0.05, 0.05), (shape, shape), 0.1, seed=3)
    result = identify(recording)
    assert len(result.modes) == 1
    assert 2 * np.pi * 10.0 < result.modes[0].frequency_rad_s < 2 * np.pi * 10.15
    assert result.modes[0].damping_ratio == pytest.approx(0.05, rel=DAMPING_TOLERANCE)


@pytest.mark.parametrize("signal", SIGNALS)
def test_noise_and_fit_quality_are_what_was_added(cases, signal):
    for (pose, axis, used), (result, _, noise, _) in cases.items():
        if used == signal:
            assert result.noise_rms == pytest.approx(noise, rel=0.05), (pose, axis)
            # 1 - (1 %)² with every mode fitted.
            assert 0.9998 < result.fit_quality <= 1.0, (pose, axis)


def test_max_modes_keeps_the_largest_shares(arm, cases):
    full, _, _, recording = cases["spread", 3, JOINT_ANGLES]
    few = identify(recording, arm.dynamics.get_jacobian_matrix(POSES["spread"])[:3], max_modes=2)
    assert len(full.modes) > 2 and len(few.modes) == 2
    np.testing.assert_allclose(frequencies(few), frequencies(full)[:2])
    assert sum(mode.share for mode in few.modes) == pytest.approx(1.0)


@pytest.mark.parametrize("jacobian, signal, used", [
    (True, None, JOINT_ANGLES),
    (False, None, TOOL_ACCELERATION),
    (True, TOOL_ACCELERATION, TOOL_ACCELERATION),
])
def test_the_signal_used(arm, cases, jacobian, signal, used):
    recording = cases["spread", 1, JOINT_ANGLES][3]
    tool = arm.dynamics.get_jacobian_matrix(POSES["spread"])[:3] if jacobian else None
    assert identify(recording, tool, signal=signal).signal == used


@pytest.mark.parametrize("sample_time_s", [0.0025, 0.01])
def test_an_accelerometer_at_another_rate_gives_the_same_modes(arm, sample_time_s):
    """At 400 Hz the command's end falls between two readings; at 100 Hz the
    band's top is at 0.8 of the Nyquist frequency and no readings are
    averaged."""
    accelerometer = Accelerometer(sample_time_s=sample_time_s)
    pose, axis = POSES["spread"], 2
    clean = record_on_arm(arm, excitation_plan(pose[None], axes=[axis]), accelerometer, measure_joint_angles=False)[0]
    recording, _ = with_noise(clean, TOOL_ACCELERATION, NOISE_FRACTION, seed=11)
    result, truth = identify(recording), reference(arm, pose, axis, accelerometer)
    found = frequencies(result)
    for k in np.flatnonzero(truth.share >= MATTERS):
        mode = result.modes[int(np.argmin(np.abs(found - truth.frequency_rad_s[k])))]
        assert mode.frequency_rad_s == pytest.approx(truth.frequency_rad_s[k], rel=FREQUENCY_TOLERANCE)
        assert mode.damping_ratio == pytest.approx(truth.damping_ratio[k], rel=DAMPING_TOLERANCE)
        assert mode.share == pytest.approx(truth.share[k], abs=SHARE_TOLERANCE)


@pytest.mark.parametrize("signal, step", [(JOINT_ANGLES, 2.0 * np.pi / 2 ** 18), (TOOL_ACCELERATION, 0.0192)])
def test_a_coarsely_quantised_signal_is_not_taken_for_clipped(arm, accelerometer, signal, step):
    """Without noise a quantised slow peak stays at its top level for tens of
    samples, and a joint that hardly moves sits at one or two levels: an
    18-bit encoder and a 14-bit accelerometer of ±16 g."""
    pose = POSES["start"]
    clean = record_on_arm(arm, excitation_plan(pose[None], axes=[0]), accelerometer)[0]
    quantised = dataclasses.replace(clean, **{signal: np.round(getattr(clean, signal) / step) * step})
    jacobian = arm.dynamics.get_jacobian_matrix(pose)[:3]
    expected = frequencies(identify(clean, jacobian, signal=signal))
    np.testing.assert_allclose(frequencies(identify(quantised, jacobian, signal=signal)), expected, rtol=0.01)


def test_the_same_file_gives_the_same_modes(cases, tmp_path):
    path = tmp_path / "pose_spread_axis2.npz"
    write_recording(path, cases["spread", 2, TOOL_ACCELERATION][3])
    first, second = identify(read_recording(path)), identify(read_recording(path))
    assert first.path == str(path)
    assert first.modes == second.modes
    assert (first.fit_quality, first.noise_rms, first.signal) == (second.fit_quality, second.noise_rms,
                                                                    second.signal)


def too_short(recording):
    values = recording.tool_acceleration_m_s2[:rest_index(recording) + 3000]
    return dataclasses.replace(recording, tool_acceleration_m_s2=values)


def clipped(recording):
    values = recording.tool_acceleration_m_s2
    free = values[rest_index(recording):]
    rest, reach = np.median(free, axis=0), np.max(np.abs(free - np.median(free, axis=0)), axis=0)
    return dataclasses.replace(recording, tool_acceleration_m_s2=np.clip(values, rest - 0.6 * reach,
                                                                         rest + 0.6 * reach))


def only_noise(recording):
    values = recording.tool_acceleration_m_s2
    noise = np.random.default_rng(5).normal(0.0, 0.005, values.shape)
    return dataclasses.replace(recording, tool_acceleration_m_s2=values[-1] + noise)


def no_step(recording):
    """Out and back: the axis's command returns to where it started."""
    command = recording.command_rad.copy()
    axis = recording.excited_axis
    moved = command[:, axis] - command[0, axis]
    command[500:, axis] -= moved[:-500]
    return dataclasses.replace(recording, command_rad=command)


@pytest.mark.parametrize("spoil, reason", [
    (too_short, "shorter than 2 periods"),
    (clipped, "clipped"),
    (only_noise, "no excitation"),
    (no_step, "no step"),
])
def test_a_recording_without_a_trustworthy_mode_is_refused_naming_the_file(cases, tmp_path, spoil, reason):
    recording = cases["spread", 1, TOOL_ACCELERATION][3]
    path = tmp_path / f"{spoil.__name__}.npz"
    write_recording(path, spoil(recording))
    with pytest.raises(IdentificationError, match=reason) as refusal:
        identify(read_recording(path))
    assert str(refusal.value).startswith(f"{path}: ")


def test_a_signal_that_is_not_finite_is_refused_naming_the_file(cases):
    recording = cases["spread", 1, TOOL_ACCELERATION][3]
    values = recording.tool_acceleration_m_s2.copy()
    values[2000, 1] = np.nan
    spoilt = dataclasses.replace(recording, tool_acceleration_m_s2=values, path="/data/pose7_axis1.npz")
    with pytest.raises(IdentificationError, match="^/data/pose7_axis1.npz: .*finite"):
        identify(spoilt)


@pytest.mark.parametrize("arguments, error, message", [
    (dict(recording="pose0_axis1.npz"), TypeError, "recording must be a Recording"),
    (dict(tool_jacobian_m_rad=np.ones((6, 6))), ValueError, r"tool_jacobian_m_rad must have shape \(3, 6\)"),
    (dict(tool_jacobian_m_rad=np.full((3, 6), np.inf)), ValueError, "tool_jacobian_m_rad must be finite"),
    (dict(signal=JOINT_ANGLES), ValueError, "tool_jacobian_m_rad is required"),
    (dict(signal="tool_position_m"), ValueError, "signal must be one of"),
    (dict(max_modes=0), ValueError, "max_modes must be a positive integer"),
    (dict(max_modes=2.5), ValueError, "max_modes must be a positive integer"),
    (dict(min_frequency_rad_s=10.0, max_frequency_rad_s=5.0), ValueError, "0 < min < max"),
    (dict(min_frequency_rad_s=np.nan), ValueError, "0 < min < max"),
])
def test_bad_arguments_are_refused_naming_them(cases, arguments, error, message):
    call = {"recording": cases["spread", 1, TOOL_ACCELERATION][3], **arguments}
    with pytest.raises(error, match=message):
        identify(**call)


def without_rest(recording):
    """The recording from one sample before its command starts to move: no
    rest before the step to measure the noise in."""
    column = recording.command_rad[:, recording.excited_axis]
    first = int(np.flatnonzero(column != column[0])[0]) - 1
    return dataclasses.replace(recording, pose_rad=recording.command_rad[first],
                               command_rad=recording.command_rad[first:],
                               tool_acceleration_m_s2=recording.tool_acceleration_m_s2[first:])


@pytest.mark.parametrize("rest", [True, False])
def test_a_fit_at_the_noise_level_is_kept_however_little_it_explains(rest):
    """One mode ringing 5 s in noise 1.5 times its RMS over the record: the
    fit explains about 1 / (1 + 1.5²) of what was recorded, and its residual
    is the noise. The rest before the step shows that noise; without one,
    the fit's share of the energy alone decides, as before."""
    recording = synthetic_recording((10.0,), (0.04,), ((1.0, 0.5, 0.2),), 1.5, seed=8)
    if not rest:
        with pytest.raises(IdentificationError, match="the modal fit explains only .*: no mode can be trusted "
                                                      r"\(no rest before the step"):
            identify(without_rest(recording))
        return
    result = identify(recording)
    assert result.fit_quality < 0.5
    assert [round(mode.frequency_rad_s / (2 * np.pi), 1) for mode in result.modes] == [10.0]
    assert result.modes[0].damping_ratio == pytest.approx(0.04, rel=DAMPING_TOLERANCE)
    assert result.noise_rms == pytest.approx(result.rest_noise_rms, rel=0.1)


@pytest.mark.parametrize("frequencies_hz, message", [
    ((3.0, 12.0), r"the modal fit explains only .* of the free response of tool_acceleration_m_s2: no mode can be "
                  r"trusted \(its residual, rms \S+, stands \S+ times above the noise at rest"),
    ((3.0,), r"no mode stands above the noise of tool_acceleration_m_s2 \(.*\): no excitation in the band, though "
             r"the response stands \S+ times above the noise at rest"),
])
def test_a_band_that_leaves_the_response_out_is_refused_against_the_noise(frequencies_hz, message):
    """A band above the 3 Hz mode: the fit holds at most the 12 Hz one,
    which decays five times faster, and leaves most of the response in its
    residual, far above the noise."""
    shapes = ((1.0, 0.5, 0.2), (1.0, 0.8, 0.6))[:len(frequencies_hz)]
    recording = synthetic_recording(frequencies_hz, (0.03, 0.04)[:len(frequencies_hz)], shapes, 0.1, seed=9)
    with pytest.raises(IdentificationError, match=message):
        identify(recording, min_frequency_rad_s=2 * np.pi * 8.0)


@pytest.mark.parametrize("recordings, error, message", [
    ([], ValueError, "recordings must hold at least one Recording"),
    (["pose0_axis1.npz"], TypeError, r"recordings\[0\] must be a Recording"),
    ("other axis", ValueError, "recordings must repeat one experiment: /data/b.npz differs from /data/a.npz"),
    ("other sample time", ValueError, "recordings must repeat one experiment"),
])
def test_repeats_of_another_experiment_are_refused_naming_the_file(cases, recordings, error, message):
    first = dataclasses.replace(cases["spread", 1, TOOL_ACCELERATION][3], path="/data/a.npz")
    if recordings == "other axis":
        recordings = [first, dataclasses.replace(cases["spread", 2, TOOL_ACCELERATION][3], path="/data/b.npz")]
    elif recordings == "other sample time":
        recordings = [first, dataclasses.replace(first, tool_acceleration_sample_time_s=0.002, path="/data/b.npz")]
    with pytest.raises(error, match=message):
        identify_repeats(recordings)


def test_a_clipped_repeat_is_refused_naming_its_file(cases):
    recording = cases["spread", 1, TOOL_ACCELERATION][3]
    noisy, _ = with_noise(recording, TOOL_ACCELERATION, NOISE_FRACTION, seed=12)
    spoilt = dataclasses.replace(clipped(noisy), path="/data/pose1_axis1_repeat1.npz")
    with pytest.raises(IdentificationError, match="^/data/pose1_axis1_repeat1.npz: .* is clipped"):
        identify_repeats([dataclasses.replace(recording, path="/data/pose1_axis1.npz"), spoilt])
