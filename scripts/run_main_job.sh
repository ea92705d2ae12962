#!/usr/bin/env bash
# Sets up and builds what the main job needs (the _shaper_core module and the
# libraries beneath it; scripts/run_tests.sh builds the tests and benchmarks
# too), then runs the main job: a point-to-point move of the UR5 shaped by the
# whole _shaper_core pipeline (ShaperCore over the synthetic example bundle),
# its residual vibration raw and shaped, the residual switch against its
# limits, the windowed stream against the whole trajectory, and a plot in
# build/main_job/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh" --target vantrel_main_job
VENV="${VANTREL_VENV:-$ROOT/.venv}"
"$VENV/bin/python" "$ROOT/examples/shaper_core_ur5_move.py" --output "$VANTREL_BUILD_DIR/main_job/ur5_shaped_move.png"
