"""The arm-model file: what is written reads back as the same model, and a
broken file, or one of another robot, is refused naming the file and key."""

import json
import os
import shutil

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel, urdf_digest
from vantrel_calibration.model.arm_model_file import (MAX_FILE_BYTES, ArmModelFileError, arm_model_document,
                                                      read_arm_model, write_arm_model)

POSES = np.array([[-0.8, -1.9, 1.9, -1.6, -1.57, 0.0], [0.3, -0.6, 1.1, -2.4, 1.2, 0.4]])


def model(urdf=None):
    return ArmModel(urdf or vc.example_ur5_urdf(), [710.0, 1390, 805, 598, 1003, 99], [1.9, 4.4, 2.1, 1.0, 1.3, 0.1],
                    hardening_rad2=[0, 35, 60, 0, 0, 0], mass_scale=[1, 0.9, 1.1, 1, 1, 1.05],
                    inertia_scale=[1.1, 1, 0.95, 1, 1, 1], com_offset_m=np.full((6, 3), 0.002), added_mass_kg=0.05, added_mass_offset_m=[0.05, 0, 0])


def document(arm=None):
    arm = arm or model()
    return arm_model_document(arm, [0.0, 3.0], [1.5], POSES,
                              {"name": "load-stiffening springs, corrected bodies", "free": ["stiffness"],
                               "held_out_errors": {}, "chosen_by": "test"},
                              {"stiffness_nm_rad": np.ones(6)}, {"frequency_error_median": 0.001,
                                                                 "frequency_error_max": 0.004, "modes": []})


def test_a_written_model_reads_back_and_gives_the_same_modes(tmp_path):
    path = tmp_path / "arm_model.json"
    write_arm_model(path, document())
    read, stored = read_arm_model(path)
    np.testing.assert_array_equal(read.modes(POSES, 1.0).frequencies_rad_s, model().modes(POSES, 1.0).frequencies_rad_s)
    assert stored["payload_range_kg"] == [0.0, 3.0]
    assert stored["standard_deviations"]["stiffness_nm_rad"] == [1.0] * 6
    assert stored["standard_deviations"]["hardening_rad2"] is None
    assert os.listdir(tmp_path) == ["arm_model.json"]


EFFECTS = {
    "servo": vc.JointEffects(servo_bandwidth_hz=[30, 30, 30, 35, 35, 40], servo_damping_ratio=[0.7] * 6,
                             rotor_inertia_kgm2=[0.2, 0.4, 0.22, 0.12, 0.2, 0.016],
                             servo_integral_ratio=[0, 0, 0, 0.05, 0.05, 0]),
    "friction": vc.JointEffects(coulomb_nm=[0.3, 1.2, 0.5, 0.05, 0.02, 0.01], viscous_nms_rad=[0.05] * 6,
                                sign_velocity_rad_s=2e-3),
    "all": vc.JointEffects(servo_bandwidth_hz=[30] * 6, servo_damping_ratio=[0.7] * 6, rotor_inertia_kgm2=[0.2] * 6,
                           servo_integral_ratio=[0] * 6, coulomb_nm=[0.3] * 6, viscous_nms_rad=[0.05] * 6,
                           soft_zone_ratio=[0.4] * 6, soft_zone_width_rad=[0.002] * 6),
    "friction_growing": vc.JointEffects(coulomb_nm=[0.3, 1.2, 0.5, 0.05, 0.02, 0.01], viscous_nms_rad=[0.05] * 6,
                                        coulomb_nm_per_kg=[0.0, 0.2, 0.1, 0.0, 0.0, 0.0]),
}


@pytest.mark.parametrize("name", sorted(EFFECTS))
def test_a_model_with_effects_reads_back_with_them(tmp_path, name):
    """The fault: an effect dropped or a field crossed on the way through
    the file (a model whose servo or friction vanished on reading would give
    commands for another arm); a model without them writes no `effects`."""
    effects = EFFECTS[name]
    path = tmp_path / "arm_model.json"
    write_arm_model(path, document(model().with_parameters(effects=effects)))
    read, stored = read_arm_model(path)
    assert read.effects is not None
    assert read.effects.fields().keys() == effects.fields().keys()
    for field, value in effects.fields().items():
        np.testing.assert_array_equal(getattr(read.effects, field), value, err_msg=field)
    assert set(stored["effects"]) == {"all": {"servo", "friction", "soft_zone"},
                                      "friction_growing": {"friction"}}.get(name, {name})
    write_arm_model(path, document())
    assert read_arm_model(path)[0].effects is None
    assert "effects" not in read_arm_model(path)[1]


@pytest.mark.parametrize("arguments, message", [
    ({"coulomb_nm": [0.1] * 6}, "viscous_nms_rad must be given with coulomb_nm"),
    ({"soft_zone_ratio": [0.4] * 6, "soft_zone_width_rad": [0.0] * 6}, "soft_zone_width_rad must hold"),
    ({"servo_bandwidth_hz": [30] * 6, "servo_damping_ratio": [0.7] * 6, "rotor_inertia_kgm2": [0.2] * 6,
      "servo_integral_ratio": [1.5] * 6}, "servo_integral_ratio must hold"),
    ({"coulomb_nm": [0.1] * 6, "viscous_nms_rad": [0.0] * 5}, "viscous_nms_rad must hold"),
    ({"coulomb_nm": [0.1] * 6, "viscous_nms_rad": [0.0] * 6, "sign_velocity_rad_s": 0.0}, "sign_velocity_rad_s"),
    ({}, "at least one effect"),
    ({"soft_zone_ratio": [0.4] * 6, "soft_zone_width_rad": [0.002] * 6, "coulomb_nm_per_kg": [0.1] * 6},
     "coulomb_nm_per_kg needs coulomb_nm"),
    ({"coulomb_nm": [0.1] * 6, "viscous_nms_rad": [0.0] * 6, "coulomb_nm_per_kg": [-0.1] * 6},
     "coulomb_nm_per_kg must hold"),
])
def test_joint_effects_refuse_what_no_arm_has_naming_the_field(arguments, message):
    """The fault: half an effect, or a value the simulated arm refuses,
    accepted here and failing later far from its cause."""
    with pytest.raises(ValueError, match=message):
        vc.JointEffects(**arguments)


def test_joint_effects_give_the_simulated_arms_keywords():
    """The fault: a field passed under its own name where the arm names it
    otherwise (the smooth sign's velocity), or a missing effect passed as
    None."""
    arguments = EFFECTS["friction"].arguments()
    assert set(arguments) == {"coulomb_nm", "viscous_nms_rad", "coulomb_velocity_rad_s"}
    assert arguments["coulomb_velocity_rad_s"] == 2e-3
    with pytest.raises(ValueError, match="effects must hold 6 values"):
        model().with_parameters(effects=vc.JointEffects(soft_zone_ratio=[0.4] * 5, soft_zone_width_rad=[0.002] * 5))


def test_friction_growing_with_the_payload_is_the_arm_s_at_the_payload_stated():
    """The fault: the growth passed to an arm that does not take it, or
    the arm built at no payload where one is carried (a bare arm's friction
    on a loaded one): the arm's keywords hold F_c + m F_1, and none are
    given without the payload."""
    effects = EFFECTS["friction_growing"]
    arguments = effects.arguments(2.5)
    assert set(arguments) == {"coulomb_nm", "viscous_nms_rad", "coulomb_velocity_rad_s"}
    np.testing.assert_allclose(arguments["coulomb_nm"], [0.3, 1.7, 0.75, 0.05, 0.02, 0.01], rtol=0, atol=1e-15)
    with pytest.raises(ValueError, match="payload_kg must be given"):
        effects.arguments()
    # Effects without a growth are the same at every payload, to the bit.
    assert EFFECTS["friction"].at_payload(3.0) is EFFECTS["friction"]


def test_it_follows_the_umask(tmp_path):
    umask = os.umask(0o022)
    try:
        write_arm_model(tmp_path / "arm_model.json", document())
    finally:
        os.umask(umask)
    assert (tmp_path / "arm_model.json").stat().st_mode & 0o777 == 0o644


def edited(path, change):
    value = document()
    change(value)
    path.write_text(json.dumps(value))
    return path


def set_in(keys, value):
    def change(document):
        target = document
        for key in keys[:-1]:
            target = target[key]
        target[keys[-1]] = value
    return change


def drop(*keys):
    def change(document):
        target = document
        for key in keys[:-1]:
            target = target[key]
        del target[keys[-1]]
    return change


@pytest.mark.parametrize("change, key, message", [
    (drop("joints"), "joints", "missing key 'joints'"),
    (drop("bodies", "mass_scale"), "bodies.mass_scale", "missing key 'bodies.mass_scale'"),
    (set_in(["extra"], 1), "extra", "unknown key 'extra'"),
    (set_in(["format"], "vantrel_arm_recording"), "format", "format is not 'vantrel_arm_model'"),
    (set_in(["format_version"], 2), "format_version", "format_version 2 is not supported"),
    (set_in(["joints", "stiffness_nm_rad"], [1.0] * 5), "joints.stiffness_nm_rad",
     "joints.stiffness_nm_rad must be a list of 6 finite numbers"),
    (set_in(["joints", "damping_nms_rad"], [1.0] * 5 + ["x"]), "joints.damping_nms_rad", "must be a list of 6"),
    (set_in(["joints", "stiffness_nm_rad"], [-1.0] * 6), "joints.stiffness_nm_rad",
     "stiffness_nm_rad must hold 6 finite values > 0"),
    (set_in(["payload_range_kg"], [3.0, 1.0]), "payload_range_kg", "payload_range_kg must be"),
    (set_in(["bodies", "added_mass_kg"], True), "bodies.added_mass_kg", "must be a finite number"),
    (set_in(["bodies", "com_offset_m"], [[0.0] * 3] * 5), "bodies.com_offset_m", "must be a list of 6 lists of 3"),
    (set_in(["bodies", "inertia_scale"], [[1.0] * 2] * 6), "bodies.inertia_scale", "must be a list of 3 finite"),
    (set_in(["poses_rad"], []), "poses_rad", "poses_rad must be a list of poses"),
    (set_in(["urdf", "joint_names"], ["a", "b", "c", "d", "e", "f"]), "urdf.joint_names", "names the joints"),
    (set_in(["urdf", "sha256"], "0" * 64), "urdf.sha256", "was identified with another URDF"),
    (set_in(["urdf", "path"], "/nonexistent/robot.urdf"), "urdf.path", "which cannot be read"),
    # Any link of the URDF may be the tool; the UR5 has no "flange".
    (set_in(["tool_frame"], "flange"), "tool_frame", "tool_frame 'flange' is not a link of the URDF"),
])
def test_refuses_a_broken_or_mislabelled_file(tmp_path, change, key, message):
    path = edited(tmp_path / "arm_model.json", change)
    with pytest.raises(ArmModelFileError, match=message) as raised:
        read_arm_model(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert raised.value.key == key


@pytest.mark.parametrize("content", ["", "{", '{"format": NaN}', "[]", "\xff"])
def test_refuses_what_is_not_a_whole_arm_model(tmp_path, content):
    path = tmp_path / "arm_model.json"
    if content == "{":
        write_arm_model(path, document())
        path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
    else:
        path.write_text(content, encoding="latin-1")
    with pytest.raises(ArmModelFileError) as raised:
        read_arm_model(path)
    assert str(raised.value).startswith(f"{path}: ")


def test_refuses_another_urdf_than_the_one_it_was_identified_with(tmp_path):
    copy = tmp_path / "robot.urdf"
    shutil.copy(vc.example_ur5_urdf(), copy)
    path = tmp_path / "arm_model.json"
    write_arm_model(path, document(model(copy)))
    assert read_arm_model(path, urdf_path=vc.example_ur5_urdf())[0].joint_count == 6  # the same bytes elsewhere
    copy.write_text(copy.read_text().replace('mass value="8.393"', 'mass value="9.0"'))
    with pytest.raises(ArmModelFileError, match="was identified with another URDF"):
        read_arm_model(path)


def test_refuses_what_is_not_a_regular_file(tmp_path):
    with pytest.raises(ArmModelFileError, match="is not a regular file"):
        read_arm_model(tmp_path)
    fifo = tmp_path / "fifo.json"
    os.mkfifo(fifo)
    with pytest.raises(ArmModelFileError, match="is not a regular file"):
        read_arm_model(fifo)
    with pytest.raises(ArmModelFileError, match="exists and is not a regular file"):
        write_arm_model(fifo, document())
    with pytest.raises(ArmModelFileError, match="cannot be read"):
        read_arm_model(tmp_path / "missing.json")



def replaced(old, new):
    """The text of a good file with `old` replaced by `new`."""
    return lambda: json.dumps(document()).replace(old, new)


@pytest.mark.parametrize("text, key, message", [
    # Each raised RecursionError or OverflowError, naming no file.
    (lambda: "[" * 100000 + "]" * 100000, None, "nested deeper than a reader follows"),
    (replaced('"stiffness_nm_rad": [710.0', '"stiffness_nm_rad": [1' + "0" * 400), "joints.stiffness_nm_rad",
     "must be a list of 6 finite numbers"),
    (replaced('"added_mass_kg": 0.05', '"added_mass_kg": ' + "9" * 400), "bodies.added_mass_kg",
     "must be a finite number"),
])
def test_refuses_what_python_cannot_hold_as_a_value_of_the_file(tmp_path, text, key, message):
    path = tmp_path / "arm_model.json"
    path.write_text(text())
    with pytest.raises(ArmModelFileError, match=message) as raised:
        read_arm_model(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert raised.value.key == key


def test_a_urdf_that_is_a_fifo_is_refused_unread(tmp_path):
    fifo = tmp_path / "robot.urdf"
    os.mkfifo(fifo)
    path = edited(tmp_path / "arm_model.json", set_in(["urdf", "path"], str(fifo)))
    with pytest.raises(ArmModelFileError, match="which cannot be read") as raised:
        read_arm_model(path)
    assert raised.value.key == "urdf.path"


SHARED_CASES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "arm_model_files")
with open(os.path.join(SHARED_CASES, "cases.json")) as _stream:
    CASES = json.load(_stream)


def panda_urdf():
    """The Panda as example-robot-data ships it: 7 arm joints, 2 prismatic
    fingers, no tool0."""
    return os.path.join(os.path.dirname(vc.example_ur5_urdf()), "..", "..", "panda_description", "urdf",
                        "panda.urdf")


def shared_case(tmp_path, name, urdf=None):
    """The shared table's file `name`, for `urdf` (default its row's robot:
    the UR5, or the Panda where the row says "urdf": "panda")."""
    urdf = urdf or (panda_urdf() if CASES.get(name, {}).get("urdf") == "panda" else vc.example_ur5_urdf())
    with open(os.path.join(SHARED_CASES, name + ".json"), "rb") as stream:
        text = stream.read()
    text = text.replace(b"@URDF_PATH@", urdf.encode()).replace(b"@URDF_SHA256@", urdf_digest(urdf).encode())
    path = tmp_path / (name + ".json")
    path.write_bytes(text)
    return path


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_shared_table_of_files_reads_as_the_cpp_reader_reads_it(tmp_path, name):
    """The fault: the two readers disagreed (a key twice, read by one with
    the second value; format_version 1.0; a byte-order mark), and nothing
    bounded a stiffness or a scale, so accepted files gave NaN commands."""
    case = CASES[name]
    path = shared_case(tmp_path, name)
    if case["verdict"] == "accepted":
        assert read_arm_model(path)[0].joint_count == len(json.loads(path.read_text())["urdf"]["joint_names"])
        return
    with pytest.raises(ArmModelFileError) as raised:
        read_arm_model(path)
    assert str(raised.value).startswith(f"{path}: ")
    if "key" in case:
        assert raised.value.key == case["key"]


def special_file(tmp_path, kind):
    """A path that is not an arm-model file a reader may read whole."""
    path = tmp_path / f"special-{kind}"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "sparse_gib":
        with open(path, "wb") as stream:
            stream.truncate(1 << 30)
    else:
        return "/dev/zero"
    return str(path)


@pytest.mark.parametrize("kind", ["fifo", "folder", "sparse_gib", "dev_zero"])
@pytest.mark.parametrize("role", ["file", "urdf.path", "urdf_path"])
def test_a_file_that_never_ends_or_never_comes_is_refused_unread(tmp_path, kind, role):
    """The fault: the digest read /dev/zero until memory ran out and a
    1 GiB file whole; a FIFO blocked the reader. Each is refused for what
    it is, not for what a read of it gave (a FIFO opened without blocking
    reads as an empty file, /dev/zero as a bounded run of zeros)."""
    special = special_file(tmp_path, kind)
    path = shared_case(tmp_path, "whole")
    urdf_path = None
    if role == "file":
        path = special
    elif role == "urdf.path":
        document = json.loads(path.read_text())
        document["urdf"]["path"] = special
        path.write_text(json.dumps(document))
    else:
        urdf_path = special
    with pytest.raises(ArmModelFileError) as raised:
        read_arm_model(path, urdf_path=urdf_path)
    assert str(raised.value).startswith(f"{path}: ")
    assert raised.value.key == (None if role == "file" else "urdf.path")
    assert ("bytes, more than" if kind == "sparse_gib" else "is not a regular file") in str(raised.value)


def test_a_whole_model_padded_past_the_size_bound_is_refused_unread(tmp_path):
    """The fault: the file's size unbounded, so that a 1 GiB file was read
    whole (a file of zeros is refused either way, for what it holds; a
    model padded with blanks past the bound is then accepted)."""
    path = shared_case(tmp_path, "whole")
    with open(path, "ab") as stream:
        stream.write(b" " * (MAX_FILE_BYTES + 1 - os.path.getsize(path)))
    with pytest.raises(ArmModelFileError, match=f"^{path}: holds {MAX_FILE_BYTES + 1} bytes, more than an arm "
                                                f"model's {MAX_FILE_BYTES}") as raised:
        read_arm_model(path)
    assert raised.value.key is None


def test_a_bundle_refuses_a_payload_range_below_a_models_that_does_not_start_at_zero(tmp_path):
    """The fault that survived every test: the model's lower payload ignored
    (every model tested was vouched for from 0 kg)."""
    from vantrel_calibration.bundle.model_calibration import bundle_from_arm_model

    path = shared_case(tmp_path, "whole")  # vouched for 0.5 to 3 kg
    with pytest.raises(ValueError, match=r"\[0.2, 1\] kg \(--payload-range\) lies outside"):
        bundle_from_arm_model(path, tmp_path / "bundle", payload_range_kg=[0.2, 1.0])
    assert not (tmp_path / "bundle").exists()
