"""Residual switch scenes for the planner suites.

`ArmMove`: a six-joint rest-to-rest move (speed-up, cruise, slow-down) at
250 Hz, each joint ZVD-shaped for its own modes from the example bundle at
one pose, the shaped branch aligned with the raw command at the onset of
the final braking and blended in, as the backend does before it plans a
switch; limits 10 % above what the raw command itself needs.

`delayed_request`: a small command-space problem, a two-joint quintic and
the same move delayed by whole samples, cheap enough to plan many times."""

import numpy as np

import _shaper_core
from conftest import EXAMPLE_BUNDLE

shaper = _shaper_core.control.shaper
runtime = _shaper_core.control.runtime
timing = _shaper_core.util.timing
model = _shaper_core.model

DT = 0.004
JOINTS = 6
REST_S, RAMP_S, CRUISE_S, SETTLE_S = 0.1, 0.16, 0.3, 1.6
# Legacy features per axis: TCP elevation (deg), reach (mm), joint inertia.
POSE_FEATURES = [[30.0, 200.0, inertia] for inertia in (1.0, 1.0, 0.25, 0.025, 0.025, 0.005)]
TRANSITION_MARGIN_S = 0.3
LIMIT_FACTOR = 1.1
MODAL_CONFIG = (1e5, 0.5, 1.0 / DT)  # objective weight, horizon, native-rate grid


def bundle_modes():
    """Each axis's (m, 2) modes (rad/s, damping ratio) from the example
    bundle at the pose."""
    bundle = model.ModelBundle.load(str(EXAMPLE_BUNDLE))
    orders, modes = bundle.infer_batch(np.array(POSE_FEATURES, np.float32), model.ModelWorkspace(bundle))
    service = runtime.ModalInferenceService(JOINTS, 0.5, "per_axis")
    return list(service.axis_params_from_model_outputs(orders.ravel(), modes))


def progress(t):
    """Distance along the move (in units of the cruise speed), speed and
    acceleration: smootherstep speed-up, cruise, the mirrored slow-down."""

    def ramp(x):
        return (RAMP_S * x ** 4 * (2.5 + x * (-3.0 + x)), x ** 3 * (10.0 + x * (-15.0 + 6.0 * x)),
                30.0 * x * x * (1.0 - x) ** 2 / RAMP_S)

    t1, t2 = REST_S, REST_S + RAMP_S
    t3, t4 = t2 + CRUISE_S, t2 + CRUISE_S + RAMP_S
    if t <= t1:
        return 0.0, 0.0, 0.0
    if t < t2:
        return ramp((t - t1) / RAMP_S)
    if t < t3:
        return 0.5 * RAMP_S + (t - t2), 1.0, 0.0
    if t < t4:
        d, v, a = ramp((t4 - t) / RAMP_S)
        return RAMP_S + CRUISE_S - d, v, -a
    return RAMP_S + CRUISE_S, 0.0, 0.0


def differences(values):
    return np.diff(values, axis=0) / DT


class ArmMove:
    def __init__(self):
        self.modes = bundle_modes()
        count = int(round((2 * REST_S + 2 * RAMP_S + CRUISE_S + SETTLE_S) / DT))
        self.time = np.arange(count) * DT
        d, v, a = np.array([progress(t) for t in self.time]).T / (RAMP_S + CRUISE_S)
        start, span = np.linspace(-0.3, 0.4, JOINTS), np.linspace(0.8, -0.5, JOINTS)
        self.raw_states = [start + np.outer(d, span), np.outer(v, span), np.outer(a, span)]
        # The shaper's own derivatives are backward differences; shaping the
        # exact derivatives with the same impulses gives states that agree
        # with the shaped positions.
        self.shaped_states = [self.shape(values) for values in self.raw_states]
        self.raw = timing.JointTrajectory(*self.raw_states, time=self.time)
        self.shaped = timing.JointTrajectory(*self.shaped_states, time=self.time)
        self.align()
        peak = [LIMIT_FACTOR * np.abs(values).max(axis=0) for values in
                (self.raw_states[1], self.raw_states[2], differences(self.raw_states[2]))]
        self.velocity_limit, self.acceleration_limit, self.jerk_limit = peak
        box = [timing.JointStateBox(-p, p) for p in peak]
        self.limits = timing.JointStateLimits(None, *box)

    def shape(self, values):
        return np.column_stack([runtime.ImpulseShaper(DT).shape_trajectory(np.ascontiguousarray(values[:, j]),
                                                                           self.modes[j])[0]
                                for j in range(JOINTS)])

    def align(self):
        orchestrator = shaper.ResidualAlignmentOrchestrator(DT, JOINTS, JOINTS, shaper.ResidualPathScope.ALL_JOINTS,
                                                             False)
        self.target = orchestrator.detect_target(orchestrator.path_values(self.raw.velocities),
                                                 orchestrator.path_values(self.raw.accelerations),
                                                 TRANSITION_MARGIN_S)
        self.advance_s = shaper.find_alignment_advance(
            shaper._joint_path_coordinate(self.raw_states[0]), shaper._joint_path_coordinate(self.shaped_states[0]),
            self.time, self.time, self.target.transition_start_index)
        # The output ends where the advanced shaped branch runs out.
        self.count = int(np.sum(self.time <= self.time[-1] - self.advance_s + 1e-12))
        advanced = timing.sample_trajectory_at_times(
            self.shaped, np.minimum(self.time[:self.count] + self.advance_s, self.time[-1]))
        weight = orchestrator.weight_profile(len(self.time), self.target.target_index,
                                             self.target.transition_start_index, 1.0)[:self.count, None]
        self.blended = [raw[:self.count] + weight * (shaped - raw[:self.count]) for raw, shaped in
                        zip(self.raw_states, (advanced.positions, advanced.velocities, advanced.accelerations))]

    def arguments(self, **changes):
        """Keyword arguments of ResidualSwitchRequest."""
        arguments = dict(
            raw_trajectory=self.raw, shaped_trajectory=self.shaped, attach_index=self.target.target_index,
            latest_start_index=min(self.target.transition_start_index, self.target.target_index - 1),
            earliest_start_index=0, advance_s=self.advance_s, shaping_weight=1.0, state_limits=self.limits,
            search_resolution_samples=5, max_qp_attempts=10, tracking_weight=1.0, acceleration_weight=1.0,
            jerk_weight=0.01, raw_command_duration_s=(len(self.time) - 1) * DT, output_stop_index=self.count,
            modal_params_by_axis=self.modes, modal_config=shaper.ResidualSwitchModalConfig(*MODAL_CONFIG),
            search_policy=shaper.ResidualSwitchSearchPolicy.FIRST_FEASIBLE)
        arguments.update(changes)
        return arguments

    def request(self, **changes):
        return shaper.ResidualSwitchRequest(**self.arguments(**changes))

    def native_spec(self):
        """The same request as plain lists, for the native reference."""
        spec = {f"{branch}_{name}": values.tolist() for branch, states in
                (("raw", self.raw_states), ("shaped", self.shaped_states))
                for name, values in zip(("positions", "velocities", "accelerations"), states)}
        spec.update(raw_time=self.time.tolist(), shaped_time=self.time.tolist(),
                    attach_index=self.target.target_index,
                    latest_start_index=min(self.target.transition_start_index, self.target.target_index - 1),
                    earliest_start_index=0, advance_s=self.advance_s, shaping_weight=1.0,
                    velocity_limit=[(-self.velocity_limit).tolist(), self.velocity_limit.tolist()],
                    acceleration_limit=[(-self.acceleration_limit).tolist(), self.acceleration_limit.tolist()],
                    jerk_limit=[(-self.jerk_limit).tolist(), self.jerk_limit.tolist()],
                    search_resolution_samples=5, max_qp_attempts=10, tracking_weight=1.0, acceleration_weight=1.0,
                    jerk_weight=0.01, raw_command_duration_s=(len(self.time) - 1) * DT, output_stop_index=self.count,
                    modal_params_by_axis=[m.tolist() for m in self.modes], modal_config=list(MODAL_CONFIG),
                    search_policy=int(shaper.ResidualSwitchSearchPolicy.FIRST_FEASIBLE))
        return spec

    def splice(self, solution):
        """Raw command before the segment, the segment, the blended branch
        after it: the positions the output commands."""
        positions = self.blended[0].copy()
        start, segment = solution.start_index, solution.trajectory.positions
        positions[:start] = self.raw_states[0][:start]
        positions[start:start + len(segment)] = segment
        return positions


def delayed_request(delay=3, samples=60, dt=0.01, **changes):
    """Two joints moving by a quintic over `samples`, with 10 samples of
    rest after; the shaped branch is the same move `delay` samples later."""
    rows = samples + 10
    s = np.clip(np.arange(rows) / (samples - 1), 0.0, 1.0)
    positions = np.outer(s ** 3 * (10 - 15 * s + 6 * s * s), [0.5, -0.3])
    delayed = np.vstack([np.repeat(positions[:1], delay, axis=0), positions])[:rows]
    time = np.arange(rows) * dt
    raw, shaped = timing.JointTrajectory(positions, time=time), timing.JointTrajectory(delayed, time=time)
    attach = samples - 15
    arguments = dict(raw_trajectory=raw, shaped_trajectory=shaped, attach_index=attach,
                     latest_start_index=attach - 20, earliest_start_index=5, advance_s=delay * dt,
                     shaping_weight=1.0, state_limits=timing.JointStateLimits(), search_resolution_samples=2,
                     max_qp_attempts=6, tracking_weight=1.0, acceleration_weight=1.0, jerk_weight=0.01)
    arguments.update(changes)
    return shaper.ResidualSwitchRequest(**arguments)
