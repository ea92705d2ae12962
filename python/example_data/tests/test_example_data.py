"""The example data installed with the modules: each bundle loads from the
folder `bundle_directory` gives, from any working folder, installed or from
the checkout (scripts/test_wheel.sh runs these against the installed
package)."""

import os
import pathlib
import sysconfig

import pytest

import _shaper_core
import vantrel_examples

INSTALLED = os.environ.get("VANTREL_INSTALLED_MODULES") == "1"


def test_the_bundles_load_from_their_folders(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shaper = _shaper_core.model.ModelBundle.load(vantrel_examples.bundle_directory(vantrel_examples.SHAPER_BUNDLE))
    assert shaper.axis_count == 6
    controllers = _shaper_core.model.JointControllerModel.load(
        vantrel_examples.bundle_directory(vantrel_examples.JOINT_CONTROLLER_BUNDLE))
    assert len(controllers.axes) == 6
    assert os.path.isfile(vantrel_examples.ur5_urdf())


def test_the_bundles_are_the_installed_ones_when_installed():
    folder = pathlib.Path(vantrel_examples.bundle_directory())
    site_packages = pathlib.Path(sysconfig.get_paths()["purelib"])
    assert (site_packages in folder.parents) == INSTALLED


def test_an_unknown_bundle_is_named():
    with pytest.raises(ValueError, match="name must be one of shaper_bundle_6axis, joint_controller_bundle_6axis; "
                                         "got 'bundle'"):
        vantrel_examples.bundle_directory("bundle")
