#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "artifact_json.h"
#include "vantrel/control/model/model_bundle_domain.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// Reads the optional `domain` of a shaper manifest strictly: absent gives
/// no domain; present, it must be an object whose members are among
/// `payload_kg` (two numbers [lower, upper], finite, 0 ≤ lower ≤ upper),
/// `joint_lower_rad` and `joint_upper_rad` (`base_joint_count` finite
/// numbers each, no lower entry above its upper one).
///
/// `manifest` has passed the manifest's other checks, so that
/// `base_joint_count` is the schema's. Every error is native::ArtifactError
/// "<manifest path> ..." with the JSON pointer of the offending value as
/// field and "artifact=<manifest path>" as context:
/// - " field domain must be an object" ("/domain");
/// - " contains unknown field <member>" + the remediation hint
///   ("/domain/<member>");
/// - " field payload_kg must be an array of two numbers, [lower, upper] in
///   kg" ("/domain/payload_kg");
/// - " field joint_lower_rad must be an array of <n> numbers, one per base
///   joint" ("/domain/joint_lower_rad"; the same for joint_upper_rad);
/// - " field <member> must contain numbers" (booleans are none), " field
///   <member> must be finite" ("/domain/<member>/<i>");
/// - " field payload_kg must not be negative" ("/domain/payload_kg/0");
/// - " field payload_kg must not have its lower bound above its upper bound"
///   ("/domain/payload_kg");
/// - " field joint_lower_rad must not exceed joint_upper_rad"
///   ("/domain/joint_lower_rad/<i>");
/// - where the manifest's `metadata` states the payloads the networks were
///   trained over (`payload_range_kg`, written by the model calibration):
///   " field payload_range_kg must be an array of two finite numbers,
///   [lower, upper] in kg, beside a domain's payload_kg"
///   ("/metadata/payload_range_kg"), and " field payload_kg lies outside
///   the payload range the networks were trained over, [<lower>, <upper>]
///   kg (metadata/payload_range_kg)" ("/domain/payload_kg"). Metadata is
///   otherwise free: without a domain's `payload_kg` it is not read.
std::optional<ModelBundleDomain> ReadManifestDomain(const Json& manifest, const std::filesystem::path& manifest_path,
                                                    std::int64_t base_joint_count);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
