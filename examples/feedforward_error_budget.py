"""Where the model feedforward's gain goes: an error budget over the arm
model's parameter groups, on the simulated UR5 off its URDF (springs that
stiffen with load, links' masses and inertias 10-15 % off, centres of mass
up to 1 cm off, an undeclared 50 g sensor, stiffness 0.8-1.25 times the
default) and the model its calibration identified from that arm's
recordings (`model_feedforward_ur5.py`'s arm, plan and calibration).

The arm's own parameters are read from its `ArmEffects`, in the model's
own parametrisation: the UR5's links carry diagonal inertias about centres
of mass on their joint's frame, so each link's drawn mass factor, moment
factors and centre-of-mass shift are exactly a `mass_scale`, an
`inertia_scale` and a `com_offset_m` of its joint's body, and the
undeclared sensor (a 1 cm sphere of 50 g) is an added point mass but for
its own 2e-6 kg·m² of inertia. "exact" is that model; "the arm's URDF" is
the true URDF itself, for a check that the translation loses nothing.

For each payload (0, the calibrated one, twice it) and each move (the main
job's, then moves drawn across the workspace), the feedforward's command
(`process_model_feedforward`, no reference shaping, no check against raw)
is played on the arm, and its tool-point residual compared with raw's:

- the identified model with one group of parameters replaced by the arm's
  ("identified, true <group>"): how much that group's error costs; the
  same for each joint's hardening alone;
- the exact model with one group as identified ("exact, identified
  <group>"): how much that group's error alone leaves;
- the identified model scaled as a whole (every stiffness, damping, mass
  and moment by one factor, which leaves the modes as they are when no
  payload is carried): how much of the error is the scale the modes
  cannot tell.

Then the identified parameters against the arm's, and the torque the model
predicts along each move against the arm's (τ_model − τ_arm, rigid bodies
and payload, by pinocchio's RNEA on the reference).

With --mend, the arm is calibrated again four ways from the same 12 poses
and the same arm time, and each model's feedforward played the same way:
as today; with springs that may share one hardening
(`model_structure.WITH_COMMON_HARDENING`); and with that and every other
pose recorded without the payload (the recordings carry their payload, and
the fit takes every payload they hold): the payload's known mass is what
sets the scale of the bodies and springs as a whole, which modes at one
payload hardly tell. The last way is the plan's own: `workspace_plan(...,
second_payload_kg=0)` (`vantrel-calibrate plan --second-payload`) chooses
the same poses for the arm bare and plays them after the others.

    .venv/bin/python examples/feedforward_error_budget.py [--arm-model build/model_feedforward/off_its_URDF/bundle/arm_model.json]
        [--output build/model_feedforward] [--payload 1.5] [--moves 8] [--seed 0] [--processes 3] [--mend]
        [--record PATH.json]

Without --arm-model it calibrates first (70-100 s), into --output.
"""

import multiprocessing
import os
import tempfile
import time

import numpy as np

import calibrate_elastic_ur5 as calibration_example
import model_feedforward_ur5 as feedforward_example
import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import model_calibration  # noqa: E402
from vantrel_calibration.model import model_structure  # noqa: E402
from vantrel_calibration.model.arm_model import ArmModel  # noqa: E402
from vantrel_calibration.model.arm_model_file import read_arm_model  # noqa: E402

T = main_job.SAMPLE_TIME_S
# The model's parameters by group, as the identification frees them.
GROUPS = {"stiffness": ("stiffness_nm_rad",), "hardening": ("hardening_rad2",), "damping": ("damping_nms_rad",),
          "masses": ("mass_scale",), "centres of mass": ("com_offset_m",), "inertias": ("inertia_scale",),
          "sensor mass": ("added_mass_kg", "added_mass_offset_m")}
MODEL_KEYS = ("urdf_path", "stiffness_nm_rad", "damping_nms_rad", "hardening_rad2", "mass_scale", "com_offset_m",
              "inertia_scale", "added_mass_kg", "added_mass_offset_m")


def true_model(arm):
    """The arm `arm` (an `ElasticArm` with `effects`) as an `ArmModel` on
    the URDF it is told: its springs, and each moving body's drawn errors."""
    import xml.etree.ElementTree as ElementTree

    import pinocchio as pin

    robot = ElementTree.parse(arm.urdf_path).getroot()
    child = {joint.get("name"): joint.find("child").get("link") for joint in robot.findall("joint")}
    names = list(pin.buildModelFromUrdf(arm.urdf_path).names)[1:]
    errors = [arm.true_arm.link_errors[child[name]] for name in names]
    effects = arm.effects
    return ArmModel(arm.urdf_path, arm.stiffness_nm_rad, arm.damping_nms_rad,
                    hardening_rad2=arm.hardening_rad2 if arm.hardening_rad2 is not None else None,
                    mass_scale=[e.mass_factor for e in errors], inertia_scale=[e.inertia_factors for e in errors],
                    com_offset_m=[e.com_shift_m for e in errors], added_mass_kg=effects.sensor_mass_kg,
                    added_mass_offset_m=effects.sensor_offset_m)


def as_dict(model):
    return {key: getattr(model, key) for key in MODEL_KEYS}


def with_group(model, source, group):
    """`model` with the parameters of `group` taken from `source`."""
    return model.with_parameters(**{key: getattr(source, key) for key in GROUPS[group]})


def scaled(model, factor):
    """`model` with every stiffness, damping, mass and moment times
    `factor`: the same modes without a payload."""
    return model.with_parameters(stiffness_nm_rad=factor * model.stiffness_nm_rad,
                                 damping_nms_rad=factor * model.damping_nms_rad,
                                 mass_scale=factor * model.mass_scale, inertia_scale=factor * model.inertia_scale,
                                 added_mass_kg=factor * model.added_mass_kg)


def variants(identified, exact, true_urdf):
    out = {"identified": as_dict(identified), "exact": as_dict(exact),
           "the arm's URDF": {**as_dict(ArmModel(true_urdf, exact.stiffness_nm_rad, exact.damping_nms_rad,
                                                 exact.hardening_rad2)), "urdf_path": true_urdf}}
    for group in GROUPS:
        out[f"identified, true {group}"] = as_dict(with_group(identified, exact, group))
    for joint in range(identified.joint_count):
        hardening = identified.hardening_rad2.copy()
        hardening[joint] = exact.hardening_rad2[joint]
        out[f"identified, true hardening of joint {joint}"] = as_dict(identified.with_parameters(
            hardening_rad2=hardening))
    for group in GROUPS:
        out[f"exact, identified {group}"] = as_dict(with_group(exact, identified, group))
    for factor in scale_factors(identified, exact):
        out[f"identified, all scaled x{factor:.4f}"] = as_dict(scaled(identified, factor))
    return out


def scale_factors(identified, exact):
    """The factors that bring the identified stiffness's geometric mean,
    and its mass's (by the URDF's link masses), onto the arm's."""
    stiffness = np.exp(np.mean(np.log(exact.stiffness_nm_rad / identified.stiffness_nm_rad)))
    masses = link_masses(identified.urdf_path)
    mass = np.sum(masses * exact.mass_scale) / np.sum(masses * identified.mass_scale)
    return float(stiffness), float(mass)


def link_masses(urdf_path):
    import pinocchio as pin

    model = pin.buildModelFromUrdf(urdf_path)
    return np.array([model.inertias[j].mass for j in range(1, model.njoints)])


# Each worker process builds the arm once per payload.
_STATE = {}


def _gains(task):
    payload, index = task
    moves, models, payload_kg, seed = (_STATE[key] for key in ("moves", "models", "calibrated_kg", "seed"))
    _, make_arm = calibration_example.arms(payload_kg, seed)[1]
    arm = make_arm(payload)
    move = moves[index]
    raw_mm = calibration_example.residual_mm(arm, move)
    gains = {}
    for name, model in models.items():
        command, _ = _shaper_core.process_model_feedforward(move, T, arm_model=model, payload_kg=payload,
                                                            check_against_raw=False)
        gains[name] = raw_mm / calibration_example.residual_mm(arm, command)
    return payload, index, gains


def budget(moves, models, payloads, calibrated_kg, seed, processes):
    """{(payload, move index): {variant: times less residual than raw}}."""
    _STATE.update(moves=moves, models=models, calibrated_kg=calibrated_kg, seed=seed)
    tasks = [(payload, index) for payload in payloads for index in range(len(moves))]
    if processes > 1:
        with multiprocessing.get_context("fork").Pool(processes) as pool:
            results = pool.map(_gains, tasks)
    else:
        results = [_gains(task) for task in tasks]
    return {(payload, index): gains for payload, index, gains in results}


def print_budget(table, names, payloads, moves):
    print("\ntimes less tool-point residual than raw: main move | workspace median / worst")
    print(f"  {'model in the feedforward':48s}" + "".join(f"{f'{p:g} kg':>31s}" for p in payloads))
    for name in names:
        cells = []
        for payload in payloads:
            gains = np.array([table[payload, m][name] for m in range(len(moves))])
            cells.append(f"{gains[0]:9.3g} | {np.median(gains[1:]):8.3g} / {gains[1:].min():8.3g}")
        print(f"  {name:48s}" + "".join(f"{c:>31s}" for c in cells))


def limiting_groups(table, payloads, moves):
    """Per payload, the group whose true values raise the identified
    model's worst workspace gain most, and the group whose identified
    values lower the exact model's most."""
    print("\nwhich group limits the gain (workspace worst):")
    for payload in payloads:
        def worst(name):
            return min(table[payload, m][name] for m in range(1, len(moves)))

        base = worst("identified")
        mend = {group: worst(f"identified, true {group}") / base for group in GROUPS}
        harm = {group: worst(f"exact, identified {group}") for group in GROUPS}
        first = max(mend, key=mend.get)
        second = min(harm, key=harm.get)
        print(f"  {payload:g} kg: identified {base:.3g}x; its true {first} alone gives {mend[first] * base:.3g}x; "
              f"the exact model with identified {second} alone leaves {harm[second]:.3g}x")


def print_parameters(identified, exact):
    print("\nidentified parameters against the arm's (identified / arm − 1, %; absolute where the arm's is 0):")
    rows = (("stiffness", identified.stiffness_nm_rad / exact.stiffness_nm_rad - 1.0),
            ("damping", identified.damping_nms_rad / exact.damping_nms_rad - 1.0),
            ("mass", identified.mass_scale / exact.mass_scale - 1.0))
    for name, values in rows:
        print(f"  {name:12s}" + " ".join(f"{100 * v:+7.2f}" for v in values))
    print(f"  {'hardening':12s}" + " ".join(f"{v:7.1f}" for v in identified.hardening_rad2)
          + f"   (the arm's: {', '.join(f'{v:g}' for v in exact.hardening_rad2)} /rad²)")
    inertia = 100 * (identified.inertia_scale / exact.inertia_scale - 1.0)
    print("  inertia, per body x y z: " + "; ".join(" ".join(f"{v:+.1f}" for v in row) for row in inertia))
    com = 1e3 * (identified.com_offset_m - exact.com_offset_m)
    print("  centre of mass off the arm's, mm: " + "; ".join(" ".join(f"{v:+.1f}" for v in row) for row in com))
    print(f"  sensor mass: identified {1e3 * identified.added_mass_kg:.1f} g at "
          f"{np.round(1e3 * identified.added_mass_offset_m, 1).tolist()} mm; the arm's "
          f"{1e3 * exact.added_mass_kg:.1f} g at {np.round(1e3 * exact.added_mass_offset_m, 1).tolist()} mm")
    masses = link_masses(identified.urdf_path)
    print(f"  the moving bodies' mass: identified {np.sum(masses * identified.mass_scale):.3f} kg, the arm's "
          f"{np.sum(masses * exact.mass_scale):.3f} kg (URDF {masses.sum():.3f} kg); stiffness geometric mean "
          f"identified / arm's {np.exp(np.mean(np.log(identified.stiffness_nm_rad / exact.stiffness_nm_rad))):.4f}")


def torque_errors(identified, exact, moves, payloads):
    """Per payload, the RMS over the moves of τ_model − τ_arm (RNEA of the
    reference on each model's rigid bodies with the payload), per joint, as
    a share of the RMS of the arm's τ − g(q) (the inertial part) and of
    τ: where the model's torques go wrong."""
    import pinocchio as pin

    print("\ntorque error along the moves, τ_model − τ_arm over the RMS of the arm's τ (%), and its part at rest "
          "(gravity) and in motion:")
    for payload in payloads:
        model, truth = identified.rigid(payload), exact.rigid(payload)
        error, total, gravity_error, motion = (np.zeros(identified.joint_count) for _ in range(4))
        for move in moves:
            velocity = np.gradient(move, T, axis=0)
            acceleration = np.gradient(velocity, T, axis=0)
            for q, v, a in zip(move[::10], velocity[::10], acceleration[::10]):
                tau_model = pin.rnea(model.model, model.data, q, v, a).copy()
                tau_arm = pin.rnea(truth.model, truth.data, q, v, a).copy()
                g_model, g_arm = model.gravity_nm(q).copy(), truth.gravity_nm(q).copy()
                error += (tau_model - tau_arm) ** 2
                gravity_error += (g_model - g_arm) ** 2
                total += tau_arm ** 2
                motion += (tau_arm - g_arm) ** 2
        scale = np.sqrt(total)
        print(f"  {payload:g} kg: all " + " ".join(f"{100 * v:5.2f}" for v in np.sqrt(error) / scale)
              + " | gravity " + " ".join(f"{100 * v:5.2f}" for v in np.sqrt(gravity_error) / scale)
              + " | motion's share of τ " + " ".join(f"{100 * v:4.0f}" for v in np.sqrt(motion) / scale))


# The ways --mend calibrates: the structures to choose from, the payload of
# every other pose (None: all at the calibrated payload), and whether the
# plan itself says which (`workspace_plan(second_payload_kg=...)`, played
# as one plan: its own payload, then the second) or the poses are split
# here, each half recorded with a sensor seed of its own.
MENDS = (("today's calibration", model_structure.STRUCTURES, None, False),
         ("springs that may share one hardening", model_structure.WITH_COMMON_HARDENING, None, False),
         ("the same, every other pose without the payload", model_structure.WITH_COMMON_HARDENING, 0.0, False),
         ("the same, the plan's --second-payload 0", model_structure.WITH_COMMON_HARDENING, 0.0, True))


def _calibrated(mend):
    """The model of one way of `MENDS`, from the arm's recordings of the
    default plan (the recordings as `model_feedforward_ur5.py` makes them)."""
    _, structures, other_payload, by_plan = mend
    payload_kg, seed = _STATE["calibrated_kg"], _STATE["seed"]
    _, make_arm = calibration_example.arms(payload_kg, seed)[1]
    plan = vc.workspace_plan(ur5.default_urdf(), sensor=vc.Accelerometer(**calibration_example.SENSOR),
                             second_payload_kg=other_payload if by_plan else None)
    poses = [tuple(np.round(pose, 9)) for pose in plan.poses_rad]
    recordings = []
    if by_plan:
        recordings = vc.record_on_arm(make_arm(payload_kg), plan.experiments,
                                      vc.Accelerometer(**calibration_example.SENSOR, seed=seed + 1),
                                      measure_joint_angles=False)
    for payload, parity in () if by_plan else ((payload_kg, 0),
                                               (payload_kg if other_payload is None else other_payload, 1)):
        experiments = [e for e in plan.experiments if poses.index(tuple(np.round(e.pose_rad, 9))) % 2 == parity]
        recordings += vc.record_on_arm(make_arm(payload), experiments,
                                       vc.Accelerometer(**calibration_example.SENSOR, seed=seed + 1 + parity),
                                       measure_joint_angles=False)
    observations, _ = model_calibration.identify_recordings(recordings, _shaper_core.Dynamics(ur5.default_urdf()),
                                                            show_progress=False)
    return model_structure.select_structure(observations, ur5.default_urdf(), structures)


def mend(moves, payloads, calibrated_kg, seed, processes):
    """Each way of `MENDS` calibrated, and its model's feedforward played."""
    _STATE.update(calibrated_kg=calibrated_kg, seed=seed)
    if processes > 1:
        with multiprocessing.get_context("fork").Pool(min(processes, len(MENDS))) as pool:
            fits = pool.map(_calibrated, MENDS)
    else:
        fits = [_calibrated(way) for way in MENDS]
    for (name, *_), fit in zip(MENDS, fits):
        print(f"  {name}: {fit.held_out['chosen']}; hardening {np.round(fit.model.hardening_rad2, 1).tolist()} /rad²")
    models = {name: as_dict(fit.model) for (name, *_), fit in zip(MENDS, fits)}
    table = budget(moves, models, payloads, calibrated_kg, seed, processes)
    print_budget(table, list(models), payloads, moves)
    return {"structures": {name: fit.held_out["chosen"] for (name, *_), fit in zip(MENDS, fits)},
            "hardening_rad2": {name: fit.model.hardening_rad2.tolist() for (name, *_), fit in zip(MENDS, fits)},
            "gains": recorded_gains(table, list(models), payloads, len(moves))}


def recorded_gains(table, names, payloads, count):
    """`budget`'s table as a record holds it: per model and payload, the
    times less residual than raw of each move, the main job's first."""
    return {name: {f"{payload:g}": [float(table[payload, m][name]) for m in range(count)] for payload in payloads}
            for name in names}


# The page's names of the ways --mend calibrates.
MEND_ROWS = {"today's calibration": "today's"}


def tables(measured):
    """{table name: Markdown lines}, from the figures a run with --mend
    recorded: per way of calibrating, main move | workspace median / worst
    per payload."""
    figure = results_record.figure
    rows = []
    for name, by_payload in measured["mend"]["gains"].items():
        cells = [MEND_ROWS.get(name, name)]
        for gains in by_payload.values():
            gains = np.array(gains)
            cells.append(f"{figure(gains[0])} \\| {figure(np.median(gains[1:]))} / {figure(gains[1:].min())}")
        rows.append(cells)
    header = ["calibration", *(f"{p:g} kg" for p in measured["payloads_kg"])]
    return {"mend": results_record.markdown_table(header, rows)}


def main():
    parser = feedforward_example.arm_and_move_arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--mend", action="store_true", help="calibrate again with the shared hardening and two "
                                                             "payloads, and compare")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    if args.processes < 1:
        parser.error(f"--processes {args.processes}: at least one")
    results_record.check_record_path(parser, args.record)
    if args.record and not args.mend:
        parser.error("--record: the page's table is --mend's")
    started = time.monotonic()
    path = args.arm_model or feedforward_example.calibrated_model(args.output, args.payload, args.seed)
    identified, _ = read_arm_model(path)
    print(f"arm model: {path}")
    _, make_arm = calibration_example.arms(args.payload, args.seed)[1]
    arm = make_arm(args.payload)
    exact = true_model(arm)
    moves = feedforward_example.feedforward_moves(args.seed, args.moves)
    payloads = (0.0, args.payload, 2.0 * args.payload)
    print_parameters(identified, exact)
    torque_errors(identified, exact, moves, payloads)
    with tempfile.TemporaryDirectory(prefix="vantrel_budget_") as folder:
        true_urdf = os.path.join(folder, "true_arm.urdf")
        with open(true_urdf, "w", encoding="utf-8") as out:
            out.write(arm.true_urdf_text)
        models = variants(identified, exact, true_urdf)
        table = budget(moves, models, payloads, args.payload, args.seed, args.processes)
    print_budget(table, list(models), payloads, moves)
    limiting_groups(table, payloads, moves)
    measured = {"payloads_kg": list(payloads), "budget": recorded_gains(table, list(models), payloads, len(moves))}
    if args.mend:
        print("\nthe arm calibrated again, the same 12 poses and arm time:")
        measured["mend"] = mend(moves, payloads, args.payload, args.seed, args.processes)
        print("\n" + "\n".join(tables(measured)["mend"]))
    results_record.record_run(args.record, __file__, measured)
    print(f"\n{len(moves)} moves ({len(moves) - 1} across the workspace), {time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
