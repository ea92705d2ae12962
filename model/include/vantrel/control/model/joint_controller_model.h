#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/control/model/model_type.h"

namespace vantrel::control::model {

/// One pole of an identified transfer function.
struct JointControllerPole {
  double real = 0.0;
  double imag = 0.0;
};

/// The identified closed-loop behaviour of one robot joint.
struct JointControllerAxis {
  std::int64_t axis = 0;           ///< axis index as written in the file
  std::int64_t selected_pose = 0;  ///< identification pose chosen for this axis
  std::vector<double> numerator;   ///< transfer-function numerator, in file order
  std::vector<double> denominator; ///< transfer-function denominator, in file order
  std::vector<JointControllerPole> poles;
  double natural_frequency_rad_s = 0.0;
  double natural_frequency_hz = 0.0;
  double damping_ratio = 0.0;
  double measured_frequency_min_hz = 0.0;
  double measured_frequency_max_hz = 0.0;
};

/// A joint-controller bundle: one transfer-function model per axis.
///
/// Values are stored as written: the reader checks JSON types only, not that
/// `num_axes` matches the axes or that frequencies agree (the joint tracker
/// applies its own checks when it loads the same files).
struct JointControllerModel {
  std::int64_t schema_version = 0;
  ModelType model_type = ModelType::JOINT_CONTROLLER;
  std::int64_t num_axes = 0;
  std::string output_sensor;
  std::vector<JointControllerAxis> axes;  ///< in file order

  /// Loads the joint-controller bundle in `directory`.
  ///
  /// When "model_bundle.json" exists it is read (repeated keys allowed), its
  /// `model_type` must be "joint_controller_tf_v1", and the first entry of a
  /// nonempty `artifact_filenames` array names the artifact, relative to
  /// `directory`. Every string entry of that array must name a file inside
  /// `directory` (see native::bundle_file::EntryRefusal): a bundle is data
  /// that people exchange and must not reach outside its folder. Otherwise
  /// the artifact is "joint_controller_models.json" in `directory`. Only
  /// regular files are opened (symbolic links followed).
  ///
  /// @throws native::NotFoundError when a needed file is missing or cannot
  ///   be opened ("<file> could not be opened" also for a directory, FIFO,
  ///   device or socket, which are never opened); native::ArtifactError when
  ///   one is not valid JSON or an integer field does not fit 64 bits, or is
  ///   larger than the 268435456 bytes a bundle file may hold (refused before
  ///   it is read);
  ///   native::ArtifactError "<manifest> field /artifact_filenames/<i> must
  ///   name a file inside the bundle directory: '<entry>' <why>" (field that
  ///   pointer) for an absolute entry, one with a NUL character, one that
  ///   resolves outside `directory`, or one that cannot be resolved (a name
  ///   too long); native::UnsupportedError for another manifest model type
  ///   (field "/model_type"); native::InvalidArgumentError "'<text>' is not a
  ///   valid ModelType (in <artifact>, at /model_type)", field "/model_type",
  ///   for an artifact `model_type` naming no `ModelType`;
  ///   native::ArtifactError naming the file and the JSON pointer of the
  ///   value for a missing key ("<file> is missing required field
  ///   /axes/1/damping_ratio") or a value of the wrong JSON type ("<file>
  ///   field /axes/0/numerator must be an array of numbers, but is object."),
  ///   its field being that pointer.
  static JointControllerModel Load(const std::filesystem::path& directory);
};

}  // namespace vantrel::control::model
