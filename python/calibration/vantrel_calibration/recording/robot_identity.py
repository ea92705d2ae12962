"""The robot a file was made for or on: the SHA-256 of its URDF's bytes and
its joints' names, as a plan, a session and a recording store them, and the
refusal of a file made for another robot than the one at hand. The plan's
and the recording's readers both check it, so it lies beneath both."""

import re

# A URDF's SHA-256 as `hashlib` writes it.
_DIGEST = re.compile(r"[0-9a-f]{64}")


def refuse_other_robot(path, stored, robot, against, made="a plan made for", error=ValueError):
    """Refuses the file `path`, `made` another robot (`stored`), than the
    one named `against` (`robot`): an `error` naming both by their joints
    and digests; nothing when the two are the same robot."""
    if robot != stored:
        raise error(f"{path}: {made} another robot (joints {stored['joint_names']}, URDF digest "
                    f"{stored['urdf_sha256'][:12]}...) than {against} (joints {robot['joint_names']}, "
                    f"digest {robot['urdf_sha256'][:12]}...)")


def checked_robot(digest, names, refuse):
    """The robot a file names ({"urdf_sha256", "joint_names"}) from its
    arrays `digest` and `names`; `refuse(reason, key)` makes the error for
    a digest that is not one text of 64 hexadecimal digits (as
    `hashlib.sha256` writes it), or names that are not a list of names."""
    if digest.dtype.kind != "U" or digest.shape != () or not _DIGEST.fullmatch(str(digest)):
        raise refuse("urdf_sha256 must be one text of 64 hexadecimal digits", "urdf_sha256")
    if names.dtype.kind != "U" or names.ndim != 1 or len(names) == 0 or not all(str(n) for n in names):
        raise refuse("joint_names must be a list of names", "joint_names")
    return {"urdf_sha256": str(digest), "joint_names": [str(n) for n in names]}
