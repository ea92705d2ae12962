"""What Python sees of every error that leaves a bound callable: native errors
by code and class, from this module's own code and from each shaper library,
and standard exceptions, all through `_shaper_core`'s one translator."""

import os
import pathlib
import sysconfig

import pytest

import _shaper_core  # noqa: F401  (installs the translator)
import _shaper_core_testing as testing

ROBOTS = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix/share/example-robot-data/robots"
UR5 = str(ROBOTS / "ur_description/urdf/ur5_robot.urdf")

CLASSES = ["InvalidArgumentError", "InvalidShapeError", "NotFoundError", "UnsupportedError", "ArtifactError"]
CLASS_CODES = {"InvalidArgumentError": 0, "InvalidShapeError": 1, "NotFoundError": 3, "UnsupportedError": 4,
               "ArtifactError": 5}
CLASS_TYPES = {"InvalidArgumentError": ValueError, "InvalidShapeError": ValueError, "NotFoundError": FileNotFoundError,
               "UnsupportedError": RuntimeError, "ArtifactError": RuntimeError}


def native(code, field=None, artifact=None):
    return lambda: testing.throw_native_error(code, f"message of code {code}", field, artifact)


def error_class(name, field="some_field", artifact=None):
    return lambda: testing.throw_error_class(name, f"{name} from the module", field, artifact)


def other_library(name, field="some_field"):
    # InvalidArgumentError never carries an artifact; the others keep it.
    return lambda: testing.throw_from_other_library(name, f"{name} from a library", field, "artifact=x.json")


# Not compared: a library's own wording, or context that names a path.
ANY = object()

# (raise, Python type, args[0], code, field, artifact)
CASES = {
    **{f"code {code}": (native(code, "f"), expected, f"message of code {code}", code, "f", None)
       for code, expected in [(0, ValueError), (1, ValueError), (2, IndexError), (4, RuntimeError),
                              (5, RuntimeError), (6, RuntimeError), (9, RuntimeError), (11, RuntimeError),
                              (7, RuntimeError), (-1, RuntimeError), (99, RuntimeError)]},
    "code 3 link_name": (native(3, "link_name"), KeyError, "message of code 3", 3, "link_name", None),
    "code 3 link_names": (native(3, "link_names"), FileNotFoundError, "message of code 3", 3, "link_names", None),
    "code 3 link": (native(3, "link"), FileNotFoundError, "message of code 3", 3, "link", None),
    "code 3 no field": (native(3), FileNotFoundError, "message of code 3", 3, None, None),
    "artifact kept": (native(5, "/weights", "artifact=w.json"), RuntimeError, "message of code 5", 5, "/weights",
                      "artifact=w.json"),
    **{f"{name} in module": (error_class(name), CLASS_TYPES[name], f"{name} from the module", CLASS_CODES[name],
                             "some_field", None) for name in CLASSES},
    "NotFoundError link_name in module": (error_class("NotFoundError", "link_name"), KeyError,
                                          "NotFoundError from the module", 3, "link_name", None),
    **{f"{name} in library": (other_library(name), CLASS_TYPES[name], f"{name} from a library", CLASS_CODES[name],
                              "some_field", None if name == "InvalidArgumentError" else "artifact=x.json")
       for name in CLASSES},
    "common": (lambda: testing.fail_in_library("common"), ValueError, ANY, 0, "objective_weight", None),
    "trajectory": (lambda: testing.fail_in_library("trajectory"), ValueError, "unit_progress must be finite", 0,
                   "unit_progress", None),
    "runtime": (lambda: testing.fail_in_library("runtime"), ValueError, "Sampling time must be positive", 0,
                "sample_time_s", None),
    "model": (lambda: testing.fail_in_library("model", "/nonexistent/bundle"), FileNotFoundError, ANY, 3,
              "model_bundle.json", "artifact=/nonexistent/bundle/model_bundle.json"),
    "dynamics": (lambda: testing.fail_in_library("dynamics", "/nonexistent/robot.urdf"), FileNotFoundError,
                 "URDF file not found at /nonexistent/robot.urdf", 3, "urdf_path", None),
    "dynamics link": (lambda: testing.fail_in_library("dynamics_link", UR5), KeyError, ANY, 3, "link_name", None),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_native_errors_become_their_python_exception(case):
    raise_it, expected_type, message, code, field, artifact = case
    with pytest.raises(Exception) as caught:
        raise_it()
    error = caught.value
    assert type(error) is expected_type
    assert len(error.args) == 1 and isinstance(error.args[0], str) and error.args[0]
    if message is not ANY:
        assert error.args[0] == message
    assert (error.code, error.field, error.artifact) == (code, field, artifact)


def test_the_message_is_the_native_text_alone():
    with pytest.raises(ValueError) as caught:
        testing.throw_native_error(1, "command must be two-dimensional", "command", "artifact=a")
    assert str(caught.value) == "command must be two-dimensional"


def test_a_path_that_is_not_utf8_arrives_as_os_fsdecode_gives_it():
    with pytest.raises(FileNotFoundError) as caught:
        testing.throw_native_error(3, b"/data/r\xffobot.urdf does not exist", b"/data/r\xffobot.urdf")
    assert caught.value.args == (os.fsdecode(b"/data/r\xffobot.urdf does not exist"),)
    assert caught.value.field == os.fsdecode(b"/data/r\xffobot.urdf")


STANDARD = {
    "invalid_argument": ValueError,
    "domain_error": ValueError,
    "length_error": ValueError,
    "out_of_range": IndexError,
    "range_error": ValueError,
    "overflow_error": OverflowError,
    "logic_error": RuntimeError,
    "runtime_error": RuntimeError,
}


@pytest.mark.parametrize("kind", STANDARD, ids=STANDARD.keys())
def test_standard_exceptions_keep_the_binding_library_translation(kind):
    with pytest.raises(Exception) as caught:
        testing.throw_standard(kind, f"standard {kind}")
    assert type(caught.value) is STANDARD[kind]
    assert str(caught.value) == f"standard {kind}"
    assert not hasattr(caught.value, "code")


def test_allocation_failure_is_memory_error():
    with pytest.raises(MemoryError):
        testing.throw_standard("bad_alloc")


def test_a_python_error_raised_in_native_code_comes_back_as_it_was():
    with pytest.raises(ValueError, match="math domain error") as caught:
        testing.throw_standard("python_error")
    assert not hasattr(caught.value, "code")
