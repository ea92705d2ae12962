// BackendConfiguration.from_bundle and ShaperCore.from_bundle: a session
// whose defaults are what its bundle states it was calibrated with, so that
// a calibrated bundle shapes in one call. The existing constructor does the
// converting and validating; this only chooses its arguments.

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend_bindings.h"
#include "control/path_argument.h"
#include "docs/bundle_session_docs.h"
#include "model_bindings.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

namespace fs = std::filesystem;
using control::model::ModelBundle;
using control::model::ModelBundleCalibration;

// BackendConfiguration's arguments that a caller may give in place of the
// bundle's; model_directory is from_bundle's own.
constexpr std::array<std::string_view, 19> kOverridable = {
    "sample_time_s",       "urdf_filepath",          "num_axes",
    "side_length_m",       "base_height_m",          "num_joints",
    "probability_threshold", "shared_impulse_policy", "shared_impulse_shapes_all_joints",
    "residual_path_scope", "aligned_tail_require_zero_acceleration_region", "train_base_angles_rad",
    "feature_frame_translation_m", "tcp_payload_mass_kg", "residual_candidate_worker_count", "impulse_timing",
    "tap_schedule_smoothing", "out_of_domain_modes", "adaptive_mode_source"};

// What a session over any bundle starts from where the constructor has no
// default: the settings of the quick start and of every example.
constexpr double kProbabilityThreshold = 0.5;
// A bundle whose networks never read the feature geometry still needs a
// valid one in the configuration.
constexpr double kUnusedSideLengthM = 1.0;
constexpr double kUnusedBaseHeightM = 0.0;

void RefuseUnknownOverrides(const py::kwargs& overrides) {
  for (const auto& item : overrides) {
    const std::string name = py::str(item.first);
    if (std::find(kOverridable.begin(), kOverridable.end(), name) == kOverridable.end()) {
      throw py::type_error("from_bundle() got an unexpected keyword argument '" + name + "'");
    }
  }
}

[[noreturn]] void Refuse(const std::string& message, const char* field) {
  throw native::InvalidArgumentError(message, field);
}

bool UsesFeatureGeometry(const ModelBundle& bundle) {
  const auto& names = bundle.feature_schema().feature_names;
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n == "v_deg" || n == "r_mm"; });
}

std::string Sha256OfFile(const fs::path& path) {
  const py::object bytes = py::module_::import("pathlib").attr("Path")(path.string()).attr("read_bytes")();
  return py::str(py::module_::import("hashlib").attr("sha256")(bytes).attr("hexdigest")());
}

// The URDF the session is built over: the caller's, else the bundle's, held
// to the bundle's digest when it states one.
py::object ChosenUrdf(const py::kwargs& overrides, const std::optional<ModelBundleCalibration>& stated,
                      const std::string& folder) {
  const bool given = overrides.contains("urdf_filepath");
  py::object urdf;
  if (given) {
    urdf = overrides["urdf_filepath"];
  } else if (stated && stated->urdf_path) {
    urdf = py::str(*stated->urdf_path);
  } else {
    Refuse("urdf_filepath must be given: the bundle " + folder + " names no URDF", "urdf_filepath");
  }
  if (!stated || !stated->urdf_sha256) return urdf;
  fs::path path;
  try {
    path = urdf.cast<::control::PathArgument>().value;
  } catch (const py::cast_error&) {
    return urdf;  // no path at all: BackendConfiguration refuses it by its own rule
  }
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    // A caller's path that is no file is the session's to refuse, by its
    // own rules; the bundle's is this call's.
    if (given) return urdf;
    Refuse("urdf_filepath must be given: the URDF the bundle " + folder + " names, " + path.string() +
               ", is not a file",
           "urdf_filepath");
  }
  const std::string digest = Sha256OfFile(path);
  if (digest != *stated->urdf_sha256) {
    Refuse("urdf_filepath " + path.string() + " is not the URDF the bundle " + folder +
               " was calibrated for: its sha256 is " + digest + ", the bundle's " + *stated->urdf_sha256,
           "urdf_filepath");
  }
  return urdf;
}

void SetDefault(py::dict& arguments, const char* name, py::object value) {
  if (!arguments.contains(name)) arguments[name] = std::move(value);
}

py::object ConfigurationFromBundle(const py::object& model_directory, const py::kwargs& overrides) {
  RefuseUnknownOverrides(overrides);
  const fs::path directory = model_directory.cast<::control::PathArgument>().value;
  const ModelBundle bundle = LoadFromDirectory(::control::PathArgument{directory}, &ModelBundle::Load);
  const std::optional<ModelBundleCalibration>& stated = bundle.calibrated_with();
  const std::string folder = directory.string();

  py::dict arguments;
  for (const auto& item : overrides) arguments[item.first] = item.second;
  arguments["model_directory"] = model_directory;
  if (!arguments.contains("sample_time_s")) {
    if (!stated || !stated->sample_time_s) {
      Refuse("sample_time_s must be given: the bundle " + folder + " does not state the period it was calibrated at",
             "sample_time_s");
    }
    arguments["sample_time_s"] = *stated->sample_time_s;
  }
  const py::object urdf = ChosenUrdf(overrides, stated, folder);
  arguments["urdf_filepath"] = urdf;
  const bool geometry_given = arguments.contains("side_length_m") && arguments.contains("base_height_m");
  if (!geometry_given) {
    if (stated && stated->side_length_m && stated->base_height_m) {
      SetDefault(arguments, "side_length_m", py::float_(*stated->side_length_m));
      SetDefault(arguments, "base_height_m", py::float_(*stated->base_height_m));
    } else if (!UsesFeatureGeometry(bundle)) {
      SetDefault(arguments, "side_length_m", py::float_(kUnusedSideLengthM));
      SetDefault(arguments, "base_height_m", py::float_(kUnusedBaseHeightM));
    } else {
      Refuse("side_length_m and base_height_m must be given: the features of the bundle " + folder +
                 " measure the tool point from them and it does not state them",
             "side_length_m");
    }
  }
  SetDefault(arguments, "num_axes", py::int_(bundle.axis_count()));
  if (!arguments.contains("num_joints")) {
    // The joints the bundle's columns are: those it names, else the URDF's
    // with the ones it holds locked.
    if (stated && !stated->joint_names.empty()) {
      arguments["num_joints"] = py::int_(stated->joint_names.size());
    } else {
      py::dict selection;
      if (stated && !stated->held_joints.empty()) selection["held_joints"] = py::cast(stated->held_joints);
      if (stated && stated->tool_frame) selection["tool_frame"] = py::str(*stated->tool_frame);
      arguments["num_joints"] =
          py::module_::import("_shaper_core").attr("Dynamics")(urdf, **selection).attr("num_joints");
    }
  }
  // The bundle's own payload when it states one; else none is stated, and
  // what reads the payload into an arm model asks for it.
  SetDefault(arguments, "tcp_payload_mass_kg",
             stated && stated->payload_kg ? py::object(py::float_(*stated->payload_kg)) : py::object(py::none()));
  SetDefault(arguments, "probability_threshold", py::float_(kProbabilityThreshold));
  SetDefault(arguments, "shared_impulse_policy", py::str("per_axis"));
  SetDefault(arguments, "shared_impulse_shapes_all_joints", py::bool_(false));
  SetDefault(arguments, "residual_path_scope", py::str("shaped_axes"));
  SetDefault(arguments, "aligned_tail_require_zero_acceleration_region", py::bool_(false));
  return py::module_::import("_shaper_core").attr("BackendConfiguration")(**arguments);
}

}  // namespace

void BindFromBundle(py::module_& module, py::class_<ShaperCore>& core) {
  namespace doc = docs::bundle_session;
  py::object configuration = module.attr("BackendConfiguration");
  configuration.attr("from_bundle") = py::staticmethod(
      py::cpp_function(&ConfigurationFromBundle, py::name("from_bundle"), py::scope(configuration),
                       py::arg("model_directory"), doc::kConfiguration));
  core.def_static(
      "from_bundle",
      [](const py::object& model_directory, const py::kwargs& overrides) {
        return py::module_::import("_shaper_core").attr("ShaperCore")(ConfigurationFromBundle(model_directory,
                                                                                                overrides));
      },
      py::arg("model_directory"), doc::kSession);
}

}  // namespace vantrel::bindings
