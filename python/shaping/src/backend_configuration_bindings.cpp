// BackendConfiguration and BackendCapabilities at the top level of the
// module: the session's configuration, built, converted and validated once
// and read-only afterwards, and what a built session can do.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend_bindings.h"
#include "control/path_argument.h"
#include "docs/backend_config_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/shared_impulse_policy.h"
#include "vantrel/control/runtime/tap_schedule_smoothing.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualPathScope;
using control::shaper::backend::BackendCapabilities;
using control::shaper::backend::BackendConfiguration;

// The match is exact, so "Shaped_Axes" or a name with a stray space is refused. The second
// argument of the error names the field at fault; the two accepted spellings are the ones
// ResidualPathScopeText gives back.
ResidualPathScope ResidualPathScopeFromText(const std::string& text) {
  if (text == "shaped_axes") return ResidualPathScope::SHAPED_AXES;
  if (text == "all_joints") return ResidualPathScope::ALL_JOINTS;
  throw native::InvalidArgumentError("residual_path_scope must be 'shaped_axes' or 'all_joints'",
                                     "residual_path_scope");
}

// The inverse of ResidualPathScopeFromText, used by the residual_path_scope property. Whatever is
// not ALL_JOINTS reads as "shaped_axes", so a further enumerator would be reported under that name
// until it gets its own branch here.
const char* ResidualPathScopeText(ResidualPathScope scope) {
  return scope == ResidualPathScope::ALL_JOINTS ? "all_joints" : "shaped_axes";
}

// Both spellings are written out again in the out_of_domain_modes property below, which turns the
// enumerator back into text. Change the two together, or a value read from Python could no longer
// be passed back in.
control::shaper::backend::OutOfDomainModes OutOfDomainModesFromText(const std::string& text) {
  if (text == "as_inferred") return control::shaper::backend::OutOfDomainModes::AS_INFERRED;
  if (text == "nearest_calibrated") return control::shaper::backend::OutOfDomainModes::NEAREST_CALIBRATED;
  throw native::InvalidArgumentError("out_of_domain_modes must be 'as_inferred' or 'nearest_calibrated'",
                                     "out_of_domain_modes");
}

// Its counterpart is the adaptive_mode_source property below, which repeats the two spellings; a
// new source needs a branch in both places.
control::shaper::backend::AdaptiveModeSource AdaptiveModeSourceFromText(const std::string& text) {
  if (text == "network") return control::shaper::backend::AdaptiveModeSource::NETWORK;
  if (text == "arm_model") return control::shaper::backend::AdaptiveModeSource::ARM_MODEL;
  throw native::InvalidArgumentError("adaptive_mode_source must be 'network' or 'arm_model'", "adaptive_mode_source");
}

// Converted in the order of the record's fields, then validated as a whole:
// the first bad argument in that order is the one reported, and no instance
// exists unless every check passed.

std::unique_ptr<BackendConfiguration> BuildBackendConfiguration(
    double sample_time_s, ::control::PathArgument model_directory, ::control::PathArgument urdf_filepath,
    std::size_t num_axes,
    double side_length_m, double base_height_m, std::size_t num_joints, double probability_threshold,
    const std::string& shared_impulse_policy, bool shared_impulse_shapes_all_joints,
    const std::string& residual_path_scope, bool aligned_tail_require_zero_acceleration_region,
    const py::object& train_base_angles_rad, const py::object& feature_frame_translation_m,
    std::optional<double> tcp_payload_mass_kg, std::size_t residual_candidate_worker_count,
    const std::string& impulse_timing,
    const std::optional<control::runtime::TapScheduleSmoothing>& tap_schedule_smoothing,
    const std::string& out_of_domain_modes, const std::string& adaptive_mode_source) {
  // Held by a unique_ptr from the start, so a throw from one of the conversions below frees the
  // half-filled record. On success pybind11 takes the pointer over as the Python object's
  // instance.
  auto configuration = std::make_unique<BackendConfiguration>();
  // Both paths arrive by value, already converted by pybind11, so they can be moved from. An
  // argument of a type pybind11 cannot convert is refused before this body runs, whatever its
  // place in the order.
  configuration->model_directory = std::move(model_directory.value);
  configuration->urdf_filepath = std::move(urdf_filepath.value);
  configuration->sample_time_s = sample_time_s;
  // A negative Python integer does not get this far: pybind11 will not convert it to std::size_t.
  // The name is handed over for the error.
  configuration->num_axes = CheckedCount(num_axes, "num_axes");
  configuration->side_length_m = side_length_m;
  configuration->base_height_m = base_height_m;
  configuration->num_joints = CheckedCount(num_joints, "num_joints");
  configuration->probability_threshold = probability_threshold;
  configuration->shared_impulse_policy = control::runtime::ParseSharedImpulsePolicy(shared_impulse_policy);
  configuration->shared_impulse_shapes_all_joints = shared_impulse_shapes_all_joints;
  configuration->residual_path_scope = ResidualPathScopeFromText(residual_path_scope);
  configuration->aligned_tail_require_zero_acceleration_region = aligned_tail_require_zero_acceleration_region;
  // None leaves the field as the record's own constructor set it. It is read back through
  // CopyToArray and not as an optional, so the property gives an array even when the argument was
  // left out.
  if (!train_base_angles_rad.is_none()) {
    configuration->train_base_angles_rad =
        CheckedVectorFromObject(train_base_angles_rad, "train_base_angles_rad must be one-dimensional");
  }
  // Here None is kept as an empty optional, and the property gives None back, so a caller can tell
  // an unstated translation from a stated one.
  configuration->feature_frame_translation_m =
      OptionalVectorFromObject(feature_frame_translation_m, "feature_frame_translation_m");
  // Unstated, the payload is 0 for the networks' features as before; what
  // reads it into an arm model takes the model's default or refuses.
  configuration->tcp_payload_mass_kg = tcp_payload_mass_kg.value_or(0.0);
  // Keeps apart what the line above merges: None gives mass 0.0 with stated false, while an
  // explicit 0.0 gives mass 0.0 with stated true. Code that needs a real payload must look at this
  // flag, not compare the mass with zero.
  configuration->tcp_payload_mass_stated = tcp_payload_mass_kg.has_value();
  configuration->residual_candidate_worker_count =
      CheckedCount(residual_candidate_worker_count, "residual_candidate_worker_count");
  configuration->impulse_timing = control::runtime::ParseImpulseTiming(impulse_timing);
  configuration->tap_schedule_smoothing = tap_schedule_smoothing;
  // The last two texts are converted late, so a bad count or vector above is reported before a bad
  // mode name here.
  configuration->out_of_domain_modes = OutOfDomainModesFromText(out_of_domain_modes);
  configuration->adaptive_mode_source = AdaptiveModeSourceFromText(adaptive_mode_source);
  // Must stay below the last assignment: a field set after it would reach Python unchecked, and a
  // rule that compares two fields would see an old value.
  control::shaper::backend::Validate(*configuration);
  return configuration;
}

}  // namespace

// Registers both classes on the module. It has to run before BindFromBundle, which looks
// BackendConfiguration up on the module to attach from_bundle to it.
void BindBackendRecords(py::module_& module) {
  using C = BackendConfiguration;
  namespace doc = docs::backend_configuration;
  // The names in py::arg are matched to the builder's parameters by position alone. Swapping two
  // of the same type, such as side_length_m and base_height_m, still compiles and silently
  // exchanges their values. The first twelve arguments have no default and must be given; the last
  // eight may be left out. With is_final, Python cannot derive a class, so no subclass can add
  // state or override a property.
  py::class_<C>(module, "BackendConfiguration", doc::kClass, py::is_final())
      .def(py::init(&BuildBackendConfiguration), py::arg("sample_time_s"), py::arg("model_directory"),
           py::arg("urdf_filepath"), py::arg("num_axes"), py::arg("side_length_m"), py::arg("base_height_m"),
           py::arg("num_joints"), py::arg("probability_threshold"), py::arg("shared_impulse_policy"),
           py::arg("shared_impulse_shapes_all_joints"), py::arg("residual_path_scope"),
           py::arg("aligned_tail_require_zero_acceleration_region"), py::arg("train_base_angles_rad") = py::none(),
           py::arg("feature_frame_translation_m") = py::none(), py::arg("tcp_payload_mass_kg") = py::none(),
           py::arg("residual_candidate_worker_count") = 4, py::arg("impulse_timing") = "instantaneous",
           py::arg("tap_schedule_smoothing") = py::none(), py::arg("out_of_domain_modes") = "as_inferred",
           py::arg("adaptive_mode_source") = "network", doc::kInit)
      .def_readonly("sample_time_s", &C::sample_time_s, doc::kSampleTimeS)
      .def_property_readonly(
          "model_directory", [](const C& c) { return c.model_directory.string(); }, doc::kModelDirectory)
      .def_property_readonly(
          "urdf_filepath", [](const C& c) { return c.urdf_filepath.string(); }, doc::kUrdfFilepath)
      .def_readonly("num_axes", &C::num_axes, doc::kNumAxes)
      .def_readonly("side_length_m", &C::side_length_m, doc::kSideLengthM)
      .def_readonly("base_height_m", &C::base_height_m, doc::kBaseHeightM)
      .def_readonly("num_joints", &C::num_joints, doc::kNumJoints)
      .def_readonly("probability_threshold", &C::probability_threshold, doc::kProbabilityThreshold)
      .def_property_readonly(
          "shared_impulse_policy", [](const C& c) { return std::string(ToString(c.shared_impulse_policy)); },
          doc::kSharedImpulsePolicy)
      .def_readonly("shared_impulse_shapes_all_joints", &C::shared_impulse_shapes_all_joints,
                    doc::kSharedImpulseShapesAllJoints)
      .def_property_readonly(
          "residual_path_scope", [](const C& c) { return std::string(ResidualPathScopeText(c.residual_path_scope)); },
          doc::kResidualPathScope)
      .def_readonly("aligned_tail_require_zero_acceleration_region", &C::aligned_tail_require_zero_acceleration_region,
                    doc::kAlignedTailRequireZeroAccelerationRegion)
      .def_property_readonly(
          "train_base_angles_rad", [](const C& c) { return CopyToArray(c.train_base_angles_rad); },
          doc::kTrainBaseAnglesRad)
      .def_property_readonly(
          "feature_frame_translation_m", [](const C& c) { return CopyToArrayOrNone(c.feature_frame_translation_m); },
          doc::kFeatureFrameTranslationM)
      .def_readonly("tcp_payload_mass_kg", &C::tcp_payload_mass_kg, doc::kTcpPayloadMassKg)
      .def_readonly("tcp_payload_mass_stated", &C::tcp_payload_mass_stated, doc::kTcpPayloadMassStated)
      .def_readonly("residual_candidate_worker_count", &C::residual_candidate_worker_count,
                    doc::kResidualCandidateWorkerCount)
      .def_property_readonly(
          "impulse_timing", [](const C& c) { return std::string(ToString(c.impulse_timing)); }, doc::kImpulseTiming)
      .def_readonly("tap_schedule_smoothing", &C::tap_schedule_smoothing, doc::kTapScheduleSmoothing)
      .def_property_readonly(
          "out_of_domain_modes",
          [](const C& c) {
            // Must give the spellings OutOfDomainModesFromText accepts. As there, two enumerators
            // are assumed: a third would be reported as "as_inferred".
            return std::string(c.out_of_domain_modes == control::shaper::backend::OutOfDomainModes::NEAREST_CALIBRATED
                                   ? "nearest_calibrated"
                                   : "as_inferred");
          },
          doc::kOutOfDomainModes)
      .def_property_readonly(
          "adaptive_mode_source",
          [](const C& c) {
            // Must give the spellings AdaptiveModeSourceFromText accepts; anything that is not
            // ARM_MODEL is reported as "network".
            return std::string(c.adaptive_mode_source == control::shaper::backend::AdaptiveModeSource::ARM_MODEL
                                   ? "arm_model"
                                   : "network");
          },
          doc::kAdaptiveModeSource);

  // No constructor is bound, so Python code cannot create one by calling the class; instances have
  // to come from C++.
  py::class_<BackendCapabilities>(module, "BackendCapabilities", docs::backend_capabilities::kClass, py::is_final())
      .def_readonly("native_backend_available", &BackendCapabilities::native_backend_available,
                    docs::backend_capabilities::kNativeBackendAvailable)
      .def_property_readonly(
          "impulse_timing", [](const BackendCapabilities& c) { return std::string(ToString(c.impulse_timing)); },
          docs::backend_capabilities::kImpulseTiming)
      .def_property_readonly(
          "supported_impulse_timings",
          [](const BackendCapabilities& c) {
            // Sized up front and filled by index. A new tuple is built on each read, and as a
            // tuple cannot be changed, a caller cannot alter the record through it. An empty list
            // of timings gives an empty tuple.
            py::tuple texts(c.supported_impulse_timings.size());
            for (std::size_t i = 0; i < c.supported_impulse_timings.size(); ++i) {
              // Uses the same ToString as the impulse_timing property, so that property's text can
              // be looked up in this tuple directly.
              texts[i] = std::string(ToString(c.supported_impulse_timings[i]));
            }
            return texts;
          },
          docs::backend_capabilities::kSupportedImpulseTimings);
}

}  // namespace vantrel::bindings
