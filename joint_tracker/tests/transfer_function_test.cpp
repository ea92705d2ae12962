// Transfer-function realisation, zero-order hold, impulse responses, the
// impulse horizon and the prediction matrices, against SciPy and closed forms.

#include "vantrel/joint_tracker/detail/transfer_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "test_support.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::joint_tracker {
namespace {

using detail::Matrix;
using detail::StateSpaceModel;
using testing::Doubles;
using testing::EigenFromJson;
using testing::Reference;
using testing::ToEigen;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::ExpectStdError;

// A transfer function has many state-space realisations. Comparing the matrices element by element
// therefore also fixes the choice and order of the states to SciPy's, not just the input-output
// behaviour.
TEST(RealizeTransferFunction, MatchesScipyTf2ss) {
  for (const auto& c : Reference()["realisations"]) {
    const StateSpaceModel model = detail::RealizeTransferFunction(Doubles(c["numerator"]), Doubles(c["denominator"]));
    const std::string name = c["name"];
    ExpectNearScaled(ToEigen(model.A), EigenFromJson(c["A"]), 1e-14, name + " A");
    ExpectNearScaled(ToEigen(model.B), EigenFromJson(c["B"]), 1e-14, name + " B");
    ExpectNearScaled(ToEigen(model.C), EigenFromJson(c["C"]), 1e-14, name + " C");
    ExpectNearScaled(ToEigen(model.D), EigenFromJson(c["D"]), 1e-14, name + " D");
  }
}

// (2s + 3)/(s + 1) = 2 + 1/(s + 1): the constant part goes to D and the remainder to C. The
// coefficients are small integers, so exact comparison is justified.
TEST(RealizeTransferFunction, ProperTransferFunctionFeedsThrough) {
  const StateSpaceModel model = detail::RealizeTransferFunction({2.0, 3.0}, {1.0, 1.0});
  EXPECT_EQ(model.D(0, 0), 2.0);
  EXPECT_EQ(model.C(0, 0), 1.0);  // 3 − 2·1
  EXPECT_EQ(model.A(0, 0), -1.0);
}

struct RealizationFailure {
  std::vector<double> numerator;
  std::vector<double> denominator;
  std::string message;
};

class RealizeTransferFunctionRefuses : public ::testing::TestWithParam<RealizationFailure> {};

TEST_P(RealizeTransferFunctionRefuses, WithItsMessage) {
  const auto& c = GetParam();
  ExpectStdError<std::invalid_argument>([&] { detail::RealizeTransferFunction(c.numerator, c.denominator); },
                                        c.message);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPi = 3.14159265358979323846;

// The first case has both lists empty and expects the numerator's message, which fixes the order
// of the checks. A leading zero in the denominator is refused, not stripped. In the last two cases
// the leading coefficient is nonzero and passes that check, but dividing by it overflows:
// 1e300/1e-10 = 1e310.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealizeTransferFunctionRefuses,
    ::testing::Values(
        RealizationFailure{{}, {}, "numerator must be nonempty."},
        RealizationFailure{{1.0, kNaN}, {1.0, 1.0}, "numerator must contain only finite values."},
        RealizationFailure{{1.0}, {}, "denominator must be nonempty."},
        RealizationFailure{{1.0}, {1.0, kInf}, "denominator must contain only finite values."},
        RealizationFailure{{1.0}, {5.0}, "Transfer function denominator must have at least order one."},
        RealizationFailure{{1.0}, {0.0, 1.0}, "Transfer function denominator leading coefficient must be nonzero."},
        RealizationFailure{{1.0, 2.0, 3.0}, {1.0, 1.0},
                           "Transfer function numerator degree must not exceed denominator degree."},
        // 1/5e-324 overflows: the model would hold infinities and its
        // discretisation would convert an infinite squaring count to int.
        RealizationFailure{{1.0}, {5e-324, 1.0},
                           "Transfer function coefficients must be finite after normalization by the leading "
                           "denominator coefficient."},
        RealizationFailure{{1e300}, {1e-10, 1.0},
                           "Transfer function coefficients must be finite after normalization by the leading "
                           "denominator coefficient."}));

TEST(DiscretizeZeroOrderHold, FirstOrderLagHasItsClosedForm) {
  const StateSpaceModel continuous = detail::RealizeTransferFunction({1.0}, {1.0, 1.0});
  const StateSpaceModel discrete = detail::DiscretizeZeroOrderHold(continuous, 0.1);
  // For ẋ = −x + u held over 0.1 s the exact step is x⁺ = e^(−0.1)·x + (1 − e^(−0.1))·u, about
  // 0.905 and 0.095. The two add up to one, which keeps the steady-state gain of one.
  EXPECT_NEAR(discrete.A(0, 0), std::exp(-0.1), 1e-12);
  EXPECT_NEAR(discrete.B(0, 0), 1.0 - std::exp(-0.1), 1e-12);
  // The hold changes only how the state advances; the output equation is carried over, so C and D
  // are compared exactly.
  EXPECT_EQ(discrete.C(0, 0), 1.0);
  EXPECT_EQ(discrete.D(0, 0), 0.0);
}

TEST(DiscretizeZeroOrderHold, MatchesScipyCont2discreteAndExpm) {
  for (const auto& c : Reference()["discretisations"]) {
    const StateSpaceModel continuous =
        detail::RealizeTransferFunction(Doubles(c["numerator"]), Doubles(c["denominator"]));
    const StateSpaceModel discrete = detail::DiscretizeZeroOrderHold(continuous, c["sample_time_s"].get<double>());
    const std::string name = c["name"].get<std::string>() + " at dt " + c["sample_time_s"].dump() +
                             " (|A dt| = " + c["norm_of_a_dt"].dump() + ")";
    // Each squaring can double the rounding error of the scaled series: the
    // badly scaled two-mode model at |A dt| ~ 1e5 … 3e7 takes 18 to 26.
    const double tolerance = c["norm_of_a_dt"].get<double>() > 100.0 ? 1e-10 : 1e-12;
    // Both matrices are held against two references, cont2discrete and a direct matrix
    // exponential, under the same tolerance. The label tells which of them disagrees.
    ExpectNearScaled(ToEigen(discrete.A), EigenFromJson(c["Ad"]), tolerance, name + " Ad vs cont2discrete");
    ExpectNearScaled(ToEigen(discrete.B), EigenFromJson(c["Bd"]), tolerance, name + " Bd vs cont2discrete");
    ExpectNearScaled(ToEigen(discrete.A), EigenFromJson(c["expm_Ad"]), tolerance, name + " Ad vs expm");
    ExpectNearScaled(ToEigen(discrete.B), EigenFromJson(c["expm_Bd"]), tolerance, name + " Bd vs expm");
  }
}

TEST(DiscretizeZeroOrderHold, RefusesBadPeriodsAndShapes) {
  const StateSpaceModel model = detail::RealizeTransferFunction({1.0}, {1.0, 1.0});
  // NaN needs its own case because every ordered comparison with it is false, so a test for dt ≤ 0
  // alone would let it through.
  for (double dt : {0.0, -0.1, kInf, kNaN}) {
    ExpectStdError<std::invalid_argument>([&] { detail::DiscretizeZeroOrderHold(model, dt); },
                                          "sample_time_s must be finite and positive.");
  }
  // A·dt overflows to infinity: the squaring count would be undefined.
  ExpectStdError<std::invalid_argument>([&] { detail::DiscretizeZeroOrderHold(model, 1e308); },
                                        "Matrix exponential requires finite values.");

  struct Broken {
    StateSpaceModel model;
    std::string message;
  };
  // Starts from a valid second-order model and replaces one matrix, so the message can only come
  // from that matrix. The 2 × 1 C has the right number of elements but the wrong orientation, and
  // a default-constructed A is reported as not square.
  const auto with = [&](auto change) {
    StateSpaceModel m = detail::RealizeTransferFunction({1.0}, {1.0, 3.0, 2.0});
    change(m);
    return m;
  };
  const Broken cases[] = {
      {with([](StateSpaceModel& m) { m.A = Matrix(); }), "State-space A matrix must be square."},
      {with([](StateSpaceModel& m) { m.A = Matrix(2, 3); }), "State-space A matrix must be square."},
      {with([](StateSpaceModel& m) { m.B = Matrix(2, 2); }), "State-space B matrix must have shape (n, 1)."},
      {with([](StateSpaceModel& m) { m.C = Matrix(2, 1); }), "State-space C matrix must have shape (1, n)."},
      {with([](StateSpaceModel& m) { m.D = Matrix(1, 2); }), "State-space D matrix must have shape (1, 1)."},
  };
  // The three entry points must refuse a malformed model with the same message. The impulse
  // response is asked for zero samples, which shows that the model is checked even when there is
  // nothing to compute.
  for (const auto& c : cases) {
    ExpectStdError<std::invalid_argument>([&] { detail::DiscretizeZeroOrderHold(c.model, 0.1); }, c.message);
    ExpectStdError<std::invalid_argument>([&] { detail::ComputeImpulseResponse(c.model, 0.1, 0); }, c.message);
    ExpectStdError<std::invalid_argument>([&] { detail::BuildPredictionMatrices(c.model, 3); }, c.message);
  }
}

TEST(ComputeImpulseResponse, FollowsTheClosedForms) {
  const double dt = 0.01;
  const std::vector<double> lag =
      detail::ComputeImpulseResponse(detail::RealizeTransferFunction({1.0}, {1.0, 1.0}), dt, 400);
  ASSERT_EQ(lag.size(), 400u);
  // Sample k belongs to time k·dt, with the first at t = 0, where the response of 1/(s + 1) is
  // already 1. The samples are those of the continuous response and are not multiplied by dt.
  for (std::size_t k = 0; k < lag.size(); ++k) {
    EXPECT_NEAR(lag[k], std::exp(-static_cast<double>(k) * dt), 1e-12) << k;
  }

  // An underdamped mode at 5 Hz: w ≈ 31.4 rad/s and a damped frequency of about 22.4 rad/s. The
  // 300 samples at 0.004 s cover 1.2 s, long enough for the oscillation to die out.
  const double w = 2.0 * kPi * 5.0;
  const double zeta = 0.7;
  const double damped = w * std::sqrt(1.0 - zeta * zeta);
  const std::vector<double> mode =
      detail::ComputeImpulseResponse(detail::RealizeTransferFunction({w * w}, {1.0, 2.0 * zeta * w, w * w}), 0.004, 300);
  for (std::size_t k = 0; k < mode.size(); ++k) {
    const double t = static_cast<double>(k) * 0.004;
    const double expected = w / std::sqrt(1.0 - zeta * zeta) * std::exp(-zeta * w * t) * std::sin(damped * t);
    // The amplitude of this response is proportional to w, about 44 before damping, so the
    // tolerance is scaled by w too. At k = 0 the expected value is exactly zero.
    EXPECT_NEAR(mode[k], expected, 1e-9 * w) << k;
  }
}

TEST(ComputeImpulseResponse, ZeroSamplesSkipThePeriodCheckAndOneSampleIsCB) {
  const StateSpaceModel model = detail::RealizeTransferFunction({2.0, 7.0}, {1.0, 3.0, 2.0});
  // A period of zero is accepted only because no sample is requested; the last check of this test
  // asks for one sample and gets the refusal.
  EXPECT_TRUE(detail::ComputeImpulseResponse(model, 0.0, 0).empty());
  const std::vector<double> one = detail::ComputeImpulseResponse(model, 0.1, 1);
  ASSERT_EQ(one.size(), 1u);
  // The first sample is taken at t = 0, where the matrix exponential is the identity, and leaves
  // C·B. For (2s + 7)/(s² + 3s + 2) that is 2, the ratio of the leading coefficients.
  EXPECT_EQ(one[0], model.C(0, 0) * model.B(0, 0) + model.C(0, 1) * model.B(1, 0));
  ExpectStdError<std::invalid_argument>([&] { detail::ComputeImpulseResponse(model, 0.0, 1); },
                                        "sample_time_s must be finite and positive.");
}

TEST(EstimateImpulseHorizon, FirstOrderLagSettlesWhereNumpySays) {
  const auto& c = Reference()["impulse_horizon"];
  const int horizon = detail::EstimateImpulseHorizon(
      detail::RealizeTransferFunction(Doubles(c["numerator"]), Doubles(c["denominator"])),
      c["sample_time_s"].get<double>(), c["moving_avg_window_samples"].get<int>(), c["zero_tol_ratio"].get<double>(),
      c["settle_consecutive_samples"].get<int>(), c["max_samples"].get<int>());
  EXPECT_EQ(horizon, c["horizon"].get<int>());
  // The literal repeats the expected horizon outside the reference data, so regenerating that data
  // cannot shift the result unnoticed.
  EXPECT_EQ(horizon, 1152);
}

TEST(EstimateImpulseHorizon, ShortResponsesEndAtTheirLastSample) {
  const StateSpaceModel model = detail::RealizeTransferFunction({1.0}, {1.0, 1.0});
  // With 3 samples the answer is 2, the last index, and with 200 it is 199. In the longer case
  // e^(−1.99) ≈ 0.137 is still far above 1e-5 of the peak, which this lag reaches only after about
  // 11.5 s, or some 1150 samples at 0.01 s.
  EXPECT_EQ(detail::EstimateImpulseHorizon(model, 0.01, 2, 1e-5, 2, 3), 2);
  // A response that never settles within max_samples.
  EXPECT_EQ(detail::EstimateImpulseHorizon(model, 0.01, 25, 1e-5, 20, 200), 199);
}

TEST(EstimateImpulseHorizon, RefusesBadSettings) {
  const StateSpaceModel model = detail::RealizeTransferFunction({1.0}, {1.0, 1.0});
  struct Case {
    int window;
    double ratio;
    int settle;
    int max_samples;
    const char* message;
  };
  // Each row spoils one setting. A max_samples of 2 is the largest refused value; the test above
  // runs with 3. NaN is listed for the ratio because it slips through a plain comparison with
  // zero.
  const Case cases[] = {
      {0, 1e-5, 20, 100, "moving_avg_window_samples must be positive."},
      {25, 1e-5, 0, 100, "settle_consecutive_samples must be positive."},
      {25, 0.0, 20, 100, "zero_tol_ratio must be finite and positive."},
      {25, kNaN, 20, 100, "zero_tol_ratio must be finite and positive."},
      {25, 1e-5, 20, 2, "max_samples must be greater than 2."},
  };
  for (const auto& c : cases) {
    ExpectStdError<std::invalid_argument>(
        [&] { detail::EstimateImpulseHorizon(model, 0.01, c.window, c.ratio, c.settle, c.max_samples); }, c.message);
  }
}

// By superposition the output is F·x₀ + G·u, so the free part is checked with an initial state and
// no input, and the forced part with inputs alone. A fault can then be traced to one of the two
// matrices.
TEST(BuildPredictionMatrices, FreeAndForcedResponsesMatchDlsim) {
  for (const auto& c : Reference()["predictions"]) {
    const StateSpaceModel discrete = detail::DiscretizeZeroOrderHold(
        detail::RealizeTransferFunction(Doubles(c["numerator"]), Doubles(c["denominator"])),
        c["sample_time_s"].get<double>());
    const auto [free_response, forced_response] = detail::BuildPredictionMatrices(discrete, c["horizon"].get<int>());
    const std::string name = c["name"];
    ASSERT_EQ(free_response.rows, c["horizon"].get<std::uint64_t>());
    ASSERT_EQ(forced_response.cols, c["horizon"].get<std::uint64_t>());
    ExpectNearScaled(ToEigen(detail::MultiplyMatrixVector(free_response, Doubles(c["initial_state"]))),
                     ToEigen(Doubles(c["free_outputs"])), 1e-9, name + " F x0");
    ExpectNearScaled(ToEigen(detail::MultiplyMatrixVector(forced_response, Doubles(c["inputs"]))),
                     ToEigen(Doubles(c["forced_outputs"])), 1e-9, name + " G u");
    // An output cannot depend on inputs applied after it, so everything above the diagonal of G
    // must be exactly zero, not merely small.
    const Eigen::MatrixXd g = ToEigen(forced_response);
    EXPECT_EQ(g.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0) << name;
  }
}

// The first predicted output is the one after a step, C·A·x₀ + C·B·u₀, not the output at the
// current instant. A horizon of one is the shortest allowed and leaves just these two products to
// compare.
TEST(BuildPredictionMatrices, OneStepHorizonIsCAAndCB) {
  const StateSpaceModel discrete =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction({1.0, 2.0}, {1.0, 3.0, 2.0}), 0.1);
  const auto [free_response, forced_response] = detail::BuildPredictionMatrices(discrete, 1);
  const Eigen::MatrixXd a = ToEigen(discrete.A);
  const Eigen::MatrixXd b = ToEigen(discrete.B);
  const Eigen::MatrixXd c = ToEigen(discrete.C);
  ExpectNearScaled(ToEigen(free_response), Eigen::MatrixXd(c * a), 1e-15, "F");
  ExpectNearScaled(ToEigen(forced_response), Eigen::MatrixXd(c * b), 1e-15, "G");
  ExpectStdError<std::invalid_argument>([&] { detail::BuildPredictionMatrices(discrete, 0); },
                                        "horizon_samples must be positive.");
}

// Storage is row by row: in a 2 × 3 matrix (1, 2) is element 1·3 + 2 = 5. The index (0, 4) lands
// on element 4, which is also (1, 1) and still zero, while (2, 0) gives 6, one past the end, and
// throws. Multiply does compare shapes, here 3 columns against 2 rows.
TEST(Matrix, ChecksOnlyTheFlatIndex) {
  Matrix m(2, 3);
  m(1, 2) = 4.0;
  EXPECT_EQ(m.data[5], 4.0);
  EXPECT_EQ(m(0, 4), 0.0);  // column past the count, still inside the data
  EXPECT_THROW(m(2, 0), std::out_of_range);
  EXPECT_THROW(detail::Multiply(Matrix(2, 3), Matrix(2, 3)), std::invalid_argument);
}

}  // namespace
}  // namespace vantrel::joint_tracker
