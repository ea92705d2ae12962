#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/mode_band_cover.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/native/error.h"
#include "vantrel/util/arm_model.h"
#include "vantrel/util/elastic_arm_inverse.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::control::runtime {

/// What `ModelFeedforward` returns when its check predicts that the
/// feedforward would leave no less vibration than the raw reference.
enum class FeedforwardFallback {
  RAW = 0,               ///< the reference itself, as the motor command
  SHAPED_REFERENCE = 1,  ///< the reference ZVD-shaped for the lowest mode of the goal pose
  /// Whichever of the two the model predicts the least residual for (raw
  /// on a tie): the shaped reference is simulated too, only when the
  /// feedforward fails.
  LEAST_RESIDUAL = 2,
};

/// Whether the reference is smoothed before it is inverted. A reference's
/// jerk steps (a quintic has one at each end) become spikes in the
/// inverse's acceleration and jerk, since the command holds the springs'
/// stretch, which follows the link's acceleration: K⁻¹ M q⁽⁴⁾ turns a jerk
/// step into an acceleration impulse. Smoothing spreads each end's step
/// over a short time, by the least that keeps the command within
/// `ReferenceSmoothingBounds` of the raw reference.
enum class ReferenceSmoothing {
  NONE = 0,  ///< invert the reference as given (the command is rough where the reference's jerk steps)
  ENDS = 1,  ///< smooth each end by the least that holds the bounds (`reference_smoothing.h`)
};

/// What `ReferenceSmoothing::ENDS` aims for and may spend.
struct ReferenceSmoothingBounds {
  /// The command's peak acceleration and jerk per joint, against the raw
  /// reference's on that joint (finite differences at the sample time);
  /// finite and ≥ 1.
  double max_acceleration_ratio = 1.5;
  double max_jerk_ratio = 5.0;
  /// The most the smoothing may delay the command's end, s; finite, in
  /// [0, 1].
  double max_delay_s = 0.06;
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
  REFUSE = 2,         ///< refuse the call, naming the first excess ("limits")
};

/// The most `max_time_stretch` may be: a reference slowed a hundredfold.
inline constexpr double kMaxTimeStretch = 100.0;
/// The most `inverse.max_settle_s` may be, s.
inline constexpr double kMaxSettleS = 60.0;

/// Settings of one `ProcessTrajectory` call; the defaults check the command
/// against raw and change nothing else. Each is bounded by what can be
/// computed in bounded time and memory, and refused naming it beyond: the
/// sample time and `check_hold_s` as `util::CheckResidualTiming` bounds
/// them, `max_time_stretch` ≤ kMaxTimeStretch, `inverse.max_settle_s` ≤
/// kMaxSettleS, `along_move` as `ValidateModeBandCover` bounds it.
struct ModelFeedforwardOptions {
  ReferenceShaping reference_shaping = ReferenceShaping::NONE;
  /// Smoothing of the (shaped) reference's ends; on by default.
  ReferenceSmoothing reference_smoothing = ReferenceSmoothing::ENDS;
  ReferenceSmoothingBounds smoothing;
  /// How `MODES_ALONG_MOVE` covers the modes along the move (read only
  /// there; checked always).
  ModeBandCover along_move;
  /// How many of the lowest ranks `MODES_ALONG_MOVE` covers, ≥ 0; 0 covers
  /// every rank the model gives at every pose.
  int along_move_ranks = 0;
  /// Simulate the model's link response to the command and to the raw
  /// reference (the project's `ElasticJointArm`) and return `fallback`
  /// unless the command's residual at the tool point is below raw's. The
  /// prediction (`util::PredictToolResidualM`) plays only the move and its
  /// hold, at the longest steps the arm allows, within 1e-4 of the fine
  /// integration's residual: the checked call takes 2.8 times the
  /// unchecked one's time with the smoothing, 11 times without (a 4 s move
  /// on the UR5, `BM_ModelFeedforwardCheckCost`).
  bool check_against_raw = true;
  FeedforwardFallback fallback = FeedforwardFallback::LEAST_RESIDUAL;
  /// How long the check holds each command's last row, s; finite and > 0,
  /// at most 60 s and 100000 samples.
  double check_hold_s = 1.0;
  /// The drive's limits: `max_velocity_rad_s`, `max_acceleration_rad_s2`,
  /// `max_jerk_rad_s3` and `position_bounds_rad` are read, the rest of the
  /// record is not.
  std::optional<shaper::ResidualSwitchLimits> limits;
  /// The drive's effort limit per joint, N·m, on the inverse's joint torque
  /// (`reference_torque_nm`, what the springs transmit); finite or +∞, > 0.
  std::optional<Eigen::VectorXd> max_effort_nm;
  /// Where `limits` (or `max_effort_nm`) leaves a limit unset, the URDF's
  /// own: its joints' position bounds, velocity and effort limits (the
  /// acceleration and jerk only where the caller gives them). Off: only
  /// the caller's.
  bool urdf_limits = true;
  LimitPolicy limit_policy = LimitPolicy::REPORT;
  /// The most `STRETCH_TIMING` may slow the reference; 1 to kMaxTimeStretch.
  double max_time_stretch = 3.0;
  util::ElasticArmInverseOptions inverse;
};

/// One limit the returned command passes.
struct LimitExcess {
  std::string quantity;  ///< "velocity", "acceleration", "jerk", "position" or "effort"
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
  /// The shaped reference's, when `LEAST_RESIDUAL` simulated it (0 else).
  double fallback_residual_m = 0.0;
  /// Of the returned command, by finite differences at the sample time,
  /// per joint.
  Eigen::VectorXd peak_velocity_rad_s, peak_acceleration_rad_s2, peak_jerk_rad_s3;
  /// Every limit of `options.limits` the returned command passes, the
  /// largest excess per joint and quantity; empty when it holds them all.
  /// The effort is the inverse's joint torque (of the feedforward, even
  /// when a fallback is returned).
  std::vector<LimitExcess> limit_excesses;
  /// The payload the model's arm carried, kg, and where it came from:
  /// "argument" or "arm_model_file" (the model's `default_payload_kg`).
  double payload_kg = 0.0;
  std::string payload_source = "argument";
  /// What the reference's smoothing did: "none" or "ends"; the widths of
  /// the kernels at its start and end, s (0: that end as given); how much
  /// later the command comes to rest for it, s; the largest distance of
  /// the smoothed reference from the given one, rad; whether the bounds
  /// were reached.
  std::string smoothing = "none";
  double smoothing_start_s = 0.0;
  double smoothing_end_s = 0.0;
  double smoothing_delay_s = 0.0;
  double smoothing_deviation_rad = 0.0;
  bool smoothing_bounds_held = true;
  /// Of the returned command against the raw reference, the largest over
  /// the joints the reference moves: peak acceleration and jerk ratios.
  double acceleration_ratio = 0.0;
  double jerk_ratio = 0.0;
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
  ///                      model's `payload_range_kg`; none: the model's
  ///                      `default_payload_kg`, or refused naming
  ///                      "payload_kg" (`util::ResolveArmModelPayload`).
  /// @param payload_com_m its centre of mass in the tool frame, m.
  /// @throws the errors of `util::LoadArmModelDynamics` (the model's fields,
  ///         "payload_kg" outside the model's range, the URDF's), before
  ///         anything is built.
  /// @param model_source  what the model is named by in errors the model
  ///                      itself causes: its file, or "arm_model".
  ModelFeedforward(util::ArmModel model, std::optional<double> payload_kg,
                   const Eigen::Vector3d& payload_com_m = Eigen::Vector3d::Zero(),
                   std::string model_source = "arm_model");

  /// The model of an arm-model file (`util::ReadArmModelFile`: another URDF
  /// than the file's refused, field "urdf.sha256"), with a payload.
  static ModelFeedforward FromFile(const std::string& arm_model_path, std::optional<double> payload_kg,
                                   const std::optional<std::string>& urdf_path = std::nullopt,
                                   const Eigen::Vector3d& payload_com_m = Eigen::Vector3d::Zero());

  const util::ArmModel& model() const { return model_; }
  /// The model's file, or "arm_model" for one given in code.
  const std::string& model_source() const { return model_source_; }
  double payload_kg() const { return payload_.kg; }
  /// Whether the payload was stated or the model's file's default.
  util::PayloadSource payload_source() const { return payload_.source; }
  /// The URDF's limits of the model's joints, as `urdf_limits` applies
  /// them: position bounds and velocity limits (effort in
  /// `urdf_effort_limits_nm`).
  const shaper::ResidualSwitchLimits& urdf_limits() const { return urdf_limits_; }
  const Eigen::VectorXd& urdf_effort_limits_nm() const { return urdf_effort_nm_; }
  /// The model's arm with the payload: what the check simulates.
  const util::ElasticJointArm& arm() const { return arm_; }

  /// The modes the model gives at rest under the motor angles
  /// `command_rad`, lowest first, [joints, 2] (ω rad/s, ζ): those that
  /// ring (an overdamped one rings not at all), the links' modes of links
  /// and rotors together where the model's motors follow their commands
  /// through servos (`util::ElasticArmEigenvalues`).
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
  /// @throws native::InvalidArgumentError naming the model's key (such as
  ///         "joints.stiffness_nm_rad"), its message starting with
  ///         `model_source()`, when the model itself fails the reference:
  ///         no static equilibrium under a row, a simulation that
  ///         diverges, a command or a mode that is not finite.
  ModelFeedforwardResult ProcessTrajectory(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                           const ModelFeedforwardOptions& options = {}) const;

  /// Refuses, as a native::InvalidArgumentError naming the model's key
  /// ("joints.stiffness_nm_rad") and starting with `model_source()`, a
  /// failure the model itself causes: `error` of code NotConverged for no
  /// static equilibrium (the springs cannot carry the arm) or a simulation
  /// that diverges (springs too stiff for the bodies they carry at the
  /// simulated arm's step). A tail that does not settle (NotConverged,
  /// "max_settle_s") is refused under "max_settle_s", the message starting
  /// with `model_source()` and giving the dampers' slowest time constant.
  /// Any other error is thrown again as it is: called in the handler that
  /// caught `error`.
  [[noreturn]] void RefuseModelFailure(const native::Error& error) const;

  /// Runs `compute`, refusing a failure of the model (`RefuseModelFailure`).
  template <typename Compute>
  auto NamingTheModel(Compute&& compute) const -> decltype(compute()) {
    try {
      return compute();
    } catch (const native::Error& error) {
      RefuseModelFailure(error);
    }
  }

 private:
  ModelFeedforwardResult ProcessChecked(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                        const ModelFeedforwardOptions& options) const;

  util::ArmModel model_;
  std::string model_source_;
  util::ResolvedPayload payload_;
  util::ElasticJointArm arm_;
  shaper::ResidualSwitchLimits urdf_limits_;
  Eigen::VectorXd urdf_effort_nm_;
};

}  // namespace vantrel::control::runtime
