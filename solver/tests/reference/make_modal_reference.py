"""Writes the independent reference values the modal cascade tests compare with.

Each mode (wn, zeta) is the state-space model p' = v, v' = -wn^2 p - 2 zeta wn v
+ wn^2 u, whose position p answers the command through wn^2 / (s^2 + 2 zeta
wn s + wn^2). Its zero-order-hold discretisation comes from
scipy.signal.cont2discrete(..., 'zoh'); the step response of one mode from
rest comes from the closed-form solution of the underdamped oscillator,
sampled at the period; the response of two modes in series is simulated step
by step from the per-mode SciPy matrices, the second mode driven by the
first mode's output y1 = p1 + (2 zeta1 / wn1) v1 after the same step.

Chains of three and four modes are simulated the same way, each mode
driven by the output of the one before it; their state-space matrices are
found column by column, by stepping the chain from each unit state with no
command (A) and from rest with a unit command (B).

Modes that change from sample to sample are stepped the same way, each
sample with the SciPy matrices of its own modes, from rest under the first
command (every stage at the command, still), the state carried over; the
residual is the output minus the last command from the first of the
command's trailing samples within 1e-9 of its last, through a hold of the
last command with the last sample's modes.

Usage: make_modal_reference.py <output.json>
"""

import json
import math
import sys

import numpy as np
from scipy.signal import cont2discrete


def zoh(wn, zeta, period_s):
    a = np.array([[0.0, 1.0], [-wn * wn, -2.0 * zeta * wn]])
    b = np.array([[0.0], [wn * wn]])
    c = np.array([[1.0, 0.0]])
    d = np.array([[0.0]])
    ad, bd, _, _, _ = cont2discrete((a, b, c, d), period_s, method="zoh")
    return ad, bd[:, 0]


def output_row(wn, zeta):
    return np.array([1.0, 2.0 * zeta / wn])


def closed_form_step_output(wn, zeta, times):
    """y(t) = p(t) + (2 zeta / wn) p'(t) for a unit step applied at rest at t = 0."""
    sigma = zeta * wn
    wd = wn * math.sqrt(1.0 - zeta * zeta)
    decay = np.exp(-sigma * times)
    p = 1.0 - decay * (np.cos(wd * times) + (sigma / wd) * np.sin(wd * times))
    v = decay * (wn * wn / wd) * np.sin(wd * times)
    return p + (2.0 * zeta / wn) * v


def command_sequence(count, period_s):
    t = np.arange(count) * period_s
    return 0.3 * np.sin(7.0 * t) + np.where(t > 0.4 * count * period_s, 0.8, -0.1) + 0.05 * np.cos(31.0 * t)


def simulate(stages, command, initial_state):
    """Step-by-step response of modes in series; stages are (ad, bd, c)."""
    states = [np.array(initial_state[2 * i:2 * i + 2], dtype=float) for i in range(len(stages))]
    response = []
    for u in command:
        signal = u
        for i, (ad, bd, c) in enumerate(stages):
            states[i] = ad @ states[i] + bd * signal
            signal = float(c @ states[i])
        response.append(signal)
    return response


SINGLE_MODES = [
    (10.0, 0.1, 0.001),
    (62.83185307179586, 0.05, 0.004),
    (150.0, 0.7, 0.01),
    (3.0, 0.99, 0.02),
    (500.0, 0.02, 0.001),
    (2000.0, 0.3, 0.01),
]

MODE_PAIRS = [
    ((25.0, 0.08), (90.0, 0.2), 0.002),
    ((12.0, 0.5), (12.0, 0.03), 0.01),
    ((300.0, 0.01), (40.0, 0.15), 0.001),
]


# (modes at the first sample, relative drift of every frequency to the last
# sample, period): one mode, and two in series.
SCHEDULES = [
    ([(18.0, 0.04)], 0.2, 0.001),
    ([(25.0, 0.05), (62.0, 0.03)], -0.15, 0.002),
]

# Three and four modes in series, as the modes of one joint of an arm.
MODE_CHAINS = [
    ([(25.0, 0.08), (90.0, 0.2), (160.0, 0.05)], 0.002),
    ([(14.0, 0.04), (35.0, 0.6), (35.0, 0.02), (210.0, 0.1)], 0.001),
    ([(300.0, 0.01), (40.0, 0.15), (75.0, 0.3)], 0.004),
]

SCHEDULED_CHAINS = [
    ([(20.0, 0.05), (48.0, 0.03), (95.0, 0.04)], 0.1, 0.002),
    ([(16.0, 0.06), (40.0, 0.02), (70.0, 0.05), (130.0, 0.03)], -0.12, 0.001),
]


def chain_matrices(stages):
    """A and B of a chain, from single steps of the chain itself."""
    n = 2 * len(stages)

    def step(state, u):
        states = [np.array(state[2 * i:2 * i + 2], dtype=float) for i in range(len(stages))]
        signal = u
        for i, (ad, bd, c) in enumerate(stages):
            states[i] = ad @ states[i] + bd * signal
            signal = float(c @ states[i])
        return np.concatenate(states)

    a = np.column_stack([step(np.eye(n)[i], 0.0) for i in range(n)])
    b = step(np.zeros(n), 1.0)
    return a, b


def scheduled_residual(modes, drift, period_s):
    moving = 300
    rows = moving + 60
    t = np.arange(rows) * period_s
    s = np.clip(t / (moving * period_s), 0.0, 1.0)
    command = 0.7 * s ** 3 * (10.0 - 15.0 * s + 6.0 * s * s) + 0.02 * np.sin(40.0 * t) * (s < 1.0)
    scale = 1.0 + drift * np.arange(rows) / (rows - 1)
    schedule = [[value for wn, zeta in modes for value in (wn * k, zeta)] for k in scale]
    hold = 250
    held = np.concatenate([command, np.full(hold, command[-1])])
    states = [np.array([command[0], 0.0]) for _ in modes]
    outputs = []
    for k, u in enumerate(held):
        row = schedule[min(k, rows - 1)]
        signal = u
        for i in range(len(modes)):
            wn, zeta = row[2 * i], row[2 * i + 1]
            ad, bd = zoh(wn, zeta, period_s)
            states[i] = ad @ states[i] + bd * signal
            signal = float(output_row(wn, zeta) @ states[i])
        outputs.append(signal)
    rest = rows - 1
    while rest > 0 and abs(command[rest - 1] - command[-1]) <= 1e-9:
        rest -= 1
    return {
        "schedule": schedule,
        "period_s": period_s,
        "command": command.tolist(),
        "hold": hold,
        "residual": (np.array(outputs[rest:]) - command[-1]).tolist(),
    }


def main(path):
    single = []
    for wn, zeta, period_s in SINGLE_MODES:
        ad, bd = zoh(wn, zeta, period_s)
        times = np.arange(1, 81) * period_s
        command = command_sequence(120, period_s)
        initial_state = [0.2, -1.5]
        single.append({
            "modes": [[wn, zeta]],
            "period_s": period_s,
            "a": ad.tolist(),
            "b": bd.tolist(),
            "step_output": closed_form_step_output(wn, zeta, times).tolist(),
            "command": command.tolist(),
            "initial_state": initial_state,
            "response": simulate([(ad, bd, output_row(wn, zeta))], command, initial_state),
        })
    pairs = []
    for first, second, period_s in MODE_PAIRS:
        stages = []
        for wn, zeta in (first, second):
            ad, bd = zoh(wn, zeta, period_s)
            stages.append((ad, bd, output_row(wn, zeta)))
        command = command_sequence(150, period_s)
        initial_state = [0.1, 0.4, -0.3, 2.0]
        pairs.append({
            "modes": [list(first), list(second)],
            "period_s": period_s,
            "stage_a": [s[0].tolist() for s in stages],
            "stage_b": [s[1].tolist() for s in stages],
            "command": command.tolist(),
            "initial_state": initial_state,
            "response": simulate(stages, command, initial_state),
        })
    chains = []
    for modes, period_s in MODE_CHAINS:
        stages = []
        for wn, zeta in modes:
            ad, bd = zoh(wn, zeta, period_s)
            stages.append((ad, bd, output_row(wn, zeta)))
        a, b = chain_matrices(stages)
        command = command_sequence(200, period_s)
        initial_state = [0.1, 0.4, -0.3, 2.0, 0.05, -1.0, 0.2, 0.7][:2 * len(modes)]
        chains.append({
            "modes": [list(mode) for mode in modes],
            "period_s": period_s,
            "a": a.tolist(),
            "b": b.tolist(),
            "c": [0.0] * (2 * len(modes) - 2) + output_row(*modes[-1]).tolist(),
            "command": command.tolist(),
            "initial_state": initial_state,
            "response": simulate(stages, command, initial_state),
        })
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"single_modes": single, "mode_pairs": pairs,
                   "scheduled": [scheduled_residual(*case) for case in SCHEDULES],
                   "mode_chains": chains,
                   "scheduled_chains": [scheduled_residual(*case) for case in SCHEDULED_CHAINS]}, out)


if __name__ == "__main__":
    main(sys.argv[1])
