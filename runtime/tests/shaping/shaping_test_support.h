#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime::testing {

// Modal parameter matrix from (ω_n rad/s, ζ) rows.
inline ModalParameterMatrix Modes(std::initializer_list<std::pair<double, double>> rows) {
  ModalParameterMatrix m(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index r = 0;
  for (const auto& [natural_frequency_rad_s, damping_ratio] : rows) {
    m(r, 0) = natural_frequency_rad_s;
    m(r, 1) = damping_ratio;
    ++r;
  }
  return m;
}

// Same shape and entries, a NaN matching a NaN.
inline ::testing::AssertionResult SameModalMatrix(const ModalParameterMatrix& actual,
                                                  const ModalParameterMatrix& expected) {
  if (actual.rows() == expected.rows() && actual.cols() == expected.cols() &&
      ((actual.array() == expected.array()) || (actual.array().isNaN() && expected.array().isNaN())).all()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\nactual\n" << actual << "\nexpected\n" << expected;
}

// Textbook ZVD amplitudes 1 : 2K : K² over (1 + K)².
struct TextbookZvd {
  double amplitudes[3];
  double damped_frequency_rad_s;
};

inline TextbookZvd TextbookZvdOf(double natural_frequency_rad_s, double damping_ratio) {
  const double root = std::sqrt(1.0 - damping_ratio * damping_ratio);
  const double k = std::exp(-damping_ratio * M_PI / root);
  const double norm = (1.0 + k) * (1.0 + k);
  return TextbookZvd{{1.0 / norm, 2.0 * k / norm, k * k / norm}, natural_frequency_rad_s * root};
}

// Direct convolution of `x` with `taps`, the first input held before the
// start: y[i] = Σ_k taps[k]·x[max(i − k, 0)].
inline Eigen::VectorXd ConvolveHoldingFirst(const Eigen::VectorXd& x, const Eigen::VectorXd& taps) {
  Eigen::VectorXd y = Eigen::VectorXd::Zero(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    for (Eigen::Index k = 0; k < taps.size(); ++k) y[i] += taps[k] * x[std::max<Eigen::Index>(i - k, 0)];
  }
  return y;
}

// Full linear convolution of two tap vectors.
inline Eigen::VectorXd ConvolveTaps(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  Eigen::VectorXd c = Eigen::VectorXd::Zero(a.size() + b.size() - 1);
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    for (Eigen::Index j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  }
  return c;
}

// Expected failures, as rows of tables of cases, through the shared helper.
using vantrel::testing::ExpectedNativeError;
using vantrel::testing::ExpectNativeError;

}  // namespace vantrel::control::runtime::testing
