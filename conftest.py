# Puts the built extension modules on the import path for every pytest suite
# (with VANTREL_INSTALLED_MODULES=1 the suites test the modules installed in
# the interpreter's site-packages instead: scripts/test_wheel.sh), and gives
# every suite a fresh interpreter for calls that may crash.
import json
import os
import subprocess
import sys
import textwrap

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


@pytest.fixture
def module_path_environment():
    """The environment of a new interpreter that imports the modules under
    test as a user's would: without PYTHONPATH when they are installed, with
    build/python and the source tree's Python packages on it otherwise."""
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if not INSTALLED_MODULES:
        environment["PYTHONPATH"] = os.pathsep.join(
            [os.path.join(_build_dir, "python")]
            + [os.path.join(os.path.dirname(__file__), "python", folder) for folder in ("calibration", "example_data")])
    return environment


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
