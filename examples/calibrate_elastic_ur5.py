"""Calibrating an arm's model, end to end, on simulated arms whose modes
nobody tells the shaper: the UR5 of example-robot-data with an elastic joint
per axis (`vantrel_calibration.ElasticArm`), recorded by a MEMS-class
accelerometer (800 Hz, 0.05 m/s² rms noise, 3.9 mg steps, 5 cm off the
flange).

Two arms:
- "as its URDF": the URDF's bodies and linear springs, the default
  stiffness; what identification must recover (stiffness within 1 %,
  damping within 10 %);
- "off its URDF": springs that stiffen with load (c = 100 /rad²), every
  link's mass and principal moments 10-15 % off, centres of mass up to 1 cm
  off, an undeclared 50 g sensor, and each joint's stiffness drawn between
  0.8 and 1.25 times the default: effects the model must find, and some it
  does not have (its body corrections are scales along each body's axes).

For each: the default plan (`workspace_plan`, sized for the sensor), played
at the calibrated payload; `calibrate_model` with the payloads 0 to twice it;
the model's modes against the arm's at poses drawn over the whole workspace
at payloads 0, the calibrated one and twice it; the bundle's modes, as the
shaping stack infers them, against the arm's along moves drawn across the
workspace at those payloads. On the second arm, the main job's move at the
calibrated payload, shaped with this bundle and with one calibrated as
before (48 poses in a box around the move, networks fitted to the measured
modes), played on the arm.

    .venv/bin/python examples/calibrate_elastic_ur5.py [--output build/calibration] [--payload 1.5]
        [--max-modes 2] [--seed 0] [--moves 8] [--record PATH.json]

and, last, the results page's two tables of the run.
"""

import argparse
import os
import shutil
import time

import numpy as np

import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import calibration, model_calibration  # noqa: E402
from vantrel_calibration.report import model_report  # noqa: E402
from vantrel_calibration.simulation.arm_effects import ArmEffects  # noqa: E402

SAMPLE_TIME_S = main_job.SAMPLE_TIME_S
SENSOR = dict(sample_time_s=1.0 / 800.0, noise_m_s2=0.05, quantization_m_s2=0.0383, offset_m=(0.05, 0.0, 0.0))
EFFECTS = dict(hardening_rad2=100.0, link_mass_error=0.15, link_inertia_error=0.15, link_com_error_m=0.01,
               sensor_mass_kg=0.05)
# The box of today's calibration: the main job's start and goal, 0.3 rad
# beyond each on every joint, 48 poses.
BOX_MARGIN_RAD = 0.3
BOX_POSES = 48
# Workspace moves: each joint moves this much at least; the tool and every
# joint frame stay above the mounting plane.
MIN_JOINT_MOVE_RAD = 0.3
FLOOR_M = 0.0
HELD_OUT_POSES = 200
ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE


def arms(payload_kg, seed):
    rng = np.random.default_rng(seed)
    stiffness = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD) * rng.uniform(0.8, 1.25, 6)

    def off(payload):
        return vc.ElasticArm(stiffness_nm_rad=stiffness, payload_kg=payload, effects=ArmEffects(**EFFECTS, seed=seed))

    def plain(payload):
        return vc.ElasticArm(payload_kg=payload)

    return [("as its URDF", plain), ("off its URDF", off)]


def record(arm, plan, folder, seed):
    sensor = vc.Accelerometer(**SENSOR, seed=seed)
    recordings = vc.record_on_arm(arm, plan, sensor, measure_joint_angles=False)
    os.makedirs(folder, exist_ok=True)
    for experiment, recording in zip(plan, recordings):
        vc.write_recording(os.path.join(folder, experiment.name + ".npz"), recording)
    return recordings


def above_floor(dynamics, poses):
    from vantrel_calibration.plan import floor

    return floor.above_floor(dynamics, np.atleast_2d(poses), FLOOR_M)


def workspace_poses(dynamics, count, rng):
    low, high = (np.asarray(v) for v in dynamics.joint_limits)
    poses = []
    while len(poses) < count:
        candidates = rng.uniform(low, high, (4 * count, len(low)))
        poses += list(candidates[above_floor(dynamics, candidates)])
    return np.array(poses[:count])


def workspace_moves(dynamics, count, rng):
    """Rest-to-rest quintic moves, start and goal uniform within the joint
    limits and above the floor, every joint moving MIN_JOINT_MOVE_RAD or
    more, timed by the URDF's velocity and effort limits."""
    arm = ur5.Arm(ur5.default_urdf())
    moves = []
    while len(moves) < count:
        start, goal = workspace_poses(dynamics, 2, rng)
        if np.min(np.abs(goal - start)) < MIN_JOINT_MOVE_RAD:
            continue
        path = start + np.linspace(0, 1, 64)[:, None] * (goal - start)
        if not np.all(above_floor(dynamics, path)):
            continue
        moves.append(ur5.rest_to_rest_move(arm, start, goal, SAMPLE_TIME_S)[0])
    return moves


def configuration(bundle, payload_kg, timing="accrued_phase", **settings):
    """The session of this example over `bundle`; `settings` are further
    arguments of BackendConfiguration (e.g. adaptive_mode_source)."""
    return _shaper_core.BackendConfiguration(
        sample_time_s=SAMPLE_TIME_S, model_directory=bundle, urdf_filepath=ur5.default_urdf(), num_axes=6,
        side_length_m=main_job.FEATURE_SIDE_LENGTH_M, base_height_m=main_job.FEATURE_BASE_HEIGHT_M, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        impulse_timing=timing, tcp_payload_mass_kg=payload_kg, **settings)


def relative_errors(values, reference):
    return np.abs(values / reference - 1.0)


def model_against_arm(result, make_arm, payloads, dynamics, rng, figures=None):
    """The lines saying how far the model's modes lie from the arm's at
    poses over the workspace; per payload, (median, worst) into `figures`."""
    poses = workspace_poses(dynamics, HELD_OUT_POSES, rng)
    lines = []
    for payload in payloads:
        arm = make_arm(payload)
        truth = np.array([arm.linear_modes(q).frequencies_rad_s for q in poses])
        error = relative_errors(result.fit.model.modes(poses, payload, amplitudes=False).frequencies_rad_s, truth)
        lines.append(f"    {payload:g} kg: {100 * np.median(error):.2f} % median, {100 * error.max():.2f} % worst")
        if figures is not None:
            figures[f"{payload:g}"] = [float(np.median(error)), float(error.max())]
    return lines


def bundle_against_arm(result, make_arm, payloads, moves, stride=10, figures=None, **settings):
    """The bundle's modes along every move, as the shaping stack infers
    them (a session of `configuration(..., **settings)`), against the arm's
    modes of the ranks each axis is shaped for: the worst relative error of
    each move, per payload."""
    lines = []
    Pose = main_job.Pose
    for payload in payloads:
        arm = make_arm(payload)
        session = _shaper_core.ShaperCore(configuration(result.bundle_path, payload, **settings))
        worst = []
        for move in moves:
            poses = move[::stride]
            fitted = session.infer_fitted_mode_sequence([Pose(q, None) for q in poses])
            error = 0.0
            for q, axes in zip(poses, fitted):
                truth = arm.linear_modes(q).frequencies_rad_s
                for axis, pairs in axes:
                    inferred = np.array([w for w, _ in pairs])
                    error = max(error, relative_errors(inferred, truth[result.ranks[axis]]).max())
            worst.append(error)
        lines.append(f"    {payload:g} kg: worst along each move " + ", ".join(f"{100 * w:.1f}" for w in worst)
                     + f" % (worst {100 * max(worst):.1f} %)")
        if figures is not None:
            figures[f"{payload:g}"] = [float(w) for w in worst]
    return lines


def residual_mm(arm, command):
    return arm.residual_mm(command, SAMPLE_TIME_S, int(main_job.rest_index(command, command[-1]).max()))


def modes_move(modes_at, raw, ranks, stride=5):
    """`raw` shaped per axis, accrued-phase timing, with the modes
    `modes_at(pose)` gives (frequencies, damping ratios; lowest first) of
    `ranks` at the pose the shaped command reached (as ADAPTIVE infers
    them), every `stride` samples."""
    shapers = [_shaper_core.control.runtime.ImpulseShaper(SAMPLE_TIME_S, None, "accrued_phase") for _ in ranks]
    rows, previous = [], raw[0]
    for i in range(len(raw) + 5000):
        target = raw[min(i, len(raw) - 1)]
        if i % stride == 0:
            frequencies, damping = modes_at(previous)
        row = np.array([s.shape_sample(float(target[j]), np.c_[frequencies[r], damping[r]])[0]
                        for j, (s, r) in enumerate(zip(shapers, ranks))])
        rows.append(row)
        previous = row
        if i >= len(raw) - 1 and np.abs(row - raw[-1]).max() < 1e-10:
            break
    return np.array(rows)


def main_job_comparison(make_arm, payload_kg, output, result, seed, max_modes):
    """The main job's move on the arm: raw, shaped with the model's bundle,
    and shaped with a bundle calibrated as before (48 poses in a box around
    the move, networks fitted to the measured modes); returns the figures
    (times less residual than raw, by what shaped it)."""
    arm = make_arm(payload_kg)
    lower = np.minimum(ur5.START_RAD, ur5.GOAL_RAD) - BOX_MARGIN_RAD
    upper = np.maximum(ur5.START_RAD, ur5.GOAL_RAD) + BOX_MARGIN_RAD
    plan = vc.excitation_plan(vc.plan_poses(lower, upper, BOX_POSES, seed=0))
    folder = os.path.join(output, "box_recordings")
    started = time.monotonic()
    recordings = record(arm, plan, folder, seed + 7)
    print(f"  today's calibration: {BOX_POSES} poses in a box around the move, {vc.arm_time_s(plan) / 60:.0f} min of "
          f"arm time, simulated in {time.monotonic() - started:.0f} s")
    box_bundle = os.path.join(output, "box_bundle")
    calibration.calibrate(recordings, ur5.default_urdf(), box_bundle, max_modes=max_modes, skip_refused=True,
                          overwrite=True, show_progress=False)
    raw, raw_mm, roads = main_job_move(arm, payload_kg)
    reached = {}
    for name, modes_at in (("the arm's exact modes", lambda q: (lambda m: (m.frequencies_rad_s, m.damping_ratios))(
            arm.linear_modes(q))), ("the identified model's modes", lambda q: (lambda m: (
                m.frequencies_rad_s[0], m.damping_ratios[0]))(result.fit.model.modes(q[None], payload_kg,
                                                                                     amplitudes=False)))):
        shaped = modes_move(modes_at, raw, result.ranks)
        reached[name, "plain shaping"] = raw_mm / residual_mm(arm, shaped)
        print(f"    {name} at every shaped pose, the bundle's ranks: {reached[name, 'plain shaping']:.1f}x")
    for name, path in (("model's bundle", result.bundle_path), ("today's bundle", box_bundle)):
        for label, arguments in roads:
            session = _shaper_core.ShaperCore(configuration(path, payload_kg))
            shaped = session.process_trajectory(raw, **arguments).positions
            reached[name, label] = raw_mm / residual_mm(arm, shaped)
            print(f"    {name}, {label}: {reached[name, label]:.1f}x")
    for label in ("plain shaping", "main job's configuration"):
        share = reached["model's bundle", label] / reached["today's bundle", label]
        print(f"  {label}: the model's bundle reaches {100 * share:.0f} % of today's")
    return {"raw_mm": float(raw_mm), "box_arm_time_s": float(vc.arm_time_s(plan)),
            "times_less": {f"{name}, {label}": float(value) for (name, label), value in reached.items()}}


# What each arm of `arms` changes from its URDF, as the table says it.
DIFFERENCES = {"as its URDF": "nothing: linear springs, the default stiffness",
               "off its URDF": "springs stiffening with load (100 /rad\u00b2), links' masses and moments 10\u201315 % "
                               "off, centres of mass up to 1 cm off, an undeclared 50 g sensor, stiffness "
                               "0.8\u20131.25 times the default"}


def percent(value, digits=2):
    return results_record.figure(100 * value, digits)


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: what
    the calibration reached on each arm, and the main job's move on the arm
    off its URDF shaped with its bundle against the references."""
    arms_ = measured["arms"]
    names = list(arms_)
    payloads = measured["payloads_kg"]

    def each(cell):
        return [cell(arms_[name]) for name in names]

    def structure(arm):
        # The chosen structure's error, and the simplest's beside it.
        errors = arm["held_out_errors"]
        chosen, simplest = arm["structure"], next(iter(errors))
        beside = "" if chosen == simplest else f"; {percent(errors[simplest], 3)} % for {simplest}"
        return f"{chosen} ({percent(errors[chosen])} %{beside})"

    def springs(arm):
        if arm.get("stiffness_error") is None:
            return "\u2013 (the arm's bodies are not the URDF's)"
        return f"within {percent(arm['stiffness_error'])} % / {percent(arm['damping_error'])} %"

    def model_modes(arm):
        medians = [arm["model_modes"][f"{p:g}"][0] for p in payloads]
        worst = [arm["model_modes"][f"{p:g}"][1] for p in payloads]
        span = results_record.span
        return f"{span([100 * m for m in medians])} %, {span([100 * w for w in worst], 3)} %"

    def bundle_modes(arm):
        return " / ".join(percent(max(arm["bundle_modes"][f"{p:g}"])) for p in payloads) + " %"

    header = ["", *(f"the arm {name}" for name in names)]
    reach = results_record.markdown_table(header, [
        ["what differs from the URDF", *(DIFFERENCES[name] for name in names)],
        ["structure chosen (held-out error)", *each(structure)],
        ["stiffness / damping against the arm's", *each(springs)],
        [f"the model's modes, {' / '.join(f'{p:g}' for p in payloads)} kg: median, worst", *each(model_modes)],
        [f"the bundle's modes along the moves, worst, {' / '.join(f'{p:g}' for p in payloads)} kg",
         *each(bundle_modes)]])
    job = measured["main_job"]["times_less"]

    def times(key):
        return f"{results_record.figure(job[key], 3)}\u00d7" if key in job else "\u2013"

    box = measured["main_job"]["box_arm_time_s"] / 60
    header = ["modes the shaper is given", "plain shaping", "the main job's configuration"]
    shaped = results_record.markdown_table(header, [
        ["the model's bundle", times("model's bundle, plain shaping"),
         times("model's bundle, main job's configuration")],
        [f"a bundle calibrated as before (`--method modes`: {BOX_POSES} poses around the move, {box:.0f} min)",
         times("today's bundle, plain shaping"), times("today's bundle, main job's configuration")],
        ["for reference: the arm's exact modes, every 5 samples at the shaped pose",
         times("the arm's exact modes, plain shaping"), "\u2013"],
        ["for reference: the identified model's modes, the same way",
         times("the identified model's modes, plain shaping"), "\u2013"]])
    return {"reach": reach, "main_job": shaped}


def main_job_move(arm, payload_kg):
    """The main job's move after its rest, its residual at the tool point of
    `arm` in mm (announced), and the two ways it is shaped: (label, the
    arguments of `process_trajectory`) for plain shaping and for the main
    job's configuration."""
    raw = main_job.rest_then(ur5.rest_to_rest_move(ur5.Arm(ur5.default_urdf()), ur5.START_RAD, ur5.GOAL_RAD,
                                                   SAMPLE_TIME_S)[0])
    limits = main_job.switch_limits(ur5.Arm(ur5.default_urdf()))
    raw_mm = residual_mm(arm, raw)
    print(f"  main job's move at {payload_kg:g} kg: raw {raw_mm:.2f} mm at the tool point; times less than raw "
          f"(accrued phase):")
    roads = (("plain shaping", dict(residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE)),
             ("main job's configuration", main_job.shaping_arguments(limits)))
    return raw, raw_mm, roads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=os.path.join(ur5.BUILD_DIR, "calibration"))
    parser.add_argument("--payload", type=float, default=1.5, help="the calibrated payload, kg")
    parser.add_argument("--max-modes", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--moves", type=int, default=8)
    results_record.add_record_option(parser)
    args = parser.parse_args()
    results_record.check_record_path(parser, args.record)
    measured = {"payloads_kg": [0.0, args.payload, 2.0 * args.payload], "arms": {}}
    dynamics = _shaper_core.Dynamics(ur5.default_urdf())
    payloads = (0.0, args.payload, 2.0 * args.payload)
    sensor = vc.Accelerometer(**SENSOR)
    plan = vc.workspace_plan(ur5.default_urdf(), sensor=sensor)
    print(f"plan: {len(plan.poses_rad)} poses, {len(plan.experiments)} experiments, {plan.arm_time_s / 60:.1f} min of "
          f"arm time")
    moves = workspace_moves(dynamics, args.moves, np.random.default_rng(args.seed + 100))
    print(f"{len(moves)} moves across the workspace, {min(len(m) for m in moves) * SAMPLE_TIME_S:.1f}-"
          f"{max(len(m) for m in moves) * SAMPLE_TIME_S:.1f} s")
    for name, make_arm in arms(args.payload, args.seed):
        folder = os.path.join(args.output, name.replace(" ", "_").replace("'", ""))
        shutil.rmtree(folder, ignore_errors=True)
        arm = make_arm(args.payload)
        print(f"\nthe arm {name}: stiffness {np.round(arm.stiffness_nm_rad, 1).tolist()} N·m/rad, {args.payload:g} kg")
        started = time.monotonic()
        recordings = record(arm, plan.experiments, os.path.join(folder, "recordings"), args.seed + 1)
        print(f"  simulated in {time.monotonic() - started:.0f} s")
        started = time.monotonic()
        result = model_calibration.calibrate_model(recordings, ur5.default_urdf(), os.path.join(folder, "bundle"),
                                                   payload_range_kg=(0.0, 2.0 * args.payload),
                                                   max_modes=args.max_modes, seed=args.seed, show_progress=False)
        print(f"  calibrated in {time.monotonic() - started:.0f} s on one core")
        model_report.write_report(result, os.path.join(folder, "bundle_report"))
        print("\n".join("  " + line for line in model_report.summary_lines(result)))
        figures = measured["arms"][name] = {
            "structure": result.fit.held_out["chosen"],
            "held_out_errors": {key: float(value) for key, value in result.fit.held_out["errors"].items()},
            "stiffness_error": None, "damping_error": None, "model_modes": {}, "bundle_modes": {}}
        if name == "as its URDF":
            model = result.fit.model
            print(f"  stiffness off the arm's by {np.round(100 * (model.stiffness_nm_rad / arm.stiffness_nm_rad - 1), 2)}"
                  f" %, damping by {np.round(100 * (model.damping_nms_rad / arm.damping_nms_rad - 1), 1)} %")
            figures["stiffness_error"] = float(relative_errors(model.stiffness_nm_rad, arm.stiffness_nm_rad).max())
            figures["damping_error"] = float(relative_errors(model.damping_nms_rad, arm.damping_nms_rad).max())
        print(f"  the model's modes against the arm's at {HELD_OUT_POSES} poses over the workspace:")
        print("\n".join(model_against_arm(result, make_arm, payloads, dynamics, np.random.default_rng(args.seed),
                                           figures["model_modes"])))
        print("  the bundle's modes (as the shaping stack infers them) against the arm's along the moves:")
        print("\n".join(bundle_against_arm(result, make_arm, payloads, moves, figures=figures["bundle_modes"])))
        if name == "off its URDF":
            measured["main_job"] = main_job_comparison(make_arm, args.payload, folder, result, args.seed,
                                                       args.max_modes)
    for lines in tables(measured).values():
        print("\n" + "\n".join(lines))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
