"""Writes the independent reference values the joint tracker tests compare with.

Every value comes from SciPy or NumPy, not from the tracker's own formulas:

- realisations: scipy.signal.tf2ss of each transfer function (controllable
  canonical form, the same state ordering the tracker uses);
- discretisations: scipy.signal.cont2discrete(..., method="zoh"), and
  scipy.linalg.expm of the augmented matrix [[A dt, B dt], [0, 0]] where
  |A dt| is large;
- prediction matrices: scipy.signal.dlsim of the discrete model, once from an
  initial state with zero input (free response) and once from rest with an
  input sequence (forced response), outputs taken one step after each input;
- the impulse horizon of 1/(s + 1) at dt = 0.01: the exact response exp(-t),
  its moving average by numpy.convolve and the first settled index;
- truncated bases: numpy.linalg.svd of a forced-response matrix built with
  dlsim, as the projector V_r V_r^T of the retained right singular vectors;
- bounded tracking QPs: scipy.optimize.lsq_linear of [G; sqrt(lam_u) I] x ~
  [-e; sqrt(lam_u) w] within the bounds, w the window reference the commands
  are drawn towards (column 0 dropped when the first command is pinned at 0).

Usage: make_joint_tracker_reference.py <output.json>
"""

import json
import math
import sys

import numpy as np
from scipy import linalg, signal
from scipy.optimize import lsq_linear

TWO_PI = 2.0 * math.pi


def second_order(frequency_hz, zeta):
    w = TWO_PI * frequency_hz
    return [w * w], [1.0, 2.0 * zeta * w, w * w]


TRANSFER_FUNCTIONS = {
    "first_order": ([1.0], [1.0, 1.0]),
    "proper_first_order": ([2.0, 3.0], [1.0, 1.0]),
    "mode_5hz": second_order(5.0, 0.7),
    "third_order": ([1.0, 3.0, 5.0], [1.0, 4.0, 6.0, 4.0]),
    "scaled_proper": ([3.0, 2.0, 1.0], [2.0, 5.0, 7.0]),
    "two_modes": (
        [1.0, 0.0, 4.0e4],
        list(np.polymul([1.0, 2.0 * 0.1 * 60.0, 3600.0], [1.0, 2.0 * 0.5 * 200.0, 4.0e4])),
    ),
}


def realisation(num, den):
    a, b, c, d = signal.tf2ss(num, den)
    return a, b, c, d


def discretise(num, den, dt):
    a, b, c, d = realisation(num, den)
    ad, bd, _, _, _ = signal.cont2discrete((a, b, c, d), dt, method="zoh")
    return ad, bd, c, d


def rows(matrix):
    return np.atleast_2d(np.asarray(matrix, dtype=float)).tolist()


def realisations():
    out = []
    for name, (num, den) in TRANSFER_FUNCTIONS.items():
        a, b, c, d = realisation(num, den)
        out.append({"name": name, "numerator": num, "denominator": den,
                    "A": rows(a), "B": rows(b), "C": rows(c), "D": rows(d)})
    return out


def discretisations():
    cases = [("first_order", 0.1), ("first_order", 0.01), ("proper_first_order", 0.05),
             ("mode_5hz", 0.004), ("mode_5hz", 0.25), ("third_order", 0.02), ("scaled_proper", 0.3),
             ("two_modes", 0.001), ("two_modes", 0.2)]
    out = []
    for name, dt in cases:
        num, den = TRANSFER_FUNCTIONS[name]
        a, b, _, _ = realisation(num, den)
        ad, bd, _, _ = discretise(num, den, dt)
        n = a.shape[0]
        augmented = np.zeros((n + 1, n + 1))
        augmented[:n, :n] = a * dt
        augmented[:n, n:] = b * dt
        exponential = linalg.expm(augmented)
        out.append({"name": name, "numerator": num, "denominator": den, "sample_time_s": dt,
                    "norm_of_a_dt": float(np.abs(augmented).sum(axis=1).max()),
                    "Ad": rows(ad), "Bd": rows(bd),
                    "expm_Ad": rows(exponential[:n, :n]), "expm_Bd": rows(exponential[:n, n:])})
    return out


def outputs_after_each_step(system, inputs, initial_state):
    """y(k + 1) for k = 0 .. H - 1 of x(k + 1) = A x(k) + B u(k), y = C x."""
    padded = np.append(np.asarray(inputs, dtype=float), 0.0)
    _, y, _ = signal.dlsim(system, padded, x0=initial_state)
    return y[1:, 0]


def predictions():
    cases = [("mode_5hz", 0.004, 12), ("third_order", 0.05, 9), ("two_modes", 0.002, 15), ("first_order", 0.01, 1)]
    rng = np.random.default_rng(18)
    out = []
    for name, dt, horizon in cases:
        num, den = TRANSFER_FUNCTIONS[name]
        ad, bd, c, d = discretise(num, den, dt)
        system = (ad, bd, c, np.zeros_like(d), dt)
        x0 = rng.uniform(-1.0, 1.0, ad.shape[0])
        u = rng.uniform(-1.0, 1.0, horizon)
        out.append({"name": name, "numerator": num, "denominator": den, "sample_time_s": dt,
                    "horizon": horizon, "initial_state": x0.tolist(), "inputs": u.tolist(),
                    "free_outputs": outputs_after_each_step(system, np.zeros(horizon), x0).tolist(),
                    "forced_outputs": outputs_after_each_step(system, u, np.zeros_like(x0)).tolist()})
    return out


def impulse_horizon():
    dt, window, ratio, settle, max_samples = 0.01, 25, 1e-5, 20, 5000
    h = np.abs(np.exp(-np.arange(max_samples) * dt))
    half = window // 2
    # Centred sums over the cut window, always divided by the full length.
    average = np.convolve(h, np.ones(2 * half + 1), mode="same") / window
    threshold = max(h.max() * ratio, 1e-12)
    quiet = average <= threshold
    horizon = max_samples - 1
    for j in range(window, max_samples - settle + 1):
        if quiet[j:j + settle].all():
            horizon = j
            break
    return {"numerator": [1.0], "denominator": [1.0, 1.0], "sample_time_s": dt,
            "moving_avg_window_samples": window, "zero_tol_ratio": ratio,
            "settle_consecutive_samples": settle, "max_samples": max_samples, "horizon": horizon}


def forced_response(num, den, dt, horizon):
    ad, bd, c, d = discretise(num, den, dt)
    system = (ad, bd, c, np.zeros_like(d), dt)
    g = np.zeros((horizon, horizon))
    for j in range(horizon):
        unit = np.zeros(horizon)
        unit[j] = 1.0
        g[:, j] = outputs_after_each_step(system, unit, np.zeros(ad.shape[0]))
    return g


def truncated_bases():
    out = []
    for name, dt, horizon, target in [("mode_5hz", 0.004, 40, 0.5), ("third_order", 0.05, 30, 0.3),
                                      ("first_order", 0.01, 24, 0.6)]:
        num, den = TRANSFER_FUNCTIONS[name]
        g = forced_response(num, den, dt, horizon)
        _, sigma, vt = np.linalg.svd(g)
        retained = min(horizon, max(math.ceil((1.0 - target * target) * horizon), 1))
        v = vt[:retained].T
        out.append({"name": name, "numerator": num, "denominator": den, "sample_time_s": dt,
                    "horizon": horizon, "basis_target_je": target, "retained": retained,
                    "singular_values": sigma.tolist(), "projector": rows(v @ v.T)})
    return out


def bounded_qps():
    out = []
    # Bounds as a fraction of the unconstrained optimum's largest command, so
    # that some commands sit at a bound and others do not; 2.0 leaves all free.
    cases = [("mode_5hz", 0.004, 30, 0.05, 0.6, False), ("mode_5hz", 0.004, 30, 0.05, 0.6, True),
             ("third_order", 0.05, 20, 0.01, 0.7, True), ("first_order", 0.01, 25, 0.02, 2.0, False),
             ("two_modes", 0.002, 24, 0.001, 0.5, False)]
    for name, dt, horizon, lam_u, bound_fraction, pinned in cases:
        num, den = TRANSFER_FUNCTIONS[name]
        g = forced_response(num, den, dt, horizon)
        t = np.arange(1, horizon + 1) * dt
        reference = np.where(t > 0.2 * horizon * dt, 1.0, 0.2) + 0.3 * np.sin(TWO_PI * t / (horizon * dt))
        residual = -reference  # from rest: e = F x - w with x = 0
        stacked = np.vstack([g, math.sqrt(lam_u) * np.eye(horizon)])
        target = np.concatenate([-residual, math.sqrt(lam_u) * reference])
        first = 1 if pinned else 0
        free_optimum = np.linalg.lstsq(stacked[:, first:], target, rcond=None)[0]
        bound = bound_fraction * float(np.abs(free_optimum).max())
        fit = lsq_linear(stacked[:, first:], target, bounds=(-bound, bound), method="bvls", tol=1e-14,
                         lsmr_tol=None, max_iter=10000)
        commands = np.concatenate([np.zeros(first), fit.x])
        out.append({"name": name, "numerator": num, "denominator": den, "sample_time_s": dt,
                    "horizon": horizon, "lam_u": lam_u, "bound": bound, "pin_first_command": pinned,
                    "residual": residual.tolist(), "reference": reference.tolist(), "commands": commands.tolist(),
                    "active_bounds": int(np.sum(np.abs(commands) >= bound - 1e-9))})
    return out


def main():
    reference = {"realisations": realisations(), "discretisations": discretisations(),
                 "predictions": predictions(), "impulse_horizon": impulse_horizon(),
                 "truncated_bases": truncated_bases(), "bounded_qps": bounded_qps()}
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump(reference, out)


if __name__ == "__main__":
    main()
