// Normalisation and spherical interpolation against SciPy's rotation module:
// rotation_reference.py writes the reference before this test runs (a ctest
// fixture). Quaternions q and −q are one rotation, so interpolated results
// are compared up to sign; normalisation keeps the sign and is compared as is.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "task_space_test_support.h"
#include "vantrel/control/runtime/quaternion_slerp.h"
#include "vantrel/control/runtime/task_space_command.h"

namespace vantrel::control::runtime {
namespace {

using Json = nlohmann::json;
using testing::DistanceUpToSign;

// The sine form agrees with SciPy's rotation-vector form to rounding; the
// reference's near pairs (at most 1e-3 rad apart) take the library's linear
// blend, whose deviation from the great circle stays far below this.
constexpr double kTolerance = 1e-11;

const Json& Reference() {
  static const Json reference = [] {
    std::ifstream file(VANTREL_ROTATION_REFERENCE_JSON);
    if (!file) throw std::runtime_error("missing reference file " VANTREL_ROTATION_REFERENCE_JSON);
    return Json::parse(file);
  }();
  return reference;
}

Eigen::VectorXd ToVector(const Json& values) {
  Eigen::VectorXd vector(static_cast<Eigen::Index>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) vector[static_cast<Eigen::Index>(i)] = values[i].get<double>();
  return vector;
}

native::RowMajorMatrixXd ToMatrix(const Json& rows) {
  native::RowMajorMatrixXd matrix(static_cast<Eigen::Index>(rows.size()), 4);
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    matrix.row(r) = ToVector(rows[static_cast<std::size_t>(r)]).transpose();
  }
  return matrix;
}

TEST(RotationReference, NormalisationMatchesScipyAndKeepsTheSign) {
  const Json& cases = Reference().at("normalisation");
  const native::RowMajorMatrixXd input = ToMatrix(cases.at("input"));
  const native::RowMajorMatrixXd expected = ToMatrix(cases.at("expected"));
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
        SlerpQuaternionPair(ToVector(item.at("q0")), ToVector(item.at("q1")), item.at("fraction").get<double>());
    ASSERT_EQ(actual.size(), 4);
    EXPECT_NEAR(actual.norm(), 1.0, 1e-14) << "case " << c;
    EXPECT_LT(DistanceUpToSign(actual, ToVector(item.at("expected"))), kTolerance)
        << "case " << c << " fraction " << item.at("fraction").get<double>();
  }
}

TEST(RotationReference, SequenceSlerpMatchesScipy) {
  for (const Json& item : Reference().at("slerp_sequences")) {
    const native::RowMajorMatrixXd actual = SlerpQuaternionSequence(
        ToVector(item.at("sample_times")), ToMatrix(item.at("quaternions")), ToVector(item.at("query_times")));
    const native::RowMajorMatrixXd expected = ToMatrix(item.at("expected"));
    ASSERT_EQ(actual.rows(), expected.rows());
    for (Eigen::Index r = 0; r < actual.rows(); ++r) {
      EXPECT_LT(DistanceUpToSign(actual.row(r).transpose(), expected.row(r).transpose()), kTolerance)
          << item.at("quaternions").size() << " samples, query " << r;
    }
  }
}

}  // namespace
}  // namespace vantrel::control::runtime
