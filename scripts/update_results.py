#!/usr/bin/env python3
"""Re-renders the measured tables of docs/results.md from their records.

Each measured table of the page stands between two comments,

    <!-- measured table: examples/x.py, record docs/_static/results/x.json, table NAME -->

    | ... |

    <!-- end of measured table -->

naming the program that measures it, the record that program wrote
(`--record`) and which of its tables this is (the program's
`tables(measured)` renders them from the record alone). A recorded program
is an examples/*.py, or a bench/*.py that runs a benchmark and records what
it measured. A table copied by hand from an earlier run, too long to
measure again at once, stands between

    <!-- measured table: examples/x.py, record docs/_static/results/x.json, table NAME, not yet measured -->
    <!-- end of measured table -->

and is left as it is; its record holds the arguments its next run takes
and nothing measured (`measured` null), so that `--measure x` measures it,
and the page then renders it and drops the comment's "not yet measured".

    scripts/update_results.py                  re-render every table from its record
    scripts/update_results.py --check          exit 1, naming each table, where the page differs
    scripts/update_results.py --measure [NAME ...] [--folder F]
                                               run the programs first (NAME: a record's or program's stem;
                                               default every recorded program, a table not yet measured
                                               included), each with the arguments its
                                               record states, in F (default the repository's root), writing
                                               its record again

Run it with the venv's interpreter and the built modules on the path, as
the programs themselves (docs/tests/test_results_tables.py holds the page to
its records).
"""

import argparse
import importlib
import importlib.util
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "docs", "results.md")
EXAMPLES = os.path.join(ROOT, "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)

import results_record  # noqa: E402

START = re.compile(r"^<!-- measured table: (?P<program>[^ ,]+), record (?P<record>[^ ,]+), table (?P<table>[^ ,]+)"
                   r"(?P<pending>, not yet measured)? -->$")
END = "<!-- end of measured table -->"


class Block:
    """One marked table of the page: its program, record and table name,
    whether its comment says it is not yet measured (`pending`), and the
    page's lines between its comments (`start`, `end`: the comments' line
    indices)."""

    def __init__(self, program, record, table, start, end, lines, pending=False):
        self.program, self.record, self.table, self.pending = program, record, table, pending
        self.start, self.end, self.lines = start, end, lines

    def comment(self, pending):
        """The block's opening comment, saying "not yet measured" where
        `pending`."""
        return (f"<!-- measured table: {self.program}, record {self.record}, table {self.table}"
                + (", not yet measured" if pending else "") + " -->")

    def __repr__(self):
        return f"{self.program} ({self.record}, table {self.table}" + (", not yet measured)" if self.pending else ")")


def blocks(lines):
    """The marked blocks of the page's `lines`; raises `ValueError` naming
    the line of a comment that opens no block, or of a block never closed."""
    found, open_block = [], None
    for index, line in enumerate(lines):
        match = START.match(line)
        if line.startswith("<!-- measured table") and not match:
            raise ValueError(f"docs/results.md:{index + 1}: not a measured table's comment: {line}")
        if match:
            if open_block is not None:
                raise ValueError(f"docs/results.md:{open_block[1] + 1}: a measured table not closed before line "
                                 f"{index + 1}")
            open_block = (match, index)
        elif line == END:
            if open_block is None:
                raise ValueError(f"docs/results.md:{index + 1}: {END} closes no measured table")
            match, start = open_block
            found.append(Block(match["program"], match["record"], match["table"], start, index,
                               lines[start + 1:index], pending=bool(match["pending"])))
            open_block = None
    if open_block is not None:
        raise ValueError(f"docs/results.md:{open_block[1] + 1}: a measured table never closed ({END})")
    return found


def tables_outside(lines):
    """The line numbers (1-based) of the page's tables that stand outside
    every marked block: a table's header row followed by its rule."""
    inside = set()
    for block in blocks(lines):
        inside.update(range(block.start, block.end + 1))
    rule = re.compile(r"^\|(\s*:?-+:?\s*\|)+$")
    return [index + 1 for index in range(len(lines) - 1)
            if lines[index].startswith("|") and rule.match(lines[index + 1]) and index not in inside]


# Where a recorded program may stand: the examples, and the bench/ programs
# that run a benchmark and record what it measured.
PROGRAM_FOLDERS = ("examples", "bench")


def program_module(program):
    """The module of `program` (a path under examples/ or bench/ from the
    root)."""
    folder, name = os.path.split(program)
    if folder not in PROGRAM_FOLDERS or not name.endswith(".py"):
        raise ValueError(f"{program}: a recorded program is an examples/*.py or a bench/*.py")
    if folder == "examples":
        return importlib.import_module(name[:-3])
    # Not imported by name: a bench/ program's stem may be an example's too.
    qualified = f"{folder}.{name[:-3]}"
    if qualified not in sys.modules:
        spec = importlib.util.spec_from_file_location(qualified, os.path.join(ROOT, program))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[qualified] = module
    return sys.modules[qualified]


def rendered(block):
    """The lines the block's record renders, as the page should hold them
    (a table not yet measured: the page's own)."""
    record = results_record.read_record(os.path.join(ROOT, block.record))
    if record["program"] != block.program:
        raise ValueError(f"{block.record}: recorded by {record['program']}, the page names {block.program}")
    if record["measured"] is None:
        if not block.pending:
            # A table copied by hand must say so on the page.
            raise ValueError(f"{block.record}: nothing measured yet, and the page's comment does not say "
                             f"\"not yet measured\" ({block})")
        return block.lines
    tables = program_module(block.program).tables(record["measured"])
    if block.table not in tables:
        raise ValueError(f"{block.record}: {block.program} renders no table {block.table!r} "
                         f"(it renders {', '.join(tables)})")
    # A blank line either side: the table is a block of its own, which no
    # reader of the page mistakes for part of the comments.
    return ["", *tables[block.table], ""]


def block_lines(block):
    """The block's opening comment and the lines after it, as the page
    should hold them: a table not yet measured, once its record is, loses
    the comment's "not yet measured"."""
    still_pending = block.pending and results_record.read_record(os.path.join(ROOT, block.record))["measured"] is None
    return [block.comment(still_pending), *rendered(block)]


def differs(block, lines):
    """Whether the page's `lines` hold the block otherwise than its record
    renders it."""
    return block_lines(block) != lines[block.start:block.end]


def render_page(lines):
    """The page's `lines` with every block re-rendered."""
    out, last = [], 0
    for block in blocks(lines):
        out += lines[last:block.start]
        out += block_lines(block)
        last = block.end
    return out + lines[last:]


def measure(names, folder):
    """Runs each recorded program named by `names` (a record's or program's
    stem; all where empty) with the arguments its record states, in
    `folder`, writing its record again."""
    records = {}
    for block in blocks(read_page()):
        program = results_record.read_record(os.path.join(ROOT, block.record))["program"]
        records[block.record] = {os.path.splitext(os.path.basename(path))[0] for path in (block.record, program)}
    unknown = set(names) - set().union(*records.values())
    if unknown:
        raise SystemExit(f"--measure {' '.join(sorted(unknown))}: no recorded table of that name on the page "
                         f"(recorded: {', '.join(sorted(records))})")
    # In the page's order: a program that reads what an earlier one wrote
    # (feedforward_along_move.py the calibration of model_feedforward_ur5.py)
    # stands after it.
    for record_path, stems in records.items():
        if names and not stems & set(names):
            continue
        record = results_record.read_record(os.path.join(ROOT, record_path))
        command = [sys.executable, os.path.join(ROOT, record["program"]), *results_record.arguments_here(record),
                   "--record", os.path.join(ROOT, record_path)]
        print("measuring: " + " ".join(command[1:]), flush=True)
        finished = subprocess.run(command, cwd=folder,
                                  env={**os.environ, "PYTHONPATH": os.pathsep.join([EXAMPLES, *sys.path])})
        if finished.returncode != 0:
            # The records measured before it are kept; the page is left as
            # it was, to be rendered once every program has measured.
            raise SystemExit(f"--measure: {record['program']} failed (exit status {finished.returncode}); "
                             f"{record_path} left as it was")


def read_page():
    with open(RESULTS, encoding="utf-8") as stream:
        return stream.read().splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="change nothing; exit 1 where the page differs")
    parser.add_argument("--measure", nargs="*", metavar="NAME", help="run the programs first")
    parser.add_argument("--folder", default=ROOT,
                        help="where --measure runs the programs (default the repository's root; the calibration "
                             "guide's folder for plot_tool_residuals)")
    args = parser.parse_args()
    if not os.path.isdir(args.folder):
        parser.error(f"--folder {args.folder}: no such folder")
    if args.check and args.measure is not None:
        parser.error("--check and --measure: --check changes nothing, --measure writes the records")
    if args.measure is not None:
        measure(args.measure, args.folder)
    lines = read_page()
    outside = tables_outside(lines)
    if outside:
        print(f"docs/results.md: tables outside a measured table's comments, at lines "
              f"{', '.join(map(str, outside))}", file=sys.stderr)
    page = render_page(lines)
    if args.check:
        differing = [block for block in blocks(lines) if differs(block, lines)]
        for block in differing:
            print(f"docs/results.md:{block.start + 1}: differs from its record: {block}", file=sys.stderr)
        return 1 if differing or outside else 0
    if page != lines:
        with open(RESULTS, "w", encoding="utf-8") as stream:
            stream.write("\n".join(page) + "\n")
        print("docs/results.md: re-rendered")
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main())
