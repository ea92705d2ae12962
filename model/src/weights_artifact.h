#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "artifact_json.h"
#include "vantrel/control/model/shaper_net.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// What the manifest says of the artifact it selects, which the artifact
/// is checked against.
struct ManifestClaims {
  const ShaperRuntimeFeatureSchema& schema;
  std::int64_t axis_count = 0;
  /// native_artifact_schema_version: SHAPER_CORE_ARTIFACT_VERSION or
  /// SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION.
  std::int64_t artifact_version = 0;
  /// Named by the refusal of a version-1 artifact under a version-2 claim.
  const std::filesystem::path& manifest_path;
};

/// Reads the per-axis networks of the weights artifact `root` (already read
/// strictly from `path`) and checks them against the manifest's claims: an
/// object root, format tag, version, numeric encoding, repeated feature
/// metadata, axis order, layer chaining, operators, finite float32 numbers,
/// head widths (version 1: 1 and 4; version 2: 1 and 2·m, m = 1 … 4).
///
/// Version 2 is opt-in in both files: when the artifact's `version` differs
/// from the manifest's, the file that claims version 2 alone is refused as
/// a version-1 reader refuses it, the artifact with "<path> uses
/// unsupported artifact version" (field "/version"), the manifest with
/// `RefuseManifestArtifactVersion`. An artifact version that is neither is
/// refused with "<path> uses unsupported artifact version; version <v> is
/// neither 1 nor 2".
///
/// Every weight matrix is allocated once, at its final size, and only after
/// the file has shown that many numbers. Errors name `path` first and carry
/// the JSON pointer of the offending value as field.
std::vector<ShaperNet> ReadShaperNetworks(const Json& root, const std::filesystem::path& path,
                                          const ManifestClaims& claims);

/// The network of element `index` of `axes`; head widths are not restricted.
ShaperNet ReadShaperNetAxis(const Json& axis, const std::filesystem::path& path, std::int64_t index,
                            std::int64_t input_feature_count);

/// A head object at `pointer` whose input width must be `width`: the order
/// head ("linear_sigmoid_nan_to_num_clamp", with its post-processing
/// constants) when `order_head`, else the mode head ("linear").
ShaperLinearHead ReadShaperLinearHead(const Json& head, const std::filesystem::path& path, const std::string& pointer,
                                      std::int64_t width, bool order_head);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
