"""Threads on one ShaperCore and on one of its window handles: a call either
gives what a single thread gets from the same state, or is refused as busy
(another call runs) or closed (the session was closed); a handle filled and
popped from several threads hands out each window exactly once."""

import random
import threading
import time

import numpy as np
import pytest

from backend_scene import DT, derivative, quintic_move, session

THREADS = 8
RAW = quintic_move(rest_after_s=0.4)
GOAL = RAW[-1]
# Given modes make every trajectory call reset to one and the same state,
# whatever the payload: its result is known in advance.
MODES = [np.array([[18.0 + a, 0.06]]) for a in range(6)]
PAYLOADS = (0.0, 0.5, 1.0)
BUSY, CLOSED = "shaper core session is busy", "shaper core session is closed"
ROUNDS, ENOUGH = 12, 10


def trajectory(core):
    return core.process_trajectory(RAW, residual_shaping_strategy=None, fixed_modal_params_by_axis=MODES).positions


def reference():
    """What one thread gets from each call. A sample at the goal after any
    mix of these calls is the goal at rest: every trajectory ends held at
    the goal past the shapers' delay, and a fresh session holds its first
    sample."""
    core = session()
    return {"trajectory": trajectory(core), "sample": (GOAL, np.zeros(6), np.zeros(6))}


def calls(core, expected):
    def check_trajectory():
        assert np.array_equal(trajectory(core), expected["trajectory"])

    def check_sample():
        for got, want in zip(core.process_sample(GOAL), expected["sample"]):
            np.testing.assert_allclose(got, want, rtol=0.0, atol=1e-9)

    def check_properties():
        assert core.configuration.tcp_payload_mass_kg in PAYLOADS
        assert core.capabilities.native_backend_available
        assert core.current_vibration_shaping_weight == 1.0
        diagnostics = core.shaping_diagnostics
        assert diagnostics.shaped_samples >= 0
        modes = core.last_effective_modal_params_by_axis
        assert modes is None or len(modes) == 6

    return {
        "trajectory": check_trajectory,
        "sample": check_sample,
        "reset": core.reset,
        "payload": lambda: core.set_tcp_payload_mass_kg(random.choice(PAYLOADS)),
        "properties": check_properties,
    }


def run_round(expected, counts, failures):
    core = session()
    chosen = calls(core, expected)
    names = list(chosen)
    start = threading.Barrier(THREADS)
    closing = threading.Event()

    def work(index):
        rng = random.Random(index)
        start.wait()
        for k in range(40):
            # One thread closes the session part-way through the round.
            name = "close" if index == 0 and k == 25 else rng.choice(names)
            try:
                if name == "close":
                    closing.set()
                    core.close()
                else:
                    chosen[name]()
                outcome = "ran"
            except RuntimeError as error:
                outcome = {BUSY: "busy", CLOSED: "closed"}.get(str(error))
                if outcome is None or (outcome == "closed" and not closing.is_set()):
                    failures.append((name, repr(error)))
            except Exception as error:  # noqa: BLE001 - a wrong result or error fails the test
                failures.append((name, repr(error)))
                outcome = "failed"
            with lock:
                counts[(name, outcome)] = counts.get((name, outcome), 0) + 1

    lock = threading.Lock()
    workers = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def test_eight_threads_on_one_session_get_single_thread_results_or_a_refusal():
    expected = reference()
    counts, failures = {}, []
    for _ in range(ROUNDS):
        run_round(expected, counts, failures)
        if all(counts.get((name, outcome), 0) >= ENOUGH for name in ("trajectory", "sample", "properties")
               for outcome in ("ran", "busy")):
            break
    assert not failures, failures[:5]
    for name in ("trajectory", "sample", "reset", "payload", "properties"):
        assert counts.get((name, "ran"), 0) >= 1, (name, counts)
    # The calls really overlapped, and the close really cut calls short.
    assert sum(n for (name, outcome), n in counts.items() if outcome == "busy") >= ENOUGH, counts
    assert sum(n for (name, outcome), n in counts.items() if outcome == "closed") >= 1, counts


@pytest.mark.parametrize("aligned", [False, True], ids=["plain", "aligned"])
def test_a_handle_filled_and_popped_from_several_threads_hands_out_each_window_once(aligned):
    given = dict(command_dot=derivative(RAW), command_ddot=derivative(derivative(RAW)), finalize_tail=False,
                 residual_shaping_strategy="aligned_tail" if aligned else None)
    whole = session().process_trajectory(RAW, **given).positions
    handle = session().create_windowed_buffer(RAW, window_s=5 * DT, prefill_windows=0, **given)
    popped, lock = [], threading.Lock()
    start = threading.Barrier(4)

    def work(seed):
        rng = random.Random(seed)
        start.wait()
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline:
            if rng.random() < 0.4:
                handle.fill_available(rng.choice([None, 1, 2]))
            window = handle.pop_window()
            if window is not None:
                with lock:
                    popped.append(window)
            elif not handle.has_next():
                return

    workers = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    popped.sort(key=lambda w: w.start_index)
    assert [w.start_index for w in popped[1:]] == [w.stop_index for w in popped[:-1]]
    assert popped[0].start_index == 0 and len(popped) > 20
    rows = np.vstack([w.positions for w in popped])
    if aligned:
        assert len(rows) == popped[-1].stop_index
    else:
        np.testing.assert_allclose(rows, whole, rtol=0.0, atol=1e-12)
