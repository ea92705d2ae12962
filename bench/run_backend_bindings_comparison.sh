#!/usr/bin/env bash
# Runs the native calls behind the ShaperCore bindings and, right after them
# on the same machine, the bindings themselves and NumPy; prints the figures
# and their ratios. Extra arguments go to the native benchmark.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
PYTHON="${VANTREL_VENV:-$ROOT/.venv}/bin/python"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
"$BUILD_DIR/bench/vantrel_backend_bindings_bench" --benchmark_out="$report" --benchmark_out_format=json "$@"
"$PYTHON" "$ROOT/bench/compare_backend_bindings.py" "$report"
