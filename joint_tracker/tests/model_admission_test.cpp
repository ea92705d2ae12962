// Which controller models the tracker takes: a loaded model must be one the
// optimisers can realise, small enough to compute with, stable, and settled
// within the impulse-horizon limit at the period it is used at. Every
// refusal names the file and the axis.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "test_support.h"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/joint_tracker/joint_tracker.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::joint_tracker {
namespace {

using testing::TransferFunction;
using vantrel::testing::ExpectStdError;
using vantrel::testing::TemporaryDirectory;

std::string ArtifactOf(const TemporaryDirectory& dir) { return (dir.path() / "joint_controller_models.json").string(); }

// The coefficients of ∏(s − rᵢ), highest power first.
std::vector<double> FromRoots(const std::vector<std::complex<double>>& roots) {
  std::vector<std::complex<double>> poly{1.0};
  for (const std::complex<double>& root : roots) {
    std::vector<std::complex<double>> next(poly.size() + 1, 0.0);
    for (std::size_t i = 0; i < poly.size(); ++i) {
      next[i] += poly[i];
      next[i + 1] -= root * poly[i];
    }
    poly = std::move(next);
  }
  std::vector<double> real;
  for (const auto& c : poly) real.push_back(c.real());
  return real;
}

struct Unusable {
  const char* name;
  TransferFunction tf;
  std::string message;  // before " (in <artifact>, axis 1)"
};

std::ostream& operator<<(std::ostream& out, const Unusable& c) { return out << c.name; }

class UnusableModel : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableModel, IsRefusedAtLoadNamingTheFileAndTheAxis) {
  TemporaryDirectory dir;
  testing::WriteBundle(dir.path(), {testing::Mode(5.0, 0.7), GetParam().tf, testing::Lag(0.05)});
  ExpectStdError<std::runtime_error>(
      [&] { detail::LoadJointControllerRuntimeModels(dir.path(), {0, 1, 2}, true); },
      GetParam().message + " (in " + ArtifactOf(dir) + ", axis 1)");
}

const char* const kUnstable =
    "Transfer function must be asymptotically stable: every root of the denominator must have a negative real part.";

std::vector<double> Ones(std::size_t count) { return std::vector<double>(count, 1.0); }

INSTANTIATE_TEST_SUITE_P(
    Models, UnusableModel,
    ::testing::Values(
        Unusable{"RealUnstablePole", {{1.0}, {1.0, 90.5, -1.0}}, kUnstable},
        Unusable{"Undamped", {{2500.0}, {1.0, 0.0, 2500.0}}, kUnstable},
        Unusable{"Integrator", {{1.0}, {1.0, 0.0}}, kUnstable},
        Unusable{"NegativeDamping", {{2500.0}, {1.0, -2.0, 2500.0}}, kUnstable},
        // Every coefficient positive, yet a pair of roots in the right half-plane.
        Unusable{"ThirdOrderFailingRouth", {{2.0}, {1.0, 1.0, 1.0, 2.0}}, kUnstable},
        Unusable{"OrderSeventeen", {{1.0}, FromRoots(std::vector<std::complex<double>>(17, -3.0))},
                 "Transfer function denominator order must not exceed 16, got 17."},
        Unusable{"OrderTwoThousand", {{1.0}, Ones(2001)},
                 "Transfer function denominator order must not exceed 16, got 2000."},
        Unusable{"NumeratorAboveDenominator", {{1.0, 1.0, 1.0, 1.0}, {1.0, 2.0, 1.0}},
                 "Transfer function numerator degree must not exceed denominator degree."},
        Unusable{"LeadingZero", {{1.0}, {0.0, 1.0, 1.0}},
                 "Transfer function denominator leading coefficient must be nonzero."},
        Unusable{"OrderZero", {{1.0}, {5.0}}, "Transfer function denominator must have at least order one."},
        Unusable{"TinyLeadingCoefficient", {{1.0}, {1e-320, 1.0, 1.0}},
                 "Transfer function coefficients must be finite after normalization by the leading denominator "
                 "coefficient."}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

TEST(ModelAdmission, TakesStableModelsUpToTheOrderLimit) {
  TemporaryDirectory dir;
  const TransferFunction order_sixteen{{1.0}, FromRoots(std::vector<std::complex<double>>(16, -40.0))};
  testing::WriteBundle(dir.path(), {order_sixteen, {{1.0}, {1.0, 3.0, 3.0, 1.0}}});
  EXPECT_EQ(detail::LoadJointControllerRuntimeModels(dir.path(), {0, 1}, true).size(), 2u);
}

// Against the roots themselves: random polynomials built from known roots,
// half of them with a real root or a pair of roots moved to the right
// half-plane. (Roots exactly on the imaginary axis do not survive the
// rounding of the product; the table above has them exact.)
TEST(ModelAdmission, HurwitzTestAgreesWithTheRootsOfSeededPolynomials) {
  std::mt19937 random(20260315);
  std::uniform_real_distribution<double> part(0.05, 30.0);
  std::uniform_int_distribution<int> pairs(0, 4);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<std::complex<double>> roots;
    const int pair_count = pairs(random);
    for (int p = 0; p < pair_count; ++p) {
      const std::complex<double> root(-part(random), part(random));
      roots.push_back(root);
      roots.push_back(std::conj(root));
    }
    roots.push_back(-part(random));
    const int fault = trial % 4;  // 0, 1: stable; 2: a real root, 3: a pair in the right half-plane
    if (fault == 2) roots.back() = part(random);
    if (fault == 3) {
      const std::complex<double> root(part(random), part(random));
      roots.push_back(root);
      roots.push_back(std::conj(root));
    }
    const std::vector<double> coefficients = FromRoots(roots);
    EXPECT_EQ(detail::IsHurwitzStable(coefficients), fault < 2) << "trial " << trial;
  }
}

// ζ = 0.05 at 2 Hz: its impulse response dies out within about 1,800
// samples of 10 ms, 360 of 50 ms.
const TransferFunction kLightlyDamped = testing::Mode(2.0, 0.05);

int HorizonAt(const TransferFunction& tf, double sample_time_s) {
  const JointTrackerOptimizerOptions options;
  return detail::EstimateImpulseHorizon(detail::RealizeTransferFunction(tf.numerator, tf.denominator), sample_time_s,
                                        options.moving_avg_window_samples, options.zero_tol_ratio,
                                        options.settle_consecutive_samples, options.max_impulse_samples);
}

// The refusal of kLightlyDamped, axis 1 of `artifact`, at 10 ms.
std::string HorizonRefusal(const std::string& artifact) {
  return "Transfer function impulse horizon must not exceed 800 samples, got " +
         std::to_string(HorizonAt(kLightlyDamped, 0.01)) + " at sample_time_s 0.01. (in " + artifact + ", axis 1)";
}

TEST(ModelAdmission, ALoadWithAPeriodRefusesAHorizonBeyondTheLimitAndKeepsTheTracker) {
  TemporaryDirectory good;
  TemporaryDirectory slow;
  testing::WriteBundle(good.path(), {testing::Lag(0.05), testing::Mode(6.0, 0.7)});
  testing::WriteBundle(slow.path(), {testing::Lag(0.05), kLightlyDamped});
  ASSERT_GT(HorizonAt(kLightlyDamped, 0.01), kMaxImpulseHorizonSamples);
  JointTracker tracker(testing::Config(2, 0.01));
  tracker.LoadModels(good.path().string());
  ExpectStdError<std::runtime_error>([&] { tracker.LoadModels(slow.path().string()); },
                                     HorizonRefusal(ArtifactOf(slow)));
  EXPECT_EQ(tracker.config().model_directory, good.path().string());
  EXPECT_TRUE(tracker.has_loaded_models());
}

// Loaded before its period was known, the model is refused by the call that
// would build its windows, with the same words.
TEST(ModelAdmission, ACallRefusesTheHorizonWhenTheLoadCouldNotCheckIt) {
  TemporaryDirectory slow;
  testing::WriteBundle(slow.path(), {testing::Lag(0.05), kLightlyDamped});
  JointTracker tracker(testing::Config(2, 0.0));
  tracker.LoadModels(slow.path().string());
  tracker.config().sample_time_s = 0.01;
  const JointTrajectory reference = JointTrajectory::FromPositions({{0.0, 0.0}, {0.1, 0.1}, {0.2, 0.2}}, 0.01);
  ExpectStdError<std::runtime_error>([&] { tracker.OptimizeTrajectory(reference); },
                                     HorizonRefusal(ArtifactOf(slow)));
}

TEST(ModelAdmission, TheSameModelAtACoarserPeriodStaysWithinTheLimit) {
  TemporaryDirectory slow;
  testing::WriteBundle(slow.path(), {testing::Lag(0.05), kLightlyDamped});
  JointTracker tracker(testing::Config(2, 0.05));
  EXPECT_NO_THROW(tracker.LoadModels(slow.path().string()));
  std::vector<std::vector<double>> rows;
  for (int k = 0; k < 60; ++k) rows.push_back({0.01 * k, -0.01 * k});
  const auto result = detail::OptimizeFullTrajectory(JointTrajectory::FromPositions(rows, 0.05),
                                                     {testing::Model(1, kLightlyDamped)}, {}, 0.05);
  EXPECT_EQ(result.axes[1].impulse_horizon_samples, HorizonAt(kLightlyDamped, 0.05));
  EXPECT_LE(result.axes[1].impulse_horizon_samples, kMaxImpulseHorizonSamples);
}

}  // namespace
}  // namespace vantrel::joint_tracker
