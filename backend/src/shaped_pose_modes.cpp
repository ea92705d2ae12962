// ADAPTIVE modes under the accrued-phase timing: each sample's modes are
// inferred at the pose the shaped branch reached on the sample before it,
// the pose the joints are near when the sample's impulses play out. It is
// causal: row k needs only rows before it, so the rows are shaped one at a
// time, and a stream, a run of samples and a whole trajectory infer at the
// same poses.

#include <algorithm>
#include <string>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/runtime/task_space_ik_path.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using runtime::ModalParameterMatrix;

constexpr std::size_t kTranslationAxes = 3;

// The joints that put the TCP at `translation` (and `orientation`, when
// given), solved from `seed` as the path solve would; a sample that does
// not converge is refused as the path solve refuses it, at `row` of the
// shaped path.
Eigen::VectorXd SolvePose(const Eigen::VectorXd& translation, const std::optional<Eigen::VectorXd>& orientation,
                          const Eigen::VectorXd& seed, runtime::TaskSpaceIkSolver& solver, Eigen::Index row) {
  runtime::TaskSpaceCommand target;
  target.positions_m = translation.transpose();
  if (orientation) target.orientations_xyzw = RowMajorMatrixXd(orientation->transpose());
  try {
    return runtime::SolveTaskSpaceIkPath(target, seed, solver, true).joint_positions_rad.row(0).transpose();
  } catch (const native::Error& error) {
    if (error.code != native::ErrorCode::NotConverged) throw;
    throw native::Error(native::ErrorCode::NotConverged,
                        "task-space IK did not converge at sample " + std::to_string(row), "ik_solver");
  }
}

// The ADAPTIVE modes at `state`, one state per call through the service's
// own rules: the mode-count latch and the fallback see the poses in the
// order they are shaped.
AxisModalParams AdaptiveModesAt(runtime::ModalInferenceService& service, runtime::RobotState state) {
  runtime::ModalInferenceRequest inference;
  inference.strategy = ModalInferenceStrategy::ADAPTIVE;
  inference.states.push_back(std::move(state));
  return std::move(service.Resolve(inference).axis_params.front());
}

// Row `r` of `tail`: the tail sample each shaper gives its held input with
// its axis's modes of `modes`; a shaper that holds nothing leaves its column
// at the held rest.
void WriteTailSamples(std::vector<runtime::ImpulseShaper>& shapers, const AxisModalParams& modes, Eigen::Index r,
                      native::ShapedTrajectory& tail) {
  for (std::size_t a = 0; a < shapers.size(); ++a) {
    const std::vector<runtime::ShapedSample> sample = shapers[a].FinalizeWithModes({modes[a]});
    if (sample.empty()) continue;
    const auto column = static_cast<Eigen::Index>(a);
    tail.positions(r, column) = sample.front().position;
    tail.velocities(r, column) = sample.front().velocity;
    tail.accelerations(r, column) = sample.front().acceleration;
  }
}

}  // namespace

bool ShaperCore::Impl::ModesAtShapedPose(ModalInferenceStrategy strategy) const {
  return configuration.impulse_timing == runtime::ImpulseTiming::ACCRUED_PHASE &&
         strategy == ModalInferenceStrategy::ADAPTIVE;
}

AxisModalParams ShaperCore::Impl::InferAtShapedPose(const Eigen::VectorXd& first_pose) {
  runtime::RobotState state;
  state.joint_angles = shaped_pose ? *shaped_pose : first_pose;
  return AdaptiveModesAt(inference_service, InferenceState(std::move(state)));
}

void ShaperCore::Impl::RememberShapedPose(const RowMajorMatrixXd& shaped_positions) {
  if (configuration.impulse_timing != runtime::ImpulseTiming::ACCRUED_PHASE || shaped_positions.rows() == 0) return;
  shaped_pose = shaped_positions.row(shaped_positions.rows() - 1).transpose();
}

void ShaperCore::Impl::ShapeAtShapedPoses(const RowMajorMatrixXd& command, RowMajorMatrixXd& positions,
                                          RowMajorMatrixXd& velocities, RowMajorMatrixXd& accelerations,
                                          detail::EffectiveModalParams& effective) {
  if (command.rows() == 0) return;
  tail_rows_since_input = 0;
  std::vector<AxisModalParams> used;
  used.reserve(static_cast<std::size_t>(command.rows()));
  const auto shared_columns = static_cast<Eigen::Index>(SharedColumnCount());
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    AxisModalParams modes = InferAtShapedPose(command.row(k).transpose());
    // One row as ShapeBlock shapes a block of one: each axis shaper a
    // sample of its own modes, or the shared session a row of the modes
    // the policy gives.
    if (shared_session) {
      ModalParameterMatrix shared = std::move(inference_service.SharedParamsForAxes(modes).front());
      const runtime::SharedAxisShapingResult row =
          shared_session->ShapeTrajectoryWithFixedModes(command.block(k, 0, 1, shared_columns), shared);
      positions.block(k, 0, 1, shared_columns) = row.positions;
      velocities.block(k, 0, 1, shared_columns) = row.velocities;
      accelerations.block(k, 0, 1, shared_columns) = row.accelerations;
      used.emplace_back(static_cast<std::size_t>(shared_columns), std::move(shared));
    } else {
      for (std::size_t a = 0; a < axis_shapers.size(); ++a) {
        const auto column = static_cast<Eigen::Index>(a);
        const runtime::ShapedSample sample = axis_shapers[a].ShapeSample(command(k, column), modes[a]);
        positions(k, column) = sample.position;
        velocities(k, column) = sample.velocity;
        accelerations(k, column) = sample.acceleration;
      }
      used.push_back(std::move(modes));
    }
    RememberShapedPose(positions.middleRows(k, 1));
  }
  effective.AssignSequence(std::move(used));
}

void ShaperCore::Impl::ShapeTailAtShapedPoses(std::size_t count, native::ShapedTrajectory& tail) {
  for (Eigen::Index r = 0; r < static_cast<Eigen::Index>(count); ++r) {
    const AxisModalParams modes = InferAtShapedPose(tail.positions.row(r).transpose());
    if (shared_session) {
      const std::vector<runtime::ModalParameterMatrix> shared{inference_service.SharedParamsForAxes(modes).front()};
      const runtime::SharedAxisShapingResult row = shared_session->FinalizeWithModes(shared);
      const Eigen::Index columns = row.positions.cols();
      if (row.positions.rows() == 1) {
        tail.positions.row(r).head(columns) = row.positions.row(0);
        tail.velocities.row(r).head(columns) = row.velocities.row(0);
        tail.accelerations.row(r).head(columns) = row.accelerations.row(0);
      }
    } else {
      WriteTailSamples(axis_shapers, modes, r, tail);
    }
    RememberShapedPose(tail.positions.middleRows(r, 1));
  }
}

// --- Task space -----------------------------------------------------------------

namespace {

// The modes of the three translation shapers at `pose`: the first three
// axes' under the per-axis policy, else the shared modes three times.
AxisModalParams TranslationModesAt(ShaperCore::Impl& session, const ShaperCore::Impl::TaskPose& pose) {
  AxisModalParams modes =
      AdaptiveModesAt(session.inference_service,
                      session.InferenceState(runtime::RobotState{pose.joint_angles_rad, pose.tcp_position_m}));
  if (!session.PerAxis()) {
    return AxisModalParams(kTranslationAxes, session.inference_service.SharedParamsForAxes(modes).front());
  }
  modes.resize(kTranslationAxes);
  return modes;
}

}  // namespace

void ShaperCore::Impl::ShapeTaskTranslationAtShapedPoses(const runtime::TaskSpaceCommand& command,
                                                         runtime::TaskSpaceIkSolver& solver, TaskPose& pose,
                                                         RowMajorMatrixXd& positions, RowMajorMatrixXd& velocities,
                                                         RowMajorMatrixXd& accelerations,
                                                         std::vector<AxisModalParams>& effective) {
  const RowMajorMatrixXd& translation = command.positions_m;
  effective.clear();
  effective.reserve(static_cast<std::size_t>(translation.rows()));
  for (Eigen::Index k = 0; k < translation.rows(); ++k) {
    effective.push_back(TranslationModesAt(*this, pose));
    for (std::size_t a = 0; a < kTranslationAxes; ++a) {
      const auto column = static_cast<Eigen::Index>(a);
      const runtime::ShapedSample sample =
          translation_shapers[a].ShapeSample(translation(k, column), effective.back()[a]);
      positions(k, column) = sample.position;
      velocities(k, column) = sample.velocity;
      accelerations(k, column) = sample.acceleration;
    }
    pose.tcp_position_m = positions.row(k).transpose();
    std::optional<Eigen::VectorXd> orientation;
    if (command.orientations_xyzw) orientation = command.orientations_xyzw->row(k).transpose();
    pose.joint_angles_rad = SolvePose(pose.tcp_position_m, orientation, pose.joint_angles_rad, solver, k);
  }
}

native::ShapedTrajectory ShaperCore::Impl::FinalizeTaskTranslationTailAtShapedPoses(
    const Eigen::VectorXd& end_translation, const std::optional<Eigen::VectorXd>& end_orientation, double end_time_s,
    std::size_t end_row, runtime::TaskSpaceIkSolver& solver, TaskPose& pose) {
  std::int64_t rows = 0;
  for (const auto& shaper : translation_shapers) rows = std::max(rows, shaper.delay_samples());
  native::ShapedTrajectory tail = HeldRows(end_translation, end_time_s, configuration.sample_time_s, rows);
  std::int64_t fed = 0;
  while (fed < rows) {
    const AxisModalParams modes = TranslationModesAt(*this, pose);
    const Eigen::Index r = static_cast<Eigen::Index>(fed);
    WriteTailSamples(translation_shapers, modes, r, tail);
    pose.tcp_position_m = tail.positions.row(r).transpose();
    pose.joint_angles_rad = SolvePose(pose.tcp_position_m, end_orientation, pose.joint_angles_rad, solver,
                                      static_cast<Eigen::Index>(end_row) + r);
    ++fed;
    if (fed < rows) continue;
    // The newest row's taps may still reach back before the tail.
    std::int64_t more = 0;
    for (const auto& shaper : translation_shapers) more = std::max(more, shaper.delay_samples() - fed);
    if (more <= 0) break;
    AppendRows(tail, HeldRows(end_translation, tail.time[tail.time.size() - 1], configuration.sample_time_s, more));
    rows += more;
  }
  return tail;
}

}  // namespace vantrel::control::shaper::backend
