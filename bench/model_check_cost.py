"""What the model check costs beside shaping alone, as the results page
records it: runs the check's benchmark (`build/bench/vantrel_model_check_bench`,
bench/model_check_bench.cpp) with Google Benchmark's JSON output and
`--benchmark_repetitions`, and prints, per road and fallback, the checked
call's time over shaping alone's in the same repetition (their range over
the repetitions), both times, and what the check returned.

    .venv/bin/python bench/model_check_cost.py [--benchmark PATH] [--repetitions 5] [--record PATH.json]

The benchmark is found in the build directory, as the examples find the
built modules: `$VANTREL_BUILD_DIR` (default the repository's `build`).
Times move with the machine and its load; the page gives them as ratios to
shaping alone measured in the same repetition.
"""

import argparse
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import results_record  # noqa: E402

BENCHMARK = "vantrel_model_check_bench"
SOURCE = "bench/model_check_bench.cpp"
# The benchmark's own names (its BM_ShapingAndCheck arguments and its
# "returned" counter's codes, model_check_bench.cpp).
ROADS = {0: "plain shaping", 1: "main job's configuration"}
FALLBACKS = {0: "the goal's fixed modes", 1: "the modes along the move (default)"}
RETURNED = {0: "shaped", 1: "the goal's fixed modes", 2: "raw", 3: "the modes along the move"}
CASE = re.compile(r"^BM_ShapingAndCheck/road:(?P<road>\d+)/fallback:(?P<fallback>\d+)(/|$)")


def default_benchmark():
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(ROOT, "build")
    return os.path.join(build, "bench", BENCHMARK)


def cases(report):
    """Per road and fallback of a Google Benchmark JSON `report` (a dict),
    each repetition's shaping and checked milliseconds, their ratio and
    what the check returned, in the order the benchmark ran them; raises
    `ValueError` naming what the report lacks. Only the repetitions count:
    the report's aggregates (mean, median, stddev, cv) are not runs."""
    found = {}
    for entry in report.get("benchmarks", []):
        match = CASE.match(entry.get("name", ""))
        if not match or entry.get("run_type", "iteration") != "iteration":
            continue
        if entry.get("error_occurred"):
            raise ValueError(f"{entry['name']}: {entry.get('error_message', 'the benchmark failed')}")
        key = (int(match["road"]), int(match["fallback"]))
        case = found.setdefault(key, {"road": key[0], "fallback": key[1], "shaping_ms": [], "checked_ms": [],
                                      "ratio": [], "returned": []})
        try:
            case["shaping_ms"].append(float(entry["shaping_ms"]))
            case["checked_ms"].append(float(entry["checked_ms"]))
            case["ratio"].append(float(entry["ratio"]))
            case["returned"].append(RETURNED[int(entry["returned"])])
        except (KeyError, ValueError) as error:
            raise ValueError(f"{entry['name']}: no counter {error} as model_check_bench.cpp writes them") from None
    if not found:
        raise ValueError("no BM_ShapingAndCheck repetition in the benchmark's report")
    return list(found.values())


def measure(benchmark, repetitions):
    """What one run of the benchmark at `benchmark` measured, as the record
    holds it; exits naming the benchmark where it fails."""
    command = [benchmark, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}"]
    finished = subprocess.run(command, capture_output=True, text=True)
    if finished.returncode != 0:
        raise SystemExit(f"{benchmark}: exit status {finished.returncode}\n{finished.stderr.strip()}")
    try:
        report = json.loads(finished.stdout)
        measured_cases = cases(report)
    except ValueError as error:
        raise SystemExit(f"{benchmark}: {error}") from None
    short = [case for case in measured_cases if len(case["ratio"]) != repetitions]
    if short:
        raise SystemExit(f"{benchmark}: {len(short[0]['ratio'])} repetitions of road {short[0]['road']}, fallback "
                         f"{short[0]['fallback']}, not {repetitions}")
    context = report.get("context", {})
    return {"benchmark": BENCHMARK, "source": SOURCE, "repetitions": repetitions,
            "date": context.get("date"), "num_cpus": context.get("num_cpus"), "load_avg": context.get("load_avg"),
            "cases": measured_cases}


def tables(measured):
    """{table name: Markdown lines}, from what a run recorded: per road and
    fallback, the checked call's time over shaping alone's (the range over
    the repetitions), both times, and what the check returned."""
    span = results_record.span
    rows = []
    for case in sorted(measured["cases"], key=lambda case: (case["fallback"], case["road"])):
        rows.append((f"{ROADS[case['road']]}, {FALLBACKS[case['fallback']]}", span(case["ratio"], 3),
                     f"{span(case['checked_ms'])} / {span(case['shaping_ms'])}",
                     ", ".join(sorted(set(case["returned"])))))
    header = (f"road, fallback ({measured['repetitions']} repetitions)", "checked / shaping alone",
              "checked / shaping alone [ms]", "returned")
    return {"cost": results_record.markdown_table(header, rows, "lrrl")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--benchmark", default=default_benchmark(),
                        help=f"the benchmark program (default $VANTREL_BUILD_DIR/bench/{BENCHMARK})")
    parser.add_argument("--repetitions", type=int, default=5,
                        help="the benchmark's --benchmark_repetitions; the page gives the range over them (at least 2)")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    if not (os.path.isfile(args.benchmark) and os.access(args.benchmark, os.X_OK)):
        parser.error(f"--benchmark {args.benchmark}: no such program (build the benchmarks, or name it)")
    if args.repetitions < 2:
        parser.error(f"--repetitions {args.repetitions}: a range needs at least 2")
    results_record.check_record_path(parser, args.record)
    measured = measure(args.benchmark, args.repetitions)
    print("\n".join(tables(measured)["cost"]))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
