"""Random arm-model files within the readers' bounds, through every entry
point that reads one: each gives finite numbers, or is refused naming the
file and a key. The fault: accepted files gave NaN commands labelled
"feedforward" (check off) and NaN modes, or raised "no static equilibrium"
and "the integration diverged" naming neither file nor key."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import BOUNDS, arm_model_document, write_arm_model

START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6])


def reference():
    u = np.clip(np.linspace(-0.05, 1.05, 1101), 0.0, 1.0)[:, None]
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5) * (GOAL - START)


def drawn(key, rng, shape):
    """Log-uniform over the key's bounds (zero allowed where the bound is)."""
    lowest, highest = BOUNDS[key]
    if lowest < 0:
        return rng.uniform(lowest, highest, shape)
    values = np.exp(rng.uniform(np.log(max(lowest, 1e-3)), np.log(highest), shape))
    return np.where(rng.random(shape) < 0.2, lowest, values) if lowest == 0 else values


UR5_STIFFNESS = np.array([700.0, 1400, 800, 600, 1000, 100])
UR5_DAMPING = np.array([1.9, 4.4, 2.1, 1.0, 1.3, 0.1])


def random_model_file(path, seed):
    """Odd seeds: any values within the bounds; even seeds: the UR5's
    springs and dampers each scaled by up to 20 either way (within the
    bounds), a model that mostly settles and so reaches every computation."""
    rng = np.random.default_rng(seed)
    if seed % 2:
        stiffness, damping = drawn("joints.stiffness_nm_rad", rng, 6), drawn("joints.damping_nms_rad", rng, 6)
    else:
        stiffness = np.clip(UR5_STIFFNESS * 20.0 ** rng.uniform(-1, 1, 6), *BOUNDS["joints.stiffness_nm_rad"])
        damping = np.clip(UR5_DAMPING * 20.0 ** rng.uniform(-1, 1, 6), *BOUNDS["joints.damping_nms_rad"])
    model = ArmModel(vc.example_ur5_urdf(), stiffness, damping, hardening_rad2=drawn("joints.hardening_rad2", rng, 6),
                     mass_scale=drawn("bodies.mass_scale", rng, 6), inertia_scale=drawn("bodies.inertia_scale", rng, (6, 3)),
                     com_offset_m=0.1 * drawn("bodies.com_offset_m", rng, (6, 3)),
                     added_mass_kg=float(drawn("bodies.added_mass_kg", rng, ())), added_mass_offset_m=[0.05, 0, 0])
    write_arm_model(path, arm_model_document(model, [0.0, 3.0], [1.5], START[None], {"name": "random"}, {},
                                             {"modes": []}))
    return str(path)


def finite_or_refused(path, call):
    try:
        result = call()
    except ValueError as error:
        assert str(error).startswith(f"{path}: "), error
        assert any(key in str(error) for key in BOUNDS) or "joints." in str(error), error
        return
    for value in (result if isinstance(result, tuple) else (result,)):
        if isinstance(value, np.ndarray):
            assert np.all(np.isfinite(value)), "an accepted model gave a number that is not finite"


@pytest.mark.parametrize("seed", range(16))
def test_a_random_model_gives_finite_numbers_or_is_refused_naming_file_and_key(tmp_path, seed):
    path = random_model_file(tmp_path / "arm_model.json", seed)
    for check in (False, True):
        finite_or_refused(path, lambda: _shaper_core.process_model_feedforward(
            reference(), 0.001, arm_model_file=path, payload_kg=1.0, check_against_raw=check))
    finite_or_refused(path, lambda: _shaper_core.arm_model_modes(np.array([START, GOAL]), arm_model_file=path,
                                                                 payload_kg=1.0))
