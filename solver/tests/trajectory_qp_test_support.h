#pragma once

// Small trajectory QPs and what the tests compare their plans against,
// computed from the problem's definition rather than from the planner's
// matrices.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "dense_qp_test_support.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

namespace vantrel::util::trajopt::testing {

using Matrix = timing::JointTrajectory::Matrix;
using vantrel::testing::Vec;

/// Rest to rest for two joints on 12 samples of 0.05 s, limits absent.
inline TrajectoryQpRequest RestToRest() {
  TrajectoryQpRequest request;
  request.N = 12;
  request.dt = 0.05;
  request.q0 = Vec({0.0, 0.2});
  request.qd0 = Vec({0.0, 0.0});
  request.qdd0 = Vec({0.0, 0.0});
  request.q1 = Vec({0.6, -0.4});
  request.qd1 = Vec({0.0, 0.0});
  request.qdd1 = Vec({0.0, 0.0});
  return request;
}

/// A uniformly sampled two-joint reference of `samples` samples.
inline timing::JointTrajectory SineReference(Eigen::Index samples, double dt) {
  Matrix positions(samples, 2);
  for (Eigen::Index k = 0; k < samples; ++k) {
    const double t = dt * static_cast<double>(k);
    positions(k, 0) = 0.5 * std::sin(3.0 * t);
    positions(k, 1) = 0.2 - 0.3 * std::cos(2.0 * t);
  }
  return timing::JointTrajectory(positions, std::nullopt, std::nullopt, std::nullopt, dt);
}

/// The stacked decision vector [p; v; a] of a plan, each block sample by sample.
inline Eigen::VectorXd Stack(const timing::JointTrajectory& plan) {
  const Eigen::Index c = plan.positions.size();
  Eigen::VectorXd x(3 * c);
  x << Eigen::Map<const Eigen::VectorXd>(plan.positions.data(), c),
      Eigen::Map<const Eigen::VectorXd>(plan.velocities().data(), c),
      Eigen::Map<const Eigen::VectorXd>(plan.accelerations().data(), c);
  return x;
}

/// The request's problem in dense operator form, over x = [p; v; a]:
/// minimise ½xᵀHx + gᵀx + c0 subject to E x = e (integration and boundary
/// rows). Limit boxes are left out.
struct DenseProblem {
  Eigen::MatrixXd H;
  Eigen::VectorXd g;
  double c0 = 0.0;
  Eigen::MatrixXd E;
  Eigen::VectorXd e;

  double Objective(const Eigen::VectorXd& x) const { return 0.5 * x.dot(H * x) + g.dot(x) + c0; }
};

inline DenseProblem BuildDenseProblem(const TrajectoryQpRequest& request, Eigen::Index N, Eigen::Index n, double dt) {
  const Eigen::Index c = N * n;
  const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);
  // Operators on the sample axis, acting on stacked signals as blocks of I.
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero((N - 1) * n, c);  // x(k+1) − x(k)
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero((N - 1) * n, c);  // (x(k) + x(k+1)) / 2
  for (Eigen::Index k = 0; k + 1 < N; ++k) {
    D.block(k * n, k * n, n, n) = -I;
    D.block(k * n, (k + 1) * n, n, n) = I;
    M.block(k * n, k * n, n, 2 * n) << 0.5 * I, 0.5 * I;
  }
  Eigen::MatrixXd Sp = Eigen::MatrixXd::Zero(c, 3 * c), Sv = Sp, Sa = Sp;
  Sp.leftCols(c).setIdentity();
  Sv.middleCols(c, c).setIdentity();
  Sa.rightCols(c).setIdentity();

  DenseProblem problem;
  problem.H = Eigen::MatrixXd::Zero(3 * c, 3 * c);
  problem.g = Eigen::VectorXd::Zero(3 * c);
  if (!request.feasible_only) {
    const Eigen::MatrixXd DSa = D * Sa;
    problem.H += 2.0 * request.w_acc * Sa.transpose() * Sa + 2.0 * request.w_jerk / dt * DSa.transpose() * DSa;
    if (request.w_track != 0.0) {
      const Eigen::VectorXd ref = Eigen::Map<const Eigen::VectorXd>(request.qtraj_ref->positions.data(), c);
      problem.H += 2.0 * request.w_track * Sp.transpose() * Sp;
      problem.g -= 2.0 * request.w_track * Sp.transpose() * ref;
      problem.c0 += request.w_track * ref.squaredNorm();
    }
    for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
      problem.H += Sp.transpose() * Eigen::MatrixXd(cost.quadratic_matrix) * Sp;
      problem.g += Sp.transpose() * cost.linear_vector;
      problem.c0 += cost.constant_term;
    }
  }

  std::vector<Eigen::MatrixXd> rows = {D * Sp - dt * M * Sv, D * Sv - dt * M * Sa};
  std::vector<Eigen::VectorXd> values = {Eigen::VectorXd::Zero((N - 1) * n), Eigen::VectorXd::Zero((N - 1) * n)};
  const struct {
    const std::optional<Eigen::VectorXd>& given;
    const Eigen::MatrixXd& block;
    Eigen::Index sample;
  } boundaries[] = {{request.q0, Sp, 0},     {request.qd0, Sv, 0},     {request.qdd0, Sa, 0},
                    {request.q1, Sp, N - 1}, {request.qd1, Sv, N - 1}, {request.qdd1, Sa, N - 1}};
  for (const auto& boundary : boundaries) {
    if (!boundary.given) continue;
    rows.push_back(boundary.block.middleRows(boundary.sample * n, n));
    values.push_back(*boundary.given);
  }
  Eigen::Index m = 0;
  for (const auto& r : rows) m += r.rows();
  problem.E.resize(m, 3 * c);
  problem.e.resize(m);
  m = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    problem.E.middleRows(m, rows[i].rows()) = rows[i];
    problem.e.segment(m, rows[i].rows()) = values[i];
    m += rows[i].rows();
  }
  return problem;
}

/// The minimiser of an equality-constrained dense problem.
inline Eigen::VectorXd SolveKkt(const DenseProblem& problem) {
  return vantrel::testing::SolveEqualityQpByKkt(problem.H, problem.g, problem.E, problem.e);
}

/// The report's measured fields, recomputed from the returned trajectory and
/// the request's definitions (jerk rows from the accelerations, every box
/// row by row), not from the planner's constraint matrix.
struct Measured {
  double max_constraint_violation = 0.0;
  double l2_constraint_violation = 0.0;
  double position_limit = 0.0;
  double velocity_limit = 0.0;
  double acceleration_limit = 0.0;
  double jerk_limit = 0.0;
  double position_integration = 0.0;
  double velocity_integration = 0.0;
  double boundary = 0.0;
};

inline Measured Measure(const TrajectoryQpRequest& request, const timing::JointTrajectory& plan, double dt) {
  const Matrix& p = plan.positions;
  const Matrix& v = plan.velocities();
  const Matrix& a = plan.accelerations();
  const Eigen::Index N = p.rows();
  const Eigen::Index n = p.cols();
  Measured m;
  double sum_of_squares = 0.0;
  auto row = [&](double value, double lower, double upper) {
    const double violation = std::max({0.0, lower - value, value - upper});
    m.max_constraint_violation = std::max(m.max_constraint_violation, violation);
    sum_of_squares += violation * violation;
  };
  for (Eigen::Index k = 0; k + 1 < N; ++k) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double dp = p(k + 1, j) - p(k, j) - 0.5 * dt * (v(k, j) + v(k + 1, j));
      const double dv = v(k + 1, j) - v(k, j) - 0.5 * dt * (a(k, j) + a(k + 1, j));
      row(dp, 0.0, 0.0);
      row(dv, 0.0, 0.0);
      m.position_integration = std::max(m.position_integration, std::abs(dp));
      m.velocity_integration = std::max(m.velocity_integration, std::abs(dv));
    }
  }
  const struct {
    const std::optional<Eigen::VectorXd>& given;
    const Matrix& values;
    Eigen::Index sample;
  } boundaries[] = {{request.q0, p, 0},     {request.qd0, v, 0},     {request.qdd0, a, 0},
                    {request.q1, p, N - 1}, {request.qd1, v, N - 1}, {request.qdd1, a, N - 1}};
  for (const auto& boundary : boundaries) {
    if (!boundary.given) continue;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double value = boundary.values(boundary.sample, j);
      row(value, (*boundary.given)[j], (*boundary.given)[j]);
      m.boundary = std::max(m.boundary, std::abs(value - (*boundary.given)[j]));
    }
  }
  // Jerk rows exist between samples only; the jerk limit field reads the
  // returned jerks, whose last row repeats the one before it.
  const Matrix jerk_rows = (a.bottomRows(N - 1) - a.topRows(N - 1)) / dt;
  const struct {
    const std::optional<timing::JointStateBox>& box;
    const Matrix& rows;
    const Matrix& returned;
    double& field;
  } boxes[] = {{request.limits.q, p, p, m.position_limit},
               {request.limits.qd, v, v, m.velocity_limit},
               {request.limits.qdd, a, a, m.acceleration_limit},
               {request.limits.qddd, jerk_rows, plan.jerks(), m.jerk_limit}};
  for (const auto& entry : boxes) {
    if (!entry.box) continue;
    for (Eigen::Index k = 0; k < entry.rows.rows(); ++k) {
      for (Eigen::Index j = 0; j < n; ++j) row(entry.rows(k, j), entry.box->lower[j], entry.box->upper[j]);
    }
    for (Eigen::Index k = 0; k < entry.returned.rows(); ++k) {
      for (Eigen::Index j = 0; j < n; ++j) {
        entry.field = std::max({entry.field, entry.returned(k, j) - entry.box->upper[j],
                                entry.box->lower[j] - entry.returned(k, j)});
      }
    }
  }
  m.l2_constraint_violation = std::sqrt(sum_of_squares);
  return m;
}

/// Every measured field of `report` against the recomputation, to rounding.
inline void ExpectReportMatchesMeasure(const TrajOptReport& report, const Measured& m) {
  const double tolerance = 1e-12;
  EXPECT_NEAR(report.max_constraint_violation, m.max_constraint_violation, tolerance);
  EXPECT_NEAR(report.l2_constraint_violation, m.l2_constraint_violation, tolerance);
  EXPECT_EQ(report.all_constraints_satisfied, m.max_constraint_violation <= 1e-6);
  EXPECT_NEAR(report.max_position_limit_violation_rad, m.position_limit, tolerance);
  EXPECT_NEAR(report.max_velocity_limit_violation_rad_s, m.velocity_limit, tolerance);
  EXPECT_NEAR(report.max_acceleration_limit_violation_rad_s2, m.acceleration_limit, tolerance);
  EXPECT_NEAR(report.max_jerk_limit_violation_rad_s3, m.jerk_limit, tolerance);
  EXPECT_NEAR(report.max_position_dynamics_residual_rad, m.position_integration, tolerance);
  EXPECT_NEAR(report.max_velocity_dynamics_residual_rad_s, m.velocity_integration, tolerance);
  EXPECT_NEAR(report.max_boundary_residual, m.boundary, tolerance);
}

}  // namespace vantrel::util::trajopt::testing
