"""What a bundle's networks were fitted with, as its manifest states it in
`calibrated_with`: the period the arm was commanded at, the payload it
carried and the URDF (with its digest) the features were computed on.
`ShaperCore.from_bundle` takes a session's defaults from it.

The feature geometry (`side_length_m`, `base_height_m`) is left out: it
only places the point the "v_deg" and "r_mm" features are measured from,
and the calibrated bundles read neither.
"""

import os

from ..model.arm_model import urdf_digest


def calibrated_with(urdf_path, sample_times_s=(), payloads_kg=(), urdf_sha256=None, payload_range_kg=None):
    """The manifest's `calibrated_with` object.

    `sample_time_s` is stated when every recording was commanded at one
    period (`sample_times_s`, one per recording), `payload_kg` when they all
    carried one payload (`payloads_kg`) and it lies in `payload_range_kg`
    (the bundle's domain, when it states one: a session would refuse
    anything else as its default). `urdf_sha256` is read from the file when
    not given.
    """
    path = os.path.abspath(os.fspath(urdf_path))
    stated = {"urdf": {"path": path, "sha256": urdf_sha256 or urdf_digest(path)}}
    periods = {float(t) for t in sample_times_s}
    if len(periods) == 1:
        stated["sample_time_s"] = periods.pop()
    payloads = {float(p) for p in payloads_kg}
    if len(payloads) == 1:
        payload = payloads.pop()
        if payload_range_kg is None or payload_range_kg[0] <= payload <= payload_range_kg[1]:
            stated["payload_kg"] = payload
    return stated


__all__ = ["calibrated_with"]
