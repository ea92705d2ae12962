"""Learning a repeated move (`move_learning`), on the simulated arm
(`ElasticArm`), never on the model the learner steps with: the arm's springs
are 10 % softer than the model's and stiffen under load, where the model's
are linear (the arm rings some 5 % off the model after a move, more where
a spring is loaded), and its accelerometer reads with 0.05 m/s² of noise at
800 Hz, drawn anew each trial."""

import re

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.learning.move_learning import MoveLearner
from vantrel_calibration.learning.spring_refit import SpringEstimate, grid_stride, model_run, refit_springs

T = 0.001
READING_PERIOD_S = 0.00125
NOISE_M_S2 = 0.05
OFFSET_M = (0.05, 0.0, 0.0)
PAYLOAD_KG = 1.5
HARDENING_RAD2 = 100.0
UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
# The model's springs are 10 % stiffer than the arm's, and linear.
MODEL_STIFFNESS_FACTOR = 1.1
# The main job's move, and two short moves elsewhere in the workspace.
MOVES = {
    "main job": ([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0], [0.9, -1.1, 1.2, -1.8, -1.2, 0.8], 1.0),
    "short reach": ([1.0, -2.0, 1.8, -1.2, -1.57, 0.5], [0.5, -1.6, 2.2, -1.9, -1.0, 0.1], 0.6),
    "short lift": ([0.0, -1.5, 1.5, -1.6, -1.57, 0.0], [0.4, -1.2, 1.1, -1.5, -1.3, 0.3], 0.6),
}
LEARNING_STEPS = 3


def quintic(name, duration_s=None):
    """The move `name`, over its own duration or `duration_s`."""
    start, goal, planned_s = MOVES[name]
    duration_s = planned_s if duration_s is None else duration_s
    start, goal = np.array(start), np.array(goal)
    u = np.clip((np.arange(int(round((0.1 + duration_s + 1.6) / T)) + 1) * T - 0.1) / duration_s, 0.0, 1.0)
    return start + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (goal - start)


def rest_index(reference):
    return int(np.flatnonzero(np.any(np.diff(reference, axis=0) != 0.0, axis=1))[-1]) + 1


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm(stiffness_nm_rad=UR5_K, payload_kg=PAYLOAD_KG, hardening_rad2=HARDENING_RAD2)


def model(urdf_path=None):
    return ArmModel(urdf_path or vc.example_ur5_urdf(), UR5_K * MODEL_STIFFNESS_FACTOR, UR5_D)


def recorded(arm, command, seed, payload_kg=PAYLOAD_KG):
    run = arm.play(command, T, vc.Accelerometer(READING_PERIOD_S, OFFSET_M, NOISE_M_S2, seed=seed))
    return vc.Recording(0, command[0], command, T, payload_kg, tool_acceleration_m_s2=run.accelerometer_m_s2,
                        tool_acceleration_sample_time_s=READING_PERIOD_S, accelerometer_offset_m=np.array(OFFSET_M))


def learn(arm, learner, steps=LEARNING_STEPS, seed=100):
    """Plays and records `steps` + 1 trials; the tool point's residual (mm)
    of each trial's command, and the learner's steps."""
    reference = learner.reference_rad
    residuals = []
    for k in range(steps + 1):
        command = learner.command_rad
        residuals.append(arm.residual_mm(command, T, rest_index(reference), hold_s=2.0))
        if k < steps:
            learner.record(recorded(arm, command, seed + k))
    return np.array(residuals), list(learner.steps)


@pytest.fixture(scope="module")
def learnt(arm):
    """Each run, learnt once: by move and options."""
    cache = {}

    def run(name, steps=LEARNING_STEPS, **options):
        key = (name, steps, tuple(sorted(options.items())))
        if key not in cache:
            learner = MoveLearner(model(), quintic(name), T, PAYLOAD_KG, OFFSET_M, **options)
            cache[key] = learn(arm, learner, steps) + (learner,)
        return cache[key]

    return run


# The fault: a step that does not bring the ringing down (a wrong operator,
# a wrong sign, the window misplaced), or a trial that rings more than the
# one before it and is built on.
@pytest.mark.parametrize("name", sorted(MOVES))
def test_the_ringing_after_the_move_falls_a_hundredfold_within_three_trials(learnt, name):
    residuals, steps, _ = learnt(name)
    floor_mm = steps[-1].floor_mm
    assert residuals[-1] < residuals[0] / 100.0 or residuals[-1] < 2.0 * floor_mm, (residuals, floor_mm)
    recorded_rms = np.array([s.residual_rms_m_s2 for s in steps])
    assert all(s.status != "worse" for s in steps), [s.message for s in steps]
    # As recorded, within what the noise makes two recordings differ by.
    assert np.all(np.diff(recorded_rms) < 0.01 * NOISE_M_S2), recorded_rms


# The fault: a floor off the noise's real effect: the arm settles at it, not
# far above (the floor understated) nor far below (overstated), and it
# falls as √n with n replays averaged.
def test_the_floor_is_what_the_learnt_residual_settles_at_and_falls_with_replays(learnt, arm):
    residuals, steps, learner = learnt("short reach")
    step = steps[-1]
    assert 0.85 * NOISE_M_S2 < step.noise_m_s2 < 1.15 * NOISE_M_S2
    assert 0.3 * step.floor_mm < residuals[-1] < 2.0 * step.floor_mm, (residuals, step.floor_mm)
    assert step.replays_for(step.floor_mm / 2.0) == 4
    twin = MoveLearner(model(), learner.reference_rad, T, PAYLOAD_KG, OFFSET_M)
    single = twin.record(recorded(arm, twin.command_rad, 1)).floor_mm
    twin = MoveLearner(model(), learner.reference_rad, T, PAYLOAD_KG, OFFSET_M)
    four = twin.record([recorded(arm, twin.command_rad, seed) for seed in range(4)])
    assert four.floor_mm == pytest.approx(single / 2.0, rel=0.1)


# The fault: the operator stepping on the model as identified where the arm
# rings off it; the refit must find the arm's springs (the model's
# stiffness over 1.1, the arm's hardening) and learn faster for it.
def test_the_refitted_operator_learns_where_the_models_own_falls_behind(learnt):
    refitted, steps, _ = learnt("main job")
    plain, _, _ = learnt("main job", refit=False)
    np.testing.assert_allclose(steps[-1].stiffness_scale, 1.0 / MODEL_STIFFNESS_FACTOR, rtol=0.01)
    assert steps[-1].hardening_shift_rad2 == pytest.approx(HARDENING_RAD2, rel=0.05)
    assert refitted[-1] < plain[-1] / 20.0, (refitted, plain)


# The fault: a learner that keeps stepping on the noise once the ringing is
# down to the floor (a trial within the noise of the best stepped from, or
# made the best though it recorded more): its command walks on the noise,
# and the arm's residual creeps up trial after trial.
def test_at_the_floor_the_command_does_not_creep(arm):
    learner = MoveLearner(model(), quintic("short reach", duration_s=1.5), T, PAYLOAD_KG, OFFSET_M)
    residuals, steps = learn(arm, learner, steps=6)
    floor_mm = steps[-1].floor_mm
    reached = np.flatnonzero(residuals < 2.0 * floor_mm)
    assert len(reached) and reached[0] <= LEARNING_STEPS, (residuals, floor_mm)
    for k in range(reached[0] + 1, len(residuals)):
        assert residuals[k] < residuals[:k].min() + 0.25 * floor_mm, (k, residuals, floor_mm)
    best = np.array([s.best_residual_rms_m_s2 for s in steps])
    assert np.all(np.diff(best) <= 0.0), best


class Watched(MoveLearner):
    """A learner that keeps the largest gain of each operator it steps
    through, beside the model's it was made from."""

    def _followed(self, sensitivity, *args):
        operator = super()._followed(sensitivity, *args)
        self.gains = getattr(self, "gains", []) + [(np.linalg.norm(sensitivity, 2), np.linalg.norm(operator, 2))]
        return operator


# The fault: Broyden's update through the pseudo-inverse of two steps nearly
# parallel (after a trial recorded "same", the next step is taken from the
# best again, close to the one before) divides the answers' noise by the
# steps' small difference: the operator's largest gain rose from 3.6e3 to
# 2.2e8 on a simulated arm with friction. Here the arm answers as the model
# says, plus the noise of two recordings; the answer is three times the
# noise, the steps 1e-5 of their size apart. The old update gave 130 to 350
# times the model's largest gain.
@pytest.mark.parametrize("seed", range(3))
def test_nearly_parallel_steps_answered_by_the_noise_leave_the_operator_as_it_was(seed):
    learner = MoveLearner(model(), quintic("short reach"), T, PAYLOAD_KG, OFFSET_M)
    rng = np.random.default_rng(seed)
    readings, directions = 600, 12
    sensitivity = rng.normal(0.0, 1.0, (readings, directions)) * np.geomspace(1.0, 0.1, directions)
    first = rng.normal(0.0, 1.0, directions)
    first *= 3.0 * NOISE_M_S2 * np.sqrt(2.0 * readings) / np.linalg.norm(sensitivity @ first)
    second = 0.97 * first + 1e-5 * np.linalg.norm(first) * rng.normal(0.0, 1.0, directions)
    answers = [(step, sensitivity @ step + rng.normal(0.0, np.sqrt(2.0) * NOISE_M_S2, readings))
               for step in (first, second)]
    # White readings: each weighs 1, in the noise's energy and its scatter.
    operator = learner._followed(sensitivity, answers, NOISE_M_S2, readings, readings)
    assert np.linalg.norm(operator, 2) < 1.1 * np.linalg.norm(sensitivity, 2)


# The fault (as above, through the whole learner): an arm that does not
# answer the steps (friction holding its links, ringing a tenth of the noise
# after the move): every trial records "same", the steps are taken from
# the best again, and the old update's operator grew to 3e8 by trial 4 (seed
# 2; 8 times the model's with seed 0), its floor to 6e-8 mm: a floor
# reported as if the noise had vanished.
@pytest.mark.parametrize("seed", [0, 2])
def test_an_arm_that_does_not_answer_keeps_the_operator_and_the_floor_at_the_noises(arm, seed):
    learner = Watched(model(), quintic("short reach"), T, PAYLOAD_KG, OFFSET_M, refit=False)
    still = arm.play(learner.command_rad, T, vc.Accelerometer(READING_PERIOD_S, OFFSET_M, 0.0)).accelerometer_m_s2
    rows = learner._window_rows(READING_PERIOD_S)
    rest = still[rows].mean(axis=0)
    readings = rest + 0.1 * NOISE_M_S2 / np.sqrt(np.mean((still[rows] - rest) ** 2)) * (still - rest)
    rng = np.random.default_rng(seed)
    for trial in range(5):
        command = learner.command_rad
        # The later trials a little noisier: trial 0 stays the best, mostly.
        noisy = readings + rng.normal(0.0, NOISE_M_S2 * (1.0 + 0.01 * trial), readings.shape)
        learner.record(vc.Recording(0, command[0], command, T, PAYLOAD_KG, tool_acceleration_m_s2=noisy,
                                    tool_acceleration_sample_time_s=READING_PERIOD_S,
                                    accelerometer_offset_m=np.array(OFFSET_M)))
    for model_gain, gain in learner.gains:
        assert gain < 1.1 * model_gain, learner.gains
    floors = np.array([s.floor_mm for s in learner.steps])
    assert np.all((floors > 0.5 * floors[0]) & (floors < 2.0 * floors[0])), floors


def _rounded_ends():
    reference = quintic("short reach")
    last, first, tail = reference.copy(), reference.copy(), reference.copy()
    last[-1, 2] = np.nextafter(last[-1, 2], np.inf)
    first[1:, 4] = np.nextafter(first[1:, 4], -np.inf)
    end = rest_index(reference)
    tail[end:end + 600, 0] += 5e-10 * np.exp(-np.arange(600) / 50.0)
    return {"an ulp at the last sample": last, "an ulp off its first row from the second sample on": first,
            "steps below a nanoradian into the hold": tail}


ROUNDED_ENDS = _rounded_ends()


# The fault: the move's start and end found by exact equality. A
# feedforward ends a move by ever smaller steps, down to one of an ulp at
# its last sample: the learner took the move for one that never rests ("it
# rests 0 s") and `learn` refused it; an ulp off the first row left no rest
# to measure the noise on. Within what a controller's log rounds, the move
# is the clean one, and so is the learner's step.
@pytest.mark.parametrize("name", sorted(ROUNDED_ENDS))
def test_a_move_that_rests_within_rounding_is_learnt_as_the_clean_one(arm, name):
    clean = MoveLearner(model(), quintic("short reach"), T, PAYLOAD_KG, OFFSET_M)
    rounded = MoveLearner(model(), ROUNDED_ENDS[name], T, PAYLOAD_KG, OFFSET_M)
    assert (rounded.start_index, rounded.end_index) == (clean.start_index, clean.end_index)
    trial0 = recorded(arm, clean.command_rad, 4)
    clean.record(trial0)
    rounded.record(vc.Recording(0, rounded.command_rad[0], rounded.command_rad, T, PAYLOAD_KG,
                                tool_acceleration_m_s2=trial0.tool_acceleration_m_s2,
                                tool_acceleration_sample_time_s=READING_PERIOD_S,
                                accelerometer_offset_m=np.array(OFFSET_M)))
    # Within the model's integration: a run starting a sample off the
    # clean one's is off by 1e-4 of its step.
    step = clean.command_rad - clean.reference_rad
    assert np.linalg.norm(rounded.command_rad - rounded.reference_rad - step) < 1e-3 * np.linalg.norm(step)


# The fault: the noise measured only on the rest before the command moves.
# A feedforward's smoothing starts the command up to 0.49 s before the
# move, so that a move recorded with half a second of rest leaves a few
# milliseconds of it, fewer readings than the noise needs, and `learn`
# refused the move. The hold after the window measures it (by second
# differences: about its mean, the raw move's ringing there read twenty
# times the noise); where the rest before suffices, it measures it as it
# did, and the learner steps as it did.
@pytest.mark.parametrize("rest_s, measured_on", [(0.1, "the rest before"), (0.005, "the hold")],
                         ids=["0.1 s of rest before", "5 ms of rest before"])
def test_the_noise_is_measured_on_the_hold_where_the_rest_before_is_too_short(arm, rest_s, measured_on):
    reference = quintic("short reach")[int(round((0.1 - rest_s) / T)):]
    learner = MoveLearner(model(), reference, T, PAYLOAD_KG, OFFSET_M)
    recording = recorded(arm, reference, 6)
    step = learner.record(recording)
    if measured_on == "the rest before":
        # The readings up to the last sample at rest, as before.
        before = recording.tool_acceleration_m_s2[:int(np.floor(rest_s / READING_PERIOD_S + 1e-9)) + 1]
        assert step.noise_m_s2 == pytest.approx(np.sqrt(np.sum((before - before.mean(0)) ** 2)
                                                        / ((len(before) - 1) * 3)), rel=1e-12)
    else:
        assert step.noise_m_s2 == pytest.approx(NOISE_M_S2, rel=0.05)
    # Nor a hold after the window: refused, the learner as it was.
    held = MoveLearner(model(), reference, T, PAYLOAD_KG, OFFSET_M)
    short = recording.tool_acceleration_m_s2[:held._window_rows(READING_PERIOD_S).stop + 10]
    cut = vc.Recording(0, reference[0], reference, T, PAYLOAD_KG, tool_acceleration_m_s2=short,
                       tool_acceleration_sample_time_s=READING_PERIOD_S, accelerometer_offset_m=np.array(OFFSET_M))
    if measured_on == "the rest before":
        assert held.record(cut).noise_m_s2 == step.noise_m_s2
    else:
        with pytest.raises(ValueError, match=r"the command rests for 0\.00[0-9]+ s before it moves: too few readings "
                                             r"\(fewer than 16\) to measure the noise on; nor does the recording hold "
                                             r"them after the window after the move \(10 readings there\)"):
            held.record(cut)
        assert held.steps == []


class WrongWay(MoveLearner):
    """A learner whose step has lost its sign: its trials ring more."""

    def _gauss_newton(self, *args):
        step, *rest = super()._gauss_newton(*args)
        return (-step, *rest)


# The fault: a learner that builds on a trial that rang more than the best;
# it must go back to the best trial with half the step, and say so.
def test_a_trial_that_rings_more_is_not_built_on(arm):
    learner = WrongWay(model(), quintic("short reach"), T, PAYLOAD_KG, OFFSET_M)
    raw = learner.command_rad
    learner.record(recorded(arm, raw, 0))
    first_step = learner.command_rad - raw
    worse = learner.record(recorded(arm, learner.command_rad, 1))
    assert worse.status == "worse" and worse.best_trial == 0 and "half the step" in worse.message
    assert worse.residual_rms_m_s2 > worse.best_residual_rms_m_s2
    np.testing.assert_allclose(learner.command_rad - raw, 0.5 * first_step, atol=1e-15)
    np.testing.assert_array_equal(learner.best_command_rad, raw)


# The fault: a learning that follows the caller's BLAS thread count.
# OpenBLAS rounds the operator's products by its thread count, so that the
# same trials gave commands a few ulp apart on 1, 4 and 8 threads, and
# floors and step scales that differed in their last bits.
def test_the_same_trials_learn_the_same_commands_on_any_blas_thread_count(arm):
    learnt_by_threads = {}
    for threads in (1, 4, 8):
        with threadpool_limits(limits=threads, user_api="blas"):
            learner = MoveLearner(model(), quintic("short reach"), T, PAYLOAD_KG, OFFSET_M)
            commands = []
            for seed in range(2):
                learner.record(recorded(arm, learner.command_rad, seed))
                commands.append(learner.command_rad)
        learnt_by_threads[threads] = (np.stack(commands), [(s.floor_mm, s.step_scale) for s in learner.steps])
    for threads in (4, 8):
        np.testing.assert_array_equal(learnt_by_threads[threads][0], learnt_by_threads[1][0])
        assert learnt_by_threads[threads][1] == learnt_by_threads[1][1]


# The fault: the Levenberg damping and the size weight dropped from the
# step: with bumps close together some directions barely reach the
# accelerometer, and the noise through them blows the step up.
@pytest.mark.parametrize("options, learns", [({}, True),
                                             ({"regularisation": 1e-30, "correction_scale_rad": 1e9}, False)],
                         ids=["regularised", "not regularised"])
def test_the_regularised_step_learns_with_many_bumps(learnt, options, learns):
    residuals, _, _ = learnt("short reach", steps=2, bumps_per_joint=40, **options)
    assert (residuals[-1] < residuals[0] / 100.0) == learns, residuals


# The fault: a step that takes a joint past the URDF's velocity limit.
def test_the_commands_stay_within_the_urdfs_velocity_limits(arm, tmp_path):
    reference = quintic("short reach")
    peak = np.abs(np.diff(reference, axis=0)).max(axis=0) / T
    text = open(vc.example_ur5_urdf(), encoding="utf-8").read()
    limits = iter(1.002 * peak)
    urdf = tmp_path / "slow.urdf"
    urdf.write_text(re.sub(r'velocity="[0-9.]+"', lambda _: f'velocity="{next(limits):.6f}"', text))
    learner = MoveLearner(model(urdf), reference, T, PAYLOAD_KG, OFFSET_M)
    residuals, steps = learn(arm, learner, steps=2)
    assert any("URDF's limits" in s.message for s in steps), [s.message for s in steps]
    # Bumps a limit holds change the step, not what the sensor resolves:
    # the floor was read through the held operator and came out 0.
    assert all(s.floor_mm > 0.0 for s in steps), [s.floor_mm for s in steps]
    assert np.all(np.abs(np.diff(learner.command_rad, axis=0)).max(axis=0) / T <= 1.002 * peak)
    assert residuals[-1] < residuals[0] / 5.0, residuals


def _refusal_cases():
    def other_command(learner, arm):
        command = learner.command_rad.copy()
        command[-300:, 0] += 1e-4
        return recorded(arm, command, 5)

    def no_readings(learner, arm):
        command = learner.command_rad
        return vc.Recording(0, command[0], command, T, PAYLOAD_KG, joint_angles_rad=command,
                            joint_angles_sample_time_s=T)

    def other_payload(learner, arm):
        return recorded(arm, learner.command_rad, 5, payload_kg=3.0)

    def two_axis_readings(learner, arm):
        good = recorded(arm, learner.command_rad, 5)
        return vc.Recording(0, good.pose_rad, good.command_rad, T, PAYLOAD_KG,
                            tool_acceleration_m_s2=good.tool_acceleration_m_s2[:, :2],
                            tool_acceleration_sample_time_s=READING_PERIOD_S)

    def shorter(learner, arm):
        command = learner.command_rad[:-10]
        return recorded(arm, command, 5)

    return {"a recording of another command": (other_command, "command_rad is not the command given"),
            "a recording without readings": (no_readings, "holds no accelerometer readings"),
            "another payload": (other_payload, "payload_kg is 3 kg; every trial carries 1.5 kg"),
            "readings of two axes": (two_axis_readings, r"tool_acceleration_m_s2 must be \[readings, 3\]"),
            "a command of another shape": (shorter,
                                           r"command_rad has shape \(2291, 6\); the command given has \(2301, 6\)")}


REFUSALS = _refusal_cases()


@pytest.fixture(scope="module")
def one_trial_learner(arm):
    """A learner that has taken one trial (each refusal leaves it so)."""
    learner = MoveLearner(model(), quintic("short reach"), T, PAYLOAD_KG, OFFSET_M)
    learner.record(recorded(arm, learner.command_rad, 0))
    return learner


# The fault: a trial that is not a play of the command given, taken as one
# (or half taken: the learner changed before the refusal).
@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_a_bad_trial_is_refused_naming_it_before_the_learner_changes(arm, one_trial_learner, name):
    make, message = REFUSALS[name]
    learner = one_trial_learner
    before, steps = learner.command_rad.copy(), list(learner.steps)
    with pytest.raises(ValueError, match=r"recordings\[0\] " + message):
        learner.record(make(learner, arm))
    np.testing.assert_array_equal(learner.command_rad, before)
    assert learner.steps == steps


def _bad_references():
    reference = quintic("short reach")
    outside = reference.copy()
    outside[:, 2] += 1.5
    return {"five joints": (reference[:, :5], "reference_rad must be finite, \\[samples, 6\\]"),
            "no rest after the move": (reference[:1200], "must rest for window_s = 0.75 s after the move"),
            "past a position limit": (outside, "leaves the URDF's position limits of joint 2"),
            "still": (np.tile(reference[0], (3000, 1)), "reference_rad does not move"),
            "refit neither True, False nor None": (reference, "refit must be True, False or None; got 'yes'",
                                                   {"refit": "yes"}),
            "quick neither True nor False": (reference, "quick must be True or False; got 1", {"quick": 1})}


BAD_REFERENCES = _bad_references()


# The fault: a reference (or an option) the learner cannot learn with
# taken, to fail later in a step.
@pytest.mark.parametrize("name", sorted(BAD_REFERENCES))
def test_a_bad_reference_is_refused_naming_it(name):
    reference, message, *options = BAD_REFERENCES[name]
    with pytest.raises(ValueError, match=message):
        MoveLearner(model(), reference, T, PAYLOAD_KG, OFFSET_M, **(options[0] if options else {}))


def _refit_from_model(factor, quick):
    """The springs refitted from a model whose stiffness is `factor` times
    the arm's, to one play of the short reach: the estimate's stiffness
    scale times `factor` (1: the arm's) and hardening shift."""
    arm = vc.ElasticArm(stiffness_nm_rad=UR5_K, payload_kg=PAYLOAD_KG, hardening_rad2=HARDENING_RAD2)
    learner = MoveLearner(ArmModel(vc.example_ur5_urdf(), UR5_K * factor, UR5_D), quintic("short reach"), T,
                          PAYLOAD_KG, OFFSET_M)
    readings, period, noise = learner._checked_recordings(recorded(arm, learner.command_rad, 3))
    span = slice(int(np.ceil(learner._shaping_index * T / period - 1e-9)), len(readings))
    estimate = refit_springs(learner._model_arm, learner.arm_model.stiffness_nm_rad, learner.arm_model.hardening_rad2,
                             SpringEstimate.prior(6), learner.command_rad, T, readings, period, OFFSET_M, span, noise,
                             quick, slice(span.start, learner._window_rows(period).stop))
    return estimate.stiffness_scale * factor, estimate.hardening_shift_rad2


# The fault: the quick refit's start, judged on every other reading over the
# window only, picking a slipped cycle (or its runs, started at the rest
# before the move, read at the wrong rows): from a model 20 % off, a cycle
# slips within a few of them, and the refit ends on springs far from the
# arm's.
@pytest.mark.parametrize("factor", [1.2, 0.8], ids=["model 20 % stiff", "model 20 % soft"])
def test_the_quick_refit_finds_the_arms_springs_from_a_model_20_percent_off(factor):
    scale, hardening = _refit_from_model(factor, quick=True)
    np.testing.assert_allclose(scale, 1.0, rtol=0.01)
    assert hardening == pytest.approx(HARDENING_RAD2, rel=0.05)


# The fault: the quick learner's shortcuts changing its step: the operator
# taken from the refit's tangent run at other rows or other columns than
# its own run's, or its runs started or ended where the window's readings
# or the tool point's samples are not what they were. On a model of springs
# alone (refitted, the operator from the refit's run) and on one with a
# servo and a soft zone (not refitted, its own run cut to the window).
@pytest.mark.parametrize("effects", [False, True], ids=["springs alone", "servo and soft zone"])
def test_the_quick_learner_steps_as_the_full_one(arm, effects):
    joint_effects = vc.JointEffects(
        servo_bandwidth_hz=np.full(6, 30.0), servo_damping_ratio=np.full(6, 0.7),
        rotor_inertia_kgm2=10.0 * UR5_K / (2 * np.pi * 30.0) ** 2, servo_integral_ratio=np.zeros(6),
        soft_zone_ratio=np.full(6, 0.5), soft_zone_width_rad=np.full(6, 0.002)) if effects else None
    arm_model = ArmModel(vc.example_ur5_urdf(), UR5_K * MODEL_STIFFNESS_FACTOR, UR5_D, effects=joint_effects)
    steps = []
    for quick in (True, False):
        learner = MoveLearner(arm_model, quintic("short reach"), T, PAYLOAD_KG, OFFSET_M, quick=quick)
        reference = learner.command_rad
        learner.record(recorded(arm, reference, 0))
        steps.append((learner.command_rad - reference, learner.steps[-1]))
    (fast, fast_step), (full, full_step) = steps
    assert np.linalg.norm(fast - full) < 0.01 * np.linalg.norm(full), (np.abs(fast - full).max(), np.abs(full).max())
    assert fast_step.floor_mm == pytest.approx(full_step.floor_mm, rel=0.01)
    np.testing.assert_allclose(fast_step.stiffness_scale, full_step.stiffness_scale, rtol=1e-3)


def _cut_cases():
    """(command [samples, 6], command directions, first reading, the latest
    sample the run may start at) for `model_run`."""
    reference = quintic("short reach")
    moving = int(np.flatnonzero(np.any(np.diff(reference, axis=0) != 0.0, axis=1))[0])
    bump = np.zeros(len(reference))
    bump[moving + 50:moving + 150] = np.sin(np.linspace(0.0, np.pi, 100)) ** 2
    early = np.zeros(len(reference))
    early[40:80] = 1.0
    window = int(round(1.2 / READING_PERIOD_S))
    return {"a rest that ends with the move": (reference, [(1, bump)], window, moving),
            "a direction that moves in the rest": (reference, [(1, early)], window, 40),
            "a first reading between two samples": (reference, [(1, bump)], 50, 62)}


CUTS = _cut_cases()


# The fault: a run started where the command or a direction does not rest,
# or between readings, or read at the wrong rows: its readings and
# sensitivities differ from the whole run's by far more than the
# integration's own error (the ringing's phase shifted, a bump cut).
@pytest.mark.parametrize("name", sorted(CUTS))
def test_a_run_from_the_rest_before_the_move_agrees_with_the_whole_run(name):
    command, directions, first_reading, latest = CUTS[name]
    model_arm = MoveLearner(model(), command, T, PAYLOAD_KG, OFFSET_M)._model_arm(UR5_K, np.zeros(6))
    runs = [model_run(model_arm, command, T, READING_PERIOD_S, OFFSET_M, first, None, [("stiffness", 2)], directions)
            for first in (0, first_reading)]
    whole, cut = runs
    assert whole.first_sample == 0 and cut.first_sample <= latest
    assert cut.first_sample * T == pytest.approx(cut.first_reading * READING_PERIOD_S, abs=1e-12)
    rows = slice(max(first_reading, cut.first_reading), len(whole.readings_m_s2))
    # Relative to the whole run's: a run started a sample into the move is
    # off by 8e-4 in its readings and 6e-3 in their sensitivities; where a
    # reading falls between samples the partial steps differ by 1e-4 and
    # 5e-4.
    for name_, within in (("readings_m_s2", 3e-4), ("accelerometer_sensitivity", 2e-3)):
        a, b = (run.rows(getattr(run, name_), rows) for run in runs)
        assert np.linalg.norm(b - a) <= within * np.linalg.norm(a), name_
    np.testing.assert_allclose(cut.tool_position_sensitivity, whole.tool_position_sensitivity[cut.first_sample:],
                               atol=1e-6 * np.abs(whole.tool_position_sensitivity).max())


# The fault: the grid's runs stepping more samples at a time than the
# model's fastest mode allows (its frequency taken in Hz for rad/s, or not
# the stiffest start's): their readings slip off the model's and the grid
# picks its start on an integration error. A model 30 times stiffer rings
# five times faster and must step every sample.
@pytest.mark.parametrize("stiffer, coarser", [(1.0, True), (30.0, False)],
                         ids=["the UR5's springs", "30 times stiffer"])
def test_the_grids_runs_step_as_coarsely_as_the_model_allows_and_no_more(stiffer, coarser):
    reference = quintic("short reach")
    arm_model = ArmModel(vc.example_ur5_urdf(), UR5_K * stiffer, UR5_D)
    stride = grid_stride(arm_model, reference[[0, -1]], PAYLOAD_KG, np.zeros(3), T)
    assert (stride > 1) == coarser, stride
    model_arm = MoveLearner(arm_model, reference, T, PAYLOAD_KG, OFFSET_M)._model_arm(UR5_K * stiffer * 1.25,
                                                                                      np.zeros(6))
    fine, coarse = (model_run(model_arm, reference, T, READING_PERIOD_S, OFFSET_M, stride=k).readings_m_s2
                    for k in (1, stride))
    count = min(len(fine), len(coarse))
    assert np.linalg.norm(coarse[:count] - fine[:count]) < 0.01 * np.linalg.norm(fine[:count] - fine[:count].mean(0))
