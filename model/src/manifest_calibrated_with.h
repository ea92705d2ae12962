#pragma once

#include <filesystem>
#include <optional>

#include "artifact_json.h"
#include "vantrel/control/model/model_bundle_calibration.h"
#include "vantrel/control/model/model_bundle_domain.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// Reads the optional `calibrated_with` of a shaper manifest strictly:
/// absent gives nothing; present, it must be an object whose members are
/// among `sample_time_s` (finite, above zero), `side_length_m` (finite,
/// above zero), `base_height_m` (finite), `payload_kg` (finite, not
/// negative, inside `domain`'s payload range when it has one), `urdf`
/// (an object of `path`, a nonempty string, and `sha256`, 64 lower-case
/// hexadecimal digits, and optionally `joint_names`, a nonempty list of
/// distinct nonempty names, and `held_joints`, an object of at least one
/// joint name, none of `joint_names`, to a finite position) and
/// `tool_frame` (a nonempty string).
///
/// `manifest` has passed the manifest's other checks and `domain` is what
/// they read. Every error is native::ArtifactError "<manifest path> ..."
/// with the JSON pointer of the offending value as field and
/// "artifact=<manifest path>" as context:
/// - " field calibrated_with must be an object" ("/calibrated_with");
/// - " contains unknown field <member>" + the remediation hint
///   ("/calibrated_with/<member>"); " is missing required field <member>"
///   + the remediation hint for `urdf` without `path` or `sha256`
///   ("/calibrated_with/urdf/<member>");
/// - " field <member> must be a finite number" (booleans are none),
///   " field <member> must be above zero", " field payload_kg must not be
///   negative" ("/calibrated_with/<member>");
/// - " field payload_kg lies outside the domain's payload_kg"
///   ("/calibrated_with/payload_kg");
/// - " field urdf must be an object" ("/calibrated_with/urdf"), " field path
///   must be a nonempty string" ("/calibrated_with/urdf/path"), " field
///   sha256 must be 64 lower-case hexadecimal digits"
///   ("/calibrated_with/urdf/sha256");
/// - " field joint_names must be a nonempty list of joint names", " field
///   joint_names names '<name>' twice" ("/calibrated_with/urdf/joint_names");
///   " field held_joints must be an object of at least one joint name and
///   its position" ("/calibrated_with/urdf/held_joints"), " field
///   held_joints must give each joint a finite position", " field
///   held_joints holds '<name>', which joint_names moves"
///   ("/calibrated_with/urdf/held_joints/<name>"); " field tool_frame must
///   be the name of a link of the URDF" ("/calibrated_with/tool_frame").
std::optional<ModelBundleCalibration> ReadManifestCalibratedWith(const Json& manifest,
                                                                 const std::filesystem::path& manifest_path,
                                                                 const std::optional<ModelBundleDomain>& domain);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
