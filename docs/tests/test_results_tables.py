"""The measured tables of the documentation's results page are what their
programs measured: each is rendered from the record its program wrote
(scripts/update_results.py), and the programs quick enough to run here are
run again and held to their records."""

import importlib.util
import math
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RESULTS = ROOT / "docs" / "results.md"
STATIC = ROOT / "docs" / "_static" / "results"
# A sanitizer's runtime slows the program several times over: the limit
# catches a hang, it does not time the program.
TIMEOUT_SCALE = 4 if "san.so" in os.environ.get("LD_PRELOAD", "") else 1


def _update_results():
    spec = importlib.util.spec_from_file_location("update_results", ROOT / "scripts" / "update_results.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


update_results = _update_results()
PAGE = RESULTS.read_text(encoding="utf-8").splitlines()
BLOCKS = update_results.blocks(PAGE)
RECORDED = BLOCKS


def run_program(program, *arguments, cwd=None):
    """What `program` (its path from the root) does with `arguments`, run as
    a reader runs it."""
    return subprocess.run([sys.executable, str(ROOT / program), *map(str, arguments)], capture_output=True,
                          text=True, timeout=600 * TIMEOUT_SCALE, cwd=cwd,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def assert_close(recorded, measured, rtol, where="measured"):
    """`measured` holds what `recorded` holds: the same keys, lengths and
    texts, every number within `rtol` of the recorded one."""
    if isinstance(recorded, dict):
        assert isinstance(measured, dict) and set(measured) == set(recorded), where
        for key in recorded:
            assert_close(recorded[key], measured[key], rtol, f"{where}.{key}")
    elif isinstance(recorded, list):
        assert isinstance(measured, list) and len(measured) == len(recorded), where
        for index, (a, b) in enumerate(zip(recorded, measured)):
            assert_close(a, b, rtol, f"{where}[{index}]")
    elif isinstance(recorded, (int, float)) and not isinstance(recorded, bool):
        assert isinstance(measured, (int, float)), where
        assert math.isclose(measured, recorded, rel_tol=rtol, abs_tol=0.0), f"{where}: {measured} against {recorded}"
    else:
        assert measured == recorded, where


def test_every_table_of_the_page_stands_between_a_programs_comments():
    """A table pasted onto the page by hand, outside the comments that name
    the program measuring it, fails here."""
    assert update_results.tables_outside(PAGE) == []
    assert RECORDED, "no table of the page is rendered from a record"


@pytest.mark.parametrize("block", RECORDED, ids=lambda block: f"{pathlib.Path(block.record).stem}-{block.table}")
def test_each_table_is_what_its_record_renders(block):
    """A figure edited on the page by hand, a record measured again and not
    rendered (scripts/update_results.py), or a renderer changed without its
    tables, fails here."""
    assert update_results.block_lines(block) == PAGE[block.start:block.end]


@pytest.mark.parametrize("record", sorted({block.record for block in RECORDED}), ids=lambda r: pathlib.Path(r).stem)
def test_each_record_names_a_program_that_writes_records(record):
    """A record left behind by a program renamed, removed or no longer
    taking --record cannot be measured again: it fails here."""
    program = update_results.results_record.read_record(ROOT / record)["program"]
    assert (ROOT / program).is_file(), program
    finished = run_program(program, "--help")
    assert finished.returncode == 0, finished.stderr
    assert "--record" in finished.stdout


@pytest.mark.parametrize("block", [b for b in BLOCKS if b.pending], ids=lambda b: f"{b.program}:{b.start + 1}")
def test_a_table_not_yet_measured_has_a_record_of_the_run_that_measures_it(block):
    """A table copied by hand whose record is missing, measured without the
    page rendering it, or naming options its program refuses, could not be
    measured by update_results.py --measure: it fails here."""
    record = update_results.results_record.read_record(ROOT / block.record)
    assert record["measured"] is None, "measured: run scripts/update_results.py to render it"
    finished = run_program(record["program"], *update_results.results_record.arguments_here(record), "--help")
    assert finished.returncode == 0, finished.stderr


def write_test_record(path, measured):
    """A record of ur5_shaping_variants.py at `path`, holding `measured`
    (None: a run not yet made)."""
    update_results.results_record.write_record(path, ROOT / "examples" / "ur5_shaping_variants.py", [], measured)


def marked(record, pending):
    return [f"<!-- measured table: examples/ur5_shaping_variants.py, record {record}, table variants"
            + (", not yet measured" if pending else "") + " -->", "", "| copied | by hand |", "|---|---|",
            "| 1 | 2 |", "", "<!-- end of measured table -->"]


def test_a_table_not_yet_measured_is_kept_then_rendered_once_measured(tmp_path):
    """The page keeps a table copied by hand while its record holds nothing
    measured; once measured, the page renders it and its comment no longer
    says "not yet measured". A renderer that rendered a null record, kept
    the hand-copied table or kept the words after the run fails here."""
    record = tmp_path / "pending.json"
    write_test_record(record, None)
    page = ["before", *marked(record, True), "after"]
    assert update_results.render_page(page) == page
    measured = update_results.results_record.read_record(ROOT / recorded_block("ur5_shaping_variants").record)
    write_test_record(record, measured["measured"])
    block = update_results.blocks(page)[0]
    assert update_results.differs(block, page)
    rendered = update_results.render_page(page)
    assert rendered[1] == marked(record, False)[0]
    assert rendered[2:-2] == recorded_block("ur5_shaping_variants").lines
    assert not update_results.differs(update_results.blocks(rendered)[0], rendered)


def test_a_record_of_nothing_measured_must_be_marked_so_on_the_page(tmp_path):
    """A table copied by hand under a comment that claims it is rendered
    from its record would pass every check unmeasured: it is refused,
    naming the record."""
    record = tmp_path / "pending.json"
    write_test_record(record, None)
    page = marked(record, False)
    with pytest.raises(ValueError, match="not yet measured"):
        update_results.render_page(page)


@pytest.mark.parametrize("page, fault", [
    (["<!-- measured table: examples/x.py, record r.json, table t -->", "| a |", "|---|", "| 1 |"], "never closed"),
    (["| a |", "|---|", "<!-- end of measured table -->"], "closes no measured table"),
    (["<!-- measured table: examples/x.py -->", "<!-- end of measured table -->"], "not a measured table's comment"),
    (["<!-- measured table: bench/x.cpp, not recorded -->", "<!-- end of measured table -->"],
     "not a measured table's comment"),
], ids=["unclosed", "end without start", "malformed start", "no record"])
def test_a_marker_that_encloses_no_table_properly_is_refused(page, fault):
    """A comment mistyped on the page would otherwise leave its table out of
    every check, silently."""
    with pytest.raises(ValueError, match=fault):
        update_results.blocks(page)


def test_a_table_outside_the_comments_is_found_by_its_line():
    """Of two tables, the one beside the marked block is the one reported."""
    page = ["<!-- measured table: examples/x.py, record r.json, table t, not yet measured -->", "| a |", "|---|", "| 1 |",
            "<!-- end of measured table -->", "", "| b | c |", "|---:|---|", "| 2 | 3 |"]
    assert update_results.tables_outside(page) == [7]


def recorded_block(stem):
    return next(block for block in RECORDED if pathlib.Path(block.record).stem == stem)


def measured_again(tmp_path, program, *arguments, cwd=None):
    """The record `program` writes when run again with `arguments`."""
    path = tmp_path / "record.json"
    finished = run_program(program, *arguments, "--record", path, cwd=cwd)
    assert finished.returncode == 0, finished.stderr
    return update_results.results_record.read_record(path), finished.stdout.splitlines()


# Both simulations are deterministic: only rounding across machines moves
# their figures.
QUICK_RTOL = 1e-6


@pytest.mark.parametrize("stem, extra", [
    ("ur5_shaping_variants", []),
    ("joint_tracker_ur5_move", ["--output", "{tmp}/tracked.png"]),
], ids=["shaping variants", "tracking"])
def test_a_quick_program_measures_its_record_again(tmp_path, stem, extra):
    """A change to shaping or tracking that moves a figure of the page fails
    here until the program is measured again (scripts/update_results.py
    --measure) and the page re-rendered."""
    block = recorded_block(stem)
    committed = update_results.results_record.read_record(ROOT / block.record)
    arguments = update_results.results_record.arguments_here(committed) + [a.format(tmp=tmp_path) for a in extra]
    again, _ = measured_again(tmp_path, committed["program"], *arguments)
    assert again["program"] == committed["program"]
    assert_close(committed["measured"], again["measured"], QUICK_RTOL)


def test_bad_record_paths_are_refused_before_measuring(tmp_path):
    """A --record the run could not write is refused naming it, with the
    usage's exit status, before the minutes of measuring: not after."""
    (tmp_path / "folder.json").mkdir()
    for path in (tmp_path / "missing" / "r.json", tmp_path / "r.txt", tmp_path / "folder.json"):
        finished = run_program("examples/ur5_shaping_variants.py", "--record", path)
        assert finished.returncode == 2, finished.stderr
        assert "--record" in finished.stderr.splitlines()[-1]


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOOL_RESIDUAL_FIGURES = ("tool_residuals_moves.png", "tool_residuals_payloads.png")


def test_the_tool_residual_figures_and_their_table_are_what_the_program_measures(calibrated_folder, tmp_path):
    """A change to shaping, the feedforward or the calibration that moves
    a residual at the tool fails here until the page's record and the
    figures beside it are measured again; so does a program that stops
    writing its figures or writes broken ones."""
    work = calibrated_folder[0]
    figures = tmp_path / "figures"
    block = recorded_block("plot_tool_residuals")
    committed = update_results.results_record.read_record(ROOT / block.record)
    again, printed = measured_again(tmp_path, "examples/plot_tool_residuals.py", "--arm-model",
                                    work / "ur5_bundle" / "arm_model.json", "--bundle", work / "ur5_bundle",
                                    "--payload", 1.5, "--out", figures)
    for name in TOOL_RESIDUAL_FIGURES:
        written = (figures / name).read_bytes()
        assert written.startswith(PNG_SIGNATURE) and len(written) > 10_000, name
    # When this fails, run the command the page gives on a calibrated
    # folder with --record, then scripts/update_results.py.
    # The calibration and the plotting are repeatable to the bit (the
    # venv's matplotlib is pinned): the record and the figures are this
    # run's, and a stale figure differs; the numbers are held to rounding
    # across machines, the page's figures exactly.
    assert_close(committed["measured"], again["measured"], 1e-6)
    assert printed == block.lines[1:-1]
    for name in TOOL_RESIDUAL_FIGURES:
        assert f"_static/results/{name}" in RESULTS.read_text(encoding="utf-8")
        assert (STATIC / name).read_bytes() == (figures / name).read_bytes(), name


@pytest.mark.parametrize("flag, value", [
    ("--arm-model", "{tmp}/missing.json"),
    ("--bundle", "{tmp}"),
    ("--payload", "nan"),
    ("--payload", "0"),
    ("--payload", "-1.5"),
    ("--out", "{tmp}/a_file"),
    ("--record", "{tmp}/missing/r.json"),
], ids=["no arm model", "not a bundle", "payload nan", "payload zero", "payload negative", "out a file",
        "record in no folder"])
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
    finished = run_program("examples/plot_tool_residuals.py", *[part for pair in given.items() for part in pair])
    assert finished.returncode == 2, finished.stderr
    assert flag in finished.stderr.splitlines()[-1]
    assert not (tmp_path / "figures").exists()


@pytest.mark.parametrize("program, arguments, flag", [
    ("examples/effects_beyond_springs.py", ["--moves", "0"], "--moves"),
    ("examples/effects_beyond_springs.py", ["--processes", "0"], "--processes"),
    ("examples/effects_beyond_springs.py", ["--record", "{tmp}/missing/r.json"], "--record"),
    ("examples/following_harm.py", ["--processes", "0"], "--processes"),
    ("examples/joint_tracker_ur5_move.py", ["--lam-u", "0"], "--lam-u"),
    ("examples/joint_tracker_ur5_move.py", ["--record", "{tmp}/r.json"], "--record"),
    ("examples/feedforward_error_budget.py", ["--record", "{tmp}/r.json"], "--record"),
    ("examples/feedforward_plan_size.py", ["--processes", "0"], "--processes"),
    ("examples/learning_across_workspace.py", ["--trials", "2"], "--trials"),
    ("examples/learning_across_workspace.py", ["--calibrated", "{tmp}/not_calibrated"], "--calibrated"),
    ("bench/model_check_cost.py", ["--benchmark", "{tmp}/missing_bench"], "--benchmark"),
    ("bench/model_check_cost.py", ["--repetitions", "1"], "--repetitions"),
], ids=["no workspace move", "no process", "record in no folder", "harm without a process", "lam_u zero",
        "tracker record without weights", "budget record without its table", "plan sizes without a process",
        "learning fewer trials than the target's", "learning without the arms' models",
        "no benchmark", "one repetition, no range"])
def test_a_measuring_program_refuses_what_it_cannot_use_before_measuring(tmp_path, program, arguments, flag):
    """An option a long run cannot use is refused naming it, with the
    usage's exit status, before the calibrations start: not minutes later,
    nor with a traceback; and nothing is written."""
    finished = run_program(program, *[a.format(tmp=tmp_path) for a in arguments], cwd=tmp_path)
    assert finished.returncode == 2, finished.stderr
    assert flag in finished.stderr.splitlines()[-1]
    assert list(tmp_path.iterdir()) == []


def test_measuring_a_table_the_page_does_not_record_is_refused_naming_it():
    """A misspelt name given to --measure must not measure nothing and
    report success."""
    finished = subprocess.run([sys.executable, str(ROOT / "scripts" / "update_results.py"), "--measure",
                               "following_harms"], capture_output=True, text=True, timeout=120,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert finished.returncode != 0
    assert "--measure following_harms" in finished.stderr


# The cost of the model check: a benchmark's times move with the machine and
# its load, so its record is held by rendering alone, and by what it must
# hold whatever the machine.
COST = update_results.program_module("bench/model_check_cost.py")


def test_the_cost_record_holds_every_case_the_benchmark_runs():
    """A road or fallback added to the benchmark and not measured into the
    record, or a record of another benchmark, fails here. Listing the
    benchmark's cases measures nothing."""
    measured = update_results.results_record.read_record(ROOT / recorded_block("model_check_cost").record)["measured"]
    assert (ROOT / measured["source"]).is_file()
    benchmark = COST.default_benchmark()
    if not os.path.isfile(benchmark):
        pytest.skip(f"{benchmark}: the benchmarks are not built (VANTREL_BUILD_BENCHMARKS)")
    assert measured["benchmark"] == os.path.basename(benchmark)
    listed = subprocess.run([benchmark, "--benchmark_list_tests"], capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    cases = {(int(m["road"]), int(m["fallback"])) for m in map(COST.CASE.match, listed.stdout.split()) if m}
    assert cases and cases == {(case["road"], case["fallback"]) for case in measured["cases"]}


def test_each_repetition_of_the_cost_record_is_its_checked_time_over_shapings():
    """A figure of the cost record edited by hand, or a repetition lost,
    fails here: each repetition's ratio is its own checked time over its
    shaping time, and every case holds as many as the run asked for."""
    measured = update_results.results_record.read_record(ROOT / recorded_block("model_check_cost").record)["measured"]
    assert measured["repetitions"] >= 2
    for case in measured["cases"]:
        assert [len(case[name]) for name in ("shaping_ms", "checked_ms", "ratio", "returned")] == \
            [measured["repetitions"]] * 4, case
        for shaping, checked, ratio in zip(case["shaping_ms"], case["checked_ms"], case["ratio"]):
            assert math.isclose(ratio, checked / shaping, rel_tol=1e-9), case


def report_entry(road, run_type, ratio, **extra):
    return {"name": f"BM_ShapingAndCheck/road:{road}/fallback:1/real_time" + (f"_{run_type}" if extra else ""),
            "run_type": "aggregate" if extra else "iteration", "shaping_ms": 20.0, "checked_ms": 20.0 * ratio,
            "ratio": ratio, "returned": 3.0, **extra}


def test_the_cost_is_read_from_the_repetitions_not_the_reports_aggregates():
    """Google Benchmark's report follows the repetitions with their mean,
    median, standard deviation and coefficient of variation under the same
    case's name: read as repetitions, a standard deviation of 0.05 would
    widen the range to "0.05-3.6"."""
    report = {"benchmarks": [report_entry(0, "", 3.4), report_entry(0, "", 3.6),
                             report_entry(0, "mean", 3.5, aggregate_name="mean"),
                             report_entry(0, "stddev", 0.05, aggregate_name="stddev"),
                             report_entry(1, "", 1.2), report_entry(1, "", 1.3)]}
    cases = COST.cases(report)
    assert [(case["road"], case["ratio"]) for case in cases] == [(0, [3.4, 3.6]), (1, [1.2, 1.3])]
    assert cases[0]["returned"] == ["the modes along the move"] * 2


def test_a_failed_benchmark_case_is_refused_naming_it():
    """A case the benchmark reports as failed has no times: the record must
    not be written with a hole where it stands."""
    report = {"benchmarks": [{**report_entry(1, "", 1.2), "error_occurred": True, "error_message": "no model"}]}
    with pytest.raises(ValueError, match="road:1/fallback:1.*no model"):
        COST.cases(report)


def plan_result(arm_seed, weights, gains_by_payload, stiffness_error):
    return {"arm_seed": arm_seed, "sensor_seed": 11, "poses": 24, "max_arm_time_s": 960.0, "second_payload_kg": 0.0,
            "mode_weights": weights, "arm_time_s": 930.0, "stiffness_error": stiffness_error,
            "gains": {payload: gains for payload, gains in gains_by_payload.items()}}


def test_the_plan_table_counts_each_arm_and_draw_once_over_its_payloads():
    """The aim holds on an arm and draw only where it holds at every
    payload: one that misses at 1.5 kg alone is not counted, nor counted
    per payload; the lowest median, worst and main move are each over the
    arms, draws and (for the main move) payloads."""
    plan_size = update_results.program_module("examples/feedforward_plan_size.py")
    holds = {"0": [500.0, 200.0, 150.0, 90.0], "1.5": [400.0, 180.0, 120.0, 60.0]}
    misses = {"0": [300.0, 250.0, 140.0, 70.0], "1.5": [90.0, 300.0, 110.0, 20.0]}
    measured = {"payloads_kg": [0.0, 1.5], "results": [plan_result(0, "noise", holds, [0.03, -0.04]),
                                                       plan_result(1, "noise", misses, [0.0, 0.0])]}
    header, _, row = plan_size.tables(measured)["plans"]
    assert row.split(" | ")[1:] == ["16 min", "noise", "1 of 2", "175 / 100", "70 / 20", "90", "2.5 % / 4.0 % |"]
    measured["results"] = measured["results"][:1]
    assert "**1 of 1**" in plan_size.tables(measured)["plans"][2]


def test_the_checks_payload_table_takes_each_payloads_last_move_as_the_main_job():
    """A setting's figures run payload by payload, the main job's move last
    of each: a renderer that took another move, or medians across payloads,
    shows other figures."""
    check = update_results.program_module("examples/following_check.py")

    def figures(checked, today):
        return [{"today": t, "checked": c, "acceleration": 1.0, "jerk": 1.0, "output": "model_modes_along_move"}
                for c, t in zip(checked, today)]
    measured = {"payloads_kg": [0.0, 3.0], "bundles": {"exact": {
        "accrued_phase, plain": figures([1.0, 2.0, 100.0, 3.0, 4.0, 200.0], [0.5, 0.5, 50.0, 0.5, 0.5, 60.0]),
        "instantaneous, plain": figures([1.0, 2.0, 110.0, 3.0, 4.0, 200.0], [0.5, 0.5, 9.0, 0.5, 0.5, 9.0])}}}
    row = check.tables(measured)["payloads"][2]
    assert row.split(" | ")[1:] == ["2.0× / 4.0×", "100–110× / 200×", "50× / 60× |"]


def learnt_move(raw_mm, residuals_mm, floor_mm, statuses=None):
    return {"raw_mm": raw_mm, "trials": [
        {"residual_mm": residual, "floor_mm": floor_mm, "status": status, "replays_for_a_hundredth": 4}
        for residual, status in zip(residuals_mm, statuses or ["same"] * len(residuals_mm))]}


def test_the_learning_table_reads_each_target_at_its_trial_and_counts_each_move_once():
    """After 3 trials a move meets the first target 100 times under raw or
    within twice the floor trial 0's recording sets; the thousandfold
    target counts only moves of 10 mm raw or more, at the last trial. A
    renderer that took the floor of a later step (one collapsed here, and
    counted as such), counted the small moves against the thousandfold
    target, read the trials off by one or counted a worse trial twice shows
    other figures."""
    learning = update_results.program_module("examples/learning_across_workspace.py")
    # Main move: 12 mm raw, 120x after 3 trials, 1,200x after 5.
    main = learnt_move(12.0, [1.2, 0.3, 0.2, 0.1, 0.05, 0.01], 0.002)
    # Within twice trial 0's floor (0.02 mm); the step after trial 2 went
    # through an operator bent so far that its floor fell to nothing.
    at_floor = learnt_move(1.0, [0.5, 0.2, 0.1, 0.035, 0.03, 0.03], 0.02)
    at_floor["trials"][2]["floor_mm"] = 1e-10
    # Three floors off: neither target; one trial recorded worse.
    short = learnt_move(1.0, [0.5, 0.2, 0.1, 0.061, 0.05, 0.05], 0.02, ["first", "improved", "worse", "same",
                                                                           "same", "same"])
    measured = {"friction": {"label": "arm", "payloads": {"1.5": [main, at_floor, short]}}}
    row = learning.tables(measured)["learning"][2]
    assert row.split(" | ")[1:] == ["12 mm: 10 → 120 → 1200", "2.0 → 16–29 → 20–33", "2 of 3",
                                    "0.0020–0.020 mm; 4", "1 of 1", "1", "1 |"]
