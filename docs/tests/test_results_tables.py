"""The measured tables of the documentation's results page are what the
programs that measure them print today."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RESULTS = ROOT / "docs" / "results.md"
# A sanitizer's runtime slows the program several times over: the limit
# catches a hang, it does not time the program.
TIMEOUT_SCALE = 4 if "san.so" in os.environ.get("LD_PRELOAD", "") else 1


def run_example(name, *arguments):
    """What examples/`name` does with `arguments`, run as a reader runs it."""
    return subprocess.run([sys.executable, str(ROOT / "examples" / name), *map(str, arguments)], capture_output=True,
                          text=True, timeout=600 * TIMEOUT_SCALE,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def on_the_page(printed):
    """The lines of docs/results.md from where the first of `printed`
    stands, as many as `printed` has."""
    lines = RESULTS.read_text(encoding="utf-8").splitlines()
    start = lines.index(printed[0]) if printed and printed[0] in lines else len(lines)
    return lines[start:start + len(printed)]


def test_the_table_of_shaping_variants_is_what_the_program_measures():
    """A change to shaping that moves a figure of the table fails here
    until the page shows what the program measures."""
    finished = run_example("ur5_shaping_variants.py")
    assert finished.returncode == 0, finished.stderr
    printed = finished.stdout.splitlines()

    # When this fails, paste the program's output over the table in
    # docs/results.md and check that the text around it still holds.
    assert on_the_page(printed) == printed


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOOL_RESIDUAL_FIGURES = ("tool_residuals_moves.png", "tool_residuals_payloads.png")


def test_the_tool_residual_figures_and_their_table_are_what_the_program_measures(calibrated_folder, tmp_path):
    """A change to shaping, the feedforward or the calibration that moves
    a residual at the tool fails here until the page's table and the
    figures beside it are regenerated; so does a program that stops
    writing its figures or writes broken ones."""
    work = calibrated_folder[0]
    figures = tmp_path / "figures"
    finished = run_example("plot_tool_residuals.py", "--arm-model", work / "ur5_bundle" / "arm_model.json",
                           "--bundle", work / "ur5_bundle", "--payload", 1.5, "--out", figures)
    assert finished.returncode == 0, finished.stderr
    for name in TOOL_RESIDUAL_FIGURES:
        written = (figures / name).read_bytes()
        assert written.startswith(PNG_SIGNATURE) and len(written) > 10_000, name
    printed = finished.stdout.splitlines()
    assert len(printed) > 2

    # When this fails, run the command the page gives on a calibrated
    # folder, paste its table over the page's and copy its figures to
    # docs/_static/results/.
    assert on_the_page(printed) == printed
    # The page shows the figures committed beside it, and those are this
    # run's: the calibration and the plotting are repeatable to the bit (the
    # venv's matplotlib is pinned), so a stale figure differs.
    for name in TOOL_RESIDUAL_FIGURES:
        assert f"_static/results/{name}" in RESULTS.read_text(encoding="utf-8")
        assert (RESULTS.parent / "_static" / "results" / name).read_bytes() == (figures / name).read_bytes(), name


@pytest.mark.parametrize("flag, value", [
    ("--arm-model", "{tmp}/missing.json"),
    ("--bundle", "{tmp}"),
    ("--payload", "nan"),
    ("--payload", "0"),
    ("--payload", "-1.5"),
    ("--out", "{tmp}/a_file"),
], ids=["no arm model", "not a bundle", "payload nan", "payload zero", "payload negative", "out a file"])
def test_the_tool_residual_program_refuses_bad_arguments_before_writing(tmp_path, flag, value):
    """An argument the program cannot use is refused naming it, with the
    usage's exit status and before any figure is written: not after a run,
    nor with a traceback."""
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    (bundle / "model_bundle.json").write_text("{}")
    (bundle / "arm_model.json").write_text("{}")
    (tmp_path / "a_file").write_text("")
    given = {"--arm-model": bundle / "arm_model.json", "--bundle": bundle, "--payload": 1.5,
             "--out": tmp_path / "figures", flag: value.format(tmp=tmp_path)}
    finished = run_example("plot_tool_residuals.py", *[part for pair in given.items() for part in pair])
    assert finished.returncode == 2, finished.stderr
    assert flag in finished.stderr.splitlines()[-1]
    assert not (tmp_path / "figures").exists()
