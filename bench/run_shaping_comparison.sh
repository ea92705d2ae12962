#!/usr/bin/env bash
# Runs the shaping benchmark and, right after it on the same machine, the
# NumPy reference of the same shaping; prints both figures and their ratio.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=Trajectory).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
PYTHON="${VANTREL_VENV:-$ROOT/.venv}/bin/python"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
"$BUILD_DIR/bench/vantrel_shaping_bench" --benchmark_out="$report" --benchmark_out_format=json "$@"
"$PYTHON" "$ROOT/bench/compare_shaping_with_numpy.py" "$report"
