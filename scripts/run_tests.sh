#!/usr/bin/env bash
# Sets up and builds everything, then runs every GoogleTest binary through
# ctest and every pytest suite. Exits non-zero on any failure.
#
#   scripts/run_tests.sh              the normal build in build/, then the documentation (scripts/build_docs.sh)
#   scripts/run_tests.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-sanitize/
#   scripts/run_tests.sh --tsan       ThreadSanitizer in build-tsan/
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VANTREL_VENV:-$ROOT/.venv}"
python_env=()
ctest_env=()
case "${1:-}" in
  --sanitize)
    export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build-sanitize}"
    export VANTREL_CMAKE_ARGS="${VANTREL_CMAKE_ARGS:-} -DVANTREL_SANITIZE=ON"
    # The interpreter itself is not instrumented: load the runtimes first and
    # leave its own allocations alone.
    python_env=(LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
                ASAN_OPTIONS=detect_leaks=0)
    ;;
  --tsan)
    export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build-tsan}"
    export VANTREL_CMAKE_ARGS="${VANTREL_CMAKE_ARGS:-} -DVANTREL_TSAN=ON"
    # libgomp is not instrumented: its barriers look like races to
    # ThreadSanitizer, so the dynamics library's parallel products run on one
    # thread here.
    ctest_env=(OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1")
    python_env=(LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" "${ctest_env[@]}")
    ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --tsan]" >&2; exit 2 ;;
esac
export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh"

env "${ctest_env[@]}" ctest --test-dir "$VANTREL_BUILD_DIR" --output-on-failure --no-tests=error -j "$(nproc)"

# pytest collects the suites beside the code (pytest.ini); collecting none
# exits with 5, a failure. One worker per processor (pytest-xdist), each
# given whole files, so that a module's fixture (a calibration, a trained
# network) is built once: the suites took half an hour on one.
cd "$ROOT"
env "${python_env[@]}" "$VENV/bin/python" -m pytest -n "${VANTREL_JOBS:-auto}" --dist loadfile

# The documentation's reference is generated from the modules' docstrings;
# the sanitizer builds hold the same docstrings, so the normal build alone
# builds it.
if [ -z "${1:-}" ]; then
  VANTREL_VENV="$VENV" "$ROOT/scripts/build_docs.sh"
fi
