"""The arm's model fitted to what it does in recorded moves (output error),
together with the modes its steps showed.

The modal fit (`model_identification`) sees the arm through small steps at
rest: the springs near their static stretch, the motor still. What matters
to a command is how the arm moves under it, and a move shows what the steps
cannot: a spring's law at the deflections a move's own inertia gives it
(the base joint of a UR5 deflects 38 mrad in the main job's move, a step
at most 5), the bodies that load it, the sensor where it really sits. So
the model's simulated accelerometer is fitted to the recorded one over
every recorded move (the plan's swings, `swings`), sample by sample,
while the identified modes keep their place in the same least squares:

- each move's residual is the simulated readings less the recorded ones,
  over the readings' noise (measured at rest before the move), raised to
  the model's scatter on that move where the fit cannot bring it down to
  the noise (estimated from the fit's own residual and applied once, as
  the modal fit's floor is), so that no recording counts for more than the
  model can match;
- the modal residuals and the priors are `model_identification`'s;
- the accelerometer's own errors are fitted as linear terms of its
  readings: a constant bias, and where it sits (its readings at an offset
  r are the tool frame's plus α × r + ω × (ω × r)), about what each
  recording states, with priors of `SENSOR_BIAS_PRIOR_M_S2` and
  `SENSOR_OFFSET_PRIOR_M`;
- a joint's hardening is held, by its prior, near the shared hardening the
  modal fit found, as far as the moves do not stretch that joint's spring
  (a 30 % stiffening at the largest deflection the moves and the poses give
  it is one standard deviation), so that a joint the moves hardly load
  keeps the common law rather than any value at all.

Where springs and bodies cannot follow the swings to their noise, the fit
may add what a real joint has beyond them (`move_effects`: a motor servo,
link friction, a spring soft about zero), kept only where the swings, each
left out in turn, are predicted better (`fit_moves_choosing_effects`).
Those effects also blur the steps: a spring soft about zero shows its
reduced stiffness there, a joint friction holds shows none, and the modal
fit can be many times off on such joints. Springs fitted to the swings
from there can end in a wrong valley (the sensor's offset trading against
a spring), and every effect would start from it; so they are fitted from
each joint's stiffness scanned on the swings as well, and the fit that
predicts the accelerometer's readings better held out is kept.

Where a recording holds the motors' encoders, their angles are fitted too,
each over its own noise (measured at rest, never below
`ENCODER_FLOOR_RAD`) and the model's scatter on it: with a motor servo,
they show the loop's error, the servo's own response to the springs'
torque, which the accelerometer sees only through the links.

The Jacobian of the moves' readings is the tangent run of the model's
elastic arm (`ElasticJointArm.simulate_tangent`: one pass gives every
direction), carried to the fit's parameters by the chain rule (the bodies'
inertial parameters by differences of pinocchio's own, which are cheap);
the modal part's is by differences, as in the modal fit.
"""

from dataclasses import dataclass, field, replace
import math

import numpy as np
from scipy.optimize import least_squares

from ..identify.blas_threads import one_blas_thread
from .arm_model import TOOL_FRAME
from .arm_model_file import BOUNDS
from .model_identification import (ADDED_MASS_PRIOR_KG, COM_PRIOR_M, FREQUENCY_SIGMA, MIN_FIT_SHARE, PairedMode, _Data,
                                   _Parameters)
from .mode_weights import relative_frequency_deviations
from .move_runs import run_side_by_side
from .move_effects import EFFECT_GROUPS, FRICTION_SIGN_VELOCITY_RAD_S, LOAD_FRICTION, EffectParameters, check_effects
from ..identify.sensor_signal import quantisation_rms, rest_noise_rms

# A joint's angle from a motor's encoder through its gear: a 17-bit encoder
# behind 100:1 reads 0.5 µrad steps at the joint.
ENCODER_FLOOR_RAD = 1e-6
# A MEMS accelerometer's bias is tens of milli-g; its place on a bracket is
# known to a centimetre or two.
SENSOR_BIAS_PRIOR_M_S2 = 0.5
SENSOR_OFFSET_PRIOR_M = 0.02
# The fit's trust region: from the modal model a move fit comes within a
# percent of its optimum in eight steps (each a tangent run of every move);
# the steps after that change the model by less than its deviations.
MAX_STEPS = 10
# The fits that add effects start from the springs' and take more steps:
# a soft zone's ratio and width lie along a curved valley of one offset
# (1 - r) w √π/2, where friction on the same joints trades against them,
# and ten steps stop midway along it. On a UR5 with a zone of 0.3 within
# 2 mrad, a 30 Hz servo and friction, with the swings at the unloaded pose
# (`swings`), ten steps left the elbow's zone at 0.47 within 2.7 mrad and
# a wrist's spring 4.3 times too stiff; 25 found the shoulder's and elbow's
# at 0.34 and 0.36 within 2.1 and 2.2 mrad, and that wrist's spring within
# 3 % (the swings' fit then takes twice as long).
EFFECTS_MAX_STEPS = 25
# Integration steps per command sample in the fit: at 1 kHz the arm's modes
# (below 40 Hz) are integrated to far below the sensor's noise.
STEPS_PER_SAMPLE = 1
# A move's scatter beyond its noise is estimated after this many solves.
_REWEIGHTINGS = 1
# Each group's file key, and how its bounds map to the fit's coordinates.
_FILE_BOUNDS = {"stiffness": ("joints.stiffness_nm_rad", math.log),
                "damping": ("joints.damping_nms_rad", lambda v: math.log(max(v, 1e-9))),
                "hardening": ("joints.hardening_rad2", float),
                "mass": ("bodies.mass_scale", math.log),
                "com": ("bodies.com_offset_m", lambda v: v / COM_PRIOR_M),
                "inertia": ("bodies.inertia_scale", math.log),
                "added_mass": ("bodies.added_mass_kg", lambda v: v / ADDED_MASS_PRIOR_KG)}
# The groups of the bodies' parameters (`model_identification`).
_BODY_GROUPS = ("mass", "com", "inertia", "added_mass")
# Effects are kept only where they predict held-out swings better than
# springs alone by more than this, as structures are chosen.
SIMPLER_EFFECTS_MARGIN = 0.1
# A model that describes the arm follows a move to its noise, and to a
# little more where its scatter is: beyond this, the arm does what it cannot.
UNMATCHED_RMS = 3.0
# The most a joint's own damper may damp its spring (see `_lightest_inertia`).
MAX_JOINT_DAMPING_RATIO = 0.5
# A damping ratio at rest 0.01 past the most a joint may have weighs as
# much as a residual of ten standard deviations.
OVERDAMPED_WEIGHT = 1e3
# Body parameters' differences (their units are a log-scale, cm or tens of
# grams: about one).
_BODY_STEP = 1e-6
# A springs-only fit to the swings is suspect where it puts the sensor
# further than its prior from where the recordings say (the offset trades
# against a joint's spring in one valley), or a joint's spring this many
# times off the modal fit's in either direction.
STIFFNESS_MOVED_FACTOR = 5.0
# The second start of the springs' fit: each joint's stiffness scanned on
# the swings from a sixteenth to sixteen times the modal fit's, by factors
# of two, then within √2 of the best. The steps see a soft zone's reduced
# stiffness on a joint at no stretch and a joint friction holds as locked:
# a start that far off leaves the least squares in another valley.
SCAN_FACTORS = (2.0 ** np.arange(-4.0, 5.0), 2.0 ** np.array([-0.5, 0.5]))
# A joint's scanned stiffness moves only where it lowers the swings' misfit
# by more than this share: a spring the swings hardly see keeps the modal
# fit's rather than the scan's edge.
SCAN_MIN_GAIN = 0.01


@dataclass(frozen=True)
class MoveRecording:
    """A recorded move as the fit reads it: its command, the accelerometer's
    readings, where the sensor was stated to sit, the payload, and the
    readings' noise RMS; where the recording has them, the motors'
    encoders at the command's samples and their noise RMS, rad."""

    name: str
    command_rad: np.ndarray
    sample_time_s: float
    readings_m_s2: np.ndarray
    reading_period_s: float
    offset_m: np.ndarray
    payload_kg: float
    payload_com_m: np.ndarray
    noise_m_s2: float
    motor_angles_rad: np.ndarray = None
    encoder_noise_rad: float = None

    @classmethod
    def from_recording(cls, recording):
        """A recording with an accelerometer; its noise from the rest before
        its command moves (never below its quantiser's q / √12)."""
        readings = np.asarray(recording.tool_acceleration_m_s2, dtype=float)
        period = float(recording.tool_acceleration_sample_time_s)
        command = np.asarray(recording.command_rad, dtype=float)
        moving = np.flatnonzero(np.any(command != command[0], axis=1))
        rest_s = (moving[0] - 1) * recording.command_sample_time_s if len(moving) else len(command) * period
        noise = rest_noise_rms(readings, period, rest_s)
        floor = quantisation_rms(readings)
        noise = floor if not math.isfinite(noise) else max(noise, floor)
        offset = np.zeros(3) if recording.accelerometer_offset_m is None else np.asarray(
            recording.accelerometer_offset_m, dtype=float)
        com = np.zeros(3) if recording.payload_com_m is None else np.asarray(recording.payload_com_m, dtype=float)
        motors, encoder_noise = None, None
        if recording.motor_angles_rad is not None:
            motors = _at_command_samples(np.asarray(recording.motor_angles_rad, dtype=float),
                                         float(recording.motor_angles_sample_time_s),
                                         float(recording.command_sample_time_s))
            at_rest = rest_noise_rms(motors, recording.command_sample_time_s, rest_s)
            encoder_noise = max(ENCODER_FLOOR_RAD, quantisation_rms(motors), 0.0 if math.isnan(at_rest) else at_rest)
        return cls(recording.path or "recording", command, float(recording.command_sample_time_s), readings, period,
                   offset, float(recording.payload_kg), com, max(noise, 1e-6), motors, encoder_noise)


def _at_command_samples(motor_angles_rad, period_s, sample_time_s):
    """Encoder readings at the command's samples: as they are at the
    command's period, else interpolated linearly within their span."""
    if period_s == sample_time_s:
        return motor_angles_rad
    span_s = (len(motor_angles_rad) - 1) * period_s
    times = np.arange(int(math.floor(span_s / sample_time_s + 1e-9)) + 1) * sample_time_s
    recorded = np.arange(len(motor_angles_rad)) * period_s
    return np.column_stack([np.interp(times, recorded, column) for column in motor_angles_rad.T])


def native_model(model):
    """The keys `_shaper_core` takes for an `ArmModel` given in code."""
    return {"urdf_path": model.urdf_path, "stiffness_nm_rad": model.stiffness_nm_rad,
            "damping_nms_rad": model.damping_nms_rad, "hardening_rad2": model.hardening_rad2,
            "mass_scale": model.mass_scale, "com_offset_m": model.com_offset_m, "inertia_scale": model.inertia_scale,
            "added_mass_kg": model.added_mass_kg, "added_mass_offset_m": model.added_mass_offset_m,
            **_selection(model), **(model.effects.fields() if model.effects else {})}


def _selection(model):
    """The held joints and the tool, where the model has them: a model of
    every joint with the tool "tool0" is given as before them, for the C++
    model's own default tool."""
    selection = {"held_joints": dict(model.held_joints)} if model.held_joints else {}
    if model.tool_frame != TOOL_FRAME:
        selection["tool_frame"] = model.tool_frame
    return selection


def elastic_arm(model, payload_kg, payload_com_m=np.zeros(3)):
    """The model's own elastic arm carrying a payload (`_shaper_core`), as
    the fit integrates it at `STEPS_PER_SAMPLE`: friction's sign smoothed
    over `FRICTION_SIGN_VELOCITY_RAD_S` at least, where the model's turns
    over more sharply than a 1 ms step resolves; its Coulomb friction that
    of the arm carrying the payload (`JointEffects.at_payload`)."""
    import _shaper_core

    dynamics = _shaper_core.arm_model_dynamics(arm_model=native_model(model), payload_kg=payload_kg,
                                               payload_com_m=payload_com_m)
    arguments = model.effects.arguments(payload_kg) if model.effects else {}
    if "coulomb_velocity_rad_s" in arguments:
        arguments["coulomb_velocity_rad_s"] = max(arguments["coulomb_velocity_rad_s"], FRICTION_SIGN_VELOCITY_RAD_S)
    return _shaper_core.ElasticJointArm(dynamics, model.stiffness_nm_rad, model.damping_nms_rad,
                                        model.hardening_rad2, **arguments)


def body_parameters(model):
    """pinocchio's dynamic parameters of every joint's moving body of
    `model` (no payload), [joints, 10]: the coordinates the tangent run
    differentiates the bodies in."""
    rigid = model.rigid(0.0)
    return np.array([rigid.model.inertias[j + 1].toDynamicParameters() for j in range(model.joint_count)])


@dataclass(frozen=True)
class MoveFitResult:
    """The model fitted to the moves and the modes. `sensor_bias_m_s2` and
    `sensor_offset_m` the accelerometer's errors found (the offset about
    what each recording states); `move_rms` each move's residual RMS over
    its noise; `move_scatter` the scale each move's noise was raised to;
    `standard_deviations` per group as `ModelFit`'s; `cost` the weighted
    sum of squares; `pairs` the identified modes paired with the fitted
    model's (the modal fit's pairing), as `ModelFit.pairs`."""

    model: object
    free: tuple
    sensor_bias_m_s2: np.ndarray
    sensor_offset_m: np.ndarray
    move_rms: dict
    move_scatter: dict
    standard_deviations: dict
    cost: float
    steps: int
    residuals: np.ndarray = field(default=None, repr=False)
    jacobian: np.ndarray = field(default=None, repr=False)
    # Rows of each move in `residuals`, and of the modal part and priors.
    move_rows: dict = field(default=None, repr=False)
    covariance: np.ndarray = field(default=None, repr=False)
    pairs: tuple = ()
    # The effects fitted (`move_effects`), and their parameters' standard
    # deviations by `JointEffects` field.
    effects: tuple = ()
    effect_deviations: dict = field(default_factory=dict)
    # The held-out errors of the fits this one was chosen from, by name.
    compared: dict = field(default_factory=dict)
    # Moves with the motors' encoders: their residual RMS over the encoders'
    # noise, the scale that noise was raised to, and their rows.
    encoder_rms: dict = field(default_factory=dict)
    encoder_scatter: dict = field(default_factory=dict)
    encoder_rows: dict = field(default_factory=dict, repr=False)
    # The springs-only fits from each start, by start: their held-out error
    # on the accelerometer's readings (empty where one start was fitted).
    starts: dict = field(default_factory=dict)
    # What makes the springs-only fit the effects started from suspect
    # (`springs_warnings`), one sentence each.
    springs_warnings: tuple = ()

    @property
    def unmatched(self):
        """The moves the model cannot follow: those whose residual RMS is
        more than `UNMATCHED_RMS` times their noise, a sign of effects the
        model lacks (a servo, friction, another spring law)."""
        return tuple(name for name, rms in self.move_rms.items() if rms > UNMATCHED_RMS)

    @property
    def frequency_errors(self):
        """Each paired mode's relative frequency error, model over
        measured, less one."""
        return np.array([pair.frequency_error for pair in self.pairs])

    def held_out_error(self):
        """How well a fit without each move would predict it: the RMS of
        its residual over its noise after one Gauss-Newton step of the
        least squares without its rows from this fit's parameters (near the
        optimum, what a refit converges to), averaged over the moves; the
        model's structures are compared by it."""
        return float(np.mean([error for errors in self.held_out_errors().values() for error in errors]))

    def held_out_reading_error(self):
        """`held_out_error` of the accelerometer's readings alone: with a
        servo that lags, no springs-only model explains the encoders, whose
        error then hides how well the springs follow the readings."""
        return float(np.mean([errors[0] for errors in self.held_out_errors().values()]))

    def held_out_errors(self):
        """Per move, by name, the held-out error of each of its channels
        (its readings', then its encoders' where it has them), as
        `held_out_error` averages them."""
        jacobian, residuals = self.jacobian, self.residuals
        normal = jacobian.T @ jacobian
        gradient = jacobian.T @ residuals
        errors = {}
        for name, rows in self.move_rows.items():
            # A move is left out whole, its encoders with its readings; each
            # channel's error counts as one.
            channels = [(rows, self.move_scatter[name])]
            if name in self.encoder_rows:
                channels.append((self.encoder_rows[name], self.encoder_scatter[name]))
            held = np.concatenate([np.arange(len(residuals))[part] for part, _ in channels])
            held_j, held_r = jacobian[held], residuals[held]
            step = -np.linalg.lstsq(normal - held_j.T @ held_j, gradient - held_j.T @ held_r, rcond=None)[0]
            errors[name] = [math.sqrt(float(np.mean((residuals[part] + jacobian[part] @ step) ** 2))) * scatter
                            for part, scatter in channels]
        return errors


class _MoveProblem:
    """The joint least squares of the modes and the moves."""

    # Whether each solve after the first sizes the servo's rotor again
    # (`move_effects.EffectParameters.size_rotor`).
    resize_rotor = False
    # Coulomb growths' rows of the chain (`_joint_directions`).
    per_kg = ()

    def __init__(self, modal_fit, observations, moves, free, weighting, effects=(), rotor_stiffness_nm_rad=None,
                 resize_rotor=True):
        self.moves = list(moves)
        self.resize_rotor = resize_rotor
        deviations = None
        if weighting == "noise":
            deviations = [relative_frequency_deviations(o, FREQUENCY_SIGMA) for o in observations]
        self.data = _Data(observations, MIN_FIT_SHARE, deviations)
        self.data.floor = modal_fit.model_error_floor
        self.pairs = [[] for _ in observations]
        for pair in modal_fit.pairs:
            self.pairs[pair.observation].append((pair.mode, pair.rank))
        start = _shared_hardening(modal_fit.model)
        self.parameters = _Parameters(start, free, self._largest_deflections(start, observations))
        # A joint's hardening is held near the one the start shares.
        self.prior_center = self.parameters.vector(start)
        # A servo's rotor is sized on the springs it drives: those of the
        # move fit it starts from where there is one (the modal fit's see a
        # servo's loop in series with each spring, softer by up to half),
        # and again before each later solve (`size_rotor`).
        self.effects = EffectParameters(effects, start.stiffness_nm_rad if rotor_stiffness_nm_rad is None
                                        else rotor_stiffness_nm_rad)
        # The vector: the model's groups, the effects', the sensor's errors.
        self.base = self.parameters.size
        self.modelled = self.base + self.effects.size
        self.size = self.modelled + 6
        self.scatter = np.ones(len(self.moves))
        self.encoder_scatter = np.ones(len(self.moves))
        self.body_slices = [self.parameters.slices[g] for g in _BODY_GROUPS if g in self.parameters.slices]
        self.lightest_inertia = _lightest_inertia(start, observations)
        self.max_damping_nms_rad = 2.0 * MAX_JOINT_DAMPING_RATIO * np.sqrt(start.stiffness_nm_rad
                                                                            * self.lightest_inertia)

    def _largest_deflections(self, model, observations):
        """Per joint, the largest spring deflection the moves (simulated on
        the start model) and the poses' static loads give it."""
        largest = np.zeros(model.joint_count)
        runs = run_side_by_side(lambda move: elastic_arm(model, move.payload_kg, move.payload_com_m).simulate(
            move.command_rad, move.sample_time_s, STEPS_PER_SAMPLE), self.moves)
        for move, run in zip(self.moves, runs):
            largest = np.maximum(largest, np.abs(move.command_rad - np.array(run.link_angles_rad)).max(axis=0))
        for o in observations:
            rigid = model.rigid(o.payload_kg)
            largest = np.maximum(largest, np.abs(o.pose_rad - rigid.equilibrium(o.pose_rad)))
        return largest

    def size_rotor(self, x):
        """Sizes the servo's rotor from the stiffness and bandwidth of `x`
        where this problem resizes it; whether it changed by more than 5 %."""
        if not self.resize_rotor or "servo" not in self.effects.groups:
            return False
        before = self.effects.rotor_inertia_kgm2
        model = self.model(x)
        self.effects.size_rotor(model.stiffness_nm_rad, model.effects.servo_bandwidth_hz)
        return not np.allclose(self.effects.rotor_inertia_kgm2, before, rtol=0.05)

    def scanned_model(self):
        """The start's model with each joint's stiffness scanned on the
        swings (`SCAN_FACTORS`, joint by joint, each kept where it lowers
        the readings' misfit by more than `SCAN_MIN_GAIN`), its damping
        scaled to keep its ratio, from the start's hardening and from
        linear springs, whichever scan ends nearer the swings; the sensor
        where the recordings say, its bias the mean misfit. A model the arm
        cannot play counts as no better.

        Steps at loads that differ see a spring soft about zero stiffen,
        and the modal fit's shared hardening (thousands /rad²) then
        stiffens a swing's deflection several times, where the scan would
        make up for it with a softer spring; where the springs do harden,
        linear ones are the worse start."""
        model = self.model(self.x0())
        scans = [self._scanned(model)]
        if np.any(model.hardening_rad2 > 0.0):
            scans.append(self._scanned(model.with_parameters(hardening_rad2=np.zeros(model.joint_count))))
        return min(scans, key=lambda scan: scan[1])[0]

    def _scanned(self, model):
        """`model` with its stiffness scanned (`scanned_model`), and its
        readings' misfit."""
        low, high = self.bounds()
        part = self.parameters.slices["stiffness"]
        k_low, k_high = np.exp(low[part]), np.exp(high[part])
        d_high = self.max_damping_nms_rad
        stiffness, damping = model.stiffness_nm_rad.copy(), model.damping_nms_rad.copy()
        best = self._readings_misfit(model)
        for factors in SCAN_FACTORS:
            for j in range(model.joint_count):
                chosen, least = 1.0, (1.0 - SCAN_MIN_GAIN) * best
                for factor in factors:
                    k, d = stiffness.copy(), damping.copy()
                    k[j] = np.clip(k[j] * factor, k_low[j], k_high[j])
                    d[j] = min(d[j] * math.sqrt(k[j] / stiffness[j]), d_high[j])
                    misfit = self._readings_misfit(model.with_parameters(stiffness_nm_rad=k, damping_nms_rad=d))
                    if misfit < least:
                        chosen, least, trial = factor, misfit, (k, d)
                if chosen != 1.0:
                    (stiffness, damping), best = trial, least
        return model.with_parameters(stiffness_nm_rad=stiffness, damping_nms_rad=damping), best

    def _readings_misfit(self, model):
        """The sum of squares of every swing's readings over their noise,
        simulated on `model` with the sensor where the recordings say and
        a bias of their mean misfit; infinite where the arm cannot play."""
        parts = []
        try:
            for _, move, run in self._played(model, np.zeros(3)):
                readings = np.array(run.accelerometer_m_s2)
                count = min(len(readings), len(move.readings_m_s2))
                parts.append(((readings[:count] - move.readings_m_s2[:count]) / move.noise_m_s2, move.noise_m_s2))
        except (ValueError, RuntimeError):
            return math.inf
        if not all(np.all(np.isfinite(residual)) for residual, _ in parts):
            return math.inf
        # The bias that least squares every reading, each over its noise.
        weight = sum(len(residual) / noise ** 2 for residual, noise in parts)
        bias = -sum(residual.sum(axis=0) / noise for residual, noise in parts) / weight
        return float(sum(np.sum((residual + bias / noise) ** 2) for residual, noise in parts))

    def _played(self, model, offset_m, **directions):
        """Each move played on `model`'s arm at the move's payload (one arm
        per payload), the accelerometer `offset_m` beyond where the move
        says, the moves side by side (`move_runs`): (index, move, run) in
        the moves' order, the run a tangent one in `directions` where they
        are given."""
        arms = {}
        for move in self.moves:
            key = (move.payload_kg, tuple(move.payload_com_m))
            if key not in arms:
                arms[key] = elastic_arm(model, *key)

        def play(move):
            arm = arms[(move.payload_kg, tuple(move.payload_com_m))]
            run = arm.simulate_tangent if directions else arm.simulate
            return run(move.command_rad, move.sample_time_s, STEPS_PER_SAMPLE,
                       accelerometer_sample_time_s=move.reading_period_s,
                       accelerometer_offset_m=move.offset_m + offset_m, **directions)

        runs = run_side_by_side(play, self.moves)
        return [(m, move, run) for m, (move, run) in enumerate(zip(self.moves, runs))]

    def model(self, x):
        model = self.parameters.model(x[:self.base])
        if not self.effects.groups:
            return model
        return model.with_parameters(effects=self.effects.effects(x[self.base:self.modelled]))

    def sensor(self, x):
        tail = x[self.modelled:]
        return tail[:3] * SENSOR_BIAS_PRIOR_M_S2, tail[3:] * SENSOR_OFFSET_PRIOR_M

    def x0(self, start=None):
        """The start: the modal fit's model (its damping within
        `_lightest_inertia`), or the model and sensor of the `MoveFitResult`
        `start`; the effects at their priors' centres, or where `start`'s
        model has them."""
        low, high = self.bounds()
        base, sensor, effects = self.prior_center, np.zeros(6), self.effects.start()
        if start is not None:
            base = self.parameters.vector(start.model)
            sensor = np.concatenate([start.sensor_bias_m_s2 / SENSOR_BIAS_PRIOR_M_S2,
                                     start.sensor_offset_m / SENSOR_OFFSET_PRIOR_M])
            # A start with effects (a fit this one refines) starts them
            # where it ended.
            effects = self.effects.vector(start.model.effects)
        return np.clip(np.concatenate([base, effects, sensor]), low, high)

    def bounds(self):
        """The parameters within what an arm-model file holds
        (`arm_model_file.BOUNDS`), so that the fitted model is always one
        to write; the sensor's errors unbounded."""
        low, high = self.parameters.bounds()
        for group, (key, to_x) in _FILE_BOUNDS.items():
            if group in self.parameters.slices:
                part = self.parameters.slices[group]
                lower, upper = BOUNDS[key]
                scale = self.parameters.hardening_scale if group == "hardening" else 1.0
                low[part] = np.maximum(low[part], to_x(lower) / scale)
                high[part] = to_x(upper) / scale
        if "damping" in self.parameters.slices:
            part = self.parameters.slices["damping"]
            high[part] = np.minimum(high[part], np.log(self.max_damping_nms_rad))
            low[part] = np.minimum(low[part], high[part] - 1e-9)
        effect_low, effect_high = self.effects.bounds()
        return (np.concatenate([low, effect_low, np.full(6, -np.inf)]),
                np.concatenate([high, effect_high, np.full(6, np.inf)]))

    def modal_part(self, x):
        """The modal residuals and every prior, scaled as the modal fit
        scales them; a model too soft to carry the arm is as far off as can
        be."""
        p = x[:self.base]
        model = self.model(x)
        try:
            modes = self.data.model_modes(model, amplitudes=False)
            frequency, damping = self.data.residuals(modes, self.pairs)
        except ValueError:
            return None
        return np.concatenate([frequency, damping, self.parameters.priors(p) - self.parameters.priors(
            self.prior_center) * self._centred(), self._overdamped(model),
                               self.effects.priors(x[self.base:self.modelled]), x[self.modelled:]])

    def _overdamped(self, model):
        """With a soft zone, how far each joint's damping rings its spring
        at rest (r K, stretch zero) past `MAX_JOINT_DAMPING_RATIO` on its
        lightest inertia, steeply weighted: the bound on the damping alone
        holds only for the stiffness K."""
        if "soft_zone" not in self.effects.groups:
            return np.zeros(0)
        ratio = model.damping_nms_rad / (2.0 * np.sqrt(model.effects.soft_zone_ratio * model.stiffness_nm_rad
                                                        * self.lightest_inertia))
        return OVERDAMPED_WEIGHT * np.maximum(ratio - MAX_JOINT_DAMPING_RATIO, 0.0)

    def _centred(self):
        """1 for the priors held about the start (the hardening), 0 for
        those held about zero, in `_Parameters.priors`'s order."""
        marks = []
        for group in ("hardening", "common_hardening", "mass", "com", "inertia", "added_mass"):
            if group in self.parameters.slices:
                size = self.parameters.slices[group].stop - self.parameters.slices[group].start
                marks.append(np.full(size, 1.0 if group == "hardening" else 0.0))
        return np.concatenate(marks) if marks else np.zeros(0)

    def rescaled(self, residuals):
        """Each move's scatter, and its encoders', that `residuals` (of the
        current weighting) show: its noise raised to the residual's RMS,
        never below the noise itself."""
        rms, encoder_rms = _move_rms(self, residuals)
        return np.maximum(1.0, self.scatter * rms), np.maximum(1.0, self.encoder_scatter * encoder_rms)

    def residual(self, x):
        """The modal part and every move's weighted residual; None for a
        model the elastic arm cannot play (no static equilibrium, or a run
        that diverges): as far off as can be."""
        modal = self.modal_part(x)
        if modal is None:
            return None
        try:
            return self._residual(x, modal)
        except (ValueError, RuntimeError):
            return None

    def _residual(self, x, modal):
        model = self.model(x)
        bias, offset = self.sensor(x)
        parts = [modal]
        for m, move, run in self._played(model, offset):
            readings = np.array(run.accelerometer_m_s2)
            count = min(len(readings), len(move.readings_m_s2))
            parts.append(((readings[:count] + bias - move.readings_m_s2[:count])
                          / (move.noise_m_s2 * self.scatter[m])).ravel())
            if move.motor_angles_rad is not None:
                count = _encoder_count(move)
                parts.append(((np.array(run.motor_angles_rad)[:count] - move.motor_angles_rad[:count])
                              / (move.encoder_noise_rad * self.encoder_scatter[m])).ravel())
        return np.concatenate(parts)

    def jacobian(self, x):
        """The residuals' Jacobian: the modal part by forward differences,
        the moves' by their tangent runs."""
        return np.vstack([self._modal_jacobian(x)] + self._move_jacobian(x))

    def _modal_jacobian(self, x):
        """The modal part's rows of the Jacobian."""
        at = self.modal_part(x)
        modal = np.zeros((len(at), self.size))
        # The effects' coordinates that leave the modes as they are, and
        # the sensor's, enter the modal part by their priors alone.
        tail = len(at) - self.effects.size - 6
        modal[np.arange(tail, len(at)), np.arange(self.base, self.size)] = np.concatenate(
            [self.effects.prior_slopes(), np.ones(6)])
        for k in np.concatenate([np.arange(self.base), self.base + self.effects.in_modes()]):
            h = 1e-4 * max(1.0, abs(x[k]))
            trial = x.copy()
            trial[k] += h
            moved = self.modal_part(trial)
            modal[:, k] = 0.0 if moved is None else (moved - at) / h
        return modal

    def _move_jacobian(self, x):
        """The moves' rows of the Jacobian, a block per move and channel,
        from each move's tangent run."""
        model = self.model(x)
        bias, offset = self.sensor(x)
        joints, chain = self._joint_directions(x)
        bodies = self._body_chain(x)
        body_list = sorted({j for j in range(model.joint_count)}) if bodies is not None else []
        blocks = []
        for m, move, tangent in self._played(model, offset, joint_parameters=joints, body_inertias=body_list):
            readings = len(np.array(tangent.run.accelerometer_m_s2))
            count = min(readings, len(move.readings_m_s2))
            chain_m = self._chain_at(chain, move.payload_kg)
            block = self._parameter_block(np.array(tangent.accelerometer_sensitivity)[:3 * count], len(joints), chain_m,
                                          bodies, len(body_list))
            # The sensor's bias and offset enter the readings linearly.
            size = self.modelled
            block[:, size:size + 3] = np.tile(np.eye(3), (count, 1)) * SENSOR_BIAS_PRIOR_M_S2
            omega = np.array(tangent.tool_angular_velocity_rad_s)[:count]
            alpha = np.array(tangent.tool_angular_acceleration_rad_s2)[:count]
            block[:, size + 3:] = _offset_jacobian(omega, alpha).reshape(3 * count, 3) * SENSOR_OFFSET_PRIOR_M
            blocks.append(block / (move.noise_m_s2 * self.scatter[m]))
            if move.motor_angles_rad is not None:
                rows = model.joint_count * _encoder_count(move)
                block = self._parameter_block(np.array(tangent.motor_angle_sensitivity)[:rows], len(joints), chain_m,
                                              bodies, len(body_list))
                blocks.append(block / (move.encoder_noise_rad * self.encoder_scatter[m]))
        return blocks

    def _parameter_block(self, sensitivity, joint_directions, chain, bodies, body_count):
        """Rows of the Jacobian from a tangent run's `sensitivity` [rows,
        directions]: its joint directions carried by `chain`, its bodies'
        by `bodies` (None without free bodies); the sensor's columns
        zero."""
        block = np.zeros((len(sensitivity), self.size))
        block[:, :self.modelled] = sensitivity[:, :joint_directions] @ chain
        if bodies is not None:
            block[:, :self.base] += sensitivity[:, joint_directions:joint_directions + 10 * body_count] @ bodies
        return block

    def _chain_at(self, chain, payload_kg):
        """`chain` (`_joint_directions`) for a move at `payload_kg`: a
        Coulomb growth per kg enters its joint's Coulomb times the payload."""
        if not self.per_kg:
            return chain
        chain = chain.copy()
        for row, column, slope in self.per_kg:
            chain[row, column] = slope * payload_kg
        return chain

    def _joint_directions(self, x):
        """The tangent run's joint-parameter directions, and the chain from
        them to the fit's parameters ([directions, parameters]) at no
        payload; `per_kg` holds, per Coulomb growth, its joint's Coulomb
        direction's row, its column and its slope per kg (`_chain_at`)."""
        model = self.model(x)
        n = model.joint_count
        effect_directions, effect_slopes = self.effects.directions(x[self.base:self.modelled])
        directions = [(name, j) for name in ("stiffness", "hardening", "damping") for j in range(n)]
        # A Coulomb growth has no direction of its own in the tangent run.
        own = [k for k, (name, _) in enumerate(effect_directions) if name != "coulomb_per_kg"]
        chain = np.zeros((len(directions) + len(own), self.modelled))
        chain[len(directions) + np.arange(len(own)), self.base + np.array(own, dtype=int)] = effect_slopes[own]
        rows = {effect_directions[k]: len(directions) + i for i, k in enumerate(own)}
        self.per_kg = [(rows[("coulomb", j)], self.base + k, effect_slopes[k])
                       for k, (name, j) in enumerate(effect_directions) if name == "coulomb_per_kg"]
        directions += [effect_directions[k] for k in own]
        slices = self.parameters.slices
        if "stiffness" in slices:
            chain[np.arange(n), np.arange(slices["stiffness"].start, slices["stiffness"].stop)] = \
                model.stiffness_nm_rad
        if "hardening" in slices:
            chain[n + np.arange(n), np.arange(slices["hardening"].start, slices["hardening"].stop)] = \
                self.parameters.hardening_scale
        if "common_hardening" in slices:
            chain[n:2 * n, slices["common_hardening"].start] = self.parameters.common_hardening_scale
        if "damping" in slices:
            chain[2 * n + np.arange(n), np.arange(slices["damping"].start, slices["damping"].stop)] = \
                model.damping_nms_rad
        return directions, chain

    def _body_chain(self, x):
        """The bodies' inertial parameters' derivatives by the fit's body
        parameters, [joints · 10, parameters]; None without free bodies."""
        columns = [k for part in self.body_slices for k in range(part.start, part.stop)]
        if not columns:
            return None
        chain = np.zeros((10 * self.model(x).joint_count, self.parameters.size))
        base = x[:self.parameters.size]
        for k in columns:
            plus, minus = base.copy(), base.copy()
            plus[k] += _BODY_STEP
            minus[k] -= _BODY_STEP
            chain[:, k] = (body_parameters(self.parameters.model(plus))
                           - body_parameters(self.parameters.model(minus))).ravel() / (2 * _BODY_STEP)
        return chain


def _lightest_inertia(model, observations):
    """Per joint, the lightest inertia it carries at the recorded poses.
    Its damping is held where its spring rings at `MAX_JOINT_DAMPING_RATIO`
    on it (the fit's bounds, and with a soft zone its penalty): friction,
    which no damper of the model describes, otherwise pulls a joint's
    damping past critical, and a mode that no longer rings has no shaper."""
    lightest = np.full(model.joint_count, np.inf)
    for o in observations:
        inertia = np.diag(model.rigid(o.payload_kg).mass_matrix(o.pose_rad))
        lightest = np.minimum(lightest, inertia)
    return lightest


def _shared_hardening(model):
    """`model` with every joint's hardening the median of its joints'.

    The steps show a spring's law only where gravity loads it: a modal fit
    of a hardening per joint leaves a joint the steps hardly deflect at
    whatever its start and prior allowed (zero, or tens of thousands /rad²
    on a wrist). Started there, and held there by its prior, the move fit
    trades the bodies against that joint's spring and ends far off; the
    median is what the loaded joints agree on, and each joint's own then
    comes from the swings."""
    if model.hardening_rad2 is None:
        return model
    return model.with_parameters(hardening_rad2=np.full(model.joint_count, float(np.median(model.hardening_rad2))))


def _offset_jacobian(omega, alpha):
    """∂(α × r + ω × (ω × r))/∂r per reading, [readings, 3, 3]."""
    def cross(v):
        out = np.zeros(v.shape + (3,))
        out[..., 0, 1], out[..., 0, 2] = -v[..., 2], v[..., 1]
        out[..., 1, 0], out[..., 1, 2] = v[..., 2], -v[..., 0]
        out[..., 2, 0], out[..., 2, 1] = -v[..., 1], v[..., 0]
        return out

    w = cross(omega)
    return cross(alpha) + w @ w


def move_free(free):
    """The groups a move fit frees after a modal fit of `free`: the same
    bodies, the stiffness, the damping and every joint's hardening of its
    own, whatever the modal fit shared or held (the swings load each
    joint's spring far beyond the steps)."""
    bodies = [g for g in free if g not in ("stiffness", "damping", "hardening", "common_hardening")]
    return ("stiffness", "damping", "hardening", *bodies)


def fit_moves(modal_fit, observations, recordings, free, mode_weights="noise", max_steps=MAX_STEPS, effects=(),
              start=None, resize_rotor=True):
    """Refines `modal_fit` (a `ModelFit` of `observations`) on the recorded
    moves `recordings` (Recordings with an accelerometer), freeing the
    parameter groups `free` of `model_identification` and the sensor's
    bias and offset; returns a `MoveFitResult`.

    `effects` adds effects to the model, fitted with the rest
    (`move_effects.EFFECT_GROUPS`: "servo", "friction", "soft_zone");
    `start`, a `MoveFitResult` of the same recordings, starts the model's
    groups and the sensor's errors where it ended (the effects at their
    priors' centres, or where its model has them); "scan" starts them at the modal fit's with each
    joint's stiffness scanned on the swings (`_MoveProblem.scanned_model`),
    the sensor where the recordings say. `resize_rotor`: each solve after
    the first sizes a servo's rotor from the stiffness and bandwidth the
    fit has reached (False: once, from the start's stiffness at 30 Hz, as
    before).

    The same recordings give the same fit to the bit, whatever the number
    of threads NumPy's and SciPy's BLAS may use (`blas_threads`)."""
    with one_blas_thread():
        return _fit_moves(modal_fit, observations, [MoveRecording.from_recording(r) for r in recordings], free,
                          mode_weights, max_steps, check_effects(effects), start, resize_rotor)


def springs_warnings(fit, modal_model):
    """What makes `fit`, a springs-only fit to the swings, suspect of a
    wrong minimum, one sentence each: a sensor offset beyond its prior
    (`SENSOR_OFFSET_PRIOR_M` on an axis), joints whose stiffness moved more
    than `STIFFNESS_MOVED_FACTOR` times from `modal_model`'s."""
    warnings = []
    offset = np.asarray(fit.sensor_offset_m, dtype=float)
    if np.any(np.abs(offset) > SENSOR_OFFSET_PRIOR_M):
        warnings.append(f"the springs fitted to the swings put the sensor {np.round(1000 * offset, 1).tolist()} mm "
                        f"from where the recordings say, beyond its prior of {1000 * SENSOR_OFFSET_PRIOR_M:g} mm: "
                        f"the offset trades against a joint's spring, a sign of a wrong minimum")
    ratio = fit.model.stiffness_nm_rad / modal_model.stiffness_nm_rad
    moved = np.flatnonzero((ratio > STIFFNESS_MOVED_FACTOR) | (ratio < 1.0 / STIFFNESS_MOVED_FACTOR))
    if len(moved):
        joints = ", ".join(f"joint {j} {ratio[j]:.3g}x" for j in moved)
        warnings.append(f"the springs fitted to the swings moved the stiffness more than "
                        f"{STIFFNESS_MOVED_FACTOR:g} times from the modes' ({joints}): the steps saw those springs "
                        f"through effects (a soft zone, friction), or the fit ended in a wrong minimum")
    return tuple(warnings)


def _tried(*args, **kwargs):
    """`fit_moves(*args, **kwargs)`, or None where the model tried is one the
    fit's 1 ms step cannot integrate (its tangent run diverged, a servo or
    spring driven too stiff): no candidate, while the other tries still are."""
    try:
        return fit_moves(*args, **kwargs)
    except RuntimeError:
        return None


def fit_moves_choosing_effects(modal_fit, observations, recordings, free, mode_weights="noise",
                               effects=EFFECT_GROUPS, scan_start=True, resize_rotor=True):
    """`fit_moves` of springs and bodies alone; then, where they cannot
    follow a swing (`MoveFitResult.unmatched`), with `effects` too; where
    `free` leaves the URDF's bodies, with `effects` and every body freed;
    and, where `effects` offers the soft zone beside others, with the soft
    zone alone and every body freed; each started where the first ended,
    in up to `EFFECTS_MAX_STEPS` steps.
    Each is kept over the one kept before it only if its held-out error
    (`MoveFitResult.held_out_error`) is less by more than
    `SIMPLER_EFFECTS_MARGIN`. Where the one kept has friction and the
    swings were recorded at more than one payload, its effects are fitted
    again with the Coulomb friction growing with the payload
    (`move_effects.LOAD_FRICTION`), started where it ended, and kept by
    the same rule. The result's `compared` holds every error
    (empty where no effect was tried).

    The modal structure may leave the bodies at the URDF's, chosen on
    modes that effects it lacks have blurred: its stiffness then makes up
    for the bodies' errors, which the effects cannot, and the swings tell
    the bodies apart; where the URDF's bodies are right, freeing them
    costs the payloads the swings were not recorded at. A soft zone alone
    is fitted too: effects an arm does not have (a servo's loop far above
    its springs) leave the fit far from its optimum within its steps.

    With `scan_start`, where the springs from the modal fit cannot follow
    a swing (springs that follow every swing to its noise sit in no wrong
    valley, whatever `springs_warnings` says), they are fitted again from
    the stiffness scanned on the swings (`fit_moves`' "scan"), and the one
    of the two whose accelerometer's readings are predicted better held
    out (`MoveFitResult.held_out_reading_error`: no springs explain a
    lagging servo's encoders) is the one kept and the effects start from:
    on an arm with a soft zone and friction the steps' stiffness is off
    many times, and every fit started there ends in one wrong valley. The
    result's `starts` holds both errors, its `springs_warnings` what makes
    the springs kept suspect. `resize_rotor` as `fit_moves`'."""
    plain = fit_moves(modal_fit, observations, recordings, free, mode_weights)
    modal_model = _shared_hardening(modal_fit.model)
    warnings = springs_warnings(plain, modal_model)
    starts = {}
    if scan_start and plain.unmatched:
        scanned = fit_moves(modal_fit, observations, recordings, free, mode_weights, start="scan")
        starts = {"the modes": plain.held_out_reading_error(), "stiffness scanned on the swings":
                  scanned.held_out_reading_error()}
        if starts["stiffness scanned on the swings"] < starts["the modes"]:
            plain = scanned
            warnings = springs_warnings(plain, modal_model)
    plain = replace(plain, starts=starts, springs_warnings=warnings)
    effects = check_effects(effects)
    if not effects or not plain.unmatched:
        # Springs that follow every swing to its noise leave no effect for
        # the swings to show.
        return plain
    bodies = tuple(group for group in _BODY_GROUPS if group not in free)
    tries = [(effects, ())]
    if bodies:
        tries.append((effects, bodies))
    if "soft_zone" in effects and len(effects) > 1:
        tries.append((("soft_zone",), bodies))
    candidates, frees = {"springs": plain}, {"springs": tuple(free)}
    # The tries all start from the springs' fit: side by side (`move_runs`),
    # each playing its moves side by side too, while the others assemble
    # their steps. On one BLAS thread set here, so that no try's leaving its
    # own setting restores another count under a try still running.
    def fit_try(tried_and_freed):
        tried, freed = tried_and_freed
        return _tried(modal_fit, observations, recordings, tuple(free) + freed, mode_weights, EFFECTS_MAX_STEPS,
                      effects=tried, start=plain, resize_rotor=resize_rotor)

    with one_blas_thread():
        fits = run_side_by_side(fit_try, tries)
    for (tried, freed), fit in zip(tries, fits):
        name = ", ".join(("springs",) + tried + freed)
        if fit is not None:
            candidates[name], frees[name] = fit, tuple(free) + freed
    errors = {name: fit.held_out_error() for name, fit in candidates.items()}
    chosen = _simplest_better(errors, "springs")
    kept = candidates[chosen]
    if "friction" in kept.effects and len({float(r.payload_kg) for r in recordings}) > 1:
        # Swings at two payloads tell friction that grows with the load
        # from friction that does not: tried from the fit kept, and kept
        # only where the held-out swings are predicted better by the margin.
        name = f"{chosen}, {LOAD_FRICTION}"
        fit = _tried(modal_fit, observations, recordings, frees[chosen], mode_weights,
                     effects=kept.effects + (LOAD_FRICTION,), start=kept, resize_rotor=resize_rotor)
        if fit is not None:
            candidates[name] = fit
            errors[name] = fit.held_out_error()
            chosen = _simplest_better(errors, chosen, (name,))
    return replace(candidates[chosen], compared=errors, starts=starts, springs_warnings=warnings)


def _simplest_better(errors, chosen, names=None):
    """The name of `errors` (held-out errors by fit) kept from `chosen`:
    each of `names` (default all, in order) over the one kept before it
    where its error is less by more than `SIMPLER_EFFECTS_MARGIN`."""
    for name in errors if names is None else names:
        if errors[name] < (1.0 - SIMPLER_EFFECTS_MARGIN) * errors[chosen]:
            chosen = name
    return chosen


@dataclass(frozen=True)
class _Start:
    """Where a fit starts: a model and the sensor's errors, as a
    `MoveFitResult` states them."""

    model: object
    sensor_bias_m_s2: np.ndarray
    sensor_offset_m: np.ndarray


def _fit_moves(modal_fit, observations, moves, free, weighting, max_steps, effects, start, resize_rotor=True):
    scan = isinstance(start, str)
    if scan and start != "scan":
        raise ValueError(f"start must be a MoveFitResult, None or \"scan\"; got {start!r}")
    rotor = None if start is None or scan else start.model.stiffness_nm_rad
    problem = _MoveProblem(modal_fit, observations, moves, free, weighting, effects, rotor, resize_rotor)
    if scan:
        start = _Start(problem.scanned_model(), np.zeros(3), np.zeros(3))
    return solve_moves(problem, max_steps, start)


def solve_moves(problem, max_steps, start=None):
    """The least squares of `problem` (a `_MoveProblem`, or one that
    states its priors otherwise) from `problem.x0(start)`, each move's
    scatter estimated after the first solve; a `MoveFitResult`."""
    moves = problem.moves
    x = problem.x0(start)
    first = problem.residual(x)
    if first is None:
        raise ValueError("the modal fit's model cannot carry the arm at the recorded poses")
    size = len(first)
    cache = {x.tobytes(): first}

    def fun(vector):
        key = vector.tobytes()
        if key not in cache:
            cache.clear()
            value = problem.residual(vector)
            # A trial step too soft to carry the arm: as far off as can be.
            cache[key] = np.full(size, 1e6) if value is None else value
        return cache[key]

    steps = 0
    for attempt in range(_REWEIGHTINGS + 1):
        if attempt:
            cache.clear()
        solution = least_squares(fun, x, jac=problem.jacobian, bounds=problem.bounds(), x_scale=1.0, xtol=1e-8,
                                 ftol=1e-6, max_nfev=max_steps)
        x, steps = solution.x, steps + solution.nfev
        if attempt == _REWEIGHTINGS:
            break
        scatter, encoder_scatter = problem.rescaled(solution.fun)
        resized = problem.size_rotor(x)
        if np.allclose(scatter, problem.scatter, rtol=0.05) and np.allclose(encoder_scatter, problem.encoder_scatter,
                                                                             rtol=0.05) and not resized:
            break
        problem.scatter, problem.encoder_scatter = scatter, encoder_scatter
    residuals = solution.fun
    jacobian = solution.jac
    dof = max(1, len(residuals) - problem.size)
    variance = float(residuals @ residuals) / dof
    covariance = np.linalg.pinv(jacobian.T @ jacobian) * variance
    layout = _move_rows(problem, len(residuals))
    rows = {move.name: part for move, (part, _) in zip(moves, layout)}
    bias, offset = problem.sensor(x)
    base, modelled = problem.base, problem.modelled
    deviations = problem.parameters.natural(x[:base], covariance[:base, :base])
    rms, encoder_rms = _move_rms(problem, residuals)
    model = problem.model(x)
    encoders = [(move.name, part, r, s) for move, (_, part), r, s in zip(moves, layout, encoder_rms,
                                                                        problem.encoder_scatter) if part is not None]
    return MoveFitResult(model, problem.parameters.free, bias, offset,
                         {move.name: float(r) for move, r in zip(moves, rms * problem.scatter)},
                         {move.name: float(s) for move, s in zip(moves, problem.scatter)}, deviations,
                         float(solution.cost), steps, residuals, jacobian, rows, covariance,
                         _paired(problem, model), problem.effects.groups,
                         problem.effects.natural(x[base:modelled], covariance[base:modelled, base:modelled]),
                         encoder_rms={name: float(r * s) for name, _, r, s in encoders},
                         encoder_scatter={name: float(s) for name, _, _, s in encoders},
                         encoder_rows={name: part for name, part, _, _ in encoders})


def _paired(problem, model):
    """The modal fit's pairs with the fitted model's modes."""
    modes = problem.data.model_modes(model, amplitudes=False)
    pairs = []
    for index, o in enumerate(problem.data.observations):
        payload, row = problem.data.rows[index]
        predicted = modes[payload]
        for mode, rank in problem.pairs[index]:
            pairs.append(PairedMode(index, mode, rank, float(o.frequencies_rad_s[mode]),
                                    float(predicted.frequencies_rad_s[row, rank]), float(o.damping_ratios[mode]),
                                    float(predicted.damping_ratios[row, rank]), float(o.shares[mode])))
    return tuple(pairs)


def _reading_count(move):
    duration = (len(move.command_rad) - 1) * move.sample_time_s
    return int(math.floor(duration / move.reading_period_s + 1e-9)) + 1


def _encoder_count(move):
    """The samples of `move`'s encoders the fit compares: those its command
    has."""
    return min(len(move.motor_angles_rad), len(move.command_rad))


def _move_rows(problem, size):
    """Each move's rows in a residual vector of `size` rows, after the
    modal part and the priors: (its readings', three rows each; its
    encoders', a row per joint and sample, or None without encoders)."""
    counts = []
    for move in problem.moves:
        counts.append(3 * min(len(move.readings_m_s2), _reading_count(move)))
        counts.append(0 if move.motor_angles_rad is None else move.command_rad.shape[1] * _encoder_count(move))
    ends = size - sum(counts) + np.cumsum(counts)
    parts = [slice(int(end - count), int(end)) for end, count in zip(ends, counts)]
    return [(parts[2 * m], parts[2 * m + 1] if move.motor_angles_rad is not None else None)
            for m, move in enumerate(problem.moves)]


def _move_rms(problem, residuals):
    """Each move's residual RMS in its current weighting: its readings',
    and its encoders' (1 without encoders)."""
    def rms(part):
        return 1.0 if part is None else math.sqrt(float(np.mean(residuals[part] ** 2)))

    layout = _move_rows(problem, len(residuals))
    return np.array([rms(readings) for readings, _ in layout]), np.array([rms(encoders) for _, encoders in layout])
