/*
 * Reads a manifest's optional domain: the payload range and the lower and upper bounds of the base
 * joints, each of which may be left out. Array length and finiteness are checked in one shared
 * helper, the order of bounds by the code that uses it. A payload range must also lie within the
 * one the networks were trained over, when the metadata states it. The number of base joints has
 * to be known beforehand, because it fixes the length of both bound arrays.
 */
#include "manifest_domain.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/native/error_types.h"

namespace vantrel::control::model::detail {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDomain = "domain";
constexpr const char* kPointer = "/domain";
// With nothing required, an empty domain object is accepted and restricts nothing by itself.
const KeySet kNoRequiredMembers = {};
const KeySet kMembers = {"joint_lower_rad", "joint_upper_rad", "payload_kg"};

[[noreturn]] void Fail(const fs::path& manifest_path, const std::string& key, const std::string& ending,
                       std::string field) {
  throw native::ArtifactError(manifest_path.string() + " field " + key + ending, std::move(field),
                              ArtifactContext(manifest_path));
}

std::string PointerOf(const std::string& key) { return std::string(kPointer) + "/" + key; }

// The finite numbers of the array `key`, which must hold exactly `count`
// elements; `shape` ends the refusal of any other value.
std::vector<double> ReadFiniteNumbers(const Json& domain, const std::string& key, std::size_t count,
                                      const std::string& shape, const fs::path& manifest_path) {
  // The callers make sure that the key exists, since at() throws the JSON library's own error for
  // a missing one.
  const Json& value = domain.at(key);
  const std::string pointer = PointerOf(key);
  if (!value.is_array() || value.size() != count) Fail(manifest_path, key, shape, pointer);
  std::vector<double> numbers;
  numbers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Booleans are no numbers to the JSON library.
    if (!value[i].is_number()) Fail(manifest_path, key, " must contain numbers", pointer + "/" + std::to_string(i));
    const double number = value[i].get<double>();
    if (!std::isfinite(number)) Fail(manifest_path, key, " must be finite", pointer + "/" + std::to_string(i));
    numbers.push_back(number);
  }
  return numbers;
}

std::pair<double, double> ReadPayloadRange(const Json& domain, const fs::path& manifest_path) {
  const std::vector<double> range = ReadFiniteNumbers(
      domain, "payload_kg", 2, " must be an array of two numbers, [lower, upper] in kg", manifest_path);
  // Testing the lower bound is enough, because the order check below keeps the upper one from
  // being smaller: [-1, 2] is refused here at /domain/payload_kg/0 and [1, -2] by the next test.
  // Equal bounds such as [3, 3] pass and mean a single payload.
  if (!(range[0] >= 0.0)) Fail(manifest_path, "payload_kg", " must not be negative", PointerOf("payload_kg") + "/0");
  if (range[0] > range[1]) {
    Fail(manifest_path, "payload_kg", " must not have its lower bound above its upper bound", PointerOf("payload_kg"));
  }
  return {range[0], range[1]};
}

// The payloads the calibration trained the networks over, as it states them
// in the manifest's metadata beside the domain; a domain that reaches past
// them would let a session shape with modes the networks never saw.
void CheckPayloadAgainstNetworks(const Json& manifest, const std::pair<double, double>& payload_kg,
                                 const fs::path& manifest_path) {
  // Missing metadata or a missing payload_range_kg leaves nothing to compare with, so the domain's
  // range stands as it is.
  if (!manifest.contains("metadata") || !manifest.at("metadata").is_object()) return;
  const Json& metadata = manifest.at("metadata");
  if (!metadata.contains("payload_range_kg")) return;
  const Json& trained = metadata.at("payload_range_kg");
  const std::string pointer = "/metadata/payload_range_kg";
  // Gives bound i, or nothing if the array or that element is malformed, so that one message below
  // covers these faults. The size is tested before the element is indexed, because indexing a
  // constant JSON array past its end is undefined.
  const auto bound = [&](std::size_t i) {
    return trained.is_array() && trained.size() == 2 && trained[i].is_number() &&
                   std::isfinite(trained[i].get<double>())
               ? std::optional<double>(trained[i].get<double>())
               : std::nullopt;
  };
  const std::optional<double> lower = bound(0);
  const std::optional<double> upper = bound(1);
  // Emptiness is tested before the comparison dereferences the two bounds.
  if (!lower || !upper || *lower > *upper) {
    throw native::ArtifactError(manifest_path.string() + " field payload_range_kg must be an array of two finite "
                                                         "numbers, [lower, upper] in kg, beside a domain's payload_kg",
                                pointer, ArtifactContext(manifest_path));
  }
  // The limits themselves are allowed. Against a trained range of [0, 5], a domain of [0, 5]
  // passes, while [1, 6] is refused because 6 is above 5.
  if (payload_kg.first < *lower || payload_kg.second > *upper) {
    // A stream prints 2.5 as "2.5", where std::to_string would give "2.500000".
    std::ostringstream ending;
    ending << " lies outside the payload range the networks were trained over, [" << *lower << ", " << *upper
           << "] kg (metadata/payload_range_kg)";
    Fail(manifest_path, "payload_kg", ending.str(), PointerOf("payload_kg"));
  }
}

// Absent bounds and an empty array are different things: the first gives nothing, the second is
// accepted only when base_joint_count is 0. A negative count would turn into a huge size that no
// array matches.
std::optional<std::vector<double>> ReadJointBounds(const Json& domain, const std::string& key,
                                                   std::int64_t base_joint_count, const fs::path& manifest_path) {
  if (!domain.contains(key)) return std::nullopt;
  return ReadFiniteNumbers(domain, key, static_cast<std::size_t>(base_joint_count),
                           " must be an array of " + std::to_string(base_joint_count) +
                               " numbers, one per base joint",
                           manifest_path);
}

}  // namespace

std::optional<ModelBundleDomain> ReadManifestDomain(const Json& manifest, const fs::path& manifest_path,
                                                    std::int64_t base_joint_count) {
  if (!manifest.contains(kDomain)) return std::nullopt;
  const Json& domain = manifest.at(kDomain);
  if (!domain.is_object()) Fail(manifest_path, kDomain, " must be an object", kPointer);
  RequireExactKeys(domain, kNoRequiredMembers, kMembers, manifest_path, kPointer);

  ModelBundleDomain read;
  if (domain.contains("payload_kg")) {
    // Set before the comparison with the networks, which dereferences it. A refusal there discards
    // the whole result.
    read.payload_kg = ReadPayloadRange(domain, manifest_path);
    CheckPayloadAgainstNetworks(manifest, *read.payload_kg, manifest_path);
  }
  read.joint_lower_rad = ReadJointBounds(domain, "joint_lower_rad", base_joint_count, manifest_path);
  read.joint_upper_rad = ReadJointBounds(domain, "joint_upper_rad", base_joint_count, manifest_path);
  // Order can be checked only when both sides are given; a single side is kept as read. Both
  // arrays then hold base_joint_count values, so one index serves both. Lower bounds [-1, 2] with
  // upper bounds [1, 1] pass for joint 0 and are refused at /domain/joint_lower_rad/1; equal
  // bounds are accepted.
  if (read.joint_lower_rad && read.joint_upper_rad) {
    for (std::size_t i = 0; i < read.joint_lower_rad->size(); ++i) {
      if ((*read.joint_lower_rad)[i] > (*read.joint_upper_rad)[i]) {
        Fail(manifest_path, "joint_lower_rad", " must not exceed joint_upper_rad",
             PointerOf("joint_lower_rad") + "/" + std::to_string(i));
      }
    }
  }
  return read;
}

}  // namespace vantrel::control::model::detail
