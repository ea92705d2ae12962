"""Calibration of a shaper bundle from measurements of an arm.

The steps, each a module of this package:

- `excitation`: the plan of experiments, a small step of one axis at a time
  at poses that cover the workspace; `workspace_plan` chooses a dozen poses
  over the joints' gravity loads and inertia, and `step_sizing` sizes each
  step (and its repeats) for the accelerometer's noise;
- `recording`: the file format of one experiment's measurements;
- `identification`: the modes each recording holds;
- `network_fit` and `bundle`: a shaper bundle whose per-axis networks give
  those modes at any pose;
- `elastic_arm`: a simulated arm with an elastic joint per axis, to measure
  instead of a real one;
- `cli`: all of it from a folder of recordings and a URDF, as
  ``python -m vantrel_calibration`` or ``vantrel-calibrate``.
"""

from .arm_effects import ArmEffects, LinkError, TrueArm, true_arm, write_true_urdf
from .elastic_arm import Accelerometer, ArmRun, ElasticArm, LinearModes, example_ur5_urdf
from .excitation import (ExcitationLimits, Experiment, arm_time_s, excitation_plan, plan_poses, read_plan,
                         record_on_arm, step_command, step_profile, write_plan)
from .recording import FORMAT, FORMAT_VERSION, Recording, RecordingError, read_recording, write_recording
from .step_sizing import StepSizes, size_steps
from .workspace import WorkspacePlan, plan_workspace_poses, workspace_plan
from .workspace_network import TrainingSettings, errors_along_moves, train_workspace_networks
