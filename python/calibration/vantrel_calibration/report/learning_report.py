"""The report of a repeated move's learning: per trial what the recording
showed, the floor the sensor's noise sets and what the learner did, as text,
a JSON record and a plot of the residual per trial (with matplotlib, when
it is installed).

The residual is what the learner judges by: the RMS of the accelerometer's
readings over the window after the move's end, less their mean per axis,
noise included (`LearningStep.residual_rms_m_s2`); "less than trial 0" is
trial 0's over it. The floor is the residual one recording resolves through
the sensor's noise (`LearningStep.floor_rms_m_s2`, and `floor_mm` at the
tool point); the replays are those whose average would bring it to a
hundredth of trial 0's residual (the noise falls by √n): a move whose
floor is above that cannot show a hundredfold from one recording a trial.
"""

import json
import os

from ..recording.file_checks import write_report_file
from .model_report import write_report_texts

LEARNING_FILES = ("learning.json", "learning.txt")
LEARNING_PLOT = "learning.png"
# The residual the replays are counted for: a hundredth of trial 0's.
TARGET_SHARE = 0.01


def trial_records(learnt):
    """One dictionary per trial of `learnt` (`move_trials.LearntTrials`)."""
    steps = learnt.learner.steps
    first = steps[0].residual_rms_m_s2 if steps else None
    records = []
    for path, step in zip(learnt.paths, steps):
        target_mm = step.floor_mm * TARGET_SHARE * first / step.floor_rms_m_s2 if step.floor_rms_m_s2 > 0 else None
        records.append({"trial": step.trial, "recording": os.path.basename(path), "status": step.status,
                        "message": step.message, "residual_rms_m_s2": step.residual_rms_m_s2,
                        "less_than_trial_0": first / step.residual_rms_m_s2,
                        "best_trial": step.best_trial, "noise_m_s2": step.noise_m_s2,
                        "floor_rms_m_s2": step.floor_rms_m_s2, "floor_mm": step.floor_mm,
                        "replays_for_a_hundredth": None if target_mm is None else step.replays_for(target_mm),
                        "stiffness_scale": [float(s) for s in step.stiffness_scale],
                        "hardening_shift_rad2": step.hardening_shift_rad2, "step_scale": step.step_scale,
                        "limit_scale": step.limit_scale})
    return records


def summary_lines(learnt):
    """The trials as lines of text, the last one saying what to play next."""
    lines = [f"move {learnt.move.name} of {learnt.move.path}, {learnt.move.payload_kg:g} kg"]
    for record in trial_records(learnt):
        lines.append(f"trial {record['trial']}: residual {record['residual_rms_m_s2']:.4g} m/s² "
                     f"({record['less_than_trial_0']:.3g}x less than trial 0), floor {record['floor_rms_m_s2']:.3g} "
                     f"m/s² ({record['floor_mm']:.3g} mm at the tool; {record['replays_for_a_hundredth']} replays "
                     f"averaged bring it to a hundredth of trial 0's), {record['status']}: {record['message']}")
    lines.append(f"next: trial {learnt.next_trial}")
    return lines


def report_texts(learnt):
    """The report's text files by name."""
    record = {"move": learnt.move.name, "reference": learnt.move.path, "payload_kg": learnt.move.payload_kg,
              "next_trial": learnt.next_trial, "trials": trial_records(learnt)}
    return {"learning.json": json.dumps(record, indent=1) + "\n",
            "learning.txt": "\n".join(summary_lines(learnt)) + "\n"}


def write_learning_report(learnt, folder):
    """Writes the report into `folder` (made if missing); returns the paths
    written and a note when the plot is left out (matplotlib missing, or
    no trial yet), else None."""
    written = write_report_texts(report_texts(learnt), folder)
    if not learnt.learner.steps:
        return written, "no trial recorded yet: no plot"
    try:
        import matplotlib
    except ImportError:
        return written, f"matplotlib is not installed: {LEARNING_PLOT} left out (pip install matplotlib)"
    matplotlib.use("Agg")
    written.append(_plot(learnt, folder))
    return written, None


def _plot(learnt, folder):
    import matplotlib.pyplot as plt

    records = trial_records(learnt)
    trials = [r["trial"] for r in records]
    figure, axes = plt.subplots(figsize=(7, 4.5))
    axes.semilogy(trials, [r["residual_rms_m_s2"] for r in records], "o-", label="residual, as recorded")
    axes.semilogy(trials, [r["noise_m_s2"] for r in records], ":", color="gray",
                  label="the noise alone (a tool at rest reads it)")
    axes.semilogy(trials, [r["floor_rms_m_s2"] for r in records], "--", color="gray",
                  label="the floor the noise sets on a step")
    for record in records:
        if record["status"] == "worse":
            axes.annotate("back to the best", (record["trial"], record["residual_rms_m_s2"]),
                          textcoords="offset points", xytext=(4, 6), fontsize=8)
    axes.set(xlabel="trial", ylabel="RMS after the move [m/s²]", xticks=trials,
             title=f"learning {learnt.move.name}, {learnt.move.payload_kg:g} kg")
    axes.legend()
    figure.tight_layout()
    path = os.path.join(folder, LEARNING_PLOT)
    write_report_file(path, lambda stream: figure.savefig(stream, format="png", dpi=110))
    plt.close(figure)
    return path
