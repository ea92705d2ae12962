"""What `help()` shows of the three extension modules: every class, function,
method and property says more than its generated signature, every argument
of a signature is described, enumerations show their description and give
their members a meaning, and no signature names a C++ type instead of the
Python one.

The module trees are walked, so whatever a later change registers is held to
the same rules without being listed here."""

import enum
import pydoc
import re
import types

import pytest

import _shaper_core
import _tracker_core
import impulse_shaper

MODULES = (_shaper_core, _tracker_core, impulse_shaper)

# A qualified C++ name (vantrel::…, std::…, Eigen::…) is what the binding
# library writes into a signature for a type it did not know yet.
CPP_NAME = re.compile(r"\b[A-Za-z_]\w*::")
# A class of the three modules as a signature names it.
PYTHON_NAME = re.compile(r"\b(?:_shaper_core|_tracker_core|impulse_shaper)(?:\.\w+)+")
# The arguments that take modal parameters: their docstrings must say the
# unit, because a frequency in Hz is accepted as rad/s without complaint.
MODAL_ARGUMENTS = {"frf_params", "params_array", "varying_params", "shared_modal_parameters_by_sample",
                   "fixed_modal_params_by_axis", "modal_params_by_axis", "modes_rad_s", "modes_rad_s_by_axis",
                   "params_sequence", "axis_params", "parameters"}


def is_enumeration(cls):
    return isinstance(cls, enum.EnumMeta) or hasattr(cls, "__entries")


def members_of(cls):
    """(kind, name, object) of the class's own callables and properties;
    the binding library's machinery of enumerations is left to
    test_enumeration_members_have_a_meaning."""
    if is_enumeration(cls):
        return
    for name, attribute in vars(cls).items():
        # The binding library's own cross-module hook is not part of the API.
        if (name.startswith("__") and name != "__init__") or name.startswith("_pybind11"):
            continue
        if isinstance(attribute, property):
            yield "property", name, attribute
        elif isinstance(attribute, staticmethod):
            yield "function", name, attribute.__func__
        elif isinstance(getattr(attribute, "__func__", None), types.BuiltinFunctionType):
            yield "function", name, attribute.__func__


def walk(module, root, seen):
    """(kind, dotted path, object) of everything the module tree registers,
    each object once: a class under its own name, anything else under the
    first name met."""
    yield "module", module.__name__, module
    for name, value in sorted(vars(module).items()):
        if name.startswith("__") or id(value) in seen:
            continue
        path = f"{module.__name__}.{name}"
        if isinstance(value, types.ModuleType):
            if value.__name__.startswith(root + "."):
                seen.add(id(value))
                yield from walk(value, root, seen)
        elif isinstance(value, type) and value.__module__.startswith(root):
            if name != value.__name__:
                continue  # an alias; the class is met under its own name
            seen.add(id(value))
            yield "class", path, value
            for kind, member, attribute in members_of(value):
                yield kind, f"{path}.{member}", attribute
        elif isinstance(value, types.BuiltinFunctionType):
            seen.add(id(value))
            yield "function", path, value


ITEMS = [item for module in MODULES for item in walk(module, module.__name__, set())]


def of_kind(*kinds):
    found = {path: value for kind, path, value in ITEMS if kind in kinds}
    return pytest.mark.parametrize("path", list(found)), found


def split_top_level(text):
    """`text` split at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, char in enumerate(text):
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def overloads(function):
    """(signature, text after it) of each overload of a bound function: the
    binding library writes one signature line, or a header line followed
    by numbered overloads, each with its own text."""
    name = function.__name__
    blocks = re.split(rf"^(?:\d+\. )?(?={re.escape(name)}\()", function.__doc__ or "", flags=re.M)
    found = []
    for block in blocks:
        signature, _, text = block.partition("\n")
        if signature.startswith(name + "(") and not text.startswith("Overloaded function."):
            found.append((signature, text.strip()))
    return found


def argument_names(signature):
    inside = signature[signature.index("(") + 1:signature.rindex(")")]
    names = []
    for part in split_top_level(inside):
        name = re.match(r"\*{0,2}(\w*)", part).group(1)
        if name and name != "self":
            names.append(name)
    return names


CLASSES_MARK, CLASSES = of_kind("class")
FUNCTIONS_MARK, FUNCTIONS = of_kind("function")
PROPERTIES_MARK, PROPERTIES = of_kind("property")
MODULES_MARK, MODULE_ITEMS = of_kind("module")
ENUMERATIONS = {path: cls for path, cls in CLASSES.items() if is_enumeration(cls)}


def test_the_walk_reaches_every_module_and_area():
    paths = {path for _, path, _ in ITEMS}
    assert {"_shaper_core.control.window.TrajectoryWindowHandle.pop_window",
            "_shaper_core.ShaperCore.process_trajectory", "_shaper_core.util.timing.resample_trajectory",
            "_shaper_core.model.ModelBundle.infer_batch", "_tracker_core.JointTracker.optimize_trajectory",
            "_tracker_core.JointTrackerConfig.sample_time_s", "impulse_shaper.ImpulseShaper.shape_trajectory",
            "impulse_shaper.shape_shared_axes_lifted"} <= paths


@MODULES_MARK
def test_modules_say_what_they_hold(path):
    assert (MODULE_ITEMS[path].__doc__ or "").strip()


@CLASSES_MARK
def test_classes_say_what_they_are(path):
    doc = CLASSES[path].__doc__ or ""
    if path in ENUMERATIONS:
        doc = doc.partition("Members:")[0]
    assert doc.strip(), f"{path} has no docstring"


@FUNCTIONS_MARK
def test_callables_say_more_than_their_signature(path):
    found = overloads(FUNCTIONS[path])
    assert found, f"{path} shows no signature"
    for signature, text in found:
        assert text, f"{path}: nothing beyond `{signature}`"


@FUNCTIONS_MARK
def test_every_argument_is_described(path):
    for signature, text in overloads(FUNCTIONS[path]):
        missing = [name for name in argument_names(signature) if not re.search(rf"\b{name}\b", text)]
        assert not missing, f"{path} does not describe {missing}"


@FUNCTIONS_MARK
def test_modal_arguments_state_their_unit(path):
    for signature, text in overloads(FUNCTIONS[path]):
        if MODAL_ARGUMENTS & set(argument_names(signature)):
            assert "rad/s" in text and "Hz" in text, f"{path} takes modes without saying rad/s, not Hz"


@PROPERTIES_MARK
def test_properties_say_what_they_hold(path):
    assert (PROPERTIES[path].__doc__ or "").strip(), f"{path} has no docstring"


def signatures(path):
    if path in FUNCTIONS:
        return [signature for signature, _ in overloads(FUNCTIONS[path])]
    accessors = filter(None, [PROPERTIES[path].fget, PROPERTIES[path].fset])
    return [(accessor.__doc__ or "").partition("\n")[0] for accessor in accessors]


def resolve(dotted):
    root, *parts = dotted.split(".")
    target = {module.__name__: module for module in MODULES}[root]
    for part in parts:
        target = getattr(target, part)
    return target


@pytest.mark.parametrize("path", list(FUNCTIONS) + list(PROPERTIES))
def test_signatures_name_python_types(path):
    for signature in signatures(path):
        assert not CPP_NAME.search(signature), f"{path} names a C++ type: {signature}"
        for name in PYTHON_NAME.findall(signature):
            assert isinstance(resolve(name), type), f"{path} names {name}, which is no class"


@pytest.mark.parametrize("path", list(ENUMERATIONS))
def test_enumeration_members_have_a_meaning(path):
    cls = ENUMERATIONS[path]
    listed = dict(re.findall(r"^  (\w+) : (.+)$", cls.__doc__.partition("Members:")[2], flags=re.M))
    assert set(listed) == set(cls.__members__), f"{path} lists {sorted(listed)}"


@pytest.mark.parametrize("path", list(ENUMERATIONS))
def test_enumerations_show_their_description_in_help(path):
    cls = ENUMERATIONS[path]
    description = cls.__doc__.partition("Members:")[0].split()
    # The words of the page, without the bars that frame a class's body.
    shown = [word for word in pydoc.render_doc(cls, renderer=pydoc.plaintext).split() if word != "|"]
    assert any(shown[i:i + len(description)] == description for i in range(len(shown))), f"help({path}) hides it"
