"""control.shaper: the strategy enumeration and its validator, the constants,
ResidualSwitchModalConfig, ShapedTrajectory and the blending functions."""

import enum

import numpy as np
import pytest

import _shaper_core

shaper = _shaper_core.control.shaper
Strategy = shaper.ModalInferenceStrategy
Config = shaper.ResidualSwitchModalConfig
Shaped = shaper.ShapedTrajectory


class Text(str, enum.Enum):
    FIXED = "fixed"


def test_strategy_members_texts_and_strings():
    assert (int(Strategy.FIXED), int(Strategy.ADAPTIVE)) == (0, 1)
    assert (Strategy.FIXED.value, Strategy.ADAPTIVE.value) == ("fixed", "adaptive")
    assert (str(Strategy.FIXED), str(Strategy.ADAPTIVE)) == ("ModalInferenceStrategy.FIXED",
                                                             "ModalInferenceStrategy.ADAPTIVE")
    assert Strategy(1) == Strategy.ADAPTIVE
    assert not hasattr(shaper, "FIXED")


def test_the_validator_returns_members():
    assert shaper.validate_modal_inference_strategy(Strategy.ADAPTIVE) == Strategy.ADAPTIVE
    assert shaper.validate_modal_inference_strategy(strategy=Strategy.FIXED) == Strategy.FIXED


@pytest.mark.parametrize("value, message", [
    ("fixed", "modal_inference_strategy must use ModalInferenceStrategy, not a string"),
    (Text.FIXED, "modal_inference_strategy must use ModalInferenceStrategy, not a string"),
    (0, "modal_inference_strategy must be a ModalInferenceStrategy"),
    (None, "modal_inference_strategy must be a ModalInferenceStrategy"),
    (1.0, "modal_inference_strategy must be a ModalInferenceStrategy"),
    (Strategy(7), "modal_inference_strategy must be a ModalInferenceStrategy"),
    (Strategy(-1), "modal_inference_strategy must be a ModalInferenceStrategy"),
], ids=["str", "str enum", "int", "None", "float", "value 7", "value -1"])
def test_the_validator_refuses_everything_but_a_member(value, message):
    with pytest.raises(ValueError) as caught:
        shaper.validate_modal_inference_strategy(value)
    assert caught.value.args == (message,)
    assert caught.value.field == "modal_inference_strategy"


def test_a_value_that_names_no_member_is_not_printed_as_one():
    assert str(Strategy(7)) == "ModalInferenceStrategy.???"
    assert Strategy(7) != Strategy.ADAPTIVE


def test_constants():
    expected = {
        "DEFAULT_MODAL_OPTIMIZATION_FREQUENCY_HZ": 250.0,
        "DEFAULT_RESIDUAL_SWITCH_MODAL_OBJECTIVE_WEIGHT": 100000.0,
        "DEFAULT_RESIDUAL_SWITCH_MODAL_TERMINAL_HORIZON_S": 0.5,
        "DEFAULT_WINDOW_APPLY_FRACTION": 0.9,
        "MIN_DERIVATIVE_LOOKAHEAD_SAMPLES": 2,
        "MIN_VIBRATION_SHAPING_WEIGHT": 0.0,
        "MAX_VIBRATION_SHAPING_WEIGHT": 1.0,
        "PATH_COORDINATE_COMPARE_ATOL_RAD": 1e-12,
        "TIME_COMPARE_ATOL_S": 1e-12,
    }
    for name, value in expected.items():
        assert type(getattr(shaper, name)) is type(value) and getattr(shaper, name) == value, name
    assert Config().objective_weight == shaper.DEFAULT_RESIDUAL_SWITCH_MODAL_OBJECTIVE_WEIGHT
    assert Config().terminal_horizon_s == shaper.DEFAULT_RESIDUAL_SWITCH_MODAL_TERMINAL_HORIZON_S


def test_modal_config_defaults_and_positional_order():
    config = Config()
    assert (config.objective_weight, config.terminal_horizon_s, config.optimization_frequency_hz,
            config.max_terminal_residual_rad) == (100000.0, 0.5, None, None)
    config = Config(10.0, 0.25, 50.0, 0.01)
    assert (config.objective_weight, config.terminal_horizon_s, config.optimization_frequency_hz,
            config.max_terminal_residual_rad) == (10.0, 0.25, 50.0, 0.01)
    assert Config(objective_weight="2.5").objective_weight == 2.5


@pytest.mark.parametrize("bound, expected", [
    (0.1, 0.1), (2, 2.0), (np.array(0.3), 0.3), ([0.1, 0.2], (0.1, 0.2)),
    (np.arange(6.0)[::2] / 10, (0.0, 0.2, 0.4)), (np.arange(3)[::-1], (2.0, 1.0, 0.0)),
])
def test_modal_config_residual_bounds(bound, expected):
    value = Config(max_terminal_residual_rad=bound).max_terminal_residual_rad
    assert value == expected and type(value) is type(expected)


def test_the_per_axis_bound_is_a_new_tuple_on_every_read():
    config = Config(max_terminal_residual_rad=[0.1, 0.2])
    assert config.max_terminal_residual_rad is not config.max_terminal_residual_rad


@pytest.mark.parametrize("arguments, message", [
    ({"max_terminal_residual_rad": []}, "max_terminal_residual_rad must be a scalar or nonempty vector"),
    ({"max_terminal_residual_rad": [[0.1]]}, "max_terminal_residual_rad must be a scalar or nonempty vector"),
    ({"max_terminal_residual_rad": np.ones((2, 2))}, "max_terminal_residual_rad must be a scalar or nonempty vector"),
    ({"objective_weight": None}, "objective_weight must be finite"),
    ({"objective_weight": None, "terminal_horizon_s": "long"}, "terminal_horizon_s must be finite"),
    ({"optimization_frequency_hz": "fast", "max_terminal_residual_rad": []},
     "max_terminal_residual_rad must be a scalar or nonempty vector"),
    ({"optimization_frequency_hz": object()}, "optimization_frequency_hz must be finite"),
])
def test_modal_config_conversion_errors(arguments, message):
    with pytest.raises(ValueError) as caught:
        Config(**arguments)
    assert caught.value.args == (message,)


def test_modal_config_values_are_judged_by_the_native_configuration():
    with pytest.raises(ValueError) as caught:
        Config(objective_weight=-1.0)
    assert caught.value.field == "objective_weight"
    with pytest.raises(ValueError, match="could not convert"):
        Config(max_terminal_residual_rad="tight")


def test_resolve_optimization_frequency():
    assert Config(optimization_frequency_hz=40.0).resolve_optimization_frequency_hz(0.001) == 40.0
    assert Config().resolve_optimization_frequency_hz(0.001) == 100.0
    assert Config().resolve_optimization_frequency_hz(0.05) == 20.0  # never faster than the command
    with pytest.raises(ValueError, match="^sample_time_s must be finite and positive$"):
        Config().resolve_optimization_frequency_hz(None)


def test_shaped_trajectory_shapes():
    trajectory = Shaped(np.arange(5.0), np.zeros((5, 1)), [[0.0]] * 5, np.arange(5.0)[:, None])
    assert trajectory.positions.shape == (5, 1) and trajectory.time.shape == (5,)
    assert Shaped(np.zeros(1), np.zeros(1), np.zeros(1), 3.0).time.tolist() == [3.0]
    read = trajectory.positions
    read[:] = 9.0
    assert trajectory.positions[0, 0] == 0.0


@pytest.mark.parametrize("arguments, message", [
    ((np.zeros(2), np.zeros((1, 1, 2)), np.zeros(2), np.zeros(2)),
     "velocities must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (1, 1, 2)."),
    ((1.0, np.zeros(2), np.zeros(2), np.zeros(2)), "positions must be one-dimensional or two-dimensional, got 0. Expected shape (n,) or (m, n); got ()."),
])
def test_shaped_trajectory_dimension_errors(arguments, message):
    with pytest.raises(ValueError) as caught:
        Shaped(*arguments)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("weight, accepted", [
    (0, True), (1, True), (0.5, True), (np.float64(0.25), True), ("0.75", True),
    (True, False), (False, False), (1.5, False), (-0.1, False), (float("nan"), False), (float("inf"), False),
])
def test_validate_vibration_shaping_weight(weight, accepted):
    if accepted:
        assert shaper._validate_vibration_shaping_weight(weight) == float(weight)
    else:
        with pytest.raises(ValueError, match=r"^vibration_shaping_weight must be in \[0.0, 1.0\]$"):
            shaper._validate_vibration_shaping_weight(weight)


def test_transition_and_rate_validators():
    assert shaper._validate_vibration_weight_transition_s(0.0) == 0.0
    assert shaper._validate_vibration_weight_transition_s(True) == 1.0
    with pytest.raises(ValueError, match="^vibration_weight_transition_s must be non-negative$"):
        shaper._validate_vibration_weight_transition_s(-1e-9)
    assert shaper._validate_vibration_weight_rate_per_s(1e-9) == 1e-9
    with pytest.raises(ValueError, match="^vibration_weight_rate_per_s must be positive$"):
        shaper._validate_vibration_weight_rate_per_s(0.0)
    with pytest.raises(TypeError):
        shaper._validate_vibration_weight_rate_per_s(None)


def test_blend_arrays_against_the_formula():
    rng = np.random.default_rng(3)
    raw, shaped = rng.normal(size=(4, 2, 3)), rng.normal(size=(4, 2, 3))
    weights = np.array([0.0, 0.3, 1.0, 2.0])
    result = shaper._blend_arrays(raw, shaped, weights)
    assert result.shape == (4, 2, 3)
    np.testing.assert_allclose(result, weights[:, None, None] * shaped + (1 - weights[:, None, None]) * raw,
                               rtol=0, atol=1e-15)
    assert np.array_equal(shaper._blend_arrays(raw, shaped, 0), raw)
    assert np.array_equal(shaper._blend_arrays(raw, shaped, 1), shaped)
    np.testing.assert_allclose(shaper._blend_arrays(raw, shaped, 2), 2 * shaped - raw, atol=1e-15)
    scalar = shaper._blend_arrays(np.array(1.0), np.array(3.0), 0.5)
    assert scalar.shape == () and scalar == 2.0
    assert shaper._blend_arrays(raw.T, shaped.T, 0.5).shape == (3, 2, 4)  # transposed views read in index order
    np.testing.assert_allclose(shaper._blend_arrays(raw.T, shaped.T, 0.5), 0.5 * (raw.T + shaped.T), atol=1e-15)


@pytest.mark.parametrize("raw, shaped, weight, message", [
    (np.zeros((2, 3, 4)), np.zeros((2, 12)), 0.5, "raw and shaped arrays must have the same shape"),
    (np.zeros(3), np.zeros(4), 0.5, "raw and shaped arrays must have the same shape"),
    (np.array(1.0), np.array(2.0), [0.5], "per-sample shaping weights must match the sample count"),
    (np.zeros((4, 2, 3)), np.zeros((4, 2, 3)), np.ones((4, 1)),
     "per-sample shaping weights must match the sample count"),
    (np.zeros((4, 2)), np.zeros((4, 2)), np.ones(3), "per-sample shaping weights must match the sample count"),
])
def test_blend_arrays_refusals(raw, shaped, weight, message):
    with pytest.raises(ValueError) as caught:
        shaper._blend_arrays(raw, shaped, weight)
    assert caught.value.args == (message,)


def test_blend_tail_with_held_raw_endpoint():
    tail = Shaped(np.array([[1.0, 2.0], [1.5, 2.5]]), np.ones((2, 2)), 2 * np.ones((2, 2)), [0.1, 0.2])
    held = shaper._blend_tail_with_held_raw_endpoint([0.5, 1.0], tail, 0)
    np.testing.assert_array_equal(held.positions, [[0.5, 1.0], [0.5, 1.0]])
    np.testing.assert_array_equal(held.velocities, np.zeros((2, 2)))
    np.testing.assert_array_equal(held.accelerations, np.zeros((2, 2)))
    np.testing.assert_array_equal(held.time, [0.1, 0.2])
    half = shaper._blend_tail_with_held_raw_endpoint(np.array([0.5, 1.0]), tail, "0.5")
    np.testing.assert_allclose(half.positions, [[0.75, 1.5], [1.0, 1.75]])
    np.testing.assert_array_equal(tail.positions, [[1.0, 2.0], [1.5, 2.5]])  # the argument is unchanged
    with pytest.raises(ValueError, match=r"^raw_position must be one-dimensional\. Expected shape \(n,\); got \(1, 2\)\.$"):
        shaper._blend_tail_with_held_raw_endpoint([[0.5, 1.0]], tail, 0.5)
    with pytest.raises(ValueError, match="^raw_position length mismatch$"):
        shaper._blend_tail_with_held_raw_endpoint([0.5], tail, 0.5)
    with pytest.raises(TypeError):
        shaper._blend_tail_with_held_raw_endpoint([0.5, 1.0], None, 0.5)


def test_joint_path_coordinate():
    positions = np.array([[0.0, 0.0], [3.0, 4.0], [3.0, 4.0], [6.0, 8.0]])
    np.testing.assert_allclose(shaper._joint_path_coordinate(positions), [0.0, 5.0, 5.0, 10.0])
    assert shaper._joint_path_coordinate(np.zeros((1, 3))).tolist() == [0.0]
    assert shaper._joint_path_coordinate(np.zeros((0, 3))).shape == (0,)
    with pytest.raises(ValueError, match=r"^positions must be two-dimensional\. Expected shape \(m, n\); got \(2,\)\.$"):
        shaper._joint_path_coordinate([0.0, 1.0])
