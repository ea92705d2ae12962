#pragma once

#include <cstdint>
#include <filesystem>

#include "artifact_json.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// Validates the manifest of a shaper network bundle field by field, in a
/// fixed order, and returns its feature schema.
///
/// `manifest` is the document read strictly from `manifest_path`. On success
/// `axis_count` holds `num_axes` and `weights_path` the manifest's directory
/// joined with `native_artifact_filename`; on failure `axis_count` may
/// already hold `num_axes` and `weights_path` is untouched. Every error names
/// the manifest path first, carries the JSON pointer of the offending value
/// as field and "artifact=<manifest path>" as context.
ShaperRuntimeFeatureSchema ReadModelBundleManifest(const Json& manifest, const std::filesystem::path& manifest_path,
                                                   std::int64_t& axis_count, std::filesystem::path& weights_path);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
