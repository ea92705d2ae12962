/*
 * Finds the optimum of the switch problem by dense linear algebra. SolveByKkt sums the tracking,
 * acceleration, jerk and modal costs into H, g and a constant, collects the integration rules and
 * end values as equality rows, and passes them to SolveEqualityQpByKkt. The modal response comes
 * from running SimulateAxis on impulses. H is a full square matrix over 3·samples·joints unknowns,
 * so the method suits short windows.
 */
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dense_qp_test_support.h"
#include "switch_test_support.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"

namespace vantrel::control::shaper::testing {

// The switch problem with positions, velocities and accelerations as the
// only unknowns: every cascade is eliminated by superposition of its
// impulse responses, and the variables are laid out joint by joint. Without
// limits and bound it is equality-constrained, so its optimum solves
//   [H Eᵀ; E 0]·[z; λ] = [−g; e].
struct DenseOptimum {
  RowMajorMatrixXd positions, velocities, accelerations;
  double objective = 0.0;  // ½·zᵀHz + gᵀz + constant at the optimum
};

inline DenseOptimum SolveByKkt(const ExplicitModalSwitchRequest& r) {
  using Index = Eigen::Index;
  const JointTrajectory& ref = r.native_reference;
  const Index n_samples = ref.sample_count();
  const Index dof = ref.joint_count();
  const double dt = ref.time[1] - ref.time[0];
  const Index tail = r.fixed_tail ? r.fixed_tail->sample_count() : 0;
  // Rounds a partial sample up and keeps at least one: 0.025 s at dt = 0.01 gives 3 held samples,
  // and a zero horizon still gives 1, so the modal cost has a row to act on.
  const Index hold = std::max<Index>(1, static_cast<Index>(std::ceil(r.terminal_horizon_s / dt)));
  const Index n = 3 * n_samples * dof;
  // kind is 0 for position, 1 for velocity, 2 for acceleration; samples run fastest. With 5
  // samples and 2 joints, z(1, 1, 3) = (1·2 + 1)·5 + 3 = 18.
  const auto z = [&](int kind, Index j, Index k) { return (kind * dof + j) * n_samples + k; };

  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
  double constant = 0.0;
  for (Index j = 0; j < dof; ++j) {
    for (Index k = 0; k < n_samples; ++k) {
      const double target = ref.positions(k, j);
      // w·(q − target)² expands to w·q² − 2w·target·q + w·target². The 2.0 cancels the ½ in
      // ½·zᵀHz, and the last term goes to constant.
      H(z(0, j, k), z(0, j, k)) += 2.0 * r.tracking_weight;
      g[z(0, j, k)] -= 2.0 * r.tracking_weight * target;
      constant += r.tracking_weight * target * target;
      H(z(2, j, k), z(2, j, k)) += 2.0 * r.acceleration_weight;
      // Jerk is (a_k − a_{k−1})/dt, so jerk²·dt is the squared difference over dt. Sample 0 has no
      // predecessor and gets no term.
      if (k > 0) {
        Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
        d[z(2, j, k)] = 1.0;
        d[z(2, j, k - 1)] = -1.0;
        H += 2.0 * (r.jerk_weight / dt) * d * d.transpose();
      }
    }
  }
  for (const auto& [axis, modes] : r.modes_rad_s_by_axis) {
    const auto j = static_cast<Index>(axis);
    const Eigen::VectorXd history = r.command_history.positions.col(j);
    const Eigen::VectorXd tail_column =
        r.fixed_tail ? Eigen::VectorXd(r.fixed_tail->positions.col(j)) : Eigen::VectorXd(0);
    const double u_end = tail ? tail_column[tail - 1] : ref.positions(n_samples - 1, j);
    // The floor keeps w finite for a joint that ends where it starts: a 0.5 move divides the
    // weight by 0.25, no move by 1e-6.
    const double amplitude = std::max(1e-3, std::abs(u_end - ref.positions(0, j)));
    const double w = r.modal_objective_weight / (amplitude * amplitude);
    // Output = F·q_j + y0: F the response to the window alone from rest at
    // zero, y0 the response to the history, the tail and the hold.
    const Eigen::VectorXd silent_tail = Eigen::VectorXd::Zero(tail);
    const Eigen::VectorXd y0 =
        SimulateAxis(modes, dt, history, Eigen::VectorXd::Zero(n_samples), tail_column, hold, u_end);
    Eigen::MatrixXd F(n_samples + tail + hold, n_samples);
    for (Index k = 0; k < n_samples; ++k) {
      Eigen::VectorXd impulse = Eigen::VectorXd::Zero(n_samples);
      impulse[k] = 1.0;
      F.col(k) = SimulateAxis(modes, dt, Eigen::VectorXd::Zero(1), impulse, silent_tail, hold, 0.0);
    }
    // The cost is w·‖FR·q_j + r0‖² over the held samples alone, which puts 2w·FRᵀFR in H, 2w·FRᵀr0
    // in g and w·‖r0‖² in constant.
    const Eigen::MatrixXd FR = F.bottomRows(hold);
    const Eigen::VectorXd r0 = y0.tail(hold).array() - u_end;
    for (Index a = 0; a < n_samples; ++a) {
      for (Index b = 0; b < n_samples; ++b) H(z(0, j, a), z(0, j, b)) += 2.0 * w * FR.col(a).dot(FR.col(b));
      g[z(0, j, a)] += 2.0 * w * FR.col(a).dot(r0);
    }
    constant += w * r0.squaredNorm();
  }

  std::vector<Eigen::VectorXd> rows;
  std::vector<double> rhs;
  const auto equality = [&](std::vector<std::pair<Index, double>> terms, double value) {
    Eigen::VectorXd row = Eigen::VectorXd::Zero(n);
    for (auto [index, coefficient] : terms) row[index] += coefficient;
    rows.push_back(row);
    rhs.push_back(value);
  };
  const RowMajorMatrixXd* boundary[] = {&ref.positions, &ref.velocities(), &ref.accelerations()};
  for (Index j = 0; j < dof; ++j) {
    for (Index k = 1; k < n_samples; ++k) {
      // Trapezoidal rule x_k − x_{k−1} = dt/2·(y_{k−1} + y_k), first for position from velocity,
      // then for velocity from acceleration.
      for (int kind = 0; kind < 2; ++kind) {
        equality({{z(kind, j, k), 1.0},
                  {z(kind, j, k - 1), -1.0},
                  {z(kind + 1, j, k - 1), -dt / 2},
                  {z(kind + 1, j, k), -dt / 2}},
                 0.0);
      }
    }
    // Pins both end samples of all three quantities. N samples thus give 2(N − 1) + 6 rows per
    // joint against 3N unknowns: 14 against 15 for N = 5, and more rows than unknowns below N = 4.
    for (int kind = 0; kind < 3; ++kind) {
      equality({{z(kind, j, 0), 1.0}}, (*boundary[kind])(0, j));
      equality({{z(kind, j, n_samples - 1), 1.0}}, (*boundary[kind])(n_samples - 1, j));
    }
  }
  const auto m = static_cast<Index>(rows.size());
  Eigen::MatrixXd E(m, n);
  for (Index i = 0; i < m; ++i) E.row(i) = rows[static_cast<std::size_t>(i)].transpose();
  const Eigen::VectorXd solution =
      vantrel::testing::SolveEqualityQpByKkt(H, g, E, Eigen::Map<const Eigen::VectorXd>(rhs.data(), m));

  DenseOptimum optimum;
  optimum.objective = 0.5 * solution.dot(H * solution) + g.dot(solution) + constant;
  for (RowMajorMatrixXd* block : {&optimum.positions, &optimum.velocities, &optimum.accelerations}) {
    block->resize(n_samples, dof);
  }
  for (Index j = 0; j < dof; ++j) {
    for (Index k = 0; k < n_samples; ++k) {
      optimum.positions(k, j) = solution[z(0, j, k)];
      optimum.velocities(k, j) = solution[z(1, j, k)];
      optimum.accelerations(k, j) = solution[z(2, j, k)];
    }
  }
  return optimum;
}

}  // namespace vantrel::control::shaper::testing
