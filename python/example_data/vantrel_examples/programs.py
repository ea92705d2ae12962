"""The example programs, runnable from any folder as modules of this
package:

    python -m vantrel_examples.joint_tracker_ur5_move --output tracked.png
    python -m vantrel_examples.impulse_shaper_ur5_move --output shaped.png
    python -m vantrel_examples.shaper_core_ur5_move --output shaped.png

Each runs the program of that name as a script: installed, the copy the
wheel puts in this package's `programs` folder; in a checkout, the one in
its `examples` folder. Their plots go where `--output` says, by default
under the build folder in a checkout and under the current folder when
installed. They need what `pip install .[examples]` adds (SciPy,
matplotlib, example-robot-data).
"""

import os
import runpy
import sys

from . import _installed_path

PROGRAMS = ("joint_tracker_ur5_move", "impulse_shaper_ur5_move", "shaper_core_ur5_move")


def program_path(name):
    """The file of the example program `name` (one of `PROGRAMS`).

    Raises
    ------
    ValueError
        "name must be one of ...", for another name.
    FileNotFoundError
        When the installation lacks the program.
    """
    return _installed_path(name, PROGRAMS, "program", "programs", suffix=".py")


def run(name):
    """Runs the example program `name` as `python <its file>` would, with
    this interpreter's command-line arguments: its folder first on the
    import path, for the helpers it shares with the other programs."""
    path = program_path(name)
    sys.path.insert(0, os.path.dirname(path))
    sys.argv[0] = path
    runpy.run_path(path, run_name="__main__")
