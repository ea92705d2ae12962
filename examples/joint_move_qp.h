#pragma once

// A trajectory-sized quadratic programme, shared by the example and the bridge
// benchmark: J joints on N samples track a reference with an acceleration
// penalty, start and end at rest on their reference, and keep every
// sample-to-sample velocity in a box at 80 % of the reference's peak velocity,
// so that the box is active and the move still feasible. 3000 variables for
// J = 6, N = 500.

#include <Eigen/SparseCore>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "vantrel/native/solver/solve.h"

namespace vantrel::bench {

struct JointMoveQp {
  native::solver::SparseMatrix P;
  Eigen::VectorXd q;
  native::solver::SparseMatrix A;
  Eigen::VectorXd b;
  std::vector<native::solver::Cone> cones;
  /// Sample period of the move and each joint's velocity bound, to read a
  /// solution against.
  double dt_s;
  Eigen::VectorXd max_velocity_rad_s;
};

/// `phase` shifts the reference so that successive problems share the
/// structure and differ in their numbers.
inline JointMoveQp MakeJointMoveQp(int joints, int samples, double phase) {
  using Triplet = Eigen::Triplet<double, int>;
  const double dt_s = 0.001;
  const double duration_s = dt_s * (samples - 1);
  auto amplitude_rad = [](int joint) { return 0.3 + 0.1 * joint; };
  const int n = joints * samples;
  auto index = [samples](int joint, int k) { return joint * samples + k; };

  std::vector<Triplet> p_triplets;
  Eigen::VectorXd q = Eigen::VectorXd::Zero(n);
  const double acceleration_weight = 1e-6 / (dt_s * dt_s * dt_s * dt_s);
  for (int j = 0; j < joints; ++j) {
    for (int k = 0; k < samples; ++k) {
      const double s = static_cast<double>(k) / (samples - 1);
      const double reference = amplitude_rad(j) * (1.0 - std::cos(M_PI * s)) + phase;
      p_triplets.emplace_back(index(j, k), index(j, k), 1.0);
      q[index(j, k)] = -reference;
    }
    // Second differences a_k = p_{k-1} − 2 p_k + p_{k+1}: add w·DᵀD, upper part.
    for (int k = 1; k + 1 < samples; ++k) {
      const int cols[3] = {index(j, k - 1), index(j, k), index(j, k + 1)};
      const double coeffs[3] = {1.0, -2.0, 1.0};
      for (int a = 0; a < 3; ++a) {
        for (int c = a; c < 3; ++c) {
          p_triplets.emplace_back(cols[a], cols[c], acceleration_weight * coeffs[a] * coeffs[c]);
        }
      }
    }
  }
  native::solver::SparseMatrix P(n, n);
  P.setFromTriplets(p_triplets.begin(), p_triplets.end());

  std::vector<Triplet> a_triplets;
  std::vector<double> b;
  int row = 0;
  // Rest at both ends: p_0 = p_1 = reference(0) and p_{N−2} = p_{N−1} = reference(1).
  for (int j = 0; j < joints; ++j) {
    for (int k : {0, 1, samples - 2, samples - 1}) {
      a_triplets.emplace_back(row++, index(j, k), 1.0);
      b.push_back(k < 2 ? phase : 2.0 * amplitude_rad(j) + phase);
    }
  }
  const int equality_rows = row;
  Eigen::VectorXd max_velocity_rad_s(joints);
  for (int j = 0; j < joints; ++j) {
    max_velocity_rad_s[j] = 0.8 * M_PI * amplitude_rad(j) / duration_s;
    for (int k = 0; k + 1 < samples; ++k) {
      for (double sign : {1.0, -1.0}) {
        a_triplets.emplace_back(row, index(j, k + 1), sign / dt_s);
        a_triplets.emplace_back(row, index(j, k), -sign / dt_s);
        b.push_back(max_velocity_rad_s[j]);
        ++row;
      }
    }
  }
  native::solver::SparseMatrix A(row, n);
  A.setFromTriplets(a_triplets.begin(), a_triplets.end());
  P.makeCompressed();
  A.makeCompressed();
  return {std::move(P), q, std::move(A), Eigen::Map<Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(b.size())),
          {native::solver::Cone{native::solver::Cone::kZero, static_cast<std::uint64_t>(equality_rows)},
           native::solver::Cone{native::solver::Cone::kNonnegative, static_cast<std::uint64_t>(row - equality_rows)}},
          dt_s,
          std::move(max_velocity_rad_s)};
}

}  // namespace vantrel::bench
