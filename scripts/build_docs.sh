#!/usr/bin/env bash
# Builds the documentation site in docs/ as HTML, its reference generated from
# the docstrings of the built extension modules and of the calibration
# package. Warnings are errors: a page that links nowhere or a docstring that
# does not render fails the build, after every page has been tried.
#
#   scripts/build_docs.sh        HTML into build/docs/html
#
# Settings (environment): VANTREL_VENV (default .venv), VANTREL_BUILD_DIR
# (where the modules were built, default build; as conftest.py finds them),
# VANTREL_DOCS_DIR (default build/docs).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VANTREL_VENV:-$ROOT/.venv}"
OUT="${VANTREL_DOCS_DIR:-$ROOT/build/docs}"
export VANTREL_BUILD_DIR="${VANTREL_BUILD_DIR:-$ROOT/build}"
(($# == 0)) || { echo "usage: $0 (no arguments; settings through the environment, see its head)" >&2; exit 2; }

"$VENV/bin/python" -c "import sphinx, myst_parser" 2>/dev/null || {
  echo "[docs] error: Sphinx and myst-parser are missing from $VENV: pip install -r requirements.lock" >&2
  exit 1
}
if [ "${VANTREL_INSTALLED_MODULES:-}" != 1 ] &&
   ! PYTHONPATH="$VANTREL_BUILD_DIR/python" "$VENV/bin/python" -c "import _shaper_core, _tracker_core, impulse_shaper" 2>/dev/null; then
  echo "[docs] error: the extension modules do not import from VANTREL_BUILD_DIR=$VANTREL_BUILD_DIR (its python/ folder): build them with scripts/setup.sh, or name the build they are in" >&2
  exit 1
fi
# autosummary writes a page per documented name; stale ones of names since
# removed would otherwise be built too.
rm -rf "$ROOT/docs/reference/generated"
# -E: every page read again, so that a docstring changed in a rebuilt module
# shows without a stale cache.
exec "$VENV/bin/python" -m sphinx -b html -W --keep-going -E -q -d "$OUT/doctrees" "$ROOT/docs" "$OUT/html"
