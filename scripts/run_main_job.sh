#!/usr/bin/env bash
# Sets up and builds everything, then runs the main job.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh"
"$VANTREL_BUILD_DIR/bin/vantrel_rest_to_rest_qp"
