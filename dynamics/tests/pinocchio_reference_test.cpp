// Every query against pinocchio's own Python bindings on published robots:
// pinocchio_reference.py writes the reference before this test runs (a ctest
// fixture), including the joint order, the TCP choice and the payload.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/testing/json_reference.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using Json = nlohmann::json;

// The function-local static parses the JSON on the first call and keeps it until the program ends,
// so the pointers that fixtures take into it stay valid across all cases.
const Json& Reference() {
  static const Json reference = vantrel::testing::ReadReferenceJson(VANTREL_DYNAMICS_REFERENCE_JSON);
  return reference;
}

// Same pinocchio underneath: only the payload's path through the URDF reader
// versus our merge may differ, at the level of rounding.
constexpr double kTolerance = 1e-11;

::testing::AssertionResult Near(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected,
                                double tolerance = kTolerance) {
  // Shapes are compared first because Eigen's coefficient-wise difference needs equal sizes; a
  // mismatch becomes a readable failure instead of an assertion or an out-of-range read.
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
    return ::testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols() << " vs "
                                         << expected.rows() << "x" << expected.cols();
  }
  const double error = (actual - expected).cwiseAbs().maxCoeff();
  // The bound is absolute for small matrices and relative for large ones: an all-zero expectation
  // allows 1e-11, one whose largest entry is 99 allows 1e-9. One scale serves the whole matrix, so
  // small entries beside large ones are held less tightly relative to their own size.
  if (error <= tolerance * (1.0 + expected.cwiseAbs().maxCoeff())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "max deviation " << error << "\nactual\n"
                                       << actual << "\nexpected\n"
                                       << expected;
}

// Each parameter is a key under "cases" in the reference. SetUp builds the model from that case's
// URDF and payload, and the tests then replay the recorded samples through the one workspace.
class PinocchioReference : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // at() throws on a missing key, so a reference without this case fails the test; operator[] on
    // a const Json would be undefined there.
    reference_ = &Reference().at("cases").at(GetParam());
    dynamics_ = std::make_unique<Dynamics>(reference_->at("urdf").get<std::string>(), std::nullopt,
                                           reference_->at("payload_kg").get<double>(),
                                           vantrel::testing::VectorFromJson(reference_->at("payload_com_m")));
    ws_ = std::make_unique<DynamicsWorkspace>(dynamics_->model());
  }

  const Json& Samples() const { return reference_->at("samples"); }

  const Json* reference_ = nullptr;
  std::unique_ptr<Dynamics> dynamics_;
  // Declared after dynamics_, so it is destroyed before the model it was built from.
  std::unique_ptr<DynamicsWorkspace> ws_;
};

TEST_P(PinocchioReference, JointOrderLinksLimitsAndTcp) {
  EXPECT_EQ(dynamics_->joint_names(), reference_->at("joint_names").get<std::vector<std::string>>());
  EXPECT_EQ(dynamics_->link_names(), reference_->at("link_names").get<std::vector<std::string>>());
  const auto [lower, upper] = dynamics_->joint_limits();
  // Limits are compared exactly, without the rounding tolerance used for computed quantities.
  EXPECT_EQ(lower, vantrel::testing::VectorFromJson(reference_->at("lower_limits")));
  EXPECT_EQ(upper, vantrel::testing::VectorFromJson(reference_->at("upper_limits")));
  const std::string tcp = reference_->at("tcp_link").get<std::string>();
  // Asking for no link must resolve to the same frame as naming the reference's TCP link.
  EXPECT_EQ(dynamics_->model().ResolveLinkFrame(std::nullopt), dynamics_->model().ResolveLinkFrame(tcp));
}

TEST_P(PinocchioReference, ForwardKinematicsAndTransforms) {
  const std::string tcp = reference_->at("tcp_link").get<std::string>();
  const auto child_links = reference_->at("joint_child_links").get<std::vector<std::string>>();
  // The workspace is carried from sample to sample, so a result left over from an earlier pose
  // would show up as a deviation.
  for (const Json& sample : Samples()) {
    const Eigen::VectorXd q = vantrel::testing::VectorFromJson(sample.at("q"));
    const Json& links = sample.at("link_transforms");
    const Eigen::MatrixXd tcp_transform = vantrel::testing::MatrixFromJson(links.at(tcp));

    const auto [position, quaternion] = dynamics_->GetForwardKinematics(q, *ws_);
    EXPECT_TRUE(Near(position, tcp_transform.topRightCorner(3, 1)));
    // Eigen's constructor takes w first, while the query returns x, y, z, w, hence index 3 in
    // front. Comparing rotation matrices rather than coefficients accepts both q and -q, which
    // describe the same rotation.
    const Eigen::Quaterniond rotation(quaternion[3], quaternion[0], quaternion[1], quaternion[2]);
    EXPECT_TRUE(Near(rotation.toRotationMatrix(), tcp_transform.topLeftCorner(3, 3)));
    EXPECT_TRUE(Near(dynamics_->GetTransformationMatrix(q, *ws_), tcp_transform));
    EXPECT_TRUE(Near(dynamics_->GetRotationMatrix(q, *ws_), tcp_transform.topLeftCorner(3, 3)));

    const auto entries = dynamics_->GetLinkTransformEntries(q, *ws_);
    // The loop below visits just the links the query returned, so the count is what reveals one
    // left out.
    ASSERT_EQ(entries.size(), links.size());
    for (const auto& [name, transform] : entries) {
      EXPECT_TRUE(Near(transform, vantrel::testing::MatrixFromJson(links.at(name)))) << name;
      EXPECT_TRUE(Near(dynamics_->GetTransformationMatrix(q, *ws_, name), vantrel::testing::MatrixFromJson(links.at(name)))) << name;
    }

    for (std::size_t i = 0; i < child_links.size(); ++i) {
      // The last index stands for the TCP, not the last joint's child link: with six joints,
      // indices 0 to 4 expect their child links and index 5 expects the TCP.
      const std::string& expected = i + 1 == child_links.size() ? tcp : child_links[i];
      EXPECT_TRUE(Near(dynamics_->GetIndividualTransformationMatrix(i, q, *ws_), vantrel::testing::MatrixFromJson(links.at(expected))))
          << "index " << i;
    }

    const auto origins = dynamics_->GetPositionVectors(*ws_, q);
    const Json& expected_origins = sample.at("joint_origins");
    // This must be an ASSERT, since the loop indexes expected_origins by the length of the actual
    // result.
    ASSERT_EQ(origins.size(), expected_origins.size());
    for (std::size_t j = 0; j < origins.size(); ++j) EXPECT_TRUE(Near(origins[j], vantrel::testing::VectorFromJson(expected_origins[j])));
  }
}

TEST_P(PinocchioReference, Jacobians) {
  const std::string tcp = reference_->at("tcp_link").get<std::string>();
  // A second link, named explicitly, checks the path that takes a link argument beside the one
  // that defaults to the TCP.
  const std::string extra = reference_->at("extra_link").get<std::string>();
  for (const Json& sample : Samples()) {
    const Eigen::VectorXd q = vantrel::testing::VectorFromJson(sample.at("q"));
    const Eigen::MatrixXd tcp_jacobian = vantrel::testing::MatrixFromJson(sample.at("jacobians").at(tcp));
    EXPECT_TRUE(Near(dynamics_->GetJacobianMatrix(q, *ws_), tcp_jacobian));
    EXPECT_TRUE(Near(dynamics_->GetJacobianMatrix(q, *ws_, extra), vantrel::testing::MatrixFromJson(sample.at("jacobians").at(extra))));
  }
}

TEST_P(PinocchioReference, MassMatrixAndGravity) {
  const Json& gravities = reference_->at("gravities");
  for (const Json& sample : Samples()) {
    const Eigen::VectorXd q = vantrel::testing::VectorFromJson(sample.at("q"));
    EXPECT_TRUE(Near(dynamics_->GetMassMatrix(q, *ws_), vantrel::testing::MatrixFromJson(sample.at("mass_matrix"))));
    // The gravity vectors are shared by all samples of the case, and each sample's "gravity" list
    // is paired with them by index, so both must keep the same order.
    for (std::size_t g = 0; g < gravities.size(); ++g) {
      EXPECT_TRUE(Near(dynamics_->GetGravityTorque(q, *ws_, vantrel::testing::VectorFromJson(gravities[g])),
                       vantrel::testing::VectorFromJson(sample.at("gravity")[g])))
          << "gravity " << g;
    }
  }
}

// These strings serve both as JSON keys and as test names, so they must match the written
// reference and contain just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Published, PinocchioReference,
                         ::testing::Values("ur5", "ur5_payload", "panda", "panda_payload", "panda_tool0_payload"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace vantrel::util
