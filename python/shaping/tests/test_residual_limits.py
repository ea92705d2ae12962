"""`control.shaper` residual enumerations, `ResidualSwitchLimits` and
`ResidualSwitchRequest`: defaults and the order of the checks as tables,
enumeration values that name no member refused, and limit vectors that are
kept unchecked by the record and refused by the check the backend runs
before it plans."""

import gc
import math
import weakref

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing
from residual_scene import delayed_request

shaper = _shaper_core.control.shaper
timing = _shaper_core.util.timing
Policy = shaper.ResidualSwitchSearchPolicy


@pytest.mark.parametrize("enumeration, members", [
    (shaper.ResidualSwitchCandidateSource, {"COMMAND_SPACE": 0, "MODAL_AWARE": 1}),
    (shaper.ResidualSwitchSearchPolicy, {"FIRST_FEASIBLE": 0, "SHORTEST_FEASIBLE": 1, "RESIDUAL_OPTIMAL": 2}),
    (shaper.ResidualPathScope, {"SHAPED_AXES": 0, "ALL_JOINTS": 1}),
])
def test_enumerations(enumeration, members):
    assert {name: int(member) for name, member in enumeration.__members__.items()} == members
    for name, value in members.items():
        assert enumeration(value) == getattr(enumeration, name) and enumeration(value).name == name
        assert not hasattr(shaper, name)


def test_limits_defaults():
    limits = shaper.ResidualSwitchLimits()
    for name in ("max_velocity_rad_s", "max_acceleration_rad_s2", "max_jerk_rad_s3", "position_bounds_rad",
                 "max_extra_duration_fraction", "max_search_s", "initial_duration_fraction"):
        assert getattr(limits, name) is None, name
    assert (limits.window_target_margin_s, limits.search_resolution_s, limits.max_qp_attempts) == (0.0, 0.1, 10)
    assert (limits.tracking_weight, limits.acceleration_weight, limits.jerk_weight) == (1.0, 1.0, 0.01)
    assert limits.search_policy is Policy.FIRST_FEASIBLE or limits.search_policy == Policy.FIRST_FEASIBLE
    assert limits.max_residual_ratio_to_plain_shaping == 2.0
    config = limits.modal_config
    assert isinstance(config, shaper.ResidualSwitchModalConfig)
    assert (config.objective_weight, config.terminal_horizon_s) == (100000.0, 0.5)
    assert config.optimization_frequency_hz is None and config.max_terminal_residual_rad is None
    assert "<default ResidualSwitchModalConfig>" in shaper.ResidualSwitchLimits.__init__.__doc__


def test_values_are_stored_as_given():
    limits = shaper.ResidualSwitchLimits(
        max_velocity_rad_s=2.0, max_acceleration_rad_s2=[[1, 2], [3, 4]], max_jerk_rad_s3=[],
        max_extra_duration_fraction=0.5, position_bounds_rad=[[-1, -2], np.array([1.0, 2.0], np.float32)],
        max_search_s=0.0, initial_duration_fraction=0.25, window_target_margin_s=-0.0, search_resolution_s=0.02,
        max_qp_attempts=3, tracking_weight=2.0, acceleration_weight=0.0, jerk_weight=1e-3, modal_config=None,
        search_policy=Policy.RESIDUAL_OPTIMAL, max_residual_ratio_to_plain_shaping=math.inf)
    assert limits.max_velocity_rad_s.tolist() == [2.0]
    assert limits.max_acceleration_rad_s2.dtype == np.float64 and limits.max_acceleration_rad_s2.tolist() == [1, 2, 3, 4]
    assert limits.max_jerk_rad_s3.shape == (0,)
    lower, upper = limits.position_bounds_rad
    assert lower.tolist() == [-1.0, -2.0] and upper.tolist() == [1.0, 2.0]
    assert (limits.max_extra_duration_fraction, limits.max_search_s, limits.initial_duration_fraction) == (0.5, 0.0, 0.25)
    assert (limits.search_resolution_s, limits.max_qp_attempts, limits.tracking_weight) == (0.02, 3, 2.0)
    assert limits.modal_config is None and limits.search_policy == Policy.RESIDUAL_OPTIMAL
    assert limits.max_residual_ratio_to_plain_shaping == math.inf
    assert shaper.ResidualSwitchLimits(position_bounds_rad=([0.0], [1.0])).position_bounds_rad[1].tolist() == [1.0]


def test_limit_arrays_are_new_copies():
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.0, 2.0], position_bounds_rad=([0.0], [1.0]))
    first = limits.max_velocity_rad_s
    first[0] = 99.0
    assert limits.max_velocity_rad_s is not first and limits.max_velocity_rad_s.tolist() == [1.0, 2.0]
    limits.position_bounds_rad[0][0] = 5.0
    assert limits.position_bounds_rad[0].tolist() == [0.0]
    with pytest.raises(AttributeError):
        limits.search_policy = Policy.SHORTEST_FEASIBLE


def test_a_given_configuration_is_copied_and_read_in_place():
    given = shaper.ResidualSwitchModalConfig(10.0, 0.25, 50.0, 0.001)
    limits = shaper.ResidualSwitchLimits(modal_config=given)
    config = limits.modal_config
    assert config is not given
    assert (config.objective_weight, config.terminal_horizon_s, config.optimization_frequency_hz,
            config.max_terminal_residual_rad) == (10.0, 0.25, 50.0, 0.001)
    watch = weakref.ref(limits)
    del limits
    gc.collect()
    assert watch() is not None and config.terminal_horizon_s == 0.25  # the config keeps the limits alive


# Each row: the arguments, then the message (None: an error that is not
# ValueError) and its field. Several wrong values at once show the order.
LIMIT_REFUSALS = [
    (dict(position_bounds_rad=([0.0], [1.0], [2.0])), "position_bounds_rad must contain lower and upper vectors", None),
    (dict(window_target_margin_s=math.nan), "window_target_margin_s must be finite and nonnegative",
     "window_target_margin_s"),
    (dict(window_target_margin_s=-1e-9, search_resolution_s=0.0), "window_target_margin_s must be finite and nonnegative",
     "window_target_margin_s"),
    (dict(search_resolution_s=0.0, jerk_weight=-1.0), "search_resolution_s must be finite and positive",
     "search_resolution_s"),
    (dict(search_resolution_s=math.inf), "search_resolution_s must be finite and positive", "search_resolution_s"),
    (dict(max_qp_attempts=0, tracking_weight=-1.0), "max_qp_attempts must be positive", "max_qp_attempts"),
    (dict(search_policy=Policy(7), tracking_weight=-1.0), "search_policy must be a ResidualSwitchSearchPolicy",
     "search_policy"),
    (dict(tracking_weight=math.inf, acceleration_weight=-1.0), "tracking_weight must be finite and nonnegative",
     "tracking_weight"),
    (dict(acceleration_weight=-1.0, jerk_weight=-1.0), "acceleration_weight must be finite and nonnegative",
     "acceleration_weight"),
    (dict(jerk_weight=math.nan, max_extra_duration_fraction=-1.0), "jerk_weight must be finite and nonnegative",
     "jerk_weight"),
    (dict(max_extra_duration_fraction=-1.0, max_search_s=-1.0),
     "max_extra_duration_fraction must be finite and nonnegative", "max_extra_duration_fraction"),
    (dict(max_search_s=math.inf, initial_duration_fraction=0.0), "max_search_s must be finite and nonnegative",
     "max_search_s"),
    (dict(initial_duration_fraction=0.0), "initial_duration_fraction must be finite and positive",
     "initial_duration_fraction"),
]


@pytest.mark.parametrize("arguments, message, field", LIMIT_REFUSALS, ids=[m[:40] for _, m, _ in LIMIT_REFUSALS])
def test_limit_checks_in_order(arguments, message, field):
    with pytest.raises(ValueError) as caught:
        shaper.ResidualSwitchLimits(**arguments)
    assert caught.value.args == (message,) and caught.value.field == field


def test_conversion_errors_propagate_first():
    with pytest.raises(ValueError, match="could not convert string to float: 'fast'"):
        shaper.ResidualSwitchLimits(max_velocity_rad_s=["fast"], search_resolution_s=0.0)
    # The upper bound is converted before the lower one.
    with pytest.raises(ValueError, match="'upper'"):
        shaper.ResidualSwitchLimits(position_bounds_rad=(["lower"], ["upper"]))
    with pytest.raises(TypeError, match="not iterable"):
        shaper.ResidualSwitchLimits(position_bounds_rad=5)
    for arguments in (dict(max_qp_attempts=-1), dict(max_qp_attempts=2.0), dict(search_policy=1),
                      dict(max_search_s="long")):
        with pytest.raises(TypeError):
            shaper.ResidualSwitchLimits(**arguments)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        shaper.ResidualSwitchLimits(modal_config=1.5)


# The record keeps its vectors as given; the check the backend and the
# windowing service run first, before any planning, refuses them.
@pytest.mark.parametrize("arguments, message, field", [
    (dict(max_velocity_rad_s=[1.0, math.nan, 1.0]), "max_velocity_rad_s must be finite and nonnegative",
     "max_velocity_rad_s"),
    (dict(max_acceleration_rad_s2=[1.0, -2.0, 1.0]), "max_acceleration_rad_s2 must be finite and nonnegative",
     "max_acceleration_rad_s2"),
    (dict(max_jerk_rad_s3=[1.0, 1.0]), "max_jerk_rad_s3 length must match num_joints. Expected shape (3,); got (2,).", "max_jerk_rad_s3"),
    (dict(position_bounds_rad=([0.0] * 3, [1.0, -1.0, 1.0])),
     "position_bounds_rad lower bounds cannot exceed upper bounds", "position_bounds_rad"),
    (dict(position_bounds_rad=([0.0] * 3, [1.0] * 4)), "position_bounds_rad length must match num_joints. Expected shape (3,); got (4,).",
     "position_bounds_rad"),
])
def test_unchecked_vectors_are_refused_before_planning(arguments, message, field):
    limits = shaper.ResidualSwitchLimits(**arguments)
    with pytest.raises(ValueError) as caught:
        testing.validate_residual_switch_limits(limits, 3)
    assert caught.value.args == (message,) and caught.value.field == field


def test_a_request_of_the_required_arguments_plans_command_space_candidates():
    planner = shaper.ResidualSwitchPlanner(0.01)
    result = planner.plan(delayed_request())
    assert result.diagnostics.selected_candidate.source == shaper.ResidualSwitchCandidateSource.COMMAND_SPACE
    assert result.diagnostics.attempted_duration_samples == [21]  # the first feasible duration


@pytest.mark.parametrize("changes", [
    dict(jerk_weight=None), dict(raw_trajectory=None), dict(state_limits=None), dict(search_policy=1),
    dict(modal_config=1.5), dict(attach_index=-1), dict(modal_params_by_axis=[np.ones((2, 2, 2))]),
])
def test_request_argument_mismatches(changes):
    with pytest.raises(TypeError):
        delayed_request(**changes)


def test_a_request_refuses_a_policy_that_names_no_member():
    with pytest.raises(ValueError) as caught:
        delayed_request(search_policy=Policy(7))
    assert caught.value.field == "search_policy"
