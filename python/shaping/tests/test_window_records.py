"""`control.window` records: WindowSlice, WindowPayload, the two
qualification results, TrajectoryWindow, ShapedTrajectoryWindow,
TaskSpaceShapedTrajectory and TaskSpaceShapedWindow. Every validator message
in one table; arrays of any layout read back in index order; metadata in key
byte order; a window's trajectory reference keeps the window alive."""

import gc
import sys
import weakref

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing

window = _shaper_core.control.window
NAN, INF = float("nan"), float("inf")


def with_value(shape, row, column, value):
    values = np.ones(shape)
    values[row, column] = value
    return values


def task_space_trajectory(**changes):
    arguments = dict(positions=np.ones((3, 3)), velocities=np.zeros((3, 3)), accelerations=np.zeros((3, 3)),
                     joint_positions=np.ones((3, 2)), joint_velocities=np.zeros((3, 2)),
                     joint_accelerations=np.zeros((3, 2)), time=[0.0, 0.1, 0.2])
    arguments.update(changes)
    return window.TaskSpaceShapedTrajectory(**arguments)


BASES = {
    "WindowSlice": lambda: dict(positions=np.ones((3, 2)), start_index=0, stop_index=3),
    "WindowPayload": lambda: dict(positions=np.ones((3, 2)), start_index=0, stop_index=3, compute_time_s=0.0),
    "TrajectoryWindow": lambda: dict(command=np.ones((3, 2)), states=np.ones((3, 1)),
                                     command_velocity=np.zeros((3, 2)), command_acceleration=np.zeros((3, 2)),
                                     time=[0.0, 0.1, 0.2], start_index=0, stop_index=3),
    "ShapedTrajectoryWindow": lambda: dict(positions=np.ones((3, 2)), velocities=np.zeros((3, 2)),
                                           accelerations=np.zeros((3, 2)), time=[0.0, 0.1, 0.2], start_index=0,
                                           stop_index=3, is_tail=False, compute_time_s=0.0),
    "TaskSpaceShapedTrajectory": lambda: dict(positions=np.ones((3, 3)), velocities=np.zeros((3, 3)),
                                              accelerations=np.zeros((3, 3)), joint_positions=np.ones((3, 2)),
                                              joint_velocities=np.zeros((3, 2)), joint_accelerations=np.zeros((3, 2)),
                                              time=[0.0, 0.1, 0.2]),
    "TaskSpaceShapedWindow": lambda: dict(trajectory=task_space_trajectory(), start_index=2, stop_index=5,
                                          is_tail=True, compute_time_s=0.0),
}


def make(name, **changes):
    arguments = BASES[name]()
    arguments.update(changes)
    return getattr(window, name)(**arguments)


SLICE_REFUSALS = [
    (dict(positions=np.ones((3, 0))), "positions must have at least one column."),
    (dict(positions=with_value((3, 2), 1, 1, NAN)), "positions must be finite."),
    (dict(start_index=2, stop_index=1), "stop_index must be greater than or equal to start_index."),
    (dict(stop_index=4), "The global half-open range must match the position row count."),
    (dict(velocities=np.ones((3, 1))), "velocities must match the positions shape."),
    (dict(velocities=with_value((3, 2), 2, 0, INF)), "velocities must be finite."),
    (dict(accelerations=np.ones((2, 2))), "accelerations must match the positions shape."),
    (dict(accelerations=with_value((3, 2), 0, 0, NAN)), "accelerations must be finite."),
    (dict(time=[0.0, 0.1, 0.2, 0.3]), "time_s must match the positions row count."),
    (dict(time=[0.0, NAN, 0.2]), "time_s must be finite."),
    (dict(positions=np.ones((3, 2, 1))), "positions must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (3, 2, 1)."),
]

REFUSALS = [
    *[("WindowSlice", changes, message) for changes, message in SLICE_REFUSALS],
    *[("WindowPayload", changes, message) for changes, message in SLICE_REFUSALS],
    ("WindowPayload", dict(compute_time_s=-0.001), "compute_time_s must be finite and non-negative."),
    ("WindowPayload", dict(compute_time_s=NAN), "compute_time_s must be finite and non-negative."),
    ("TrajectoryWindow", dict(command=np.ones((3, 0))), "command must be a finite sample-major matrix."),
    ("TrajectoryWindow", dict(command=with_value((3, 2), 0, 1, INF)), "command must be a finite sample-major matrix."),
    ("TrajectoryWindow", dict(stop_index=4), "The trajectory range must match the command row count."),
    ("TrajectoryWindow", dict(start_index=2, stop_index=1), "The trajectory range must match the command row count."),
    ("TrajectoryWindow", dict(command_velocity=np.zeros((3, 1))),
     "command_velocity must be finite and match the command shape."),
    ("TrajectoryWindow", dict(command_velocity=with_value((3, 2), 1, 0, NAN)),
     "command_velocity must be finite and match the command shape."),
    ("TrajectoryWindow", dict(command_acceleration=np.zeros((4, 2))),
     "command_acceleration must be finite and match the command shape."),
    ("TrajectoryWindow", dict(states=np.ones((2, 1))), "states must be empty or finite with one row per command."),
    ("TrajectoryWindow", dict(states=with_value((3, 4), 2, 3, NAN)),
     "states must be empty or finite with one row per command."),
    ("TrajectoryWindow", dict(time=[0.0, 0.1]), "time_s must be finite with one value per command."),
    ("TrajectoryWindow", dict(time=[0.0, INF, 0.2]), "time_s must be finite with one value per command."),
    *[("TrajectoryWindow", dict(vibration_shaping_weight_profile=profile),
       "vibration_shaping_weight_profile must contain one finite value in [0, 1] per command.")
      for profile in ([0.0, 0.5, np.nextafter(1.0, 2.0)], [0.0, -1e-300, 1.0], [0.0, NAN, 1.0], [0.0, 1.0])],
    ("TrajectoryWindow", dict(command=np.ones((3, 2, 2))), "command must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (3, 2, 2)."),
    ("ShapedTrajectoryWindow", dict(positions=np.ones((3, 0))), "positions must be a finite sample-major matrix."),
    ("ShapedTrajectoryWindow", dict(positions=with_value((3, 2), 0, 0, NAN)),
     "positions must be a finite sample-major matrix."),
    ("ShapedTrajectoryWindow", dict(velocities=np.zeros((3, 1))),
     "velocities must be finite and match the positions shape."),
    ("ShapedTrajectoryWindow", dict(accelerations=with_value((3, 2), 2, 1, INF)),
     "accelerations must be finite and match the positions shape."),
    ("ShapedTrajectoryWindow", dict(time=[0.0, 0.1]), "time_s must be finite with one value per position."),
    ("ShapedTrajectoryWindow", dict(stop_index=4), "The shaped range must match the position row count."),
    ("ShapedTrajectoryWindow", dict(start_index=4, stop_index=1), "The shaped range must match the position row count."),
    ("ShapedTrajectoryWindow", dict(compute_time_s=-1.0), "compute_time_s must be finite and non-negative."),
    # None is no absent array here: it is a 0-d array, refused by its dimensions.
    ("ShapedTrajectoryWindow", dict(velocities=None), "velocities must be one-dimensional or two-dimensional, got 0. Expected shape (n,) or (m, n); got ()."),
    ("TaskSpaceShapedTrajectory", dict(positions=np.ones((3, 2))), "task-space positions must be finite and shaped [N, 3]."),
    ("TaskSpaceShapedTrajectory", dict(positions=np.ones((0, 3))), "task-space positions must be finite and shaped [N, 3]."),
    ("TaskSpaceShapedTrajectory", dict(positions=with_value((3, 3), 1, 2, NAN)),
     "task-space positions must be finite and shaped [N, 3]."),
    ("TaskSpaceShapedTrajectory", dict(velocities=np.zeros((3, 2))), "task-space velocities has an invalid shape or value."),
    ("TaskSpaceShapedTrajectory", dict(accelerations=with_value((3, 3), 0, 0, INF)),
     "task-space accelerations has an invalid shape or value."),
    ("TaskSpaceShapedTrajectory", dict(orientations=np.ones((3, 3))),
     "task-space orientations has an invalid shape or value."),
    ("TaskSpaceShapedTrajectory", dict(joint_positions=np.ones((2, 2))),
     "task-space joint positions must be finite and shaped [N, J]."),
    ("TaskSpaceShapedTrajectory", dict(joint_positions=np.ones((3, 0))),
     "task-space joint positions must be finite and shaped [N, J]."),
    ("TaskSpaceShapedTrajectory", dict(joint_velocities=np.zeros((3, 1))),
     "task-space joint velocities has an invalid shape or value."),
    ("TaskSpaceShapedTrajectory", dict(joint_accelerations=with_value((3, 2), 1, 1, NAN)),
     "task-space joint accelerations has an invalid shape or value."),
    ("TaskSpaceShapedTrajectory", dict(time=[0.0, 0.1]), "task-space time must be finite and aligned with positions."),
    ("TaskSpaceShapedTrajectory", dict(time=[0.0, 0.2, 0.1]), "task-space time must be nondecreasing."),
    ("TaskSpaceShapedWindow", dict(stop_index=4), "task-space window range must match its sample count."),
    ("TaskSpaceShapedWindow", dict(start_index=6), "task-space window range must match its sample count."),
    ("TaskSpaceShapedWindow", dict(compute_time_s=-0.5), "task-space compute_time_s must be finite and nonnegative."),
]


@pytest.mark.parametrize("name, changes, message", REFUSALS,
                         ids=[f"{name}-{message[:40]}-{i}" for i, (name, _, message) in enumerate(REFUSALS)])
def test_every_validator_message(name, changes, message):
    with pytest.raises(ValueError) as caught:
        make(name, **changes)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("name", BASES)
def test_the_valid_records_are_accepted(name):
    make(name)


def test_accepted_edge_values():
    make("WindowPayload", compute_time_s=-0.0)
    make("TrajectoryWindow", vibration_shaping_weight_profile=[0.0, 1.0, 0.5])
    task_space_trajectory(time=[0.0, 0.1, 0.1])  # equal neighbours
    task_space_trajectory(orientations=np.full((3, 4), 7.0))  # quaternions need no unit norm
    zero_rows = make("WindowSlice", positions=np.ones((0, 2)), start_index=4, stop_index=4)
    assert zero_rows.positions.shape == (0, 2)


def test_the_first_failing_conversion_decides():
    # A 3-d positions array is reported although the velocities cannot even be
    # converted; conversions after the failing one do not run.
    with pytest.raises(ValueError, match=r"^positions must be one-dimensional or two-dimensional, got 3\. Expected shape \(n,\) or \(m, n\); got \(3, 2, 1\)\."):
        make("ShapedTrajectoryWindow", positions=np.ones((3, 2, 1)), velocities="not a number")
    with pytest.raises(ValueError, match="could not convert string"):
        make("ShapedTrajectoryWindow", velocities="not a number", accelerations=np.ones((3, 2, 1)))


@pytest.mark.parametrize("name, changes", [
    ("WindowSlice", dict(start_index=-1)),
    ("WindowPayload", dict(compute_time_s="fast")),
    ("WindowSlice", dict(metadata={"a": 1})),
    ("WindowSlice", dict(metadata=[("a", "b")])),
    ("TrajectoryWindow", dict(should_shape="yes")),
    ("TaskSpaceShapedWindow", dict(trajectory=np.ones((3, 3)))),
])
def test_mistyped_arguments_fail_the_signature(name, changes):
    with pytest.raises(TypeError):
        make(name, **changes)


def test_a_missing_trajectory_is_the_binding_librarys_reference_error():
    with pytest.raises(RuntimeError) as caught:
        make("TaskSpaceShapedWindow", trajectory=None)
    assert str(caught.value) == ""


# --- Arrays in and out -----------------------------------------------------------------------

BASE = np.arange(12.0).reshape(6, 2) * [1.0, -0.5]
LAYOUTS = {
    "C": BASE.copy(),
    "F order": np.asfortranarray(BASE),
    "every other row": np.repeat(BASE, 2, axis=0)[::2],
    "negative strides": np.ascontiguousarray(BASE[::-1, ::-1])[::-1, ::-1],
    "int32": BASE.astype(np.int32),
    "nested list": BASE.tolist(),
}


@pytest.mark.parametrize("values", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_arrays_of_any_layout_read_back_in_index_order(values):
    expected = np.asarray(values, dtype=float)
    rows = len(expected)
    stamps = np.asfortranarray(np.linspace(0.0, 1.0, 2 * rows).reshape(rows, 2))[:, 0]  # strided 1-d
    slice_ = window.WindowPayload(values, values, values, stamps, start_index=0, stop_index=rows, compute_time_s=0.0)
    for read in (slice_.positions, slice_.velocities, slice_.accelerations):
        assert read.dtype == np.float64 and read.flags.c_contiguous and read.flags.writeable
        np.testing.assert_array_equal(read, expected)
    np.testing.assert_array_equal(slice_.time, stamps)
    trajectory = window.TrajectoryWindow(values, values, values, values, stamps, 0, rows)
    for read in (trajectory.command, trajectory.states, trajectory.command_velocity, trajectory.command_acceleration):
        np.testing.assert_array_equal(read, expected)
    shaped = window.ShapedTrajectoryWindow(values, values, values, stamps, 0, rows, False, 0.0)
    np.testing.assert_array_equal(shaped.positions, expected)


def test_one_dimensional_arrays_are_one_column_and_columns_of_times_are_flattened():
    command = window.TrajectoryWindow([1.0, 2.0, 3.0], [], np.zeros(3), np.zeros(3), np.array([[0.0], [0.1], [0.2]]),
                                      0, 3)
    assert command.command.shape == (3, 1) and command.time.shape == (3,)
    assert command.states.shape == (0, 1)  # an empty list is one empty column
    assert command.vibration_shaping_weight_profile is None and command.should_shape is True
    for states in (np.zeros((0, 0)), np.zeros((3, 0))):
        assert window.TrajectoryWindow(np.ones((3, 2)), states, np.zeros((3, 2)), np.zeros((3, 2)), [0, 1, 2], 0,
                                       3).states.shape == states.shape
    profile = window.TrajectoryWindow(np.ones((3, 1)), [], np.zeros(3), np.zeros(3), [0, 1, 2], 5, 8,
                                      np.array([[0.0], [1.0], [0.25]]), False)
    np.testing.assert_array_equal(profile.vibration_shaping_weight_profile, [0.0, 1.0, 0.25])
    assert profile.should_shape is False and (profile.start_index, profile.stop_index) == (5, 8)


def test_a_slice_without_optional_arrays():
    slice_ = window.WindowSlice(np.ones((4, 1)), start_index=0, stop_index=4)
    assert (slice_.velocities, slice_.accelerations, slice_.time, slice_.metadata) == (None, None, None, {})
    assert (slice_.start_index, slice_.stop_index) == (0, 4)


def test_reads_are_new_arrays_that_writing_does_not_reach():
    payload = make("WindowPayload", time=[0.0, 1.0, 2.0], velocities=np.zeros((3, 2)))
    trajectory = task_space_trajectory()
    for record, name in [(payload, "positions"), (payload, "time"), (payload, "velocities"),
                         (trajectory, "joint_positions"), (trajectory, "time")]:
        first = getattr(record, name)
        before = first.copy()
        first[...] = -7.0
        np.testing.assert_array_equal(getattr(record, name), before)
        assert getattr(record, name) is not getattr(record, name)


# --- Metadata ---------------------------------------------------------------------------------


def test_metadata_comes_back_in_key_byte_order_as_text():
    given = {"b": "2", "a": b"1", b"Z": "upper", "\u00e9": "e acute", "A\u00e9": bytearray("\u00e9", "utf-8"),
             "": "empty key"}
    payload = make("WindowPayload", metadata=given)
    metadata = payload.metadata
    assert list(metadata) == sorted(metadata, key=lambda key: key.encode("utf-8"))
    assert metadata == {"": "empty key", "A\u00e9": "\u00e9", "Z": "upper", "a": "1", "b": "2", "\u00e9": "e acute"}
    metadata["b"] = "changed"
    assert payload.metadata["b"] == "2"


def test_a_dict_subclass_is_a_dict():
    class Ordered(dict):
        pass

    assert make("WindowSlice", metadata=Ordered(x="1")).metadata == {"x": "1"}


@pytest.mark.parametrize("metadata", [{"ok": b"\xff"}, {b"\xc3": "x"}, {"k": bytearray(b"\xed\xa0\x80")}],
                         ids=["value", "key", "surrogate"])
@pytest.mark.parametrize("name", ["WindowSlice", "WindowPayload"])
def test_metadata_that_is_not_utf8_is_refused_when_given(name, metadata):
    with pytest.raises(ValueError) as caught:
        make(name, metadata=metadata)
    assert caught.value.args == ("metadata keys and values must be UTF-8 text",) and caught.value.field == "metadata"


# --- References and results -------------------------------------------------------------------


def test_a_trajectory_reference_keeps_its_window_alive():
    window_ = make("TaskSpaceShapedWindow")
    trajectory = window_.trajectory
    assert window_.trajectory is trajectory  # the same object while it lives
    watch = weakref.ref(window_)
    refcount = sys.getrefcount(window_)
    del window_
    gc.collect()
    assert watch() is not None and refcount >= 3
    np.testing.assert_array_equal(trajectory.positions, np.ones((3, 3)))
    del trajectory
    gc.collect()
    assert watch() is None


def test_a_window_keeps_its_own_copy_of_the_trajectory_it_was_given():
    given = task_space_trajectory(positions=np.full((3, 3), 2.0))
    first = window.TaskSpaceShapedWindow(given, 0, 3, False, 0.0)
    second = window.TaskSpaceShapedWindow(given, 3, 6, False, 0.0)
    assert first.trajectory is not given and first.trajectory is not second.trajectory
    np.testing.assert_array_equal(second.trajectory.positions, given.positions)


def test_qualification_results_carry_their_fields():
    result = testing.shaper_window_qualification(0.25, [0.1, 0.3, 0.05], [0.2, 0.2, 0.2], 1, 1.0)
    assert result.window_s == 0.25 and result.compute_fraction_limit == 1.0 and result.prefill_windows == 1
    assert result.max_window_s == 0.3 and result.measured_windows == 3
    assert result.qualification_elapsed_s == pytest.approx(0.45)
    # Playback starts at 0.1 s; the second window, ready at 0.4 s, was due
    # at 0.3 s (and took 1.5 times its duration).
    assert result.passed is False and result.underruns == 1
    assert result.min_buffer_margin_s == pytest.approx(-0.1)
