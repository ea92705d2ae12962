#!/usr/bin/env bash
# Fuzzes the calibration's file readers (recordings, plans, arm-model files,
# feedforward sessions) with atheris, `seconds` each (default 600), after their regression inputs
# (scripts/fuzz_calibration_readers.py). atheris is installed beside the
# fuzz build, never into the venv, which stays what requirements.lock says.
# CI (.ci/run) runs it for a short budget; findings land in
# build-fuzz/findings-readers.
#
#   scripts/fuzz_calibration_readers.sh [seconds]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-600}"
VENV="${VANTREL_VENV:-$ROOT/.venv}"
FUZZ_DIR="${VANTREL_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
TOOLS="$FUZZ_DIR/python-tools"
ATHERIS=atheris==3.0.0

log() { printf '[fuzz] %s\n' "$*" >&2; }

if ! PYTHONPATH="$TOOLS" "$VENV/bin/python" -c "import atheris" 2>/dev/null; then
  log "installing $ATHERIS into $TOOLS"
  "$VENV/bin/python" -m pip install --disable-pip-version-check --quiet --target "$TOOLS" "$ATHERIS"
fi
mkdir -p "$FUZZ_DIR/findings-readers"
for kind in recording plan arm_model session; do
  log "fuzzing the $kind reader for ${SECONDS_TO_RUN} s"
  # The readers need the built modules only for the seeds that name a
  # robot (its URDF's joints) and the arm model's.
  (cd "$FUZZ_DIR/findings-readers" && \
    PYTHONPATH="$TOOLS:$ROOT/python/calibration:$ROOT/python/example_data:$BUILD_DIR/python" OPENBLAS_NUM_THREADS=1 \
    "$VENV/bin/python" "$ROOT/scripts/fuzz_calibration_readers.py" "$kind" "$FUZZ_DIR/corpus-$kind" \
      -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1)
done
