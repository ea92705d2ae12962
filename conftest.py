# Puts the built extension modules on the import path for every pytest suite.
import os
import sys

_build_dir = os.environ.get("VANTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "build"))
sys.path.insert(0, os.path.join(_build_dir, "python"))
