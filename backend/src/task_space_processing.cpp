/*
 * Shapes the translation of a Cartesian path and solves the result to joint angles. A first
 * inverse-kinematics pass over the unshaped command supplies the joint states from which vibration
 * modes are inferred. Each translation column then runs through its own shaper, and a tail flushes
 * what the shapers still hold. Raw and shaped branches are blended, either plainly or after
 * shifting the shaped branch in time, and a second pass solves the blend. Both branches, their
 * derivatives and the stamps must keep equal row counts at each step, and the tail must follow
 * shaping because it reads the same shapers.
 */
#include <algorithm>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/runtime/built_in_task_space_ik_solver.h"
#include "vantrel/control/runtime/orientation_alignment.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/control/runtime/task_space_ik_path.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/blend_jump.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/control/window/window_validation.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;

// Also the least number of modal axes a request can be shaped with, because translation column k
// takes its parameters from modal axis k.
constexpr std::size_t kTranslationAxes = 3;
// In seconds. It keeps a stamp that misses the last usable time through rounding alone; the query
// made from it is clamped afterwards.
constexpr double kAlignedEndTolerance = 1e-12;

// Used when the caller brings no solver; a solver passed in keeps its own settings.
runtime::TaskSpaceIkOptions BuiltInIkOptions() {
  runtime::TaskSpaceIkOptions options;
  options.max_iters = 200;
  options.tol = 1e-8;
  options.step_limit = 0.1;
  options.damping = 0.001;
  return options;
}

// The negated comparison also rejects NaN, for which a plain `<=` test would be false. Paths of
// zero or one stamp pass.
bool StrictlyIncreasing(const Eigen::VectorXd& time) {
  for (Eigen::Index k = 1; k < time.size(); ++k) {
    if (!(time[k] > time[k - 1])) return false;
  }
  return true;
}

// The translation of a task-space path while it is shaped: raw and shaped
// positions with their derivatives, and the times they share.
struct TranslationBranches {
  // All six matrices have one row per entry of `time`. Code that appends a tail or cuts the end
  // has to change all of them together, or the blend gets branches of different length.
  RowMajorMatrixXd raw_positions, raw_velocities, raw_accelerations;
  RowMajorMatrixXd shaped_positions, shaped_velocities, shaped_accelerations;
  Eigen::VectorXd time;
};

}  // namespace

// The outputs are filled column by column, so they must arrive already sized, with three columns
// and one row per sample. `effective` may be null; otherwise it receives the parameters actually
// used, which under shared modes differ from `params`.
void ShaperCore::Impl::ShapeTaskTranslationBlock(const RowMajorMatrixXd& translation,
                                                 const std::vector<AxisModalParams>& params,
                                                 RowMajorMatrixXd& positions, RowMajorMatrixXd& velocities,
                                                 RowMajorMatrixXd& accelerations,
                                                 std::vector<AxisModalParams>* effective) {
  std::vector<AxisModalParams> lists;
  lists.reserve(params.size());
  for (const auto& row : params) {
    // Without per-axis modes, the row's matrices are reduced to one shared matrix that is repeated
    // for the three axes. The shared lookup keeps state between calls, so each row goes through it
    // once and in sample order.
    lists.push_back(PerAxis() ? row : AxisModalParams(kTranslationAxes, inference_service.SharedParamsForAxes(row).front()));
  }
  for (std::size_t k = 0; k < kTranslationAxes; ++k) {
    const auto column = static_cast<Eigen::Index>(k);
    // Turns the lists around: from one list of axes per sample to one list of samples for axis k,
    // which is what a single-axis shaper takes.
    AxisModalParams axis;
    axis.reserve(lists.size());
    for (const auto& row : lists) axis.push_back(row[k]);
    const Eigen::VectorXd signal = translation.col(column);
    const runtime::ShapedSignal shaped = translation_shapers[k].ShapeTrajectory(signal, axis, false);
    positions.col(column) = shaped.positions;
    velocities.col(column) = shaped.velocities;
    accelerations.col(column) = shaped.accelerations;
  }
  if (effective) *effective = std::move(lists);
}

// The tail is as long as the slowest of the translation shapers needs: delays of 4, 7 and 5
// samples give 7 rows. With no delay the result has no rows and the shapers are left alone.
native::ShapedTrajectory ShaperCore::Impl::FinalizeTaskTranslationTail(const Eigen::VectorXd& end_translation,
                                                                      double end_time_s) {
  std::int64_t delay = 0;
  for (const auto& shaper : translation_shapers) delay = std::max(delay, shaper.delay_samples());
  const auto rows = static_cast<Eigen::Index>(delay);
  native::ShapedTrajectory tail = HeldRows(end_translation, end_time_s, configuration.sample_time_s, rows);
  if (rows == 0) return tail;
  WriteShaperTails(translation_shapers, delay, tail);
  return tail;
}

window::TaskSpaceShapedTrajectory ShaperCore::Impl::ProcessTaskSpace(const TaskSpaceWindowRequest& request,
                                                                     runtime::TaskSpaceIkSolver* solver) {
  const double dt = configuration.sample_time_s;
  const double weight = request.vibration_shaping_weight;
  const runtime::TaskSpaceCommand command = runtime::NormalizeTaskSpaceCommand(request.command);
  const RowMajorMatrixXd& raw_translation = command.positions_m;
  const Eigen::Index samples = raw_translation.rows();
  ValidateJointVector(request.initial_joint_angles_rad, configuration.num_joints, "initial_joint_angles_rad");
  // These stamps stay those of the command, while `path.time` below may grow by a tail or be cut
  // by alignment. Orientation alignment needs both.
  const Eigen::VectorXd command_time = runtime::NormalizeTaskTimeVector(
      request.time_vector, static_cast<std::size_t>(samples), dt);
  // Refused whatever the request's residual strategy and profile, as for a
  // joint-space trajectory, and before the reset below changes anything.
  ValidateTransitionMargin(request.residual_transition_margin_s);
  // Remembered samples, the last shaped position and the window slot stay:
  // they belong to joint-space processing.
  if (request.reset_on_start) RestartShaping();
  ValidateVibrationShapingWeight(weight);
  // When present, the profile replaces the scalar weight in the blend and in the decision about a
  // tail, and it rules out the aligned blend.
  std::optional<Eigen::VectorXd> profile;
  if (request.vibration_shaping_weight_profile) {
    profile = ValidateWeightProfile(*request.vibration_shaping_weight_profile, static_cast<std::size_t>(samples));
  }
  // With fewer axes, the per-axis lookup of `row[k]` for k up to 2 would read past the end of a
  // parameter list.
  if (configuration.num_axes < kTranslationAxes) {
    throw native::InvalidArgumentError("task-space translation shaping requires at least 3 modal axes");
  }

  // Declared at function scope because `solver` may point into it until the second pass near the
  // end.
  std::optional<runtime::BuiltInTaskSpaceIkSolver> built_in;
  if (solver == nullptr) solver = &built_in.emplace(dynamics, dynamics_workspace, BuiltInIkOptions());
  // Solved on the raw command, before any shaping. Its rows give the joint part of the inference
  // states, and its first row also seeds the final solve.
  const RowMajorMatrixXd first_pass =
      runtime::SolveTaskSpaceIkPath(command, request.initial_joint_angles_rad, *solver, true).joint_positions_rad;

  const RowMajorMatrixXd command_velocities = SampleGradient(raw_translation, dt);
  const RowMajorMatrixXd command_accelerations = SampleGradient(command_velocities, dt);
  // The shaped half starts as a copy of the raw half, which gives the shaping calls matrices of
  // the right size to write into.
  TranslationBranches path{raw_translation, command_velocities, command_accelerations,
                           raw_translation, command_velocities, command_accelerations,
                           command_time};
  std::vector<AxisModalParams> effective;
  // Under the accrued-phase timing ADAPTIVE modes are those of the poses
  // the shaped path reaches, solved to joints as it goes.
  const bool at_shaped_pose = ModesAtShapedPose(request.modal_inference_strategy);
  // Kept outside the branch because the tail at shaped poses takes the same object after the
  // shaping call.
  TaskPose pose{first_pass.row(0).transpose(), raw_translation.row(0).transpose()};
  if (at_shaped_pose) {
    ShapeTaskTranslationAtShapedPoses(command, *solver, pose, path.shaped_positions, path.shaped_velocities,
                                      path.shaped_accelerations, effective);
  } else {
    runtime::ModalInferenceRequest inference;
    inference.strategy = request.modal_inference_strategy;
    inference.states.reserve(static_cast<std::size_t>(samples));
    for (Eigen::Index i = 0; i < samples; ++i) {
      inference.states.push_back(
          runtime::RobotState{first_pass.row(i).transpose(), Eigen::VectorXd(raw_translation.row(i).transpose())});
    }
    inference.command_velocities = command_velocities;
    inference.command_accelerations = command_accelerations;
    const runtime::ModalInferenceResult modes = inference_service.Resolve(inference);
    ShapeTaskTranslationBlock(raw_translation, modes.axis_params, path.shaped_positions, path.shaped_velocities,
                              path.shaped_accelerations, &effective);
  }
  RememberEffectiveParams(std::move(effective));

  // With an end weight of zero the blend finishes entirely on the raw command, so a shaped tail
  // would not show in it and none is made.
  const double end_weight = profile ? (*profile)[samples - 1] : weight;
  if (request.finalize_tail && end_weight > 0.0) {
    const Eigen::VectorXd end_translation = path.shaped_positions.row(samples - 1).transpose();
    std::optional<Eigen::VectorXd> end_orientation;
    if (command.orientations_xyzw) end_orientation = command.orientations_xyzw->row(samples - 1).transpose();
    const native::ShapedTrajectory tail =
        at_shaped_pose
            ? FinalizeTaskTranslationTailAtShapedPoses(end_translation, end_orientation, path.time[samples - 1],
                                                       static_cast<std::size_t>(samples), *solver, pose)
            : FinalizeTaskTranslationTail(end_translation, path.time[samples - 1]);
    const Eigen::Index tail_rows = tail.positions.rows();
    if (tail_rows >= 1) {
      // During the tail the raw branch rests at its last commanded point with zero derivatives, so
      // it gains as many rows as the shaped branch.
      const RowMajorMatrixXd zeros = RowMajorMatrixXd::Zero(tail_rows, 3);
      AppendRows(path.raw_positions, RepeatRow(raw_translation.row(samples - 1).transpose(), tail_rows));
      AppendRows(path.raw_velocities, zeros);
      AppendRows(path.raw_accelerations, zeros);
      AppendRows(path.shaped_positions, tail.positions);
      AppendRows(path.shaped_velocities, tail.velocities);
      AppendRows(path.shaped_accelerations, tail.accelerations);
      // For example, 100 samples and 7 tail rows give 107 stamps, of which the last 7 come from
      // the tail.
      path.time.conservativeResize(samples + tail_rows);
      path.time.tail(tail_rows) = tail.time;
      if (profile) {
        profile->conservativeResize(samples + tail_rows);
        profile->tail(tail_rows).setConstant(end_weight);
      }
    }
  }

  // Starts as the scalar weight; it becomes 1 after a successful aligned blend, or the whole
  // profile if there is one.
  ShapingWeight blend_weight = weight;
  bool aligned = false;
  // Equal neighbouring stamps are accepted for task space, but the shifted
  // branch is sampled from a trajectory, which needs them strictly
  // increasing: such a path keeps its plain blend.
  if (request.residual_shaping_strategy == ResidualShapingStrategy::ALIGNED_TAIL && !profile &&
      StrictlyIncreasing(path.time)) {
    // The session's report is of its latest aligned request: a refused blend
    // (below) or nothing.
    SetOwnDiagnostics(std::nullopt);
    const ResidualAlignmentOrchestrator local(dt, kTranslationAxes, kTranslationAxes, ResidualPathScope::ALL_JOINTS,
                                              configuration.aligned_tail_require_zero_acceleration_region);
    // Detection reads the command without its tail. The indices it returns still fit `path`, since
    // tail rows were added after the command rows.
    const std::optional<ResidualAlignmentTarget> target = local.DetectTarget(
        command_velocities, command_accelerations, request.residual_transition_margin_s, std::nullopt, false);
    std::optional<double> advance;
    if (target) {
      // The advance is how many seconds ahead the shaped branch is read. Without a target or an
      // advance, the plain blend is used.
      advance = FindAlignmentAdvance(JointPathCoordinate(path.raw_positions), JointPathCoordinate(path.shaped_positions),
                                     path.time, path.time, target->transition_start_index);
    }
    if (advance) {
      const Eigen::Index rows = path.time.size();
      const double last_s = path.time[rows - 1];
      // Counts the stamps whose shifted time still lies inside the shaped path. With stamps 0 to
      // 1.0 in steps of 0.1 and an advance of 0.2, the limit is 0.8 and 9 of 11 rows remain.
      Eigen::Index count = 0;
      while (count < rows && path.time[count] <= last_s - *advance + kAlignedEndTolerance) ++count;
      // A stamp admitted by the tolerance could ask for a time just past the end, so queries stop
      // at the last stamp.
      const Eigen::VectorXd queries = (path.time.head(count).array() + *advance).cwiseMin(last_s);
      const util::timing::JointTrajectory shaped(path.shaped_positions, path.shaped_velocities,
                                                 path.shaped_accelerations, path.time);
      const util::timing::JointTrajectory shifted = util::timing::SampleTrajectoryAtTimes(shaped, queries, true);
      // The ramp is built over the full path and then cut, so that the target indices keep their
      // meaning.
      const Eigen::VectorXd ramp = local.WeightProfile(static_cast<std::size_t>(rows), target->target_index,
                                                       target->transition_start_index, weight)
                                       .head(count);
      RowMajorMatrixXd aligned_positions = BlendArrays(path.raw_positions.topRows(count), shifted.positions, ramp);
      // A path step that neither branch takes is refused: the path keeps
      // the plain blend with the constant weight.
      if (const std::optional<BlendJump> jump =
              FindBlendJump(aligned_positions, path.raw_positions, path.shaped_positions)) {
        // Nothing in `path` has changed by now, so the plain blend below still gets the full,
        // unshifted branches.
        SetOwnDiagnostics(BlendJumpFallback(*jump, weight, std::nullopt, "axis"));
      } else {
        path.shaped_positions = std::move(aligned_positions);
        // Differentiated again from the blended positions: under a changing weight, blending the
        // branch velocities would miss the part that comes from the weight's own slope.
        path.shaped_velocities = SampleGradient(path.shaped_positions, dt);
        path.shaped_accelerations = SampleGradient(path.shaped_velocities, dt);
        path.raw_positions.conservativeResize(count, Eigen::NoChange);
        path.raw_velocities.conservativeResize(count, Eigen::NoChange);
        path.raw_accelerations.conservativeResize(count, Eigen::NoChange);
        path.time.conservativeResize(count);
        // The ramp is already in the positions. A weight of 1 passes them through the common blend
        // below without weighting them twice.
        blend_weight = 1.0;
        aligned = true;
      }
    }
  }
  if (profile && !aligned) {
    weighting_service.SetImmediate((*profile)[profile->size() - 1]);
    blend_weight = *profile;
  } else {
    weighting_service.SetImmediate(weight);
  }
  window::TaskSpaceShapedTrajectory result;
  result.positions = BlendArrays(path.raw_positions, path.shaped_positions, blend_weight);
  result.velocities = BlendArrays(path.raw_velocities, path.shaped_velocities, blend_weight);
  result.accelerations = BlendArrays(path.raw_accelerations, path.shaped_accelerations, blend_weight);
  if (command.orientations_xyzw) {
    // The blended path can differ from the command in timing and length, so orientations are
    // fitted to the new path instead of being copied row by row.
    result.orientations = runtime::AlignOrientationsToTranslationPath(
        raw_translation, *command.orientations_xyzw, command_time, result.positions, path.time);
  }
  const runtime::TaskSpaceCommand shaped_command{result.positions, result.orientations};
  // Seeded with the joints of the first command row, so the final solve starts from the same arm
  // configuration as the first pass.
  result.joint_positions =
      runtime::SolveTaskSpaceIkPath(shaped_command, first_pass.row(0).transpose(), *solver, true).joint_positions_rad;
  result.joint_velocities = SampleGradient(result.joint_positions, dt);
  result.joint_accelerations = SampleGradient(result.joint_velocities, dt);
  // Moved only here, after orientation alignment has read the stamps.
  result.time_s = std::move(path.time);
  window::ValidateTaskSpaceShapedTrajectory(result);
  return result;
}

}  // namespace vantrel::control::shaper::backend
