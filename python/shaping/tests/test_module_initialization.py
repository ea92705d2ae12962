"""Importing `_shaper_core`: the module tree, the attributes set at import,
the aliases of the shapers, and how a failing registration step fails the
import (through a probe module initialised by the same code)."""

import sys
import types

import pytest

import _shaper_core
import _shaper_core_testing as testing


def test_module_attributes_have_their_values_and_types():
    assert type(_shaper_core.solver_capability_revision) is int and _shaper_core.solver_capability_revision == 1
    assert _shaper_core.complete_backend_available is True
    assert type(_shaper_core.complete_backend_protocol_revision) is int
    assert _shaper_core.complete_backend_protocol_revision == 2
    assert len(_shaper_core.__doc__) == 60 and "\n" not in _shaper_core.__doc__


SUBMODULES = {
    "control": "Native counterparts for vantrel_core.control.",
    "control.shaper": "Native counterparts for vantrel_core.control.shaper.",
    "control.runtime": "Native input-shaping runtime.",
    "control.window": "Native controller-independent window buffering.",
}


@pytest.mark.parametrize("path", SUBMODULES)
def test_submodules_are_attributes_and_entered_in_sys_modules(path):
    module = _shaper_core
    for part in path.split("."):
        module = getattr(module, part)
    assert isinstance(module, types.ModuleType)
    assert module.__name__ == f"_shaper_core.{path}"
    assert sys.modules[f"_shaper_core.{path}"] is module
    assert module.__doc__ == SUBMODULES[path]


def test_the_top_level_shapers_are_the_runtime_classes_themselves():
    assert _shaper_core.ImpulseShaper is _shaper_core.control.runtime.ImpulseShaper
    assert _shaper_core.SharedAxisShaperSession is _shaper_core.control.runtime.SharedAxisShaperSession
    assert not hasattr(_shaper_core, "ImpulseShaperDiagnostics")


def test_later_steps_find_what_earlier_ones_registered():
    # Step 3 extends the submodule step 2 created, and docstrings of step 2
    # name the diagnostics class registered just before by its Python name.
    runtime = _shaper_core.control.runtime
    assert runtime.WeightingService.__module__ == "_shaper_core.control.runtime"
    assert "ImpulseShaperDiagnostics" in runtime.ImpulseShaper.diagnostics.fget.__doc__
    assert "ShapingWeightState" in runtime.WeightingService.snapshot.__doc__
    # Steps 9 and 12 register every class before the signatures that name it.
    shaper, window = _shaper_core.control.shaper, _shaper_core.control.window
    assert "util.timing.JointTrajectory" in shaper.ResidualSwitchRequest.__init__.__doc__
    assert "control.shaper.ResidualSwitchSearchPolicy" in shaper.ResidualSwitchLimits.__init__.__doc__
    assert "control.shaper.ResidualSwitchLimits" in shaper.ResidualAlignmentOrchestrator.detect_target.__doc__
    assert "control.window.ShapedTrajectoryWindow" in window.TrajectoryWindowHandle.pop_window.__doc__
    assert "control.window.WindowPayload" in window.AsyncWindowBuffer.pop.__doc__


def test_a_second_import_returns_the_cached_module():
    import _shaper_core as again

    assert again is _shaper_core


def test_a_probe_whose_steps_succeed_is_returned_complete():
    probe = testing.initialize_probe("none")
    assert probe.first_step_ran is True
    assert probe.area.value == 1
    assert sys.modules["_shaper_core_probe.area"] is probe.area
    del sys.modules["_shaper_core_probe.area"]


FAILURES = {
    # failure: (message, type of the cause or None)
    "python": ("initialization failed", AttributeError),
    "not_module": ("attribute plain is not a module", None),
    "native": ("probe step refused its value", None),
    "standard": ("probe step index past the end", None),
}


@pytest.mark.parametrize("failure", FAILURES)
def test_a_failing_step_fails_the_import_and_leaves_nothing_registered(failure):
    message, cause = FAILURES[failure]
    with pytest.raises(ImportError) as caught:
        testing.initialize_probe(failure)
    assert caught.value.args == (message,)
    if cause is None:
        assert caught.value.__cause__ is None
    else:
        assert type(caught.value.__cause__) is cause
        assert caught.value.__context__ is caught.value.__cause__
    # The submodule the first step created is not left reachable.
    assert "_shaper_core_probe.area" not in sys.modules
    assert "_shaper_core_probe" not in sys.modules
