#!/usr/bin/env bash
# Runs the native side of the _shaper_core shaping bindings and, right after
# it on the same machine, the bindings themselves and NumPy; prints the
# figures and their ratios. Extra arguments go to the native benchmark.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
PYTHON="${VANTREL_VENV:-$ROOT/.venv}/bin/python"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
"$BUILD_DIR/bench/vantrel_shaper_core_bindings_bench" --benchmark_out="$report" --benchmark_out_format=json "$@"
"$PYTHON" "$ROOT/bench/compare_shaper_core_bindings.py" "$report"
