/*
 * Reads from a bundle's manifest which arm-model file it carries and which mode ranks each axis is
 * shaped for. The two metadata entries go together: without arm_model the result is empty and
 * mode_ranks_by_axis is not looked at, while with it the ranks become mandatory. A wrong value
 * throws an ArtifactError with the value's JSON pointer, so the caller gets a complete model or
 * none.
 */
#include "vantrel/control/model/bundle_arm_model.h"

#include <algorithm>
#include <string>
#include <utility>

#include "artifact_json.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/bundle_file.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "model_bundle.json";

[[noreturn]] void Fail(const fs::path& manifest, const std::string& rule, const std::string& pointer) {
  throw native::ArtifactError(manifest.string() + " field " + pointer + " " + rule, pointer,
                              detail::ArtifactContext(manifest));
}

std::vector<std::size_t> ReadAxisRanks(const detail::Json& value, const fs::path& manifest,
                                       const std::string& pointer) {
  const std::size_t most = static_cast<std::size_t>(SHAPER_CORE_MAX_MODES_PER_AXIS);
  if (!value.is_array() || value.empty() || value.size() > most) {
    Fail(manifest, "must be a list of 1 to " + std::to_string(most) + " ranks", pointer);
  }
  std::vector<std::size_t> ranks;
  for (const detail::Json& rank : value) {
    // The JSON library parses a plain 2 as unsigned, but -1 as signed and 2.0 as floating point,
    // so both of those are refused.
    if (!rank.is_number_unsigned()) Fail(manifest, "must hold non-negative integers", pointer);
    ranks.push_back(rank.get<std::size_t>());
  }
  // The search for repeats needs equal ranks side by side, so it runs on a sorted copy and the
  // manifest's order is kept in the result: [2, 0, 2] sorts to [0, 2, 2] and is refused, while [2,
  // 0] is returned as [2, 0].
  std::vector<std::size_t> sorted = ranks;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) Fail(manifest, "must not repeat a rank", pointer);
  return ranks;
}

}  // namespace

std::optional<BundleArmModel> ReadBundleArmModel(const fs::path& directory, std::size_t axis_count) {
  const fs::path manifest = directory / kManifest;
  const detail::Json document = detail::ReadArtifactJson(manifest, true);
  if (!document.is_object() || !document.contains("metadata") || !document.at("metadata").is_object()) {
    return std::nullopt;
  }
  const detail::Json& metadata = document.at("metadata");
  if (!metadata.contains("arm_model")) return std::nullopt;
  const detail::Json& file = metadata.at("arm_model");
  if (!file.is_string()) Fail(manifest, "must be the arm-model file's name", "/metadata/arm_model");
  const std::string entry = file.get<std::string>();
  // Checked before the entry is joined to the directory, because joining an absolute path would
  // drop the directory altogether.
  const std::string refusal = native::bundle_file::EntryRefusal(directory, entry);
  if (!refusal.empty()) Fail(manifest, refusal, "/metadata/arm_model");

  const std::string pointer = "/metadata/mode_ranks_by_axis";
  if (!metadata.contains("mode_ranks_by_axis")) {
    Fail(manifest, "must give the ranks each axis is shaped for beside the arm model", pointer);
  }
  const detail::Json& ranks = metadata.at("mode_ranks_by_axis");
  if (!ranks.is_array() || ranks.size() != axis_count) {
    Fail(manifest, "must be a list of " + std::to_string(axis_count) + " lists of ranks, one per axis", pointer);
  }
  BundleArmModel model;
  model.arm_model_file = directory / entry;
  for (std::size_t axis = 0; axis < ranks.size(); ++axis) {
    model.mode_ranks_by_axis.push_back(ReadAxisRanks(ranks[axis], manifest, pointer + "/" + std::to_string(axis)));
  }
  return model;
}

}  // namespace vantrel::control::model
