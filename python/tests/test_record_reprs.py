"""What a record of the three extension modules shows when printed: its
name and its key fields, arrays by shape and dtype, never `<... object at
0x...>`. The module trees are walked, so a record registered later is held
to the same rule."""

import enum
import types

import numpy as np
import pytest

import _shaper_core
import _tracker_core
import impulse_shaper

MODULES = (_shaper_core, _tracker_core, impulse_shaper)
shaper = _shaper_core.control.shaper
window = _shaper_core.control.window
timing = _shaper_core.util.timing

# Objects that do work or hold a stream, not values: they keep the default
# repr. A request that exposes no field has nothing to show either. The
# shapers and the tracker are the exception: they show their settings.
NOT_RECORDS = {
    "_shaper_core.ShaperCore", "_shaper_core.Dynamics", "_shaper_core.ElasticJointArm", "_shaper_core.ModelCheck",
    "_shaper_core.ModelFeedforwardStream",
    "_shaper_core.SharedAxisShaperSession", "_shaper_core.control.runtime.ModalInferenceService",
    "_shaper_core.control.runtime.WeightingService", "_shaper_core.control.shaper.ResidualAlignmentOrchestrator",
    "_shaper_core.control.shaper.ResidualSwitchPlanner", "_shaper_core.control.shaper.ResidualSwitchRequest",
    "_shaper_core.control.window.AppendableReferenceBuffer", "_shaper_core.control.window.AppendableWindowBuffer",
    "_shaper_core.control.window.AsyncWindowBuffer", "_shaper_core.control.window.TaskSpaceWindowHandle",
    "_shaper_core.control.window.TrajectoryWindowHandle", "_shaper_core.model.ModelLoader",
    "_shaper_core.model.ModelWorkspace", "_shaper_core.util.trajopt.TrajectoryQpWorkspace",
    "_tracker_core.JointTrackerSampleAdapter", "_tracker_core.JointTrackerStream",
}


def classes(module, root, seen):
    for name, value in sorted(vars(module).items()):
        if name.startswith("__") or id(value) in seen:
            continue
        seen.add(id(value))
        if isinstance(value, types.ModuleType) and value.__name__.startswith(root + "."):
            yield from classes(value, root, seen)
        elif isinstance(value, type) and value.__module__.startswith(root) and name == value.__name__:
            if not (isinstance(value, enum.EnumMeta) or hasattr(value, "__entries")):
                yield f"{module.__name__}.{name}", value


CLASSES = dict(item for module in MODULES for item in classes(module, module.__name__, set()))


def test_the_walk_reaches_records_of_every_area():
    assert {"_shaper_core.control.shaper.ShapedTrajectory", "_shaper_core.BackendConfiguration",
            "_shaper_core.control.window.ShapedTrajectoryWindow", "_tracker_core.JointTrackerConfig",
            "_shaper_core.util.trajopt.TrajOptReport"} <= set(CLASSES)
    assert NOT_RECORDS <= set(CLASSES), sorted(NOT_RECORDS - set(CLASSES))


@pytest.mark.parametrize("path", sorted(set(CLASSES) - NOT_RECORDS))
def test_every_record_has_a_repr_of_its_own(path):
    assert "__repr__" in vars(CLASSES[path]), f"{path} prints as <... object at 0x...>"


def float64(shape):
    return f"array(shape={shape}, dtype=float64)"


rows = np.zeros((3, 2))
times = np.array([0.0, 0.01, 0.02])

# Each record built, and exactly what it prints.
SHOWN = {
    "shaped trajectory": (
        lambda: shaper.ShapedTrajectory(rows, rows, rows, times),
        f"ShapedTrajectory(positions={float64('(3, 2)')}, velocities={float64('(3, 2)')}, "
        f"accelerations={float64('(3, 2)')}, time={float64('(3,)')})"),
    "window": (
        lambda: window.ShapedTrajectoryWindow(rows, rows, rows, times, 4, 7, False, 0.5),
        f"ShapedTrajectoryWindow(start_index=4, stop_index=7, is_tail=False, positions={float64('(3, 2)')}, "
        f"time={float64('(3,)')}, compute_time_s=0.5)"),
    "limits, nested and absent fields": (
        lambda: shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.0, 2.0], max_search_s=0.25,
                                            modal_config=shaper.ResidualSwitchModalConfig(terminal_horizon_s=0.5)),
        None),
    "joint-state box": (
        lambda: timing.JointStateBox([-1.0, -2.0], [1.0, 2.0]),
        f"JointStateBox(lower={float64('(2,)')}, upper={float64('(2,)')})"),
    "tracker": (
        lambda: _tracker_core.JointTracker(_tracker_core.JointTrackerConfig(2, [0, 1], 0.01)),
        "JointTracker(config=JointTrackerConfig(num_joints=2, modeled_axis_indices=[0, 1], sample_time_s=0.01, "
        "model_directory=''), loaded_model_count=0)"),
    "shaper of the backend module": (
        lambda: _shaper_core.control.runtime.ImpulseShaper(0.002, max_delay_samples=40),
        "ImpulseShaper(Ts=0.002, M=0, impulse_timing='instantaneous', max_delay_samples=40)"),
    "standalone shaper": (
        lambda: impulse_shaper.ImpulseShaper(0.002),
        "ImpulseShaper(Ts=0.002, delay_samples=0)"),
    "tracker configuration": (
        lambda: _tracker_core.JointTrackerConfig(2, [0, 1], 0.01),
        "JointTrackerConfig(num_joints=2, modeled_axis_indices=[0, 1], sample_time_s=0.01, model_directory='')"),
    "tracker sample, plain lists": (
        lambda: _tracker_core.JointSample([0.5, -0.5], time_s=0.02),
        "JointSample(positions_rad=[0.5, -0.5], velocities_rad_s=[], accelerations_rad_s2=[], time_s=0.02)"),
    "a long list by its length": (
        lambda: _tracker_core.JointTrajectory(np.zeros((4, 9)), sample_time_s=0.01),
        f"JointTrajectory(sample_count=4, joint_count=9, positions_rad={float64('(4, 9)')}, "
        f"time_s={float64('(4,)')})"),
    "dict of plain values": (
        lambda: window.WindowSlice(rows, start_index=0, stop_index=3, metadata={"source": "test"}),
        None),
}


@pytest.mark.parametrize("make, expected", SHOWN.values(), ids=SHOWN.keys())
def test_a_record_shows_its_name_and_key_fields(make, expected):
    record = make()
    text = repr(record)
    assert text.startswith(type(record).__name__ + "(") and text.endswith(")")
    assert " at 0x" not in text and "\n" not in text
    if expected is not None:
        assert text == expected


def test_nested_records_absent_fields_and_lists_show_as_they_are():
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.0, 2.0], max_search_s=0.25,
                                         modal_config=shaper.ResidualSwitchModalConfig(terminal_horizon_s=0.5))
    text = repr(limits)
    assert f"max_velocity_rad_s={float64('(2,)')}" in text
    assert "max_acceleration_rad_s2=None" in text and "max_search_s=0.25" in text
    assert "modal_config=ResidualSwitchModalConfig(objective_weight=" in text
    assert "search_policy=<ResidualSwitchSearchPolicy." in text


def test_a_dict_of_a_few_plain_values_shows_whole():
    text = repr(window.WindowSlice(rows, start_index=0, stop_index=3, metadata={"source": "test"}))
    assert text.endswith("metadata={'source': 'test'})")


def test_results_of_real_calls_print_the_same_way():
    shaper_ = _shaper_core.ImpulseShaper(0.01)
    modes = np.array([[12.0, 0.1]])
    shaper_.shape_trajectory(np.linspace(0.0, 1.0, 50), modes)
    assert repr(shaper_.diagnostics).startswith("ImpulseShaperDiagnostics(impulse_computations=")
