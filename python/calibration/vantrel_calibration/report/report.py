"""What a calibration found, for a person: a summary table, a JSON record
and plots (with matplotlib, when it is installed).

- ``modes_axis<k>.png``: per axis, the identified frequencies of the modes
  it is shaped for at every pose against the network's, and the fit's
  relative errors;
- ``residual_vs_frequency_error.png``: the residual a ZVD shaper leaves of a
  mode against the error of the frequency it is shaped for, with the
  calibration's own errors on the held-out poses marked;
- ``report.json``: the figures of the summary, and every recording's modes.
"""

import json
import os

import numpy as np

from ..recording.file_checks import check_report_folder, write_report_file


def _percent(value):
    return "–" if not np.isfinite(value) else f"{100 * value:.1f}%"


def _ranges_hz(calibration, fit):
    frequencies = np.array([p.frequencies_rad_s[fit.ranks] for p in calibration.pose_modes]) / (2 * np.pi)
    return " / ".join(f"{np.nanmin(f):.1f}-{np.nanmax(f):.1f}" for f in frequencies.T)


def summary_lines(calibration):
    """The summary table, line by line."""
    unexplained = 1.0 - np.array([i.fit_quality for i in calibration.identifications])
    lines = [
        f"recordings: {len(calibration.identifications) + len(calibration.refused)} "
        f"({len(calibration.refused)} refused), poses: {len(calibration.pose_modes)}, "
        f"held out: {int(calibration.held_out.sum())}",
        f"identification: the modes leave {100 * np.median(unexplained):.3g} % of a recording's free response "
        f"unexplained (median), {100 * unexplained.max():.3g} % at most",
        f"bundle: {calibration.bundle_path}",
        "",
    ]
    table = [("axis", "modes [Hz]", "shares", "fit error", "held-out error"),
             ("", "", "", "median / max", "median / max")]
    for axis, fit in enumerate(calibration.axes):
        r = fit.report
        table.append((str(axis), _ranges_hz(calibration, fit), " / ".join(f"{100 * s:.0f}%" for s in fit.shares),
                      f"{_percent(r.frequency_error_median)} / {_percent(r.frequency_error_max)}",
                      f"{_percent(r.held_out_frequency_error_median)} / {_percent(r.held_out_frequency_error_max)}"))
    widths = [max(len(row[c]) for row in table) for c in range(len(table[0]))]
    for row in table:
        lines.append("  ".join(cell.ljust(width) if c < 3 else cell.rjust(width)
                               for c, (cell, width) in enumerate(zip(row, widths))).rstrip())
    for path, reason in calibration.refused:
        lines.append(f"refused: {reason}")
    return lines


def _record(calibration):
    return {
        "bundle": calibration.bundle_path,
        "metadata": calibration.metadata,
        "refused": [{"path": p, "reason": r} for p, r in calibration.refused],
        "axes": [{"ranks": fit.ranks, "shares": fit.shares.tolist(), "fit": vars(fit.report)}
                 for fit in calibration.axes],
        "recordings": [{"path": i.path, "pose_rad": np.asarray(i.pose_rad).tolist(), "excited_axis": i.excited_axis,
                        "fit_quality": i.fit_quality, "signal": i.signal,
                        "modes": [{"frequency_hz": m.frequency_rad_s / (2 * np.pi), "damping_ratio": m.damping_ratio,
                                   "share": m.share} for m in i.modes]}
                       for i in calibration.identifications],
    }


def zvd_residual(frequency_error, damping_ratio):
    """The fraction of a mode's vibration a ZVD shaper leaves when it is
    shaped for a frequency `frequency_error` (relative) away from the mode's,
    at damping ratio `damping_ratio`: |1 + 2K e^{-sτ} + K² e^{-2sτ}| /
    (1 + K)², τ half the shaper's damped period, s the mode's pole."""
    error = np.asarray(frequency_error, dtype=float)
    zeta = damping_ratio
    damped = np.sqrt(1.0 - zeta * zeta)
    k = np.exp(-zeta * np.pi / damped)
    # Frequencies relative to the mode's: the shaper's is 1 + error times
    # it, and the mode's pole is -ζ + j√(1-ζ²).
    tau = np.pi / (damped * (1.0 + error))
    pole = -zeta + 1j * damped
    decay = np.exp(-pole * tau)
    return np.abs(1.0 + 2.0 * k * decay + k * k * decay * decay) / (1.0 + k) ** 2


def report_files(axis_count):
    """The names of the files `write_report` may write for a calibration of
    `axis_count` axes: what `file_checks.check_report_folder` checks before
    a calibration starts."""
    return ["report.json", "summary.txt", "residual_vs_frequency_error.png"] + \
        [f"modes_axis{axis}.png" for axis in range(axis_count)]


def write_report(calibration, folder):
    """Writes the report into `folder` and returns the paths written; the
    plots only when matplotlib is installed.

    A file of the report that is there is replaced (whole, or not at all).
    Before anything is written, a `folder` that exists and is not a folder,
    or a file of the report that exists and is not a regular file (a
    folder, FIFO, device, socket or dangling link), is refused with a
    `ValueError` naming it."""
    check_report_folder(folder, report_files(len(calibration.axes)))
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
    written += _plot_modes(calibration, folder)
    written.append(_plot_residual(calibration, folder))
    return written


def _plot_modes(calibration, folder):
    import matplotlib.pyplot as plt

    paths = []
    for axis, fit in enumerate(calibration.axes):
        identified = np.array([p.frequencies_rad_s[fit.ranks] for p in calibration.pose_modes]) / (2 * np.pi)
        predicted = fit.network.modes(calibration.features[:, axis, :])[0] / (2 * np.pi)
        order = np.argsort(predicted[:, 0])
        figure, (modes, errors) = plt.subplots(2, 1, figsize=(9, 7), gridspec_kw={"height_ratios": [2, 1]})
        index = np.arange(len(order))
        held = calibration.held_out[order]
        for k, rank in enumerate(fit.ranks):
            colour = f"C{k}"
            modes.plot(index, predicted[order, k], "-", color=colour, label=f"network, mode {rank}")
            modes.plot(index[~held], identified[order, k][~held], "o", color=colour, markersize=4,
                       label=f"identified, mode {rank}")
            modes.plot(index[held], identified[order, k][held], "o", mfc="none", color=colour, markersize=6)
            errors.plot(index, 100 * (predicted[order, k] / identified[order, k] - 1.0), "o-", color=colour,
                        markersize=3, linewidth=0.6)
        modes.set_ylabel("frequency [Hz]")
        modes.set_title(f"axis {axis}: modes it is shaped for, over the poses (hollow: held out)", fontsize=10)
        modes.legend(fontsize=7, ncol=2)
        modes.grid(alpha=0.3)
        errors.axhline(5, color="grey", linestyle=":")
        errors.axhline(-5, color="grey", linestyle=":")
        errors.set_ylabel("network - identified [%]")
        errors.set_xlabel("pose (ordered by the network's lowest mode)")
        errors.grid(alpha=0.3)
        figure.tight_layout()
        path = os.path.join(folder, f"modes_axis{axis}.png")
        write_report_file(path, lambda stream: figure.savefig(stream, format="png", dpi=100))
        plt.close(figure)
        paths.append(path)
    return paths


def _plot_residual(calibration, folder):
    import matplotlib.pyplot as plt

    damping = np.nanmedian(np.concatenate([p.damping_ratios for p in calibration.pose_modes]))
    error = np.linspace(-0.3, 0.3, 601)
    figure, axes = plt.subplots(figsize=(8, 4.5))
    axes.semilogy(100 * error, 100 * zvd_residual(error, damping), color="C0",
                  label=f"ZVD residual, damping ratio {damping:.3f}")
    held = [f.report.held_out_frequency_error_median for f in calibration.axes]
    worst = [f.report.held_out_frequency_error_max for f in calibration.axes]
    for values, style, label in ((held, "--", "held-out median error"), (worst, ":", "held-out largest error")):
        values = [v for v in values if np.isfinite(v)]
        if values:
            level = 100 * max(values)
            axes.axvspan(-level, level, color="C1", alpha=0.1 if style == ":" else 0.2, label=f"{label} (worst axis)")
    axes.set_xlabel("frequency error of the shaped mode [%]")
    axes.set_ylabel("residual vibration left [% of unshaped]")
    axes.set_title("What a frequency error costs a ZVD shaper", fontsize=10)
    axes.grid(alpha=0.3, which="both")
    axes.legend(fontsize=8)
    figure.tight_layout()
    path = os.path.join(folder, "residual_vs_frequency_error.png")
    write_report_file(path, lambda stream: figure.savefig(stream, format="png", dpi=100))
    plt.close(figure)
    return path
