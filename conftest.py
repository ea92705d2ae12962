# Puts the built extension modules on the import path for every pytest suite
# (with VANTREL_INSTALLED_MODULES=1 the suites test the modules installed in
# the interpreter's site-packages instead: scripts/test_wheel.sh), and gives
# every suite a fresh interpreter for calls that may crash.
import fcntl
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

# NumPy's and SciPy's BLAS on one thread, before either is imported, unless
# the caller chose: on a busy machine OpenBLAS's idle threads spin, and a
# matrix exponential that takes 23 ms on one thread took 11.5 s by default and
# froze a run for 18 minutes. No suite measures BLAS threading; child
# interpreters inherit the setting.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

INSTALLED_MODULES = os.environ.get("VANTREL_INSTALLED_MODULES") == "1"
_build_dir = os.environ.get("VANTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "build"))
if not INSTALLED_MODULES:
    sys.path.insert(0, os.path.join(_build_dir, "python"))
    # The Python packages, from the source tree as the modules from the build.
    for _package_folder in ("calibration", "example_data"):
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "python", _package_folder))


def _module_path_environment():
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if not INSTALLED_MODULES:
        environment["PYTHONPATH"] = os.pathsep.join(
            [os.path.join(_build_dir, "python")]
            + [os.path.join(os.path.dirname(__file__), "python", folder) for folder in ("calibration", "example_data")])
    return environment


@pytest.fixture
def module_path_environment():
    """The environment of a new interpreter that imports the modules under
    test as a user's would: without PYTHONPATH when they are installed, with
    build/python and the source tree's Python packages on it otherwise."""
    return _module_path_environment()


# A sanitizer's runtime (preloaded under scripts/run_tests.sh --sanitize or
# --tsan) slows every interpreter the documentation's commands start several
# times over, more on a busy machine: the limits catch a hang, they do not
# time the commands.
DOCUMENTED_TIMEOUT_SCALE = 4 if "san.so" in os.environ.get("LD_PRELOAD", "") else 1
DOCS = pathlib.Path(__file__).resolve().parent / "docs"
# The languages of fenced blocks that the documentation's tests run; every
# other fence must be one of NOT_RUN, so that a block meant to run cannot
# be skipped by a spelling the runner does not know (```bash, ```py).
RUN = ("python", "sh")
NOT_RUN = ("text", "json", "{toctree}", "{eval-rst}")
_FENCE = re.compile(r"^( *)```(\S*)[^\n]*\n(.*?)^\1```[ \t]*$", flags=re.MULTILINE | re.DOTALL)
# Runs the blocks of a page in order in one interpreter, whose namespace
# the page's Python blocks share, and its shell blocks in bash beside it;
# each block's output follows a line naming it.
_BLOCK_RUNNER = textwrap.dedent("""
    import json, os, subprocess, sys
    blocks = json.load(open(sys.argv[1], encoding="utf-8"))
    # A sanitizer's runtime preloaded into the shell itself can bring it
    # down (ThreadSanitizer does); the stand-ins give it back to the
    # interpreters the shell starts.
    shell = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    namespace = {"__name__": "__main__"}
    for index, (language, source) in enumerate(blocks):
        print(f"=== block {index} ===", flush=True)
        if language == "python":
            exec(compile(source, f"<block {index}>", "exec"), namespace)
        else:
            sys.stdout.flush()
            if subprocess.run(["bash", "-e", "-c", source], env=shell).returncode:
                sys.exit(f"block {index} (sh) failed")
        sys.stdout.flush()
    """)


def _fenced_blocks(text):
    """(language, source) of every fenced block of Markdown `text`, in
    order; a block indented inside a list item comes out dedented."""
    blocks = []
    for indent, language, body in _FENCE.findall(text):
        lines = body.splitlines(keepends=True)
        blocks.append((language, "".join(line[len(indent):] if line.startswith(indent) else line.lstrip(" ")
                                         for line in lines)))
    return blocks


def _runnable_blocks(text):
    return [(language, source) for language, source in _fenced_blocks(text) if language in RUN]


def _newcomer_environment(folder):
    """The environment of a newcomer's shell: `python` is the venv's
    interpreter, and `vantrel-calibrate` the installed command, or a
    stand-in for it that runs the package from the source tree (shell
    scripts, not links: an interpreter started through a link elsewhere
    would not find its venv)."""
    environment = _module_path_environment()
    preload = environment.get("LD_PRELOAD")
    prefix = f'LD_PRELOAD="{preload}" ' if preload else ""
    bin_folder = pathlib.Path(folder, "bin")
    bin_folder.mkdir(exist_ok=True)
    installed = os.path.join(os.path.dirname(sys.executable), "vantrel-calibrate")
    command = f'"{installed}"' if INSTALLED_MODULES else f'"{sys.executable}" -m vantrel_calibration'
    for name, target in (("python", f'"{sys.executable}"'), ("vantrel-calibrate", command)):
        script = bin_folder / name
        script.write_text(f'#!/bin/sh\n{prefix}exec {target} "$@"\n')
        script.chmod(0o755)
    environment["PATH"] = os.pathsep.join([str(bin_folder), environment.get("PATH", "")])
    return environment


def _run_blocks(blocks, work, timeout_s):
    """Runs `blocks` (language, source) in order in the folder `work`, as a
    newcomer would from a shell there; returns each block's output. A block
    that fails fails the calling test with its number and output."""
    work = pathlib.Path(work)
    tools = work.parent / f"{work.name}-tools"
    tools.mkdir(exist_ok=True)
    listing = tools / "blocks.json"
    listing.write_text(json.dumps(blocks))
    finished = subprocess.run([sys.executable, "-c", _BLOCK_RUNNER, str(listing)], cwd=work,
                              env=_newcomer_environment(tools), capture_output=True, text=True,
                              timeout=timeout_s * DOCUMENTED_TIMEOUT_SCALE)
    outputs = re.split(r"^=== block \d+ ===\n", finished.stdout, flags=re.MULTILINE)[1:]
    assert finished.returncode == 0, (f"block {len(outputs) - 1} of {len(blocks)} failed:\n"
                                      f"{blocks[len(outputs) - 1][1] if outputs else ''}\n"
                                      f"{finished.stdout[-4000:]}\n{finished.stderr[-6000:]}")
    return outputs


@pytest.fixture(scope="session")
def calibrated_folder(tmp_path_factory):
    """The folder the calibration guide's blocks leave, run once for every
    suite that starts from a calibrated arm (the guides after it, the
    README's paths), and each block's output. Those suites copy the folder
    before they change it.

    Under pytest-xdist (scripts/run_tests.sh) the workers of one run share
    it: the first to ask runs the guide while the others wait on a lock in
    the folder above the workers' own, then read what it left. Each worker
    running the guide again would cost minutes of every core."""
    shared = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        shared = shared.parent
    work = shared / "calibrated" / "work"
    finished = shared / "calibrated" / "outputs.json"
    blocks = _runnable_blocks((DOCS / "guides" / "calibrate-an-arm.md").read_text(encoding="utf-8"))
    work.parent.mkdir(exist_ok=True)
    with open(shared / "calibrated.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not finished.exists():
            # A worker that failed here left no outputs: the next one runs
            # the guide afresh, and fails as visibly.
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir()
            finished.write_text(json.dumps(_run_blocks(blocks, work, 1800)))
        return work, blocks, json.loads(finished.read_text())


@pytest.fixture(scope="session")
def documentation():
    """What the suites that hold the documentation to the code use: its
    folder, the fenced blocks of a page's text (`blocks`: every one;
    `runnable`: those in the languages `run_languages` the suites run, the
    others must be in `not_run_languages`), and `run(blocks, folder,
    timeout_s)`, which runs blocks in order as a newcomer would in that
    folder and returns each one's output."""
    return types.SimpleNamespace(folder=DOCS, blocks=_fenced_blocks, runnable=_runnable_blocks, run=_run_blocks,
                                 run_languages=RUN, not_run_languages=NOT_RUN)


@pytest.fixture
def child_python():
    """Runs Python source in a new interpreter with this one's import path
    and environment (the sanitizer runtimes included) and returns the
    finished process. A call that crashes, or that a sanitizer stops, then
    fails the test that made it instead of ending the whole run; a call that
    never returns fails it after `timeout_s`."""

    def run(source, timeout_s=120):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                              env=env, timeout=timeout_s)

    return run


@pytest.fixture
def child_outcome(child_python):
    """What `expression` does after `setup` in a new interpreter: the
    exception it raises as (type name, message, `field` attribute or None),
    or None when it returns. A child that does not end normally (a crash, a
    sanitizer report) fails the test with its output."""

    def run(setup, expression, timeout_s=120):
        source = "\n".join([
            "import json",
            textwrap.dedent(setup),
            "try:",
            f"    {expression}",
            "except Exception as error:",
            "    print(json.dumps([type(error).__name__, str(error), getattr(error, 'field', None)]))",
            "else:",
            "    print(json.dumps(None))",
        ])
        finished = child_python(source, timeout_s)
        assert finished.returncode == 0, f"exit status {finished.returncode}\n{finished.stdout}\n{finished.stderr}"
        outcome = json.loads(finished.stdout.strip().splitlines()[-1])
        return None if outcome is None else tuple(outcome)

    return run


@pytest.fixture
def misaligned_view_source():
    """Source of `misaligned(values)`, for child interpreters: `values` as a
    float64 view one byte into a buffer, whose elements lie at addresses no
    double may be read from (NumPy's `aligned` flag is off)."""
    return textwrap.dedent("""
        import numpy as np

        def misaligned(values):
            values = np.asarray(values, dtype=np.float64)
            view = np.frombuffer(bytearray(values.nbytes + 1), dtype=np.float64, offset=1, count=values.size)
            assert not view.flags.aligned
            view[:] = values.ravel()
            return view.reshape(values.shape)
        """)


@pytest.fixture
def list_artifact():
    """Makes `entry` the one name in the artifact_filenames of the manifest
    of the bundle in `directory`, and, given `make`, calls it with the
    entry's path inside the bundle to put something there; returns the
    manifest's path."""

    def spoil(directory, entry, make=None):
        manifest = pathlib.Path(directory, "model_bundle.json")
        written = json.loads(manifest.read_text())
        written["artifact_filenames"] = [entry]
        manifest.write_text(json.dumps(written))
        if make:
            make(pathlib.Path(directory, entry))
        return manifest

    return spoil


@pytest.fixture
def raises_its_path_exception():
    """Calls `take` with an os.PathLike whose __fspath__ raises, and checks
    that the very exception raised there reaches the caller: a path argument
    must not turn it into another."""

    def check(take):
        raised = LookupError("no path today")

        class FailingPath:
            def __fspath__(self):
                raise raised

        with pytest.raises(LookupError) as caught:
            take(FailingPath())
        assert caught.value is raised

    return check


# Ways a bundle leads a reader to a file it must not open: a FIFO blocks
# whoever opens it until a writer comes, /dev/stdin reads the terminal or a
# pipe that may never end, and a bundle, exchanged between people, is not to
# reach out of its folder. Each is the artifact entry (None: the manifest
# itself becomes a FIFO) and what is made of it inside the bundle.
BUNDLE_ESCAPES = {
    "FIFO as manifest": (None, None),
    "FIFO as artifact": ("pipe.json", os.mkfifo),
    "/dev/stdin as artifact": ("/dev/stdin", None),
    "/proc/self/fd/0 as artifact": ("/proc/self/fd/0", None),
    "link to /dev/stdin as artifact": ("stdin.json", lambda path: path.symlink_to("/dev/stdin")),
    "parent folder": ("../outside-artifact.json", None),
}


@pytest.fixture(params=list(BUNDLE_ESCAPES.values()), ids=list(BUNDLE_ESCAPES))
def escape_bundle(request, list_artifact):
    """Spoils the bundle in `directory` in one of the BUNDLE_ESCAPES ways and
    says how a reader must refuse it: ("unopened", the file it must not
    open, None) or ("outside", the manifest, the entry)."""
    entry, make = request.param

    def spoil(directory):
        manifest = pathlib.Path(directory, "model_bundle.json")
        if entry is None:
            manifest.unlink()
            os.mkfifo(manifest)
            return "unopened", manifest, None
        list_artifact(directory, entry, make)
        if make is os.mkfifo:
            return "unopened", pathlib.Path(directory, entry), None
        return "outside", manifest, entry

    return spoil
