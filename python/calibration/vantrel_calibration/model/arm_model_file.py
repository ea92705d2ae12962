"""The arm-model file: an identified `ArmModel` as JSON, with what it refers
to and how it was identified.

One JSON object, every key required (lists in joint order, units in the
names):

============================ ==================================================
key                          value
============================ ==================================================
``format``                   "vantrel_arm_model"
``format_version``           1
``urdf``                     {"path": the URDF (absolute), "sha256": the digest
                             of its bytes, "joint_names": the joints the
                             model moves, "held_joints" (optional): {joint
                             name: position, rad or m}, the URDF's other
                             movable joints (a gripper's), held there, their
                             links riding on the body that carries them;
                             files without it move every joint}
``tool_frame``               the link of the tool point ("tool0", or any link
                             of the URDF)
``joints``                   {"stiffness_nm_rad", "hardening_rad2",
                             "damping_nms_rad"}: K, c and D of each joint's
                             spring τ = K (δ + c δ³) and damper
``bodies``                   {"mass_scale": per joint's moving body, on the
                             URDF's mass; "com_offset_m" [joints][3]: its
                             centre of mass moved, in its joint's frame;
                             "inertia_scale" [joints][3]: its inertia about
                             the centre of mass scaled along those axes
                             (S I S, S = diag √scale); "added_mass_kg",
                             "added_mass_offset_m": a point mass on the tool
                             frame, the undeclared sensor and bracket}
``payload_range_kg``         [lower, upper]: the payloads the model is vouched
                             for; a bundle from it covers no other
``identified_payloads_kg``   the payloads of the recordings it was fitted to
``poses_rad``                the poses it was identified from, [poses][joints]
``structure``                {"name", "free": the parameter groups fitted,
                             "held_out_errors": {structure name: error},
                             "chosen_by": how}
``standard_deviations``      the parameters' standard deviations, the keys of
                             ``joints`` and ``bodies`` (null where fixed)
``fit``                      {"frequency_error_median", "frequency_error_max":
                             relative, of the identified modes against the
                             model's; "modes": [[pose, axis, rank, measured
                             rad/s, model rad/s, share], ...]}
``created``                  {"by", "on"}
``default_payload_kg``       optional: the payload, kg, within
                             ``payload_range_kg``, that a caller who states
                             none gets (the feedforward, the model check,
                             the model's modes); without it the payload must
                             be stated. Files written before it stay readable
``effects``                  optional: what the joints do beyond spring and
                             damper, at least one of
                             "servo": {"bandwidth_hz", "damping_ratio",
                             "rotor_inertia_kgm2", "integral_ratio"}: a
                             position loop on each motor (ρ = 0: PD);
                             "friction": {"coulomb_nm", "viscous_nms_rad",
                             "sign_velocity_rad_s" (one number)}: b q̇ +
                             F_c tanh(q̇ / v_s) on each link, and
                             optionally "coulomb_nm_per_kg": F_c's growth
                             per kg of payload (F_c + m × it at m kg;
                             without it F_c at every payload, as files
                             before it);
                             "soft_zone": {"ratio", "width_rad"}: a spring
                             soft about zero stretch (see `JointEffects`).
                             Each member present holds every one of its
                             keys. Without it: none, as files before it
============================ ==================================================

Reading refuses, naming the file: what is not a regular file of at most
`MAX_FILE_BYTES` (a FIFO or a device is never opened), not JSON or not
whole, starts with a byte-order mark, nests deeper than `MAX_DEPTH`, holds
a key twice in one object or a text that is not Unicode (a lone
surrogate); another format or version (`format_version` the integer 1, not
1.0); a missing or unknown key, a value of the wrong type, shape or range
(`BOUNDS`: what a real arm can have), and a URDF other than the one the
model was identified with (another digest, or other joint names), or one
that is not a regular file of at most `MAX_URDF_BYTES`; a held joint that
is also in ``joint_names``, is not a movable joint of the URDF or lies
outside its limits (key ``urdf.held_joints``), and a ``tool_frame`` that is
not a link of the URDF. The C++ reader
(`vantrel::util::ReadArmModelFile`) reads alike: the table of files in
``tests/arm_model_files`` holds both readers to the same verdicts.
"""

import datetime
import json
import math
import os

import numpy as np

from .arm_model import MAX_URDF_BYTES, TOOL_FRAME, ArmModel, RobotSelectionError, robot_model, urdf_digest
from ..recording.file_checks import file_path, open_regular_file, write_atomically
from .joint_effects import JointEffects

FORMAT = "vantrel_arm_model"
FORMAT_VERSION = 1
# An arm-model file is a few kilobytes per pose; anything far larger is not one.
MAX_FILE_BYTES = 16 * 1024 * 1024
# Objects and lists nested deeper than this are refused (a model's own nest
# four deep), as the C++ reader refuses them.
MAX_DEPTH = 64
# The range of every value of a parameter, both ends included, by the
# file's key: what a real arm can have, so that nothing accepted drives the
# inverse, the modes or the simulation to overflow. The same rows as the C++
# reader's `kArmModelBounds`; a new parameter is one row in each.
BOUNDS = {
    "joints.stiffness_nm_rad": (1.0, 1e7),
    "joints.hardening_rad2": (0.0, 1e6),
    "joints.damping_nms_rad": (0.0, 1e5),
    "bodies.mass_scale": (0.1, 10.0),
    "bodies.com_offset_m": (-1.0, 1.0),
    "bodies.inertia_scale": (0.01, 100.0),
    "bodies.added_mass_kg": (0.0, 100.0),
    "bodies.added_mass_offset_m": (-1.0, 1.0),
    "payload_range_kg": (0.0, 1000.0),
    "default_payload_kg": (0.0, 1000.0),
    "poses_rad": (-100.0, 100.0),
    # Servos of 1–1000 Hz (drives close their position loop at tens of Hz),
    # rotors seen through the gear, ρ within the arm's own [0, 1].
    "effects.servo.bandwidth_hz": (1.0, 1000.0),
    "effects.servo.damping_ratio": (0.05, 5.0),
    "effects.servo.rotor_inertia_kgm2": (1e-6, 1e4),
    "effects.servo.integral_ratio": (0.0, 1.0),
    # Viscous friction within the damper's range; a smooth sign that turns
    # over between 10 µrad/s and 1 rad/s.
    "effects.friction.coulomb_nm": (0.0, 1e4),
    "effects.friction.coulomb_nm_per_kg": (0.0, 1e3),
    "effects.friction.viscous_nms_rad": (0.0, 1e5),
    "effects.friction.sign_velocity_rad_s": (1e-5, 1.0),
    # At least a hundredth of the stiffness at zero stretch, over backlash's
    # milliradians (at most 0.1 rad).
    "effects.soft_zone.ratio": (0.01, 1.0),
    "effects.soft_zone.width_rad": (1e-6, 0.1),
}
_KEYS = ("format", "format_version", "urdf", "tool_frame", "joints", "bodies", "payload_range_kg",
         "identified_payloads_kg", "poses_rad", "structure", "standard_deviations", "fit", "created")
# Keys a file may leave out: files written before them stay readable.
_OPTIONAL_KEYS = ("default_payload_kg", "effects")
# The members of `effects`, each key with the `JointEffects` field it fills.
_EFFECT_KEYS = {
    "servo": {"bandwidth_hz": "servo_bandwidth_hz", "damping_ratio": "servo_damping_ratio",
              "rotor_inertia_kgm2": "rotor_inertia_kgm2", "integral_ratio": "servo_integral_ratio"},
    "friction": {"coulomb_nm": "coulomb_nm", "viscous_nms_rad": "viscous_nms_rad",
                 "sign_velocity_rad_s": "sign_velocity_rad_s"},
    "soft_zone": {"ratio": "soft_zone_ratio", "width_rad": "soft_zone_width_rad"},
}
# Keys of an `effects` member it may leave out, with the field each fills.
_OPTIONAL_EFFECT_KEYS = {"friction": {"coulomb_nm_per_kg": "coulomb_nm_per_kg"}}
# A `JointEffects` field's key in the file.
_EFFECT_FILE_KEYS = {field: f"effects.{member}.{key}" for members in (_EFFECT_KEYS, _OPTIONAL_EFFECT_KEYS)
                     for member, keys in members.items() for key, field in keys.items()}
_JOINT_KEYS = ("stiffness_nm_rad", "hardening_rad2", "damping_nms_rad")
_BODY_KEYS = ("mass_scale", "com_offset_m", "inertia_scale", "added_mass_kg", "added_mass_offset_m")


class ArmModelFileError(ValueError):
    """An arm-model file that cannot be used; the message starts with the
    file and names the key."""

    def __init__(self, path, reason, key=None):
        self.path = os.fspath(path)
        self.key = key
        super().__init__(f"{self.path}: {reason}")


def joint_names(urdf_path, held_joints=None):
    """The URDF's movable joints but those `held_joints` holds ({name:
    position}), in the model's order."""
    model, _ = robot_model(os.fspath(urdf_path), held_joints)
    return [model.names[j] for j in range(1, model.njoints)]


def document_robot(document):
    """The robot an arm-model file's object (as `read_arm_model` returns it)
    was identified on, as a plan names one (`plan_file.plan_robot`):
    {"urdf_sha256", "joint_names"}, with "held_joints" and "tool_frame"
    where it holds joints still or its tool is another link than tool0."""
    robot = {"urdf_sha256": str(document["urdf"]["sha256"]), "joint_names": list(document["urdf"]["joint_names"])}
    held = document["urdf"].get("held_joints", {})
    if held or document["tool_frame"] != TOOL_FRAME:
        robot.update(held_joints={name: float(held[name]) for name in sorted(held)},
                     tool_frame=document["tool_frame"])
    return robot


def arm_model_document(model, payload_range_kg, identified_payloads_kg, poses_rad, structure,
                       standard_deviations, fit, default_payload_kg=None):
    """The arm-model file's object (see the module's text) for `model`;
    with `default_payload_kg`, the payload a caller who states none gets."""
    names = joint_names(model.urdf_path, model.held_joints)

    def listed(value):
        return None if value is None else np.asarray(value, dtype=float).tolist()

    deviations = {key: listed(standard_deviations.get(key)) for key in _JOINT_KEYS + _BODY_KEYS
                  if key != "added_mass_offset_m"}
    sections = model_sections(model)
    document = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "urdf": {"path": os.path.abspath(model.urdf_path),
                 "sha256": model.urdf_sha256 or urdf_digest(model.urdf_path), "joint_names": names},
        "tool_frame": model.tool_frame,
        "joints": sections["joints"],
        "bodies": sections["bodies"],
        "payload_range_kg": listed(payload_range_kg),
        "identified_payloads_kg": listed(identified_payloads_kg),
        "poses_rad": [listed(pose) for pose in np.atleast_2d(poses_rad)],
        "structure": structure,
        "standard_deviations": deviations,
        "fit": fit,
        "created": {"by": "vantrel_calibration", "on": datetime.date.today().isoformat()},
    }
    if model.held_joints:
        document["urdf"]["held_joints"] = dict(model.held_joints)
    if default_payload_kg is not None:
        document["default_payload_kg"] = float(default_payload_kg)
    if "effects" in sections:
        document["effects"] = sections["effects"]
    return document


def model_sections(model):
    """The file's ``joints``, ``bodies`` and, where `model` has effects,
    ``effects`` objects of `model`, by key."""
    def listed(value):
        return None if value is None else np.asarray(value, dtype=float).tolist()

    sections = {
        "joints": {"stiffness_nm_rad": listed(model.stiffness_nm_rad), "hardening_rad2": listed(model.hardening_rad2),
                   "damping_nms_rad": listed(model.damping_nms_rad)},
        "bodies": {"mass_scale": listed(model.mass_scale), "com_offset_m": listed(model.com_offset_m),
                   "inertia_scale": listed(model.inertia_scale), "added_mass_kg": float(model.added_mass_kg),
                   "added_mass_offset_m": listed(model.added_mass_offset_m)}}
    if model.effects is not None:
        fields = model.effects.fields()
        sections["effects"] = {
            member: {key: float(fields[field]) if key == "sign_velocity_rad_s" else listed(fields[field])
                     for key, field in {**keys, **_OPTIONAL_EFFECT_KEYS.get(member, {})}.items() if field in fields}
            for member, keys in _EFFECT_KEYS.items() if next(iter(keys.values())) in fields}
    return sections


def arm_model_text(path, document):
    """The text of an arm-model file, after checking the object as
    `read_arm_model` would (`path` names it in errors)."""
    _check(os.fspath(path), document, check_urdf=False)
    return json.dumps(document, indent=1) + "\n"


def write_arm_model(path, document):
    """Writes an arm-model object (`arm_model_document`) to `path` after
    checking it as `read_arm_model` would; the file appears whole or not at
    all, with the permissions a new file gets under the umask. An existing
    path that is not a regular file is refused: an existing regular file
    (or the one a symbolic link there points to) is replaced; a folder,
    FIFO, device, socket or dangling link never is. `ValueError` for a
    `path` that is not a path."""
    path = file_path(path)
    if os.path.lexists(path) and not os.path.isfile(path):
        raise ArmModelFileError(path, "exists and is not a regular file: not replaced")
    text = arm_model_text(path, document)
    write_atomically(path, lambda stream: stream.write(text.encode("utf-8")),
                     lambda reason: ArmModelFileError(path, f"exists and is not a regular file: not replaced ({reason})"))
    return path


def read_arm_model(path, urdf_path=None):
    """The `ArmModel` of an arm-model file, and the file's object.

    `urdf_path` (default the file's own) must be the URDF the model was
    identified with: its digest and joint names are compared.

    Raises
    ------
    ArmModelFileError
        See the module's text. `ValueError` for a `path` that is not a
        path.
    """
    path = file_path(path)
    try:
        status = os.stat(path)
    except OSError as error:
        raise ArmModelFileError(path, f"cannot be read ({error.strerror})") from None
    if not os.path.isfile(path):
        raise ArmModelFileError(path, "is not a regular file")
    if status.st_size > MAX_FILE_BYTES:
        raise ArmModelFileError(path, f"holds {status.st_size} bytes, more than an arm model's {MAX_FILE_BYTES}")
    # Opened without blocking and checked again: the path may have become a
    # FIFO or grown since it was looked at.
    with open_regular_file(path, MAX_FILE_BYTES, lambda reason: ArmModelFileError(path, reason),
                           "an arm model's") as stream:
        text = stream.read(MAX_FILE_BYTES + 1)
    if text.startswith(b"\xef\xbb\xbf"):
        raise ArmModelFileError(path, "is not a whole JSON arm model (it starts with a byte-order mark)")
    try:
        document = json.loads(text.decode("utf-8"), parse_constant=_refuse_constant,
                              object_pairs_hook=_refuse_duplicate_keys)
        _check_texts(document, 1)
    except (UnicodeDecodeError, json.JSONDecodeError, ValueError) as error:
        raise ArmModelFileError(path, f"is not a whole JSON arm model ({error})") from None
    except RecursionError:
        raise ArmModelFileError(path, "is not a whole JSON arm model (nested deeper than a reader follows)") from None
    model = _check(path, document, check_urdf=True, urdf_path=urdf_path)
    return model, document


def _refuse_constant(name):
    raise ValueError(f"{name} is not a number JSON allows")


def _refuse_duplicate_keys(pairs):
    # json keeps the last of two equal keys; a file that says a thing twice
    # is refused instead.
    document = {}
    for key, value in pairs:
        if key in document:
            raise ValueError(f"duplicate object key '{key}'")
        document[key] = value
    return document


def _check_texts(value, depth):
    """Refuses nesting deeper than `MAX_DEPTH` and texts that are not
    Unicode: JSON's escapes can write half of a surrogate pair, which no
    UTF-8 reader (the C++ one) accepts."""
    if isinstance(value, (dict, list)):
        if depth > MAX_DEPTH:
            raise ValueError(f"nested deeper than {MAX_DEPTH} levels")
        items = value.items() if isinstance(value, dict) else ((None, v) for v in value)
        for key, item in items:
            for text in (key, item):
                if isinstance(text, str):
                    try:
                        text.encode("utf-8")
                    except UnicodeEncodeError:
                        raise ValueError("a text holds half of a surrogate pair") from None
            _check_texts(item, depth + 1)


def _check(path, document, check_urdf, urdf_path=None):
    if not isinstance(document, dict):
        raise ArmModelFileError(path, "is not a JSON object")
    for key in _KEYS:
        if key not in document:
            raise ArmModelFileError(path, f"missing key '{key}'", key)
    unknown = sorted(set(document) - set(_KEYS) - set(_OPTIONAL_KEYS))
    if unknown:
        raise ArmModelFileError(path, f"unknown key '{unknown[0]}'", unknown[0])
    if document["format"] != FORMAT:
        raise ArmModelFileError(path, f"format is not '{FORMAT}'", "format")
    if type(document["format_version"]) is not int or document["format_version"] != FORMAT_VERSION:
        raise ArmModelFileError(path, f"format_version {document['format_version']!r} is not supported (this reader "
                                      f"reads {FORMAT_VERSION})", "format_version")
    urdf = _object(path, document, "urdf", ("path", "sha256", "joint_names"), optional=("held_joints",))
    names = urdf["joint_names"]
    if not isinstance(names, list) or not names or not all(isinstance(n, str) and n for n in names):
        raise ArmModelFileError(path, "urdf.joint_names must be a list of names", "urdf.joint_names")
    if not isinstance(urdf["path"], str) or not urdf["path"] or not isinstance(urdf["sha256"], str):
        raise ArmModelFileError(path, "urdf.path and urdf.sha256 must be texts", "urdf")
    held = _held_joints(path, urdf, names)
    tool_frame = document["tool_frame"]
    if not isinstance(tool_frame, str) or not tool_frame:
        raise ArmModelFileError(path, "tool_frame must be the name of a link of the URDF", "tool_frame")
    n = len(names)
    joints = _object(path, document, "joints", _JOINT_KEYS)
    bodies = _object(path, document, "bodies", _BODY_KEYS)
    values = {key: _numbers(path, joints[key], f"joints.{key}", n) for key in _JOINT_KEYS}
    values["mass_scale"] = _numbers(path, bodies["mass_scale"], "bodies.mass_scale", n)
    for key in ("com_offset_m", "inertia_scale"):
        rows = bodies[key]
        if not isinstance(rows, list) or len(rows) != n:
            raise ArmModelFileError(path, f"bodies.{key} must be a list of {n} lists of 3 finite numbers",
                                    f"bodies.{key}")
        values[key] = np.array([_numbers(path, row, f"bodies.{key}", 3) for row in rows])
    values["added_mass_kg"] = _numbers(path, bodies["added_mass_kg"], "bodies.added_mass_kg", None)
    values["added_mass_offset_m"] = _numbers(path, bodies["added_mass_offset_m"], "bodies.added_mass_offset_m", 3)
    payload_range = _numbers(path, document["payload_range_kg"], "payload_range_kg", 2)
    if not 0.0 <= payload_range[0] <= payload_range[1]:
        raise ArmModelFileError(path, f"payload_range_kg must be [lower, upper] with 0 <= lower <= upper; got "
                                      f"{payload_range.tolist()}", "payload_range_kg")
    values["payload_range_kg"] = payload_range
    if "default_payload_kg" in document:
        values["default_payload_kg"] = _numbers(path, document["default_payload_kg"], "default_payload_kg", None)
    effects = _effects(path, document, n) if "effects" in document else None
    if effects is not None:
        values.update({_EFFECT_FILE_KEYS[field].split(".")[-1]: value for field, value in effects.items()})
    poses = document["poses_rad"]
    if not isinstance(poses, list) or not poses:
        raise ArmModelFileError(path, "poses_rad must be a list of poses", "poses_rad")
    values["poses_rad"] = np.array([_numbers(path, pose, f"poses_rad[{k}]", n) for k, pose in enumerate(poses)])
    try:
        model = ArmModel(urdf["path"] if urdf_path is None else os.fspath(urdf_path),
                         stiffness_nm_rad=values["stiffness_nm_rad"], damping_nms_rad=values["damping_nms_rad"],
                         hardening_rad2=values["hardening_rad2"], mass_scale=values["mass_scale"],
                         inertia_scale=values["inertia_scale"], com_offset_m=values["com_offset_m"],
                         added_mass_kg=float(values["added_mass_kg"]),
                         added_mass_offset_m=values["added_mass_offset_m"], urdf_sha256=urdf["sha256"],
                         effects=None if effects is None else JointEffects(**effects), held_joints=held,
                         tool_frame=tool_frame)
    except ValueError as error:
        # Its messages start with the parameter: named by the file's key.
        name = str(error).split(" ", 1)[0]
        key = _EFFECT_FILE_KEYS.get(name) or next((key for key in BOUNDS if key.split(".")[-1] == name), "joints")
        raise ArmModelFileError(path, str(error), key) from None
    # Every value within what a real arm can have (after the checks above,
    # as the C++ reader checks them).
    for key, (lowest, highest) in BOUNDS.items():
        if key.split(".")[-1] not in values:
            continue
        value = np.asarray(values[key.split(".")[-1]])
        if not (np.all(value >= lowest) and np.all(value <= highest)):
            outside = value[(value < lowest) | (value > highest)].flat[0]
            raise ArmModelFileError(path, f"{key.split('.')[-1]} must lie in [{lowest:g}, {highest:g}]; got "
                                          f"{outside:g}", key)
    default = values.get("default_payload_kg")
    if default is not None and not payload_range[0] <= default <= payload_range[1]:
        raise ArmModelFileError(path, f"default_payload_kg must lie within payload_range_kg [{payload_range[0]:g}, "
                                      f"{payload_range[1]:g}]; got {default:g}", "default_payload_kg")
    if check_urdf:
        _check_urdf(path, model, names)
    return model


def _check_urdf(path, model, names):
    try:
        digest = urdf_digest(model.urdf_path)
    except (OSError, ValueError) as error:
        # A FIFO or a device would block the digest, or never end it: never
        # opened; a file larger than a URDF is never read.
        reason = error.strerror if isinstance(error, OSError) else str(error).split(": ", 1)[-1]
        raise ArmModelFileError(path, f"refers to the URDF {model.urdf_path}, which cannot be read "
                                      f"({reason})", "urdf.path") from None
    if digest != model.urdf_sha256:
        raise ArmModelFileError(path, f"was identified with another URDF than {model.urdf_path} (its digest "
                                      f"differs)", "urdf.sha256")
    # The held joints and the tool as the model's robot checks them, named
    # by the file's keys; the joints left to move must be the file's.
    try:
        robot, _ = robot_model(model.urdf_path, model.held_joints, model.tool_frame)
    except RobotSelectionError as error:
        raise ArmModelFileError(path, str(error), {"held_joints": "urdf.held_joints"}.get(error.argument,
                                                                                          error.argument)) from None
    found = [robot.names[j] for j in range(1, robot.njoints)]
    if found != names:
        raise ArmModelFileError(path, f"names the joints {names}, the URDF {model.urdf_path} {found}",
                                "urdf.joint_names")


def _effects(path, document, n):
    """The `JointEffects` fields of the file's `effects`, read and shaped
    (their values checked by `JointEffects` and `BOUNDS`)."""
    effects = document["effects"]
    if not isinstance(effects, dict) or not effects:
        raise ArmModelFileError(path, "effects must be an object of at least one of 'servo', 'friction', "
                                      "'soft_zone'", "effects")
    unknown = sorted(set(effects) - set(_EFFECT_KEYS))
    if unknown:
        raise ArmModelFileError(path, f"unknown key 'effects.{unknown[0]}'", f"effects.{unknown[0]}")
    fields = {}
    for member, keys in _EFFECT_KEYS.items():
        if member not in effects:
            continue
        optional = _OPTIONAL_EFFECT_KEYS.get(member, {})
        values = _object(path, effects, member, tuple(keys), prefix="effects.", optional=tuple(optional))
        for key, field in {**keys, **optional}.items():
            if key not in values:
                continue
            length = None if key == "sign_velocity_rad_s" else n
            fields[field] = _numbers(path, values[key], f"effects.{member}.{key}", length)
    return fields


def _held_joints(path, urdf, names):
    """The file's optional `urdf.held_joints`, {name: position}: finite
    positions, none of them a joint the model calibrates (whether each is a
    joint of the URDF, within its limits, is checked with the URDF)."""
    if "held_joints" not in urdf:
        return {}
    held = urdf["held_joints"]
    if not isinstance(held, dict) or not held:
        raise ArmModelFileError(path, "urdf.held_joints must be an object of at least one joint name and its position",
                                "urdf.held_joints")
    for name in sorted(held):
        if not _finite_number(held[name]):
            raise ArmModelFileError(path, f"urdf.held_joints.{name} must be a finite number", "urdf.held_joints")
        if name in names:
            raise ArmModelFileError(path, f"urdf.held_joints holds '{name}', which urdf.joint_names calibrates",
                                    "urdf.held_joints")
    return {name: float(held[name]) for name in held}


def _object(path, document, key, keys, prefix="", optional=()):
    value = document[key]
    key = prefix + key
    if not isinstance(value, dict):
        raise ArmModelFileError(path, f"{key} must be an object", key)
    for member in keys:
        if member not in value:
            raise ArmModelFileError(path, f"missing key '{key}.{member}'", f"{key}.{member}")
    unknown = sorted(set(value) - set(keys) - set(optional))
    if unknown:
        raise ArmModelFileError(path, f"unknown key '{key}.{unknown[0]}'", f"{key}.{unknown[0]}")
    return value


def _numbers(path, value, key, length):
    """A finite number (`length` None) or a list of `length` of them."""
    if length is None:
        ok = _finite_number(value)
        if not ok:
            raise ArmModelFileError(path, f"{key} must be a finite number", key)
        return float(value)
    if not isinstance(value, list) or len(value) != length or not all(_finite_number(v) for v in value):
        raise ArmModelFileError(path, f"{key} must be a list of {length} finite numbers", key)
    return np.array(value, dtype=float)


def _finite_number(value):
    """Whether `value` is a JSON number that is finite as a float: an
    integer of 400 digits is not, nor is 1e400."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(float(value))
    except OverflowError:
        return False
