#!/usr/bin/env bash
# Sets up and builds everything, then runs the main job: a point-to-point move
# of the UR5 shaped by the impulse_shaper module, its residual vibration raw
# and shaped, and a plot in build/main_job/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh"
VENV="${VANTREL_VENV:-$ROOT/.venv}"
"$VENV/bin/python" "$ROOT/examples/shape_ur5_move.py" --output "$VANTREL_BUILD_DIR/main_job/ur5_shaped_move.png"
