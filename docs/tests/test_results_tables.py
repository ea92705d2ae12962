"""The measured tables of the documentation's results page are what the
programs that measure them print today."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
RESULTS = ROOT / "docs" / "results.md"
# A sanitizer's runtime slows the program several times over: the limit
# catches a hang, it does not time the program.
TIMEOUT_SCALE = 4 if "san.so" in os.environ.get("LD_PRELOAD", "") else 1


def test_the_table_of_shaping_variants_is_what_the_program_measures():
    """A change to shaping that moves a figure of the table fails here
    until the page shows what the program measures."""
    printed = subprocess.run([sys.executable, str(ROOT / "examples" / "ur5_shaping_variants.py")], capture_output=True,
                             text=True, check=True, timeout=600 * TIMEOUT_SCALE,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout.splitlines()
    lines = RESULTS.read_text(encoding="utf-8").splitlines()
    start = lines.index(printed[0]) if printed and printed[0] in lines else len(lines)
    on_the_page = lines[start:start + len(printed)]

    # When this fails, paste the program's output over the table in
    # docs/results.md and check that the text around it still holds.
    assert on_the_page == printed
