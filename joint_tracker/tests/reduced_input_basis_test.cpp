// Decision bases and cost matrices of the tracking QP, against NumPy's SVD.

#include "vantrel/joint_tracker/detail/reduced_input_basis.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::joint_tracker {
namespace {

using detail::Matrix;
using testing::Doubles;
using testing::ModeForcedResponse;
using testing::EigenFromJson;
using testing::Reference;
using testing::ToEigen;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::ExpectStdError;

// Checks the decision basis and quadratic cost built from a lifted input matrix G, in the identity
// form and in the form truncated by singular value decomposition. Expected costs are recomputed
// with Eigen from the same G, and the retained subspace is compared with stored reference results.
// Other tests pin down how many columns are kept, from the error target, the count limits and the
// effort bound, and which inputs are refused. The difference penalty added to a reduced cost is
// tested by itself on small matrices. This helper selects the truncated mode and leaves the other
// options at their defaults.
JointTrackerOptimizerOptions Truncated(double target_je) {
  JointTrackerOptimizerOptions options;
  options.basis_mode = "truncated_svd";
  options.basis_target_je = target_je;
  return options;
}

TEST(BuildReducedInputBasis, IdentityCostIsGramPlusLamU) {
  const Matrix g = ModeForcedResponse(12);
  JointTrackerOptimizerOptions options;
  options.lam_u = 0.3;
  options.basis_lam_c = 5.0;  // acts on reduced bases only
  options.basis_lam_du = 2.0;
  options.basis_lam_ddu = 7.0;
  const detail::ReducedInputBasis basis = detail::BuildReducedInputBasis(g, options);
  EXPECT_FALSE(basis.reduced);
  // Without reduction both basis matrices stay empty instead of holding an identity, so code using
  // them must look at the reduced flag first.
  EXPECT_EQ(basis.basis.rows, 0u);
  EXPECT_EQ(basis.lifted_basis.rows, 0u);
  const Eigen::MatrixXd ge = ToEigen(g);
  const Eigen::MatrixXd expected = ge.transpose() * ge + 0.3 * Eigen::MatrixXd::Identity(12, 12);
  const Eigen::MatrixXd h = ToEigen(basis.hessian);
  ExpectNearScaled(h, expected, 1e-14, "GᵀG + λI");
  // Symmetry is required exactly, with no rounding difference between the two triangles.
  EXPECT_EQ((h - h.transpose()).cwiseAbs().maxCoeff(), 0.0);

  // A forced response that is not lower-triangular Toeplitz (the Gram of the
  // Toeplitz form would differ from it).
  for (const auto& [row, col] : {std::pair<std::uint64_t, std::uint64_t>{5, 2}, {1, 7}}) {
    // Entry (5, 2) breaks the equal values along a diagonal, and (1, 7) puts a value above the
    // main diagonal. Each alone makes a shortcut that assumes the Toeplitz form give a wrong cost.
    Matrix other = g;
    other(row, col) += 0.25;
    const Eigen::MatrixXd oe = ToEigen(other);
    ExpectNearScaled(ToEigen(detail::BuildReducedInputBasis(other, options).hessian),
                     oe.transpose() * oe + 0.3 * Eigen::MatrixXd::Identity(12, 12), 1e-14, "general G");
  }
}

TEST(BuildReducedInputBasis, RetainsTheLeadingRightSingularSubspaceOfNumpysSvd) {
  for (const auto& c : Reference()["truncated_bases"]) {
    const int horizon = c["horizon"];
    const Matrix g = testing::ForcedResponse({Doubles(c["numerator"]), Doubles(c["denominator"])},
                                             c["sample_time_s"].get<double>(), horizon);
    JointTrackerOptimizerOptions options = Truncated(c["basis_target_je"].get<double>());
    // These two weights reappear as 0.02 and 1e-4 in the expected cost below and must be changed
    // together with it.
    options.lam_u = 0.02;
    options.basis_lam_c = 1e-4;
    const detail::ReducedInputBasis basis = detail::BuildReducedInputBasis(g, options);
    const std::string name = c["name"];
    // Stops here on failure, since the comparisons below need a filled basis of the expected
    // width.
    ASSERT_TRUE(basis.reduced) << name;
    const int retained = c["retained"];
    ASSERT_EQ(basis.basis.cols, static_cast<std::uint64_t>(retained)) << name;
    const Eigen::MatrixXd b = ToEigen(basis.basis);
    // Rotations among the retained columns leave the projector unchanged.
    ExpectNearScaled(Eigen::MatrixXd(b * b.transpose()), EigenFromJson(c["projector"]), 1e-9, name + " BBᵀ");
    // Formed from the basis just returned, not from the reference, so the tolerance can be much
    // tighter than the one for the projector.
    const Eigen::MatrixXd gb = ToEigen(g) * b;
    ExpectNearScaled(ToEigen(basis.lifted_basis), gb, 1e-12, name + " G·B");
    // lam_u weighs the full input and therefore passes through BᵀB, while basis_lam_c weighs the
    // reduced coefficients directly and adds to the diagonal.
    const Eigen::MatrixXd expected =
        gb.transpose() * gb + 0.02 * b.transpose() * b + 1e-4 * Eigen::MatrixXd::Identity(retained, retained);
    ExpectNearScaled(ToEigen(basis.hessian), expected, 1e-12, name + " reduced cost");
  }
}

TEST(BuildReducedInputBasis, RetainedCountFollowsTheErrorTargetAndLimits) {
  const Matrix g10 = ModeForcedResponse(10);
  const detail::ReducedInputBasis half = detail::BuildReducedInputBasis(g10, Truncated(0.5));
  ASSERT_TRUE(half.reduced);
  EXPECT_EQ(half.basis.cols, 8u);  // ⌈(1 − 0.25)·10⌉
  EXPECT_EQ(half.hessian.rows, 8u);
  // The lifted basis is G·B: it keeps the 10 rows of G and has one column per retained direction.
  EXPECT_EQ(half.lifted_basis.rows, 10u);
  EXPECT_EQ(half.lifted_basis.cols, 8u);

  // A target of 0 gives (1 − 0)·10 = 10 columns, the full size, and the result falls back to the
  // unreduced form.
  EXPECT_FALSE(detail::BuildReducedInputBasis(g10, Truncated(0.0)).reduced);  // keeps all n

  // A target of 1 gives (1 − 1)·10 = 0 columns, which the minimum count raises to 3.
  JointTrackerOptimizerOptions all_error = Truncated(1.0);
  all_error.basis_min_count = 3;
  EXPECT_EQ(detail::BuildReducedInputBasis(g10, all_error).basis.cols, 3u);

  // The error target asks for all 10 columns, and the maximum count cuts them to 4.
  JointTrackerOptimizerOptions capped = Truncated(0.0);
  capped.basis_max_count = 4;
  EXPECT_EQ(detail::BuildReducedInputBasis(g10, capped).basis.cols, 4u);

  // The target alone would give (1 − 0.81)·6 = 1.14, rounded up to 2. The minimum of 10 exceeds
  // the 6 available, so it is clamped to 6, which again means no reduction.
  JointTrackerOptimizerOptions clamped = Truncated(0.9);
  clamped.basis_min_count = 10;
  const detail::ReducedInputBasis full = detail::BuildReducedInputBasis(ModeForcedResponse(6), clamped);
  EXPECT_FALSE(full.reduced);
  EXPECT_EQ(full.hessian.rows, 6u);
}

TEST(BuildReducedInputBasis, EffortBoundKeepsTheLargestQualifyingCount) {
  // Singular values 4, 2, 1, 0.5, 0.25, 1e-20: jc(i) = √(Σ_{j<i} σ_j⁻² / 6).
  Matrix g(6, 6);
  const double sigma[] = {4.0, 2.0, 1.0, 0.5, 0.25, 1e-20};
  for (int i = 0; i < 6; ++i) g(i, i) = sigma[i];
  // A zero error target asks for all six directions, so any reduction seen below comes from the
  // effort bound.
  JointTrackerOptimizerOptions options = Truncated(0.0);
  options.basis_max_jc_enabled = true;
  options.basis_min_count = 1;
  // Recomputes the effort of keeping the first count directions. It grows with the count, as weak
  // directions need large inputs: about 0.10 for one, 0.47 for three and 0.94 for four.
  const auto jc = [&](int count) {
    double sum = 0.0;
    for (int j = 0; j < count; ++j) sum += 1.0 / (sigma[j] * sigma[j]);
    return std::sqrt(sum / 6.0);
  };
  // The small margin keeps rounding from excluding the third direction, while the fourth stays far
  // above the bound.
  options.basis_max_jc = jc(3) * 1.0001;
  EXPECT_EQ(detail::BuildReducedInputBasis(g, options).basis.cols, 3u);
  options.basis_max_jc = jc(1) * 0.5;  // nothing qualifies: min_eff
  EXPECT_EQ(detail::BuildReducedInputBasis(g, options).basis.cols, 1u);
  // By the formula alone the sixth direction would cost about 4e19 and pass this bound. It is left
  // out because its gain is negligible beside the largest, not because of its effort.
  options.basis_max_jc = 1e300;  // the sixth direction has no gain: never qualifies
  EXPECT_EQ(detail::BuildReducedInputBasis(g, options).basis.cols, 5u);
}

TEST(BuildReducedInputBasis, RefusesWithItsMessages) {
  ExpectStdError<std::invalid_argument>(
      [] {
        JointTrackerOptimizerOptions bad;
        // Also invalid, so the message about the shape shows that the matrix is checked before
        // lam_u.
        bad.lam_u = -1.0;
        detail::BuildReducedInputBasis(Matrix(3, 4), bad);
      },
      "Lifted input matrix must be square.");
  JointTrackerOptimizerOptions bad_lam;
  bad_lam.lam_u = 0.0;
  ExpectStdError<std::invalid_argument>([&] { detail::BuildReducedInputBasis(Matrix(2, 2), bad_lam); },
                                        "lam_u must be finite and positive.");
  JointTrackerOptimizerOptions bad_mode;
  bad_mode.basis_mode = "pca";
  ExpectStdError<std::invalid_argument>([&] { detail::BuildReducedInputBasis(Matrix(2, 2), bad_mode); },
                                        "Unsupported basis_mode.");
  // An empty matrix has equal row and column counts, yet it is refused with the same message.
  ExpectStdError<std::invalid_argument>([&] { detail::BuildReducedInputBasis(Matrix(), Truncated(0.5)); },
                                        "Lifted input matrix must be square.");
  // Both limits fit within the 8 available directions, so only their order is wrong. The builder
  // checks this itself, with wording different from that of the option validator.
  JointTrackerOptimizerOptions inverted = Truncated(0.5);
  inverted.basis_min_count = 5;
  inverted.basis_max_count = 3;
  ExpectStdError<std::invalid_argument>([&] { detail::BuildReducedInputBasis(ModeForcedResponse(8), inverted); },
                                        "basis_max_count must be greater than or equal to basis_min_count.");
  // Bad matrix content surfaces as a runtime_error from the decomposition step, whereas bad shapes
  // and options give invalid_argument.
  Matrix not_finite = ModeForcedResponse(4);
  not_finite(2, 1) = std::numeric_limits<double>::infinity();
  ExpectStdError<std::runtime_error>([&] { detail::BuildReducedInputBasis(not_finite, Truncated(0.5)); },
                                     "Native reduced TSVD basis construction failed.");
}

TEST(AddDifferencePenalty, EqualsTheWeightedGramOfTheDifferencedBasis) {
  Eigen::MatrixXd basis(5, 2);
  // Filled row by row, so the first column is 1, 2, 4, 3, 0. Its first differences are 1, 2, −1,
  // −3 and its second differences 1, −3, −2.
  basis << 1, 0, 2, 1, 4, -1, 3, 2, 0, 5;
  for (int order : {1, 2}) {
    // Each order of differencing loses one row: 4 rows remain for order 1 and 3 for order 2.
    Eigen::MatrixXd difference = Eigen::MatrixXd::Zero(5 - order, 5);
    for (int i = 0; i < 5 - order; ++i) {
      if (order == 1) {
        difference(i, i) = -1.0;
        difference(i, i + 1) = 1.0;
      } else {
        difference(i, i) = 1.0;
        difference(i, i + 1) = -2.0;
        difference(i, i + 2) = 1.0;
      }
    }
    // Starting from the identity rather than zero shows that the penalty is added to the cost and
    // does not overwrite it.
    Eigen::MatrixXd cost = Eigen::MatrixXd::Identity(2, 2);
    detail::AddDifferencePenalty(cost, basis, order, 0.7);
    const Eigen::MatrixXd db = difference * basis;
    ExpectNearScaled(cost, Eigen::MatrixXd(Eigen::MatrixXd::Identity(2, 2) + 0.7 * db.transpose() * db), 1e-14,
                     "order " + std::to_string(order));
  }
}

// Two rows have no second difference, so order 2 has nothing to add, and a zero weight adds
// nothing either. The same cost matrix is reused, so the last value, 0.5 · 4 = 2, also confirms
// that the earlier calls left it at zero.
TEST(AddDifferencePenalty, ShortBasesAndZeroWeightsAddNothing) {
  Eigen::MatrixXd two_rows(2, 1);
  two_rows << 1.0, 3.0;
  Eigen::MatrixXd cost = Eigen::MatrixXd::Zero(1, 1);
  detail::AddDifferencePenalty(cost, two_rows, 2, 1.0);
  EXPECT_EQ(cost(0, 0), 0.0);
  detail::AddDifferencePenalty(cost, two_rows, 1, 0.0);
  EXPECT_EQ(cost(0, 0), 0.0);
  detail::AddDifferencePenalty(cost, two_rows, 1, 0.5);
  EXPECT_EQ(cost(0, 0), 0.5 * 4.0);  // one row: (3 − 1)²
}

}  // namespace
}  // namespace vantrel::joint_tracker
