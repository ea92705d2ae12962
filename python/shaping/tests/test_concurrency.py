"""Objects used from several threads at once. The shapers and the weighting
service release the interpreter lock while they compute; each of their
objects admits one call at a time and refuses any other, concurrent or
re-entrant, with RuntimeError "<Class> is busy: ..." before it changes
anything. Admitted calls must give exactly the single-thread results, and
nothing may be lost or counted twice."""

import collections
import threading

import numpy as np
import pytest

import _shaper_core
from hammer import Target, busy_message, check, counts_during, digest, run
from shaping_references import quintic_move

runtime = _shaper_core.control.runtime
TS = 0.001
MODES = np.array([[2 * np.pi * 4.0, 0.05], [2 * np.pi * 11.0, 0.12]])


class ShaperTarget(Target):
    def __init__(self):
        super().__init__("ImpulseShaper")
        self.x = quintic_move(2000)
        self.per_sample = np.repeat(MODES[None], len(self.x), axis=0)
        self.shaper = runtime.ImpulseShaper(TS)
        self.expected = digest(runtime.ImpulseShaper(TS).shape_trajectory(self.x, MODES))

    def call(self, k):
        # Alternates the shaper's own loop and the per-sample path; both reset.
        return self.shaper.shape_trajectory(self.x, MODES if k % 2 else self.per_sample)

    def check(self):
        assert all(digest(result) == self.expected for result in self.admitted)
        assert self.shaper.diagnostics.shaped_samples == len(self.admitted) * len(self.x)


class SessionTarget(Target):
    def __init__(self):
        super().__init__("SharedAxisShaperSession")
        self.block = np.stack([quintic_move(1500, 0.1 * a, 1 + a) for a in range(6)], axis=1)
        self.modes = np.repeat(MODES[None], len(self.block), axis=0)
        self.session = runtime.SharedAxisShaperSession(6, TS)
        # After one block, every further block of the same rows starts from
        # the same history, so its result is always the same.
        reference = runtime.SharedAxisShaperSession(6, TS)
        reference.shape_trajectory(self.block, self.modes)
        self.expected = digest(reference.shape_trajectory(self.block, self.modes))
        self.session.shape_trajectory(self.block, self.modes)

    def call(self, k):
        return self.session.shape_trajectory(self.block, self.modes)

    def check(self):
        assert all(digest(result) == self.expected for result in self.admitted)
        rows = len(self.block) * self.block.shape[1]
        assert self.session.diagnostics.shaped_samples == (len(self.admitted) + 1) * rows


class WeightingTarget(Target):
    SAMPLES = 50000
    # A ramp far longer than all calls together: each admitted call returns
    # the next slice of it.
    ARGUMENTS = (1.0, 100_000.0, 8.0, 0.25)

    def __init__(self):
        super().__init__("WeightingService")
        self.service = runtime.WeightingService(TS, 0.0)

    def call(self, k):
        return self.service.profile(self.SAMPLES, *self.ARGUMENTS)

    def check(self):
        # The admitted results are the first slices of the single-thread
        # ramp, each exactly once: nothing lost, repeated or torn.
        reference = runtime.WeightingService(TS, 0.0)
        expected = collections.Counter(digest([reference.profile(self.SAMPLES, *self.ARGUMENTS)])
                                       for _ in self.admitted)
        assert collections.Counter(digest([result]) for result in self.admitted) == expected
        assert self.service.snapshot().transition.elapsed_samples == len(self.admitted) * self.SAMPLES


def test_eight_threads_on_one_shaper_session_and_service():
    targets = [ShaperTarget(), SessionTarget(), WeightingTarget()]
    check(targets, run(targets))


def test_a_re_entrant_call_is_refused_and_the_outer_call_completes():
    shaper = runtime.ImpulseShaper(TS)
    seen = []

    class CallingBack(list):
        # Taking an item runs Python code that calls back into the shaper.
        def __getitem__(self, index):
            for call in (shaper.reset_state, lambda: shaper.M):
                try:
                    call()
                except RuntimeError as error:
                    seen.append(str(error))
            return list.__getitem__(self, index)

    x = quintic_move(5)
    result = shaper.shape_trajectory(x, CallingBack([MODES] * 5))
    assert seen == [busy_message("ImpulseShaper")] * 10
    expected = runtime.ImpulseShaper(TS).shape_trajectory(x, MODES)
    assert all(np.array_equal(a, b) for a, b in zip(result, expected))


def test_property_reads_during_a_long_call_are_refused_not_waited_for():
    session = runtime.SharedAxisShaperSession(6, TS)
    block = np.zeros((200000, 6))
    modes = np.repeat(MODES[None], len(block), axis=0)
    outcomes = []
    done = threading.Event()

    def read_until_done():
        while not done.is_set():
            try:
                outcomes.append(session.axis_count)
            except RuntimeError as error:
                outcomes.append(str(error))

    reader = threading.Thread(target=read_until_done)
    reader.start()
    session.shape_trajectory(block, modes)
    done.set()
    reader.join()
    assert busy_message("SharedAxisShaperSession") in outcomes
    assert set(outcomes) <= {6, busy_message("SharedAxisShaperSession")}
    assert session.axis_count == 6


@pytest.mark.parametrize("call", ["session", "per-sample shaper", "profile"])
def test_other_threads_run_while_a_long_call_computes(call):
    if call == "session":
        session = runtime.SharedAxisShaperSession(6, TS)
        block = np.zeros((100000, 6))
        modes = np.repeat(MODES[None], len(block), axis=0)
        long_call = lambda: session.shape_trajectory(block, modes)  # noqa: E731
    elif call == "per-sample shaper":
        shaper = runtime.ImpulseShaper(TS)
        x = np.zeros(200000)
        modes = np.repeat(MODES[None], len(x), axis=0)
        long_call = lambda: shaper.shape_trajectory(x, modes)  # noqa: E731
    else:
        service = runtime.WeightingService(TS, 0.0)
        long_call = lambda: service.profile(3_000_000, 1.0, 10_000.0, 8.0, 0.25)  # noqa: E731

    during = counts_during(long_call)
    assert during > 1000, during
