"""The example data installed with the modules: two bundles made by hand
(no robot was measured to make them) and the robot they were made for.

- `SHAPER_BUNDLE`: a six-axis shaper network bundle, for `ShaperCore`;
- `JOINT_CONTROLLER_BUNDLE`: six joint-controller models, for
  `_tracker_core.JointTracker`;
- `ur5_urdf()`: the UR5 of the example-robot-data package, which installs
  its robots into the interpreter's cmeel prefix rather than as a package;
- `programs`: the example programs that use them, each runnable from any
  folder as ``python -m vantrel_examples.<name>`` (`programs.PROGRAMS`).

Each function returns an absolute path, valid from any working folder.
"""

import os
import sysconfig

SHAPER_BUNDLE = "shaper_bundle_6axis"
JOINT_CONTROLLER_BUNDLE = "joint_controller_bundle_6axis"
BUNDLES = (SHAPER_BUNDLE, JOINT_CONTROLLER_BUNDLE)

_HERE = os.path.dirname(os.path.abspath(__file__))
# Installed, the bundles lie in the package; in a checkout, in its examples
# folder, from which the wheel takes them.
_FOLDERS = (os.path.join(_HERE, "bundles"), os.path.join(_HERE, os.pardir, os.pardir, os.pardir, "examples"))


def bundle_directory(name=SHAPER_BUNDLE):
    """The folder of the example bundle `name` (one of `BUNDLES`).

    Raises
    ------
    ValueError
        "name must be one of ...", for another name.
    FileNotFoundError
        When the installation lacks the bundle.
    """
    if name not in BUNDLES:
        raise ValueError(f"name must be one of {', '.join(BUNDLES)}; got {name!r}")
    for folder in _FOLDERS:
        candidate = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(os.path.join(candidate, "model_bundle.json")):
            return candidate
    raise FileNotFoundError(f"the example bundle {name} is not installed beside {_HERE}")


def ur5_urdf():
    """The UR5 of example-robot-data (``pip install example-robot-data``).

    Raises
    ------
    FileNotFoundError
        When example-robot-data is not installed in this interpreter.
    """
    path = os.path.join(sysconfig.get_path("purelib"), "cmeel.prefix", "share", "example-robot-data", "robots",
                        "ur_description", "urdf", "ur5_robot.urdf")
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path} does not exist: install example-robot-data (pip install example-robot-data)")
    return path
