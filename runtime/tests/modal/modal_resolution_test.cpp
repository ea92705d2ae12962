// Modal resolution with a network: the planar arm and the model library's
// hand-checkable two-axis bundle, whose modes follow from the arm's closed
// forms. Fixed, explicit, stream and adaptive sources, the braking onset a
// fixed request takes its modes at, and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modal_test_support.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using control::shaper::ModalInferenceStrategy;
using native::ErrorCode;
using testing::ExpectedNativeError;
using testing::ExpectNativeError;
using testing::PlanarArm;

// The feature geometry: the arm moves 0.2 m above the geometry point, so the
// elevation runs from about 11° at full reach to 45° folded.
constexpr double kBaseHeightM = -0.1;

// The hand-checkable network on the planar arm, worked out from the closed
// forms. Axis 0: order 0.5, modes (10 + v, e^-3) and (20 + 2v, e^-3.5) with
// v the elevation in degrees; axis 1: order sigmoid(v/2 − 1), modes
// (30 + I, e^-2.5) and (60 + 2I, e^-3) with I its mass matrix entry. The
// TCP is taken at the training base angle 0, which leaves the elevation of
// this arm unchanged.
struct HandModes {
  Eigen::Vector2d order_probabilities;
  AxisModalParams both_modes;
};

HandModes HandModesAt(const Eigen::Vector2d& q) {
  const Eigen::Vector3d tcp = PlanarArm::TcpPosition(q);
  const double v_deg = std::atan2(tcp.z() - kBaseHeightM, tcp.head<2>().norm()) * 180.0 / M_PI;
  const double inertia = PlanarArm::MassMatrix(q)(1, 1);
  ModalParameterMatrix axis0(2, 2);
  axis0 << 10.0 + v_deg, std::exp(-3.0), 20.0 + 2.0 * v_deg, std::exp(-3.5);
  ModalParameterMatrix axis1(2, 2);
  axis1 << 30.0 + inertia, std::exp(-2.5), 60.0 + 2.0 * inertia, std::exp(-3.0);
  return {{0.5, 1.0 / (1.0 + std::exp(-(v_deg / 2.0 - 1.0)))}, {axis0, axis1}};
}

// What a fresh service delivers at `q` with `threshold`.
AxisModalParams FreshModesAt(const Eigen::Vector2d& q, double threshold) {
  const HandModes hand = HandModesAt(q);
  AxisModalParams modes;
  for (int a = 0; a < 2; ++a) {
    modes.push_back(hand.both_modes[a].topRows(threshold >= hand.order_probabilities[a] ? 1 : 2));
  }
  return modes;
}

// The network runs in single precision.
::testing::AssertionResult NearModes(const AxisModalParams& actual, const AxisModalParams& expected) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "axis count " << actual.size();
  for (std::size_t a = 0; a < actual.size(); ++a) {
    if (actual[a].rows() != expected[a].rows() || actual[a].cols() != 2 ||
        !actual[a].isApprox(expected[a], 1e-6)) {
      return ::testing::AssertionFailure() << "axis " << a << "\nactual\n"
                                           << actual[a] << "\nexpected\n"
                                           << expected[a];
    }
  }
  return ::testing::AssertionSuccess();
}

// Every state of a test has its own pose, so the modes tell the state.
Eigen::Vector2d PoseOfState(std::size_t index) {
  return {0.3 * static_cast<double>(index) - 1.0, 0.25 * static_cast<double>(index)};
}

std::vector<RobotState> States(std::size_t count) {
  std::vector<RobotState> states;
  for (std::size_t i = 0; i < count; ++i) states.push_back({PoseOfState(i), std::nullopt});
  return states;
}

ModalParameterMatrix Mode(double w, double z) { return (ModalParameterMatrix(1, 2) << w, z).finished(); }

const AxisModalParams kExplicit = {Mode(15.0, 0.04), Mode(25.0, 0.06)};

class PlanarModalResolution : public ::testing::Test {
 protected:
  void SetUp() override { Build(0.5); }

  void Build(double threshold) {
    service_.reset();
    features_ = std::make_unique<ModalFeatureService>("hand", *bundle_.bundle, *robot_.dynamics, *robot_.workspace,
                                                      2, 2, 0.0, kBaseHeightM, Eigen::VectorXd::Zero(1));
    service_ = std::make_unique<ModalInferenceService>(*features_, *bundle_.bundle, model_workspace_, 2, threshold,
                                                       SharedImpulsePolicy::PER_AXIS);
  }

  testing::LoadedRobot robot_ = testing::LoadedRobot::PlanarArm();
  testing::WrittenBundle bundle_{testing::HandCheckableShaperBundle()};
  control::model::ModelWorkspace model_workspace_{*bundle_.bundle};
  std::unique_ptr<ModalFeatureService> features_;
  std::unique_ptr<ModalInferenceService> service_;
};

TEST_F(PlanarModalResolution, InferredModesFollowTheArmsPoseAndInertia) {
  const std::vector<RobotState> states = States(4);
  const FittedModeSequence sequence = service_->InferSequenceWithOrders(states);
  ASSERT_EQ(sequence.fitted_modes.size(), 4u);
  ASSERT_EQ(sequence.order_probabilities.rows(), 4);
  ASSERT_EQ(sequence.order_probabilities.cols(), 2);
  for (std::size_t s = 0; s < states.size(); ++s) {
    const HandModes hand = HandModesAt(PoseOfState(s));
    EXPECT_NEAR(sequence.order_probabilities(static_cast<Eigen::Index>(s), 0), 0.5, 1e-7);
    EXPECT_NEAR(sequence.order_probabilities(static_cast<Eigen::Index>(s), 1), hand.order_probabilities[1], 1e-6);
    ASSERT_EQ(sequence.fitted_modes[s].size(), 2u);
    EXPECT_EQ(sequence.fitted_modes[s][1].axis_index, 1u);
    // Axis 0 sits exactly at the threshold: one mode; axis 1 well above it.
    EXPECT_TRUE(NearModes(ModalInferenceService::AxisParamsFromFittedModes(sequence.fitted_modes[s]),
                          FreshModesAt(PoseOfState(s), 0.5)))
        << "state " << s;
  }
}

TEST_F(PlanarModalResolution, EachInferredSampleAdvancesTheModeCountLatch) {
  // Full reach: axis 1's order probability is about 0.9905; folded about 1.
  const Eigen::Vector2d reaching(0.0, 0.0);
  const Eigen::Vector2d folded(0.0, 2.9);
  Build(0.995);
  ASSERT_EQ(FreshModesAt(reaching, 0.995)[1].rows(), 1);
  ASSERT_EQ(FreshModesAt(folded, 0.995)[1].rows(), 2);

  const auto sequence = service_->InferSequence({{reaching, std::nullopt}, {folded, std::nullopt}});
  EXPECT_EQ(sequence[1][1].modes.size(), 1u) << "the first sample latched one mode";
  service_->Reset();
  EXPECT_EQ(service_->InferFittedModes({folded, std::nullopt})[1].modes.size(), 2u);
}

// --- Where fixed and adaptive modes come from --------------------------------

struct SourceCase {
  std::string name;
  ModalInferenceStrategy strategy;
  bool stream;
  std::size_t states;
  bool with_explicit;
  // Expected: states in the result, where its modes come from (a state
  // index, or the explicit modes when absent), the flags.
  std::size_t result_states;
  std::optional<std::size_t> modes_of_state;
  bool has_source_state;
  bool order_probabilities;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class ModalSources : public PlanarModalResolution, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ModalSources, ResolveTakesModesFromTheRequestedSource) {
  const SourceCase& c = GetParam();
  ModalInferenceRequest request;
  request.strategy = c.strategy;
  request.stream = c.stream;
  request.states = States(c.states);
  // Velocities that never brake: a fixed request takes state 0.
  request.command_velocities = native::RowMajorMatrixXd::Ones(static_cast<Eigen::Index>(c.states), 2);
  request.command_accelerations = native::RowMajorMatrixXd::Zero(static_cast<Eigen::Index>(c.states), 2);
  if (c.with_explicit) request.explicit_axis_params = kExplicit;

  const ModalInferenceResult result = service_->Resolve(request);
  ASSERT_EQ(result.axis_params.size(), c.result_states);
  EXPECT_EQ(result.has_source_state, c.has_source_state);
  EXPECT_EQ(result.source_state_index, 0u);
  EXPECT_EQ(result.order_probabilities.has_value(), c.order_probabilities);
  EXPECT_EQ(result.fixed_axis_params().has_value(), c.strategy == ModalInferenceStrategy::FIXED);
  for (std::size_t s = 0; s < c.result_states; ++s) {
    const AxisModalParams expected =
        c.modes_of_state ? FreshModesAt(PoseOfState(*c.modes_of_state + (c.order_probabilities ? s : 0)), 0.5)
                         : kExplicit;
    EXPECT_TRUE(NearModes(result.axis_params[s], expected)) << "state " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModalSources,
    ::testing::Values(
        SourceCase{"fixed_explicit", ModalInferenceStrategy::FIXED, false, 3, true, 3, std::nullopt, false, false},
        SourceCase{"fixed_inferred", ModalInferenceStrategy::FIXED, false, 3, false, 3, 0, true, false},
        SourceCase{"stream_explicit", ModalInferenceStrategy::FIXED, true, 1, true, 1, std::nullopt, true, false},
        SourceCase{"stream_inferred", ModalInferenceStrategy::FIXED, true, 1, false, 1, 0, true, false},
        // Adaptive: every state its own modes; the stream flag is ignored.
        SourceCase{"adaptive", ModalInferenceStrategy::ADAPTIVE, false, 3, false, 3, 0, false, true},
        SourceCase{"adaptive_stream", ModalInferenceStrategy::ADAPTIVE, true, 2, false, 2, 0, false, true}),
    [](const auto& info) { return info.param.name; });

// A trajectory with fixed modes takes them once, not once per state: the
// same modes, source and flags as Resolve gives every state.
TEST_F(PlanarModalResolution, ResolveFixedOnceIsResolveWithTheModesHeldOnce) {
  for (const bool with_explicit : {true, false}) {
    ModalInferenceRequest request;
    request.states = States(4);
    request.command_velocities = native::RowMajorMatrixXd::Ones(4, 2);
    request.command_accelerations = native::RowMajorMatrixXd::Zero(4, 2);
    if (with_explicit) request.explicit_axis_params = kExplicit;
    service_->Reset();
    const ModalInferenceResult every = service_->Resolve(request);
    service_->Reset();
    const ModalInferenceResult once = service_->ResolveFixedOnce(request);
    ASSERT_EQ(once.axis_params.size(), 1u);
    for (const AxisModalParams& state : every.axis_params) EXPECT_EQ(once.axis_params.front(), state);
    EXPECT_EQ(once.source_state_index, every.source_state_index);
    EXPECT_EQ(once.has_source_state, every.has_source_state);
    EXPECT_FALSE(once.order_probabilities);
  }
  ModalInferenceRequest adaptive;
  adaptive.strategy = ModalInferenceStrategy::ADAPTIVE;
  adaptive.states = States(1);
  testing::ExpectInvalidArgument([&] { service_->ResolveFixedOnce(adaptive); },
                                 "ResolveFixedOnce requires a fixed request outside a stream", "strategy");
  ModalInferenceRequest stream;
  stream.stream = true;
  stream.states = States(1);
  testing::ExpectInvalidArgument([&] { service_->ResolveFixedOnce(stream); },
                                 "ResolveFixedOnce requires a fixed request outside a stream", "strategy");
}

TEST_F(PlanarModalResolution, StreamKeepsTheModesOfItsFirstRequestUntilReset) {
  ModalInferenceRequest request;
  request.stream = true;
  request.states = {{PoseOfState(1), std::nullopt}};
  const AxisModalParams first = service_->Resolve(request).axis_params.at(0);
  EXPECT_TRUE(NearModes(first, FreshModesAt(PoseOfState(1), 0.5)));

  request.states = {{PoseOfState(4), std::nullopt}};
  request.explicit_axis_params = kExplicit;
  EXPECT_TRUE(NearModes(service_->Resolve(request).axis_params.at(0), first));
  // Even explicit modes that would be refused are not looked at.
  request.explicit_axis_params = AxisModalParams{Mode(-1.0, 0.5)};
  EXPECT_TRUE(NearModes(service_->Resolve(request).axis_params.at(0), first));

  service_->Reset();
  request.explicit_axis_params = kExplicit;
  EXPECT_TRUE(NearModes(service_->Resolve(request).axis_params.at(0), kExplicit));
}

// --- Braking onset ----------------------------------------------------------

struct OnsetCase {
  std::string name;
  // One row per sample; a single column unless the case needs two.
  std::vector<std::vector<double>> velocities;
  std::vector<std::vector<double>> accelerations;
  std::size_t onset;
};

void PrintTo(const OnsetCase& c, std::ostream* os) { *os << c.name; }

native::RowMajorMatrixXd Rows(const std::vector<std::vector<double>>& rows) {
  native::RowMajorMatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.at(0).size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
    }
  }
  return m;
}

class BrakingOnset : public PlanarModalResolution, public ::testing::WithParamInterface<OnsetCase> {};

TEST_P(BrakingOnset, FixedModesAreInferredWhereTheFinalBrakingBegins) {
  const OnsetCase& c = GetParam();
  ModalInferenceRequest request;
  request.states = States(c.velocities.size());
  request.command_velocities = Rows(c.velocities);
  request.command_accelerations = Rows(c.accelerations);
  const ModalInferenceResult result = service_->Resolve(request);
  EXPECT_EQ(result.source_state_index, c.onset);
  EXPECT_TRUE(result.has_source_state);
  ASSERT_EQ(result.axis_params.size(), c.velocities.size());
  EXPECT_TRUE(NearModes(result.axis_params.back(), FreshModesAt(PoseOfState(c.onset), 0.5)));
}

// Worked by hand. t is the acceleration along the velocity, jerk its change
// from the previous sample (0 at sample 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, BrakingOnset,
    ::testing::Values(
        OnsetCase{"standing_still", {{0}, {0}, {0}}, {{1}, {-1}, {0}}, 0},
        OnsetCase{"never_braking", {{0}, {1}, {2}, {2}}, {{1}, {1}, {0}, {0}}, 0},
        // t = 1 1 1 0 −.5 −1 −1 −.4 −.1 0; run 4..8, peak at 5; largest jerk
        // in 4..5 at 4 (−0.5); the last earlier |jerk| below 0.025 is at 2.
        OnsetCase{"accelerate_cruise_brake",
                  {{0}, {1}, {2}, {3}, {3}, {2.5}, {1.5}, {0.5}, {0.1}, {0}},
                  {{1}, {1}, {1}, {0}, {-0.5}, {-1}, {-1}, {-0.4}, {-0.1}, {0}},
                  2},
        // The velocity is negative: braking is acceleration against it.
        OnsetCase{"braking_backwards",
                  {{0}, {-1}, {-2}, {-3}, {-3}, {-2.5}, {-1.5}, {-0.5}, {-0.1}, {0}},
                  {{-1}, {-1}, {-1}, {0}, {0.5}, {1}, {1}, {0.4}, {0.1}, {0}},
                  2},
        // Only the last braking run counts: 1..2 brakes, 3..4 speeds up, 5..6
        // brakes; the largest jerk is at the peak, 6, and the last sample
        // before it with a quiet jerk is 4.
        OnsetCase{"last_of_two_braking_runs",
                  {{2}, {2}, {1.5}, {1.5}, {2}, {2}, {1.5}, {0}},
                  {{0}, {-0.5}, {-0.5}, {0.5}, {0.5}, {-0.2}, {-1}, {0}},
                  4},
        // Decelerating from the first sample with the peak there: no window.
        OnsetCase{"peak_deceleration_at_sample_zero", {{3}, {2}, {1}}, {{-2}, {-1}, {-1}}, 0},
        // A run from sample 0 whose peak comes later: the jerk at 2 is the
        // largest, sample 1 (jerk 0) is before it and quiet.
        OnsetCase{"run_from_sample_zero", {{3}, {2.5}, {2}}, {{-1}, {-1}, {-2}}, 1},
        // Deceleration building gradually: t = 0 −.01 −.04 −.1 −.3 −.6 −1,
        // jerks .01 .03 .06 .2 .3 .4; 5 % of the largest is .02, first met
        // going back from the peak at sample 1.
        OnsetCase{"gradual_braking",
                  {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {0}},
                  {{0}, {-0.01}, {-0.04}, {-0.1}, {-0.3}, {-0.6}, {-1}, {0}},
                  1},
        // Deceleration barely changing inside the run: the run's start.
        OnsetCase{"flat_deceleration_gives_run_start",
                  {{1}, {1}, {1}, {1}},
                  {{0}, {-0.5e-9}, {-1.2e-9}, {-1.5e-9}},
                  2},
        // Accelerating perpendicular to the motion is turning, not braking.
        OnsetCase{"turning_at_constant_speed", {{1, 0}, {0.7, 0.7}, {0, 1}}, {{0, 1}, {-0.7, 0.7}, {-1, 0}}, 0},
        // Two joints: t = v·a/|v| with |v| = 5 at every moving sample.
        OnsetCase{"two_joints",
                  {{3, 4}, {3, 4}, {3, 4}, {3, 4}, {0, 0}},
                  {{0, 0}, {0, 0}, {-0.3, -0.4}, {-0.6, -0.8}, {0, 0}},
                  1},
        // Non-finite entries: NaN speeds never move, so the braking is the
        // one before them.
        OnsetCase{"nan_samples_are_not_motion",
                  {{2}, {2}, {1}, {NAN}},
                  {{0}, {0}, {-1}, {-1}},
                  1}),
    [](const auto& info) { return info.param.name; });

// --- Refusals ----------------------------------------------------------------

struct ResolveRefusal {
  std::string name;
  std::function<void(ModalInferenceRequest&)> change;
  ExpectedNativeError error;
  bool without_model = false;
};

void PrintTo(const ResolveRefusal& c, std::ostream* os) { *os << c.name; }

class ResolveRefusals : public PlanarModalResolution, public ::testing::WithParamInterface<ResolveRefusal> {};

TEST_P(ResolveRefusals, NameTheRuleBroken) {
  ModalInferenceRequest request;
  request.states = States(3);
  request.command_velocities = native::RowMajorMatrixXd::Ones(3, 2);
  request.command_accelerations = native::RowMajorMatrixXd::Zero(3, 2);
  GetParam().change(request);
  ModalInferenceService without_model(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  ModalInferenceService& service = GetParam().without_model ? without_model : *service_;
  ExpectNativeError([&] { service.Resolve(request); }, GetParam().error);
}

const ExpectedNativeError kNoStates{ErrorCode::InvalidArgument, "states must not be empty", "states", {}};
const ExpectedNativeError kNoModel{ErrorCode::InvalidArgument, "model resources are required for inference", {}, {}};
const ExpectedNativeError kDerivatives{
    ErrorCode::InvalidShape, "trajectory derivatives must align with states", {}, {}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveRefusals,
    ::testing::Values(
        ResolveRefusal{"no_states", [](auto& r) { r.states.clear(); }, kNoStates},
        ResolveRefusal{"adaptive_no_states",
                       [](auto& r) {
                         r.strategy = ModalInferenceStrategy::ADAPTIVE;
                         r.states.clear();
                       },
                       kNoStates},
        ResolveRefusal{"adaptive_with_explicit",
                       [](auto& r) {
                         r.strategy = ModalInferenceStrategy::ADAPTIVE;
                         r.explicit_axis_params = kExplicit;
                       },
                       {ErrorCode::InvalidArgument, "fixed modal parameters cannot be combined with adaptive inference",
                        {}, {}}},
        ResolveRefusal{"stream_two_states", [](auto& r) { r.stream = true; },
                       {ErrorCode::InvalidShape, "stream modal requests require exactly one state", {}, {}}},
        ResolveRefusal{"explicit_without_derivatives",
                       [](auto& r) {
                         r.explicit_axis_params = kExplicit;
                         r.command_velocities.reset();
                       },
                       kDerivatives},
        ResolveRefusal{"accelerations_misaligned",
                       [](auto& r) { r.command_accelerations = native::RowMajorMatrixXd::Zero(2, 2); }, kDerivatives},
        ResolveRefusal{"explicit_count",
                       [](auto& r) { r.explicit_axis_params = AxisModalParams{Mode(10, 0.1)}; },
                       {ErrorCode::InvalidShape, "fixed modal parameters length must match num_axes", {}, {}}},
        ResolveRefusal{"explicit_invalid",
                       [](auto& r) { r.explicit_axis_params = AxisModalParams{Mode(10, 0.1), Mode(10, 0.0)}; },
                       {ErrorCode::InvalidArgument, "fixed modal parameters must contain valid rows", {}, {}}},
        ResolveRefusal{"adaptive_without_model", [](auto& r) { r.strategy = ModalInferenceStrategy::ADAPTIVE; },
                       kNoModel, true},
        ResolveRefusal{"fixed_inferred_without_model", [](auto&) {}, kNoModel, true},
        ResolveRefusal{"feature_errors_pass_through",
                       [](auto& r) {
                         r.strategy = ModalInferenceStrategy::ADAPTIVE;
                         r.states[2].joint_angles = Eigen::VectorXd::Zero(3);
                       },
                       {ErrorCode::InvalidShape, "state joint_angles length mismatch", "state.joint_angles", {}}}),
    [](const auto& info) { return info.param.name; });

TEST(ModalInferenceServiceWithoutModel, ResolvesExplicitModes) {
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  ModalInferenceRequest request;
  request.states = States(2);
  request.command_velocities = native::RowMajorMatrixXd::Zero(2, 2);
  request.command_accelerations = native::RowMajorMatrixXd::Zero(2, 2);
  request.explicit_axis_params = kExplicit;
  EXPECT_TRUE(NearModes(service.Resolve(request).fixed_axis_params().value(), kExplicit));
  request.stream = true;
  request.states.resize(1);
  EXPECT_TRUE(NearModes(service.Resolve(request).axis_params.at(0), kExplicit));
}

TEST_F(PlanarModalResolution, ResourcesMustServeTheSameAxisCount) {
  ExpectNativeError(
      [&] {
        ModalInferenceService(*features_, *bundle_.bundle, model_workspace_, 3, 0.5, SharedImpulsePolicy::PER_AXIS);
      },
      {ErrorCode::InvalidShape, "modal resources must match num_axes", "num_axes", {}});
  EXPECT_TRUE(service_->has_model_resources());
}

}  // namespace
}  // namespace vantrel::control::runtime
