// End to end on the UR5 of example-robot-data with the synthetic six-axis
// bundle of examples/: a rest-to-rest move becomes robot states, features,
// inferred modes inside the band the bundle documents, and ZVD impulses that
// cancel those modes; per axis and with one shared impulse.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <utility>
#include <vector>

#include "modal_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"

namespace vantrel::control::runtime {
namespace {

using control::shaper::ModalInferenceStrategy;

constexpr double kSampleTimeS = 0.002;
constexpr int kSamples = 1001;  // 2 s
constexpr int kAxes = 6;

// A quintic rest-to-rest move in joint space.
struct Move {
  std::vector<RobotState> states;
  native::RowMajorMatrixXd positions{kSamples, kAxes};
  native::RowMajorMatrixXd velocities{kSamples, kAxes};
  native::RowMajorMatrixXd accelerations{kSamples, kAxes};
};

Move QuinticMove() {
  Eigen::VectorXd start(kAxes);
  Eigen::VectorXd end(kAxes);
  start << 0.0, -1.9, 1.9, -1.6, -1.57, 0.0;
  end << 1.2, -1.1, 1.3, -1.2, -1.2, 0.8;
  const double duration_s = (kSamples - 1) * kSampleTimeS;
  Move move;
  for (int i = 0; i < kSamples; ++i) {
    const double tau = i * kSampleTimeS / duration_s;
    const double s = tau * tau * tau * (10.0 - 15.0 * tau + 6.0 * tau * tau);
    const double ds = 30.0 * tau * tau * (1.0 - tau) * (1.0 - tau) / duration_s;
    const double dds = 60.0 * tau * (1.0 - tau) * (1.0 - 2.0 * tau) / (duration_s * duration_s);
    const Eigen::VectorXd q = start + s * (end - start);
    move.positions.row(i) = q.transpose();
    move.velocities.row(i) = ds * (end - start).transpose();
    move.accelerations.row(i) = dds * (end - start).transpose();
    move.states.push_back({q, std::nullopt});
  }
  return move;
}

// The bands examples/shaper_bundle_6axis/README.md documents for a
// UR5-class arm: first-mode frequency per axis (Hz) and damping ratios.
constexpr double kFirstModeMinHz[kAxes] = {1.25, 1.5, 2.0, 3.0, 3.75, 4.5};
constexpr double kFirstModeMaxHz[kAxes] = {3.1, 3.75, 5.0, 7.5, 9.4, 11.25};

// Residual vibration of a mode (ω, ζ) after the impulse sequence, relative
// to a single unit impulse: |Σ A_k e^{(ζω + iω_d) t_k}| with the newest tap
// at t = 0 and tap k at t_k = −k·T.
double ResidualVibration(const Eigen::VectorXd& taps, double frequency_rad_s, double damping) {
  const double damped = frequency_rad_s * std::sqrt(1.0 - damping * damping);
  std::complex<double> sum = 0.0;
  for (Eigen::Index k = 0; k < taps.size(); ++k) {
    const double t = -static_cast<double>(k) * kSampleTimeS;
    sum += taps[k] * std::exp(std::complex<double>(damping * frequency_rad_s * t, damped * t));
  }
  return std::abs(sum);
}

class Ur5ModalPipeline : public ::testing::Test {
 protected:
  std::unique_ptr<ModalInferenceService> MakeService(SharedImpulsePolicy policy) {
    auto service = std::make_unique<ModalInferenceService>(*features_, bundle_, model_workspace_, kAxes, 0.5, policy);
    service->SetDelayEvaluator([this](const ModalParameterMatrix& params) {
      return static_cast<std::size_t>(delay_probe_.ComputeZvdShaper(params).delay_samples);
    });
    return service;
  }

  // Modes inferred for every state of the move.
  static ModalInferenceResult Adaptive(ModalInferenceService& service, std::vector<RobotState> states) {
    ModalInferenceRequest request;
    request.strategy = ModalInferenceStrategy::ADAPTIVE;
    request.states = std::move(states);
    return service.Resolve(request);
  }

  testing::LoadedRobot robot_ = testing::LoadedRobot::Ur5();
  control::model::ModelBundle bundle_ = control::model::ModelBundle::Load(testing::ExampleBundleDirectory());
  control::model::ModelWorkspace model_workspace_{bundle_};
  std::unique_ptr<ModalFeatureService> features_ = std::make_unique<ModalFeatureService>(
      testing::ExampleBundleDirectory(), bundle_, *robot_.dynamics, *robot_.workspace, kAxes, kAxes, 0.0, 0.089159,
      Eigen::VectorXd::Zero(1));
  ImpulseShaper delay_probe_{kSampleTimeS};
  Move move_ = QuinticMove();
};

TEST_F(Ur5ModalPipeline, AdaptiveModesStayInTheBundlesBandAndTheirImpulsesCancelThem) {
  const ModalInferenceResult result = Adaptive(*MakeService(SharedImpulsePolicy::PER_AXIS), move_.states);
  ASSERT_EQ(result.axis_params.size(), static_cast<std::size_t>(kSamples));
  ASSERT_TRUE(result.order_probabilities.has_value());

  for (int s = 0; s < kSamples; ++s) {
    for (int a = 0; a < kAxes; ++a) {
      const ModalParameterMatrix& modes = result.axis_params[s][a];
      ASSERT_TRUE(ModalInferenceService::ModalParamsAreValid(modes));
      const double first_hz = modes(0, 0) / (2.0 * M_PI);
      EXPECT_GE(first_hz, kFirstModeMinHz[a]) << "sample " << s << " axis " << a;
      EXPECT_LE(first_hz, kFirstModeMaxHz[a]) << "sample " << s << " axis " << a;
      EXPECT_GE(modes(0, 1), 0.035) << "sample " << s << " axis " << a;
      EXPECT_LE(modes(0, 1), 0.046) << "sample " << s << " axis " << a;
      if (modes.rows() == 2) {
        EXPECT_GE(modes(1, 1), 0.025) << "sample " << s << " axis " << a;
        EXPECT_LE(modes(1, 1), 0.034) << "sample " << s << " axis " << a;
        if (a == 0) {
          EXPECT_GE(modes(1, 0) / modes(0, 0), 2.3) << "sample " << s;
          EXPECT_LE(modes(1, 0) / modes(0, 0), 2.6) << "sample " << s;
        }
      }

      const ZvdImpulse impulse = delay_probe_.ComputeZvdShaper(modes);
      EXPECT_NEAR(impulse.impulse.sum(), 1.0, 1e-12);
      for (Eigen::Index m = 0; m < modes.rows(); ++m) {
        // Exact in continuous time; splitting each impulse between two
        // samples leaves a little.
        EXPECT_LT(ResidualVibration(impulse.impulse, modes(m, 0), modes(m, 1)), 0.02)
            << "sample " << s << " axis " << a << " mode " << m;
      }
    }
  }
}

TEST_F(Ur5ModalPipeline, FixedModesAreTheAdaptiveModesAtTheBrakingOnset) {
  ModalInferenceRequest request;
  request.states = move_.states;
  request.command_velocities = move_.velocities;
  request.command_accelerations = move_.accelerations;
  const ModalInferenceResult fixed = MakeService(SharedImpulsePolicy::PER_AXIS)->Resolve(request);
  // A quintic's acceleration is proportional to τ(1 − τ)(1 − 2τ): it brakes
  // from the midpoint on, where the acceleration falls fastest, and it has
  // been falling since its peak at τ = 1/2 − √3/6 ≈ 0.211. The onset is
  // where that fall starts, when its rate is still below 5 % of the
  // midpoint's: |1 − 6τ + 6τ²| < 0.025 up to τ ≈ 0.2186.
  const double onset_tau = static_cast<double>(fixed.source_state_index) / (kSamples - 1);
  EXPECT_GE(onset_tau, 0.5 - std::sqrt(3.0) / 6.0);
  EXPECT_LE(onset_tau, 0.2186 + 1.0 / (kSamples - 1));

  const ModalInferenceResult at_onset =
      Adaptive(*MakeService(SharedImpulsePolicy::PER_AXIS), {move_.states[fixed.source_state_index]});
  const AxisModalParams modes = fixed.fixed_axis_params().value();
  for (int a = 0; a < kAxes; ++a) EXPECT_EQ(modes[a], at_onset.axis_params[0][a]) << "axis " << a;
}

TEST_F(Ur5ModalPipeline, SharedImpulseOfTheSlowestAxisShapesTheMoveToItsEnd) {
  auto service = MakeService(SharedImpulsePolicy::MAX_DELAY_AXIS);
  const ModalInferenceResult result = Adaptive(*service, move_.states);

  std::vector<ModalParameterMatrix> shared_by_sample;
  for (int s = 0; s < kSamples; ++s) {
    const AxisModalParams shared = service->SharedParamsForAxes(result.axis_params[s]);
    ASSERT_EQ(shared.size(), static_cast<std::size_t>(kAxes));
    shared_by_sample.push_back(shared[0]);
  }

  // The longest impulse of the first sample, counted by hand: a ZVD impulse
  // spans one damped period per mode, rounded up to whole samples.
  const auto delay_samples = [](const ModalParameterMatrix& modes) {
    double delay = 0.0;
    for (Eigen::Index m = 0; m < modes.rows(); ++m) {
      delay += std::ceil(2.0 * M_PI / (modes(m, 0) * std::sqrt(1.0 - modes(m, 1) * modes(m, 1)) * kSampleTimeS));
    }
    return delay;
  };
  int longest = 0;
  for (int a = 1; a < kAxes; ++a) {
    if (delay_samples(result.axis_params[0][a]) > delay_samples(result.axis_params[0][longest])) longest = a;
  }
  const auto sources = MakeService(SharedImpulsePolicy::MAX_DELAY_AXIS)
                           ->SharedParamsWithSourcesForAxes(result.axis_params[0])
                           .second;
  EXPECT_EQ(sources(0, 0), longest);
  // The bundle's damping ratios (2.5 to 4.6 %) lie below the shared band's
  // 5 %: every shared row is raised to it at the first sample and frozen
  // there, whatever the later samples predict.
  ModalParameterMatrix frozen = result.axis_params[0][longest];
  frozen.col(1).setConstant(MIN_OPERATIONAL_COMBINED_ZETA);
  for (int s = 0; s < kSamples; ++s) EXPECT_EQ(shared_by_sample[s], frozen) << "sample " << s;

  SharedAxisShaperSession session(kAxes, kSampleTimeS);
  const SharedAxisShapingResult shaped = session.ShapeTrajectory(move_.positions, shared_by_sample);
  const SharedAxisShapingResult tail = session.Finalize();
  ASSERT_GT(tail.positions.rows(), 0);
  EXPECT_TRUE(tail.positions.bottomRows(1).isApprox(move_.positions.bottomRows(1), 1e-12));
  // Shaping delays the move but never overshoots it: the taps are positive.
  for (int a = 0; a < kAxes; ++a) {
    const double low = std::min(move_.positions(0, a), move_.positions(kSamples - 1, a));
    const double high = std::max(move_.positions(0, a), move_.positions(kSamples - 1, a));
    EXPECT_GE(shaped.positions.col(a).minCoeff(), low - 1e-12);
    EXPECT_LE(shaped.positions.col(a).maxCoeff(), high + 1e-12);
  }
}

}  // namespace
}  // namespace vantrel::control::runtime
