#!/usr/bin/env bash
# Fuzzes the readers of files that people exchange with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer: the model bundle readers
# (the shaper's loaders and the joint tracker's bundle reader), seeded with
# the generated bundles, and the URDF reader with every query of a loaded
# model, seeded with the published robots and the test arms. Before it
# fuzzes, each target runs the inputs that once crashed, hung or exhausted a
# reader (scripts/fuzz_regressions.py writes them) and fails on any of them.
# CI (.ci/run) runs it for a short budget; run it longer by hand.
#
#   scripts/fuzz_model_artifacts.sh [seconds] [artifacts|urdf|arm_model|both]
#
# Each target runs for `seconds` (default 600); every one by default
# ("both": the bundle readers, and the URDF and arm-model file readers). The
# arm-model file's target is seeded with the table of files both of its
# readers judge alike (tests/arm_model_files). Installs
# clang-14 and its runtimes from Debian when missing, builds the normal tree
# (for the bundle generator) and the fuzz targets in build-fuzz/, and keeps
# the growing corpora in build-fuzz/corpus (bundles) and
# build-fuzz/corpus-urdf. Findings (crash-*, leak-*, timeout-*) land in
# build-fuzz/findings and build-fuzz/findings-urdf.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-600}"
TARGETS="${2:-both}"
case "$TARGETS" in
  artifacts | urdf | arm_model | both) ;;
  *) echo "usage: $0 [seconds] [artifacts|urdf|arm_model|both]" >&2; exit 2 ;;
esac
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
FUZZ_DIR="${VANTREL_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
VENV="${VANTREL_VENV:-$ROOT/.venv}"

log() { printf '[fuzz] %s\n' "$*" >&2; }

# One fuzz input per generated bundle: the manifest, the weights and the
# joint-controller artifact joined by NUL bytes, an empty part for a file
# the bundle does not have.
write_seeds() {
  local seeds="$1" scratch kind file
  scratch="$(mktemp -d)"
  mkdir -p "$seeds"
  for kind in legacy-random base-joint-random hand-checkable example-six-axis joint-controller \
              joint-controller-without-manifest; do
    "$BUILD_DIR/bin/vantrel_model_fixture_writer" "$kind" "$scratch/$kind"
    {
      for file in model_bundle.json shaper_models.native.json joint_controller_models.json; do
        [ "$file" = model_bundle.json ] || printf '\0'
        [ ! -f "$scratch/$kind/$file" ] || cat "$scratch/$kind/$file"
      done
    } >"$seeds/$kind"
  done
  # The lenient schema reading of ';'-separated lists.
  printf '{"model_type": "shaper_nn_v1", "feature_names": "j0_rad; v_deg;r_mm", "base_joint_reference_angles": "0.5; -1"}' \
    >"$seeds/lenient-schema"
  rm -rf "$scratch"
}

VANTREL_EXTRA_DEBIAN_PACKAGES="clang-14 libclang-rt-14-dev libomp-14-dev" "$ROOT/scripts/setup.sh"

if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
  log "configuring $FUZZ_DIR with clang-14"
  cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DVANTREL_BUILD_FUZZERS=ON -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF \
    -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
fi
# The URDF seeds: robots as published, the test arms, and the smallest
# robots that once crashed a query.
write_urdf_seeds() {
  local seeds="$1" robots
  robots="$("$VENV/bin/python" -m cmeel cmake)/share/example-robot-data/robots"
  mkdir -p "$seeds"
  cp "$robots/ur_description/urdf/ur5_robot.urdf" "$robots/panda_description/urdf/panda.urdf" \
    "$ROOT/dynamics/tests/data/planar_2r.urdf" "$ROOT/backend/tests/data/cartesian_3p.urdf" "$seeds/"
  printf '<robot name="r"><link name="tool0"/></robot>' >"$seeds/tool0-alone.urdf"
  printf '%s' '<robot name="r"><link name="base"/><link name="l1"><inertial><mass value="-1"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link><joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>' \
    >"$seeds/negative-mass.urdf"
}

# regressions <target> <folder>: every input of the folder, once each. A
# reader that opened standard input would wait on a pipe that never ends
# and be stopped by the time-out.
regressions() {
  local pipe
  pipe="$(mktemp -u)"
  mkfifo "$pipe"
  exec 3<>"$pipe"
  log "running the regression inputs of $1"
  local status=0
  "$FUZZ_DIR/bin/$1" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 "$2"/* <"$pipe" || status=$?
  exec 3>&-
  rm -f "$pipe"
  return "$status"
}

# fuzz <target> <corpus> <seeds> <dictionary> <findings>
fuzz() {
  mkdir -p "$2" "$5"
  log "fuzzing $1 for $SECONDS_TO_RUN s"
  # Standard input is /dev/null: should a reader ever open /dev/stdin again,
  # it would read nothing rather than look like a hang.
  "$FUZZ_DIR/bin/$1" "$2" "$3" -dict="$4" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$5/" </dev/null
}

"$VENV/bin/python" "$ROOT/scripts/fuzz_regressions.py" "$FUZZ_DIR/regressions"

if [ "$TARGETS" = artifacts ] || [ "$TARGETS" = both ]; then
  cmake --build "$FUZZ_DIR" --target vantrel_model_artifacts_fuzz -- -j "${VANTREL_JOBS:-$(nproc)}"
  regressions vantrel_model_artifacts_fuzz "$FUZZ_DIR/regressions/artifacts"
  write_seeds "$FUZZ_DIR/seeds"
  fuzz vantrel_model_artifacts_fuzz "$FUZZ_DIR/corpus" "$FUZZ_DIR/seeds" "$ROOT/model/fuzz/model_artifacts.dict" \
    "$FUZZ_DIR/findings"
fi
if [ "$TARGETS" = arm_model ] || [ "$TARGETS" = both ]; then
  cmake --build "$FUZZ_DIR" --target vantrel_arm_model_file_fuzz -- -j "${VANTREL_JOBS:-$(nproc)}"
  mkdir -p "$FUZZ_DIR/seeds-arm-model"
  cp "$ROOT"/tests/arm_model_files/*.json "$FUZZ_DIR/seeds-arm-model/"
  rm -f "$FUZZ_DIR/seeds-arm-model/cases.json"
  VANTREL_FUZZ_URDF="$("$VENV/bin/python" -m cmeel cmake)/share/example-robot-data/robots/ur_description/urdf/ur5_robot.urdf"
  export VANTREL_FUZZ_URDF
  fuzz vantrel_arm_model_file_fuzz "$FUZZ_DIR/corpus-arm-model" "$FUZZ_DIR/seeds-arm-model" \
    "$ROOT/dynamics/fuzz/arm_model.dict" "$FUZZ_DIR/findings-arm-model"
fi
if [ "$TARGETS" = urdf ] || [ "$TARGETS" = both ]; then
  cmake --build "$FUZZ_DIR" --target vantrel_urdf_fuzz -- -j "${VANTREL_JOBS:-$(nproc)}"
  regressions vantrel_urdf_fuzz "$FUZZ_DIR/regressions/urdf"
  write_urdf_seeds "$FUZZ_DIR/seeds-urdf"
  fuzz vantrel_urdf_fuzz "$FUZZ_DIR/corpus-urdf" "$FUZZ_DIR/seeds-urdf" "$ROOT/dynamics/fuzz/urdf.dict" \
    "$FUZZ_DIR/findings-urdf"
fi
