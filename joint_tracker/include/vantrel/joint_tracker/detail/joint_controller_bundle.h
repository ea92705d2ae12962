#pragma once

// Reading joint-controller model bundles, as the offline calibration writes
// them, into the per-axis models the optimisers realise.
//
// A bundle directory D holds the artifact "joint_controller_models.json" and
// optionally the manifest "model_bundle.json"; with a manifest that lists
// `artifact_filenames`, the artifact is D joined with the first entry. A
// bundle is data that people exchange: every entry must name a file inside D
// (native::bundle_file::EntryRefusal), and only regular files are opened.
// Both files are strict JSON; keys not read are ignored and a repeated key
// keeps its last value. Files are read afresh on every call. Both functions
// are free of state and may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::joint_tracker::detail {

/// The highest order (denominator degree, the number of states) of a loaded
/// controller model. Identified joint controllers are of second to fourth
/// order; every discretisation costs the cube of the order and every
/// predicted sample its square, so a corrupt file of order 2,000 would keep
/// the optimiser busy for minutes.
inline constexpr std::size_t kMaxControllerModelOrder = 16;

/// One identified pole.
struct ComplexValue {
  double real = 0.0;
  double imag = 0.0;
};

/// One axis record of the artifact, as stored.
struct JointControllerAxisModel {
  std::int32_t axis = 0;             ///< bundle axis number; non-negative, unique in the bundle
  std::int32_t selected_pose = 0;    ///< selected calibration pose, any value
  std::vector<double> numerator;     ///< highest power first; nonempty, finite
  std::vector<double> denominator;   ///< highest power first; nonempty, finite
  std::vector<ComplexValue> poles;   ///< may be empty; finite
  double natural_frequency_rad_s = 0.0;
  double natural_frequency_hz = 0.0;
  double damping_ratio = 0.0;
  double measured_frequency_min_hz = 0.0;
  double measured_frequency_max_hz = 0.0;
};

/// The loaded artifact.
struct JointControllerModelBundle {
  std::string source_path;          ///< the artifact file read, as opened
  std::int32_t schema_version = 0;  ///< 1 after a load
  std::string model_type;           ///< "joint_controller_tf_v1" after a load
  std::int32_t num_axes = 0;        ///< ≥ 1 and equal to the number of axes
  std::string output_sensor;        ///< never empty after a load
  std::vector<JointControllerAxisModel> axes;  ///< in file order
};

/// What the optimisers receive for one requested tracker axis.
struct JointAxisRuntimeModel {
  std::int32_t axis = 0;            ///< the tracker joint this model drives
  std::int32_t selected_pose = 0;
  std::vector<double> numerator;
  std::vector<double> denominator;
  /// The matched bundle record; its own `axis` is the bundle's number, which
  /// differs from `axis` after positional matching.
  JointControllerAxisModel source_model;
  /// The artifact the record was read from, named by later refusals of the
  /// model; empty for a model built in code.
  std::string source_path;
};

/// What every refusal of a loaded model ends with: " (in <source_path>, axis
/// <k>)", k the record's own axis number, for a model read from a file;
/// " (axis <axis>)" for one built in code.
std::string ModelLocation(const JointAxisRuntimeModel& model);

/// Reads and validates the bundle in `directory`.
///
/// Every message begins with the path of the file being read. std::runtime_error:
/// " does not exist.", " could not be opened.", " is larger than the
/// 268435456 bytes a bundle file may hold.", " is not valid JSON: <parser
/// message>"; " is missing required field <key>."; " field <key> must be an
/// integer.", " field <key> must be a 32-bit integer.", " must be a string.",
/// " must be numeric.", " must be finite.", " must be a nonempty numeric
/// array.", " must contain only numeric values.", " must contain only finite
/// values."; " field schema_version <v> is unsupported; expected schema
/// version 1." (manifest or artifact); " uses unsupported joint-controller
/// model type <t>."; " field artifact_filenames must be a nonempty array.";
/// " field artifact_filenames must contain only strings."; " field
/// artifact_filenames must name a file inside the bundle directory: '<entry>'
/// <why>." for an absolute entry, one with a NUL character, one that
/// resolves outside D or one that cannot be resolved (a name too long);
/// " could not be opened." also for a directory, FIFO, device or socket,
/// followed by the system's reason when the status query, open or read
/// failed; "<manifest>
/// schema_version <m> does not match <artifact> schema_version <a>. Update
/// the manifest and artifact together."; " field num_axes must be
/// positive."; " field output_sensor must be a nonempty string."; " field
/// axes must be an array."; " field poles must be an array."; " axis indices
/// must be non-negative."; " contains duplicate axis <a>."; " num_axes must
/// match the number of axis records.".
JointControllerModelBundle LoadJointControllerModelBundle(const std::filesystem::path& directory);

/// The runtime models of `requested_axis_indices`, in request order.
///
/// A requested axis matches the record with the same axis number. When not
/// every request matches that way, the counts agree and the records are
/// numbered 0 … n − 1, the j-th request takes record j instead, for every j.
/// Unmatched requests are left out, or refused with `require_all_axes`.
/// Every matched record must be a model the optimisers can use. Each refusal
/// of one is a std::runtime_error whose text ends with its ModelLocation, in
/// this order: "Transfer function denominator order must not exceed 16, got
/// <n>." (before anything is computed); the refusals of
/// RealizeTransferFunction with their own text ("Transfer function numerator
/// degree must not exceed denominator degree.", …); "Transfer function must
/// be asymptotically stable: every root of the denominator must have a
/// negative real part." (IsHurwitzStable: an undamped mode or an integrator
/// is refused too, its response never dies out).
/// @throws std::invalid_argument "At least one requested axis index is
///   required.", "requested_axis_indices must not contain duplicate axes."
///   (both before any file is touched); the errors of
///   LoadJointControllerModelBundle; std::runtime_error "Joint model bundle is
///   missing requested axis/axes <a> <b> …. (in <artifact>)" with
///   `require_all_axes`; the refusals of unusable models above.
std::vector<JointAxisRuntimeModel> LoadJointControllerRuntimeModels(const std::filesystem::path& directory,
                                                                    const std::vector<std::int32_t>& requested_axis_indices,
                                                                    bool require_all_axes);

}  // namespace vantrel::joint_tracker::detail
