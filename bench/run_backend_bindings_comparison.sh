#!/usr/bin/env bash
# Runs the native calls behind the ShaperCore bindings and, right after them
# on the same machine, the bindings themselves and NumPy; prints the figures
# and their ratios. Extra arguments go to the native benchmark.
exec "$(dirname "${BASH_SOURCE[0]}")/run_native_then_python.sh" vantrel_backend_bindings_bench compare_backend_bindings.py "$@"
