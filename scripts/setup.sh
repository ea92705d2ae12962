#!/usr/bin/env bash
# Brings this machine to what the build needs, then configures and builds the
# project. Idempotent: where everything is present it downloads nothing and
# only rebuilds what changed.
#
#   scripts/setup.sh                   install what is missing, configure, build everything
#   scripts/setup.sh --target NAME...  the same, building only the named CMake targets
#                                      (and what they need), e.g. vantrel_main_job
#   scripts/setup.sh --relock          re-resolve requirements.in into requirements.lock
#
# Settings (environment): VANTREL_BUILD_DIR (default build), VANTREL_VENV
# (default .venv), VANTREL_PYTHON (interpreter for the venv, default python3),
# VANTREL_CMAKE_ARGS (extra configure arguments, e.g. -DVANTREL_SANITIZE=ON),
# VANTREL_JOBS (parallel compile jobs, default the number of processors),
# VANTREL_EXTRA_DEBIAN_PACKAGES (further packages a script needs, e.g. the
# fuzzing toolchain).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
VENV="${VANTREL_VENV:-$ROOT/.venv}"
PYTHON="${VANTREL_PYTHON:-python3}"
SHIM_MANIFEST="$ROOT/solver/clarabel_shim/Cargo.toml"

log() { printf '[setup] %s\n' "$*" >&2; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

install_debian_packages() {
  local wanted=(g++ make cmake ninja-build ccache pkg-config libeigen3-dev nlohmann-json3-dev libssl-dev
                libgtest-dev libgmock-dev libbenchmark-dev ${VANTREL_EXTRA_DEBIAN_PACKAGES:-})
  local missing=() package
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  log "installing Debian packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure_venv() {
  command -v "$PYTHON" >/dev/null || die "no $PYTHON found: install CPython 3.11 or newer"
  if [ ! -x "$VENV/bin/python" ]; then
    log "creating the Python venv in $VENV"
    "$PYTHON" -m venv "$VENV"
  fi
  local stamp="$VENV/.vantrel-requirements.sha256"
  local wanted
  wanted="$(sha256sum "$ROOT/requirements.lock" | cut -d' ' -f1)"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    # pip reports each package as it goes: a fresh venv takes a while.
    log "installing the locked Python packages"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -r "$ROOT/requirements.lock"
    echo "$wanted" >"$stamp"
  fi
}

relock() {
  local scratch
  scratch="$(mktemp -d)"
  "$PYTHON" -m venv "$scratch/venv"
  "$scratch/venv/bin/python" -m pip install --disable-pip-version-check -q -r "$ROOT/requirements.in"
  {
    echo "# Frozen from requirements.in with CPython 3.11 on linux x86-64; install with"
    echo "# pip install -r requirements.lock (scripts/setup.sh does)."
    "$scratch/venv/bin/python" -m pip freeze --all | grep -v -E '^(pip|setuptools|wheel)=='
  } >"$ROOT/requirements.lock"
  rm -rf "$scratch"
  log "requirements.lock rewritten"
}

find_cargo() {
  if command -v cargo >/dev/null; then
    command -v cargo
  elif [ -x "$HOME/.cargo/bin/cargo" ]; then
    echo "$HOME/.cargo/bin/cargo"
  else
    die "cargo not found: install Rust with rustup (Debian's rustc is too old for Clarabel)"
  fi
}

fetch_crates() {
  local cargo
  cargo="$(find_cargo)"
  # Offline first: with the locked crates already in cargo's cache this is
  # instant and touches no network.
  if ! "$cargo" fetch --locked --offline --quiet --manifest-path "$SHIM_MANIFEST" 2>/dev/null; then
    log "fetching the locked Rust crates"
    "$cargo" fetch --locked --quiet --manifest-path "$SHIM_MANIFEST"
  fi
}

configure_and_build() {
  local cargo
  cargo="$(find_cargo)"
  local cache="$BUILD_DIR/CMakeCache.txt"
  # Configure only when the build directory is new, failed to configure or
  # points at another venv; ninja re-runs CMake itself when a list file changes.
  if [ ! -f "$BUILD_DIR/build.ninja" ] || ! grep -q "^Python_EXECUTABLE:.*=$VENV/bin/python\$" "$cache"; then
    log "configuring $BUILD_DIR"
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$VENV/bin/python" -DVANTREL_CARGO="$cargo" ${VANTREL_CMAKE_ARGS:-} >/dev/null
  fi
  local targets=()
  ((${#BUILD_TARGETS[@]} == 0)) || targets=(--target "${BUILD_TARGETS[@]}")
  cmake --build "$BUILD_DIR" "${targets[@]}" -- -j "${VANTREL_JOBS:-$(nproc)}"
}

BUILD_TARGETS=()

main() {
  case "${1:-}" in
    --relock)
      relock
      return
      ;;
    --target)
      shift
      (($#)) || die "--target needs at least one CMake target name"
      BUILD_TARGETS=("$@")
      ;;
    "") ;;
    *) die "unknown argument $1 (usage: $0 [--relock | --target NAME...])" ;;
  esac
  install_debian_packages
  ensure_venv
  fetch_crates
  configure_and_build
}

main "$@"
