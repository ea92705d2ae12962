#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace vantrel::control::model {

/// What a bundle trained on an arm's model says of that model: its manifest's
/// `metadata` names the arm-model file inside the bundle (`arm_model`) and,
/// per axis, the ranks of the arm's modes the axis is shaped for
/// (`mode_ranks_by_axis`; rank r is the r-th lowest mode), in the order of
/// the axis's mode outputs.
struct BundleArmModel {
  /// The arm-model file, inside the bundle's folder.
  std::filesystem::path arm_model_file;
  /// Per axis, 1 to 4 distinct ranks.
  std::vector<std::vector<std::size_t>> mode_ranks_by_axis;
};

/// The arm model a bundle's manifest ("model_bundle.json" in `directory`)
/// names; absent when its `metadata` has no `arm_model` (every bundle not
/// trained on one). Reads only the manifest; the file itself is left to
/// the arm-model reader.
///
/// @throws native::NotFoundError / native::ArtifactError as
///   `ModelBundle::Load` reads the manifest; native::ArtifactError naming
///   the JSON pointer ("/metadata/arm_model", "/metadata/mode_ranks_by_axis")
///   for a file name that is not a string naming a file inside the bundle,
///   or ranks that are missing, not one list of 1 to 4 distinct
///   non-negative integers per axis of `axis_count`, or of another count.
std::optional<BundleArmModel> ReadBundleArmModel(const std::filesystem::path& directory, std::size_t axis_count);

}  // namespace vantrel::control::model
