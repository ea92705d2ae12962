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

PROGRAMS = ("joint_tracker_ur5_move", "impulse_shaper_ur5_move", "shaper_core_ur5_move")

_HERE = os.path.dirname(os.path.abspath(__file__))
# Installed, the programs lie in the package; in a checkout, in its examples
# folder, from which the wheel takes them.
_FOLDERS = (os.path.join(_HERE, "programs"), os.path.join(_HERE, os.pardir, os.pardir, os.pardir, "examples"))


def program_path(name):
    """The file of the example program `name` (one of `PROGRAMS`).

    Raises
    ------
    ValueError
        "name must be one of ...", for another name.
    FileNotFoundError
        When the installation lacks the program.
    """
    if name not in PROGRAMS:
        raise ValueError(f"name must be one of {', '.join(PROGRAMS)}; got {name!r}")
    for folder in _FOLDERS:
        candidate = os.path.normpath(os.path.join(folder, name + ".py"))
        if os.path.isfile(candidate):
            return candidate
    raise FileNotFoundError(f"the example program {name} is not installed beside {_HERE}")


def run(name):
    """Runs the example program `name` as `python <its file>` would, with
    this interpreter's command-line arguments: its folder first on the
    import path, for the helpers it shares with the other programs."""
    path = program_path(name)
    sys.path.insert(0, os.path.dirname(path))
    sys.argv[0] = path
    runpy.run_path(path, run_name="__main__")
