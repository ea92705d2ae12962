"""vantrel_switch_planning_bench of this tree beside the same benchmark built
against another revision (main), one after the other on this machine, with
the ratios of every time and counter.

The other revision's tree must be built (scripts/setup.sh) in its own build
directory; the benchmark source of this tree is compiled there with that
tree's own compile and link lines for vantrel_backend_bench, so that only
the libraries differ.

    .venv/bin/python bench/switch_planning_before_after.py <other tree> <its build dir> [benchmark arguments...]
"""

import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR", ROOT / "build"))
SOURCE = ROOT / "bench" / "switch_planning_bench.cpp"
NAME = "vantrel_switch_planning_bench"


def build_against(tree, build, output):
    """This benchmark compiled and linked as the other tree compiles and links
    its vantrel_backend_bench."""
    entries = json.loads((build / "compile_commands.json").read_text())
    entry = next(e for e in entries if e["file"].endswith("bench/backend_bench.cpp"))
    words = shlex.split(entry["command"])
    obj = output.with_suffix(".o")
    words[words.index("-o") + 1] = str(obj)
    words[words.index("-c") + 1] = str(SOURCE)
    subprocess.run(words[:1] + [f"-I{ROOT / 'bench'}"] + words[1:], cwd=entry["directory"], check=True)
    link = subprocess.run(["ninja", "-C", str(build), "-t", "commands", "bench/vantrel_backend_bench"], check=True,
                          capture_output=True, text=True).stdout.strip().splitlines()[-1]
    words = [w for w in shlex.split(link.strip(": &")) if w not in ("&&", ":")]
    words = [w for w in words if not w.endswith(".cpp.o")]
    words[words.index("-o") + 1] = str(output)
    words = [str(build / w) if w.startswith("lib/") else w for w in words if "-rpath" not in w]
    words.insert(words.index("-o"), str(obj))
    words.append(f"-Wl,-rpath,{build / 'lib'}")
    subprocess.run(words, cwd=build, check=True)


def run(binary, arguments, report):
    subprocess.run([str(binary), f"--benchmark_out={report}", "--benchmark_out_format=json", *arguments], check=True)
    return {b["name"]: b for b in json.loads(pathlib.Path(report).read_text())["benchmarks"]}


def main():
    tree, build, arguments = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", NAME], check=True)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        build_against(tree, build, scratch / NAME)
        before = run(scratch / NAME, arguments, scratch / "before.json")
        after = run(BUILD_DIR / "bench" / NAME, arguments, scratch / "after.json")
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "family_index", "per_family_instance_index", "time_unit", "cpu_time"}
    print(f"{'benchmark':<44}{'figure':<22}{'before':>12}{'after':>12}{'after/before':>14}")
    for name, figures in after.items():
        old = before.get(name, {})
        for key, value in figures.items():
            if key in skip or not isinstance(value, (int, float)):
                continue
            previous = old.get(key)
            ratio = f"{value / previous:.2f}" if previous else "-"
            shown = "-" if previous is None else f"{previous:.4g}"
            print(f"{name:<44}{key:<22}{shown:>12}{value:>12.4g}{ratio:>14}")


if __name__ == "__main__":
    main()
