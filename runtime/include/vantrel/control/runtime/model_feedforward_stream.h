#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/control/runtime/model_feedforward.h"

namespace vantrel::control::runtime {

/// What a `ModelFeedforwardStream` has done so far.
struct ModelFeedforwardStreamDiagnostics {
  /// Samples of the reference each command row waits for past its own: row
  /// k comes out once reference row k + `look_ahead_samples` is in.
  Eigen::Index look_ahead_samples = util::kElasticArmInverseLookAheadSamples;
  Eigen::Index reference_rows = 0;  ///< reference rows taken
  Eigen::Index command_rows = 0;    ///< command rows given
  bool finished = false;
  /// How long the command moves past the reference's last row while the
  /// damper settles, s (after `Finish`; 0 before).
  double settle_delay_s = 0.0;
  /// Of the command rows given so far, by finite differences at the sample
  /// time, per joint (as `ModelFeedforwardDiagnostics`).
  Eigen::VectorXd peak_velocity_rad_s, peak_acceleration_rad_s2, peak_jerk_rad_s3;
  /// Every limit of `options.limits` the rows given so far pass, the
  /// largest excess per joint and quantity; empty when they hold them all.
  std::vector<LimitExcess> limit_excesses;
  /// The check against raw, run by `Finish` when `options.check_against_raw`
  /// (false before): the tool point's residual, m, the model predicts for
  /// the whole command and for the raw reference.
  bool checked = false;
  double predicted_residual_m = 0.0;
  double raw_residual_m = 0.0;
  /// Why the check found the command no better than raw, as
  /// `ModelFeedforwardDiagnostics::fallback_reason` words it, and that the
  /// rows given cannot be taken back; empty when it is better, or unchecked.
  std::string check_failure;
};

/// `ModelFeedforward::ProcessTrajectory` on a reference that arrives in
/// windows, or sample by sample: the same motor command, bit for bit, given
/// as soon as the look-ahead of the derivatives allows.
///
/// Windows (`Push`) may have any number of rows from one upwards; the
/// command rows they complete come back at once: after r reference rows,
/// max(0, r − 4) command rows are out. `Finish` ends the reference at its
/// last row and gives the rest of the command: its last four rows, the
/// settle tail while the damper settles, and the static command at the
/// last row. Concatenated, the rows equal `ProcessTrajectory`'s command for
/// the whole reference with the same options, bit for bit, whenever that
/// returns the feedforward (not a fallback). `ProcessSample` is the same
/// stream one row at a time, sample in, sample out.
///
/// What a stream needs, as the whole trajectory does: the reference at
/// rest at its first row (it is taken as held there before it) and at its
/// last (held there after it).
///
/// What a stream cannot do. Shaping the reference and stretching its
/// timing need the whole reference (the modes are the goal's, the stretch
/// the whole command's): those options are refused, and so is refusing a
/// command that passes its limits (its rows are out). Smoothing the
/// reference's ends chooses its kernel on the whole command: a stream
/// inverts the reference as given, whatever `reference_smoothing` says.
/// The URDF's position and velocity limits apply as they do to the whole
/// trajectory (`urdf_limits`), and a window that leaves the URDF's joint
/// limits is refused; the joint torque is not streamed, so the effort
/// limit is not reported. The check against raw
/// needs the whole command: it runs at `Finish` and is reported
/// (`check_failure`), but the rows given cannot be taken back, so no
/// fallback replaces them (`options.fallback` is not read). With the check
/// on, the stream keeps the reference and the command until `Finish` (16
/// bytes per joint and row), and `Finish` simulates both (the check's cost
/// in `ProcessTrajectory`); a real-time stream turns it off.
///
/// Limits. Every limit the rows given so far pass is reported
/// (`Diagnostics`), never passed silently. Limits no command can hold are
/// refused as `ProcessTrajectory` refuses them: a zero velocity,
/// acceleration or jerk limit on a joint a window moves (against the row
/// before it too), position bounds that exclude the static command at the
/// first row (by the first window) or the last (by `Finish`).
///
/// Errors leave the stream as it was: a refused window or sample is not
/// taken, a refused `Finish` leaves the stream open (more windows may
/// follow). One thread at a time; independent streams over one
/// `ModelFeedforward` may run on several threads at once (each owns its
/// workspaces). The `ModelFeedforward` must outlive the stream. Movable,
/// not copyable; a moved-from stream may only be destroyed or assigned to.
class ModelFeedforwardStream {
 public:
  /// @throws native::InvalidArgumentError naming "reference_shaping" (not
  ///         NONE: "a stream cannot shape the reference: ..."),
  ///         "limit_policy" (STRETCH_TIMING, REFUSE), then the fields
  ///         `ProcessTrajectory` names for the options: "sample_time_s",
  ///         "check_hold_s", "max_time_stretch", "settle_tolerance_rad",
  ///         "max_settle_s", the limits' fields.
  ModelFeedforwardStream(const ModelFeedforward& feedforward, double sample_time_s,
                         const ModelFeedforwardOptions& options = {});
  ~ModelFeedforwardStream();
  ModelFeedforwardStream(ModelFeedforwardStream&&) noexcept;
  ModelFeedforwardStream& operator=(ModelFeedforwardStream&&) noexcept;
  ModelFeedforwardStream(const ModelFeedforwardStream&) = delete;
  ModelFeedforwardStream& operator=(const ModelFeedforwardStream&) = delete;

  /// Takes the next window of the reference, [rows ≥ 1, joints] link
  /// angles, rad, and returns the command rows it completes, [rows',
  /// joints], rad (none until five reference rows are in).
  /// @throws native::InvalidArgumentError naming "reference_rad" (shape, a
  ///         value that is not finite, a row outside the URDF's joint
  ///         limits), the limits no command can hold
  ///         ("limits.<field>"); native::Error code SessionClosed after
  ///         `Finish`. Nothing is taken then.
  native::RowMajorMatrixXd Push(const native::RowMajorMatrixXd& reference_rad);

  /// Sample in, sample out: takes reference sample k ([joints], rad) and
  /// returns command row k − L, the output lagging the input by L =
  /// `look_ahead_samples`; for the first L samples, the static command
  /// that holds the link at rest at the first sample (what the command is
  /// before its first row). The errors of `Push` ("reference_rad").
  Eigen::VectorXd ProcessSample(const Eigen::VectorXd& reference_rad);

  /// Ends the reference at its last row and returns the rest of the
  /// command; runs the check against raw when asked.
  /// @throws native::InvalidArgumentError "reference_rad" (no row yet),
  ///         "limits.position_bounds_rad" (they exclude the static command
  ///         at the last row); native::Error code NotConverged
  ///         ("max_settle_s"); code SessionClosed when already finished.
  ///         The stream stays open after each.
  native::RowMajorMatrixXd Finish();

  ModelFeedforwardStreamDiagnostics Diagnostics() const;
  /// Samples the command lags the reference: 4, 5 when the model's joints
  /// have a servo (`util::ElasticArmInverseLookAhead`).
  Eigen::Index look_ahead_samples() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::control::runtime
