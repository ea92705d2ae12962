#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/mode_band_cover.h"
#include "vantrel/control/shaper/backend/process_trajectory_request.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/native/shaped_trajectory.h"
#include "vantrel/util/arm_model.h"

namespace vantrel::control::shaper::backend {

// The fallback along the move covers the model's mode bands as the model
// feedforward's reference shaping does: one cover, in the runtime.
using runtime::CoverModeBands;
using runtime::ModeBandCover;
using runtime::ModeBandRows;
using runtime::ValidateModeBandCover;
using runtime::ZvdDelayS;

/// What `ModelCheck` returns when the shaped output is predicted to leave no
/// less vibration than the raw command.
enum class ModelCheckFallback {
  /// The whole command plainly shaped with the modes the session infers at
  /// the goal pose, held fixed, blended at the request's constant
  /// `vibration_shaping_weight` (a weight profile is dropped): positive taps
  /// at fixed delays, which cannot raise a linear plant's vibration.
  GOAL_FIXED_MODES = 0,
  /// The raw command itself.
  RAW = 1,
  /// The whole command plainly shaped, every axis for every mode the arm
  /// model gives at the goal (its linearised modes about the rest under the
  /// command's last row, lowest first), held fixed, at the request's
  /// constant weight: where the bundle's ranks per axis leave coupled modes
  /// out, these cancel them all, for a delay of their summed periods.
  MODEL_MODES_AT_GOAL = 2,
  /// The whole command plainly shaped, every axis for the bands every mode
  /// of the arm model spans along the move (its modes at `along_move`'s
  /// poses of the command, each rank's band covered by ZVDs, see
  /// `ModeBandCover`), held fixed, at the request's constant weight: the
  /// modes the move excites on its way, not only those of the goal, for a
  /// longer delay still.
  MODEL_MODES_ALONG_MOVE = 3,
};

/// Settings of a `ModelCheck`; the defaults return the candidate the model
/// predicts least residual for, of the session's output and the model's
/// modes along the move, checked, and hold each command 1 s in the
/// simulation.
struct ModelCheckOptions {
  /// The modes along the move by default: across the workspace and
  /// payloads (`examples/following_span.py`, the README) the only fallback
  /// no worse than raw on every move, and the one that leaves the least
  /// (a median of 35 times less than raw against 9.5 for the model's modes
  /// at the goal and 3.3 for the bundle's), at a longer delay (3.9 s in the
  /// median against 1.1 s).
  ModelCheckFallback fallback = ModelCheckFallback::MODEL_MODES_ALONG_MOVE;
  /// Check a shaped fallback as the shaped output is checked, and return
  /// the raw command unless it passes. Off: the fallback is returned
  /// unchecked.
  bool check_fallback = true;
  /// Shape the (shaped) fallback even when the shaped output passes, and
  /// return whichever passing candidate the model predicts the least
  /// residual for (the shaped output on a tie): the best, not the first
  /// that passes. Costs a second shaping and a third simulation on every
  /// call, and the session is then as the second shaping leaves it. Not
  /// read with `RAW`.
  bool prefer_least_residual = true;
  /// A candidate passes only when its predicted residual is below this
  /// share of raw's, in (0, 1]: a margin for a model that is a few per cent
  /// off (1: below raw's).
  double max_residual_ratio_to_raw = 1.0;
  /// How long the simulation holds each command's last row, s; finite > 0.
  double hold_s = 1.0;
  /// Opt-in bounds on how much rougher than raw a returned command may be:
  /// a candidate (the shaped output, the checked fallback) whose peak
  /// acceleration, or jerk, on some joint passes this many times the raw
  /// command's on that joint is refused as one predicted worse than raw
  /// is. Peaks by finite differences at the sample time, the command held
  /// at its ends. None: not bounded; else finite and ≥ 1.
  std::optional<double> max_peak_acceleration_ratio;
  std::optional<double> max_peak_jerk_ratio;
  /// The poses and bands `MODEL_MODES_ALONG_MOVE` shapes for; unused by
  /// the other fallbacks (validated whatever the fallback).
  ModeBandCover along_move;
};

/// What one checked call returned and why.
struct ModelCheckDiagnostics {
  /// "shaped" (the session's own output passed), "goal_fixed_modes",
  /// "model_modes_at_goal", "model_modes_along_move" or "raw": what the
  /// returned trajectory is.
  std::string output = "shaped";
  /// Why the shaped output was not returned ("the predicted residual … is
  /// not below raw's …", "the peak acceleration is … times raw's, above
  /// max_peak_acceleration_ratio …", the same for jerk, or with
  /// `prefer_least_residual` "the fallback <name> is predicted to leave
  /// less, … against …"); empty when it was.
  std::string fallback_reason;
  /// The tool point's largest distance from its rest once each command
  /// rests, m, as the model predicts it (`util::EstimateToolResidualM`,
  /// within 2 % and 2 µm of `util::PredictToolResidualM`, 0.42 % on
  /// smooth moves, at a fifth to a third of its cost: the check weighs
  /// candidates whose residuals differ by far more).
  double shaped_residual_m = 0.0;
  double raw_residual_m = 0.0;
  /// The fallback's (of the goal's or the model's modes), when it was
  /// simulated.
  std::optional<double> fallback_residual_m;
  /// The modes ([n, 2], ω rad/s and ζ) each axis of the shaped fallback was
  /// shaped for, and how much it lengthens the command (the longest axis's
  /// `ZvdDelayS`), when a shaped fallback was built.
  std::vector<runtime::ModalParameterMatrix> fallback_modes_by_axis;
  std::optional<double> fallback_delay_s;
  /// The shaped output's largest peak acceleration and jerk against the
  /// raw command's, over the joints (a joint raw leaves at rest counts
  /// only where the output moves it: then the ratio is infinite).
  double shaped_acceleration_ratio = 0.0;
  double shaped_jerk_ratio = 0.0;
  /// The payload the model's arm carried, kg, and where it came from:
  /// "argument" (the request's or the session's, stated) or
  /// "arm_model_file" (the model's `default_payload_kg`, for a session
  /// that states none).
  double payload_kg = 0.0;
  std::string payload_source = "argument";
};

/// A trajectory and the check's verdict on it.
struct CheckedTrajectory {
  native::ShapedTrajectory trajectory;
  ModelCheckDiagnostics diagnostics;
};

/// Never worse than raw, as the arm's model predicts it: shapes a whole
/// trajectory through a `ShaperCore` (any of its configurations: plain
/// shaping, the aligned tail with its switch, either impulse timing), plays
/// the output and the raw command on the model's elastic arm
/// (`util::ElasticJointArm` on `util::LoadArmModelDynamics`, with the
/// session's payload), and returns the output only when its predicted
/// tool-point residual is below raw's (and, when asked, its peak
/// acceleration and jerk stay within their bounds on raw's); otherwise the
/// declared fallback, with both residuals and the reason in the
/// diagnostics.
///
/// The prediction is only as good as the model: on an arm the model
/// describes to a few per cent, what it calls better is better.
///
/// When the shaped output passes (and `prefer_least_residual` is off), the
/// call and the session are exactly as `ShaperCore::ProcessTrajectory`
/// alone leaves them. A shaped fallback resets the session and shapes the
/// command a second time, plainly, with `FIXED` modes:
/// the session is then as that call leaves it (its remembered samples, the
/// shapers' state, `LastEffectiveModalParams…`), and the check is meant for
/// whole rest-to-rest commands, not for blocks of a longer one.
///
/// Holds a pointer to the session, which must outlive it. Calls are
/// serialised (the check keeps the model's arm of the last payload it
/// used); the session's own operations may interleave, and each call takes
/// the session's payload as it is then.
class ModelCheck {
 public:
  /// A check with the model given in code.
  /// @throws native::InvalidArgumentError, before anything is kept:
  ///   "arm_model.urdf_sha256" when the model was identified with another
  ///   URDF than the session's ("arm_model was identified with another URDF
  ///   than <urdf> (its digest differs)"); "arm_model.held_joints" (for a
  ///   file "urdf.held_joints") when the joints the model moves, the URDF's
  ///   but for those it holds, are not the session's columns
  ///   (`ShaperCore::JointNames`, its bundle's): "arm_model moves the
  ///   joints <names> (holding <names>), but the session's columns are
  ///   <names>: ..."; the errors of `util::ValidateArmModel` for the
  ///   session's joint count; "hold_s" not finite and > 0, or
  ///   above 60 s or 100000 of the session's samples
  ///   (`util::CheckResidualTiming`);
  ///   "max_peak_acceleration_ratio", "max_peak_jerk_ratio" not finite and
  ///   ≥ 1; "max_residual_ratio_to_raw" outside (0, 1]; the errors of
  ///   `ValidateModeBandCover` for `along_move`;
  ///   "tcp_payload_mass_kg" when the session's payload lies outside the
  ///   model's payload range, or when the session states none
  ///   (`tcp_payload_mass_stated`) and the model gives no
  ///   `default_payload_kg` ("tcp_payload_mass_kg must be given: ...");
  ///   the errors of `util::LoadArmModelDynamics`
  ///   for the model's arm with the session's payload.
  ModelCheck(ShaperCore& core, util::ArmModel model, ModelCheckOptions options = {});

  /// A check with the model of an arm-model file (`util::ReadArmModelFile`,
  /// read against the session's URDF: another URDF is refused under
  /// "urdf.sha256", the message starting with the file's path).
  static ModelCheck FromFile(ShaperCore& core, const std::filesystem::path& arm_model_file,
                             ModelCheckOptions options = {});

  /// A check with the arm model the session's bundle names: the file the
  /// manifest's `metadata.arm_model` gives, relative to the bundle's folder,
  /// as a calibration writes it, read as the session reads it
  /// (`model::ReadBundleArmModel`: a name that leads outside the bundle is
  /// refused).
  /// @throws native::InvalidArgumentError (field "model_directory") for a
  ///   bundle that names no arm model: "model_directory <dir> names no arm
  ///   model (the manifest's metadata.arm_model): give arm_model_file or
  ///   arm_model"; the errors of `model::ReadBundleArmModel`
  ///   (native::ArtifactError "/metadata/arm_model" for a file outside the
  ///   bundle); then as `FromFile`.
  static ModelCheck FromBundle(ShaperCore& core, ModelCheckOptions options = {});

  ModelCheck(ModelCheck&&) noexcept;
  ModelCheck& operator=(ModelCheck&&) noexcept;
  ~ModelCheck();

  /// `core.ProcessTrajectory(request)`, checked on the model.
  /// @throws before anything changes: "tcp_payload_mass_kg" (field) when
  ///   the request's payload, or the session's, lies outside the model's
  ///   payload range ("tcp_payload_mass_kg 4 kg lies outside the payload
  ///   range the arm model was identified for, [0, 3] kg"); the model's key
  ///   (such as "joints.stiffness_nm_rad", the message starting with the
  ///   model's file) when the model cannot play the raw command (no static
  ///   equilibrium, a simulation that diverges); then the errors of
  ///   `ShaperCore::ProcessTrajectory`. A shaped output or fallback the
  ///   model cannot play fails its check (the reason says why) and gives
  ///   way as any failing candidate does.
  CheckedTrajectory ProcessTrajectory(const ProcessTrajectoryRequest& request);

  const util::ArmModel& model() const;
  const ModelCheckOptions& options() const;

 private:
  ModelCheck(ShaperCore& core, util::ArmModel model, ModelCheckOptions options, std::string model_source);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper::backend
