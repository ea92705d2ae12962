#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "artifact_json.h"
#include "vantrel/control/model/model_bundle_domain.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// Validates the manifest of a shaper network bundle field by field, in a
/// fixed order, and returns its feature schema.
///
/// `manifest` is the document read strictly from `manifest_path`. On success
/// `axis_count` holds `num_axes`, `weights_path` the manifest's directory
/// joined with `native_artifact_filename` and `artifact_version` its
/// `native_artifact_schema_version` (`SHAPER_CORE_ARTIFACT_VERSION` or
/// `SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION`) and `domain` the optional
/// `domain` (`ReadManifestDomain`, read last); on failure `axis_count` may
/// already hold `num_axes` and the other three are untouched. Every error
/// names the manifest path first, carries the JSON pointer of the offending
/// value as field and "artifact=<manifest path>" as context.
ShaperRuntimeFeatureSchema ReadModelBundleManifest(const Json& manifest, const std::filesystem::path& manifest_path,
                                                   std::int64_t& axis_count, std::filesystem::path& weights_path,
                                                   std::int64_t& artifact_version,
                                                   std::optional<ModelBundleDomain>& domain);

/// Throws the manifest's refusal of its schema versions:
/// native::UnsupportedError "<manifest path> uses an unsupported schema
/// version" followed by `detail`, field "/schema_version", context
/// "artifact=<manifest path>". Also what a version-1 artifact answers a
/// manifest that selects version 2.
[[noreturn]] void RefuseManifestArtifactVersion(const std::filesystem::path& manifest_path,
                                                const std::string& detail);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
