// The per-axis rules of the modal inference service that need no model:
// mode counts, validation and fallback, fitted and explicit modes, policy
// texts, derivatives and the fixed-result test.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vantrel/control/runtime/modal_inference_service.h"
#include "shaping_test_support.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using native::ErrorCode;
using vantrel::testing::ExpectedNativeError;
using vantrel::testing::ExpectNativeError;
using testing::Modes;
using testing::SameModalMatrix;

// NaN compares unequal to everything, itself included, and makes ordered comparisons false.
// Several cases below depend on which way such a comparison falls.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- Policy texts ---------------------------------------------------------

TEST(SharedImpulsePolicyText, EveryPolicyRoundTripsThroughItsText) {
  // Parsing and printing must be inverse to each other. The round trip alone would also hold for a
  // consistently wrong text, so one text is spelled out afterwards.
  for (const auto policy : {SharedImpulsePolicy::PER_AXIS, SharedImpulsePolicy::AXIS0,
                            SharedImpulsePolicy::MAX_DELAY_AXIS, SharedImpulsePolicy::COMBINE_ALL_MODES}) {
    EXPECT_EQ(ParseSharedImpulsePolicy(ToString(policy)), policy) << ToString(policy);
  }
  EXPECT_EQ(ToString(SharedImpulsePolicy::MAX_DELAY_AXIS), "max_delay_axis");
  // Values outside the enumeration print as an empty text. Parsing refuses that text, as a case
  // below shows, so such a value cannot return as a valid policy.
  EXPECT_EQ(ToString(static_cast<SharedImpulsePolicy>(4)), "");
  EXPECT_EQ(ToString(static_cast<SharedImpulsePolicy>(-1)), "");
}

class UnknownPolicyTexts : public ::testing::TestWithParam<std::string> {};

// Texts must match exactly: another letter case, surrounding spaces, hyphens for underscores and a
// number are all refused.
TEST_P(UnknownPolicyTexts, AreRefusedByName) {
  vantrel::testing::ExpectInvalidArgument([&] { ParseSharedImpulsePolicy(GetParam()); }, "unsupported shared impulse policy",
                                 "shared_impulse_policy");
}

INSTANTIATE_TEST_SUITE_P(Texts, UnknownPolicyTexts,
                         ::testing::Values("PER_AXIS", "Axis0", " axis0", "axis0 ", "", "combine-all-modes", "3"));

// --- Construction -----------------------------------------------------------

struct ConstructionCase {
  std::string name;
  std::size_t num_axes;
  double threshold;
  ExpectedNativeError error;
};

void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class ServiceConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ServiceConstruction, RefusesWithTheArgumentsName) {
  const ConstructionCase& c = GetParam();
  // The constructor call makes a temporary inside the lambda, so the refusal is thrown where the
  // helper can catch it.
  ExpectNativeError([&] { ModalInferenceService(c.num_axes, c.threshold, SharedImpulsePolicy::AXIS0); }, c.error);
}

const ExpectedNativeError kNoAxes{ErrorCode::InvalidArgument, "num_axes must be positive", "num_axes", {}};
const ExpectedNativeError kThreshold{
    ErrorCode::InvalidArgument, "probability_threshold must be finite", "probability_threshold", {}};

// With zero axes and a NaN threshold the axis count is reported, so it is checked first.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceConstruction,
                         ::testing::Values(ConstructionCase{"no_axes", 0, 0.5, kNoAxes},
                                           ConstructionCase{"no_axes_before_threshold", 0, kNaN, kNoAxes},
                                           ConstructionCase{"threshold_nan", 2, kNaN, kThreshold},
                                           ConstructionCase{"threshold_infinite", 2, -kInf, kThreshold}),
                         [](const auto& info) { return info.param.name; });

// A threshold must be finite but need not lie between 0 and 1. A probability cannot exceed 7.5, so
// with such a threshold a new axis would be given one mode.
TEST(ModalInferenceService, ThresholdRangeIsNotRestricted) {
  const ModalInferenceService service(3, 7.5, SharedImpulsePolicy::PER_AXIS);
  EXPECT_EQ(service.num_axes(), 3u);
  EXPECT_EQ(service.probability_threshold(), 7.5);
  // A service built this way has no model behind it, and the rules tested in this file work
  // without one. An empty evaluator is refused when it is set, not when it is first called.
  EXPECT_FALSE(service.has_model_resources());
  vantrel::testing::ExpectInvalidArgument(
      [&] { ModalInferenceService(1, 0.5, SharedImpulsePolicy::AXIS0).SetDelayEvaluator({}); },
      "delay evaluator must be callable", "delay_evaluator");
}

// --- Validity and bounded fallback ----------------------------------------

struct ValidityCase {
  std::string name;
  ModalParameterMatrix params;
  bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class ModalValidity : public ::testing::TestWithParam<ValidityCase> {};

// Both ends of the damping interval are excluded, so 0 and 1 are invalid. The frequency must be
// finite and above zero, with no lower limit beyond that: 1e-300 passes.
TEST_P(ModalValidity, RequiresRowsOfPositiveFrequencyAndDampingInsideTheOpenUnitInterval) {
  EXPECT_EQ(ModalInferenceService::ModalParamsAreValid(GetParam().params), GetParam().valid);
}

// The three-column matrix is filled with 0.5, which would be acceptable as a frequency and as a
// damping, so its shape alone makes it invalid. In the case with a bad second row the first row is
// valid, so checking must not stop there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModalValidity,
    ::testing::Values(ValidityCase{"one_mode", Modes({{10.0, 0.05}}), true},
                      ValidityCase{"two_modes", Modes({{10.0, 0.05}, {1e-300, 0.999}}), true},
                      ValidityCase{"no_rows", ModalParameterMatrix(0, 2), false},
                      ValidityCase{"three_columns", ModalParameterMatrix::Constant(1, 3, 0.5), false},
                      ValidityCase{"zero_frequency", Modes({{0.0, 0.05}}), false},
                      ValidityCase{"negative_frequency_in_second_row", Modes({{10.0, 0.05}, {-1.0, 0.05}}), false},
                      ValidityCase{"damping_zero", Modes({{10.0, 0.0}}), false},
                      ValidityCase{"damping_one", Modes({{10.0, 1.0}}), false},
                      ValidityCase{"frequency_nan", Modes({{kNaN, 0.05}}), false},
                      ValidityCase{"frequency_infinite", Modes({{kInf, 0.05}}), false}),
    [](const auto& info) { return info.param.name; });

struct BoundedCase {
  std::string name;
  ModalParameterMatrix params;
  ModalParameterMatrix bounded;
};

void PrintTo(const BoundedCase& c, std::ostream* os) { *os << c.name; }

class BoundedFallback : public ::testing::TestWithParam<BoundedCase> {};

// The exact values and the validity are checked separately. The second check ties the bounds to
// ModalParamsAreValid: if either changed alone, the fallback could deliver modes that validation
// rejects.
TEST_P(BoundedFallback, IsAlwaysValid) {
  const ModalParameterMatrix bounded = ModalInferenceService::BoundedInitialAxisParams(GetParam().params);
  EXPECT_TRUE(SameModalMatrix(bounded, GetParam().bounded));
  EXPECT_TRUE(ModalInferenceService::ModalParamsAreValid(bounded));
}

// The negative_frequency case spells the expected value as 10π, about 31.4 rad/s, so a changed
// constant shows there.
constexpr double kFallbackW = FALLBACK_NATURAL_FREQUENCY_RAD_PER_S;

// A matrix of the wrong shape is replaced by one fallback row. Otherwise entries are repaired
// singly: a frequency that is not finite or not positive becomes the fallback, a tiny positive one
// is raised to 1e-6, finite damping is limited to 1e-6 through 0.999999, and damping that is not
// finite becomes 0.05. So {0, 2.0} gives {fallback, 0.999999}, while {30, infinity} keeps its 30
// and gets 0.05.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedFallback,
    ::testing::Values(BoundedCase{"no_rows", ModalParameterMatrix(0, 2), Modes({{kFallbackW, 0.05}})},
                      BoundedCase{"three_columns", ModalParameterMatrix::Constant(2, 3, 1.0),
                                  Modes({{kFallbackW, 0.05}})},
                      BoundedCase{"valid_unchanged", Modes({{12.0, 0.2}}), Modes({{12.0, 0.2}})},
                      BoundedCase{"negative_frequency", Modes({{-3.0, 0.2}}), Modes({{10.0 * M_PI, 0.2}})},
                      BoundedCase{"infinite_frequency", Modes({{kInf, 0.2}}), Modes({{kFallbackW, 0.2}})},
                      BoundedCase{"tiny_frequency", Modes({{1e-9, 0.2}}), Modes({{1e-6, 0.2}})},
                      BoundedCase{"damping_above_one", Modes({{12.0, 1.5}}), Modes({{12.0, 0.999999}})},
                      BoundedCase{"damping_negative", Modes({{12.0, -0.4}}), Modes({{12.0, 1e-6}})},
                      BoundedCase{"damping_nan", Modes({{12.0, kNaN}}), Modes({{12.0, 0.05}})},
                      BoundedCase{"each_row_alone", Modes({{0.0, 2.0}, {30.0, kInf}}),
                                  Modes({{kFallbackW, 0.999999}, {30.0, 0.05}})}),
    [](const auto& info) { return info.param.name; });

// --- Model outputs through the mode-count latch and validation -------------

// One network output of a one-axis service: the order probability and the
// row (ω₁, ln ζ₁, ω₂, ln ζ₂), and the modes the axis then delivers.
struct OutputStep {
  // Compared with the threshold to choose between one and two modes. The choice counts on the
  // first call for an axis and is kept from then on.
  double order_probability;
  Eigen::Vector4d outputs;
  // What the axis hands out after this step, which may come from an earlier step or from the
  // fallback instead of from these outputs.
  ModalParameterMatrix delivered;
};

// The steps run in order on one service, so the expectation of a step depends on those before it.
struct HistoryCase {
  std::string name;
  double threshold;
  std::vector<OutputStep> steps;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class AxisHistory : public ::testing::TestWithParam<HistoryCase> {};

// The service is built once and keeps its state through the loop. Building it anew for each step
// would lose the mode count and the held modes, and the later steps would fail.
TEST_P(AxisHistory, DeliversStableModesCallAfterCall) {
  ModalInferenceService service(1, GetParam().threshold, SharedImpulsePolicy::PER_AXIS);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const OutputStep& step = GetParam().steps[i];
    // The four outputs are stored as a column and transposed, because the service expects one row
    // per axis.
    const AxisModalParams delivered = service.AxisParamsFromModelOutputs(
        Eigen::VectorXd::Constant(1, step.order_probability), native::RowMajorMatrixXd(step.outputs.transpose()));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(SameModalMatrix(delivered[0], step.delivered)) << "step " << i;
  }
}

// The network gives the logarithm of the damping, so the cases feed logarithms and expect the
// exponential back.
const double kLn05 = std::log(0.05);
const double kLn03 = std::log(0.03);
const double kLn06 = std::log(0.06);

// exp(ln ζ) need not give ζ back bit for bit.
double Z(double ln_zeta) { return std::exp(ln_zeta); }

// The first call fixes the mode count. One mode is chosen when the probability is at or below the
// threshold; NaN fails that comparison and keeps both. In the held-second-mode case step two
// offers one mode, {22, 0.06}, and the row {50, 0.03} from step one completes it, while the new 99
// is ignored. After an invalid prediction the axis keeps its last valid modes, or the bounded ones
// if there were none, and later valid predictions do not replace them: the 30 after a NaN still
// delivers 20. Damping exp(1000) overflows to infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, AxisHistory,
    ::testing::Values(
        HistoryCase{"probability_at_threshold_gives_one_mode",
                    0.5,
                    {{0.5, {20, kLn05, 50, kLn03}, Modes({{20, Z(kLn05)}})}}},
        HistoryCase{"probability_above_threshold_gives_two_modes",
                    0.5,
                    {{0.51, {20, kLn05, 50, kLn03}, Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})}}},
        HistoryCase{"nan_probability_keeps_both_modes",
                    0.5,
                    {{kNaN, {20, kLn05, 50, kLn03}, Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})}}},
        HistoryCase{"one_mode_axis_ignores_later_second_modes",
                    0.5,
                    {{0.2, {20, kLn05, 50, kLn03}, Modes({{20, Z(kLn05)}})},
                     {0.9, {22, kLn06, 55, kLn03}, Modes({{22, Z(kLn06)}})}}},
        HistoryCase{"two_mode_axis_completes_one_mode_with_its_held_second_mode",
                    0.5,
                    {{0.9, {20, kLn05, 50, kLn03}, Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})},
                     {0.1, {22, kLn06, 99, kLn06}, Modes({{22, Z(kLn06)}, {50, Z(kLn03)}})}}},
        HistoryCase{"invalid_first_prediction_falls_back_to_bounded_modes_for_good",
                    0.5,
                    {{0.1, {-5, std::log(0.1), 0, 0}, Modes({{kFallbackW, Z(std::log(0.1))}})},
                     {0.1, {25, kLn05, 0, 0}, Modes({{kFallbackW, Z(std::log(0.1))}})}}},
        HistoryCase{"damping_above_one_is_bounded_below_one",
                    0.5,
                    {{0.1, {20, std::log(1.5), 0, 0}, Modes({{20, 0.999999}})}}},
        HistoryCase{"infinite_damping_becomes_the_fallback_damping",
                    0.5,
                    {{0.1, {20, 1000.0, 0, 0}, Modes({{20, FALLBACK_DAMPING_RATIO}})}}},
        HistoryCase{"invalid_prediction_after_valid_ones_holds_the_last_valid_modes",
                    0.5,
                    {{0.1, {20, kLn05, 0, 0}, Modes({{20, Z(kLn05)}})},
                     {0.1, {kNaN, kLn05, 0, 0}, Modes({{20, Z(kLn05)}})},
                     {0.1, {30, kLn05, 0, 0}, Modes({{20, Z(kLn05)}})}}},
        HistoryCase{"invalid_second_mode_holds_both_modes",
                    0.5,
                    {{0.9, {20, kLn05, 50, kLn03}, Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})},
                     {0.9, {21, kLn05, -1, kLn03}, Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})}}}),
    [](const auto& info) { return info.param.name; });

TEST(ModalInferenceService, ResetForgetsModeCountsAndFallbacks) {
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  native::RowMajorMatrixXd outputs(2, 4);
  // Axis 0 gets a negative frequency and probability 0.9, so it takes two modes with its first
  // frequency replaced. Axis 1 is valid with probability 0.1 and settles on one mode.
  outputs << -1, kLn05, 50, kLn03,  //
      20, kLn05, 50, kLn03;
  service.AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.1), outputs);  // axis 0 falls back, axis 1 one mode

  // From here on the outputs are valid and both probabilities call for two modes. Anything else
  // that is delivered therefore comes from the state kept inside the service.
  outputs(0, 0) = 20;
  const AxisModalParams latched = service.AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.9), outputs);
  // Axis 0 still shows its fallback frequency, although the network now offers 20. Just the bad
  // entry was replaced, so the damping and the second mode are those of the network.
  EXPECT_TRUE(SameModalMatrix(latched[0], Modes({{kFallbackW, Z(kLn05)}, {50, Z(kLn03)}})));
  EXPECT_TRUE(SameModalMatrix(latched[1], Modes({{20, Z(kLn05)}})));

  // After the reset the same inputs give two network modes on both axes, so the mode count and the
  // fallback are both gone.
  service.Reset();
  const AxisModalParams fresh = service.AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.9), outputs);
  EXPECT_TRUE(SameModalMatrix(fresh[0], Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})));
  EXPECT_TRUE(SameModalMatrix(fresh[1], Modes({{20, Z(kLn05)}, {50, Z(kLn03)}})));
}

TEST(ModalInferenceService, OneModeProposalOnTwoModeAxisFallsBackToLastValidThenToItself) {
  // Conforming latches the mode count and fits a proposal to it. Validating is what records modes
  // for later completion, so the order in which the two are called decides where a missing second
  // row comes from.
  ModalInferenceService service(1, 0.5, SharedImpulsePolicy::PER_AXIS);
  // Count latched at two by a proposal that fails validation: no second
  // mode is held or valid, so a single mode is repeated.
  EXPECT_EQ(service.ConformAxisModeStructure(0, Modes({{20, 0.05}, {50, 0.03}})).rows(), 2);
  EXPECT_TRUE(SameModalMatrix(service.ConformAxisModeStructure(0, Modes({{21, 0.04}})), Modes({{21, 0.04}, {21, 0.04}})));

  // A valid two-mode matrix held: its second row completes.
  service.ValidateAxisParams(0, Modes({{20, 0.05}, {50, 0.03}}));
  // The frequency and damping of the first row are the new ones. The second row alone is taken
  // from the validated matrix.
  EXPECT_TRUE(SameModalMatrix(service.ConformAxisModeStructure(0, Modes({{21, 0.04}})), Modes({{21, 0.04}, {50, 0.03}})));
  // After a fallback the held modes stay while newer valid ones become the
  // last valid: the held second mode still completes.
  service.ValidateAxisParams(0, Modes({{-1, 0.05}}));
  // These modes pass validation and are newer, but the fallback in the line before has put the
  // axis on hold. Their second row, 70, must not show up below.
  service.ValidateAxisParams(0, Modes({{30, 0.05}, {70, 0.02}}));
  EXPECT_TRUE(SameModalMatrix(service.ConformAxisModeStructure(0, Modes({{21, 0.04}})), Modes({{21, 0.04}, {50, 0.03}})));
  // More than two proposed: the first two.
  EXPECT_TRUE(SameModalMatrix(service.ConformAxisModeStructure(0, Modes({{1, 0.1}, {2, 0.2}, {3, 0.3}})),
                         Modes({{1, 0.1}, {2, 0.2}})));
}

struct RuleRefusal {
  std::string name;
  // Makes one call with arguments that must be refused, on a service that has not yet taken any
  // outputs.
  std::function<void(ModalInferenceService&)> call;
  ExpectedNativeError error;
};

void PrintTo(const RuleRefusal& c, std::ostream* os) { *os << c.name; }

class RuleRefusals : public ::testing::TestWithParam<RuleRefusal> {};

// Each refusal is followed by a normal call on the same service. A refused proposal that had
// latched one mode before failing would leave later results with one row instead of two.
TEST_P(RuleRefusals, ChangeNothing) {
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  native::RowMajorMatrixXd outputs(2, 4);
  outputs << 20, kLn05, 50, kLn03, 20, kLn05, 50, kLn03;
  const ExpectedNativeError& error = GetParam().error;
  if (error.code == ErrorCode::IndexOutOfRange) {
    // No error class of its own: the code tells the kind.
    ExpectNativeError([&] { GetParam().call(service); }, error.code, error.message, error.field);
  } else {
    ExpectNativeError([&] { GetParam().call(service); }, error);
  }
  // A first proposal still latches two modes: nothing was latched before.
  const AxisModalParams after = service.AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.9), outputs);
  // Probability 0.9 is above the threshold 0.5, so a service without history delivers two rows on
  // both axes.
  EXPECT_EQ(after[0].rows(), 2);
  EXPECT_EQ(after[1].rows(), 2);
}

std::function<void(ModalInferenceService&)> OutputsOfShape(int orders, int rows, int columns) {
  // The shape is captured by value, because the returned function is called long after these
  // parameters are gone.
  return [=](ModalInferenceService& service) {
    service.AxisParamsFromModelOutputs(Eigen::VectorXd::Zero(orders), native::RowMajorMatrixXd::Zero(rows, columns));
  };
}

const ExpectedNativeError kOutputShapes{
    ErrorCode::InvalidShape, "model outputs must have shapes [axes] and [axes, 4]", {}, {}};
const ExpectedNativeError kProposal{
    ErrorCode::InvalidShape, "proposed parameters must be a nonempty [modes, 2] matrix", {}, {}};
const ExpectedNativeError kAxisIndex{ErrorCode::IndexOutOfRange, "axis must be below num_axes", "axis", {}};

// The service has two axes, so the order vector needs two entries and the outputs need two rows of
// four; each shape case breaks one of these. Axis 2 is the first index past the end, and its
// proposal is valid in itself, so the index is the one thing wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleRefusals,
    ::testing::Values(
        RuleRefusal{"order_length", OutputsOfShape(3, 2, 4), kOutputShapes},
        RuleRefusal{"output_rows", OutputsOfShape(2, 1, 4), kOutputShapes},
        RuleRefusal{"output_columns", OutputsOfShape(2, 2, 2), kOutputShapes},
        RuleRefusal{"proposal_empty", [](auto& s) { s.ConformAxisModeStructure(0, ModalParameterMatrix(0, 2)); },
                    kProposal},
        RuleRefusal{"proposal_three_columns",
                    [](auto& s) { s.ConformAxisModeStructure(1, ModalParameterMatrix::Ones(1, 3)); }, kProposal},
        RuleRefusal{"conform_axis_past_end", [](auto& s) { s.ConformAxisModeStructure(2, Modes({{20, 0.05}})); },
                    kAxisIndex},
        RuleRefusal{"validate_axis_past_end", [](auto& s) { s.ValidateAxisParams(2, Modes({{20, 0.05}})); },
                    kAxisIndex}),
    [](const auto& info) { return info.param.name; });

// --- Fitted and explicit modes ----------------------------------------------

TEST(AxisParamsFromFittedModes, OneRowPerModeInOrderWithoutValidation) {
  // No axes is an accepted input and gives an empty result.
  EXPECT_TRUE(ModalInferenceService::AxisParamsFromFittedModes({}).empty());
  // The second axis has a negative frequency and a damping of 7, which ModalParamsAreValid would
  // reject. They come through unchanged, so a caller that needs valid modes must check them
  // separately.
  const AxisModalParams params =
      ModalInferenceService::AxisParamsFromFittedModes({{0, {{10.0, 0.1}, {40.0, 0.2}}}, {1, {{-3.0, 7.0}}}});
  ASSERT_EQ(params.size(), 2u);
  EXPECT_TRUE(SameModalMatrix(params[0], Modes({{10.0, 0.1}, {40.0, 0.2}})));
  EXPECT_TRUE(SameModalMatrix(params[1], Modes({{-3.0, 7.0}})));
}

class FittedModeRefusals : public ::testing::TestWithParam<std::vector<FittedAxisModes>> {};

// Axis numbers must match their position in the list. Out-of-order entries are refused, not
// sorted.
TEST_P(FittedModeRefusals, NeedConsecutiveAxesWithModes) {
  vantrel::testing::ExpectInvalidArgument([&] { ModalInferenceService::AxisParamsFromFittedModes(GetParam()); },
                                 "fitted modes must use consecutive axes and nonempty modes");
}

// The cases are a list that starts at 1, one in descending order, an axis without modes and a gap
// between 0 and 2. Except for the empty axis their modes are well formed, so the numbering causes
// the refusal.
INSTANTIATE_TEST_SUITE_P(Cases, FittedModeRefusals,
                         ::testing::Values(std::vector<FittedAxisModes>{{1, {{10, 0.1}}}},
                                           std::vector<FittedAxisModes>{{1, {{10, 0.1}}}, {0, {{10, 0.1}}}},
                                           std::vector<FittedAxisModes>{{0, {{10, 0.1}}}, {1, {}}},
                                           std::vector<FittedAxisModes>{{0, {{10, 0.1}}}, {2, {{10, 0.1}}}}));

// Unlike predicted modes, explicit ones are not repaired or replaced: a single invalid row refuses
// the whole snapshot. The axes may differ in their number of modes.
TEST(ValidateExplicitSnapshot, CopiesValidModesAndRefusesTheRest) {
  const ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  const AxisModalParams given = {Modes({{10, 0.1}}), Modes({{20, 0.1}, {50, 0.02}})};
  const AxisModalParams copy = service.ValidateExplicitSnapshot(given);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_TRUE(SameModalMatrix(copy[1], given[1]));

  // One axis for a service of two. The length is a shape error, whereas bad values are reported as
  // an invalid argument.
  ExpectNativeError([&] { service.ValidateExplicitSnapshot({Modes({{10, 0.1}})}); },
                    {ErrorCode::InvalidShape, "fixed modal parameters length must match num_axes", {}, {}});
  // Axis 0 is valid and axis 1 has a damping of exactly 1, which lies outside the open interval.
  ExpectNativeError([&] { service.ValidateExplicitSnapshot({Modes({{10, 0.1}}), Modes({{20, 1.0}})}); },
                    {ErrorCode::InvalidArgument, "fixed modal parameters must contain valid rows", {}, {}});
}

// --- Derivatives ------------------------------------------------------------

struct DerivativeCase {
  std::string name;
  std::optional<native::RowMajorMatrixXd> velocities;
  std::optional<native::RowMajorMatrixXd> accelerations;
  // Tells which branch the test takes: matrices are returned when true, a refusal is expected when
  // false.
  bool aligned;
};

void PrintTo(const DerivativeCase& c, std::ostream* os) { *os << c.name; }

class Derivatives : public ::testing::TestWithParam<DerivativeCase> {};

// Both derivatives are required, with as many rows as there are states and the same number of
// columns. All departures give one and the same error.
TEST_P(Derivatives, MustHaveOneRowPerStateAndMatchingColumns) {
  ModalInferenceRequest request;
  // Default states are enough, since the check needs their number and not their contents.
  request.states.resize(3);
  request.command_velocities = GetParam().velocities;
  request.command_accelerations = GetParam().accelerations;
  if (GetParam().aligned) {
    const auto [velocities, accelerations] = ModalInferenceService::ValidateDerivatives(request);
    EXPECT_EQ(velocities.rows(), 3);
    EXPECT_EQ(accelerations.cols(), velocities.cols());
  } else {
    ExpectNativeError([&] { ModalInferenceService::ValidateDerivatives(request); },
                      {ErrorCode::InvalidShape, "trajectory derivatives must align with states", {}, {}});
  }
}

const native::RowMajorMatrixXd k3x2 = native::RowMajorMatrixXd::Zero(3, 2);

// Entries are not inspected, so NaN and infinity pass. In the rows case the two matrices agree
// with each other and fail just against the three states; in the columns case both have three rows
// and differ in width, 2 against 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Derivatives,
    ::testing::Values(DerivativeCase{"both", k3x2, k3x2, true},
                      DerivativeCase{"non_finite_entries", native::RowMajorMatrixXd::Constant(3, 2, kNaN),
                                     native::RowMajorMatrixXd::Constant(3, 2, kInf), true},
                      DerivativeCase{"neither", std::nullopt, std::nullopt, false},
                      DerivativeCase{"no_accelerations", k3x2, std::nullopt, false},
                      DerivativeCase{"no_velocities", std::nullopt, k3x2, false},
                      DerivativeCase{"rows", native::RowMajorMatrixXd::Zero(2, 2), native::RowMajorMatrixXd::Zero(2, 2),
                                     false},
                      DerivativeCase{"columns", k3x2, native::RowMajorMatrixXd::Zero(3, 3), false}),
    [](const auto& info) { return info.param.name; });

// --- Fixed results ------------------------------------------------------------

struct FixedResultCase {
  std::string name;
  ModalInferenceResult result;
  // Whether the result counts as fixed, that is, whether a common set of modes is returned at all.
  bool fixed;
};

void PrintTo(const FixedResultCase& c, std::ostream* os) { *os << c.name; }

class FixedResults : public ::testing::TestWithParam<FixedResultCase> {};

TEST_P(FixedResults, AreResultsWhoseStatesShareOneSetOfModes) {
  const auto fixed = GetParam().result.fixed_axis_params();
  // Asserted before the value is read, so a wrong answer ends the test here instead of comparing a
  // missing set.
  ASSERT_EQ(fixed.has_value(), GetParam().fixed);
  if (fixed) {
    EXPECT_TRUE(SameModalMatrix(fixed->at(0), GetParam().result.axis_params[0][0]));
  }
}

const AxisModalParams kSet = {Modes({{10, 0.1}}), Modes({{20, 0.1}, {50, 0.02}})};
const AxisModalParams kOther = {Modes({{10, 0.1}}), Modes({{20, 0.1}, {50, 0.03}})};
// NaN is unequal to itself, so a state with this set does not even equal a copy of itself.
const AxisModalParams kNaNSet = {Modes({{kNaN, 0.1}}), Modes({{20, 0.1}})};

// Order probabilities are left out unless a case asks for them, because their mere presence keeps
// a result from being fixed.
ModalInferenceResult ResultOf(std::vector<AxisModalParams> samples,
                              std::optional<native::RowMajorMatrixXd> orders = std::nullopt) {
  ModalInferenceResult result;
  result.axis_params = std::move(samples);
  result.order_probabilities = std::move(orders);
  return result;
}

// One state is trivially shared, but no states means there is no set to return. A difference in
// the last of three states counts, so all of them must be compared. Where the mode counts differ,
// the matrices have different shapes, so the shape must be compared before the elements. With
// order probabilities even a single state is not fixed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedResults,
    ::testing::Values(FixedResultCase{"no_states", ResultOf({}), false},
                      FixedResultCase{"one_state", ResultOf({kSet}), true},
                      FixedResultCase{"equal_states", ResultOf({kSet, kSet, kSet}), true},
                      FixedResultCase{"one_state_differs", ResultOf({kSet, kSet, kOther}), false},
                      FixedResultCase{"mode_count_differs", ResultOf({kSet, {kSet[0], Modes({{20, 0.1}})}}), false},
                      FixedResultCase{"nan_is_unequal", ResultOf({kNaNSet, kNaNSet}), false},
                      FixedResultCase{"with_order_probabilities",
                                      ResultOf({kSet}, native::RowMajorMatrixXd::Zero(1, 2)), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::runtime
