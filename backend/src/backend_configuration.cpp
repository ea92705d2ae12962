/*
 * Checks a backend configuration and throws at the first setting that fails, so a caller with
 * several bad values learns of one per call. Nothing is changed or returned; passing means coming
 * back normally. The order carries meaning: the joint count is known to be positive before the
 * axis count and base angles are measured against it. Payload mass and tap smoothing are left to
 * validators of their own.
 */
#include "vantrel/control/shaper/backend/backend_configuration.h"

#include <cmath>
#include <string>

#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::backend {
namespace {

// The field name travels beside the message, so a handler can tell which setting was refused
// without parsing text.
[[noreturn]] void Refuse(const std::string& message, const char* field) {
  throw native::InvalidArgumentError(message, std::string(field));
}

}  // namespace

void Validate(const BackendConfiguration& c) {
  if (!(std::isfinite(c.sample_time_s) && c.sample_time_s > 0.0)) {
    Refuse("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (c.model_directory.empty()) Refuse("model_directory must not be empty", "model_directory");
  if (c.urdf_filepath.empty()) Refuse("urdf_filepath must not be empty", "urdf_filepath");
  if (c.num_joints == 0) Refuse("num_joints must be positive", "num_joints");
  // With six joints, 1 through 6 axes pass while 0 and 7 are refused.
  if (c.num_axes < 1 || c.num_axes > c.num_joints) Refuse("num_axes must be in [1, num_joints]", "num_axes");
  if (!(std::isfinite(c.side_length_m) && c.side_length_m > 0.0 && std::isfinite(c.base_height_m))) {
    // One refusal covers two settings, so it carries no field name.
    throw native::InvalidArgumentError("side_length_m must be positive and base_height_m must be finite");
  }
  if (!(std::isfinite(c.probability_threshold) && c.probability_threshold >= 0.0 &&
        c.probability_threshold <= 1.0)) {
    Refuse("probability_threshold must be in [0.0, 1.0]", "probability_threshold");
  }
  if (c.shared_impulse_shapes_all_joints && c.shared_impulse_policy == runtime::SharedImpulsePolicy::PER_AXIS) {
    Refuse("shared_impulse_shapes_all_joints requires a shared impulse policy", "shared_impulse_shapes_all_joints");
  }
  // Fewer angles than joints are accepted. The cast makes Eigen's signed size comparable with
  // num_joints.
  const auto base_angles = static_cast<std::size_t>(c.train_base_angles_rad.size());
  if (base_angles < 1 || base_angles > c.num_joints || !c.train_base_angles_rad.allFinite()) {
    Refuse("train_base_angles_rad must contain one through num_joints finite values", "train_base_angles_rad");
  }
  // An unset translation passes; the checks apply only once one is given.
  if (c.feature_frame_translation_m &&
      (c.feature_frame_translation_m->size() != 3 || !c.feature_frame_translation_m->allFinite())) {
    Refuse("feature_frame_translation_m must be a finite three-vector", "feature_frame_translation_m");
  }
  ValidateTcpPayloadMass(c.tcp_payload_mass_kg);
  if (c.residual_candidate_worker_count < 1 || c.residual_candidate_worker_count > kMaxResidualCandidateWorkers) {
    Refuse("residual_candidate_worker_count must be in [1, " + std::to_string(kMaxResidualCandidateWorkers) + "]",
           "residual_candidate_worker_count");
  }
  if (!runtime::IsKnownImpulseTiming(c.impulse_timing)) {
    Refuse("impulse_timing must be 'instantaneous' or 'accrued_phase'", "impulse_timing");
  }
  if (c.tap_schedule_smoothing) {
    // The policy conflict is reported before the smoothing's own values are looked at.
    if (c.shared_impulse_policy != runtime::SharedImpulsePolicy::PER_AXIS) {
      Refuse("tap_schedule_smoothing requires the per_axis impulse policy", "tap_schedule_smoothing");
    }
    runtime::ValidateTapScheduleSmoothing(*c.tap_schedule_smoothing);
  }
  // A C++ enum can hold a value outside its enumerators after a cast, so the accepted ones are
  // compared explicitly.
  if (c.out_of_domain_modes != OutOfDomainModes::AS_INFERRED &&
      c.out_of_domain_modes != OutOfDomainModes::NEAREST_CALIBRATED) {
    Refuse("out_of_domain_modes must be 'as_inferred' or 'nearest_calibrated'", "out_of_domain_modes");
  }
  if (c.adaptive_mode_source != AdaptiveModeSource::NETWORK && c.adaptive_mode_source != AdaptiveModeSource::ARM_MODEL) {
    Refuse("adaptive_mode_source must be 'network' or 'arm_model'", "adaptive_mode_source");
  }
}

}  // namespace vantrel::control::shaper::backend
