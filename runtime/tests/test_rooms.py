"""The runtime library's rooms keep to what their READMEs declare: every source
lives in a room, every public header belongs to exactly one room, and a room
includes another room's headers only when it declares that it uses the room,
and of its private headers only those the room offers."""

import pathlib
import re

import pytest

RUNTIME = pathlib.Path(__file__).resolve().parent.parent
SOURCES = RUNTIME / "src"
PUBLIC = RUNTIME / "include" / "vantrel" / "control"
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)


def declared(readme, key):
    """The comma-separated names after `key:` in a README, over continuation
    lines; "nothing" declares none."""
    match = re.search(rf"^{key}: (.*(?:\n  .*)*)", readme, re.MULTILINE)
    assert match, f"the README does not declare {key}"
    names = [name.strip() for name in match.group(1).replace("\n", " ").split(",")]
    return set() if names == ["nothing"] else set(names)


def load_rooms():
    rooms = {}
    for folder in sorted(path for path in SOURCES.iterdir() if path.is_dir()):
        readme = (folder / "README.md").read_text()
        rooms[folder.name] = {
            "public": declared(readme, "Public"),
            "uses": declared(readme, "Uses"),
            "offers": declared(readme, "Offers"),
            "files": sorted(path for path in folder.iterdir() if path.suffix in (".h", ".cpp")),
        }
    return rooms


ROOMS = load_rooms()
OWNER = {header: room for room, facts in ROOMS.items() for header in facts["public"]}


def test_no_source_lies_outside_a_room():
    assert [path.name for path in SOURCES.iterdir() if path.is_file() and path.suffix in (".h", ".cpp")] == []


def test_every_public_header_belongs_to_one_room():
    headers = sorted(str(path.relative_to(PUBLIC)) for path in PUBLIC.glob("*/*.h"))
    claims = sorted(header for facts in ROOMS.values() for header in facts["public"])
    assert claims == headers


def test_rooms_use_only_rooms_declared_before_them():
    order = list(ROOMS)
    for room, facts in ROOMS.items():
        assert facts["uses"] <= set(order), f"{room} uses a room that does not exist"
        assert room not in facts["uses"]
    # A declared use must not loop back: uses form a partial order.
    def reaches(start, target, seen=()):
        return any(used == target or (used not in seen and reaches(used, target, seen + (used,)))
                   for used in ROOMS[start]["uses"])
    assert [room for room in ROOMS if reaches(room, room)] == []


def includes_of(path):
    return INCLUDE.findall(path.read_text())


@pytest.mark.parametrize("room", sorted(ROOMS))
def test_room_includes_only_what_it_may(room):
    facts = ROOMS[room]
    own = {path.name for path in facts["files"]}
    trespasses = []
    for path in facts["files"]:
        for header in includes_of(path):
            first, _, rest = header.partition("/")
            if header in own:
                continue
            if first in ROOMS:
                if first not in facts["uses"] or rest not in ROOMS[first]["offers"]:
                    trespasses.append(f"{path.name}: {header}")
            elif header.startswith("vantrel/control/") and header[len("vantrel/control/"):] in OWNER:
                owner = OWNER[header[len("vantrel/control/"):]]
                if owner != room and owner not in facts["uses"]:
                    trespasses.append(f"{path.name}: {header} (room {owner})")
            elif "/" not in header:
                trespasses.append(f"{path.name}: {header} is neither the room's own nor named by its room")
    assert trespasses == []


@pytest.mark.parametrize("room", sorted(ROOMS))
def test_public_headers_include_only_rooms_their_room_uses(room):
    facts = ROOMS[room]
    trespasses = []
    for header in facts["public"]:
        for included in includes_of(PUBLIC / header):
            owner = OWNER.get(included[len("vantrel/control/"):]) if included.startswith("vantrel/control/") else None
            if owner and owner != room and owner not in facts["uses"]:
                trespasses.append(f"{header}: {included} (room {owner})")
    assert trespasses == []


def test_offered_headers_exist():
    for room, facts in ROOMS.items():
        assert facts["offers"] <= {path.name for path in facts["files"] if path.suffix == ".h"}, room
