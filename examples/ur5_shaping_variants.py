"""The main job's move shaped eight ways, each through the main job's own
simulation, as the table of shaping variants in docs/results.md.

- plain shaping (`residual_shaping_strategy=None`) with `FIXED` modes: the
  modes inferred once, at the pose where the command's final braking begins
  (what `FIXED` does without `fixed_modal_params_by_axis`), and the modes
  of the goal pose given as `fixed_modal_params_by_axis`;
- plain shaping with `ADAPTIVE` modes: inferred at every sample's pose;
- the aligned tail with `ADAPTIVE` modes and no `ResidualSwitchLimits`;
- the aligned tail with the main job's limits: the main job itself;
- the same with `FIXED` modes;
- plain shaping and the main job's aligned tail with `ADAPTIVE` modes under
  `impulse_timing="accrued_phase"`: each mode's impulses where its phase,
  accrued over the modes of the poses the shaped command reached, reaches π
  and 2π.

Per variant: the tool point's residual vibration once the command rests,
how much later than the raw one the command comes to rest, and the
command's peak jerk (by finite differences, as a drive sees it) against the
raw move's; a residual step that fell back says so after its name. Then the
variant against plain shaping with the same modes (`residual_shaping_strategy
None`, the variant's `modal_inference_strategy` and fixed modes): its tool
point residual as a multiple of plain shaping's, and how many milliseconds
sooner its command comes to rest. The raw move is the first row. The
figures come from the synthetic example bundle, so they compare the
variants, not a real UR5.

    .venv/bin/python examples/ur5_shaping_variants.py [--record PATH.json]

prints the table in Markdown; with --record, also writes the figures it was
rendered from (scripts/update_results.py renders the page's table from
docs/_static/results/ur5_shaping_variants.json).
"""

import argparse

import numpy as np

import results_record
import shaper_core_ur5_move as job
import ur5_flexible_move as ur5

ModalInferenceStrategy = job.shaper.ModalInferenceStrategy


def goal_modes(session):
    """The bundle's modes at the goal pose, one [modes, 2] matrix per axis
    (rad/s, damping ratio), as `fixed_modal_params_by_axis` takes them."""
    fitted = dict(session.infer_fitted_modes(job.Pose(ur5.GOAL_RAD, None)))
    return [np.array(fitted[axis]) for axis in sorted(fitted)]


def variants(session, limits):
    """(name, keyword arguments of `process_trajectory`, impulse timing) of
    each variant, in the table's order."""
    aligned = job.shaping_arguments(limits)
    unlimited = {**aligned, "residual_switch_limits": None}
    fixed = {**aligned, "modal_inference_strategy": ModalInferenceStrategy.FIXED}
    plain_adaptive = dict(residual_shaping_strategy=None, modal_inference_strategy=ModalInferenceStrategy.ADAPTIVE)
    return [
        ("plain shaping, `FIXED` modes (the default), inferred where the final braking begins",
         dict(residual_shaping_strategy=None, modal_inference_strategy=ModalInferenceStrategy.FIXED),
         "instantaneous"),
        ("plain shaping, `FIXED` modes of the goal pose, given",
         dict(residual_shaping_strategy=None, modal_inference_strategy=ModalInferenceStrategy.FIXED,
              fixed_modal_params_by_axis=goal_modes(session)), "instantaneous"),
        ("plain shaping, `ADAPTIVE` modes", plain_adaptive, "instantaneous"),
        ("aligned tail, `ADAPTIVE`, no limits", unlimited, "instantaneous"),
        ("aligned tail, `ADAPTIVE`, with limits (the main job)", aligned, "instantaneous"),
        ("aligned tail, `FIXED`, with limits", fixed, "instantaneous"),
        ("plain shaping, `ADAPTIVE` modes, `accrued_phase` timing", plain_adaptive, "accrued_phase"),
        ("aligned tail, `ADAPTIVE`, with limits, `accrued_phase` timing (the main job)", aligned, "accrued_phase"),
    ]


def peak_jerk_rad_s3(held):
    return np.abs(job.finite_differences(held, job.SAMPLE_TIME_S)[2]).max()


def fallback_text(diagnostics):
    """What the residual step recorded when it fell back, else nothing."""
    if diagnostics is None or diagnostics.fallback_reason is None:
        return ""
    return f" (fell back: {diagnostics.fallback_reason}, {diagnostics.failure_stage})"


def plain_arguments(arguments):
    """Plain shaping with the modes of a variant's `arguments`."""
    modes = ("modal_inference_strategy", "fixed_modal_params_by_axis")
    return dict(residual_shaping_strategy=None, **{key: arguments[key] for key in modes if key in arguments})


def flown(arm, session, raw, arguments):
    """The command `arguments` shape `raw` into, through the simulation: the
    flight, and the residual step's diagnostics."""
    session.reset()
    shaped = session.process_trajectory(raw, **arguments).positions
    diagnostics = session.last_residual_switch_diagnostics
    return job.fly(arm, session, raw, shaped), diagnostics


def delay_ms(comparison):
    return 1e3 * (comparison.time_s[comparison.shaped_end] - comparison.time_s[comparison.raw_end])


def measure(arm):
    """What the table shows, unformatted: the raw move's residual and peak
    jerk, and per variant its own figures and plain shaping's with the same
    modes."""
    move, _, _ = ur5.rest_to_rest_move(arm, ur5.START_RAD, ur5.GOAL_RAD, job.SAMPLE_TIME_S)
    raw = job.rest_then(move)
    sessions = {timing: job._shaper_core.ShaperCore(job.configure(arm.urdf_path, len(arm.joint_names), timing))
                for timing in job.TIMINGS}
    measured = {"raw": None, "variants": []}
    for name, arguments, timing in variants(sessions["instantaneous"], job.switch_limits(arm)):
        session = sessions[timing]
        flight, diagnostics = flown(arm, session, raw, arguments)
        plain, _ = flown(arm, session, raw, plain_arguments(arguments))
        c, p = flight.comparison, plain.comparison
        if measured["raw"] is None:
            measured["raw"] = {"residual_mm": float(c.raw_tool_residual_mm),
                               "peak_jerk_rad_s3": float(peak_jerk_rad_s3(flight.raw_held))}
        measured["variants"].append({
            "name": name + fallback_text(diagnostics), "residual_mm": float(c.shaped_tool_residual_mm),
            "delay_ms": float(delay_ms(c)), "peak_jerk_rad_s3": float(peak_jerk_rad_s3(flight.shaped_held)),
            "plain_residual_mm": float(p.shaped_tool_residual_mm), "plain_delay_ms": float(delay_ms(p))})
    return measured


def tables(measured):
    """{table name: its Markdown lines}, from `measure`'s figures alone."""
    raw = measured["raw"]
    rows = [("raw command", f"{raw['residual_mm']:.3g}", "0", f"{raw['peak_jerk_rad_s3']:.3g}", "\u2013", "\u2013")]
    for v in measured["variants"]:
        jerk = v["peak_jerk_rad_s3"]
        rows.append((v["name"], f"{v['residual_mm']:.3g}", f"{v['delay_ms']:+.0f}",
                     f"{jerk:.3g} ({jerk / raw['peak_jerk_rad_s3']:.1f}\u00d7 raw)",
                     f"{v['residual_mm'] / v['plain_residual_mm']:.2f}\u00d7",
                     f"{v['plain_delay_ms'] - v['delay_ms']:.0f}"))
    header = ("variant", "tool-point residual [mm]", "at rest after the raw move [ms]", "peak jerk [rad/s\u00b3]",
              "residual against plain shaping", "sooner at rest than plain shaping [ms]")
    return {"variants": results_record.markdown_table(header, rows, align="lrrrrr")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    results_record.add_record_option(parser)
    args = parser.parse_args()
    results_record.check_record_path(parser, args.record)
    measured = measure(ur5.Arm(ur5.default_urdf()))
    print("\n".join(tables(measured)["variants"]))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
