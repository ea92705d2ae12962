"""BackendConfiguration: what the twelve required arguments give, the
refusals in the order they are checked, and a record fixed once built."""

import os
import pathlib

import numpy as np
import pytest

import _shaper_core
from backend_scene import UR5_ARGUMENTS, configuration

BackendConfiguration = _shaper_core.BackendConfiguration


def test_the_required_arguments_alone_touch_no_file():
    made = BackendConfiguration(0.004, "no/such/bundle", "no/such.urdf", 2, 0.125, 0.29, 6, 0.5, "axis0", True,
                                "shaped_axes", False)
    assert (made.sample_time_s, made.model_directory, made.urdf_filepath) == (0.004, "no/such/bundle", "no/such.urdf")
    assert (made.num_axes, made.num_joints, made.side_length_m, made.base_height_m) == (2, 6, 0.125, 0.29)
    assert (made.probability_threshold, made.shared_impulse_policy, made.residual_path_scope) == (0.5, "axis0",
                                                                                                   "shaped_axes")
    assert made.shared_impulse_shapes_all_joints and not made.aligned_tail_require_zero_acceleration_region
    assert made.train_base_angles_rad.dtype == np.float64 and made.train_base_angles_rad.tolist() == [0.0]
    assert made.feature_frame_translation_m is None
    assert made.tcp_payload_mass_kg == 0.0 and made.residual_candidate_worker_count == 4


def test_every_argument_is_kept_as_given():
    made = configuration(shared_impulse_policy="combine_all_modes", residual_path_scope="all_joints",
                         aligned_tail_require_zero_acceleration_region=True, train_base_angles_rad=(0.1, 0.2),
                         feature_frame_translation_m=[1, 2, 3], tcp_payload_mass_kg=1.5,
                         residual_candidate_worker_count=2)
    assert made.shared_impulse_policy == "combine_all_modes" and made.residual_path_scope == "all_joints"
    assert made.aligned_tail_require_zero_acceleration_region
    assert made.train_base_angles_rad.tolist() == [0.1, 0.2]
    assert made.feature_frame_translation_m.tolist() == [1.0, 2.0, 3.0]
    assert (made.tcp_payload_mass_kg, made.residual_candidate_worker_count) == (1.5, 2)
    # Arrays read out are copies.
    made.train_base_angles_rad[0] = 9.0
    assert made.train_base_angles_rad[0] == 0.1


@pytest.mark.parametrize("policy", ["per_axis", "axis0", "max_delay_axis", "combine_all_modes"])
def test_the_four_policies_read_back_as_their_text(policy):
    assert configuration(shared_impulse_policy=policy, shared_impulse_shapes_all_joints=False).shared_impulse_policy \
        == policy


# Each case changes some arguments; the error is the first check in the
# order: policy, scope, train angles, frame translation, then Validate's.
REFUSALS = {
    "policy": (dict(shared_impulse_policy="AXIS0"), "unsupported shared impulse policy", "shared_impulse_policy"),
    "policy before scope": (dict(shared_impulse_policy="x", residual_path_scope="x"),
                            "unsupported shared impulse policy", "shared_impulse_policy"),
    "scope": (dict(residual_path_scope="ALL_JOINTS"), "residual_path_scope must be 'shaped_axes' or 'all_joints'",
              "residual_path_scope"),
    "scalar train angles": (dict(train_base_angles_rad=0.5), "train_base_angles_rad must be one-dimensional. Expected shape (n,); got ().", None),
    "train angles before Validate": (dict(train_base_angles_rad=[[0.0]], sample_time_s=-1.0),
                                     "train_base_angles_rad must be one-dimensional. Expected shape (n,); got (1, 1).", None),
    "frame translation shape": (dict(feature_frame_translation_m=[[1.0, 2.0, 3.0]]),
                                "feature_frame_translation_m must be one-dimensional. Expected shape (n,); got (1, 3).", None),
    "sample time": (dict(sample_time_s=0.0), "sample_time_s must be finite and positive", "sample_time_s"),
    "sample time NaN before directory": (dict(sample_time_s=float("nan"), model_directory=""),
                                         "sample_time_s must be finite and positive", "sample_time_s"),
    "directory": (dict(model_directory=""), "model_directory must not be empty", "model_directory"),
    "urdf": (dict(urdf_filepath=""), "urdf_filepath must not be empty", "urdf_filepath"),
    "joints": (dict(num_joints=0, num_axes=0), "num_joints must be positive", "num_joints"),
    "axes": (dict(num_axes=7), "num_axes must be in [1, num_joints]", "num_axes"),
    "side length": (dict(side_length_m=0.0), "side_length_m must be positive and base_height_m must be finite", None),
    "base height": (dict(base_height_m=float("inf")),
                    "side_length_m must be positive and base_height_m must be finite", None),
    "threshold": (dict(probability_threshold=1.5), "probability_threshold must be in [0.0, 1.0]",
                  "probability_threshold"),
    "all joints without sharing": (dict(shared_impulse_policy="per_axis"),
                                   "shared_impulse_shapes_all_joints requires a shared impulse policy",
                                   "shared_impulse_shapes_all_joints"),
    "train angles count": (dict(train_base_angles_rad=np.zeros(7)),
                           "train_base_angles_rad must contain one through num_joints finite values",
                           "train_base_angles_rad"),
    "train angles empty": (dict(train_base_angles_rad=[]),
                           "train_base_angles_rad must contain one through num_joints finite values",
                           "train_base_angles_rad"),
    "frame translation length": (dict(feature_frame_translation_m=[1.0, 2.0]),
                                 "feature_frame_translation_m must be a finite three-vector",
                                 "feature_frame_translation_m"),
    "payload": (dict(tcp_payload_mass_kg=-0.1), "tcp_payload_mass_kg must be finite and nonnegative",
                "tcp_payload_mass_kg"),
    "workers": (dict(residual_candidate_worker_count=5), "residual_candidate_worker_count must be in [1, 4]",
                "residual_candidate_worker_count"),
    "no workers": (dict(residual_candidate_worker_count=0), "residual_candidate_worker_count must be in [1, 4]",
                   "residual_candidate_worker_count"),
}


@pytest.mark.parametrize("changes, message, field", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_come_in_the_order_of_the_checks(changes, message, field):
    with pytest.raises(ValueError) as refused:
        configuration(**changes)
    assert refused.value.args == (message,)
    assert refused.value.field == field


@pytest.mark.parametrize("changes", [dict(model_directory=5), dict(urdf_filepath=["robot.urdf"]),
                                     dict(residual_candidate_worker_count=-1), dict(sample_time_s="0.004"),
                                     dict(num_axes=2.0)])
def test_arguments_of_another_type_fail_to_load(changes):
    with pytest.raises(TypeError):
        configuration(**changes)


@pytest.mark.parametrize("as_given", [str, os.fsencode, pathlib.Path, pathlib.PurePosixPath],
                         ids=["str", "bytes", "Path", "PurePosixPath"])
def test_paths_are_taken_as_str_bytes_or_path_objects(as_given):
    made = configuration(model_directory=as_given("bundle"), urdf_filepath=as_given("robots/robot.urdf"))
    assert (made.model_directory, made.urdf_filepath) == ("bundle", "robots/robot.urdf")


def test_a_one_element_list_is_a_vector_of_angles():
    assert configuration(train_base_angles_rad=[0.25]).train_base_angles_rad.tolist() == [0.25]


def test_every_attribute_is_read_only():
    made = configuration()
    for name in list(UR5_ARGUMENTS) + ["train_base_angles_rad", "feature_frame_translation_m", "tcp_payload_mass_kg",
                                       "residual_candidate_worker_count", "impulse_timing"]:
        with pytest.raises(AttributeError):
            setattr(made, name, getattr(made, name))


def test_capabilities_cannot_be_made_by_python():
    with pytest.raises(TypeError):
        _shaper_core.BackendCapabilities()
