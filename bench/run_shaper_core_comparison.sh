#!/usr/bin/env bash
# Runs the native side of the _shaper_core shaping bindings and, right after
# it on the same machine, the bindings themselves and NumPy; prints the
# figures and their ratios. Extra arguments go to the native benchmark.
exec "$(dirname "${BASH_SOURCE[0]}")/run_native_then_python.sh" vantrel_shaper_core_bindings_bench compare_shaper_core_bindings.py "$@"
