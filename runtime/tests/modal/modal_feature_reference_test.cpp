// Features of the UR5 against pinocchio's own Python bindings:
// modal_feature_reference.py writes the expected features (a ctest fixture)
// for the legacy schema, with and without a feature-frame translation, for a
// schema with two base joints, and for every joint's mass-matrix entry and
// gravity torque without and with a TCP payload; every other state carries a
// measured TCP.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modal_test_support.h"
#include "vantrel/testing/json_reference.h"
#include "vantrel/control/runtime/modal_feature_service.h"

namespace vantrel::control::runtime {
namespace {

using Json = nlohmann::json;

const Json& Reference() {
  static const Json reference = vantrel::testing::ReadReferenceJson(VANTREL_MODAL_FEATURE_REFERENCE_JSON);
  return reference;
}

const Json& Case(const std::string& name) {
  for (const Json& c : Reference().at("cases")) {
    if (c.at("name") == name) return c;
  }
  throw std::runtime_error("no reference case " + name);
}

class Ur5FeatureReference : public ::testing::TestWithParam<std::string> {};

TEST_P(Ur5FeatureReference, BuildMatchesPinocchio) {
  const Json& reference = Case(GetParam());
  testing::LoadedRobot robot(Reference().at("urdf").get<std::string>(),
                             reference.value("tcp_payload_mass_kg", 0.0));
  testing::WrittenBundle written = testing::WrittenBundle::Random(
      testing::FeatureSpecOf(reference.at("feature_names").get<std::vector<std::string>>(),
                             reference.at("base_joint_count").get<int>(),
                             reference.at("reference_angles").get<std::vector<double>>()),
      6);
  std::optional<Eigen::VectorXd> translation;
  if (!reference.at("feature_frame_translation_m").is_null()) {
    translation = vantrel::testing::VectorFromJson(reference.at("feature_frame_translation_m"));
  }
  ModalFeatureService service("ur5", *written.bundle, *robot.dynamics, *robot.workspace, 6, 6,
                              reference.at("side_length_m").get<double>(), reference.at("base_height_m").get<double>(),
                              vantrel::testing::VectorFromJson(reference.at("train_base_angles_rad")), translation);

  std::vector<RobotState> states;
  for (const Json& state : reference.at("states")) {
    RobotState robot_state{vantrel::testing::VectorFromJson(state.at("joint_angles")), std::nullopt};
    if (!state.at("tcp_position").is_null()) robot_state.tcp_position = vantrel::testing::VectorFromJson(state.at("tcp_position"));
    states.push_back(std::move(robot_state));
  }
  const ModalFeatureTensor tensor = service.Build(states);

  ASSERT_EQ(tensor.size(), states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    const Json& expected = reference.at("states")[s].at("features");
    ASSERT_EQ(tensor[s].rows(), 6);
    ASSERT_EQ(static_cast<std::size_t>(tensor[s].cols()), expected.at(0).size());
    for (Eigen::Index a = 0; a < 6; ++a) {
      for (Eigen::Index i = 0; i < tensor[s].cols(); ++i) {
        // Both sides are exact to about 1e-12 before the rounding to float,
        // so they agree to the float's last bits; a gravity torque that
        // vanishes (a joint whose axis is vertical or runs through every mass
        // beyond it) is rounding noise on both sides.
        const double value = expected.at(a).at(i).get<double>();
        if (std::abs(value) < 1e-9) {
          EXPECT_NEAR(tensor[s](a, i), value, 1e-9)
              << "state " << s << " axis " << a << " feature " << reference.at("feature_names").at(i);
        } else {
          EXPECT_FLOAT_EQ(tensor[s](a, i), static_cast<float>(value))
              << "state " << s << " axis " << a << " feature " << reference.at("feature_names").at(i);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemas, Ur5FeatureReference,
                         ::testing::Values("legacy", "legacy_translated", "joint_angle", "joint_space",
                                           "joint_space_payload"));

}  // namespace
}  // namespace vantrel::control::runtime
