"""A bundle's joint box at work: a move that leaves the box the manifest's
domain states is counted, pose by pose, and with out_of_domain_modes
"nearest_calibrated" shaped with the modes of the nearest calibrated pose,
never with the networks' answer for a pose they were not calibrated on.
The bundle's mode is linear in the base angle (test_shaper_core_payload's
bundle), so the expected modes are written down without the network."""

import numpy as np
import pytest

import _shaper_core
from backend_scene import HOME, per_axis_configuration, quintic_move
from test_shaper_core_payload import first_mode_rad_s, write_payload_bundle

ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE
LOWER_RAD, UPPER_RAD = -0.5, 0.3
MOVE = quintic_move(start=HOME, stop=HOME + np.array([0.7, 0.0, 0.0, 0.0, 0.0, 0.0]), move_s=0.4,
                    rest_before_s=0.02, rest_after_s=0.02)


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return write_payload_bundle(tmp_path_factory.mktemp("domain") / "boxed",
                                {"joint_lower_rad": [LOWER_RAD], "joint_upper_rad": [UPPER_RAD]})


def base_modes(bundle, out_of_domain_modes):
    session = _shaper_core.ShaperCore(per_axis_configuration(model_directory=bundle,
                                                             out_of_domain_modes=out_of_domain_modes))
    session.process_trajectory(MOVE, residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE)
    sequence = session.last_effective_modal_params_sequence
    return np.array([sample[0][0, 0] for sample in sequence]), session.out_of_domain_poses


@pytest.mark.parametrize("setting, expected_j0", [
    ("as_inferred", lambda j0: j0),
    ("nearest_calibrated", lambda j0: np.clip(j0, LOWER_RAD, UPPER_RAD)),
])
def test_poses_outside_the_box_are_counted_and_shaped_as_declared(bundle, setting, expected_j0):
    modes, (inferred, outside) = base_modes(bundle, setting)
    j0 = MOVE[:, 0]
    assert inferred == len(MOVE)
    assert outside == np.count_nonzero((j0 < LOWER_RAD) | (j0 > UPPER_RAD))
    assert outside > 0
    expected = first_mode_rad_s(0, expected_j0(j0), 0.0)
    # The network computes in float32.
    np.testing.assert_allclose(modes, expected, rtol=1e-6)


def test_the_setting_is_refused_by_name():
    with pytest.raises(ValueError, match="out_of_domain_modes must be 'as_inferred' or 'nearest_calibrated'"):
        per_axis_configuration(out_of_domain_modes="clamp")
