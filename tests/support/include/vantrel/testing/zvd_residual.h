#pragma once

// The textbook residual of a ZVD shaper, independent of the project's own
// shaper code: tests judge a shaper's impulses by it.

#include <cmath>
#include <complex>

namespace vantrel::testing {

/// A damped mode's (ω `w` rad/s, ζ `z`) residual vibration after a ZVD
/// tuned to (`w_s`, `z_s`), against an unshaped step's (Singer and
/// Seering's percentage vibration): |Σ A_i exp(ζ ω t_i) exp(i ω_d t_i)| /
/// Σ A_i over the taps 1, 2K, K² at 0, π / ω_ds and 2π / ω_ds.
inline double ZvdResidual(double w, double z, double w_s, double z_s) {
  constexpr double kPi = 3.14159265358979323846;
  const double k = std::exp(-z_s * kPi / std::sqrt(1.0 - z_s * z_s));
  const double w_ds = w_s * std::sqrt(1.0 - z_s * z_s), w_d = w * std::sqrt(1.0 - z * z);
  const double amplitudes[3] = {1.0, 2.0 * k, k * k}, times[3] = {0.0, kPi / w_ds, 2.0 * kPi / w_ds};
  std::complex<double> sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += amplitudes[i] * std::exp(std::complex<double>(z * w * times[i], w_d * times[i]));
  return std::abs(sum) * std::exp(-z * w * times[2]) / (1.0 + 2.0 * k + k * k);
}

}  // namespace vantrel::testing
