"""Coulomb friction that grows with the payload, fitted to swings at two
payloads (`move_fit`): a gear's friction grows with the load it carries,
and one friction per joint inverts the wrong one at every other payload.
Judged against the simulated arm's own friction."""

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.model.move_effects import LOAD_FRICTION
from vantrel_calibration.model.move_fit import (MoveRecording, _MoveProblem, _move_rows, fit_moves,
                                                fit_moves_choosing_effects, move_free)
from vantrel_calibration.simulation.arm_effects import joint_effect_arguments

from swing_arms import HARDENING_RAD2, PAYLOAD_KG, STIFFNESS, springs_fits, two_payload_swings


@pytest.fixture(scope="module")
def fits():
    """The springs arm's modal fit and the fit to its swings: where the
    friction fits start."""
    return springs_fits()


def make_friction_arm(payload_kg):
    """The springs arm with Coulomb friction a fortieth of the gravity torque
    the arm carrying its payload puts on each joint: it grows with the
    payload, 0.2 N·m per kg on the shoulder, as a gear's grows with its load."""
    return vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=payload_kg, hardening_rad2=HARDENING_RAD2,
                         effects=vc.ArmEffects(coulomb_fraction=0.025))


def true_coulomb_nm(payload_kg):
    arm = make_friction_arm(payload_kg)
    return joint_effect_arguments(arm.effects, arm.dynamics)["coulomb_nm"]


@pytest.fixture(scope="module")
def friction_swings():
    """The friction arm's swings at the bare arm and at `PAYLOAD_KG`."""
    return two_payload_swings(make_friction_arm)


def test_friction_that_grows_with_the_payload_is_found_from_swings_at_two(fits, friction_swings):
    """The fault: one Coulomb friction per joint for every payload; the arm
    carrying 3 kg then has 40 % more on its shoulder than the model, the
    bare arm 20 % less, and the feedforward lets go of the difference. The
    fit of friction growing with the payload finds the shoulder's and the
    elbow's growth to within a fifth (the elbow's is 0.1 N·m per kg), and
    the Coulomb friction at either payload to within a twentieth."""
    modal, springs, observations = fits
    fit = fit_moves(modal, observations, friction_swings, move_free(modal.free),
                    effects=("friction", LOAD_FRICTION), start=springs)
    effects = fit.model.effects
    bare, loaded = true_coulomb_nm(0.0), true_coulomb_nm(3.0)
    growth = (loaded - bare) / 3.0
    np.testing.assert_allclose(effects.coulomb_nm_per_kg[1:3], growth[1:3], rtol=0.2)
    for payload_kg in (0.0, 3.0):
        np.testing.assert_allclose(effects.at_payload(payload_kg).coulomb_nm[1:3], true_coulomb_nm(payload_kg)[1:3],
                                   rtol=0.05)


@pytest.mark.parametrize("grows", [True, False])
def test_friction_grows_with_the_payload_only_where_held_out_swings_say_so(fits, friction_swings, grows):
    """The fault: a growth kept because it is one more parameter (an arm
    whose friction is the same at every payload would get a payload law
    from noise), or never kept. Tried only where friction is kept and the
    swings span two payloads; kept by the held-out swings' margin."""
    modal, _, observations = fits
    recordings = friction_swings
    if not grows:
        # The same arm with the bare arm's friction at every payload.
        fixed = vc.ArmEffects(coulomb_nm=tuple(true_coulomb_nm(0.0)))
        recordings = two_payload_swings(lambda payload: vc.ElasticArm(
            stiffness_nm_rad=STIFFNESS, payload_kg=payload, hardening_rad2=HARDENING_RAD2, effects=fixed))
    chosen = fit_moves_choosing_effects(modal, observations, recordings, move_free(modal.free),
                                        effects=("friction",), scan_start=False)
    assert "friction" in chosen.effects and any(LOAD_FRICTION in name for name in chosen.compared), chosen.compared
    assert (LOAD_FRICTION in chosen.effects) == grows, chosen.compared
    assert (chosen.model.effects.coulomb_nm_per_kg is not None) == grows
    if grows:
        # Swings at one payload cannot tell a growth from the friction.
        one_payload = fit_moves_choosing_effects(modal, observations, recordings[6:], move_free(modal.free),
                                                 effects=("friction",), scan_start=False)
        assert not any(LOAD_FRICTION in name for name in one_payload.compared), one_payload.compared


def test_a_coulomb_growth_s_rows_are_the_derivatives_of_their_residuals(fits, friction_swings):
    """The fault: the growth's column taken as its joint's Coulomb column
    without the move's payload (or with another move's): swings at 0 kg
    would then pull on it as hard as those at 1.5 kg, where they do not
    move it at all. Checked by central differences of the residuals."""
    modal, _, observations = fits
    moves = [MoveRecording.from_recording(friction_swings[k]) for k in (1, 7)]
    assert [m.payload_kg for m in moves] == [0.0, PAYLOAD_KG]
    problem = _MoveProblem(modal, observations, moves, move_free(modal.free), "noise",
                           effects=("friction", LOAD_FRICTION))
    x = problem.x0()
    coulomb = problem.effects.slices["coulomb"]
    x[problem.base + coulomb.start:problem.base + coulomb.stop] = 1.0
    column = problem.base + problem.effects.slices["coulomb_per_kg"].start + 1
    x[column] = 2.0
    layout = _move_rows(problem, len(problem.residual(x)))
    h = 1e-4
    plus, minus = x.copy(), x.copy()
    plus[column] += h
    minus[column] -= h
    difference = (problem.residual(plus) - problem.residual(minus)) / (2 * h)
    analytic = problem.jacobian(x)[:, column]
    bare, loaded = layout[0][0], layout[1][0]
    assert np.abs(analytic[bare]).max() == 0.0 and np.abs(difference[bare]).max() == 0.0
    scale = np.abs(difference[loaded]).max()
    assert scale > 0.0
    assert np.abs(analytic[loaded] - difference[loaded]).max() < 1e-3 * scale
