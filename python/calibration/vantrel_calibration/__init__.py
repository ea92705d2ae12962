"""Calibration of a shaper bundle from measurements of an arm: the arm's
physical model identified from a short plan of small steps, and a bundle
trained on it over the whole workspace and a range of payloads.

The steps, each a module of one of the package's rooms (sub-packages in
the order of their dependence; README.md says what each holds):

- `plan.excitation`: the plan of experiments, a small step of one axis at a
  time at poses that cover the workspace; `plan.workspace` chooses a dozen
  poses over the joints' gravity loads and inertia, `plan.step_sizing`
  sizes each step (and its repeats) for the accelerometer's noise, and
  `plan.plan_file` is its file;
- `recording.recording`: the file format of one experiment's measurements;
- `identify.identification`: the modes each recording holds;
- `model.arm_model`, `model.model_identification`, `model.arm_model_file`:
  the arm's physical model (springs that may stiffen with load, damping,
  corrections to the URDF's bodies), its fit to the identified modes with
  its structure chosen by held-out error (`model.model_structure`), and its
  file;
- `bundle.workspace_network`, `bundle.workspace_features` and
  `bundle.bundle`: per-axis networks trained on the model's modes over the
  workspace, written as a bundle; `bundle.model_calibration` runs it all
  (`calibrate_model`, `bundle_from_arm_model`);
- `bundle.calibration` and `bundle.network_fit`: the earlier road, networks
  fitted to the modes measured at the recorded poses;
- `simulation.elastic_arm` and `simulation.arm_effects`: a simulated arm
  with an elastic joint per axis, to measure instead of a real one, and the
  ways a real arm differs from its URDF;
- `learning.move_learning` and `learning.spring_refit`: a repeated move's
  command learnt from the accelerometer's recordings of its plays, through
  the model linearised along the move, its springs refitted to each
  recording;
- `model.model_refinement`: the arm's model refined from recordings of its
  production moves, into a new arm-model file that records what refined it;
- `report`: what each found, for a person;
- `command.cli`: all of it from a folder of recordings and a URDF, as
  ``python -m vantrel_calibration`` or ``vantrel-calibrate``.

Where to start:

- from the command line, ``vantrel-calibrate plan``, ``simulate``,
  ``RECORDINGS`` and ``bundle`` (`command.cli.main`; ``--help`` on each);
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

from .command import interruption as _interruption

# The names below bring NumPy, SciPy and the native modules: a second or
# more in which `vantrel-calibrate`'s own Ctrl-C handling has not begun.
try:
    from .recording.recording import FORMAT, FORMAT_VERSION, Recording, RecordingError, read_recording, write_recording
    from .model.arm_model import ArmModel, ModelModes
    from .model.arm_model_file import ArmModelFileError, read_arm_model, write_arm_model
    from .model.joint_effects import JointEffects
    from .model.model_identification import ModelIdentificationError, fit_model
    from .model.model_refinement import Refinement, RefinementError, refine_arm_model
    from .model.model_structure import STRUCTURES, select_structure
    from .plan.excitation import (ExcitationLimits, Experiment, arm_time_s, excitation_plan, plan_poses, record_on_arm,
                                  step_command, step_profile)
    from .plan.plan_file import read_plan, write_plan
    from .plan.step_sizing import StepSizes, size_steps
    from .plan.workspace import WorkspacePlan, plan_workspace_poses, workspace_plan
    from .simulation.arm_effects import ArmEffects, LinkError, TrueArm, true_arm, write_true_urdf
    from .simulation.elastic_arm import Accelerometer, ArmRun, ElasticArm, LinearModes, example_ur5_urdf
    from .simulation.trial_drift import TrialDrift, play_trial
    from .bundle.model_calibration import ModelCalibrationError, bundle_from_arm_model, calibrate_model
    from .bundle.workspace_move_errors import errors_along_moves
    from .bundle.workspace_network import TrainingSettings, train_workspace_networks
    from .learning.move_learning import LearningStep, MoveLearner
    from .learning.move_trials import LearntTrials, learn_trials, write_next_command
except KeyboardInterrupt:
    _interruption.exit_if_the_command_loading()
    raise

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
