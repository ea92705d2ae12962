/*
 * Turns a manifest's optional calibrated_with object into a ModelBundleCalibration, refusing a
 * wrong value instead of repairing it. The member names are checked first, then a helper for each
 * member validates it and leaves it unset when absent. Two orders matter: the domain must have
 * been read before, because the payload is held against it, and joint_names is read before
 * held_joints, which must not overlap it.
 */
#include "manifest_calibrated_with.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::control::model::detail {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "calibrated_with";
constexpr const char* kPointer = "/calibrated_with";
// Nothing is required, so an empty object passes the key check; that differs from an absent
// calibrated_with, for which no calibration is returned at all.
const KeySet kNoRequiredMembers = {};
const KeySet kMembers = {"base_height_m", "payload_kg", "sample_time_s", "side_length_m", "tool_frame", "urdf"};
// These two are repeated in the permitted set below, because required and permitted members are
// passed as separate sets.
const KeySet kUrdfMembers = {"path", "sha256"};
// The joint selection: older manifests state neither, and read as before.
const KeySet kUrdfPermitted = {"held_joints", "joint_names", "path", "sha256"};
// A SHA-256 digest has 256 bits, and a hexadecimal digit holds four: 256 / 4 = 64.
constexpr std::size_t kDigestLength = 64;

// `key` is the bare name shown in the message and `field` the full JSON pointer stored in the
// error. `ending` follows the key directly, so it must begin with a space.
[[noreturn]] void Fail(const fs::path& manifest_path, const std::string& key, const std::string& ending,
                       std::string field) {
  throw native::ArtifactError(manifest_path.string() + " field " + key + ending, std::move(field),
                              ArtifactContext(manifest_path));
}

std::string PointerOf(const std::string& key) { return std::string(kPointer) + "/" + key; }

// An absent member is no fault and gives nothing. The type test must stay in front of the
// conversion, which throws the JSON library's own error on a string.
std::optional<double> ReadFinite(const Json& object, const std::string& key, const fs::path& manifest_path) {
  if (!object.contains(key)) return std::nullopt;
  const Json& value = object.at(key);
  // Booleans are no numbers to the JSON library.
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    Fail(manifest_path, key, " must be a finite number", PointerOf(key));
  }
  return value.get<double>();
}

std::optional<double> ReadAboveZero(const Json& object, const std::string& key, const fs::path& manifest_path) {
  const std::optional<double> value = ReadFinite(object, key, manifest_path);
  // Zero is refused along with negative values, while an absent member passes through as nothing.
  if (value && !(*value > 0.0)) Fail(manifest_path, key, " must be above zero", PointerOf(key));
  return value;
}

std::optional<double> ReadPayload(const Json& object, const std::optional<ModelBundleDomain>& domain,
                                  const fs::path& manifest_path) {
  const std::optional<double> payload = ReadFinite(object, "payload_kg", manifest_path);
  if (!payload) return payload;
  // Zero is allowed here, unlike for the sample time and side length. The sign is tested even
  // without a domain to compare against.
  if (*payload < 0.0) Fail(manifest_path, "payload_kg", " must not be negative", PointerOf("payload_kg"));
  // A bundle that says it was calibrated at a payload it does not cover
  // contradicts itself; a session built from it would refuse its own default.
  if (domain && !domain->ContainsPayloadKg(*payload)) {
    Fail(manifest_path, "payload_kg", " lies outside the domain's payload_kg", PointerOf("payload_kg"));
  }
  return payload;
}

// Accepting lower case only gives a digest a single spelling, so equal digests are equal as text.
bool IsLowerHexDigest(const std::string& text) {
  if (text.size() != kDigestLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Fills `read` step by step as values pass. A later refusal may leave it half filled, which does
// no harm because the caller's object is local and is discarded by the exception.
void ReadUrdf(const Json& object, const fs::path& manifest_path, ModelBundleCalibration& read) {
  if (!object.contains("urdf")) return;
  const Json& urdf = object.at("urdf");
  const std::string pointer = PointerOf("urdf");
  if (!urdf.is_object()) Fail(manifest_path, "urdf", " must be an object", pointer);
  // The two at() calls below rely on this check, which refuses a urdf without path or sha256.
  RequireExactKeys(urdf, kUrdfMembers, kUrdfPermitted, manifest_path, pointer);
  const Json& path = urdf.at("path");
  if (!path.is_string() || path.get<std::string>().empty()) {
    Fail(manifest_path, "path", " must be a nonempty string", pointer + "/path");
  }
  const Json& digest = urdf.at("sha256");
  if (!digest.is_string() || !IsLowerHexDigest(digest.get<std::string>())) {
    Fail(manifest_path, "sha256", " must be 64 lower-case hexadecimal digits", pointer + "/sha256");
  }
  read.urdf_path = path.get<std::string>();
  read.urdf_sha256 = digest.get<std::string>();
  if (urdf.contains("joint_names")) {
    const Json& names = urdf.at("joint_names");
    const std::string names_pointer = pointer + "/joint_names";
    if (!names.is_array() || names.empty()) {
      Fail(manifest_path, "joint_names", " must be a nonempty list of joint names", names_pointer);
    }
    for (const Json& name : names) {
      if (!name.is_string() || name.get<std::string>().empty()) {
        Fail(manifest_path, "joint_names", " must be a nonempty list of joint names", names_pointer);
      }
      // Each name is compared with those accepted before it, so the list keeps its order: in ["a",
      // "b", "a"] the third entry finds the first and is refused. The pointer given is that of the
      // whole list, not of the entry.
      if (std::find(read.joint_names.begin(), read.joint_names.end(), name.get<std::string>()) !=
          read.joint_names.end()) {
        Fail(manifest_path, "joint_names", " names '" + name.get<std::string>() + "' twice", names_pointer);
      }
      read.joint_names.push_back(name.get<std::string>());
    }
  }
  if (urdf.contains("held_joints")) {
    const Json& held = urdf.at("held_joints");
    const std::string held_pointer = pointer + "/held_joints";
    if (!held.is_object() || held.empty()) {
      Fail(manifest_path, "held_joints", " must be an object of at least one joint name and its position",
           held_pointer);
    }
    for (const auto& item : held.items()) {
      if (!item.value().is_number() || !std::isfinite(item.value().get<double>())) {
        Fail(manifest_path, "held_joints", " must give each joint a finite position", held_pointer + "/" + item.key());
      }
      // A joint both moved and held contradicts itself.
      if (std::find(read.joint_names.begin(), read.joint_names.end(), item.key()) != read.joint_names.end()) {
        Fail(manifest_path, "held_joints", " holds '" + item.key() + "', which joint_names moves",
             held_pointer + "/" + item.key());
      }
      read.held_joints.emplace(item.key(), item.value().get<double>());
    }
  }
}

// Only a nonempty string is asked for; the URDF is not opened here to look for the link.
void ReadToolFrame(const Json& object, const fs::path& manifest_path, ModelBundleCalibration& read) {
  if (!object.contains("tool_frame")) return;
  const Json& tool = object.at("tool_frame");
  if (!tool.is_string() || tool.get<std::string>().empty()) {
    Fail(manifest_path, "tool_frame", " must be the name of a link of the URDF", PointerOf("tool_frame"));
  }
  read.tool_frame = tool.get<std::string>();
}

}  // namespace

std::optional<ModelBundleCalibration> ReadManifestCalibratedWith(const Json& manifest, const fs::path& manifest_path,
                                                                 const std::optional<ModelBundleDomain>& domain) {
  if (!manifest.contains(kKey)) return std::nullopt;
  const Json& object = manifest.at(kKey);
  if (!object.is_object()) Fail(manifest_path, kKey, " must be an object", kPointer);
  RequireExactKeys(object, kNoRequiredMembers, kMembers, manifest_path, kPointer);

  ModelBundleCalibration read;
  // The order of these reads decides which fault is reported when several members are wrong, since
  // the first one throws.
  read.sample_time_s = ReadAboveZero(object, "sample_time_s", manifest_path);
  read.side_length_m = ReadAboveZero(object, "side_length_m", manifest_path);
  read.base_height_m = ReadFinite(object, "base_height_m", manifest_path);
  read.payload_kg = ReadPayload(object, domain, manifest_path);
  ReadUrdf(object, manifest_path, read);
  ReadToolFrame(object, manifest_path, read);
  return read;
}

}  // namespace vantrel::control::model::detail
