#!/usr/bin/env bash
# Runs a native benchmark and, right after it on the same machine, the Python
# script that reads its JSON report, times the peer (the bindings, NumPy) and
# prints both figures with their ratios.
#   bench/run_native_then_python.sh <benchmark target> <compare script> [benchmark arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
PYTHON="${VANTREL_VENV:-$ROOT/.venv}/bin/python"
benchmark="$1"
compare="$2"
shift 2
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
"$BUILD_DIR/bench/$benchmark" --benchmark_out="$report" --benchmark_out_format=json "$@"
"$PYTHON" "$ROOT/bench/$compare" "$report"
