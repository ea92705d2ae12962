"""The calibration's files on their way in and out: no writer replaces or
blocks on what is not a regular file, every file follows the umask, and no
reader blocks on a FIFO or a device, or reads an archive past its bounds;
each refusal names the file (and the key) in the reader's own error."""

import os
import stat
import struct
import threading
import types
import zipfile

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.report import model_report, report
from vantrel_calibration.model.arm_model_file import ArmModelFileError, read_arm_model
from vantrel_calibration.recording.recording import MAX_RECORDING_BYTES


def experiment():
    return vc.excitation_plan(np.array([[-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]]), axes=[2], record_s=0.5)[0]


def recording():
    e = experiment()
    t = np.arange(len(e.command_rad))
    return e.recording(tool_acceleration_m_s2=np.c_[np.sin(t), np.cos(t), 9.81 + 0 * t],
                       tool_acceleration_sample_time_s=0.001, accelerometer_offset_m=np.array([0.05, 0, 0]))


def finishes(call):
    """What `call` raised, from a thread that a blocked open would never
    leave (checked by a generous join, not a timing)."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as error:  # the test inspects whatever it was
            outcome.append(error)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(60.0)
    assert not worker.is_alive(), "blocked on the file"
    return outcome[0]


def make_fifo(path):
    os.mkfifo(path)


def make_folder(path):
    os.mkdir(path)
    (path / "keep.txt").write_text("the user's")


def make_dangling_link(path):
    os.symlink(path.parent / "nowhere", path)


def make_link_to_device(path):
    # /dev/null is only looked at: the writer must refuse it unopened.
    os.symlink("/dev/null", path)


def make_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("this account cannot make a device node")


TARGETS = [make_fifo, make_folder, make_dangling_link, make_link_to_device, make_device]


def snapshot(path):
    info = os.lstat(path)
    listing = sorted(os.listdir(path)) if stat.S_ISDIR(info.st_mode) else None
    return stat.S_IFMT(info.st_mode), info.st_ino, listing


def write_a_recording(path):
    vc.write_recording(path, recording())


def write_a_plan(path):
    vc.write_plan(path, np.zeros((1, 6)))


def write_a_report(path):
    # The refusal comes before the calibration is looked at beyond its axes.
    report.write_report(types.SimpleNamespace(axes=[None] * 6), path.parent)


def write_a_model_report(path):
    model_report.write_report(types.SimpleNamespace(), path.parent)


@pytest.mark.parametrize("write, name", [
    (write_a_recording, "pose000_axis2.npz"),
    (write_a_plan, "plan.npz"),
    (write_a_report, "summary.txt"),
    (write_a_report, "modes_axis5.png"),
    (write_a_model_report, "report.json"),
])
@pytest.mark.parametrize("make", TARGETS)
def test_a_writer_never_replaces_or_blocks_on_what_is_not_a_regular_file(tmp_path, write, name, make):
    target = tmp_path / name
    make(target)
    before = snapshot(target)
    raised = finishes(lambda: write(target))
    assert isinstance(raised, ValueError), raised
    assert str(target) in str(raised)
    assert snapshot(target) == before
    # Nothing written beside it either: no scratch file, no other file.
    assert os.listdir(tmp_path) == [name]


def test_a_plan_without_its_suffix_is_refused_where_its_file_is_a_fifo(tmp_path):
    os.mkfifo(tmp_path / "plan.npz")
    raised = finishes(lambda: vc.write_plan(tmp_path / "plan", np.zeros((1, 6))))
    assert isinstance(raised, ValueError) and str(tmp_path / "plan.npz") in str(raised)
    assert stat.S_ISFIFO(os.lstat(tmp_path / "plan.npz").st_mode)


def test_a_recording_replaces_a_regular_file_unless_told_not_to(tmp_path):
    path = tmp_path / "pose000_axis2.npz"
    path.write_bytes(b"an older file")
    with pytest.raises(vc.RecordingError, match="exists: not replaced") as raised:
        vc.write_recording(path, recording(), overwrite=False)
    assert str(raised.value).startswith(f"{path}: ")
    assert path.read_bytes() == b"an older file"
    vc.write_recording(path, recording())
    np.testing.assert_array_equal(vc.read_recording(path).command_rad, recording().command_rad)
    assert os.listdir(tmp_path) == ["pose000_axis2.npz"]


def test_a_link_to_a_regular_file_is_written_through(tmp_path):
    (tmp_path / "store").mkdir()
    real = tmp_path / "store" / "r.npz"
    real.write_bytes(b"old")
    link = tmp_path / "r.npz"
    os.symlink(real, link)
    vc.write_recording(link, recording())
    assert os.path.islink(link)
    assert vc.read_recording(real).excited_axis == 2
    assert sorted(os.listdir(tmp_path / "store")) == ["r.npz"]


@pytest.mark.parametrize("given, written", [
    ("plan", "plan.npz"),
    ("plan.npz", "plan.npz"),
    ("plan.NPZ", "plan.NPZ.npz"),
    ("plan.npz.old", "plan.npz.old.npz"),
])
def test_write_plan_says_what_it_appends(tmp_path, given, written):
    returned = vc.write_plan(tmp_path / given, np.zeros((1, 6)))
    assert returned == str(tmp_path / written)
    assert os.listdir(tmp_path) == [written]
    assert len(vc.read_plan(returned)) == 6


@pytest.mark.parametrize("folder", [lambda tmp: str(tmp), lambda tmp: str(tmp / "sub") + os.sep, lambda tmp: "/"])
def test_write_plan_refuses_a_folder_by_name(tmp_path, folder):
    (tmp_path / "sub").mkdir()
    path = folder(tmp_path)
    with pytest.raises(ValueError, match="names a folder") as raised:
        vc.write_plan(path, np.zeros((1, 6)))
    assert str(raised.value).startswith(f"{path}: ")
    assert os.listdir(tmp_path) == ["sub"] and os.listdir(tmp_path / "sub") == []
    assert not os.path.exists("/.npz")


@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o077, 0o600)])
def test_recordings_and_plans_follow_the_umask(tmp_path, mask, mode):
    previous = os.umask(mask)
    try:
        vc.write_recording(tmp_path / "r.npz", recording())
        vc.write_plan(tmp_path / "plan.npz", np.zeros((1, 6)))
    finally:
        os.umask(previous)
    assert {name: (tmp_path / name).stat().st_mode & 0o777 for name in ("r.npz", "plan.npz")} == \
        {"r.npz": mode, "plan.npz": mode}


def read_a_recording(path):
    return vc.read_recording(path)


def read_a_plan(path):
    return vc.read_plan(path)


def read_an_arm_model(path):
    return read_arm_model(path)


READERS = [(read_a_recording, vc.RecordingError), (read_a_plan, ValueError), (read_an_arm_model, ArmModelFileError)]


@pytest.mark.parametrize("read, error", READERS)
@pytest.mark.parametrize("make", [make_fifo, make_folder, make_link_to_device, make_device,
                                  lambda path: os.symlink("/dev/zero", path)])
def test_a_reader_refuses_a_fifo_or_a_device_without_waiting_on_it(tmp_path, read, error, make):
    path = tmp_path / "input"
    make(path)
    raised = finishes(lambda: read(path))
    assert isinstance(raised, error), raised
    assert str(raised).startswith(f"{path}: ")
    assert "not a regular file" in str(raised)


def npz(path, **members):
    """An archive of `members` ({name: bytes or array}) as numpy writes one."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, value in members.items():
            if isinstance(value, bytes):
                archive.writestr(name, value)
            else:
                with archive.open(name + ".npy", "w") as stream:
                    np.lib.format.write_array(stream, np.asarray(value))
    return path


def patched(path, member, offset, fmt, value):
    """`path` with a field of `member`'s central-directory entry (where the
    reader takes it from) set to `value`."""
    data = bytearray(path.read_bytes())
    start = data.index(b"PK\x01\x02")
    while True:
        length = struct.unpack_from("<H", data, start + 28)[0]
        if data[start + 46:start + 46 + length].decode() == member:
            struct.pack_into(fmt, data, start + offset, value)
            path.write_bytes(bytes(data))
            return path
        start = data.index(b"PK\x01\x02", start + 46)


def declared_size(path, member, size):
    return patched(path, member, 24, "<I", size)


def flags(path, member, bits):
    return patched(path, member, 8, "<H", bits)


def method(path, member, number):
    return patched(path, member, 10, "<H", number)


def recording_arrays():
    r = recording()
    return {"format": np.array("vantrel_arm_recording"), "format_version": np.array(1), "excited_axis": np.array(2),
            "pose_rad": r.pose_rad, "command_rad": r.command_rad, "command_sample_time_s": np.array(0.001),
            "payload_kg": np.array(0.0), "tool_acceleration_m_s2": r.tool_acceleration_m_s2,
            "tool_acceleration_sample_time_s": np.array(0.001)}


def plan_arrays():
    return {"poses_rad": np.zeros((1, 6)), "step_rad": np.array(0.003), "max_velocity_rad_s": np.array(1.0),
            "max_acceleration_rad_s2": np.array(20.0), "max_jerk_rad_s3": np.array(400.0),
            "sample_time_s": np.array(0.001), "rest_before_s": np.array(0.2), "record_s": np.array(5.0)}


def bomb(path, arrays, key, size):
    """`arrays` with `key` replaced by `size` bytes of zeros, deflated: a
    few hundred kilobytes that expand past a bound."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, value in arrays.items():
            with archive.open(name + ".npy", "w", force_zip64=True) as stream:
                if name != key:
                    np.lib.format.write_array(stream, np.asarray(value))
                    continue
                np.lib.format.write_array_header_1_0(stream, {"descr": "<f8", "fortran_order": False,
                                                              "shape": (size // 8,)})
                chunk = bytes(1 << 20)
                for _ in range(size // len(chunk)):
                    stream.write(chunk)
    return path


def over_in_all(path, arrays, bounds):
    """Members each within the bound of one, more than the bound of all."""
    member, total = bounds
    npz(path, **arrays)
    for name in list(arrays)[:total // member + 1]:
        declared_size(path, name + ".npy", member)
    return path


def plain_npy(path, arrays):
    np.save(path, arrays["command_rad"] if "command_rad" in arrays else arrays["poses_rad"])
    os.replace(str(path) + ".npy", path)
    return path


def damaged_member(path, arrays):
    """The largest member's deflated data damaged in its middle, as by a
    bad disk: its header reads, its data does not."""
    np.savez_compressed(path, **arrays)
    with zipfile.ZipFile(path) as archive:
        member = max(archive.infolist(), key=lambda info: info.compress_size)
    data = bytearray(path.read_bytes())
    names, extra = struct.unpack_from("<HH", data, member.header_offset + 26)
    middle = member.header_offset + 30 + names + extra + member.compress_size // 2
    data[middle:middle + 8] = bytes(255 - b for b in data[middle:middle + 8])
    path.write_bytes(bytes(data))
    return path


def absurd_shape(path, arrays):
    with zipfile.ZipFile(path, "w") as archive, archive.open("command_rad.npy", "w") as stream:
        np.lib.format.write_array_header_1_0(stream, {"descr": "<f8", "fortran_order": False,
                                                      "shape": (10 ** 12, 6)})
        stream.write(b"\0" * 48)
    return path


def damaged_header(path, arrays):
    """A member whose header's dictionary is cut short: NumPy's parser of
    it fails in the tokenizer, not with a ValueError."""
    header = b"{'descr': '<f8', 'fortran_order': False, 'shape': (3,"
    npz(path, **arrays)
    with zipfile.ZipFile(path, "a") as archive:
        archive.writestr("extra.npy", b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header) + 1) + header + b"\n")
    return path


# (make the file from a reader's good arrays and (member, total) bounds, what the message says)
ARCHIVES = [
    (lambda path, arrays, bounds: plain_npy(path, arrays), "not a zip archive"),
    (lambda path, arrays, bounds: path.write_bytes(b"") or path, "not a zip archive"),
    (lambda path, arrays, bounds: npz(path, **arrays, notes=b"hello"), "member 'notes' is not an .npy array"),
    (lambda path, arrays, bounds: flags(npz(path, **arrays), "payload_kg.npy" if "payload_kg" in arrays
                                       else "record_s.npy", 0x1), "is encrypted"),
    (lambda path, arrays, bounds: flags(npz(path, **arrays), "format.npy" if "format" in arrays
                                       else "step_rad.npy", 0x20), "is encrypted or patched"),
    (lambda path, arrays, bounds: method(npz(path, **arrays), "pose_rad.npy" if "pose_rad" in arrays
                                        else "poses_rad.npy", 99), "compressed by method 99"),
    (lambda path, arrays, bounds: declared_size(npz(path, **arrays), next(iter(arrays)) + ".npy", bounds[0] + 1),
     "declares [0-9]+ bytes, more than"),
    (lambda path, arrays, bounds: declared_size(npz(path, **arrays), next(iter(arrays)) + ".npy", 0xFFFFFFFF),
     "declares 4294967295 bytes, more than"),
    (lambda path, arrays, bounds: over_in_all(path, arrays, bounds), "declare more than .* bytes in all"),
    (lambda path, arrays, bounds: bomb(path, arrays, next(iter(arrays)), bounds[0] + (1 << 20)),
     "declares [0-9]+ bytes, more than"),
    (lambda path, arrays, bounds: absurd_shape(path, arrays), r"declares shape \(1000000000000, 6\)"),
    (lambda path, arrays, bounds: damaged_member(path, arrays), "cannot be read"),
    (lambda path, arrays, bounds: damaged_header(path, arrays), "extra cannot be read"),
    # A member that needs zip 23.5 to extract, which zipfile refuses at once.
    (lambda path, arrays, bounds: patched(npz(path, **arrays), next(iter(arrays)) + ".npy", 6, "<H", 235),
     "not a zip archive"),
]


@pytest.mark.parametrize("make, message", ARCHIVES)
@pytest.mark.parametrize("read, arrays, bounds, prefix", [
    (vc.read_recording, recording_arrays, (MAX_RECORDING_BYTES, MAX_RECORDING_BYTES),
     "cannot be read as an .npz recording"),
    # A plan's arrays: 16 MiB each, 64 MiB in all.
    (vc.read_plan, plan_arrays, (1 << 24, 1 << 26), "not a plan"),
])
def test_an_archive_that_cannot_be_read_safely_is_refused_by_name(tmp_path, make, message, read, arrays, bounds,
                                                                   prefix):
    path = make(tmp_path / "input.npz", arrays(), bounds)
    with pytest.raises(ValueError, match=message) as raised:
        read(path)
    assert str(raised.value).startswith(f"{path}: {prefix} (")
    if read is vc.read_recording:
        assert isinstance(raised.value, vc.RecordingError)


def test_a_member_named_in_a_refusal_is_the_recordings_key(tmp_path):
    path = flags(npz(tmp_path / "r.npz", **recording_arrays()), "payload_kg.npy", 0x1)
    with pytest.raises(vc.RecordingError) as raised:
        vc.read_recording(path)
    assert raised.value.key == "payload_kg"


@pytest.mark.parametrize("call", [
    lambda: vc.read_recording(None),
    lambda: vc.read_plan(3),
    lambda: read_arm_model(["arm_model.json"]),
    lambda: vc.write_recording(None, recording()),
    lambda: vc.write_plan(3, np.zeros((1, 6))),
])
def test_a_path_that_is_not_one_is_named(call):
    """A TypeError from os.fspath before."""
    with pytest.raises(ValueError, match="path must be a file's path"):
        call()


@pytest.mark.parametrize("write, names", [
    (write_a_report, report.report_files(6)),
    (write_a_model_report, model_report.REPORT_FILES),
])
def test_a_report_folder_that_is_a_file_is_refused_before_anything_is_written(tmp_path, write, names):
    folder = tmp_path / "report"
    folder.write_text("a file of the user's")
    with pytest.raises(ValueError, match="the report's folder exists and is not a folder") as raised:
        write(folder / names[0])
    assert str(raised.value).startswith(f"{folder}: ")
    assert folder.read_text() == "a file of the user's"

