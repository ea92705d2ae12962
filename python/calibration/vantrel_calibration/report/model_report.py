"""What a calibration of the arm's model found, for a person: a summary, a
JSON record and a plot (with matplotlib, when it is installed).

- ``summary.txt``: the recordings used and left out (with why), the model's
  structure and why it was chosen, every parameter with its standard
  deviation, how well the model meets the identified modes, the modes each
  axis is shaped for, and how closely the bundle's networks follow the
  model along moves across the domain;
- ``report.json``: the same, and every identified mode against the model's
  (pose, axis, rank, measured and model frequency, share);
- ``model_fit.png``: every identified frequency against the model's, and
  their relative errors by pose.
"""

import json
import os

import numpy as np

from ..recording.file_checks import check_report_folder, write_report_file
from ..model.move_fit import UNMATCHED_RMS

GROUP_UNITS = {"stiffness_nm_rad": "N·m/rad", "hardening_rad2": "1/rad²", "damping_nms_rad": "N·m·s/rad",
               "mass_scale": "", "com_offset_m": "m", "inertia_scale": "", "added_mass_kg": "kg"}


def _percent(value):
    return "–" if value is None or not np.isfinite(value) else f"{100 * value:.2f}%"


EFFECT_UNITS = {"servo_bandwidth_hz": "Hz", "coulomb_nm": "N·m", "viscous_nms_rad": "N·m·s/rad",
                "soft_zone_ratio": "", "soft_zone_width_rad": "rad", "coulomb_nm_per_kg": "N·m/kg"}


def _parameter_lines(calibration):
    model = calibration.fit.model
    deviations = dict(calibration.fit.standard_deviations)
    names = {"stiffness": "stiffness_nm_rad", "hardening": "hardening_rad2", "damping": "damping_nms_rad",
             "mass": "mass_scale", "com": "com_offset_m", "inertia": "inertia_scale", "added_mass": "added_mass_kg"}
    lines = []
    for group, key in names.items():
        value = np.atleast_1d(np.asarray(getattr(model, key), dtype=float))
        spread = deviations.get(group)
        if spread is None:
            text = np.array2string(value, precision=4, separator=", ", suppress_small=True, max_line_width=200)
            lines.append(f"  {key} [{GROUP_UNITS[key]}]: {text} (fixed)")
            continue
        spread = np.atleast_1d(np.asarray(spread, dtype=float)).reshape(value.shape)
        cells = ", ".join(f"{v:.4g} ± {s:.2g}" for v, s in zip(value.ravel(), spread.ravel()))
        lines.append(f"  {key} [{GROUP_UNITS[key]}]: {cells}")
    moves = calibration.moves
    if model.effects is not None and moves is not None:
        for key, spread in moves.effect_deviations.items():
            cells = ", ".join(f"{v:.4g} ± {s:.2g}" for v, s in zip(getattr(model.effects, key), spread))
            lines.append(f"  {key} [{EFFECT_UNITS[key]}]: {cells}")
    return lines


def _identified_payloads(observations):
    """[(payload, experiments, poses)] of the experiments identified, by
    payload: more than one is what sets the model's scale."""
    payloads = sorted({o.payload_kg for o in observations})
    return [(payload, sum(o.payload_kg == payload for o in observations),
             len({tuple(np.round(o.pose_rad, 9)) for o in observations if o.payload_kg == payload}))
            for payload in payloads]


def summary_lines(calibration):
    """The summary, line by line."""
    fit = calibration.fit
    errors = np.abs(fit.frequency_errors)
    lines = [
        f"recordings: {calibration.recordings} ({len(calibration.refused)} left out), experiments identified: "
        f"{len(calibration.observations)}, poses: {len({tuple(o.pose_rad) for o in calibration.observations})}",
        f"model structure: {fit.held_out['chosen']} (the least held-out error, the simpler of two within 10 %)",
    ]
    for name, error in fit.held_out["errors"].items():
        lines.append(f"  held-out frequency error of '{name}': {_percent(error)}")
    if not fit.pairing_settled:
        lines.append("the pairing of identified modes with the model's still changed at its last try: the fit is that "
                     "of the last pairing solved; check the model against the identified modes below")
    if fit.frequency_deviations is not None:
        lines.append(f"each frequency weighed by its own standard deviation, with the model's scatter "
                     f"{_percent(fit.model_error_floor)} (--mode-weights noise)")
    moves = calibration.moves
    if moves is not None:
        offset = np.round(1000 * np.asarray(moves.sensor_offset_m), 1).tolist()
        lines.append(f"fitted to {len(moves.move_rms)} swings as well, sample by sample ({', '.join(moves.free)}; "
                     f"every joint's hardening its own): residual {_ratio_range(moves.move_rms.values())} times "
                     f"the sensor's noise, {moves.held_out_error():.2f} for a swing left out; the sensor sits "
                     f"{offset} mm from where the recordings say")
        if moves.encoder_rms:
            lines.append(f"the motors' encoders of {len(moves.encoder_rms)} swings fitted too: residual "
                         f"{_ratio_range(moves.encoder_rms.values())} times their noise")
        if moves.starts:
            lines.append("the springs fitted to the swings from two starts, the one that predicts the "
                         "accelerometer's readings of a swing left out better kept (" + ", ".join(
                             f"{name} {error:.2f}" for name, error in moves.starts.items()) + ")")
        for warning in moves.springs_warnings:
            lines.append(f"WARNING: {warning}")
        if moves.compared:
            chosen = ", ".join(moves.effects) if moves.effects else "none"
            lines.append(f"effects beyond the springs, chosen by the held-out swing error: {chosen} ("
                         + ", ".join(f"{name} {error:.2f}" for name, error in moves.compared.items()) + ")")
        if moves.unmatched:
            lines.append(f"WARNING: the model cannot follow {len(moves.unmatched)} of the swings (residual above "
                         f"{UNMATCHED_RMS:g} times the noise: {', '.join(map(os.path.basename, moves.unmatched))}): "
                         f"the arm has effects the model lacks (a motor servo, friction, another spring law); its "
                         f"commands will fall short of what the model predicts (see the validation moves)")
    lines += validation_lines(calibration.validations)
    lines.append("parameters (± one standard deviation; a uniform scale of every stiffness and mass leaves the modes "
                 "unchanged, so those two are known together better than apart):")
    lines += _parameter_lines(calibration)
    lines.append(f"the model against the identified modes: {_percent(np.median(errors))} median, "
                 f"{_percent(errors.max())} at most ({len(errors)} modes)")
    low, high = calibration.payload_range_kg
    lines.append(f"the bundle covers payloads {low:g}-{high:g} kg and the joint box "
                 f"{np.round(calibration.joint_box_rad[0], 3).tolist()} to "
                 f"{np.round(calibration.joint_box_rad[1], 3).tolist()} rad")
    lines.append("payloads identified: " + ", ".join(
        f"{payload:g} kg ({experiments} experiments at {poses} poses)"
        for payload, experiments, poses in _identified_payloads(calibration.observations)))
    table = [("axis", "ranks", "mean shares", "network vs model", "")]
    table.append(("", "", "", "median / max", "damping"))
    for axis, (ranks, report) in enumerate(zip(calibration.ranks, calibration.network_report)):
        table.append((str(axis), ", ".join(map(str, ranks)),
                      " / ".join(f"{100 * calibration.mean_shares[axis, r]:.0f}%" for r in ranks),
                      f"{_percent(report.frequency_error_median)} / {_percent(report.frequency_error_max)}",
                      _percent(report.damping_error_median)))
    widths = [max(len(row[c]) for row in table) for c in range(len(table[0]))]
    for row in table:
        lines.append("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    lines.append(f"arm model: {calibration.arm_model_path}")
    lines.append(f"bundle: {calibration.bundle_path}")
    for path, reason in calibration.refused:
        lines.append(f"left out: {reason}")
    return lines


def _ratio_range(values):
    values = list(values)
    return f"{min(values):.2f}-{max(values):.2f}"


def _record(calibration):
    fit = calibration.fit
    observations = calibration.observations
    record = {
        "bundle": calibration.bundle_path,
        "arm_model": calibration.arm_model_path,
        "metadata": calibration.metadata,
        "left_out": [{"path": p, "reason": r} for p, r in calibration.refused],
        "structure": fit.held_out,
        "payload_range_kg": list(calibration.payload_range_kg),
        "identified_payloads": [{"payload_kg": payload, "experiments": experiments, "poses": poses}
                                for payload, experiments, poses in _identified_payloads(observations)],
        "axes": [{"ranks": ranks, "mean_shares": calibration.mean_shares[axis].tolist(), "network": vars(report)}
                 for axis, (ranks, report) in enumerate(zip(calibration.ranks, calibration.network_report))],
        "modes": [{"path": observations[p.observation].source, "pose_rad": observations[p.observation].pose_rad.tolist(),
                   "axis": observations[p.observation].excited_axis, "rank": p.rank,
                   "measured_hz": p.measured_rad_s / (2 * np.pi), "model_hz": p.model_rad_s / (2 * np.pi),
                   "measured_damping": p.measured_damping, "model_damping": p.model_damping, "share": p.share}
                  for p in fit.pairs],
    }
    if calibration.validations:
        record["validation"] = validation_report(calibration.validations)
    if calibration.moves is not None:
        # Only a calibration with swings says what they showed: a report of
        # steps alone stays as it was.
        moves = calibration.moves
        record["moves"] = {"residual_rms_over_noise": moves.move_rms, "held_out_error": moves.held_out_error(),
                           "sensor_offset_m": list(map(float, moves.sensor_offset_m)),
                           "sensor_bias_m_s2": list(map(float, moves.sensor_bias_m_s2))}
        if moves.encoder_rms:
            record["moves"]["encoder_residual_rms_over_noise"] = moves.encoder_rms
        if moves.compared:
            record["moves"].update(effects=list(moves.effects), effects_held_out_errors=moves.compared)
        if moves.starts:
            record["moves"]["springs_start_held_out_reading_errors"] = moves.starts
        if moves.springs_warnings:
            record["moves"]["springs_warnings"] = list(moves.springs_warnings)
    return record


def _recorded(pair):
    return f"{1e3 * pair.recorded_m:.3g} mm" if pair.resolved else f"below {1e3 * pair.floor_m:.3g} mm"


def validation_lines(validations):
    """One line per validation move (`validation.MoveValidation`): its
    residuals predicted and recorded, raw and, once played, the
    feedforward's, the gains, and what the model missed; then, with the
    feedforward played, the measured gains' median and least."""
    lines = []
    for validation in validations:
        raw = validation.raw
        line = (f"validation {os.path.basename(validation.name)} ({validation.payload_kg:g} kg, never fitted): "
                f"residual after the raw move predicted {1e3 * raw.predicted_m:.3g} mm, recorded {_recorded(raw)}")
        played = validation.feedforward
        if played is not None:
            measured = "not read (the raw move's residual is below its floor)"
            if validation.measured_gain is not None:
                at_least = "at least " if validation.measured_gain_bound else ""
                measured = f"{at_least}{validation.measured_gain:.3g}"
            line += (f"; after the feedforward predicted {1e3 * played.predicted_m:.3g} mm, recorded "
                     f"{_recorded(played)}; times less than raw: predicted {validation.predicted_gain:.3g}, "
                     f"measured {measured}")
        lines.append(line + "".join(f"; MISSED: {flag}" for flag in validation.flags))
    played = [v for v in validations if v.feedforward is not None]
    read = [v for v in played if v.measured_gain is not None]
    if played:
        missed = sum(1 for v in validations if v.flags)
        measured = "no gain read (every raw move's residual below its floor)"
        if read:
            gains = [v.measured_gain for v in read]
            bounds = sum(1 for v in read if v.measured_gain_bound)
            measured = (f"{np.median(gains):.3g} times less vibration than raw (median), {min(gains):.3g} the least, "
                        f"over {len(read)} moves" + (f", {bounds} of them lower bounds (the feedforward's residual "
                                                     f"below its floor)" if bounds else ""))
            if len(read) < len(played):
                measured += f"; {len(played) - len(read)} raw moves' residual below its floor: no gain read"
        lines.append(f"the feedforward on the arm: {measured}; the model missed {missed} of {len(validations)} moves"
                     + (" (see MISSED)" if missed else ""))
    return lines


def validation_report(validations):
    """The report's record of the validation moves."""
    records = []
    for v in validations:
        record = {"recording": v.name, "payload_kg": v.payload_kg, "raw": vars(v.raw), "flags": list(v.flags)}
        if v.feedforward is not None:
            record.update(feedforward=vars(v.feedforward), predicted_gain=v.predicted_gain,
                          measured_gain=v.measured_gain, measured_gain_is_bound=v.measured_gain_bound)
        records.append(record)
    return records


REPORT_FILES = ("report.json", "summary.txt", "model_fit.png")
# What the second session's validation writes into a calibration's report:
# its lines, and report.json's validation record where the report has one.
VALIDATION_FILES = ("report.json", "validation.txt")


# What a refinement from production moves writes into its report.
REFINEMENT_FILES = ("refinement.json", "refinement.txt")


def refinement_lines(refinement):
    """What a refinement (`model_refinement.Refinement`) did: each move's
    residual over its noise before, after and held out; whether the fit
    was kept; each joint's stiffness change."""
    record = refinement.document["fit"]["refinements"][-1]
    lines = [f"move {name}: residual over its noise {refinement.before[name]:.3g} before, "
             f"{refinement.after[name]:.3g} fitted, {refinement.held_out[name]:.3g} held out"
             for name in refinement.before]
    median = {what: float(np.median(list(values.values()))) for what, values in
              (("before", refinement.before), ("held out", refinement.held_out))}
    verdict = "kept" if refinement.kept else "not kept: the file's model predicts the moves as well (written as it was)"
    lines.append(f"refined from {len(refinement.before)} moves: median residual over noise {median['before']:.3g} "
                 f"before, {median['held out']:.3g} held out; {verdict}")
    previous = np.asarray(record["previous"]["joints"]["stiffness_nm_rad"], dtype=float)
    change = refinement.model.stiffness_nm_rad / previous - 1.0
    lines.append("stiffness change by joint: " + ", ".join(_percent(c) for c in change))
    return lines


def refinement_report_texts(refinement):
    """{file name: text} of a refinement's report (`REFINEMENT_FILES`):
    its lines and its record in the new arm-model file."""
    return {"refinement.json": json.dumps(refinement.document["fit"]["refinements"][-1], indent=1, default=float),
            "refinement.txt": "\n".join(refinement_lines(refinement)) + "\n"}


def validation_report_texts(validations, folder):
    """{file name: text} the second session's validation writes into the
    report `folder`: ``validation.txt``, and ``report.json`` with its
    ``validation`` record replaced, where it exists. Raises `ValueError`
    naming a ``report.json`` that cannot be read as a report."""
    texts = {"validation.txt": "\n".join(validation_lines(validations)) + "\n"}
    path = os.path.join(folder, "report.json")
    if os.path.exists(path):
        try:
            with open(path, encoding="utf-8") as stream:
                record = json.load(stream)
        except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
            raise ValueError(f"{path}: not a calibration's report ({error}): nothing written") from None
        if not isinstance(record, dict):
            raise ValueError(f"{path}: not a calibration's report (not a JSON object): nothing written")
        record["validation"] = validation_report(validations)
        texts["report.json"] = json.dumps(record, indent=1, default=float)
    return texts


def write_report_texts(texts, folder):
    """Writes `validation_report_texts`'s files into `folder` (made if
    missing); returns the paths written."""
    check_report_folder(folder, tuple(texts))
    return [write_report_file(os.path.join(folder, name), lambda stream, text=text: stream.write(text.encode("utf-8")))
            for name, text in texts.items()]


def write_report(calibration, folder):
    """Writes the report into `folder` and returns the paths written; the
    plot only when matplotlib is installed.

    A file of the report that is there is replaced (whole, or not at all).
    Before anything is written, a `folder` that exists and is not a folder,
    or a file of the report (`REPORT_FILES`) that exists and is not a
    regular file (a folder, FIFO, device, socket or dangling link), is
    refused with a `ValueError` naming it."""
    check_report_folder(folder, REPORT_FILES)
    written = []
    path = os.path.join(folder, "report.json")
    text = json.dumps(_record(calibration), indent=1, default=float)
    write_report_file(path, lambda stream: stream.write(text.encode("utf-8")))
    written.append(path)
    path = os.path.join(folder, "summary.txt")
    text = "\n".join(summary_lines(calibration)) + "\n"
    write_report_file(path, lambda stream: stream.write(text.encode("utf-8")))
    written.append(path)
    try:
        import matplotlib
    except ImportError:
        return written
    matplotlib.use("Agg")
    written.append(_plot_fit(calibration, folder))
    return written


def _plot_fit(calibration, folder):
    import matplotlib.pyplot as plt

    pairs = calibration.fit.pairs
    measured = np.array([p.measured_rad_s for p in pairs]) / (2 * np.pi)
    model = np.array([p.model_rad_s for p in pairs]) / (2 * np.pi)
    shares = np.array([p.share for p in pairs])
    poses = {}
    pose_index = [poses.setdefault(tuple(calibration.observations[p.observation].pose_rad), len(poses)) for p in pairs]
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    left.scatter(measured, model, s=10 + 60 * shares, alpha=0.7)
    top = max(measured.max(), model.max()) * 1.05
    left.plot([0, top], [0, top], color="gray", linewidth=0.8)
    left.set(xlabel="identified frequency [Hz]", ylabel="the model's [Hz]", title="every identified mode")
    right.scatter(pose_index, 100 * (model / measured - 1), s=10 + 60 * shares, alpha=0.7)
    right.axhline(0.0, color="gray", linewidth=0.8)
    right.set(xlabel="pose", ylabel="model - identified [%]", title="relative error (marker: share)")
    figure.tight_layout()
    path = os.path.join(folder, "model_fit.png")
    write_report_file(path, lambda stream: figure.savefig(stream, format="png", dpi=110))
    plt.close(figure)
    return path
