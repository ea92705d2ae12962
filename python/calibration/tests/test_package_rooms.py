"""The calibration package keeps to the rooms its READMEs declare: every
module lives in a room, every room has a README whose "Uses:" line names the
rooms it imports from, the package README's table orders the rooms so that
each uses only rooms above it, and no module is part of an import circle,
however the import is written (relative or absolute, at the top of a module
or inside a function). The top-level names a user imports stay those the
package has always offered."""

import ast
import pathlib
import re
import shutil
import types

import pytest

import vantrel_calibration

NAME = "vantrel_calibration"
PACKAGE = pathlib.Path(__file__).resolve().parent.parent / NAME
# The package's front: the names a user starts from, and the command's
# `python -m` entry. Everything else lives in a room.
TOP_LEVEL = {"__init__", "__main__"}

# What `import vantrel_calibration` offers, besides its rooms; a name lost
# here breaks every program written against the package.
PUBLIC = ["Accelerometer", "ArmEffects", "ArmModel", "ArmModelFileError", "ArmRun", "ElasticArm", "ExcitationLimits",
          "Experiment", "FORMAT", "FORMAT_VERSION", "JointEffects", "LearningStep", "LearntTrials", "LinearModes",
          "LinkError", "ModelCalibrationError", "ModelIdentificationError", "ModelModes", "MoveLearner", "Recording",
          "RecordingError", "Refinement", "RefinementError", "STRUCTURES", "StepSizes", "TrainingSettings",
          "TrialDrift", "TrueArm", "WorkspacePlan", "arm_time_s", "bundle_from_arm_model", "calibrate_model",
          "errors_along_moves", "example_ur5_urdf", "excitation_plan", "fit_model", "learn_trials", "plan_poses",
          "plan_workspace_poses", "play_trial", "read_arm_model", "read_plan", "read_recording", "record_on_arm",
          "refine_arm_model", "select_structure", "size_steps", "step_command", "step_profile",
          "train_workspace_networks", "true_arm", "workspace_plan", "write_arm_model", "write_next_command",
          "write_plan", "write_recording", "write_true_urdf"]


def module_name(package, path):
    """The dotted name of the module at `path` in the package at `package`."""
    parts = list(path.relative_to(package).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([NAME, *parts])


def imported(name, path, tree, modules):
    """The package's modules that the module `name` (at `path`) imports
    anywhere in `tree`: `from . import x` reaches the module x, `from .x
    import y` the module x.y if there is one, else x itself."""
    found = set()
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - (node.level - 1)]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module
            targets = [f"{source}.{alias.name}" if f"{source}.{alias.name}" in modules else source
                       for alias in node.names]
        else:
            continue
        for target in targets:
            while target not in modules and "." in target:
                target = target.rpartition(".")[0]
            if target in modules and target != name:
                found.add(target)
    return found


def declared_uses(readme):
    """The rooms a README's "Uses:" line names; "nothing" names none."""
    match = re.search(r"^Uses: (.*)$", readme, re.MULTILINE)
    if match is None:
        return None
    names = [name.strip() for name in match.group(1).split(",")]
    return set() if names == ["nothing"] else set(names)


def table_order(readme):
    """The rooms of the package README's table in its order, each with the
    rooms its "uses" column names."""
    rows = re.findall(r"^\| `([a-z_]+)/` \|[^|]*\| ([^|]*) \|$", readme, re.MULTILINE)
    return [(room, set() if uses.strip() == "nothing" else {name.strip() for name in uses.split(",")})
            for room, uses in rows]


def circles(graph):
    """The import circles of `graph` ({module: modules it imports}): its
    strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph[node]):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            component = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                component.append(other)
                if other == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def faults(package):
    """Every way the package at `package` breaks its rooms' rules, as
    sentences; none for a package that keeps them."""
    found = []
    paths = {module_name(package, path): path for path in sorted(package.rglob("*.py"))}
    graph = {name: imported(name, path, ast.parse(path.read_text(), str(path)), paths)
             for name, path in paths.items()}
    rooms = {}
    for folder in sorted(path for path in package.iterdir() if path.is_dir() and path.name != "__pycache__"):
        readme = folder / "README.md"
        if not readme.is_file():
            found.append(f"room {folder.name} has no README.md")
            continue
        uses = declared_uses(readme.read_text())
        if uses is None:
            found.append(f"room {folder.name}: its README declares no 'Uses:' line")
            continue
        rooms[folder.name] = uses
    for name, path in paths.items():
        relative = path.relative_to(package)
        if len(relative.parts) == 1 and path.stem not in TOP_LEVEL:
            found.append(f"{relative} lies outside a room")
        if len(relative.parts) > 2:
            found.append(f"{relative} lies in a room within a room")

    def room_of(module):
        parts = module.split(".")
        return parts[1] if len(parts) > 2 or (len(parts) == 2 and parts[1] in rooms) else None

    for name, targets in sorted(graph.items()):
        room = room_of(name)
        if room is None or room not in rooms:
            continue
        for target in sorted(targets):
            other = room_of(target)
            if other is None:
                found.append(f"{name} imports the package's front {target}: a room never reaches above the rooms")
            elif other != room and other not in rooms[room]:
                found.append(f"{name} imports {target}, from room {other}, which room {room}'s README does not "
                             f"declare it uses")
    used = {room: {room_of(target) for name in graph if room_of(name) == room for target in graph[name]} - {room}
            for room in rooms}
    for room, uses in sorted(rooms.items()):
        unused = uses - used[room]
        if unused:
            found.append(f"room {room}'s README declares it uses {', '.join(sorted(unused))}, which it never imports")
    order = table_order((package / "README.md").read_text())
    if sorted(room for room, _ in order) != sorted(rooms):
        found.append(f"the package README's table lists rooms {[room for room, _ in order]}, not {sorted(rooms)}")
    for position, (room, uses) in enumerate(order):
        if room in rooms and uses != rooms[room]:
            found.append(f"the package README's table says {room} uses {sorted(uses)}, its README {sorted(rooms[room])}")
        below = {later for later, _ in order[position:]} & rooms.get(room, set())
        if below:
            found.append(f"room {room} uses {', '.join(sorted(below))}, not above it in the package README's table")
    for circle in circles(graph):
        found.append(f"import circle: {' -> '.join(circle)}")
    return found


def test_the_package_keeps_to_its_rooms():
    """The package as it is: a new module, import or README line that
    breaks a rule fails here, naming the module and the rule."""
    assert faults(PACKAGE) == []


def test_the_top_level_names_are_those_the_package_always_offered():
    """A name `import vantrel_calibration` offered, lost or renamed while
    its module moved, breaks the programs written against it."""
    public = sorted(name for name in dir(vantrel_calibration)
                    if not name.startswith("_") and not isinstance(getattr(vantrel_calibration, name), types.ModuleType))
    assert sorted(vantrel_calibration.__all__) == PUBLIC
    assert public == PUBLIC


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package's sources (no caches), to break its rules in."""
    copy = tmp_path / NAME
    shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__"))
    return copy


def append(package, module, line):
    path = package / module
    path.write_text(path.read_text() + "\n" + line + "\n")


# Each a fault once made or easy to make, written as the package would
# write it: the first two are the circles the package once had.
@pytest.mark.parametrize("module, line, fault", [
    ("plan/excitation.py", "from .plan_file import read_plan, write_plan", "import circle"),
    ("bundle/workspace_network.py", "from .workspace_move_errors import errors_along_moves", "import circle"),
    ("recording/recording.py", "def _robot():\n    from ..plan.plan_file import checked_robot", "does not declare"),
    ("recording/recording.py", "def _robot():\n    from ..plan.plan_file import checked_robot", "import circle"),
    ("identify/modal_fit.py", "import vantrel_calibration.bundle.bundle", "does not declare"),
    ("model/arm_model.py", "from vantrel_calibration.plan import excitation", "does not declare"),
    ("model/arm_model.py", "from vantrel_calibration import ArmModel", "the package's front"),
    ("plan/swings.py", "from .. import workspace_plan", "the package's front"),
])
def test_a_broken_rule_is_caught_however_the_import_is_written(package_copy, module, line, fault):
    """A checker that reads only top-level or only relative imports lets a
    circle back in through a function's import or a full dotted path."""
    append(package_copy, module, line)
    assert [text for text in faults(package_copy) if fault in text] != []


@pytest.mark.parametrize("line", [
    "from ..recording.file_checks import file_path",
    "from vantrel_calibration.recording import progress",
    "import numpy",
    "from .modal_fit import fit_free_response",
])
def test_an_import_the_rules_allow_is_not_a_fault(package_copy, line):
    """A checker that resolves a room's package as the room above, or an
    outside library as the package's, refuses what a room may import."""
    append(package_copy, "identify/identification.py", line)
    assert faults(package_copy) == []


def test_a_module_outside_a_room_is_caught(package_copy):
    """A helper dropped at the top, beside the rooms, has no place in their
    order."""
    (package_copy / "helpers.py").write_text("")
    assert faults(package_copy) == ["helpers.py lies outside a room"]


def test_a_room_without_its_readme_is_caught(package_copy):
    """A room whose README is gone declares nothing it may use."""
    (package_copy / "report" / "README.md").unlink()
    assert "room report has no README.md" in faults(package_copy)


def test_a_room_out_of_the_tables_order_is_caught(package_copy):
    """The table's order is the order of dependence: a room listed above
    one it uses says the opposite."""
    readme = package_copy / "README.md"
    rows = readme.read_text().splitlines()
    model = next(i for i, row in enumerate(rows) if row.startswith("| `model/`"))
    plan = next(i for i, row in enumerate(rows) if row.startswith("| `plan/`"))
    rows[model], rows[plan] = rows[plan], rows[model]
    readme.write_text("\n".join(rows) + "\n")
    assert faults(package_copy) == ["room plan uses model, not above it in the package README's table"]
