/*
 * Offers the row-by-row inverse as a stream: `Push` returns the command rows that new reference
 * rows complete, and one successful `Finish` returns the rest and closes it. The state behind the
 * pointer joins the arm, a workspace for its model and the pipeline's steps with a flag that makes
 * both calls refuse once the stream has ended. Input is checked before the steps are touched, so
 * refused input leaves them as they were.
 */
#include "vantrel/util/elastic_arm_inverse_stream.h"

#include <string>
#include <utility>

#include "elastic_arm_inverse_steps.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {

struct ElasticArmInverseStream::State {
  State(const ElasticJointArm& arm, double sample_time_s, const ElasticArmInverseOptions& options)
      : arm(&arm), workspace(arm.dynamics().model()), steps(arm, sample_time_s, options) {}

  // Not owned: the arm must outlive the stream and stay at its address.
  const ElasticJointArm* arm;
  DynamicsWorkspace workspace;
  detail::ElasticArmInverseSteps steps;
  bool finished = false;

  void RefuseWhenFinished() const {
    if (finished) {
      throw native::Error(native::ErrorCode::SessionClosed,
                          "the stream is finished: it takes no more reference rows and gives no more command rows");
    }
  }
};

namespace {

const ElasticJointArm& Checked(const ElasticJointArm& arm, double sample_time_s,
                               const ElasticArmInverseOptions& options) {
  // Runs while the arguments of `State` are evaluated, so bad settings are refused before the
  // steps divide by the sample time.
  detail::CheckInverseSettings(sample_time_s, options);
  return arm;
}

}  // namespace

ElasticArmInverseStream::ElasticArmInverseStream(const ElasticJointArm& arm, double sample_time_s,
                                                 const ElasticArmInverseOptions& options)
    : state_(std::make_unique<State>(Checked(arm, sample_time_s, options), sample_time_s, options)) {}

ElasticArmInverseStream::~ElasticArmInverseStream() = default;
// A moved-from stream has no state left, so it can only be destroyed or assigned to.
ElasticArmInverseStream::ElasticArmInverseStream(ElasticArmInverseStream&&) noexcept = default;
ElasticArmInverseStream& ElasticArmInverseStream::operator=(ElasticArmInverseStream&&) noexcept = default;

RowMajorMatrixXd ElasticArmInverseStream::Push(const RowMajorMatrixXd& reference_rad) {
  state_->RefuseWhenFinished();
  CheckElasticArmReference(reference_rad, static_cast<Eigen::Index>(state_->arm->dynamics().joint_count()));
  DynamicsWorkspace::Impl& impl = state_->workspace.CheckedImpl(state_->arm->dynamics().model());
  // May have no rows: with a look-ahead of 4, a first push of 3 rows completes none.
  RowMajorMatrixXd command(state_->steps.RowsFor(reference_rad.rows()), reference_rad.cols());
  state_->steps.Push(reference_rad, impl, command, 0);
  return command;
}

RowMajorMatrixXd ElasticArmInverseStream::Finish() { return Finish([](const RowMajorMatrixXd&) {}); }

RowMajorMatrixXd ElasticArmInverseStream::Finish(const std::function<void(const RowMajorMatrixXd& rest)>& accept) {
  state_->RefuseWhenFinished();
  const auto joints = static_cast<Eigen::Index>(state_->arm->dynamics().joint_count());
  if (state_->steps.accepted_rows() == 0) {
    throw native::InvalidArgumentError(
        "reference_rad must have shape (N, " + std::to_string(joints) + ") with N >= 1: the stream has no row to end on",
        "reference_rad");
  }
  DynamicsWorkspace::Impl& impl = state_->workspace.CheckedImpl(state_->arm->dynamics().model());
  // On a copy: a tail that does not settle leaves the stream open as it was.
  detail::ElasticArmInverseSteps steps = state_->steps;
  RowMajorMatrixXd command(4 * kElasticArmInverseLookAheadSamples, joints);
  const Eigen::Index rows = steps.Finish(impl, command, 0);
  // The matrix may have grown beyond the rows written, so the unused ones are cut off.
  command.conservativeResize(rows, Eigen::NoChange);
  // `accept` sees the tail before the copy replaces the stream's steps. If it throws, the stream
  // stays open and `Finish` can be called again.
  accept(command);
  state_->steps = std::move(steps);
  state_->finished = true;
  return command;
}

Eigen::VectorXd ElasticArmInverseStream::StartCommand() const { return state_->steps.StartCommand(); }
Eigen::Index ElasticArmInverseStream::accepted_rows() const { return state_->steps.accepted_rows(); }
Eigen::Index ElasticArmInverseStream::emitted_rows() const { return state_->steps.emitted_rows(); }
bool ElasticArmInverseStream::finished() const { return state_->finished; }
Eigen::Index ElasticArmInverseStream::settle_samples() const { return state_->steps.settle_samples(); }
Eigen::VectorXd ElasticArmInverseStream::peak_deflection_rad() const { return state_->steps.peak_deflection_rad(); }

}  // namespace vantrel::util
