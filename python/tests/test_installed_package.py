"""The package `pip install .` makes: its declared dependencies are the
versions the project is built and tested with, and, once installed
(scripts/test_wheel.sh runs these suites with VANTREL_INSTALLED_MODULES=1),
the three modules import from site-packages in any folder, through run
paths relative to themselves, without LD_LIBRARY_PATH."""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tomllib

import pytest

import _shaper_core
import _tracker_core
import impulse_shaper

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALLED = os.environ.get("VANTREL_INSTALLED_MODULES") == "1"
SITE_PACKAGES = pathlib.Path(sysconfig.get_paths()["platlib"])
LIBRARIES = SITE_PACKAGES / "vantrel_core_native.libs"
MODULES = (_shaper_core, _tracker_core, impulse_shaper)

installed_only = pytest.mark.skipif(not INSTALLED, reason="tests the installed package (scripts/test_wheel.sh)")


def pyproject():
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def locked_version(name):
    for line in (ROOT / "requirements.lock").read_text(encoding="utf-8").splitlines():
        if line.lower().startswith(name.lower() + "=="):
            return line.split("==", 1)[1].strip()
    raise AssertionError(f"requirements.lock pins no {name}")


def bounds(requirements, name):
    """The version specifier given for `name` among requirement texts."""
    found = [text[len(name):].strip() for text in requirements if re.match(rf"{re.escape(name)}\s*[<>=!~]", text)]
    assert len(found) == 1, f"{name} in {requirements}"
    return found[0]


def test_the_build_and_the_install_take_the_locked_pinocchio():
    # The modules link the libraries of the `pin` they were compiled
    # against; those libraries link one Boost version, so no other `pin`
    # loads them.
    project = pyproject()
    pinned = f"=={locked_version('pin')}"
    assert bounds(project["project"]["dependencies"], "pin") == pinned
    assert bounds(project["build-system"]["requires"], "pin") == pinned
    assert int(locked_version("pin").split(".")[0]) < 4


@pytest.mark.parametrize("name", ["cmeel-urdfdom", "cmeel-tinyxml2"])
def test_the_install_keeps_the_urdf_parser_bounds_of_the_requirements(name):
    wanted = [line.split("#")[0].strip() for line in (ROOT / "requirements.in").read_text().splitlines()]
    expected = bounds([text for text in wanted if text], name)
    assert bounds(pyproject()["project"]["dependencies"], name) == expected


def test_every_package_the_modules_import_is_a_dependency():
    # A module imported by the bindings at run time, outside the standard
    # library, must come with the wheel, not with an extra.
    imported = set()
    for source in (ROOT / "python").rglob("*.cpp"):
        imported |= set(re.findall(r'module_::import\("([A-Za-z_]\w*)', source.read_text(encoding="utf-8")))
    third_party = {name for name in imported - set(sys.stdlib_module_names) if name not in (
        "_shaper_core", "_tracker_core", "impulse_shaper")}
    declared = {re.match(r"[A-Za-z0-9_.-]+", text).group(0).lower() for text in pyproject()["project"]["dependencies"]}
    assert "scipy" in third_party
    assert third_party <= declared


@installed_only
def test_the_modules_are_the_installed_ones():
    for module in MODULES:
        assert pathlib.Path(module.__file__).parent == SITE_PACKAGES, module.__file__


def dynamic_section(path):
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout


def native_files():
    return sorted([pathlib.Path(module.__file__) for module in MODULES] + list(LIBRARIES.glob("*.so*")))


@installed_only
def test_the_libraries_beneath_the_modules_are_installed():
    names = {path.name for path in LIBRARIES.glob("*.so")}
    assert names == {f"libvantrel_{name}.so" for name in (
        "shaper_common", "shaper_model", "shaper_trajectory", "shaper_window", "shaper_solver", "shaper_dynamics",
        "shaper_runtime", "shaper_backend", "joint_tracker")}


@installed_only
def test_every_run_path_is_relative_to_its_file():
    for path in native_files():
        for entry in re.findall(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", dynamic_section(path)):
            for directory in entry.split(":"):
                assert directory.startswith("$ORIGIN"), f"{path.name}: {directory}"


@installed_only
def test_every_needed_library_is_found_without_ld_library_path():
    environment = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    for path in native_files():
        listed = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True, env=environment).stdout
        assert "not found" not in listed, f"{path.name}:\n{listed}"


@installed_only
def test_the_modules_import_from_any_folder(tmp_path):
    environment = {key: value for key, value in os.environ.items() if key not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    source = "import _shaper_core, _tracker_core, impulse_shaper; print(_shaper_core.ShaperCore.__name__)"
    result = subprocess.run([sys.executable, "-c", source], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, check=True)
    assert result.stdout == "ShaperCore\n"


@installed_only
def test_the_installed_wheel_is_one_others_can_install():
    # auditwheel's repair: a manylinux tag, libgomp grafted beside the
    # project's libraries, pinocchio's left to the `pin` wheel.
    from importlib import metadata

    wheel = metadata.distribution("vantrel-core-native").read_text("WHEEL")
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    assert tags and all(re.fullmatch(r"cp3\d+-cp3\d+-manylinux_2_\d+_x86_64", tag) for tag in tags), tags
    assert list(LIBRARIES.glob("libgomp*"))
    assert not list(LIBRARIES.glob("libpinocchio*")) and not list(LIBRARIES.glob("libboost*"))
