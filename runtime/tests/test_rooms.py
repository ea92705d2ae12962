"""The runtime library's rooms keep to what their READMEs declare: every source
lives in a room, every public header belongs to exactly one room, a room uses
only rooms above it in the table of runtime/src/README.md, and a room
includes another room's headers only when it declares that it uses the room,
and of its private headers only those the room offers. An include is judged
by the file it reaches, as the compiler finds it, however it is written."""

import pathlib
import re

import pytest

RUNTIME = pathlib.Path(__file__).resolve().parent.parent
SOURCES = RUNTIME / "src"
PUBLIC = RUNTIME / "include" / "vantrel" / "control"
# Every form the preprocessor takes: spaces after '#' and before the name,
# quotes or angle brackets.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([^">]+)[">]', re.MULTILINE)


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


def table_order():
    """The rooms in the order of runtime/src/README.md's table, each with the
    rooms its "uses" column names."""
    rows = re.findall(r"^\| `([a-z_]+)/` \|[^|]*\| ([^|]*) \|$", (SOURCES / "README.md").read_text(), re.MULTILINE)
    return [(room, set() if uses.strip() == "nothing" else {name.strip() for name in uses.split(",")})
            for room, uses in rows]


def test_the_table_lists_every_room_with_its_uses():
    assert sorted(room for room, _ in table_order()) == sorted(ROOMS)
    assert {room: uses for room, uses in table_order()} == {room: facts["uses"] for room, facts in ROOMS.items()}


def test_rooms_use_only_rooms_declared_before_them():
    order = [room for room, _ in table_order()]
    later = {room: set(order[order.index(room):]) for room in order}
    assert {room: ROOMS[room]["uses"] & later[room] for room in order} == {room: set() for room in order}


def includes_of(text):
    """(delimiter, name) of every include in a source's text."""
    return [(line.group(0).split(line.group(1))[0][-1], line.group(1)) for line in INCLUDE.finditer(text)]


def resolve(including, name, quoted):
    """The file an include reaches, as the compiler looks for it: beside the
    including file (quotes only), then the library's own include paths
    (src/ and include/); None when it reaches none of the library's."""
    folders = ([including.parent] if quoted else []) + [SOURCES, RUNTIME / "include"]
    for folder in folders:
        candidate = (folder / name).resolve()
        if candidate.is_file() and RUNTIME in candidate.parents:
            return candidate
    return None


def trespasses_of(room, path, text):
    """What the file `path` of `room` includes that its room may not."""
    facts = ROOMS[room]
    found = []
    for delimiter, name in includes_of(text):
        target = resolve(path, name, delimiter == '"')
        if target is None:
            if delimiter == '"' and "/" not in name:
                found.append(f"{path.name}: {name} is neither the room's own nor named by its room")
            continue
        if SOURCES in target.parents:
            owner, *rest = target.relative_to(SOURCES).parts
            if owner != room and (owner not in facts["uses"] or "/".join(rest) not in ROOMS[owner]["offers"]):
                found.append(f"{path.name}: {name} (private header of room {owner})")
        elif PUBLIC in target.parents:
            owner = OWNER.get(str(target.relative_to(PUBLIC)))
            if owner and owner != room and owner not in facts["uses"]:
                found.append(f"{path.name}: {name} (room {owner})")
    return found


@pytest.mark.parametrize("room", sorted(ROOMS))
def test_room_includes_only_what_it_may(room):
    trespasses = []
    for path in ROOMS[room]["files"]:
        trespasses += trespasses_of(room, path, path.read_text())
    assert trespasses == []


# Includes that compile and reach where their room may not, each written a
# way the preprocessor takes; and some that may, from the windowing room,
# which uses command, shaping, task_space and residual.
PROBE = SOURCES / "windowing" / "probe.cpp"


@pytest.mark.parametrize("line", [
    '#include "../residual/switch_output.h"',
    '#include "residual/switch_output.h"',
    '#  include "residual/switch_output.h"',
    '  #include <residual/switch_output.h>',
    '#include <vantrel/control/../../../src/residual/switch_output.h>',
    '#include "../modal/modal_inference_state.h"',
    '#include "vantrel/control/runtime/modal_inference_service.h"',
    '#include <vantrel/control/runtime/modal_inference_service.h>',
    '#include "../../include/vantrel/control/runtime/modal_inference_service.h"',
    '#include "unknown_neighbour.h"',
])
def test_an_include_past_the_rooms_rules_is_caught_however_it_is_written(line):
    assert len(trespasses_of("windowing", PROBE, line + "\n")) == 1


@pytest.mark.parametrize("line", [
    '#include "command/steady_timer.h"',
    '# include <command/braking_onset.h>',
    '#include "../command/steady_timer.h"',
    '#include "window_rows.h"',
    '#include <vector>',
    '#include "vantrel/control/shaper/residual_switch_planner.h"',
    '#include "vantrel/native/error_types.h"',
])
def test_an_include_the_rooms_allow_passes(line):
    assert trespasses_of("windowing", PROBE, line + "\n") == []


@pytest.mark.parametrize("room", sorted(ROOMS))
def test_public_headers_include_only_rooms_their_room_uses(room):
    facts = ROOMS[room]
    trespasses = []
    for header in facts["public"]:
        path = PUBLIC / header
        for delimiter, name in includes_of(path.read_text()):
            target = resolve(path, name, delimiter == '"')
            if target is None:
                continue
            if SOURCES in target.parents:
                trespasses.append(f"{header}: {name} (a private header)")
            elif PUBLIC in target.parents:
                owner = OWNER.get(str(target.relative_to(PUBLIC)))
                if owner and owner != room and owner not in facts["uses"]:
                    trespasses.append(f"{header}: {name} (room {owner})")
    assert trespasses == []


def test_offered_headers_exist():
    for room, facts in ROOMS.items():
        assert facts["offers"] <= {path.name for path in facts["files"] if path.suffix == ".h"}, room
