"""The reference lists every public name of the three extension modules
(and of their submodules) and of `vantrel_calibration`'s top level, and
nothing they no longer have: a binding or a package name added without a
line in docs/reference/ fails here, naming it."""

import pathlib
import re
import types

import pytest

import _shaper_core
import _tracker_core
import impulse_shaper
import vantrel_calibration

REFERENCE = pathlib.Path(__file__).resolve().parents[1] / "reference"
CURRENT_MODULE = re.compile(r"^\.\. currentmodule:: (\S+)\s*$")
# An entry of an autosummary table: a name alone on a line indented under
# the directive (its options start with a colon).
ENTRY = re.compile(r"^   ([A-Za-z_][\w.]*)\s*$")


def documented():
    """{module name: the names its autosummary tables list} over every page
    of the reference."""
    names = {}
    for page in sorted(REFERENCE.glob("*.md")):
        module = None
        for line in page.read_text(encoding="utf-8").splitlines():
            if match := CURRENT_MODULE.match(line):
                module = match.group(1)
            elif module and (match := ENTRY.match(line)):
                names.setdefault(module, set()).add(match.group(1))
    return names


def modules(module, root):
    """The module and every submodule of its tree, by dotted name."""
    yield module.__name__, module
    for name in dir(module):
        value = getattr(module, name)
        if isinstance(value, types.ModuleType) and value.__name__.startswith(root + "."):
            yield from modules(value, root)


def public_names(module):
    """What a user reaches by name: `__all__` where the module states it,
    else every name without a leading underscore; submodules are listed
    as modules of their own."""
    names = getattr(module, "__all__", None) or [name for name in dir(module) if not name.startswith("_")]
    return {name for name in names if not isinstance(getattr(module, name), types.ModuleType)}


TREES = dict(kv for m in (_shaper_core, _tracker_core, impulse_shaper) for kv in modules(m, m.__name__))
TREES["vantrel_calibration"] = vantrel_calibration


@pytest.mark.parametrize("name", sorted(TREES))
def test_the_reference_lists_every_public_name_and_no_other(name):
    listed = documented().get(name, set())
    public = public_names(TREES[name])

    missing, gone = sorted(public - listed), sorted(listed - public)

    assert not missing, f"docs/reference/ does not list {name}'s {missing}"
    assert not gone, f"docs/reference/ lists {gone}, which {name} does not have"
