// Normalisation and spherical interpolation against SciPy's rotation module:
// rotation_reference.py writes the reference before this test runs (a ctest
// fixture). Quaternions q and −q are one rotation, so interpolated results
// are compared up to sign; normalisation keeps the sign and is compared as is.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <string>

#include "task_space_test_support.h"
#include "vantrel/control/runtime/quaternion_slerp.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/testing/json_reference.h"

namespace vantrel::control::runtime {
namespace {

using Json = nlohmann::json;
using testing::DistanceUpToSign;
using vantrel::testing::MatrixFromJson;
using vantrel::testing::VectorFromJson;

// The sine form agrees with SciPy's rotation-vector form to rounding; the
// reference's near pairs (at most 1e-3 rad apart) take the library's linear
// blend, whose deviation from the great circle stays far below this.
constexpr double kTolerance = 1e-11;

const Json& Reference() {
  static const Json reference = vantrel::testing::ReadReferenceJson(VANTREL_ROTATION_REFERENCE_JSON);
  return reference;
}

TEST(RotationReference, NormalisationMatchesScipyAndKeepsTheSign) {
  const Json& cases = Reference().at("normalisation");
  const native::RowMajorMatrixXd input = MatrixFromJson(cases.at("input"));
  const native::RowMajorMatrixXd expected = MatrixFromJson(cases.at("expected"));
  const native::RowMajorMatrixXd actual = NormalizeQuaternionSequence(input);
  ASSERT_EQ(actual.rows(), expected.rows());
  for (Eigen::Index r = 0; r < actual.rows(); ++r) {
    EXPECT_LT((actual.row(r) - expected.row(r)).cwiseAbs().maxCoeff(), 1e-15) << "row " << r;
  }
}

TEST(RotationReference, PairSlerpMatchesScipy) {
  const Json& cases = Reference().at("slerp_pairs");
  ASSERT_FALSE(cases.empty());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Json& item = cases[c];
    const Eigen::VectorXd actual =
        SlerpQuaternionPair(VectorFromJson(item.at("q0")), VectorFromJson(item.at("q1")), item.at("fraction").get<double>());
    ASSERT_EQ(actual.size(), 4);
    EXPECT_NEAR(actual.norm(), 1.0, 1e-14) << "case " << c;
    EXPECT_LT(DistanceUpToSign(actual, VectorFromJson(item.at("expected"))), kTolerance)
        << "case " << c << " fraction " << item.at("fraction").get<double>();
  }
}

TEST(RotationReference, SequenceSlerpMatchesScipy) {
  for (const Json& item : Reference().at("slerp_sequences")) {
    const native::RowMajorMatrixXd actual = SlerpQuaternionSequence(
        VectorFromJson(item.at("sample_times")), MatrixFromJson(item.at("quaternions")), VectorFromJson(item.at("query_times")));
    const native::RowMajorMatrixXd expected = MatrixFromJson(item.at("expected"));
    ASSERT_EQ(actual.rows(), expected.rows());
    for (Eigen::Index r = 0; r < actual.rows(); ++r) {
      EXPECT_LT(DistanceUpToSign(actual.row(r).transpose(), expected.row(r).transpose()), kTolerance)
          << item.at("quaternions").size() << " samples, query " << r;
    }
  }
}

}  // namespace
}  // namespace vantrel::control::runtime
