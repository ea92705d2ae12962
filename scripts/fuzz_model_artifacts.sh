#!/usr/bin/env bash
# Fuzzes the model artifact readers with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, seeded with the generated bundles. Not part of
# the tests: run it by hand.
#
#   scripts/fuzz_model_artifacts.sh [seconds]     default 600
#
# Installs clang-14 and its runtimes from Debian when missing, builds the
# normal tree (for the bundle generator) and the fuzz target in build-fuzz/,
# and keeps the growing corpus in build-fuzz/corpus. Findings (crash-*,
# leak-*, timeout-*) land in build-fuzz/findings.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-600}"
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
cmake --build "$FUZZ_DIR" --target vantrel_model_artifacts_fuzz -- -j "${VANTREL_JOBS:-$(nproc)}"

write_seeds "$FUZZ_DIR/seeds"
mkdir -p "$FUZZ_DIR/corpus" "$FUZZ_DIR/findings"
log "fuzzing for $SECONDS_TO_RUN s"
# Standard input is closed: a manifest may name any file as its artifact,
# and one that blocks on read would only look like a hang.
"$FUZZ_DIR/bin/vantrel_model_artifacts_fuzz" "$FUZZ_DIR/corpus" "$FUZZ_DIR/seeds" \
  -dict="$ROOT/model/fuzz/model_artifacts.dict" -max_total_time="$SECONDS_TO_RUN" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$FUZZ_DIR/findings/" </dev/null
