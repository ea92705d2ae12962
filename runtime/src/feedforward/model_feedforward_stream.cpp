/*
 * Turns joint reference rows that arrive in blocks into command rows through an incremental
 * inverse of the elastic arm, which holds back its look-ahead until later rows or the end release
 * it. Push runs its checks before the inverse takes a block, so a refused block leaves the
 * stream's progress as it was. Finish releases the held rows and, where asked, simulates the whole
 * raw reference against the whole command. Every released row passes through one peak tracker,
 * from which Diagnostics reports limit excesses without stopping the stream.
 */
#include "vantrel/control/runtime/model_feedforward_stream.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "feedforward/command_limits.h"
#include "feedforward/command_peak_tracker.h"
#include "feedforward/feedforward_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/elastic_arm_inverse_stream.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::control::runtime {
namespace {

using native::RowMajorMatrixXd;

// Refusals particular to a stream come first, then the checks shared with whole trajectories, then
// the limits are merged into a copy. The caller's own options are left unchanged.
ModelFeedforwardOptions CheckedOptions(const ModelFeedforward& feedforward, double sample_time_s,
                                       const ModelFeedforwardOptions& options) {
  if (options.reference_shaping != ReferenceShaping::NONE) {
    // The modes along the move need poses up to the goal before the first
    // shaped row can go out: a stream has seen them only at its end.
    const std::string along_move =
        options.reference_shaping == ReferenceShaping::MODES_ALONG_MOVE
            ? "; modes along the move need the poses of the whole move before the first row goes out"
            : "";
    throw native::InvalidArgumentError(
        "a stream cannot shape the reference: the modes are the goal's, which a stream knows only at its end; "
        "reference_shaping must be none (ProcessTrajectory shapes whole references)" +
            along_move,
        "reference_shaping");
  }
  // Stretching is refused only where there are limits to stretch for; without any, this policy
  // passes here and goes on to the general checks. REFUSE below is turned away with or without
  // limits.
  if ((options.limits || options.urdf_limits) && options.limit_policy == LimitPolicy::STRETCH_TIMING) {
    throw native::InvalidArgumentError(
        "a stream cannot stretch the reference's timing: the stretch is the whole command's; limit_policy must be "
        "report (ProcessTrajectory stretches whole references)",
        "limit_policy");
  }
  if (options.limit_policy == LimitPolicy::REFUSE) {
    throw native::InvalidArgumentError(
        "a stream cannot refuse a command whose rows are already out: limit_policy must be report (every excess is "
        "in the diagnostics as the rows come out; ProcessTrajectory refuses whole commands)",
        "limit_policy");
  }
  const std::size_t joints = feedforward.arm().dynamics().joint_count();
  feedforward::CheckFeedforwardOptions(options, sample_time_s, joints);
  // The URDF's limits where the caller leaves them unset, as the whole
  // trajectory holds its command to them (the joint torque excepted: the
  // stream's rows carry no torque).
  ModelFeedforwardOptions checked = options;
  // After this, `options.limits` alone carries the merged limits to the rest of the stream.
  // `urdf_limits` stays set in the copy because Push still reads it to check the reference itself.
  checked.limits = feedforward::EffectiveLimits(options, feedforward.urdf_limits(), feedforward.urdf_effort_limits_nm(),
                                                joints)
                       .limits;
  return checked;
}


const char* FieldOf(int order) {
  return order == 1 ? "max_velocity_rad_s" : order == 2 ? "max_acceleration_rad_s2" : "max_jerk_rad_s3";
}

// Appends `rows` to the first `used` rows of `kept`, doubling its storage.
void Keep(RowMajorMatrixXd& kept, Eigen::Index& used, const RowMajorMatrixXd& rows) {
  // Doubling keeps many one-row appends cheap: with 100 rows stored and full, one more row grows
  // the storage to 200, not 101. Rows past `used` are uninitialised, so readers must take
  // `topRows(used)`.
  if (used + rows.rows() > kept.rows()) {
    kept.conservativeResize(std::max<Eigen::Index>(2 * kept.rows(), used + rows.rows()), rows.cols());
  }
  kept.middleRows(used, rows.rows()) = rows;
  used += rows.rows();
}

}  // namespace

struct ModelFeedforwardStream::State {
  State(const ModelFeedforward& feedforward, double sample_time_s, const ModelFeedforwardOptions& options)
      : feedforward(&feedforward),
        sample_time_s(sample_time_s),
        options(options),
        inverse(feedforward.arm(), sample_time_s, options.inverse),
        static_workspace(feedforward.arm()),
        peaks(static_cast<Eigen::Index>(feedforward.arm().dynamics().joint_count()), sample_time_s) {}

  // Not owned: the ModelFeedforward given at construction must outlive the stream, including any
  // stream this state is moved into.
  const ModelFeedforward* feedforward;
  double sample_time_s;
  ModelFeedforwardOptions options;
  // Also the one source of the finished flag and of the accepted and emitted row counts; the state
  // keeps no copies that could disagree.
  util::ElasticArmInverseStream inverse;
  util::ElasticArmInverseWorkspace static_workspace;
  feedforward::CommandPeakTracker peaks;
  // Last reference row the inverse accepted. Empty means no row has come in yet, which marks the
  // start in Push and an empty stream in Finish.
  std::optional<Eigen::RowVectorXd> last_row;
  // What the check at `Finish` plays, when it is asked for.
  RowMajorMatrixXd reference, command;
  Eigen::Index reference_used = 0, command_used = 0;
  // Holds just the outcome of the check; Diagnostics copies it and fills in the other fields
  // afresh at each call.
  ModelFeedforwardStreamDiagnostics check;

  Eigen::Index joints() const { return static_cast<Eigen::Index>(feedforward->arm().dynamics().joint_count()); }

  // The command that holds the link at rest at `row`, as the whole
  // trajectory's refusals compute it.
  Eigen::VectorXd StaticCommand(const Eigen::RowVectorXd& row) {
    // A reference of a single row has no motion, so its inverse is the command for standing still
    // at that pose.
    const RowMajorMatrixXd reference_row = row;
    return util::InvertElasticArm(feedforward->arm(), reference_row, sample_time_s, options.inverse, static_workspace)
        .command_rad.row(0)
        .transpose();
  }

  void RefuseOutsideBounds(const Eigen::RowVectorXd& row, const char* which) {
    if (!options.limits || !options.limits->position_bounds_rad) return;
    const auto& [lower, upper] = *options.limits->position_bounds_rad;
    const Eigen::VectorXd command = StaticCommand(row);
    for (Eigen::Index j = 0; j < command.size(); ++j) {
      // The bounds are inclusive. It is the command that is compared, not the reference: the
      // springs' stretch under load can put the command outside bounds that the reference itself
      // keeps.
      if (command[j] < lower[j] || command[j] > upper[j]) {
        throw native::InvalidArgumentError("limits.position_bounds_rad exclude joint " + std::to_string(j) +
                                               "'s static command " + std::to_string(command[j]) +
                                               " rad at the reference's " + which +
                                               " row: no command can hold them",
                                           "limits.position_bounds_rad");
      }
    }
  }

  void RefuseZeroLimitsOnMovedJoints(const RowMajorMatrixXd& window) const {
    if (!options.limits) return;
    const std::optional<Eigen::VectorXd>* const by_order[] = {
        &options.limits->max_velocity_rad_s, &options.limits->max_acceleration_rad_s2, &options.limits->max_jerk_rad_s3};
    for (int order = 1; order <= 3; ++order) {
      // An unset limit is skipped; a limit set to 0 is the case looked for, and it is acceptable
      // on a joint that stays still.
      if (!*by_order[order - 1]) continue;
      for (Eigen::Index j = 0; j < window.cols(); ++j) {
        // Measured from the row before this block, so motion across a block boundary counts: after
        // a last row of 0.5, a one-row block of 0.6 moves the joint, though the block alone is
        // constant.
        const double first = last_row ? (*last_row)[j] : window(0, j);
        const bool moves = (window.col(j).array() != first).any();
        if (moves && (**by_order[order - 1])[j] == 0.0) {
          const std::string field = std::string("limits.") + FieldOf(order);
          throw native::InvalidArgumentError(field + " is 0 on joint " + std::to_string(j) +
                                                 ", which the reference moves: no command can hold it",
                                             field);
        }
      }
    }
  }

  // The peaks see every block, but the rows are stored only for the check at the end, so without
  // it memory does not grow with the length of the stream.
  void Emit(const RowMajorMatrixXd& rows) {
    peaks.Add(rows);
    if (options.check_against_raw) Keep(command, command_used, rows);
  }
};

ModelFeedforwardStream::ModelFeedforwardStream(const ModelFeedforward& feedforward, double sample_time_s,
                                               const ModelFeedforwardOptions& options)
    : state_(std::make_unique<State>(feedforward, sample_time_s, CheckedOptions(feedforward, sample_time_s, options))) {}

ModelFeedforwardStream::~ModelFeedforwardStream() = default;
// Moving hands over the state pointer and leaves the source with none, so a moved-from stream may
// only be assigned to or destroyed.
ModelFeedforwardStream::ModelFeedforwardStream(ModelFeedforwardStream&&) noexcept = default;
ModelFeedforwardStream& ModelFeedforwardStream::operator=(ModelFeedforwardStream&&) noexcept = default;

RowMajorMatrixXd ModelFeedforwardStream::Push(const RowMajorMatrixXd& reference_rad) {
  State& s = *state_;
  if (s.inverse.finished()) return s.inverse.Push(reference_rad);  // refused as finished
  util::CheckElasticArmReference(reference_rad, s.joints());
  if (s.options.urdf_limits) {
    feedforward::RefuseOutsideJointLimits(reference_rad, *s.feedforward->urdf_limits().position_bounds_rad,
                                          s.feedforward->arm().dynamics().joint_names());
  }
  // Must come before `last_row` is updated below, since it compares this block with the end of the
  // previous one.
  s.RefuseZeroLimitsOnMovedJoints(reference_rad);
  if (!s.last_row) s.RefuseOutsideBounds(reference_rad.row(0), "first");
  // If this throws, `last_row`, the kept reference and the peaks have not yet advanced.
  RowMajorMatrixXd command = s.inverse.Push(reference_rad);
  s.last_row = reference_rad.row(reference_rad.rows() - 1);
  if (s.options.check_against_raw) Keep(s.reference, s.reference_used, reference_rad);
  s.Emit(command);
  return command;
}

// One row in gives at most one row out. Until the look-ahead is filled the start command is
// returned instead; it is a filler, so neither the peaks nor the kept command include it. The rows
// still held at the end come from Finish.
Eigen::VectorXd ModelFeedforwardStream::ProcessSample(const Eigen::VectorXd& reference_rad) {
  const RowMajorMatrixXd row = reference_rad.transpose();
  const RowMajorMatrixXd command = Push(row);
  if (command.rows() == 1) return command.row(0).transpose();
  return state_->inverse.StartCommand();
}

RowMajorMatrixXd ModelFeedforwardStream::Finish() {
  State& s = *state_;
  if (s.inverse.finished() || !s.last_row) return s.inverse.Finish();  // refused: finished, or no row
  // Only now is the last row known to be the goal. A refusal here comes before the inverse is
  // finished, so the stream stays open.
  s.RefuseOutsideBounds(*s.last_row, "last");
  // The check runs on the whole command before the stream ends: a check
  // that raises (a model whose simulation diverges) leaves it open as it
  // was, never finished with a report it did not make.
  ModelFeedforwardStreamDiagnostics check = s.check;
  RowMajorMatrixXd tail = s.inverse.Finish([&](const RowMajorMatrixXd& rest) {
    if (!s.options.check_against_raw) return;
    const RowMajorMatrixXd reference = s.reference.topRows(s.reference_used);
    // The rows already released and the held-back rest are joined, since the simulation needs the
    // command from start to end.
    RowMajorMatrixXd command(s.command_used + rest.rows(), rest.cols());
    command << s.command.topRows(s.command_used), rest;
    s.feedforward->NamingTheModel([&] {
      util::DynamicsWorkspace workspace(s.feedforward->arm().dynamics().model());
      // Both predictions use the same arm, sample time and hold, so the two residuals can be
      // compared directly.
      check.raw_residual_m = util::PredictToolResidualM(s.feedforward->arm(), reference, s.sample_time_s,
                                                        s.options.check_hold_s, workspace);
      check.predicted_residual_m = util::PredictToolResidualM(s.feedforward->arm(), command, s.sample_time_s,
                                                              s.options.check_hold_s, workspace);
    });
    check.checked = true;
    // Written as a negated less-than so that equal residuals and NaN count as failures too: 0.002
    // m against 0.002 m fails. The failure is recorded, not thrown.
    if (!(check.predicted_residual_m < check.raw_residual_m)) {
      check.check_failure = feedforward::ResidualNotBelowRaw(check.predicted_residual_m, check.raw_residual_m) +
                            "; a stream's rows are out when it finishes, so no fallback replaces them";
    }
  });
  // Added directly and not through Emit, which would also append the tail to the kept command that
  // is dropped below.
  s.peaks.Add(tail);
  s.check = std::move(check);
  // Played; the stream holds no whole trajectory past its end.
  s.reference = RowMajorMatrixXd();
  s.command = RowMajorMatrixXd();
  return tail;
}

// May be called at any time; before Finish the check fields keep their defaults and the peaks
// cover the rows released so far.
ModelFeedforwardStreamDiagnostics ModelFeedforwardStream::Diagnostics() const {
  const State& s = *state_;
  ModelFeedforwardStreamDiagnostics diagnostics = s.check;
  diagnostics.look_ahead_samples = look_ahead_samples();
  diagnostics.reference_rows = s.inverse.accepted_rows();
  diagnostics.command_rows = s.inverse.emitted_rows();
  diagnostics.finished = s.inverse.finished();
  // Samples times the sample time: 40 settle samples at 0.001 s give 0.04 s.
  diagnostics.settle_delay_s = static_cast<double>(s.inverse.settle_samples()) * s.sample_time_s;
  const feedforward::CommandPeaks peaks = s.peaks.Peaks();
  diagnostics.peak_velocity_rad_s = peaks.velocity_rad_s;
  diagnostics.peak_acceleration_rad_s2 = peaks.acceleration_rad_s2;
  diagnostics.peak_jerk_rad_s3 = peaks.jerk_rad_s3;
  if (s.options.limits) diagnostics.limit_excesses = s.peaks.Excesses(*s.options.limits);
  return diagnostics;
}

// Depends on the arm's joints alone, so it stays the same however many rows have been pushed.
Eigen::Index ModelFeedforwardStream::look_ahead_samples() const {
  return util::ElasticArmInverseLookAhead(state_->feedforward->arm().joints());
}

}  // namespace vantrel::control::runtime
