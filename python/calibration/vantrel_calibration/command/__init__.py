"""`vantrel-calibrate` (and ``python -m vantrel_calibration``): the command
over every room, its arguments checked before any work.

README.md beside this file lists its modules and the rooms it uses."""

import sys

from .interruption import interrupted


def main(argv=None):
    """`vantrel-calibrate`'s entry: `cli.main` on `argv` (default the
    process's arguments), its exit status returned. Ctrl-C while the
    command's own modules still load ends it as anywhere else, with one line
    and `INTERRUPTED` (the package's front does the same for its own)."""
    given = list(sys.argv[1:] if argv is None else argv)
    try:
        from .cli import main as run
    except KeyboardInterrupt:
        return interrupted(given)
    return run(given)
