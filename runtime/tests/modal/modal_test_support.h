#pragma once

// Robots and bundles shared by the modal feature and inference tests: the
// hand-written planar arm and the UR5 of example-robot-data, bundles written
// by the model library's fixture generator, and the example bundle.

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model_fixtures.h"
#include "test_support.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::testing {

/// A robot loaded once and a workspace for it, kept at fixed addresses.
struct LoadedRobot {
  explicit LoadedRobot(const std::string& urdf_path, double payload_kg = 0.0)
      : dynamics(std::make_unique<util::Dynamics>(urdf_path, std::nullopt, payload_kg)),
        workspace(std::make_unique<util::DynamicsWorkspace>(dynamics->model())) {}

  static LoadedRobot PlanarArm() { return LoadedRobot(PlanarArm::UrdfPath()); }
  static LoadedRobot Ur5() { return LoadedRobot(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf")); }

  std::unique_ptr<util::Dynamics> dynamics;
  std::unique_ptr<util::DynamicsWorkspace> workspace;
};

/// A bundle written to a temporary directory by the fixture generator and
/// loaded from there; the directory lives as long as the record.
struct WrittenBundle {
  explicit WrittenBundle(const ShaperBundleFiles& files) : directory(std::make_unique<TemporaryDirectory>()) {
    WriteShaperBundle(directory->path(), files);
    bundle = std::make_unique<control::model::ModelBundle>(control::model::ModelBundle::Load(directory->path()));
  }

  /// A bundle with random weights for `axes` axes and these input features.
  static WrittenBundle Random(const FeatureSpec& features, int axes, std::uint32_t seed = 1) {
    RandomBundleOptions options;
    options.features = features;
    options.axes = axes;
    options.seed = seed;
    return WrittenBundle(RandomShaperBundle(options));
  }

  std::unique_ptr<TemporaryDirectory> directory;
  std::unique_ptr<control::model::ModelBundle> bundle;
};

inline bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Input features by name, with the unit each name requires.
inline FeatureSpec FeatureSpecOf(std::vector<std::string> names, int base_joint_count,
                                 std::vector<double> reference_angles) {
  FeatureSpec spec;
  for (const auto& name : names) {
    spec.units.push_back(name == "v_deg"                ? "deg"
                         : name == "r_mm"               ? "mm"
                         : name == "inertia"            ? "kg_m2"
                         : name == "payload_kg"         ? "kg"
                         : EndsWith(name, "_kg_m2")     ? "kg_m2"
                         : EndsWith(name, "_n_m")       ? "n_m"
                                                        : "rad");
  }
  spec.names = std::move(names);
  spec.base_joint_count = base_joint_count;
  spec.reference_angles = std::move(reference_angles);
  return spec;
}

/// The committed synthetic six-axis bundle of examples/.
inline std::string ExampleBundleDirectory() {
  return std::string(VANTREL_SOURCE_DIR) + "/examples/shaper_bundle_6axis";
}

}  // namespace vantrel::testing
