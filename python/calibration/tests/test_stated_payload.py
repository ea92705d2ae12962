"""The payload is never silently 0 kg: every road that puts a payload on the
arm's model (the feedforward, whole and streamed; the model's modes; the
model check) takes the payload the caller states, else the arm-model file's
`default_payload_kg` (and says so), else refuses naming the payload. A file
written before the key stays readable, and gives what it gave when the
payload is stated."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
import vantrel_examples
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, read_arm_model, write_arm_model

T = 0.001
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6])
STIFFNESS = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
DAMPING = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
UNSTATED = r"payload_kg must be given: .* states no default_payload_kg, and a payload left out is not 0 kg"


def quintic(duration_s=0.6, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (GOAL - START)


def model_file(path, default_payload_kg=None):
    model = ArmModel(vc.example_ur5_urdf(), STIFFNESS, DAMPING)
    document = arm_model_document(model, [0.0, 3.0], [1.5], np.atleast_2d(START),
                                  {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"},
                                  {}, {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []},
                                  default_payload_kg=default_payload_kg)
    return str(write_arm_model(path, document))


def feedforward(file, **payload):
    command, diagnostics = _shaper_core.process_model_feedforward(quintic(), T, arm_model_file=file,
                                                                  check_against_raw=False, **payload)
    return command, diagnostics


def streamed(file, **payload):
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model_file=file, check_against_raw=False, **payload)
    command = np.vstack([stream.push(quintic()), stream.finish()])
    return command, stream.diagnostics()


def modes(file, **payload):
    return _shaper_core.arm_model_modes(np.array([START, GOAL]), arm_model_file=file, **payload), None


ROADS = {"feedforward": feedforward, "stream": streamed, "modes": modes}


# The fault: payload_kg defaulted to 0, so an arm carrying 1.5 kg got the
# command and modes of an empty one without a word.
@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_payload_left_out_is_refused_naming_it_when_the_file_states_no_default(tmp_path, road):
    with pytest.raises(ValueError, match=UNSTATED):
        ROADS[road](model_file(tmp_path / "arm_model.json"))


@pytest.mark.parametrize("road", sorted(ROADS))
def test_the_files_default_payload_is_the_stated_one_and_the_diagnostics_say_where_it_came_from(tmp_path, road):
    defaulted, diagnostics = ROADS[road](model_file(tmp_path / "with_default.json", default_payload_kg=1.5))
    stated, _ = ROADS[road](model_file(tmp_path / "without.json"), payload_kg=1.5)
    empty, _ = ROADS[road](model_file(tmp_path / "without.json"), payload_kg=0.0)
    np.testing.assert_array_equal(defaulted, stated)
    assert not np.array_equal(defaulted, empty)
    if diagnostics is not None:
        assert diagnostics["payload_kg"] == 1.5 and diagnostics["payload_source"] == "arm_model_file"


def test_a_stated_payload_wins_over_the_files_default(tmp_path):
    _, diagnostics = feedforward(model_file(tmp_path / "arm_model.json", default_payload_kg=1.5), payload_kg=3.0)
    assert diagnostics["payload_kg"] == 3.0 and diagnostics["payload_source"] == "argument"


def test_a_file_without_the_key_reads_as_before_and_one_with_it_round_trips(tmp_path):
    old = model_file(tmp_path / "old.json")
    assert "default_payload_kg" not in read_arm_model(old)[1]
    assert read_arm_model(model_file(tmp_path / "new.json", 2.0))[1]["default_payload_kg"] == 2.0


def session(payload_kg=None, **settings):
    stated = {} if payload_kg is None else {"tcp_payload_mass_kg": payload_kg}
    return _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(
        sample_time_s=T, model_directory=vantrel_examples.bundle_directory("shaper_bundle_6axis"),
        urdf_filepath=vc.example_ur5_urdf(), num_axes=6, side_length_m=0.125, base_height_m=0.29, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        **stated, **settings))


# The fault: a session that stated no payload was checked on the model as
# one carrying 0 kg.
def test_the_model_check_of_a_session_without_a_payload_takes_the_files_default_or_refuses(tmp_path):
    with pytest.raises(ValueError, match=r"tcp_payload_mass_kg must be given: .* states no default_payload_kg"):
        _shaper_core.ModelCheck(session(), arm_model_file=model_file(tmp_path / "without.json"))
    check = _shaper_core.ModelCheck(session(), arm_model_file=model_file(tmp_path / "with.json", 1.5))
    check.process_trajectory(quintic(), residual_shaping_strategy=None)
    assert check.last_diagnostics["payload_kg"] == 1.5
    assert check.last_diagnostics["payload_source"] == "arm_model_file"
    # A payload the session or the request states is the one checked.
    stated = _shaper_core.ModelCheck(session(0.0), arm_model_file=model_file(tmp_path / "with.json", 1.5))
    stated.process_trajectory(quintic(), residual_shaping_strategy=None)
    assert stated.last_diagnostics["payload_kg"] == 0.0
    assert stated.last_diagnostics["payload_source"] == "argument"
    stated.process_trajectory(quintic(), residual_shaping_strategy=None, tcp_payload_mass_kg=3.0)
    assert stated.last_diagnostics["payload_kg"] == 3.0
