"""control.runtime.SharedImpulsePolicy and ModalInferenceService: per-axis
modes from network outputs and fitted modes, the shared-impulse policies as a
table, validity, and the argument conversions."""

import dataclasses
import math

import numpy as np
import pytest

import _shaper_core

runtime = _shaper_core.control.runtime
Policy = runtime.SharedImpulsePolicy
Service = runtime.ModalInferenceService


@dataclasses.dataclass
class Mode:
    natural_frequency_rad_s: object
    damping_ratio: object


@dataclasses.dataclass
class Axis:
    axis_index: object
    modes: object


def test_policy_members_and_their_texts():
    assert [(name, int(member), member.value) for name, member in Policy.__members__.items()] == [
        ("PER_AXIS", 0, "per_axis"), ("AXIS0", 1, "axis0"), ("MAX_DELAY_AXIS", 2, "max_delay_axis"),
        ("COMBINE_ALL_MODES", 3, "combine_all_modes")]
    assert Policy(3) == Policy.COMBINE_ALL_MODES
    assert str(Policy.AXIS0) == "SharedImpulsePolicy.AXIS0"
    assert Policy(7).value == ""
    assert not hasattr(runtime, "AXIS0")


@pytest.mark.parametrize("arguments, error, message", [
    ((2, 0.5, "PER_AXIS"), ValueError, "unsupported shared impulse policy"),
    ((0, 0.5, "AXIS0"), ValueError, "unsupported shared impulse policy"),
    ((0, 0.5, "axis0"), ValueError, "num_axes must be positive"),
    ((2, math.nan, "axis0"), ValueError, "probability_threshold must be finite"),
    ((-1, 0.5, "axis0"), TypeError, None),
    ((2, 0.5, Policy.PER_AXIS), TypeError, None),
    ((2.0, 0.5, "axis0"), TypeError, None),
])
def test_constructor_refusals(arguments, error, message):
    with pytest.raises(error) as caught:
        Service(*arguments)
    if message is not None:
        assert caught.value.args == (message,)


def test_the_policy_text_may_come_from_a_member_or_as_bytes():
    Service(2, 0.5, Policy.PER_AXIS.value)
    Service(2, 0.5, b"axis0")


def test_model_outputs_give_one_or_two_modes_per_axis():
    service = Service(2, 0.5, "per_axis")
    outputs = [[30, math.log(0.1), 80, math.log(0.2)], [40, math.log(0.05), 90, math.log(0.3)]]
    first, second = service.axis_params_from_model_outputs([0.2, 0.9], outputs)
    np.testing.assert_allclose(first, [[30.0, 0.1]])
    np.testing.assert_allclose(second, [[40.0, 0.05], [90.0, 0.3]])
    ints = Service(2, 0.5, "per_axis").axis_params_from_model_outputs([0, 1], [[30, -2, 80, -2], [40, -3, 90, -1]])
    assert len(ints) == 2 and all(matrix.shape[1] == 2 for matrix in ints)


@pytest.mark.parametrize("orders, modes, message", [
    ([[0.2], [0.9]], np.ones((2, 4)), "order_probabilities must be one-dimensional. Expected shape (n,); got (2, 1)."),
    ([0.2, 0.9], [1.0, 2.0, 3.0, 4.0], "mode_parameters must be two-dimensional. Expected shape (m, n); got (4,)."),
    ([[0.2], [0.9]], [1.0, 2.0, 3.0, 4.0], "mode_parameters must be two-dimensional. Expected shape (m, n); got (4,)."),
    ([0.2, 0.9], np.ones((2, 3)), "model outputs must have shapes [axes] and [axes, 4]"),
    ([0.2], np.ones((2, 4)), "model outputs must have shapes [axes] and [axes, 4]"),
])
def test_model_output_checks(orders, modes, message):
    with pytest.raises(ValueError) as caught:
        Service(2, 0.5, "per_axis").axis_params_from_model_outputs(orders, modes)
    assert caught.value.args == (message,)


def test_fitted_modes_by_attribute():
    assert Service.axis_params_from_fitted_modes([]) == ()
    (matrix,) = Service(1, 0.5, "axis0").axis_params_from_fitted_modes([Axis(0, [Mode(10.0, 0.1), Mode(40, 0.2)])])
    assert matrix.shape == (2, 2) and np.array_equal(matrix, [[10.0, 0.1], [40.0, 0.2]])
    wrong_kind = r"^fitted_modes\[0\] must be fitted axis modes with the attribute 'axis_index'; got dict$"
    with pytest.raises(TypeError, match=wrong_kind):
        Service.axis_params_from_fitted_modes([{"axis_index": 0, "modes": []}])
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        Service.axis_params_from_fitted_modes([Axis(1.0, [Mode(10.0, 0.1)])])
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        Service.axis_params_from_fitted_modes([Axis(0, [Mode("fast", 0.1)])])
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'sequence'$"):
        Service.axis_params_from_fitted_modes([Axis(0, 5)])
    with pytest.raises(ValueError, match="^fitted modes must use consecutive axes and nonempty modes$"):
        Service.axis_params_from_fitted_modes([Axis(1, [Mode(1.0, 0.1)]), Axis(0, [Mode(1.0, 0.1)])])
    with pytest.raises(ValueError, match="^fitted modes must use consecutive axes and nonempty modes$"):
        Service.axis_params_from_fitted_modes([Axis(0, [])])


AXIS_PARAMS = [np.array([[30.0, 0.1], [80.0, 0.2]]), np.array([[20.0, 0.05]])]


# policy: (shared modes, their sources) for AXIS_PARAMS, or the error.
POLICIES = {
    "per_axis": (None, None, "shared provenance is unavailable for per_axis policy"),
    "axis0": ([[30.0, 0.1], [80.0, 0.2]], [[0, 0], [0, 1]], None),
    "max_delay_axis": (None, None, "max_delay_axis requires a delay evaluator"),
    # Every operational mode (at least 4π rad/s, damping at most 0.3) of
    # every axis, in axis and row order.
    "combine_all_modes": ([[30.0, 0.1], [80.0, 0.2], [20.0, 0.05]], [[0, 0], [0, 1], [1, 0]], None),
}


@pytest.mark.parametrize("policy", POLICIES)
def test_shared_impulse_policies(policy):
    shared, sources, message = POLICIES[policy]
    service = Service(2, 0.5, policy)
    if message is not None:
        with pytest.raises(ValueError) as caught:
            service.shared_params_with_sources_for_axes(AXIS_PARAMS)
        assert caught.value.args == (message,)
        assert service.last_valid_shared_params is None
        if policy == "per_axis":
            copies = service.shared_params_for_axes(AXIS_PARAMS)
            assert all(np.array_equal(a, b) for a, b in zip(copies, AXIS_PARAMS))
        else:
            with pytest.raises(ValueError, match=f"^{message}$"):
                service.shared_params_for_axes(AXIS_PARAMS)
        return
    got_shared, got_sources = service.shared_params_with_sources_for_axes(AXIS_PARAMS)
    np.testing.assert_array_equal(got_shared, shared)
    np.testing.assert_array_equal(got_sources, sources)
    np.testing.assert_array_equal(service.last_valid_shared_params, shared)
    per_axis = service.shared_params_for_axes(AXIS_PARAMS)
    assert len(per_axis) == 2 and all(np.array_equal(matrix, shared) for matrix in per_axis)
    service.reset()
    assert service.last_valid_shared_params is None


@pytest.mark.parametrize("policy", ["axis0", "max_delay_axis", "combine_all_modes", "per_axis"])
def test_the_axis_count_is_checked_first(policy):
    with pytest.raises(ValueError, match=r"^axis_params length must match num_axes\. Expected length 2; got 1\.$"):
        Service(2, 0.5, policy).shared_params_with_sources_for_axes(AXIS_PARAMS[:1])


def test_axis_params_sequences_and_their_elements():
    service = Service(2, 0.5, "axis0")
    shared, _ = service.shared_params_with_sources_for_axes(np.stack([AXIS_PARAMS[0], AXIS_PARAMS[0] / 2]))
    np.testing.assert_array_equal(shared, AXIS_PARAMS[0])
    with pytest.raises(ValueError, match=r"^axis_params must be two-dimensional\. Expected shape \(m, n\); got \(2,\)\.$"):
        service.shared_params_for_axes(np.ones((2, 2)))
    with pytest.raises(TypeError):
        service.shared_params_for_axes({0: AXIS_PARAMS[0]})
    with pytest.raises(ValueError, match="^shared parameters and sources must match nonempty"):
        service.shared_params_for_axes([np.zeros((0, 2)), AXIS_PARAMS[1]])


def test_returned_arrays_are_independent_copies():
    service = Service(2, 0.5, "axis0")
    shared, _ = service.shared_params_with_sources_for_axes(AXIS_PARAMS)
    assert shared.flags.writeable
    shared[:] = -1.0
    np.testing.assert_array_equal(service.last_valid_shared_params, AXIS_PARAMS[0])
    service.last_valid_shared_params[:] = -1.0
    np.testing.assert_array_equal(service.last_valid_shared_params, AXIS_PARAMS[0])


@pytest.mark.parametrize("parameters, valid", [
    ([[10.0, 0.05]], True),
    (np.zeros((0, 2)), False),
    ([[10.0, 1.0]], False),
    ([[0.0, 0.1]], False),
    ([[math.nan, 0.1]], False),
    ([[10.0, 0.1, 1.0]], False),
])
def test_modal_params_are_valid(parameters, valid):
    assert Service.modal_params_are_valid(parameters) is valid
    assert Service(1, 0.5, "axis0").modal_params_are_valid(parameters) is valid


def test_modal_params_are_valid_needs_two_dimensions():
    with pytest.raises(ValueError, match=r"^parameters must be two-dimensional\. Expected shape \(m, n\); got \(2,\)\.$"):
        Service.modal_params_are_valid([10.0, 0.05])
