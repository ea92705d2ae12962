"""The checks every file of the calibration goes through on its way in or
out, so that no reader blocks or runs out of memory on what it is given,
and no writer replaces what it was not asked to write.

Writing (`check_write_target`, `write_atomically`): a target that exists
must be a regular file, or a symbolic link to one (the file it points to is
replaced, as `open` would write through the link). A folder, a FIFO, a
device, a socket or a dangling link is refused before anything is written.
The file is written beside its target and renamed into place, whole or not
at all, with the permissions `open` gives a new file under the umask. A
caller that must say what an interruption kept asks for every file put in
place whole while it works (`track_written`); a folder swapped into place by
two renames (a bundle's) holds a Ctrl-C back until both are done
(`interrupts_held`).

Reading (`open_regular_file`, `read_npz_arrays`): only a regular file is
opened, without blocking (a FIFO or a terminal is refused, never waited
on), and its size is bounded before it is read. An ``.npz`` archive's
members are checked from their headers before any is decompressed: each
must be an ``.npy`` array, stored or deflated, unencrypted, declaring no
more bytes than the caller's bounds per member and in all, and an array
shape its declared bytes hold.
"""

import contextlib
import math
import os
import signal
import stat
import tempfile
import threading
import tokenize
import zipfile
import zlib

import numpy as np


class ArchiveError(ValueError):
    """An ``.npz`` archive that cannot be read safely; `key` names the
    member's array when the fault is one member's."""

    def __init__(self, reason, key=None):
        self.reason = reason
        self.key = key
        super().__init__(reason)


def file_path(path, name="path"):
    """`path` as text, if it is a path (str, bytes or os.PathLike); else a
    `ValueError` naming the argument `name`."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise ValueError(f"{name} must be a file's path (str or os.PathLike); got {type(path).__name__}")
    return os.fsdecode(os.fspath(path))


def current_umask():
    """The process's umask. Linux states it in /proc; elsewhere it is read by
    setting it and setting it back, which another thread creating a file
    at that instant would see."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def follow_umask(path, folder=False):
    """Gives `path` the permissions `open` (`os.mkdir` for a folder) gives
    under the umask: `tempfile` makes its files 600 and folders 700, which
    another account, such as the one driving the arm, cannot read."""
    os.chmod(path, (0o777 if folder else 0o666) & ~current_umask())


def target_problem(path):
    """Why a writer must not replace `path`, or None when it may (missing,
    a regular file, or a link to one)."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(info.st_mode):
        try:
            info = os.stat(path)
        except OSError:
            return "is a dangling symbolic link: not replaced"
    if stat.S_ISDIR(info.st_mode):
        return "is a folder: not replaced"
    if not stat.S_ISREG(info.st_mode):
        return "exists and is not a regular file (a FIFO, a device or a socket): not replaced"
    return None


def check_write_target(path, refuse, overwrite=True):
    """The file a write to `path` replaces: `path`, or the regular file its
    link points to. Raises `refuse(reason)` for a target that is not a
    regular file, or that exists when `overwrite` is False."""
    problem = target_problem(path)
    if problem is not None:
        raise refuse(problem)
    if os.path.lexists(path) and not overwrite:
        raise refuse("exists: not replaced")
    return os.path.realpath(path) if os.path.islink(path) else path


# The lists of those who asked to hear of each file put in place whole
# (`track_written`), innermost last.
_trackers = []


@contextlib.contextmanager
def track_written():
    """Yields a list that collects the path of every file (or bundle
    folder) put in place whole while the block runs: what an interruption
    keeps."""
    written = []
    _trackers.append(written)
    try:
        yield written
    finally:
        _trackers.remove(written)


def put_in_place(path):
    """Tells every `track_written` list that `path` is now whole."""
    for written in _trackers:
        written.append(path)


@contextlib.contextmanager
def interrupts_held():
    """Holds a Ctrl-C (SIGINT) back while the block runs and raises it
    after: steps that must all happen or none (a folder's two renames)
    happen all. Only the main thread sees SIGINT, and only Python's own
    handler raises it; elsewhere the block runs as it is."""
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield
        return
    caught = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if caught:
            raise KeyboardInterrupt


def write_atomically(path, write, refuse, overwrite=True):
    """Calls `write(stream)` on a scratch file beside `path`'s target and
    renames it into place (see the module's text); returns the target.
    `refuse(reason)` makes the error for a target that must not be
    replaced. Nothing is left behind when `write` raises."""
    target = check_write_target(path, refuse, overwrite)
    directory = os.path.dirname(os.path.abspath(target))
    handle, scratch = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".part", dir=directory)
    try:
        with os.fdopen(handle, "wb") as stream:
            write(stream)
        follow_umask(scratch)
        # Checked again: the target may have changed while the file was
        # being written, and a rename replaces a FIFO or device silently.
        problem = target_problem(target)
        if problem is not None:
            raise refuse(problem)
        # Once in place, the file is told as kept before a Ctrl-C can stop
        # its writer.
        with interrupts_held():
            if overwrite:
                os.replace(scratch, target)
            else:
                # A link fails where the name is taken, even by a file made
                # since the check: never replaced.
                try:
                    os.link(scratch, target)
                except FileExistsError:
                    raise refuse("exists: not replaced") from None
                os.unlink(scratch)
            put_in_place(target)
    except BaseException:
        if os.path.lexists(scratch):
            os.unlink(scratch)
        raise
    return target


def open_regular_file(path, max_bytes, refuse, kind=None):
    """`path` opened for reading in binary, if it is a regular file of at
    most `max_bytes`. Checked before it is opened (a FIFO is never opened)
    and again on what was opened, without blocking, in case it changed.
    Raises `refuse(reason)`: "is not a regular file" (with why, for a path
    that cannot be looked at), "holds N bytes, more than <kind> M" (`kind`
    such as "a plan's")."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise refuse(f"is not a regular file ({error.strerror})") from None
    if not stat.S_ISREG(info.st_mode):
        raise refuse("is not a regular file")
    try:
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise refuse(f"cannot be opened ({error.strerror})") from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise refuse("is not a regular file")
        if info.st_size > max_bytes:
            raise refuse(f"holds {info.st_size} bytes, more than {_whose(kind)}{max_bytes}")
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


# What zipfile cannot read, flagged in a member's header: encryption (bit 0),
# patched data (bit 5) and strong encryption (bit 6).
_UNREADABLE_FLAGS = 0x1 | 0x20 | 0x40
_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
# What reading a member may raise for a damaged or lying archive: a short
# read, a bad CRC or deflate stream, a header numpy cannot parse (NumPy
# parses it with the tokenizer and `ast.literal_eval`, whose errors are not
# ValueErrors).
_MEMBER_ERRORS = (ValueError, OSError, EOFError, zipfile.BadZipFile, zlib.error, NotImplementedError, SyntaxError,
                  tokenize.TokenError)


def _whose(kind):
    return "" if kind is None else f"{kind} "


def read_npz_arrays(stream, max_member_bytes, max_total_bytes, kind=None):
    """The arrays of the ``.npz`` archive `stream` (a seekable binary file),
    by key, after the checks of the module's text.

    Raises
    ------
    ArchiveError
        Not a zip archive; a member that is not an ``.npy`` array, is
        repeated, encrypted or compressed otherwise than stored or
        deflated; a member declaring more than `max_member_bytes`, or
        members more than `max_total_bytes` in all (the message says whose
        bound, `kind`, such as "a plan's"); an array header that
        cannot be read, holds Python objects or declares more than its
        bytes hold; data cut short or damaged.
    """
    try:
        archive = zipfile.ZipFile(stream)
    # NotImplementedError: a member that needs a newer zip than zipfile reads.
    except (zipfile.BadZipFile, OSError, EOFError, ValueError, NotImplementedError) as error:
        raise ArchiveError(f"not a zip archive ({error})") from None
    with archive:
        members = _checked_members(archive.infolist(), max_member_bytes, max_total_bytes, _whose(kind))
        return {key: _read_member(archive, member, key) for key, member in members.items()}


def read_npz_file(path, max_member_bytes, max_total_bytes, refuse, kind):
    """The arrays of the ``.npz`` file `path`: `open_regular_file`, then
    `read_npz_arrays`, each refusal raised as `refuse(reason)` (`kind`
    such as "a plan's" names whose bounds)."""
    with open_regular_file(path, max_member_bytes, refuse, kind) as stream:
        try:
            return read_npz_arrays(stream, max_member_bytes, max_total_bytes, kind)
        except ArchiveError as error:
            raise refuse(error.reason) from None


def _checked_members(infos, max_member_bytes, max_total_bytes, whose):
    members = {}
    total = 0
    for member in infos:
        name = member.filename
        if not name.endswith(".npy"):
            raise ArchiveError(f"member '{name}' is not an .npy array", name)
        key = name[:-len(".npy")]
        if key in members:
            raise ArchiveError(f"member '{name}' is repeated", key)
        if member.flag_bits & _UNREADABLE_FLAGS:
            raise ArchiveError(f"{key} is encrypted or patched (flags {member.flag_bits:#x})", key)
        if member.compress_type not in _METHODS:
            raise ArchiveError(f"{key} is compressed by method {member.compress_type}, not stored or deflated", key)
        if member.file_size > max_member_bytes:
            raise ArchiveError(f"{name} declares {member.file_size} bytes, more than {whose}{max_member_bytes}", key)
        total += member.file_size
        if total > max_total_bytes:
            raise ArchiveError(f"its arrays declare more than {whose}{max_total_bytes} bytes in all", key)
        members[key] = member
    return members


def _read_member(archive, member, key):
    try:
        with archive.open(member) as data:
            version = np.lib.format.read_magic(data)
            if version not in ((1, 0), (2, 0)):
                raise ArchiveError(f"{key}: .npy format version {version} is not supported", key)
            read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) \
                else np.lib.format.read_array_header_2_0
            shape, fortran_order, dtype = read_header(data)
            if dtype.hasobject:
                raise ArchiveError(f"{key} holds Python objects, which are never loaded", key)
            if any(n < 0 for n in shape) or math.prod(shape) * dtype.itemsize > member.file_size:
                raise ArchiveError(f"{member.filename} declares shape {shape}, more than its {member.file_size} "
                                   f"bytes hold", key)
        with archive.open(member) as data:
            return np.lib.format.read_array(data, allow_pickle=False)
    except ArchiveError:
        raise
    except _MEMBER_ERRORS as error:
        raise ArchiveError(f"{key} cannot be read ({type(error).__name__}: {error})", key) from None


def check_report_folder(folder, names, create=True):
    """Refuses, before a report writes anything, a `folder` that exists and
    is not a folder, or a file of `names` in it that exists and is not a
    regular file (`target_problem`); then makes the folder, unless `create`
    is False (a check before a calibration starts). Raises `ValueError`
    naming the path."""
    folder = file_path(folder, "folder")
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise ValueError(f"{folder}: the report's folder exists and is not a folder: nothing written")
    for name in names:
        path = os.path.join(folder, name)
        problem = target_problem(path)
        if problem is not None:
            raise ValueError(f"{path}: {problem}; nothing of the report written")
    if create:
        os.makedirs(folder, exist_ok=True)


def write_report_file(path, write):
    """Writes one file of a report, whole, through `write(stream)` (binary),
    replacing a regular file there (`write_atomically`)."""
    return write_atomically(path, write, lambda reason: ValueError(f"{path}: {reason}"))
