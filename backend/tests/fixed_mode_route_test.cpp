// Fixed modes are resolved once and shaped as one set for every sample;
// adaptive modes go sample by sample. Given the same modes at every sample
// (a bundle that predicts constant modes), both routes must give the same
// bits, the same effective modes and the same shaping counts under every
// impulse policy, also once the shared-row latch has clamped a row and when
// a second request continues the first.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using runtime::SharedImpulsePolicy;

constexpr double kDt = 0.004;

// Axis 0 and axis 2 sit below the operational band of shared impulses, so
// AXIS0 and MAX_DELAY_AXIS clamp and freeze their shared row, and
// COMBINE_ALL_MODES leaves them out.
const std::vector<double> kFrequencies = {10.0, 30.0, 8.0, 50.0, 60.0, 70.0};

RowMajorMatrixXd Move(double from, double to) {
  const Eigen::VectorXd home = fixtures::Ur5Home();
  return fixtures::QuinticMove(home + Eigen::VectorXd::Constant(6, from), home + Eigen::VectorXd::Constant(6, to), 0.3,
                               kDt, 0.02, 0.02);
}

BackendConfiguration Configuration(const fixtures::ConstantModeBundle& bundle, SharedImpulsePolicy policy) {
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt, bundle.path());
  configuration.shared_impulse_policy = policy;
  configuration.shared_impulse_shapes_all_joints = policy != SharedImpulsePolicy::PER_AXIS;
  return configuration;
}

ProcessTrajectoryRequest Request(RowMajorMatrixXd positions, ModalInferenceStrategy strategy,
                                 const std::optional<std::vector<runtime::ModalParameterMatrix>>& modes) {
  ProcessTrajectoryRequest request;
  request.position_rad = std::move(positions);
  request.residual_shaping_strategy.reset();
  request.modal_inference_strategy = strategy;
  request.fixed_modal_params_by_axis = modes;
  request.reset_on_discontinuity = false;
  return request;
}

void ExpectSameBits(const RowMajorMatrixXd& fixed, const RowMajorMatrixXd& adaptive, const char* what) {
  ASSERT_EQ(fixed.rows(), adaptive.rows()) << what;
  ASSERT_EQ(fixed.cols(), adaptive.cols()) << what;
  EXPECT_EQ(0, std::memcmp(fixed.data(), adaptive.data(), sizeof(double) * static_cast<std::size_t>(fixed.size())))
      << what;
}

class FixedModeRoute : public ::testing::TestWithParam<SharedImpulsePolicy> {};

TEST_P(FixedModeRoute, GivesTheBitsOfThePerSampleRouteWithTheSameModes) {
  const fixtures::ConstantModeBundle bundle(6, kFrequencies);
  // The modes the bundle gives every axis, as the adaptive route sees them.
  ShaperCore probe(Configuration(bundle, SharedImpulsePolicy::PER_AXIS));
  probe.ProcessTrajectory(Request(Move(0.0, 0.2), ModalInferenceStrategy::ADAPTIVE, std::nullopt));
  const auto per_sample = probe.LastEffectiveModalParamsSequence();
  const std::vector<runtime::ModalParameterMatrix> modes = per_sample.front();
  for (const auto& row : per_sample) ASSERT_EQ(row, modes) << "the bundle must predict constant modes";

  ShaperCore fixed(Configuration(bundle, GetParam()));
  ShaperCore adaptive(Configuration(bundle, GetParam()));
  // The second move continues the first: the latch and the shapers' history
  // carry over.
  for (const RowMajorMatrixXd& move : {Move(0.0, 0.2), Move(0.2, -0.1)}) {
    const native::ShapedTrajectory a = fixed.ProcessTrajectory(Request(move, ModalInferenceStrategy::FIXED, modes));
    const native::ShapedTrajectory b =
        adaptive.ProcessTrajectory(Request(move, ModalInferenceStrategy::ADAPTIVE, std::nullopt));
    ExpectSameBits(a.positions, b.positions, "positions");
    ExpectSameBits(a.velocities, b.velocities, "velocities");
    ExpectSameBits(a.accelerations, b.accelerations, "accelerations");
    ASSERT_EQ(a.time.size(), b.time.size());
    EXPECT_TRUE(a.time == b.time);

    EXPECT_EQ(fixed.LastEffectiveModalParamsSequence(), adaptive.LastEffectiveModalParamsSequence());
    EXPECT_EQ(fixed.LastEffectiveModalParamsSequence().size(), static_cast<std::size_t>(move.rows()));
    EXPECT_EQ(fixed.LastEffectiveModalParamsByAxis(), adaptive.LastEffectiveModalParamsByAxis());
    fixtures::ExpectSameShapingCounts(fixed.ShapingDiagnostics(), adaptive.ShapingDiagnostics());
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, FixedModeRoute,
                         ::testing::Values(SharedImpulsePolicy::PER_AXIS, SharedImpulsePolicy::AXIS0,
                                           SharedImpulsePolicy::MAX_DELAY_AXIS,
                                           SharedImpulsePolicy::COMBINE_ALL_MODES),
                         [](const ::testing::TestParamInfo<SharedImpulsePolicy>& info) {
                           return std::string(runtime::ToString(info.param));
                         });

}  // namespace
}  // namespace vantrel::control::shaper::backend
