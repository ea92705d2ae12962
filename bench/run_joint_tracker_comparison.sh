#!/usr/bin/env bash
# The joint tracker benchmark's N ≈ 245 window, then NumPy's Cholesky and a
# dense QP solver (DAQP, from the project's venv) on the same window, with
# ratios.
#   bench/run_joint_tracker_comparison.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/bench/run_native_then_python.sh" vantrel_joint_tracker_bench compare_joint_tracker_window.py \
  --benchmark_filter='BM_AxisWindow/identity/0/1|BM_WindowFromFactor/identity' --benchmark_repetitions=3 "$@"
