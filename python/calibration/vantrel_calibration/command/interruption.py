"""What an interrupted `vantrel-calibrate` says: one line on stderr with
what it kept and the command to run again, and the exit status a shell
gives a command killed by SIGINT. Nothing here imports more than the
standard library: the command says it while its own modules, NumPy's and
SciPy's still load, too."""

import os
import shlex
import sys

# The commands whose outputs a rerun replaces only when told to.
_OVERWRITING = ("calibrate", "bundle", "simulate")
# The exit status of a command stopped by Ctrl-C, as a shell reports one
# killed by SIGINT.
INTERRUPTED = 130


def interrupted(given, written=()):
    """Says, in one line on stderr, what an interrupted command kept and
    how to run it again; returns `INTERRUPTED`."""
    command = given[0] if given and given[0] in _OVERWRITING + ("plan", "session", "validate", "refine", "learn") \
        else "calibrate"
    rerun = list(given)
    if written and command in _OVERWRITING and "--overwrite" not in rerun:
        # What it kept stands where the rerun writes.
        rerun.append("--overwrite")
    if written:
        named = ", ".join(written[:3]) + (f" and {len(written) - 3} more" if len(written) > 3 else "")
        kept = f"kept {len(written)} written whole ({named})"
    else:
        kept = "nothing written"
    print(f"vantrel-calibrate: interrupted, {kept}; rerun: vantrel-calibrate {shlex.join(rerun)}", file=sys.stderr,
          flush=True)
    return INTERRUPTED


def started_as_the_command():
    """Whether this process is `vantrel-calibrate` (the installed script,
    or ``python -m vantrel_calibration``), not a program that imports the
    package."""
    if os.path.basename(sys.argv[0]) == "vantrel-calibrate":
        return True
    argv = getattr(sys, "orig_argv", [])
    return any(flag == "-m" and module == "vantrel_calibration" for flag, module in zip(argv, argv[1:]))


def exit_if_the_command_loading():
    """Ctrl-C while the package loads: the command ends as it does anywhere
    else (one line, `INTERRUPTED`); a program that imports the package gets
    its KeyboardInterrupt back (this returns)."""
    if started_as_the_command():
        sys.exit(interrupted(sys.argv[1:]))
