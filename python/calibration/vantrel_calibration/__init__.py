"""Calibration of a shaper bundle from measurements of an arm: the arm's
physical model identified from a short plan of small steps, and a bundle
trained on it over the whole workspace and a range of payloads.

The steps, each a module of this package:

- `excitation`: the plan of experiments, a small step of one axis at a time
  at poses that cover the workspace; `workspace_plan` chooses a dozen poses
  over the joints' gravity loads and inertia, and `step_sizing` sizes each
  step (and its repeats) for the accelerometer's noise;
- `recording`: the file format of one experiment's measurements;
- `identification`: the modes each recording holds;
- `arm_model`, `model_identification`, `arm_model_file`: the arm's physical
  model (springs that may stiffen with load, damping, corrections to the
  URDF's bodies), its fit to the identified modes with its structure chosen
  by held-out error, and its file;
- `workspace_network`, `workspace_features` and `bundle`: per-axis networks
  trained on the model's modes over the workspace, written as a bundle;
  `model_calibration` runs it all (`calibrate_model`, `bundle_from_arm_model`);
- `calibration` and `network_fit`: the earlier road, networks fitted to the
  modes measured at the recorded poses;
- `elastic_arm` and `arm_effects`: a simulated arm with an elastic joint per
  axis, to measure instead of a real one, and the ways a real arm differs
  from its URDF;
- `move_learning` and `spring_refit`: a repeated move's command learnt
  from the accelerometer's recordings of its plays, through the model
  linearised along the move, its springs refitted to each recording;
- `model_refinement`: the arm's model refined from recordings of its
  production moves, into a new arm-model file that records what refined it;
- `cli`: all of it from a folder of recordings and a URDF, as
  ``python -m vantrel_calibration`` or ``vantrel-calibrate``.

Where to start:

- from the command line, ``vantrel-calibrate plan``, ``simulate``,
  ``RECORDINGS`` and ``bundle`` (`cli.main`; ``--help`` on each);
- from Python, `workspace_plan` and `write_plan` for the plan,
  `ElasticArm` with `record_on_arm` to try it on the simulated arm,
  `write_recording` / `read_recording` for the measurements,
  `calibrate_model` for the arm's model and its bundle, and
  `bundle_from_arm_model` for another bundle from the same model;
  `MoveLearner` to learn a repeated move's command from its recorded plays
  (``learner.record(recording)``, then play ``learner.command_rad``);
  `refine_arm_model` to refine a calibrated model from production moves
  (``vantrel-calibrate refine``).
"""

from .arm_effects import ArmEffects, LinkError, TrueArm, true_arm, write_true_urdf
from .arm_model import ArmModel, ModelModes
from .arm_model_file import ArmModelFileError, read_arm_model, write_arm_model
from .elastic_arm import Accelerometer, ArmRun, ElasticArm, LinearModes, example_ur5_urdf
from .joint_effects import JointEffects
from .excitation import (ExcitationLimits, Experiment, arm_time_s, excitation_plan, plan_poses, read_plan,
                         record_on_arm, step_command, step_profile, write_plan)
from .model_calibration import ModelCalibrationError, bundle_from_arm_model, calibrate_model
from .model_identification import ModelIdentificationError, fit_model
from .model_refinement import Refinement, RefinementError, refine_arm_model
from .model_structure import STRUCTURES, select_structure
from .move_learning import LearningStep, MoveLearner
from .move_trials import LearntTrials, learn_trials, write_next_command
from .recording import FORMAT, FORMAT_VERSION, Recording, RecordingError, read_recording, write_recording
from .step_sizing import StepSizes, size_steps
from .trial_drift import TrialDrift, play_trial
from .workspace import WorkspacePlan, plan_workspace_poses, workspace_plan
from .workspace_network import TrainingSettings, errors_along_moves, train_workspace_networks

__all__ = ["Accelerometer", "ArmEffects", "ArmModel", "ArmModelFileError", "ArmRun", "ElasticArm", "ExcitationLimits",
           "Experiment", "FORMAT", "FORMAT_VERSION", "JointEffects", "LearningStep", "LearntTrials", "LinearModes", "LinkError",
           "ModelCalibrationError", "ModelIdentificationError", "ModelModes", "MoveLearner", "Recording",
           "RecordingError", "Refinement", "RefinementError", "refine_arm_model", "STRUCTURES", "StepSizes",
           "TrialDrift",
           "TrainingSettings", "TrueArm", "WorkspacePlan", "arm_time_s", "bundle_from_arm_model", "calibrate_model",
           "errors_along_moves", "example_ur5_urdf", "excitation_plan", "fit_model", "learn_trials", "play_trial", "plan_poses",
           "plan_workspace_poses", "read_arm_model", "read_plan", "read_recording", "record_on_arm", "select_structure",
           "size_steps", "step_command", "step_profile", "train_workspace_networks", "true_arm", "workspace_plan",
           "write_arm_model", "write_next_command", "write_plan", "write_recording", "write_true_urdf"]
