#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/mode_band_cover.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/util/arm_model.h"
#include "vantrel/util/elastic_arm_inverse.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::control::runtime {

/// What `ModelFeedforward` returns when its check predicts that the
/// feedforward would leave no less vibration than the raw reference.
enum class FeedforwardFallback {
  RAW = 0,               ///< the reference itself, as the motor command
  SHAPED_REFERENCE = 1,  ///< the reference ZVD-shaped for the lowest mode of the goal pose
};

/// Whether the reference is ZVD-shaped before it is inverted. Robustness to
/// a model that is off, bought with the shaper's delay; the inverted command
/// itself is never shaped (gravity and inertia depend on the pose, so a sum
/// of shifted inverted commands is not the inverse of anything). Where the
/// model has no underdamped mode at the goal, nothing rings and the
/// reference is left as given.
enum class ReferenceShaping {
  NONE = 0,                ///< invert the reference as given
  LOWEST_MODE_AT_GOAL = 1, ///< one ZVD for the lowest mode the model gives at the goal pose
  EVERY_MODE_AT_GOAL = 2,  ///< the ZVDs of every mode at the goal pose, convolved (their delays add)
  /// Fixed ZVDs covering the bands the model's modes span along the whole
  /// move (`ModeBandCover`: its modes at `along_move.poses` rows of the
  /// reference, each rank's band widened by `along_move.band_margin` and
  /// covered by ZVDs at most `along_move.band_step` apart), for
  /// `along_move_ranks` of the lowest ranks (0: every rank). The arm's
  /// springs stiffen with load and its inertia changes with the pose, so
  /// the modes the move's start and deceleration excite lie away from the
  /// goal's; the cover holds them, and a stiffness a few per cent off, at
  /// one ZVD's length per frequency.
  MODES_ALONG_MOVE = 3,
};

/// What to do when the command passes the drive's limits.
enum class LimitPolicy {
  REPORT = 0,         ///< return it, with every excess in the diagnostics
  STRETCH_TIMING = 1, ///< slow the reference uniformly until the command holds them (up to `max_time_stretch`)
};

/// Settings of one `ProcessTrajectory` call; the defaults check the command
/// against raw and change nothing else.
struct ModelFeedforwardOptions {
  ReferenceShaping reference_shaping = ReferenceShaping::NONE;
  /// How `MODES_ALONG_MOVE` covers the modes along the move (read only
  /// there; checked always).
  ModeBandCover along_move;
  /// How many of the lowest ranks `MODES_ALONG_MOVE` covers, ≥ 0; 0 covers
  /// every rank the model gives at every pose.
  int along_move_ranks = 0;
  /// Simulate the model's link response to the command and to the raw
  /// reference (the project's `ElasticJointArm`) and return `fallback`
  /// unless the command's residual at the tool point is below raw's.
  bool check_against_raw = true;
  FeedforwardFallback fallback = FeedforwardFallback::RAW;
  /// How long the check holds each command's last row, s; finite and > 0.
  double check_hold_s = 1.0;
  /// The drive's limits: `max_velocity_rad_s`, `max_acceleration_rad_s2`,
  /// `max_jerk_rad_s3` and `position_bounds_rad` are read, the rest of the
  /// record is not.
  std::optional<shaper::ResidualSwitchLimits> limits;
  LimitPolicy limit_policy = LimitPolicy::REPORT;
  /// The most `STRETCH_TIMING` may slow the reference; ≥ 1.
  double max_time_stretch = 3.0;
  util::ElasticArmInverseOptions inverse;
};

/// One limit the returned command passes.
struct LimitExcess {
  std::string quantity;  ///< "velocity", "acceleration", "jerk" or "position"
  Eigen::Index joint = 0;
  double peak = 0.0;     ///< the command's largest magnitude (position: its value farthest outside)
  double limit = 0.0;    ///< the limit it passes (position: the bound)
  double time_s = 0.0;   ///< where it peaks, from the command's first row
};

/// What `ProcessTrajectory` did.
struct ModelFeedforwardDiagnostics {
  /// "feedforward", "raw" or "shaped_reference": what `command_rad` is.
  std::string output = "feedforward";
  /// Why the feedforward was not returned; empty when it was.
  std::string fallback_reason;
  /// Samples of the reference the inverse reads ahead of each row.
  Eigen::Index look_ahead_samples = util::kElasticArmInverseLookAheadSamples;
  /// How long the command moves past the (shaped, stretched) reference's
  /// last sample while the damper settles, s.
  double settle_delay_s = 0.0;
  /// The delay the reference's shaping adds, s (0 without shaping).
  double shaping_delay_s = 0.0;
  /// The inverse dynamics of the (shaped, stretched) reference at its
  /// samples, τ = M q̈ + C q̇ + g, [rows, joints], N·m.
  native::RowMajorMatrixXd reference_torque_nm;
  /// The modes the reference was shaped for, [modes, 2] (ω rad/s, ζ).
  ModalParameterMatrix shaping_modes;
  /// How much the reference was slowed to hold the limits (1: not at all).
  double time_stretch = 1.0;
  /// Whether the check ran, and the tool point's largest distance from its
  /// rest, m, from where each command rests, as the model predicts it.
  bool checked = false;
  double predicted_residual_m = 0.0;
  double raw_residual_m = 0.0;
  /// Of the returned command, by finite differences at the sample time,
  /// per joint.
  Eigen::VectorXd peak_velocity_rad_s, peak_acceleration_rad_s2, peak_jerk_rad_s3;
  /// Every limit of `options.limits` the returned command passes, the
  /// largest excess per joint and quantity; empty when it holds them all.
  std::vector<LimitExcess> limit_excesses;
};

struct ModelFeedforwardResult {
  /// The motor command, [rows, joints], rad, at the reference's sample time.
  native::RowMajorMatrixXd command_rad;
  ModelFeedforwardDiagnostics diagnostics;
};

/// Commands from the arm's model: the motor command that makes the link of
/// an elastic-joint arm follow a desired link trajectory and stop dead at
/// its end (a feedforward by model inversion, `util::InvertElasticArm`),
/// for an arm model identified by calibration and the payload the caller
/// states.
///
/// The model's accuracy sets what the command reaches: an error ε in the
/// stiffness leaves roughly ε of raw's vibration. Shaping the reference
/// (`ReferenceShaping`) buys robustness at the shaper's delay. Before
/// returning, the command is checked on the model itself: when its
/// predicted residual is not below raw's, the caller's fallback is returned
/// with the reason. Limits are held by stretching the reference's timing
/// when asked, and every limit the returned command passes is reported,
/// never passed silently.
///
/// Immutable after construction; `ProcessTrajectory` is const and may run
/// on several threads at once (each call makes its own workspaces).
class ModelFeedforward {
 public:
  /// @param payload_kg    the payload at the tool point, kg, within the
  ///                      model's `payload_range_kg`.
  /// @param payload_com_m its centre of mass in the tool frame, m.
  /// @throws the errors of `util::LoadArmModelDynamics` (the model's fields,
  ///         "payload_kg" outside the model's range, the URDF's), before
  ///         anything is built.
  ModelFeedforward(util::ArmModel model, double payload_kg,
                   const Eigen::Vector3d& payload_com_m = Eigen::Vector3d::Zero());

  /// The model of an arm-model file (`util::ReadArmModelFile`: another URDF
  /// than the file's refused, field "urdf.sha256"), with a payload.
  static ModelFeedforward FromFile(const std::string& arm_model_path, double payload_kg,
                                   const std::optional<std::string>& urdf_path = std::nullopt,
                                   const Eigen::Vector3d& payload_com_m = Eigen::Vector3d::Zero());

  const util::ArmModel& model() const { return model_; }
  double payload_kg() const { return payload_kg_; }
  /// The model's arm with the payload: what the check simulates.
  const util::ElasticJointArm& arm() const { return arm_; }

  /// The modes the model gives at rest under the motor angles
  /// `command_rad`, lowest first, [joints, 2] (ω rad/s, ζ).
  ModalParameterMatrix ModesAt(const Eigen::VectorXd& command_rad) const;

  /// The motor command for `reference_rad` ([samples, joints] link angles
  /// at `sample_time_s`, at rest before its first and after its last row).
  ///
  /// @throws native::InvalidArgumentError, before any computation, naming
  ///         "reference_rad" (shape, a value that is not finite),
  ///         "sample_time_s", "check_hold_s", "max_time_stretch",
  ///         "along_move_poses", "along_move_band_step",
  ///         "along_move_band_margin", "along_move_ranks", the
  ///         fields of `ValidateResidualSwitchLimits` for `limits`, and
  ///         limits that no command can hold: a velocity, acceleration or
  ///         jerk limit of 0 on a joint the reference moves ("limits.<field>
  ///         is 0 on joint <j>, which the reference moves: no command can
  ///         hold it"), or `position_bounds_rad` that exclude the static
  ///         command at the reference's first or last row.
  /// @throws the errors of `util::InvertElasticArm`.
  ModelFeedforwardResult ProcessTrajectory(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                           const ModelFeedforwardOptions& options = {}) const;

 private:
  util::ArmModel model_;
  double payload_kg_;
  util::ElasticJointArm arm_;
};

}  // namespace vantrel::control::runtime
