"""What a program that measures a table of docs/results.md records of its
run, and the markdown table it renders from that record.

A record is a JSON file: the program (its path from the repository's
root), the arguments it ran with, and what it measured (`measured`, the
program's own numbers, unformatted). The program renders the page's tables
from `measured` alone (its `tables(measured)`), so that the page can be
re-rendered without measuring again, and a record measured again can be
compared number by number with the one the page shows. A record whose
`measured` is null holds only the arguments of a run not yet made: its
table on the page is an earlier run's, copied by hand, until that run.
"""

import json
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def add_record_option(parser):
    """Adds `--record PATH.json` to a program's `parser`."""
    parser.add_argument("--record", metavar="PATH.json",
                        help="also write what was measured, and the arguments, to this JSON file "
                             "(docs/results.md's tables are rendered from it: scripts/update_results.py)")


def check_record_path(parser, path):
    """Refuses, through `parser` (exit status 2, naming --record), a record
    path that cannot be written, before any measuring starts: a run of
    minutes must not end on it."""
    if path is None:
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not path.endswith(".json"):
        parser.error(f"--record {path}: a record is a .json file")
    if not os.path.isdir(folder):
        parser.error(f"--record {path}: no folder {folder}")
    if os.path.isdir(path):
        parser.error(f"--record {path}: a folder, not a file")


# How a record writes the repository's own folder in its arguments, so that
# a record reads alike wherever the repository lies.
REPOSITORY = "<repository>"


def write_record(path, program_file, arguments, measured):
    """Writes the record of a run of `program_file` (its `__file__`) with
    `arguments` (its command line after the program, without --record; a
    path within the repository written from `REPOSITORY`)."""
    program = os.path.relpath(os.path.abspath(program_file), ROOT).replace(os.sep, "/")
    given = [REPOSITORY + argument[len(ROOT):] if argument.startswith(ROOT + os.sep) or argument == ROOT
             else argument for argument in map(str, arguments)]
    record = {"program": program, "arguments": given, "measured": measured}
    text = json.dumps(record, indent=1, sort_keys=False, allow_nan=False) + "\n"
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


def record_run(path, program_file, measured):
    """Writes the record of this run of `program_file` (its `__file__`),
    the command line it was given, to `path` (its --record); nothing where
    `path` is None."""
    if path is not None:
        write_record(path, program_file, arguments_without_record(sys.argv[1:]), measured)


def arguments_without_record(argv):
    """`argv` without its --record option and value: the record states how
    the numbers were measured, not where they were written."""
    out, skip = [], False
    for argument in argv:
        if skip:
            skip = False
        elif argument == "--record":
            skip = True
        elif not argument.startswith("--record="):
            out.append(argument)
    return out


def arguments_here(record):
    """The record's arguments with the repository's folder where it stands
    on this machine."""
    return [ROOT + argument[len(REPOSITORY):] if argument.startswith(REPOSITORY) else argument
            for argument in record["arguments"]]


def read_record(path):
    """The record at `path`; raises `ValueError` naming the file when it is
    not one."""
    try:
        with open(path, encoding="utf-8") as stream:
            record = json.load(stream)
    except (OSError, json.JSONDecodeError) as error:
        raise ValueError(f"{path}: not a results record ({error})") from None
    if not isinstance(record, dict) or not {"program", "arguments", "measured"} <= set(record):
        raise ValueError(f"{path}: not a results record (it needs program, arguments and measured)")
    return record


def markdown_table(header, rows, align=None):
    """The lines of a markdown table: `header` cells, `rows` of cells,
    `align` per column ("l" or "r"; default left)."""
    align = align or "l" * len(header)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def figure(value, digits=2):
    """`value` to `digits` significant figures, trailing zeros kept and
    never in exponent form (the page's tables read "0.00009997" and "298",
    not "9.997e-05" or "3e+02"); a value of more whole digits to three
    figures at least, as a whole number ("25500", not "25492")."""
    if not math.isfinite(value):
        return str(value)
    if abs(value) >= 10 ** digits:
        kept = max(digits, 3) - 1 - math.floor(math.log10(abs(value)))
        return f"{round(value, min(kept, 0)):.0f}"
    if value == 0:
        return "0"
    # The exponent of the value once rounded: 9.996 to two figures is 10.
    exponent = math.floor(math.log10(abs(float(f"{value:.{digits - 1}e}"))))
    return f"{value:.{max(digits - 1 - exponent, 0)}f}"


def span(values, digits=2):
    """The range of `values` as the page writes it, "low–high" (one figure
    when both read alike)."""
    low, high = figure(min(values), digits), figure(max(values), digits)
    return low if low == high else f"{low}–{high}"
