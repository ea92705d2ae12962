"""Which part of pose-following shaping makes a move worse, move by move.

On the simulated UR5 off its URDF (springs stiffening with load, links'
masses and moments 10-15 % off, centres of mass up to 1 cm off, an
undeclared 50 g sensor), 8 rest-to-rest moves drawn across the workspace and
the main job's move, at payloads 0, 1.5 and 3 kg, each axis is shaped with
the arm's exact modes at the pose the shaped command reached, accrued-phase
timing: the modes holding at least 5 % of that joint's strain energy after
a step of its command. The exact modes separate the shaping from any
bundle's error, so what is left is the shaping's own doing.

Each candidate mechanism is switched off: the set switching first (its
steps dwarf everything else), then each other one with the set fixed:

- "set switching": the set of modes an axis is shaped for, re-chosen at
  every pose; off: the goal pose's set for the whole move;
- "delay rate": tap delays that move as fast as the modes do; off: each
  mode's period slewed at most `MAX_DELAY_RATE` seconds per second and
  smoothed (the taps can then never compress a copy of the command by more
  than about that much);
- "crossings": modes of an axis's set within `CROSSING_GAP` of a mode of
  another rank (where ranks swap, a rank's damping ratio jumps); off: that
  axis's modes held while it lasts.

Clamps and modes far outside a calibrated region belong to bundles, not to
exact modes, which have neither.

The last two columns shape with the opt-in tap-schedule smoothing
(`control.runtime.TapScheduleSmoothing` at its defaults), the set re-chosen
at every pose and fixed.

Per move and payload it prints the residual at the tool point against raw
(times less: above 1 is better) and the shaped command's peak acceleration
and jerk against the raw command's (the largest ratio over the joints).

    .venv/bin/python examples/following_harm.py [--moves 8] [--seed 0] [--timing accrued_phase [instantaneous]]
        [--payload KG ...] [--processes 1] [--record PATH.json]

Then the page's two tables (the mechanisms with accrued-phase timing; the
smoothing with the set fixed, per timing given).
"""

import argparse
import multiprocessing

import numpy as np
import scipy.linalg

import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402
import calibrate_elastic_ur5 as calibration_example  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402

SAMPLE_TIME_S = main_job.SAMPLE_TIME_S
PAYLOADS_KG = (0.0, 1.5, 3.0)
MIN_STRAIN_SHARE = 0.05
# How fast the period of a mode may change, s/s, when the delay rate is off,
# and the time constant of the three first-order lags that smooth it.
MAX_DELAY_RATE = 0.05
SMOOTHING_S = 0.02
CROSSING_GAP = 0.03
MODES_STRIDE = 5
# The opt-in tap-schedule smoothing at its defaults: (blend time constant s,
# max fade rate s/s, max delay rate s/s or None).
SMOOTHING = (0.2, 0.02, None)


def arm_off_its_urdf(payload_kg, seed=0):
    return dict(calibration_example.arms(payload_kg, seed))["off its URDF"](payload_kg)


class ExactModes:
    """The arm's modes at a pose, and per axis the ranks holding at least
    `MIN_STRAIN_SHARE` of that joint's strain energy after a step of its
    command (undamped modes, mass-normalised: the step of joint j excites
    mode r by φ_jr k_j / ω_r², whose strain in joint j is φ_jr times that)."""

    def __init__(self, arm):
        self.arm = arm

    def __call__(self, pose):
        modes = self.arm.linear_modes(pose)
        mass, stiffness = self.arm.native.linearised_mass_and_stiffness(pose)
        _, shapes = scipy.linalg.eigh(stiffness, mass)
        strain = (shapes ** 2 / modes.frequencies_rad_s[None, :] ** 2) ** 2
        shares = strain / strain.sum(axis=1, keepdims=True)
        sets = [np.flatnonzero(row >= MIN_STRAIN_SHARE) for row in shares]
        return modes.frequencies_rad_s, modes.damping_ratios, sets


class Governor:
    """Per axis and rank, the period 2π/ω_d slewed at `MAX_DELAY_RATE` and
    smoothed by three first-order lags: the delay-rate mechanism off."""

    def __init__(self):
        self.state = {}
        self.alpha = 1.0 - np.exp(-SAMPLE_TIME_S / SMOOTHING_S)

    def __call__(self, key, frequency, damping):
        period = 2.0 * np.pi / (frequency * np.sqrt(1.0 - damping ** 2))
        if key not in self.state:
            self.state[key] = [period] * 4
        stages = self.state[key]
        step = MAX_DELAY_RATE * SAMPLE_TIME_S
        stages[0] += np.clip(period - stages[0], -step, step)
        for i in range(1, 4):
            stages[i] += self.alpha * (stages[i - 1] - stages[i])
        return 2.0 * np.pi / (stages[3] * np.sqrt(1.0 - damping ** 2))


def make_shaper(timing, smoothing=None):
    runtime = _shaper_core.control.runtime
    if smoothing is None:
        return runtime.ImpulseShaper(SAMPLE_TIME_S, None, timing)
    return runtime.ImpulseShaper(SAMPLE_TIME_S, None, timing, runtime.TapScheduleSmoothing(*smoothing))


def shape(raw, exact, switching=True, delay_rate=True, crossings=True, following=True, timing="accrued_phase",
          smoothing=None):
    """`raw` shaped per axis with the exact modes of the pose the shaped
    command reached, every MODES_STRIDE samples, each mechanism on or off;
    `smoothing` (blend time constant s, max delay rate) blends the taps."""
    goal = exact(raw[-1])
    shapers = [make_shaper(timing, smoothing) for _ in range(raw.shape[1])]
    governor = Governor()
    held = [None] * raw.shape[1]
    rows, previous = [], raw[0]
    for i in range(len(raw) + 20000):
        target = raw[min(i, len(raw) - 1)]
        if i % MODES_STRIDE == 0:
            frequencies, damping, sets = exact(previous) if following else goal
            if not switching:
                sets = goal[2]
        row = np.empty(raw.shape[1])
        for j, shaper in enumerate(shapers):
            ranks = sets[j]
            w, z = frequencies[ranks], damping[ranks]
            if not crossings:
                others = np.delete(frequencies, ranks)
                near = others.size and np.min(np.abs(w[:, None] / others[None, :] - 1.0)) < CROSSING_GAP
                if near and held[j] is not None and len(held[j][0]) == len(ranks):
                    w, z = held[j]
                held[j] = (w, z)
            if not delay_rate:
                w = np.array([governor((j, r), wr, zr) for r, wr, zr in zip(ranks, w, z)])
            row[j] = shaper.shape_sample(float(target[j]), np.c_[w, z])[0]
        rows.append(row)
        previous = row
        if i >= len(raw) - 1 and np.abs(row - raw[-1]).max() < 1e-10:
            break
    return np.array(rows)


def peaks(command):
    """Peak |acceleration| and |jerk| per joint, by finite differences."""
    padded = np.vstack([np.repeat(command[:1], 3, axis=0), command, np.repeat(command[-1:], 3, axis=0)])
    acceleration = np.diff(padded, 2, axis=0) / SAMPLE_TIME_S ** 2
    jerk = np.diff(padded, 3, axis=0) / SAMPLE_TIME_S ** 3
    return np.abs(acceleration).max(axis=0), np.abs(jerk).max(axis=0)


def judge(arm, raw, shaped, raw_mm):
    """(times less residual than raw, peak acceleration ratio, peak jerk
    ratio), the ratios the largest over the joints."""
    raw_acceleration, raw_jerk = peaks(raw)
    acceleration, jerk = peaks(shaped)
    return (raw_mm / calibration_example.residual_mm(arm, shaped), np.max(acceleration / raw_acceleration),
            np.max(jerk / raw_jerk))


VARIANTS = (
    ("following", {}),
    ("set fixed", dict(switching=False)),
    ("set fixed, rate off", dict(switching=False, delay_rate=False)),
    ("set fixed, cross held", dict(switching=False, crossings=False)),
    ("fixed goal modes", dict(following=False)),
    ("smoothed", dict(smoothing=SMOOTHING)),
    ("smoothed, set fixed", dict(switching=False, smoothing=SMOOTHING)),
)


def moves(count, seed):
    dynamics = _shaper_core.Dynamics(ur5.default_urdf())
    drawn = calibration_example.workspace_moves(dynamics, count, np.random.default_rng(seed + 100))
    main = main_job.rest_then(ur5.rest_to_rest_move(ur5.Arm(ur5.default_urdf()), ur5.START_RAD, ur5.GOAL_RAD,
                                                    SAMPLE_TIME_S)[0])
    return [(f"move {k}", m) for k, m in enumerate(drawn)] + [("main job", main)]


def judged_moves(task):
    """Every move at one payload and timing, each variant judged: [(move,
    raw mm, {variant: (times less, acceleration, jerk)})]."""
    timing, payload, count, seed = task
    arm = arm_off_its_urdf(payload)
    exact = ExactModes(arm)
    out = []
    for label, raw in moves(count, seed):
        raw_mm = calibration_example.residual_mm(arm, raw)
        figures = {name: tuple(map(float, judge(arm, raw, shape(raw, exact, timing=timing, **switches), raw_mm)))
                   for name, switches in VARIANTS}
        out.append((label, float(raw_mm), figures))
    return timing, payload, out


def power_text(value):
    """A ratio as the page writes one: "3.7·10⁵" from 10³ on."""
    if value < 1e3:
        return results_record.figure(value, 3)
    exponent = int(np.floor(np.log10(value)))
    mantissa = results_record.figure(value / 10 ** exponent)
    if mantissa == "10":
        mantissa, exponent = "1.0", exponent + 1
    return f"{mantissa}\u00b710{str(exponent).translate(str.maketrans('0123456789', SUPERSCRIPTS))}"


SUPERSCRIPTS = "\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079"
# The rows of the page's tables: the mechanisms switched off in turn, and
# the tap-schedule smoothing with each axis's set fixed, per timing.
MECHANISM_ROWS = (("following", "following, the set of modes re-chosen at every pose"),
                  ("set fixed", "the set fixed"), ("set fixed, rate off", "the set fixed, tap delays rate-limited"),
                  ("set fixed, cross held", "the set fixed, crossings held"),
                  ("fixed goal modes", "the goal's modes, fixed"))
TIMING_NAMES = {"accrued_phase": "accrued phase", "instantaneous": "instantaneous"}


def over_moves(measured, timing, payload, name):
    """(times less residual per move, worst acceleration, worst jerk) of
    one variant at one payload and timing."""
    rows = measured[timing][f"{payload:g}"]
    figures = np.array([row["variants"][name] for row in rows])
    return figures[:, 0], figures[:, 1].max(), figures[:, 2].max()


def tables(measured):
    """{table name: Markdown lines} of docs/results.md, from the figures a
    run recorded: median / worst times less residual than raw per payload,
    and the worst peak acceleration / jerk against raw's over them."""
    payloads = measured["payloads_kg"]
    header = [*(f"{p:g} kg" for p in payloads), "acceleration / jerk"]

    def row(label, timing, name):
        cells, accelerations, jerks = [label], [], []
        for payload in payloads:
            gains, acceleration, jerk = over_moves(measured, timing, payload, name)
            cells.append(f"{np.median(gains):.2f}\u00d7 / {gains.min():.2f}\u00d7")
            accelerations.append(acceleration)
            jerks.append(jerk)
        return cells + [f"{power_text(max(accelerations))} / {power_text(max(jerks))}"]

    out = {}
    if "accrued_phase" in measured:
        out["mechanisms"] = results_record.markdown_table(
            ["variant", *header], [row(label, "accrued_phase", name) for name, label in MECHANISM_ROWS])
    out["smoothing"] = results_record.markdown_table(
        ["timing", *header], [row(TIMING_NAMES[timing], timing, "smoothed, set fixed")
                              for timing in ("accrued_phase", "instantaneous") if timing in measured])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--moves", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--timing", default=["accrued_phase"], nargs="+", choices=main_job.TIMINGS,
                        help="one or more timings, each played in full")
    parser.add_argument("--payload", type=float, action="append", help="kg; default 0, 1.5 and 3")
    parser.add_argument("--processes", type=int, default=1, help="payloads and timings played at once")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    if args.processes < 1:
        parser.error(f"--processes {args.processes}: at least one")
    results_record.check_record_path(parser, args.record)
    names = [name for name, _ in VARIANTS]
    payloads = args.payload or PAYLOADS_KG
    tasks = [(timing, payload, args.moves, args.seed) for timing in args.timing for payload in payloads]
    if args.processes > 1:
        with multiprocessing.get_context("fork").Pool(args.processes) as pool:
            results = pool.map(judged_moves, tasks)
    else:
        results = map(judged_moves, tasks)
    measured = {"payloads_kg": list(payloads)}
    for timing, payload, judged in results:
        if f"{payload:g}" not in measured.get(timing, {}):
            if timing not in measured:
                print(f"exact modes, {timing} timing; per variant: times less residual than raw | peak acceleration "
                      f"/ raw | peak jerk / raw")
                print(f"{'move':>9} {'kg':>4} {'raw mm':>7}  " + "  ".join(f"{n:>22}" for n in names))
        measured.setdefault(timing, {})[f"{payload:g}"] = [
            {"move": label, "raw_mm": raw_mm, "variants": figures} for label, raw_mm, figures in judged]
        for label, raw_mm, figures in judged:
            print(f"{label:>9} {payload:4.1f} {raw_mm:7.3f}  " + "  ".join(
                f"{f[0]:7.2f}x {f[1]:6.1f} {f[2]:7.1f}" for f in figures.values()), flush=True)
    for timing in args.timing:
        print(f"\n{timing}, over every move and payload: median / worst residual reduction, worst acceleration and "
              f"jerk ratio")
        for name in names:
            figures = np.array([row["variants"][name] for payload in payloads
                                for row in measured[timing][f"{payload:g}"]])
            print(f"  {name:>22}: {np.median(figures[:, 0]):6.2f}x / {figures[:, 0].min():6.2f}x, "
                  f"{figures[:, 1].max():6.1f}, {figures[:, 2].max():8.1f}")
    for lines in tables(measured).values():
        print("\n" + "\n".join(lines))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
