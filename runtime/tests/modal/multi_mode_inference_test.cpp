// Modal inference for axes of three and four modes: network outputs of
// 2·m columns through the mode-count latch, the completion of a proposal
// with fewer modes than the axis latched, and a version-2 bundle on the
// planar arm, whose modes follow from its weights and the features.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modal_test_support.h"
#include "shaping_test_support.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using native::ErrorCode;
using testing::Modes;
using testing::SameModalMatrix;
using vantrel::testing::ExpectedNativeError;
using vantrel::testing::ExpectNativeError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// exp(ln ζ) need not give ζ back bit for bit.
double Z(double ln_zeta) { return std::exp(ln_zeta); }

// --- Network outputs of one axis, call after call ---------------------------

// One network output of a one-axis service without a bundle: the order
// probability, the row (ω₁, ln ζ₁, …), and the modes the axis then delivers.
struct OutputStep {
  double order_probability;
  std::vector<double> outputs;
  ModalParameterMatrix delivered;
};

struct HistoryCase {
  std::string name;
  std::vector<OutputStep> steps;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class MultiModeHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(MultiModeHistory, DeliversStableModesCallAfterCall) {
  ModalInferenceService service(1, 0.5, SharedImpulsePolicy::PER_AXIS);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const OutputStep& step = GetParam().steps[i];
    const native::RowMajorMatrixXd outputs =
        Eigen::Map<const native::RowMajorMatrixXd>(step.outputs.data(), 1, static_cast<Eigen::Index>(step.outputs.size()));
    const AxisModalParams delivered =
        service.AxisParamsFromModelOutputs(Eigen::VectorXd::Constant(1, step.order_probability), outputs);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(SameModalMatrix(delivered[0], step.delivered)) << "step " << i;
  }
}

const double kA = std::log(0.05);
const double kB = std::log(0.03);
const double kC = std::log(0.02);
const double kD = std::log(0.04);

INSTANTIATE_TEST_SUITE_P(
    Cases, MultiModeHistory,
    ::testing::Values(
        HistoryCase{"three_modes_above_the_threshold",
                    {{0.9, {20, kA, 50, kB, 90, kC}, Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}})}}},
        HistoryCase{"first_mode_alone_at_the_threshold",
                    {{0.5, {20, kA, 50, kB, 90, kC, 140, kD}, Modes({{20, Z(kA)}})}}},
        HistoryCase{"nan_probability_cannot_rule_the_modes_out",
                    {{kNaN, {20, kA, 50, kB, 90, kC, 140, kD},
                      Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}, {140, Z(kD)}})}}},
        // Latched at four: the first mode alone is completed with the three
        // the axis holds, so the impulse keeps its structure.
        HistoryCase{"four_latched_first_alone_completed_from_held",
                    {{0.9, {20, kA, 50, kB, 90, kC, 140, kD},
                      Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}, {140, Z(kD)}})},
                     {0.1, {22, kB, 55, kA, 95, kA, 150, kA},
                      Modes({{22, Z(kB)}, {50, Z(kB)}, {90, Z(kC)}, {140, Z(kD)}})}}},
        HistoryCase{"one_latched_later_four_cut_to_one",
                    {{0.2, {20, kA, 50, kB, 90, kC, 140, kD}, Modes({{20, Z(kA)}})},
                     {0.9, {21, kA, 51, kB, 91, kC, 141, kD}, Modes({{21, Z(kA)}})}}},
        // An invalid third mode makes the axis fall back to what it holds,
        // and deliver that from then on.
        HistoryCase{"invalid_third_mode_falls_back_to_held",
                    {{0.9, {20, kA, 50, kB, 90, kC}, Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}})},
                     {0.9, {21, kA, 51, kB, -90, kC}, Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}})},
                     {0.9, {22, kA, 52, kB, 92, kC}, Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}})}}}),
    [](const auto& info) { return info.param.name; });

TEST(MultiModeOutputs, WidthsOtherThanTwoToFourModesAreRefusedWithoutChange) {
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  const ExpectedNativeError refused{ErrorCode::InvalidShape, "model outputs must have shapes [axes] and [axes, 4]",
                                    {}, {}};
  for (const Eigen::Index columns : {2, 5, 7, 10}) {
    ExpectNativeError(
        [&] {
          service.AxisParamsFromModelOutputs(Eigen::VectorXd::Constant(2, 0.9),
                                             native::RowMajorMatrixXd::Constant(2, columns, 30.0));
        },
        refused);
  }
  // Nothing was latched: a first proposal of three modes passes whole.
  native::RowMajorMatrixXd outputs(2, 6);
  outputs << 20, kA, 50, kB, 90, kC, 25, kA, 55, kB, 95, kC;
  const AxisModalParams first = service.AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.9), outputs);
  EXPECT_EQ(first[0].rows(), 3);
  EXPECT_EQ(first[1].rows(), 3);
}

// --- Completion of a short proposal, row by row -----------------------------

// Calls on axis 0 of a one-axis service before the proposal under test:
// parameters to validate (which sets the held and last valid ones) or to
// conform (which latches the count on the first call).
struct SetUpCall {
  bool validate;
  ModalParameterMatrix params;
};

struct CompletionCase {
  std::string name;
  std::vector<SetUpCall> before;
  ModalParameterMatrix proposed;
  ModalParameterMatrix conformed;
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class ModeCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(ModeCompletion, TakesEachMissingRowFromHeldThenLastValidThenTheFirstProposedRow) {
  ModalInferenceService service(1, 0.5, SharedImpulsePolicy::PER_AXIS);
  for (const SetUpCall& call : GetParam().before) {
    if (call.validate) {
      service.ValidateAxisParams(0, call.params);
    } else {
      service.ConformAxisModeStructure(0, call.params);
    }
  }
  EXPECT_TRUE(SameModalMatrix(service.ConformAxisModeStructure(0, GetParam().proposed), GetParam().conformed));
}

const ModalParameterMatrix kFour = Modes({{10, 0.1}, {20, 0.2}, {30, 0.3}, {40, 0.4}});
const ModalParameterMatrix kThree = Modes({{11, 0.11}, {21, 0.21}, {31, 0.31}});
const ModalParameterMatrix kTwo = Modes({{12, 0.12}, {22, 0.22}});
const ModalParameterMatrix kBad = Modes({{13, 0.13}, {kNaN, 0.23}, {33, 0.33}});

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeCompletion,
    ::testing::Values(
        CompletionCase{"latched_three_longer_proposal_cut", {{false, kThree}}, kFour,
                       Modes({{10, 0.1}, {20, 0.2}, {30, 0.3}})},
        CompletionCase{"latched_four_from_held", {{false, kFour}, {true, kFour}}, Modes({{50, 0.5}, {60, 0.6}}),
                       Modes({{50, 0.5}, {60, 0.6}, {30, 0.3}, {40, 0.4}})},
        // The held modes run out after two rows and nothing else is known:
        // the proposal's own first row stands in.
        CompletionCase{"held_shorter_than_the_count", {{true, kTwo}, {false, kFour}}, Modes({{50, 0.5}}),
                       Modes({{50, 0.5}, {22, 0.22}, {50, 0.5}, {50, 0.5}})},
        // Fallen back on three held rows; a later valid call of four rows
        // is the last valid one, which gives the fourth.
        CompletionCase{"held_then_last_valid",
                       {{true, kThree}, {true, kBad}, {true, kFour}, {false, kFour}},
                       Modes({{50, 0.5}}), Modes({{50, 0.5}, {21, 0.21}, {31, 0.31}, {40, 0.4}})},
        CompletionCase{"nothing_known_repeats_the_first_row", {{false, kThree}}, Modes({{50, 0.5}, {60, 0.6}}),
                       Modes({{50, 0.5}, {60, 0.6}, {50, 0.5}})}),
    [](const auto& info) { return info.param.name; });

// --- A version-2 bundle on the planar arm -----------------------------------

// The feature geometry: the arm moves 0.2 m above the geometry point.
constexpr double kBaseHeightM = -0.1;

// The model library's hand-checkable version-2 bundle without its one-mode
// axis: axis 0 has three modes, order logit v_deg / 2 − 1, modes
// (30 + I, e^-2.5), (60 + 2I, e^-3), (90 + r_mm, e^-3.5); axis 1 four,
// order logit 4, modes (20 + v_deg, e^-3), (45, e^-3.25), (80, e^-3.5),
// (130 + I, e^-3.75); I the axis's inertia feature.
vantrel::testing::ShaperBundleFiles TwoAxisMultiModeBundle() {
  vantrel::testing::ShaperBundleFiles files = vantrel::testing::HandCheckableMultiModeShaperBundle();
  files.manifest["num_axes"] = 2;
  files.weights["axes"].erase(1);
  files.weights["axes"][1]["axis"] = 1;
  return files;
}

// The modes axis `axis` gives for `features` (v_deg, r_mm, inertia), every
// one of them.
ModalParameterMatrix WeightModes(std::size_t axis, const Eigen::RowVectorXf& f) {
  const double v = f[0], r = f[1], inertia = f[2];
  if (axis == 0) return Modes({{30 + inertia, Z(-2.5)}, {60 + 2 * inertia, Z(-3)}, {90 + r, Z(-3.5)}});
  return Modes({{20 + v, Z(-3)}, {45, Z(-3.25)}, {80, Z(-3.5)}, {130 + inertia, Z(-3.75)}});
}

class PlanarMultiModeBundle : public ::testing::Test {
 protected:
  void Build(double threshold) {
    service_.reset();
    features_ = std::make_unique<ModalFeatureService>("hand", *bundle_.bundle, *robot_.dynamics, *robot_.workspace,
                                                      2, 2, 0.0, kBaseHeightM, Eigen::VectorXd::Zero(1));
    service_ = std::make_unique<ModalInferenceService>(*features_, *bundle_.bundle, model_workspace_, 2, threshold,
                                                       SharedImpulsePolicy::PER_AXIS);
  }

  static std::vector<RobotState> States() {
    std::vector<RobotState> states;
    for (int i = 0; i < 4; ++i) states.push_back({Eigen::Vector2d(0.3 * i - 1.0, 0.25 * i), std::nullopt});
    return states;
  }

  vantrel::testing::LoadedRobot robot_ = vantrel::testing::LoadedRobot::PlanarArm();
  vantrel::testing::WrittenBundle bundle_{TwoAxisMultiModeBundle()};
  control::model::ModelWorkspace model_workspace_{*bundle_.bundle};
  std::unique_ptr<ModalFeatureService> features_;
  std::unique_ptr<ModalInferenceService> service_;
};

// Order probabilities lie in [1e-6, 0.999999]: under a threshold of 0 every
// axis gives all its modes, over 0.9999995 its first alone.
TEST_F(PlanarMultiModeBundle, EachAxisGivesTheModesOfItsOwnCount) {
  for (const double threshold : {0.0, 0.9999995}) {
    SCOPED_TRACE(threshold);
    Build(threshold);
    const std::vector<RobotState> states = States();
    const ModalFeatureTensor features = features_->Build(states);
    const FittedModeSequence sequence = service_->InferSequenceWithOrders(states);
    for (std::size_t s = 0; s < states.size(); ++s) {
      const AxisModalParams modes = ModalInferenceService::AxisParamsFromFittedModes(sequence.fitted_modes[s]);
      for (std::size_t a = 0; a < 2; ++a) {
        const ModalParameterMatrix all = WeightModes(a, features[s].row(static_cast<Eigen::Index>(a)));
        const Eigen::Index count = threshold > 0.5 ? 1 : all.rows();
        ASSERT_EQ(modes[a].rows(), count) << "state " << s << " axis " << a;
        EXPECT_TRUE(modes[a].isApprox(all.topRows(count), 1e-6)) << "state " << s << " axis " << a;
      }
    }
  }
}

TEST_F(PlanarMultiModeBundle, OutputsOfTheBundlesWidthOnlyAndColumnsPastAnAxisModesUnread) {
  Build(0.5);
  ExpectNativeError(
      [&] {
        service_->AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.9), native::RowMajorMatrixXd::Constant(2, 6, 30));
      },
      ExpectedNativeError{ErrorCode::InvalidShape,
                          "model outputs must have shapes [axes] and [axes, 4]; with this bundle [axes] and [axes, 8]",
                          {},
                          {}});
  native::RowMajorMatrixXd outputs(2, 8);
  outputs << 20, kA, 50, kB, 90, kC, kNaN, kNaN, 25, kA, 55, kB, 95, kC, 145, kD;
  const AxisModalParams modes = service_->AxisParamsFromModelOutputs(Eigen::Vector2d(0.9, 0.9), outputs);
  EXPECT_TRUE(SameModalMatrix(modes[0], Modes({{20, Z(kA)}, {50, Z(kB)}, {90, Z(kC)}})));
  EXPECT_TRUE(SameModalMatrix(modes[1], Modes({{25, Z(kA)}, {55, Z(kB)}, {95, Z(kC)}, {145, Z(kD)}})));
}

// Elevations of 11° to 45° put axis 0's order probability above 0.98;
// axis 1's is sigmoid(4), about 0.982, at every pose.
TEST_F(PlanarMultiModeBundle, PoseModesFollowTheOrderProbabilityPoseByPose) {
  const std::vector<RobotState> states = States();
  for (const auto& [threshold, axis1_count] : {std::pair<double, Eigen::Index>{0.5, 4}, {0.99, 1}}) {
    Build(threshold);
    const ModalFeatureTensor features = features_->Build(states);
    const std::vector<AxisModalParams> poses = service_->InferPoseModes(states);
    for (std::size_t s = 0; s < states.size(); ++s) {
      EXPECT_TRUE(poses[s][1].isApprox(WeightModes(1, features[s].row(1)).topRows(axis1_count), 1e-6))
          << "state " << s << " threshold " << threshold;
      if (threshold == 0.5) {
        EXPECT_TRUE(poses[s][0].isApprox(WeightModes(0, features[s].row(0)), 1e-6)) << "state " << s;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::control::runtime
