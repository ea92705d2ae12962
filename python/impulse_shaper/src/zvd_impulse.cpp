#include "control/zvd_impulse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace control {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// L = delay + 1 must still be a positive 32-bit int.
constexpr double kMaxDelaySamples = static_cast<double>(std::numeric_limits<int>::max() - 1);

struct Tap {
  int position;
  double weight;
};

// One mode's kernel: its up to six split impulses in placement order, and the
// position of its last tap.
struct ModeKernel {
  std::array<Tap, 6> taps{};
  int tap_count = 0;
  int last_position = 0;
};

struct ModeTiming {
  double amplitudes[3];
  double times_samples[3];
};

// The checks the Python argument and the trajectory batch share; the natural
// frequency is reported first when a row breaks both rules.
void CheckMode(double natural_frequency_rad_s, double damping_ratio) {
  if (!(natural_frequency_rad_s > 0.0)) {
    throw std::invalid_argument("Natural frequency must be positive");
  }
  if (!(damping_ratio > 0.0 && damping_ratio < 1.0)) {
    throw std::invalid_argument("Damping ratio must be between 0 and 1");
  }
}

void CheckShape(const Eigen::MatrixXd& params) {
  if (params.cols() != 2) {
    throw std::invalid_argument("params_array must have exactly 2 columns");
  }
  if (params.rows() == 0) {
    throw std::invalid_argument("params_array cannot be empty");
  }
}

ModeTiming TimingOf(double natural_frequency_rad_s, double damping_ratio, double sample_time) {
  const double s = std::sqrt(1.0 - damping_ratio * damping_ratio);
  const double k = std::exp((-damping_ratio * kPi) / s);
  const double damped_rad_s = natural_frequency_rad_s * s;
  const double two_k = k + k;
  const double sum = (1.0 + two_k) + k * k;
  return ModeTiming{{1.0 / sum, two_k / sum, (k * k) / sum},
                    {0.0 / sample_time, (kPi / damped_rad_s) / sample_time, (kTwoPi / damped_rad_s) / sample_time}};
}

ModeKernel KernelOf(const ModeTiming& timing) {
  ModeKernel kernel;
  for (int j = 0; j < 3; ++j) {
    const double tau = timing.times_samples[j];
    const double amplitude = timing.amplitudes[j];
    const double whole = std::floor(tau);
    const double fraction = tau - whole;
    const int position = static_cast<int>(whole);
    kernel.taps[kernel.tap_count++] = Tap{position, (1.0 - fraction) * amplitude};
    kernel.last_position = std::max(kernel.last_position, position);
    if (fraction > 0.0) {
      kernel.taps[kernel.tap_count++] = Tap{position + 1, fraction * amplitude};
      kernel.last_position = std::max(kernel.last_position, position + 1);
    }
  }
  return kernel;
}

}  // namespace

int validate_modal_matrix(const Eigen::MatrixXd& params, double sample_time) {
  CheckShape(params);
  if (!(sample_time > 0.0)) {
    throw std::invalid_argument("sample_time must be positive");
  }
  double delay_samples = 0.0;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    CheckMode(params(row, 0), params(row, 1));
    // A slow mode on a fine grid can push a tap position past what an int
    // holds; refuse it before any position is converted.
    delay_samples += std::ceil(TimingOf(params(row, 0), params(row, 1), sample_time).times_samples[2]);
    if (!(delay_samples <= kMaxDelaySamples)) {
      throw std::invalid_argument(
          "params_array gives a ZVD delay longer than 2147483646 samples at this sample_time");
    }
  }
  // Each mode's last tap sits at the ceiling of its latest impulse time.
  return static_cast<int>(delay_samples);
}

bool same_modal_matrix(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    return false;
  }
  const double* lhs = a.data();
  const double* rhs = b.data();
  for (Eigen::Index k = 0; k < a.size(); ++k) {
    if (!(lhs[k] == rhs[k])) {
      return false;
    }
  }
  return true;
}

int compute_multi_mode_impulse(const Eigen::MatrixXd& params, std::vector<double>& impulse,
                               std::vector<double>& work, double sample_time) {
  validate_modal_matrix(params, sample_time);
  if (impulse.empty()) {
    impulse.push_back(1.0);
  } else {
    impulse[0] = 1.0;
  }
  int length = 1;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    const ModeKernel kernel = KernelOf(TimingOf(params(row, 0), params(row, 1), sample_time));
    const int next_length = length + kernel.last_position;
    work.assign(static_cast<std::size_t>(next_length), 0.0);
    for (int k = 0; k < length; ++k) {
      const double x = impulse[static_cast<std::size_t>(k)];
      // Most of a sparse ZVD sequence is zeros: skipping them keeps a mode's
      // cost at about one pass per tap of its kernel.
      if (x == 0.0) {
        continue;
      }
      for (int t = 0; t < kernel.tap_count; ++t) {
        double& out = work[static_cast<std::size_t>(kernel.taps[t].position + k)];
        out = kernel.taps[t].weight * x + out;
      }
    }
    std::swap(impulse, work);
    length = next_length;
  }
  impulse.resize(static_cast<std::size_t>(length));
  return length;
}

}  // namespace control
