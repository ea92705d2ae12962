#pragma once

// Modal matrices for the tests: one mode per row, natural frequency in rad/s
// then damping ratio.

#include <Eigen/Dense>

#include <initializer_list>
#include <utility>

namespace control::testing {

inline Eigen::MatrixXd Modes(std::initializer_list<std::pair<double, double>> rows) {
  Eigen::MatrixXd params(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index r = 0;
  for (const auto& [natural_frequency_rad_s, damping_ratio] : rows) {
    params(r, 0) = natural_frequency_rad_s;
    params(r, 1) = damping_ratio;
    ++r;
  }
  return params;
}

inline Eigen::MatrixXd Mode(double natural_frequency_rad_s, double damping_ratio) {
  return Modes({{natural_frequency_rad_s, damping_ratio}});
}

}  // namespace control::testing
