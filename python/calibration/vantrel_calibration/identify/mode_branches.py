"""From the modes of single recordings to the arm's modes as they move with
the pose, and the modes each axis is shaped for.

A step of one axis sets several of the arm's modes ringing (the joints share
their modes), and each recording sees only those its axis excites. At each
pose the modes of all its recordings are gathered into one list of the
arm's modes, lowest frequency first: the rank of a mode in that list is its
identity from pose to pose, since frequencies move continuously with the
pose and their order changes only where two cross. Each axis is then shaped
for the ranks that hold the most of its response, the same ranks at every
pose, so that the network's modes follow branches of the arm rather than
jump between them.
"""

from collections import Counter
from dataclasses import dataclass
import functools
import itertools

import numpy as np

# Modes of two recordings closer than this (relative) are one mode of the
# arm: identification puts a mode within a few tenths of a percent, and two
# real modes this close are shaped alike anyway.
DEFAULT_TOLERANCE = 0.01
# An axis is shaped for the ranks holding at least this share of its
# response, averaged over the poses.
DEFAULT_MIN_SHARE = 0.05


@dataclass(frozen=True)
class PoseModes:
    """The arm's modes at one pose, by rank (lowest frequency first); NaN
    where a rank was not seen at this pose. `shares[j, r]` is the share of
    rank r in the response to a step of axis j (0 where axis j's recording
    did not show it, NaN where axis j was not recorded at this pose)."""

    pose_rad: np.ndarray
    frequencies_rad_s: np.ndarray
    damping_ratios: np.ndarray
    shares: np.ndarray


def _gather(identifications, axes, tolerance):
    """The modes of one pose's recordings merged into the arm's modes:
    (frequencies, damping ratios, shares [axes, modes]), lowest first."""
    entries = sorted((mode.frequency_rad_s, mode.damping_ratio, identification.excited_axis, mode.share)
                     for identification in identifications for mode in identification.modes)
    groups = []
    for entry in entries:
        group = groups[-1] if groups else None
        if group is not None and entry[0] <= group[0][0] * (1.0 + tolerance) \
                and entry[2] not in {member[2] for member in group}:
            group.append(entry)
        else:
            groups.append([entry])
    frequencies, damping, shares = [], [], np.zeros((axes, len(groups)))
    recorded = {identification.excited_axis for identification in identifications}
    for r, group in enumerate(groups):
        weights = np.array([member[3] for member in group]) + 1e-12
        frequencies.append(np.exp(np.average(np.log([member[0] for member in group]), weights=weights)))
        damping.append(np.average([member[1] for member in group], weights=weights))
        for _, _, axis, share in group:
            shares[axis, r] += share
    for axis in set(range(axes)) - recorded:
        shares[axis] = np.nan
    return np.array(frequencies), np.array(damping), shares


def _align(frequencies, template):
    """Which rank of `template` each of `frequencies` is, both lowest first:
    the pairing in order that is closest in log frequency, leaving out the
    ranks (or the modes) one has more of. Rank order is kept: an aligned
    pose never swaps two modes."""
    log_f, log_t = np.log(frequencies), np.log(template)
    if len(log_f) <= len(log_t):
        chosen = _combinations(len(log_t), len(log_f))
        ranks = chosen[_first_least(np.abs(log_f[None, :] - log_t[chosen]))]
        return list(range(len(log_f))), ranks.tolist()
    chosen = _combinations(len(log_f), len(log_t))
    rows = chosen[_first_least(np.abs(log_f[chosen] - log_t[None, :]))]
    return rows.tolist(), list(range(len(log_t)))


def _first_least(distances):
    """The first row of `distances` [choices, modes] whose sum is least."""
    return int(np.argmin(distances.sum(axis=1)))


@functools.lru_cache(maxsize=64)
def _combinations(count, chosen):
    """Every choice of `chosen` of `count` indices, in increasing order, as
    rows [choices, chosen] in `itertools.combinations`' order: one array
    indexes them all at once."""
    rows = np.array(list(itertools.combinations(range(count), chosen)), dtype=int).reshape(-1, chosen)
    rows.setflags(write=False)
    return rows


def arm_modes_by_pose(identifications, axes, tolerance=DEFAULT_TOLERANCE):
    """The arm's modes at every pose of `identifications` (grouped by their
    `pose_rad`), all with the same number of ranks: the count most poses
    show. A pose that shows another count is matched, in order, to the
    nearest pose (in joint space) that shows the common one, by frequency;
    its unmatched modes are dropped and its missing ranks are NaN."""
    by_pose = {}
    for identification in identifications:
        by_pose.setdefault(tuple(np.round(identification.pose_rad, 9)), []).append(identification)
    gathered = [(np.array(pose), *_gather(group, axes, tolerance)) for pose, group in by_pose.items()]
    count = Counter(len(g[1]) for g in gathered).most_common(1)[0][0]
    regular = [g for g in gathered if len(g[1]) == count]
    result = []
    for pose, frequencies, damping, shares in gathered:
        if len(frequencies) == count:
            result.append(PoseModes(pose, frequencies, damping, shares))
            continue
        template = min(regular, key=lambda g: np.linalg.norm(g[0] - pose))[1]
        aligned = [np.full(count, np.nan), np.full(count, np.nan), np.zeros((axes, count))]
        unrecorded = np.all(np.isnan(shares), axis=1) if shares.shape[1] else np.ones(axes, dtype=bool)
        aligned[2][unrecorded] = np.nan
        if len(frequencies):
            for row, rank in zip(*_align(frequencies, template)):
                aligned[0][rank], aligned[1][rank] = frequencies[row], damping[row]
                aligned[2][:, rank] = shares[:, row]
        result.append(PoseModes(pose, *aligned))
    return result


def mean_shares(pose_modes):
    """[axes, ranks]: each rank's share of each axis's response, averaged
    over the poses where the axis was recorded."""
    return np.nanmean(np.stack([p.shares for p in pose_modes]), axis=0)


def choose_ranks(pose_modes, max_modes, min_share=DEFAULT_MIN_SHARE):
    """Per axis, the ranks it is shaped for, lowest first: those holding at
    least `min_share` of its response on average, the largest first when
    more than `max_modes` do; at least its largest one."""
    shares = mean_shares(pose_modes)
    chosen = []
    for axis_shares in shares:
        order = np.argsort(-axis_shares, kind="stable")
        ranks = [int(r) for r in order if axis_shares[r] >= min_share][:max_modes] or [int(order[0])]
        chosen.append(sorted(ranks))
    return chosen
