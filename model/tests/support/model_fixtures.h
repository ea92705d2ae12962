#pragma once

// Writes model bundles for tests, benchmarks, the fuzz corpus and the example
// bundle: nothing is downloaded, every number comes from here.
//
// Weights are multiples of 1/64 (random ones) or short decimals (the example),
// so the files stay readable and every stored value is exact or its float32
// rounding is the loader's, not the writer's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/testing/temporary_directory.h"

namespace vantrel::testing {

using Json = nlohmann::json;

/// The two files of a shaper network bundle, as JSON documents that a test
/// may mutate before writing them.
struct ShaperBundleFiles {
  Json manifest;  ///< "model_bundle.json"
  Json weights;   ///< "shaper_models.native.json"
};

/// The input features of a bundle, as its manifest states them.
struct FeatureSpec {
  std::vector<std::string> names;
  std::vector<std::string> units;
  int base_joint_count = 0;
  std::vector<double> reference_angles;

  /// "v_deg", "r_mm", "inertia".
  static FeatureSpec Legacy();
  /// "j0_rad", "j1_rad" (reference angles 0.25, -0.5), then the legacy three.
  static FeatureSpec BaseJoint();
};

struct RandomBundleOptions {
  FeatureSpec features = FeatureSpec::Legacy();
  int axes = 3;
  std::vector<int> hidden_widths = {8, 6};  ///< body layer widths; may be empty
  std::uint32_t seed = 1;
  /// Empty: a version-1 bundle (two modes per axis). Otherwise a version-2
  /// bundle whose axis a has mode_counts[a % size] modes.
  std::vector<int> mode_counts = {};
};

/// A valid bundle with seeded random weights in [-1, 1].
ShaperBundleFiles RandomShaperBundle(const RandomBundleOptions& options);

/// Two legacy axes whose outputs are worked out by hand in the tests: axis 0
/// has one ReLU layer, axis 1 none (see the definition for the weights).
ShaperBundleFiles HandCheckableShaperBundle();

/// A version-2 bundle of three legacy axes with 3, 1 and 4 modes whose
/// outputs are worked out by hand in the tests (see the definition for the
/// weights).
ShaperBundleFiles HandCheckableMultiModeShaperBundle();

/// Two random axes over the features "j0_rad", "j1_rad" (reference angles
/// 0.25, -0.5), "inertia" and "payload_kg", with a manifest `domain` of
/// payloads [0, 3] kg and base joints from (-1, -2) to (1, 0.5) rad.
ShaperBundleFiles PayloadDomainShaperBundle();

/// Six legacy axes designed to give plausible modes over a robot's
/// workspace: a first mode of a few Hz, a second at about 2.5 times that,
/// damping ratios of a few percent. Synthetic: no robot was measured.
ShaperBundleFiles ExampleSixAxisShaperBundle();

/// The manifest of a shaper bundle with the given features and axis count,
/// selecting artifact version `artifact_version`.
Json ShaperManifest(const FeatureSpec& features, int axes, int artifact_version = 1);

/// A joint-controller artifact with `axes` second-order axes.
Json JointControllerArtifact(int axes);
/// A joint-controller manifest naming `artifact_filename` first.
Json JointControllerManifest(int axes, const std::string& artifact_filename);

/// The value at the JSON pointer `pointer` of `document`, for a test to
/// change or replace.
Json& At(Json& document, const char* pointer);

/// A placeholder that `DumpJson` writes as `text` itself, unquoted: for what
/// a JSON document cannot hold, such as 1e400 or -0.0.
Json RawJson(const std::string& text);

/// The indented text of `value` with every `RawJson` placeholder spliced in.
std::string DumpJson(const Json& value, int indent = 2);

/// Writes `DumpJson(value)` to `file`.
void WriteJson(const std::filesystem::path& file, const Json& value);
void WriteShaperBundle(const std::filesystem::path& directory, const ShaperBundleFiles& files);
/// Writes the artifact as "joint_controller_models.json" and, when given,
/// the manifest.
void WriteJointControllerBundle(const std::filesystem::path& directory, const Json& artifact,
                                const std::optional<Json>& manifest);

}  // namespace vantrel::testing
