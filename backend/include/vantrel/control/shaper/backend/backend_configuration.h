#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/shaper/backend/adaptive_mode_source.h"
#include "vantrel/control/runtime/shared_impulse_policy.h"
#include "vantrel/control/runtime/tap_schedule_smoothing.h"
#include "vantrel/control/shaper/residual_switch_enumerations.h"

namespace vantrel::control::shaper::backend {

/// Which modes a pose outside the bundle's joint box (its manifest's
/// `domain`) is shaped with.
enum class OutOfDomainModes : std::int32_t {
  /// The networks' modes at the pose itself, as a bundle without a domain.
  AS_INFERRED = 0,
  /// The modes at the nearest calibrated pose: each base joint's angle
  /// clamped into the box before the features are built, so the networks
  /// never answer for poses they were not calibrated on.
  NEAREST_CALIBRATED = 1,
};

/// Everything a shaper core session is built from: the model bundle and the
/// robot description, the sample period, the joint and axis counts, how the
/// axes share their ZVD impulses, the residual path scope and the residual
/// planner's worker count.
///
/// A plain copyable record; `Validate` checks it before anything is loaded.
/// A default record fails validation until `sample_time_s`,
/// `model_directory` and `urdf_filepath` are set.
struct BackendConfiguration {
  /// Sample period of every command, window and result, s.
  double sample_time_s = 0.0;
  /// Directory of the shaper network model bundle.
  std::filesystem::path model_directory;
  /// URDF file of the robot.
  std::filesystem::path urdf_filepath;
  /// Modal axes: one network axis and one per-axis shaper each; must equal
  /// the bundle's axis count. Axis a is robot joint a.
  std::size_t num_axes = 5;
  /// y coordinate of the point (x = 0) the TCP's elevation and radius
  /// features are measured from, m.
  double side_length_m = 0.125;
  /// z coordinate of that point, m.
  double base_height_m = 0.29;
  /// Robot joints: the column count of every command, state and result;
  /// must equal the URDF's movable-joint count.
  std::size_t num_joints = 6;
  /// Threshold on the network's probability of the modes past an axis's
  /// first: above it the axis is shaped for all its modes, else its first.
  double probability_threshold = 0.5;
  /// `PER_AXIS` gives every axis its own shaper; the other policies shape
  /// with one shared impulse chosen by the policy.
  runtime::SharedImpulsePolicy shared_impulse_policy = runtime::SharedImpulsePolicy::AXIS0;
  /// Under a shared policy, shape all `num_joints` joints instead of the
  /// `num_axes` modal axes.
  bool shared_impulse_shapes_all_joints = true;
  /// Which joints the residual alignment's path coordinate covers.
  ResidualPathScope residual_path_scope = ResidualPathScope::SHAPED_AXES;
  /// Require an aligned-tail transition to start where no joint accelerates.
  bool aligned_tail_require_zero_acceleration_region = false;
  /// Angles of the leading joints in the training base pose, rad.
  Eigen::VectorXd train_base_angles_rad = Eigen::VectorXd::Zero(1);
  /// Optional translation (x, y, z) of the feature frame, m.
  std::optional<Eigen::VectorXd> feature_frame_translation_m;
  /// Mass of the TCP payload, kg (centre of mass at the TCP). A session
  /// rewrites it when its payload mass is changed.
  double tcp_payload_mass_kg = 0.0;
  /// Whether `tcp_payload_mass_kg` was stated (by the caller or the bundle)
  /// or is a 0 nobody said. What reads the payload into an arm model (the
  /// model check, `AdaptiveModeSource::ARM_MODEL`) takes an unstated one
  /// from the model's `default_payload_kg`, or refuses. A C++ caller
  /// states every field it sets; the Python constructor leaves it false
  /// when `tcp_payload_mass_kg` is not given. Setting the payload on the
  /// session (`SetTcpPayloadMassKg`, a request's payload) states it.
  bool tcp_payload_mass_stated = true;
  /// Worker threads of the residual switch planner, 1 to 4.
  std::size_t residual_candidate_worker_count = 4;
  /// Where the shapers place each mode's second and third impulse.
  /// `INSTANTANEOUS`: at π/ω_d and 2π/ω_d of each sample's own modes.
  /// `ACCRUED_PHASE`: where the damped phase accrued over the modes of the
  /// samples behind it reaches π and 2π; with `ModalInferenceStrategy::ADAPTIVE`
  /// each sample's modes are then inferred at the pose the shaped branch
  /// reached on the sample before it (see `ShaperCore`). Constant modes shape
  /// the same under both.
  runtime::ImpulseTiming impulse_timing = runtime::ImpulseTiming::INSTANTANEOUS;
  /// Opt-in, `per_axis` only: each axis's shaper blends its taps so that
  /// modes that change along a move (a mode entering or leaving an axis's
  /// set, a crossing, a fast drift) never make the command rougher than
  /// `runtime::TapScheduleSmoothing` states. Unset shapes as before.
  std::optional<runtime::TapScheduleSmoothing> tap_schedule_smoothing;
  /// The modes of poses outside the bundle's joint box; a bundle without
  /// joint bounds shapes every pose as inferred whatever this says.
  OutOfDomainModes out_of_domain_modes = OutOfDomainModes::AS_INFERRED;
  /// Opt-in: where ADAPTIVE modes come from (see `AdaptiveModeSource`);
  /// `ARM_MODEL` needs a bundle trained on an arm model.
  AdaptiveModeSource adaptive_mode_source = AdaptiveModeSource::NETWORK;
};

/// What a session reports about itself; never changes.
struct BackendCapabilities {
  bool native_backend_available = true;
  /// The impulse timing this session shapes with (its configuration's).
  runtime::ImpulseTiming impulse_timing = runtime::ImpulseTiming::INSTANTANEOUS;
  /// Every impulse timing a configuration of this backend may choose.
  std::vector<runtime::ImpulseTiming> supported_impulse_timings = {runtime::ImpulseTiming::INSTANTANEOUS,
                                                                   runtime::ImpulseTiming::ACCRUED_PHASE};
};

/// The largest `residual_candidate_worker_count`.
inline constexpr std::size_t kMaxResidualCandidateWorkers = 4;

/// Checks `configuration` field by field, in this order, and throws
/// native::InvalidArgumentError at the first fault (message, field):
/// 1. `sample_time_s` finite and > 0: "sample_time_s must be finite and
///    positive" ("sample_time_s");
/// 2. "model_directory must not be empty" ("model_directory");
/// 3. "urdf_filepath must not be empty" ("urdf_filepath");
/// 4. "num_joints must be positive" ("num_joints");
/// 5. "num_axes must be in [1, num_joints]" ("num_axes");
/// 6. `side_length_m` finite and > 0 and `base_height_m` finite:
///    "side_length_m must be positive and base_height_m must be finite" (no
///    field);
/// 7. "probability_threshold must be in [0.0, 1.0]" ("probability_threshold");
/// 8. `shared_impulse_shapes_all_joints` only with a shared policy:
///    "shared_impulse_shapes_all_joints requires a shared impulse policy"
///    ("shared_impulse_shapes_all_joints");
/// 9. one to `num_joints` finite base angles: "train_base_angles_rad must
///    contain one through num_joints finite values" ("train_base_angles_rad");
/// 10. no translation or three finite values: "feature_frame_translation_m
///    must be a finite three-vector" ("feature_frame_translation_m");
/// 11. "tcp_payload_mass_kg must be finite and nonnegative"
///    ("tcp_payload_mass_kg"); −0.0 passes;
/// 12. "residual_candidate_worker_count must be in [1, 4]"
///    ("residual_candidate_worker_count");
/// 13. "impulse_timing must be 'instantaneous' or 'accrued_phase'"
///    ("impulse_timing") for a value outside the enumeration;
/// 14. `tap_schedule_smoothing` only under `per_axis`:
///    "tap_schedule_smoothing requires the per_axis impulse policy"
///    ("tap_schedule_smoothing"), then the errors of
///    `runtime::ValidateTapScheduleSmoothing`;
/// 15. "out_of_domain_modes must be 'as_inferred' or 'nearest_calibrated'"
///    ("out_of_domain_modes") for a value outside the enumeration;
/// 16. "adaptive_mode_source must be 'network' or 'arm_model'"
///    ("adaptive_mode_source") for a value outside the enumeration.
/// Reads only the record: opens no file and compares no count with the
/// bundle or the URDF (the session does, once both are loaded). The shared
/// impulse policy and the residual path scope are not checked.
void Validate(const BackendConfiguration& configuration);

}  // namespace vantrel::control::shaper::backend
