"""The UR5 move both UR5 examples shape, the flexible joints it drives, and
how the examples report and plot what shaping did to it.

- `Arm`: a URDF arm through pinocchio (by default the UR5 of
  example-robot-data): joint names and limits, the joint-space inertia along
  a path, tool-point positions.
- `rest_to_rest_move`: a quintic (minimum-jerk) rest-to-rest profile, timed
  so that no joint exceeds its velocity limit or, with its inertia on the
  path, its effort limit.
- `simulate`: the link angles of flexible joints driven by a command held
  between samples, every mode stepped exactly (zero-order hold) with its
  frequency and damping of the moment; `zero_order_hold` gives that step.
- `compare`, `print_joint_table`, `print_tool_lines`, `plot`: residual
  vibration of a raw and a shaped move, per joint and at the tool point.
- `ROOT`, `BUILD_DIR`, `use_built_modules`: where the examples find the
  repository and the modules: installed ones first, else those built from
  it; `OUTPUT_DIR`: where their plots go by default.
"""

import argparse
import filecmp
import importlib.util
import os
import sys
import sysconfig
from dataclasses import dataclass

import numpy as np
import pinocchio as pin

START_RAD = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL_RAD = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
TOOL_FRAME = "tool0"
TOLERANCE_MM = 0.05
SWITCH_COLOUR = "gold"
# The repository, and the build tree the examples take their modules from
# (VANTREL_BUILD_DIR names another one).
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(ROOT, "build")
# The plots go under the build folder of a checkout; a program installed
# with the wheel (`python -m vantrel_examples.<name>`) writes under the
# current folder, never into site-packages.
CHECKOUT = os.path.isfile(os.path.join(ROOT, "CMakeLists.txt"))
OUTPUT_DIR = BUILD_DIR if CHECKOUT else os.getcwd()


def use_built_modules():
    """The modules and packages as installed (`pip install .[examples]`),
    when they are; otherwise puts the build tree's modules and the source
    tree's packages first on the import path."""
    for name, folder in (("vantrel_calibration", os.path.join(ROOT, "python", "calibration")),
                         ("vantrel_examples", os.path.join(ROOT, "python", "example_data")),
                         ("_shaper_core", os.path.join(BUILD_DIR, "python"))):
        if importlib.util.find_spec(name) is None:
            sys.path.insert(0, folder)


def default_urdf():
    # example-robot-data installs its robots into the venv's cmeel prefix, not
    # as an importable package.
    return os.path.join(sysconfig.get_path("purelib"), "cmeel.prefix", "share", "example-robot-data", "robots",
                        "ur_description", "urdf", "ur5_robot.urdf")


class Arm:
    """The arm of a URDF, its joints in the URDF's order."""

    def __init__(self, urdf_path):
        self.urdf_path = urdf_path
        self.model = pin.buildModelFromUrdf(urdf_path)
        self.data = self.model.createData()
        self.joint_names = [self.model.names[j] for j in range(1, self.model.njoints)]
        self.tool = self.model.getFrameId(TOOL_FRAME)
        # Only the UR5 of example-robot-data is called that: --urdf may name
        # another robot, or an edited copy of this one.
        if filecmp.cmp(urdf_path, default_urdf(), shallow=False):
            self.name, self.source = "UR5", "example-robot-data"
        else:
            self.name, self.source = f"robot '{self.model.name}'", urdf_path

    def inertia_diagonal(self, q_path):
        return np.array([np.diag(pin.crba(self.model, self.data, q)).copy() for q in q_path])

    def tool_positions_m(self, q_path):
        out = np.empty((len(q_path), 3))
        for i, q in enumerate(q_path):
            pin.framesForwardKinematics(self.model, self.data, q)
            out[i] = self.data.oMf[self.tool].translation
        return out


def rest_to_rest_move(arm, start, goal, sample_time_s):
    """Quintic profile from start to goal, timed by the velocity limits and by
    the effort limits with the largest inertia met on the straight joint path.
    Returns the positions [samples, joints] and the two durations (s) the
    limits need."""
    distance = goal - start
    if np.any(goal < arm.model.lowerPositionLimit) or np.any(goal > arm.model.upperPositionLimit):
        raise SystemExit("goal lies outside the URDF's joint limits")
    # Peak velocity and acceleration of s(u) = 10u^3 - 15u^4 + 6u^5 over duration T.
    peak_velocity, peak_acceleration = 15.0 / 8.0, 10.0 / np.sqrt(3.0)
    by_velocity_s = np.max(peak_velocity * np.abs(distance) / arm.model.velocityLimit)
    inertia = arm.inertia_diagonal(start + np.linspace(0.0, 1.0, 50)[:, None] * distance).max(axis=0)
    by_effort_s = np.max(np.sqrt(peak_acceleration * np.abs(distance) * inertia / arm.model.effortLimit))
    duration_s = np.ceil(max(by_velocity_s, by_effort_s) / sample_time_s) * sample_time_s
    u = np.linspace(0.0, 1.0, int(round(duration_s / sample_time_s)) + 1)
    progress = 10 * u**3 - 15 * u**4 + 6 * u**5
    return start + progress[:, None] * distance, by_velocity_s, by_effort_s


def zero_order_hold(modes_rad_s, damping_ratios, sample_time_s):
    """Exact one-sample step of theta'' = w^2 (u - theta) - 2 zeta w theta'
    with u held over the sample: state transition [..., 2, 2] and input
    column [..., 2] of the state (theta, theta'), for every entry of the
    broadcast `modes_rad_s` (w) and `damping_ratios` (zeta).

    A closed form rather than a matrix exponential: on tiny matrices
    `scipy.linalg.expm` hands its products to the BLAS, whose idle threads
    spin on a busy machine and can cost more than the whole simulation."""
    w, zeta = np.broadcast_arrays(np.asarray(modes_rad_s, dtype=float), np.asarray(damping_ratios, dtype=float))
    sigma = zeta * w
    # beta is the damped frequency: real below critical damping, imaginary
    # above it, where cos and sin(x)/x turn into cosh and sinh(x)/x; sinc
    # keeps sin(beta T)/beta finite at critical damping (beta = 0).
    beta = np.sqrt((w * w - sigma * sigma).astype(complex))
    cosine = np.cos(beta * sample_time_s).real
    sine_over_beta = (sample_time_s * np.sinc(beta * sample_time_s / np.pi)).real
    decay = np.exp(-sigma * sample_time_s)
    transition = np.empty(w.shape + (2, 2))
    transition[..., 0, 0] = decay * (cosine + sigma * sine_over_beta)
    transition[..., 0, 1] = decay * sine_over_beta
    transition[..., 1, 0] = -decay * w * w * sine_over_beta
    transition[..., 1, 1] = decay * (cosine - sigma * sine_over_beta)
    # The static gain is one (theta settles on u), so the input column is
    # what the transition leaves of a unit step: (I - transition) (1, 0).
    input_column = np.stack([1.0 - transition[..., 0, 0], -transition[..., 1, 0]], axis=-1)
    return transition, input_column


def simulate(command, modes_rad_s, damping_ratios, sample_time_s):
    """Link angles of flexible joints driven by `command` [samples, joints]
    (held between samples), starting at rest on its first row.

    `modes_rad_s` gives each joint's mode frequency at every sample,
    [samples, joints], or several modes per joint, [samples, joints, modes];
    `damping_ratios` broadcasts to the same shape (a scalar, or per sample
    and joint). Mode k follows theta_k'' = w_k^2 (u - theta_k) - 2 zeta_k
    w_k theta_k', stepped exactly over each sample with the frequency and
    damping of that sample; a joint's link angle is the mean of its modes'
    angles, so a joint with several modes has a static gain of one."""
    command = np.asarray(command, dtype=float)
    samples, joints = command.shape
    w = np.asarray(modes_rad_s, dtype=float)
    if w.ndim == 2:
        w = w[:, :, None]
    zeta = np.asarray(damping_ratios, dtype=float)
    if zeta.ndim == 2:
        zeta = zeta[:, :, None]
    zeta = np.broadcast_to(zeta, w.shape)
    modes = w.shape[2]
    # A held command repeats its modes for many samples: each distinct
    # (frequency, damping) pair is discretised once.
    pairs, which = np.unique(np.stack([w, zeta], axis=-1).reshape(-1, 2), axis=0, return_inverse=True)
    transition, input_column = zero_order_hold(pairs[:, 0], pairs[:, 1], sample_time_s)
    transition = transition[which.reshape(-1)].reshape(samples, joints, modes, 2, 2)
    input_column = input_column[which.reshape(-1)].reshape(samples, joints, modes, 2)
    state = np.zeros((joints, modes, 2))
    state[:, :, 0] = command[0][:, None]  # at rest on the first command
    angles = np.empty_like(command)
    for i in range(samples):
        angles[i] = state[:, :, 0].mean(axis=1)
        state = (np.einsum("jmab,jmb->jma", transition[i], state)
                 + input_column[i] * command[i][:, None, None])
    return angles


def hold(command, samples):
    """`command` with its last row repeated to `samples` rows."""
    return np.vstack([command, np.repeat(command[-1:], samples - len(command), axis=0)])


def command_line(docstring, default_output):
    """The examples' command line (--urdf, --output): the arm and the PNG path."""
    parser = argparse.ArgumentParser(description=docstring.split("\n\n")[0])
    parser.add_argument("--urdf", default=None, help="robot description (default: example-robot-data's UR5)")
    parser.add_argument("--output", default=default_output, help="PNG to write (default: %(default)s)")
    args = parser.parse_args()
    return Arm(args.urdf or default_urdf()), args.output


def print_move_lines(arm, sample_time_s, raw_end, by_velocity_s, by_effort_s):
    print(f"{arm.name} from {arm.source}, {len(arm.joint_names)} joints, sampled at {1 / sample_time_s:.0f} Hz")
    print(f"quintic rest-to-rest move of {raw_end * sample_time_s:.3f} s: velocity limits need "
          f"{by_velocity_s:.3f} s, effort limits {by_effort_s:.3f} s")


@dataclass
class Comparison:
    """Residual vibration of a raw and a shaped move about the goal."""

    time_s: np.ndarray
    raw_end: int  # index at which the raw command comes to rest
    shaped_ends: np.ndarray  # per joint, index at which its shaped command comes to rest
    raw_residual_rad: np.ndarray  # per joint, largest swing about the goal once its command rests
    shaped_residual_rad: np.ndarray
    raw_tool_mm: np.ndarray  # tool point's distance to its goal position at every sample
    shaped_tool_mm: np.ndarray

    @property
    def shaped_end(self):
        return int(self.shaped_ends.max())

    @property
    def raw_tool_residual_mm(self):
        return self.raw_tool_mm[self.raw_end:].max()

    @property
    def shaped_tool_residual_mm(self):
        return self.shaped_tool_mm[self.shaped_end:].max()

    def settled_s(self, distance_mm):
        """When the tool point enters the tolerance about the goal for good;
        None when it is still outside at the last sample watched."""
        outside = np.flatnonzero(distance_mm > TOLERANCE_MM)
        if not len(outside):
            return 0.0
        return self.time_s[outside[-1] + 1] if outside[-1] + 1 < len(distance_mm) else None


def compare(arm, goal, sample_time_s, raw_angles, shaped_angles, raw_end, shaped_ends):
    """Residual vibration of the simulated link angles [samples, joints] of
    both moves, each joint measured from the sample its command rests at."""
    shaped_ends = np.asarray(shaped_ends)
    raw_residual = np.abs(raw_angles[raw_end:] - goal).max(axis=0)
    shaped_residual = np.array([np.abs(shaped_angles[e:, j] - goal[j]).max() for j, e in enumerate(shaped_ends)])
    goal_tool = arm.tool_positions_m(goal[None])[0]
    raw_tool_mm = 1e3 * np.linalg.norm(arm.tool_positions_m(raw_angles) - goal_tool, axis=1)
    shaped_tool_mm = 1e3 * np.linalg.norm(arm.tool_positions_m(shaped_angles) - goal_tool, axis=1)
    return Comparison(np.arange(len(raw_angles)) * sample_time_s, raw_end, shaped_ends, raw_residual,
                      shaped_residual, raw_tool_mm, shaped_tool_mm)


def reduction_text(raw, shaped):
    ratio = raw / shaped
    return f"{ratio:.0f}x" if ratio >= 10 else f"{ratio:.1f}x"


def print_joint_table(joint_names, moves_rad, goal_modes_hz, comparison, delays_ms):
    """One row per joint: its move, its modes at the goal (several joined by
    a slash), the residual vibration raw and shaped, the reduction and the
    delay shaping adds."""
    print(f"{'joint':<20}{'move':>8}{'mode at':>12}{'residual vibration [urad]':>31}{'delay':>8}")
    print(f"{'':<20}{'[rad]':>8}{'goal [Hz]':>12}{'raw':>11}{'shaped':>10}{'less':>10}{'[ms]':>8}")
    for j, name in enumerate(joint_names):
        modes = "/".join(f"{f:.1f}" for f in np.atleast_1d(goal_modes_hz[j]))
        raw, shaped = comparison.raw_residual_rad[j], comparison.shaped_residual_rad[j]
        print(f"{name:<20}{moves_rad[j]:>+8.3f}{modes:>12}{1e6 * raw:>11.3g}{1e6 * shaped:>10.3g}"
              f"{reduction_text(raw, shaped):>10}{delays_ms[j]:>8.0f}")


def print_tool_lines(comparison):
    c = comparison
    raw_mm, shaped_mm = c.raw_tool_residual_mm, c.shaped_tool_residual_mm
    print(f"tool point ({TOOL_FRAME}) residual vibration: raw {raw_mm:.4f} mm, "
          f"shaped {shaped_mm:.4f} mm ({reduction_text(raw_mm, shaped_mm)} less)")
    raw_end_s, shaped_end_s = c.time_s[c.raw_end], c.time_s[c.shaped_end]
    print(f"command at rest: raw {raw_end_s:.3f} s, shaped {shaped_end_s:.3f} s "
          f"({1e3 * (shaped_end_s - raw_end_s):+.0f} ms by shaping)")
    raw_settled_s, shaped_settled_s = c.settled_s(c.raw_tool_mm), c.settled_s(c.shaped_tool_mm)

    def when(settled_s):
        return f"from {settled_s:.3f} s" if settled_s is not None else f"not within {c.time_s[-1]:.3f} s"

    line = f"tool point within {TOLERANCE_MM} mm of the goal for good: raw {when(raw_settled_s)}, " \
           f"shaped {when(shaped_settled_s)}"
    if raw_settled_s is not None and shaped_settled_s is not None:
        line += f" ({1e3 * (raw_settled_s - shaped_settled_s):.0f} ms sooner)"
    print(line)


def plot(path, title, comparison, raw, shaped, joint_names, switch_s=None, shaped_label="shaped", others=()):
    """`figure` of the arguments, as a PNG at `path`."""
    import matplotlib.pyplot as plt

    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    drawn = figure(title, comparison, raw, shaped, joint_names, switch_s, shaped_label, others)
    drawn.savefig(path, dpi=110)
    plt.close(drawn)


# Colour and command line style of a further shaped command, in turn.
OTHER_STYLES = (("tab:green", "-."), ("tab:purple", ":"))


def figure(title, comparison, raw, shaped, joint_names, switch_s=None, shaped_label="shaped", others=()):
    """Commands (raw dashed, shaped solid), the tool point's distance to the
    goal and each joint's residual vibration; `switch_s`, the first and last
    time (s) of a residual switch segment, is shaded on the first two.
    `others` are further shaped commands of the same raw one, drawn beside
    it: (label, comparison, held command, switch_s or None) each."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    c = comparison
    time_s, raw_end_s = c.time_s, c.time_s[c.raw_end]
    shaped_end_s = max([c.time_s[c.shaped_end]] + [o[1].time_s[o[1].shaped_end] for o in others])
    drawn, (commands, tool, residuals) = plt.subplots(3, 1, figsize=(10, 11),
                                                       gridspec_kw={"height_ratios": [1.1, 1.2, 1.0]})
    drawn.suptitle(title)
    switches = [(shaped_label, switch_s, SWITCH_COLOUR)] + [(o[0], o[3], colour)
                                                           for o, (colour, _) in zip(others, OTHER_STYLES)]
    for label, band_s, colour in switches:
        if band_s is None:
            continue
        # The segment is a fifth of a second of a move that lasts seconds and
        # its curves differ little from their neighbours: only a band shows it.
        named = f"switch segment {band_s[0]:.3f}–{band_s[1]:.3f} s" + (f" ({label})" if others else "")
        for axes, legend in ((commands, named), (tool, None)):
            axes.axvspan(*band_s, color=colour, alpha=0.35 if colour == SWITCH_COLOUR else 0.15, linewidth=0,
                         zorder=0, label=legend)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    window = time_s <= max(raw_end_s, shaped_end_s) + 0.3
    for j, name in enumerate(joint_names):
        commands.plot(time_s[window], raw[window, j], "--", color=colours[j], linewidth=1.0)
        commands.plot(time_s[window], shaped[window, j], "-", color=colours[j], linewidth=1.6, label=name)
        for (_, other_comparison, other, _), (_, style) in zip(others, OTHER_STYLES):
            other_window = other_comparison.time_s <= max(raw_end_s, shaped_end_s) + 0.3
            commands.plot(other_comparison.time_s[other_window], other[other_window, j], style, color=colours[j],
                          linewidth=1.2)
    commands.set_ylabel("joint command [rad]")
    commands.set_xlabel("time [s]")
    other_styles = "".join(f", {label} {'dash-dotted' if style == '-.' else 'dotted'}"
                           for (label, *_), (_, style) in zip(others, OTHER_STYLES))
    commands.set_title(f"commands: raw dashed, {shaped_label} solid{other_styles}", fontsize=10)
    commands.legend(fontsize=8, ncol=3, loc="best")
    commands.grid(alpha=0.3)

    floor = 1e-5
    tool.semilogy(time_s, np.maximum(c.raw_tool_mm, floor), color="tab:red", label="raw command")
    tool.semilogy(time_s, np.maximum(c.shaped_tool_mm, floor), color="tab:blue", label=f"{shaped_label} command")
    for (label, other, _, _), (colour, _) in zip(others, OTHER_STYLES):
        tool.semilogy(other.time_s, np.maximum(other.shaped_tool_mm, floor), color=colour, label=f"{label} command")
        tool.axvline(other.time_s[other.shaped_end], color=colour, linestyle="--", linewidth=0.8)
    tool.axhline(TOLERANCE_MM, color="grey", linestyle=":", label=f"{TOLERANCE_MM} mm")
    tool.axvline(raw_end_s, color="tab:red", linestyle="--", linewidth=0.8)
    tool.axvline(c.time_s[c.shaped_end], color="tab:blue", linestyle="--", linewidth=0.8)
    tool.set_ylim(floor, None)
    tool.set_ylabel("tool point distance to goal [mm]")
    tool.set_xlabel("time [s] (dashed lines: command at rest)")
    tool.set_title(f"tool point ({TOOL_FRAME}) approaching the goal", fontsize=10)
    tool.legend(fontsize=8, loc="upper right")
    tool.grid(alpha=0.3, which="both")

    positions = np.arange(len(joint_names))
    width = 0.8 / (2 + len(others))
    offsets = (np.arange(2 + len(others)) - (1 + len(others)) / 2) * width
    residuals.bar(positions + offsets[0], 1e6 * c.raw_residual_rad, width=width, color="tab:red", label="raw")
    residuals.bar(positions + offsets[1], 1e6 * c.shaped_residual_rad, width=width, color="tab:blue",
                  label=shaped_label)
    for offset, (label, other, _, _), (colour, _) in zip(offsets[2:], others, OTHER_STYLES):
        residuals.bar(positions + offset, 1e6 * other.shaped_residual_rad, width=width, color=colour, label=label)
    residuals.set_yscale("log")
    residuals.set_xticks(positions, [n.replace("_joint", "") for n in joint_names], fontsize=8)
    residuals.set_ylabel("residual vibration [µrad]")
    residuals.set_title("largest swing about the goal once the command rests", fontsize=10)
    residuals.legend(fontsize=8)
    residuals.grid(alpha=0.3, axis="y", which="major")

    drawn.tight_layout()
    return drawn
