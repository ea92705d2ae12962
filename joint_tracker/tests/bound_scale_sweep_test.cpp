// Command bounds from twice the move to a million times it: every window of
// a plainly feasible trajectory is solved, and the commands are those of an
// independent solve of the same window QPs.

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "test_support.h"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"
#include "vantrel/joint_tracker/detail/reduced_input_basis.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"

namespace vantrel::joint_tracker {
namespace {

using testing::Mode;
using testing::Model;
using testing::ToEigen;
using testing::TransferFunction;

constexpr double kDt = 0.01;
constexpr double kMove = 1.89;

// Accelerate for 0.3 s, cruise, decelerate over 0.3 s, then hold: 3 s.
std::vector<std::vector<double>> Cruise() {
  constexpr int kSamples = 300;
  std::vector<double> speed(kSamples);
  for (int k = 0; k < kSamples; ++k) {
    const double t = k * kDt;
    speed[static_cast<std::size_t>(k)] = t < 0.3 ? t / 0.3 : t < 1.5 ? 1.0 : t < 1.8 ? (1.8 - t) / 0.3 : 0.0;
  }
  std::vector<std::vector<double>> rows(kSamples);
  double position = 0.0;
  for (int k = 0; k < kSamples; ++k) {
    position += speed[static_cast<std::size_t>(k)] * kDt;
    rows[static_cast<std::size_t>(k)] = {position};
  }
  for (auto& row : rows) row[0] *= kMove / position;
  return rows;
}

// The window QP from its definition, by a dense KKT solve:
//   minimise ½‖L·z + e‖² + ½·lam_u·‖B·z − w‖² + ½·lam_c·‖z‖²  [s.t. B₀·z = 0],
// L = G·B, B = I and lam_c = 0 without a basis. It ignores the command
// bounds; the caller checks that the optimum keeps clear of them.
Eigen::VectorXd DenseWindowOptimum(const Eigen::MatrixXd& g, const Eigen::MatrixXd& b, double lam_u, double lam_c,
                                   const Eigen::VectorXd& e, const Eigen::VectorXd& w, bool pinned) {
  const Eigen::Index n = g.rows();
  const Eigen::Index r = b.cols();
  Eigen::MatrixXd stacked(2 * n + r, r);
  stacked << g * b, std::sqrt(lam_u) * b, std::sqrt(lam_c) * Eigen::MatrixXd::Identity(r, r);
  Eigen::VectorXd target(2 * n + r);
  target << -e, std::sqrt(lam_u) * w, Eigen::VectorXd::Zero(r);
  const Eigen::Index rows = pinned ? r + 1 : r;
  Eigen::MatrixXd kkt = Eigen::MatrixXd::Zero(rows, rows);
  kkt.topLeftCorner(r, r) = stacked.transpose() * stacked;
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(rows);
  rhs.head(r) = stacked.transpose() * target;
  if (pinned) {
    kkt.block(r, 0, 1, r) = b.row(0);
    kkt.block(0, r, r, 1) = b.row(0).transpose();
  }
  return b * kkt.partialPivLu().solve(rhs).head(r);
}

struct SweepCase {
  const char* controller;
  TransferFunction tf;
  const char* basis_mode;
  double input_bound_scale;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.controller << ", " << c.basis_mode << ", input_bound_scale " << c.input_bound_scale;
}

class BoundScaleSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(BoundScaleSweep, EveryWindowIsSolvedAsADenseSolveSolvesIt) {
  const SweepCase& c = GetParam();
  JointTrackerOptimizerOptions options;
  options.basis_mode = c.basis_mode;
  options.input_bound_scale = c.input_bound_scale;
  const JointTrajectory reference = JointTrajectory::FromPositions(Cruise(), kDt);
  detail::FullTrajectoryOptimizationResult result;
  ASSERT_NO_THROW(result = detail::OptimizeFullTrajectory(reference, {Model(0, c.tf)}, options, kDt));
  const detail::AxisOptimizationSummary& axis = result.axes[0];

  // The receding-horizon loop again, every window solved densely.
  const auto model =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction(c.tf.numerator, c.tf.denominator), kDt);
  const auto [free_response, forced_response] = detail::BuildPredictionMatrices(model, axis.horizon_samples);
  const detail::ReducedInputBasis basis = detail::BuildReducedInputBasis(forced_response, options);
  const Eigen::Index n = axis.horizon_samples;
  const Eigen::MatrixXd g = ToEigen(forced_response);
  const Eigen::MatrixXd b = basis.reduced ? ToEigen(basis.basis) : Eigen::MatrixXd::Identity(n, n);
  const double lam_c = basis.reduced ? options.basis_lam_c : 0.0;
  const Eigen::MatrixXd a = ToEigen(model.A);
  const Eigen::VectorXd input = ToEigen(model.B);
  const auto count = static_cast<Eigen::Index>(reference.sample_count());
  Eigen::VectorXd x = Eigen::VectorXd::Zero(a.rows());
  Eigen::VectorXd expected(count);
  for (Eigen::Index start = 0; start < count; start += axis.apply_samples) {
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) w[i] = reference.samples()[std::min(start + i, count - 1)].positions_rad[0];
    const Eigen::VectorXd e = ToEigen(free_response) * x - w;
    const Eigen::VectorXd u = DenseWindowOptimum(g, b, options.lam_u, lam_c, e, w, start == 0);
    ASSERT_LT(u.cwiseAbs().maxCoeff(), axis.input_bound) << "a bound is active: the dense solve does not apply";
    for (Eigen::Index i = 0; i < axis.apply_samples && start + i < count; ++i) {
      expected[start + i] = u[i];
      x = a * x + input * u[i];
    }
  }
  for (Eigen::Index k = 0; k < count; ++k) {
    ASSERT_NEAR(result.trajectory.samples()[static_cast<std::size_t>(k)].positions_rad[0], expected[k], 1e-7)
        << "sample " << k;
  }
}

// The controllers: the one whose cruise at a bound scale of 1000 first
// failed, a slow one and a fast one; all of unit DC gain.
std::vector<SweepCase> Cases() {
  const std::pair<const char*, TransferFunction> controllers[] = {
      {"lightly_damped_8hz", {{2526.6}, {1.0, 15.08, 2526.6}}},
      {"slow_2hz", Mode(2.0, 0.7)},
      {"fast_15hz", Mode(15.0, 0.7)},
  };
  std::vector<SweepCase> cases;
  for (const auto& [name, tf] : controllers) {
    for (const char* basis_mode : {"identity", "truncated_svd"}) {
      for (double scale : {2.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6}) cases.push_back({name, tf, basis_mode, scale});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ControllersBasesAndScales, BoundScaleSweep, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                           return std::string(info.param.controller) + "_" + info.param.basis_mode + "_" +
                                  std::to_string(static_cast<long long>(info.param.input_bound_scale));
                         });

}  // namespace
}  // namespace vantrel::joint_tracker
