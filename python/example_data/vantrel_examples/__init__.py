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
_CHECKOUT_EXAMPLES = os.path.join(_HERE, os.pardir, os.pardir, os.pardir, "examples")


def _installed_path(name, names, what, installed_folder, suffix="", marker=None):
    """The path of the example `what` `name` (one of `names`): installed,
    in this package's `installed_folder`; in a checkout, in its examples
    folder, from which the wheel takes it. `name` + `suffix` is the file,
    or the folder that holds `marker`."""
    if name not in names:
        raise ValueError(f"name must be one of {', '.join(names)}; got {name!r}")
    for folder in (os.path.join(_HERE, installed_folder), _CHECKOUT_EXAMPLES):
        candidate = os.path.normpath(os.path.join(folder, name + suffix))
        if os.path.isfile(candidate if marker is None else os.path.join(candidate, marker)):
            return candidate
    raise FileNotFoundError(f"the example {what} {name} is not installed beside {_HERE}")


def bundle_directory(name=SHAPER_BUNDLE):
    """The folder of the example bundle `name` (one of `BUNDLES`).

    Raises
    ------
    ValueError
        "name must be one of ...", for another name.
    FileNotFoundError
        When the installation lacks the bundle.
    """
    return _installed_path(name, BUNDLES, "bundle", "bundles", marker="model_bundle.json")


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
