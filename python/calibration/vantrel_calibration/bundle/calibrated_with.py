"""What a bundle's networks were fitted with, as its manifest states it in
`calibrated_with`: the period the arm was commanded at, the payload it
carried, the URDF (with its digest) the features were computed on, and
which of its joints the bundle's columns are, where the others were held
and which link is the tool. `ShaperCore.from_bundle` takes a session's
defaults from it, and a session loads the URDF with those joints held.

The feature geometry (`side_length_m`, `base_height_m`) is left out: it
only places the point the "v_deg" and "r_mm" features are measured from,
and the calibrated bundles read neither.
"""

import os

from ..model.arm_model import urdf_digest


def calibrated_with(urdf_path, sample_times_s=(), payloads_kg=(), urdf_sha256=None, payload_range_kg=None,
                    joint_names=None, selection=None):
    """The manifest's `calibrated_with` object.

    `joint_names` (the URDF's joints the bundle's columns are, in order)
    goes into `urdf.joint_names` when given; `selection` (a
    `joint_selection.JointSelection`) into `urdf.held_joints` and
    `tool_frame` unless it is the default (nothing held, the tool tool0),
    which a session takes without being told.

    `sample_time_s` is stated when every recording was commanded at one
    period (`sample_times_s`, one per recording), `payload_kg` when they all
    carried one payload (`payloads_kg`) and it lies in `payload_range_kg`
    (the bundle's domain, when it states one: a session would refuse
    anything else as its default). `urdf_sha256` is read from the file when
    not given.
    """
    path = os.path.abspath(os.fspath(urdf_path))
    stated = {"urdf": {"path": path, "sha256": urdf_sha256 or urdf_digest(path)}}
    if joint_names is not None:
        stated["urdf"]["joint_names"] = list(joint_names)
    if selection is not None and not selection.is_default:
        if selection.held_joints:
            stated["urdf"]["held_joints"] = {name: float(position) for name, position in
                                             selection.held_joints.items()}
        stated["tool_frame"] = selection.tool_frame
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
