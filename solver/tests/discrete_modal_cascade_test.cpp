/*
 * Tests the discrete state-space model of one or two oscillator modes in series, and the functions
 * that run it. Building the cascade is compared with stored reference matrices, and prediction
 * with stored responses, a settled step and a held command. Rest states and states derived from a
 * command history are then fed back into prediction, which must carry on as if the simulation had
 * never been split. The remaining tests fix which inputs are refused, with which message and in
 * which order. Reference cases come from one JSON document shared by the tests.
 */
#include "vantrel/control/shaper/discrete_modal_cascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/json_reference.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::ExpectNearScaled;
using testing::MatrixFromJson;
using testing::Rows;
using testing::Vec;
using testing::VectorFromJson;
using Matrix = native::RowMajorMatrixXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The JSON is read on the first call and kept in a function-local static, so later tests reuse the
// parsed document. The returned reference stays valid until the program ends.
const nlohmann::json& Reference() {
  static const nlohmann::json reference = testing::ReadReferenceJson(VANTREL_MODAL_REFERENCE_JSON);
  return reference;
}

// Fixes the exception type to std::invalid_argument, so the refusal tests below differ just in the
// call and the message.
template <typename Call>
void ExpectInvalid(Call&& call, const std::string& message) {
  testing::ExpectStdError<std::invalid_argument>(std::forward<Call>(call), message);
}

// ---------------------------------------------------------------- against SciPy and the closed form

TEST(DiscreteModalCascade, OneModeIsTheZeroOrderHoldOfTheOscillator) {
  for (const auto& c : Reference().at("single_modes")) {
    const Matrix modes = MatrixFromJson(c.at("modes"));
    const double period_s = c.at("period_s").get<double>();
    SCOPED_TRACE("wn=" + std::to_string(modes(0, 0)) + " zeta=" + std::to_string(modes(0, 1)));
    const DiscreteModalCascade cascade = BuildDiscreteModalCascade(modes, period_s);
    ExpectNearScaled(cascade.a_matrix, MatrixFromJson(c.at("a")), 1e-11, "a_matrix");
    ExpectNearScaled(cascade.b_matrix, Matrix(VectorFromJson(c.at("b"))), 1e-11, "b_matrix");
    // The output is position plus 2ζ/ωn times velocity; for ωn = 10 and ζ = 0.1 the second weight
    // is 0.02. This uses the same formula as the expectation, so the tolerance is zero.
    ExpectNearScaled(cascade.c_matrix, Rows({{1.0, 2.0 * modes(0, 1) / modes(0, 0)}}), 0.0, "c_matrix");
    // A zero D means the command reaches the output through the state alone, with no direct
    // feedthrough.
    EXPECT_EQ(cascade.d_matrix, Rows({{0.0}}));
    // The cascade carries the modes and period it was built from, unchanged, so both are compared
    // exactly.
    EXPECT_EQ(cascade.modes_rad_s, modes);
    EXPECT_EQ(cascade.sample_period_s, period_s);
  }
}

TEST(DiscreteModalCascade, StepFromRestFollowsTheClosedFormSolution) {
  for (const auto& c : Reference().at("single_modes")) {
    const Matrix modes = MatrixFromJson(c.at("modes"));
    SCOPED_TRACE("wn=" + std::to_string(modes(0, 0)) + " zeta=" + std::to_string(modes(0, 1)));
    const DiscreteModalCascade cascade = BuildDiscreteModalCascade(modes, c.at("period_s").get<double>());
    const Eigen::VectorXd expected = VectorFromJson(c.at("step_output"));
    // One mode has two states, position and velocity, and starting both at zero is rest. A command
    // of ones then makes this the unit step response.
    const Eigen::VectorXd response =
        PredictModalCascadeResponse(cascade, Eigen::VectorXd::Ones(expected.size()), Eigen::VectorXd::Zero(2));
    ExpectNearScaled(response, expected, 1e-10, "step response");
  }
}

TEST(DiscreteModalCascade, PredictionMatchesAStepByStepSimulation) {
  // Single modes run with two states and pairs with four. Both groups use the same JSON fields, so
  // one loop covers them, with a nonzero or zero start as the case prescribes.
  for (const char* group : {"single_modes", "mode_pairs"}) {
    for (const auto& c : Reference().at(group)) {
      SCOPED_TRACE(group);
      const DiscreteModalCascade cascade =
          BuildDiscreteModalCascade(MatrixFromJson(c.at("modes")), c.at("period_s").get<double>());
      const Eigen::VectorXd response = PredictModalCascadeResponse(cascade, VectorFromJson(c.at("command")),
                                                                   VectorFromJson(c.at("initial_state")));
      ExpectNearScaled(response, VectorFromJson(c.at("response")), 1e-10, "response");
    }
  }
}

TEST(DiscreteModalCascade, TwoModesDriveTheSecondStageFromTheFirst) {
  for (const auto& c : Reference().at("mode_pairs")) {
    const Matrix modes = MatrixFromJson(c.at("modes"));
    const DiscreteModalCascade cascade = BuildDiscreteModalCascade(modes, c.at("period_s").get<double>());
    // The block checks below take fixed 2×2 corners and the top two rows, which is valid only for
    // a four-state model, so a wrong size has to stop the test here.
    ASSERT_EQ(cascade.a_matrix.rows(), 4);
    ASSERT_EQ(cascade.a_matrix.cols(), 4);
    ASSERT_EQ(cascade.b_matrix.rows(), 4);
    // Each stage keeps its own exact discretisation; the first never sees the second.
    ExpectNearScaled(Matrix(cascade.a_matrix.topLeftCorner(2, 2)), MatrixFromJson(c.at("stage_a")[0]), 1e-11, "A1");
    ExpectNearScaled(Matrix(cascade.a_matrix.bottomRightCorner(2, 2)), MatrixFromJson(c.at("stage_a")[1]), 1e-11,
                     "A2");
    // With this block zero, A is block lower triangular: the second stage's state cannot act on
    // the first, and the eigenvalues of A are those of its two diagonal blocks. The coupling from
    // first to second stage is covered by the response comparison over mode_pairs.
    EXPECT_TRUE((cascade.a_matrix.topRightCorner(2, 2).array() == 0.0).all());
    ExpectNearScaled(Matrix(cascade.b_matrix.topRows(2)), Matrix(VectorFromJson(c.at("stage_b")[0])), 1e-11, "B1");
    // The output reads the second stage alone, which is why the damping and frequency come from
    // row 1 of modes and the first stage's weights are zero.
    ExpectNearScaled(cascade.c_matrix, Rows({{0.0, 0.0, 1.0, 2.0 * modes(1, 1) / modes(1, 0)}}), 0.0, "c_matrix");
  }
}

// ---------------------------------------------------------------- rest states and unit gain

struct RestCase {
  Matrix modes;
  double period_s;
};

class RestState : public ::testing::TestWithParam<RestCase> {};

// Checks three statements that belong together: the computed rest state has the expected form,
// prediction from it stays there, and a history of one sample leads to the same state.
TEST_P(RestState, ConstantCommandIsAFixedPointWithUnitGain) {
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(GetParam().modes, GetParam().period_s);
  const double u = -0.7;
  // At rest every stage sits at the command with no velocity.
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(cascade.a_matrix.rows());
  // States are stored as position and velocity per stage, so even indices hold positions. For two
  // modes the expected state is (-0.7, 0, -0.7, 0).
  for (Eigen::Index stage = 0; stage < expected.size() / 2; ++stage) expected[2 * stage] = u;
  const Eigen::VectorXd rest = SteadyStateModalCascadeState(cascade, u);
  ExpectNearScaled(rest, expected, 1e-9, "rest state");

  // Forty samples of the same command must give the command back as output. A wrong rest state
  // would show up as a transient.
  const Eigen::VectorXd held = PredictModalCascadeResponse(cascade, Eigen::VectorXd::Constant(40, u), rest);
  ExpectNearScaled(held, Eigen::VectorXd::Constant(40, u), 1e-9, "held response");
  // A history is taken to start at rest under its first command. Applying that same command once
  // more changes nothing, so one sample must give the rest state itself.
  ExpectNearScaled(ModalCascadeStateFromCommandHistory(cascade, Vec({u})), rest, 1e-9, "one-sample history");
}

TEST_P(RestState, UnitStepFromRestSettlesAtOne) {
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(GetParam().modes, GetParam().period_s);
  // The run has to outlast the slowest decay in the table. For ωn = 10, ζ = 0.1 and T = 0.001 the
  // envelope shrinks by exp(-0.001) per sample, so 200000 samples leave a factor of exp(-200), far
  // below the 1e-6 tolerance.
  const Eigen::VectorXd response = PredictModalCascadeResponse(
      cascade, Eigen::VectorXd::Ones(200000), Eigen::VectorXd::Zero(cascade.a_matrix.rows()));
  EXPECT_NEAR(response[response.size() - 1], 1.0, 1e-6);
}

// The second case turns through ωn·T = 20 radians per sample, more than three full cycles, which
// an approximate integration step would not survive. The last one gives both stages the same
// frequency with different damping.
INSTANTIATE_TEST_SUITE_P(Modes, RestState,
                         ::testing::Values(RestCase{Rows({{10.0, 0.1}}), 0.001},
                                           RestCase{Rows({{2000.0, 0.3}}), 0.01},
                                           RestCase{Rows({{25.0, 0.08}, {90.0, 0.2}}), 0.002},
                                           RestCase{Rows({{12.0, 0.5}, {12.0, 0.03}}), 0.01}));

TEST(DiscreteModalCascade, HistoryStateContinuesTheSameSimulation) {
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(Rows({{40.0, 0.05}, {130.0, 0.1}}), 0.002);
  // The first two samples are equal, so the motion begins gently, but the history ends at 1.1
  // while still changing. The state it leaves is therefore not a rest state, and returning one
  // would fail the comparison.
  const Eigen::VectorXd history = Vec({0.3, 0.3, 0.35, 0.5, 0.8, 1.0, 1.1});
  const Eigen::VectorXd future = Vec({1.2, 1.2, 1.0, 0.9, 0.9});
  Eigen::VectorXd whole(history.size() + future.size());
  whole << history, future;
  // Starting at rest under the first command and running everything equals
  // running the future from the state the history left behind.
  const Eigen::VectorXd expected =
      PredictModalCascadeResponse(cascade, whole, SteadyStateModalCascadeState(cascade, history[0]))
          .tail(future.size());
  const Eigen::VectorXd state = ModalCascadeStateFromCommandHistory(cascade, history);
  // Both sides apply the same matrices to the same commands and differ just in where the run is
  // split, so the tolerance can be tighter than in the comparisons with reference data.
  ExpectNearScaled(PredictModalCascadeResponse(cascade, future, state), expected, 1e-12, "continued response");
}

// ---------------------------------------------------------------- stability

struct UnstableCase {
  Matrix modes;
  double period_s;
};

class Unstable : public ::testing::TestWithParam<UnstableCase> {};

// An undamped-in-all-but-name mode held over ~1e8 radians of its phase: the
// exact radius exp(−ζ·ωn·T) is 1 − 1e-300, but the exponential's squarings
// drift past 1, and such a model would amplify the residual it is meant to
// predict.
TEST_P(Unstable, RefusesWithThePeriodAndTheSpectralRadius) {
  // The exception is caught by hand because its fields are examined, not just its type and
  // message. If nothing is thrown, ADD_FAILURE reports it; without that line the test would pass
  // silently.
  try {
    BuildDiscreteModalCascade(GetParam().modes, GetParam().period_s);
    ADD_FAILURE() << "expected ModalCascadeStabilityError";
  } catch (const ModalCascadeStabilityError& e) {
    EXPECT_STREQ(e.what(), "discrete modal cascade must be stable");
    EXPECT_EQ(e.sample_period_s, GetParam().period_s);
    EXPECT_TRUE(std::isfinite(e.spectral_radius));
    // The reported radius must be finite and clearly above 1, so a NaN or overflowed matrix cannot
    // pass for an unstable one.
    EXPECT_GE(e.spectral_radius, 1.0 + 1e-10);
    // Binding to the base class shows that a caller who handles only std::invalid_argument also
    // receives this error, with the same text.
    const std::invalid_argument& as_argument_error = e;
    EXPECT_STREQ(as_argument_error.what(), "discrete modal cascade must be stable");
  }
}

// The first two cases reach the same phase ωn·T = 1e8 by a high frequency and by a long period.
// The third puts a well damped mode first, with radius exp(-30·0.1·1) ≈ 0.05, so the second stage
// alone has to trigger the refusal.
INSTANTIATE_TEST_SUITE_P(Modes, Unstable,
                         ::testing::Values(UnstableCase{Rows({{1e8, 1e-300}}), 1.0},
                                           UnstableCase{Rows({{1e5, 1e-300}}), 1000.0},
                                           UnstableCase{Rows({{30.0, 0.1}, {1e8, 1e-300}}), 1.0}));

// ---------------------------------------------------------------- refused input

struct BuildErrorCase {
  std::string name;
  Matrix modes;
  double period_s;
  std::string message;
};

class BuildError : public ::testing::TestWithParam<BuildErrorCase> {};

TEST_P(BuildError, NamesTheRule) {
  // The lambda delays the build until the helper can catch what it throws.
  ExpectInvalid([&] { BuildDiscreteModalCascade(GetParam().modes, GetParam().period_s); }, GetParam().message);
}

// These strings are compared with the thrown messages, so rewording an error in the library means
// changing it here too.
const char* const kShape = "modes_rad_s must contain one or two [wn, zeta] rows";
const char* const kFinite = "modes_rad_s must contain only finite values";
const char* const kPeriod = "sample_period_s must be finite and positive";
const char* const kFrequency = "modal natural frequencies must be positive";
const char* const kDamping = "modal damping ratios must be between zero and one";

// Cases with two faults fix the order of the checks. Three columns with a NaN and a period of -1
// report the shape, while a NaN damping with the same period reports the finite rule, so the order
// is shape, finite values, then period. Damping must lie strictly between its limits: both 0.0 and
// 1.0 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildError,
    ::testing::Values(
        BuildErrorCase{"three_columns", Rows({{10.0, 0.1, 0.0}}), 0.001, kShape},
        BuildErrorCase{"no_rows", Matrix(0, 2), 0.001, kShape},
        BuildErrorCase{"three_rows", Rows({{10.0, 0.1}, {20.0, 0.1}, {30.0, 0.1}}), 0.001, kShape},
        BuildErrorCase{"shape_before_values", Rows({{kNaN, 0.1, 0.0}}), -1.0, kShape},
        BuildErrorCase{"nan_before_bad_period", Rows({{10.0, kNaN}}), -1.0, kFinite},
        BuildErrorCase{"infinite_frequency", Rows({{kInf, 0.1}}), 0.001, kFinite},
        BuildErrorCase{"zero_period", Rows({{10.0, 0.1}}), 0.0, kPeriod},
        BuildErrorCase{"nan_period", Rows({{10.0, 0.1}}), kNaN, kPeriod},
        BuildErrorCase{"infinite_period", Rows({{10.0, 0.1}}), kInf, kPeriod},
        BuildErrorCase{"zero_frequency", Rows({{0.0, 0.1}}), 0.001, kFrequency},
        BuildErrorCase{"negative_frequency", Rows({{-5.0, 0.1}}), 0.001, kFrequency},
        BuildErrorCase{"zero_damping", Rows({{10.0, 0.0}}), 0.001, kDamping},
        BuildErrorCase{"critical_damping", Rows({{10.0, 1.0}}), 0.001, kDamping},
        BuildErrorCase{"negative_damping", Rows({{10.0, -0.1}}), 0.001, kDamping},
        // Row 0 is checked whole before row 1 is looked at.
        BuildErrorCase{"row_zero_damping_before_row_one_frequency", Rows({{10.0, 1.5}, {-1.0, 0.1}}), 0.001,
                       kDamping},
        BuildErrorCase{"row_one_reported_after_row_zero_passed", Rows({{10.0, 0.1}, {-1.0, 0.1}}), 0.001,
                       kFrequency},
        // Degenerate scales where the exponential overflows, or where I − A
        // is too close to singular for the rest state to be trusted.
        BuildErrorCase{"overflowing_exponential", Rows({{1e-5, 1e-300}}), 1e100,
                       "discrete modal matrices must contain only finite values"},
        BuildErrorCase{"no_unit_gain", Rows({{1e-300, 1e-300}}), 1e-3,
                       "discrete modal cascade must have unity DC gain"}),
    [](const ::testing::TestParamInfo<BuildErrorCase>& info) { return info.param.name; });

// One row of the prediction table: values is the command sequence and initial_state the start
// state, either of which may be the faulty argument.
struct UseErrorCase {
  std::string name;
  Eigen::VectorXd values;
  Eigen::VectorXd initial_state;
  std::string message;
};

class PredictionError : public ::testing::TestWithParam<UseErrorCase> {};

TEST_P(PredictionError, NamesTheArgument) {
  // The model itself is valid and has four states, so the expected error can only come from the
  // arguments of the prediction call.
  const DiscreteModalCascade two_modes = BuildDiscreteModalCascade(Rows({{25.0, 0.08}, {90.0, 0.2}}), 0.002);
  ExpectInvalid([&] { PredictModalCascadeResponse(two_modes, GetParam().values, GetParam().initial_state); },
                GetParam().message);
}

const char* const kCommand = "command_rad must be a nonempty finite vector";
const char* const kInitial = "initial_state has the wrong shape or contains non-finite values";

// A wrong length and a NaN in the state share one message. In command_before_state both arguments
// are wrong, an infinite command and two state entries instead of four, and the command must be
// reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictionError,
    ::testing::Values(UseErrorCase{"empty_command", Eigen::VectorXd(0), Eigen::VectorXd::Zero(4), kCommand},
                      UseErrorCase{"nan_command", Vec({0.0, kNaN}), Eigen::VectorXd::Zero(4), kCommand},
                      UseErrorCase{"command_before_state", Vec({kInf}), Eigen::VectorXd::Zero(2), kCommand},
                      UseErrorCase{"one_mode_state_for_two_modes", Vec({1.0}), Eigen::VectorXd::Zero(2), kInitial},
                      UseErrorCase{"nan_state", Vec({1.0}), Vec({0.0, 0.0, kNaN, 0.0}), kInitial}),
    [](const ::testing::TestParamInfo<UseErrorCase>& info) { return info.param.name; });

TEST(DiscreteModalCascade, RestAndHistoryRefuseNonFiniteCommands) {
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(Rows({{10.0, 0.1}}), 0.001);
  for (double bad : {kNaN, kInf, -kInf}) {
    ExpectInvalid([&] { SteadyStateModalCascadeState(cascade, bad); }, "command_rad must be finite");
    // The bad value is the last sample, after a valid first one, so checking just the sample that
    // defines the rest state would not be enough.
    ExpectInvalid([&] { ModalCascadeStateFromCommandHistory(cascade, Vec({0.0, bad})); },
                  "command_history_rad must be a nonempty finite vector");
  }
  // An empty history has no first command to be at rest under, so it is refused instead of being
  // read as a zero state.
  ExpectInvalid([&] { ModalCascadeStateFromCommandHistory(cascade, Eigen::VectorXd(0)); },
                "command_history_rad must be a nonempty finite vector");
}

}  // namespace
}  // namespace vantrel::control::shaper
