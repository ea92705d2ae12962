#!/usr/bin/env bash
# Runs the shaping benchmark and, right after it on the same machine, the
# NumPy reference of the same shaping; prints both figures and their ratio.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=Trajectory).
exec "$(dirname "${BASH_SOURCE[0]}")/run_native_then_python.sh" vantrel_shaping_bench compare_shaping_with_numpy.py "$@"
