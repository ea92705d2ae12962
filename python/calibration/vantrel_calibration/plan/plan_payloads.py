"""Which payload each pose of a plan is recorded at.

Why two payloads
----------------
Modes cannot tell an arm from one whose every stiffness, damping and mass
is scaled alike: the same frequencies, the same damping ratios, the same
shapes. Only a mass the user knows sets that scale, and one payload's mass
cannot be told from the rest of the arm's. Recorded at one payload, a model
comes out heavier (or lighter) with stiffer (or softer) springs in the same
proportion, and is off at every other payload. Part of the poses recorded
at a second payload (by default the arm bare) sets the scale: the same
modes, shifted by a known mass.

Which poses
-----------
Both payloads should see the whole spread of gravity loads and inertia, so
that neither group alone decides a joint's stiffening or a body's inertia.
`plan_workspace_poses` gives the poses in farthest-point order: each one as
far as can be from those before it, so that every stretch of that order
spreads over the workspace. The second payload takes every k-th pose along
it (every other one for half the poses), and the plan then puts the poses
of one payload before the other's, so that the payload changes once.

Each pose's payload is a number, kg, or NaN: "the plan's own payload",
whatever the arm carries when it is played (every pose of a plan made
without a second payload).
"""

import math
import numbers

import numpy as np

from ..recording.recording import MAX_PAYLOAD_KG

DEFAULT_SECOND_PAYLOAD_SHARE = 0.5


def checked_payloads(payloads_kg, pose_count):
    """`payloads_kg` as [poses] floats, each NaN (the plan's own payload) or
    finite within 0..`MAX_PAYLOAD_KG`; None stays None.

    Raises
    ------
    ValueError
        Naming `payloads_kg`: not numbers, not one per pose, or a payload
        that is negative, infinite or heavier than `MAX_PAYLOAD_KG`.
    """
    if payloads_kg is None:
        return None
    try:
        payloads = np.asarray(payloads_kg, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"payloads_kg must be one number (kg) or NaN per pose; got {payloads_kg!r}") from None
    if payloads.shape != (pose_count,):
        raise ValueError(f"payloads_kg must be one number (kg) or NaN per pose, shape ({pose_count},); got shape "
                         f"{payloads.shape}")
    given = payloads[~np.isnan(payloads)]
    if not np.all((given >= 0.0) & (given <= MAX_PAYLOAD_KG)):
        bad = float(given[~((given >= 0.0) & (given <= MAX_PAYLOAD_KG))][0])
        raise ValueError(f"payloads_kg must be NaN (the plan's own payload) or finite within 0..{MAX_PAYLOAD_KG:g} "
                         f"kg; got {bad}")
    return payloads


def check_second_payload(second_payload_kg, share, count):
    """Refuses, naming the argument, a `second_payload_kg` that is not a
    finite payload within 0..`MAX_PAYLOAD_KG`, or a `share` of `count`
    poses that leaves either payload without a pose; returns how many poses
    the second payload takes (None, without checking the share against it,
    for a `count` of None)."""
    if isinstance(second_payload_kg, bool) or not isinstance(second_payload_kg, numbers.Real) \
            or not 0.0 <= second_payload_kg <= MAX_PAYLOAD_KG:
        raise ValueError(f"second_payload_kg must be a payload within 0..{MAX_PAYLOAD_KG:g} kg; got "
                         f"{second_payload_kg!r}")
    if isinstance(share, bool) or not isinstance(share, numbers.Real) or not 0.0 < share < 1.0:
        raise ValueError(f"second_payload_share must be a fraction of the poses, between 0 and 1; got {share!r}")
    if count is None:
        return None
    taken = int(round(share * count))
    if not 1 <= taken <= count - 1:
        raise ValueError(f"second_payload_share = {share:g} of {count} poses leaves {count - taken} at the plan's "
                         f"payload and {taken} at the second; each needs one at least")
    return taken


def second_payload_order(count, taken):
    """The poses (indices into farthest-point order) of each payload: those
    of the plan's own payload, then the `taken` ones of the second, chosen
    evenly along that order (every other one for half), each group in the
    order it was chosen."""
    marks = np.floor(np.arange(1, count + 1) * taken / count) - np.floor(np.arange(count) * taken / count)
    second = np.flatnonzero(marks > 0)
    first = np.flatnonzero(marks == 0)
    return first, second


def payload_groups(payloads_kg):
    """The plan's poses as runs of one payload, in order: [(payload, first
    pose, last pose)], the payload NaN for the plan's own."""
    groups = []
    for index, payload in enumerate(payloads_kg):
        same = groups and (groups[-1][0] == payload or (math.isnan(groups[-1][0]) and math.isnan(payload)))
        if same:
            groups[-1] = (groups[-1][0], groups[-1][1], index)
        else:
            groups.append((float(payload), index, index))
    return groups


def payload_lines(payloads_kg):
    """What a plan's summary says of its payloads: which poses are played at
    which, and when to change it."""
    lines = []
    for number, (payload, first, last) in enumerate(payload_groups(payloads_kg)):
        poses = f"pose{first:03d}" if first == last else f"pose{first:03d}-pose{last:03d}"
        where = "the payload you calibrate at (simulate: --payload)" if math.isnan(payload) else \
            f"{payload:g} kg at the tool point" + (" (the arm bare)" if payload == 0.0 else "")
        if number == 0:
            lines.append(f"  {poses} ({last - first + 1} poses): {where}")
        else:
            lines.append(f"  then change the payload once: {poses} ({last - first + 1} poses): {where}")
    return lines


__all__ = ["DEFAULT_SECOND_PAYLOAD_SHARE", "check_second_payload", "checked_payloads", "payload_groups",
           "payload_lines", "second_payload_order"]
