"""Fuzzes the calibration's readers of exchanged files with atheris
(libFuzzer for Python): `read_recording`, `read_plan`, `read_arm_model` and
`read_session` (the feedforward's second session).
Each input is written to a file of the reader's kind and read; a reader may
accept it or refuse it with a `ValueError` (its documented errors derive
from it), and anything else (another exception, a hang, memory past the
limit) is a finding.

    python scripts/fuzz_calibration_readers.py recording|plan|arm_model|session CORPUS [libFuzzer flags...]

Before fuzzing it seeds CORPUS with a valid file of the kind and the inputs
that once crashed, hung or exhausted a reader (`regression_inputs`), and
runs each of them once: a regression fails the run before any fuzzing.
scripts/fuzz_calibration_readers.sh installs atheris and runs all four.
"""

import io
import json
import os
import struct
import sys
import tempfile
import zipfile

import atheris
import numpy as np

with atheris.instrument_imports(include=["vantrel_calibration"]):
    import vantrel_calibration as vc
    from vantrel_calibration.model import arm_model_file
    from vantrel_calibration.model.arm_model import ArmModel
    from vantrel_calibration.plan.feedforward_session import read_session

SUFFIX = {"recording": ".npz", "plan": ".npz", "arm_model": ".json", "session": ".npz"}


def _npz(**arrays):
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def valid_input(kind, folder):
    """One file a reader accepts, as bytes."""
    path = os.path.join(folder, "seed" + SUFFIX.get(kind, ".npz"))
    if kind in ("recording", "recording_robot"):
        from vantrel_calibration.plan.plan_file import plan_robot

        command = np.zeros((400, 6))
        command[100:, 2] = 0.003
        robot = plan_robot(vc.example_ur5_urdf()) if kind == "recording_robot" else None
        vc.write_recording(path, vc.Recording(
            excited_axis=2, pose_rad=np.zeros(6), command_rad=command, command_sample_time_s=0.001, payload_kg=1.5,
            joint_angles_rad=command + 1e-4 * np.sin(np.arange(400))[:, None], joint_angles_sample_time_s=0.001,
            joint_names=None if robot is None else tuple(robot["joint_names"]),
            urdf_sha256=None if robot is None else robot["urdf_sha256"]))
    elif kind == "plan":
        vc.write_plan(path, np.zeros((6, 6)), 0.003)
    elif kind == "plan_payloads":
        vc.write_plan(path, np.zeros((6, 6)), 0.003, payloads_kg=[np.nan] * 3 + [0.0] * 3)
    elif kind == "plan_robot":
        from vantrel_calibration.plan.plan_file import plan_robot

        vc.write_plan(path, np.zeros((6, 6)), 0.003, payloads_kg=[np.nan] * 3 + [0.0] * 3,
                      robot=plan_robot(vc.example_ur5_urdf()))
    elif kind == "plan_held":
        from vantrel_calibration.model.joint_selection import JointSelection
        from vantrel_calibration.plan.plan_file import plan_robot

        # A robot whose last joint is held and whose tool is another link.
        vc.write_plan(path, np.zeros((6, 5)), 0.003,
                      robot=plan_robot(vc.example_ur5_urdf(), JointSelection({"wrist_3_joint": 0.5}, "wrist_3_link")))
    elif kind == "session":
        from vantrel_calibration.plan.plan_file import plan_robot

        robot = plan_robot(vc.example_ur5_urdf())
        command = np.zeros((200, 6))
        command[50:, 1] = 0.01
        np.savez(path, format=np.array("vantrel_feedforward_session"), format_version=np.int64(1),
                 names=np.array(["move0"]), payload_kg=np.array([1.5]), sample_time_s=np.float64(0.001),
                 lengths=np.array([200]), command_rad=command, urdf_sha256=np.array(robot["urdf_sha256"]),
                 joint_names=np.array(robot["joint_names"]))
    else:
        model = ArmModel(vc.example_ur5_urdf(), [700.0, 1400, 800, 600, 1000, 100], [1.9, 4.4, 2.1, 1.0, 1.3, 0.1])
        document = arm_model_file.arm_model_document(
            model, [0.0, 3.0], [1.5], np.zeros((1, 6)), {"name": "linear springs, the URDF's bodies", "free": [],
                                                         "held_out_errors": {}, "chosen_by": "fuzz seed"},
            {}, {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
        arm_model_file.write_arm_model(path, document)
    with open(path, "rb") as stream:
        return stream.read()


def _zip_with(name, data, flag_bits=0, declared_size=None, version=None):
    """A one-member zip whose member header may lie: the encrypted flag, a
    declared size far past what it holds, or the zip version it needs."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(name, data)
    raw = bytearray(buffer.getvalue())
    central = raw.find(b"PK\x01\x02")
    if flag_bits:
        raw[6:8] = struct.pack("<H", struct.unpack("<H", raw[6:8])[0] | flag_bits)
        raw[central + 8:central + 10] = struct.pack("<H", struct.unpack("<H", raw[central + 8:central + 10])[0]
                                                    | flag_bits)
    if declared_size is not None:
        raw[central + 24:central + 28] = struct.pack("<I", declared_size)
    if version is not None:
        raw[central + 6:central + 8] = struct.pack("<H", version)
    return bytes(raw)


def shared_table_inputs():
    """The arm-model files both readers judge alike (tests/arm_model_files),
    for the UR5."""
    folder = os.path.join(os.path.dirname(__file__), "..", "tests", "arm_model_files")
    from vantrel_calibration.model.arm_model import urdf_digest

    urdf = vc.example_ur5_urdf()
    digest = urdf_digest(urdf)
    inputs = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json") and name != "cases.json":
            with open(os.path.join(folder, name), "rb") as stream:
                inputs.append(stream.read().replace(b"@URDF_PATH@", urdf.encode())
                              .replace(b"@URDF_SHA256@", digest.encode()))
    return inputs


def regression_inputs(kind):
    """Inputs of the kinds that once made a reader fail the wrong way."""
    npy = io.BytesIO()
    np.save(npy, np.zeros(3))
    bomb = io.BytesIO()
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("command_rad.npy", b"\x93NUMPY\x01\x00v\x00{'descr': '<f8', 'fortran_order': False, "
                         b"'shape': (200000000,), }" + b" " * 50 + b"\n" + bytes(1 << 20))
    header = b"{'descr': '<f8', 'fortran_order': False, 'shape': (3,"
    cut_header = _zip_with("pose_rad.npy", b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header) + 1) + header + b"\n")
    if kind == "arm_model":
        return [b"[" * 100000, b'{"format": 1' + b"0" * 400 + b"}", b"{", b"\xff\xfe", b"null"]
    return [npy.getvalue(), _zip_with("notes.txt", b"hello"), _zip_with("pose_rad.npy", npy.getvalue(), flag_bits=1),
            _zip_with("pose_rad.npy", npy.getvalue(), declared_size=0xFFFFFFF0), bomb.getvalue(), b"PK\x05\x06" + bytes(18),
            cut_header, _zip_with("pose_rad.npy", npy.getvalue(), version=235), b""]


def reader(kind):
    return {"recording": vc.read_recording, "plan": vc.read_plan,
            "arm_model": lambda path: arm_model_file.read_arm_model(path), "session": read_session}[kind]


def main():
    kind, corpus = sys.argv[1], sys.argv[2]
    read = reader(kind)
    scratch = tempfile.mkdtemp(prefix="vantrel_reader_fuzz_")
    target = os.path.join(scratch, "input" + SUFFIX[kind])

    def one_input(data):
        with open(target, "wb") as stream:
            stream.write(data)
        try:
            read(target)
        except ValueError:
            pass

    os.makedirs(corpus, exist_ok=True)
    # A plan file has two versions, and a plan or a recording may name its
    # robot, a plan the joints it holds: a seed of each; the arm-model files
    # of the shared table.
    valid = [valid_input(kind, scratch)]
    if kind == "plan":
        valid += [valid_input("plan_payloads", scratch), valid_input("plan_robot", scratch),
                  valid_input("plan_held", scratch)]
    if kind == "recording":
        valid.append(valid_input("recording_robot", scratch))
    if kind == "arm_model":
        valid += shared_table_inputs()
    seeds = valid + regression_inputs(kind)
    for number, data in enumerate(seeds):
        one_input(data)  # a regression raises here, before any fuzzing
        with open(os.path.join(corpus, f"seed{number:02d}"), "wb") as stream:
            stream.write(data)
    print(f"[fuzz] {kind}: {len(seeds)} seeds and regression inputs read as documented", file=sys.stderr)
    atheris.Setup([sys.argv[0], corpus] + sys.argv[3:], one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
