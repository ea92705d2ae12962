#include "control/zvd_impulse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/native/shape_refusal.h"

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

void CheckShape(const Eigen::Ref<const Eigen::MatrixXd>& params) { check_modal_matrix_shape(params, "params_array"); }

ModeTiming TimingOf(double natural_frequency_rad_s, double damping_ratio, double sample_time) {
  const double s = std::sqrt(1.0 - damping_ratio * damping_ratio);
  const double k = std::exp((-damping_ratio * kPi) / s);
  const double damped_rad_s = natural_frequency_rad_s * s;
  const double two_k = k + k;
  const double sum = (1.0 + two_k) + k * k;
  return ModeTiming{{1.0 / sum, two_k / sum, (k * k) / sum},
                    {0.0 / sample_time, (kPi / damped_rad_s) / sample_time, (kTwoPi / damped_rad_s) / sample_time}};
}

// The time of a mode's last impulse, in samples, by the operations of
// TimingOf (so bit for bit its times_samples[2]) without the amplitudes.
double LatestImpulseTime(double natural_frequency_rad_s, double damping_ratio, double sample_time) {
  const double s = std::sqrt(1.0 - damping_ratio * damping_ratio);
  const double damped_rad_s = natural_frequency_rad_s * s;
  return (kTwoPi / damped_rad_s) / sample_time;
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

// One mode convolved into [1.0]: its terms are w·1.0 = w in placement
// order, which is increasing position unless the mode is faster than two
// samples a period. Then equal positions are adjacent and summed as the
// general build sums them (term + sum, from +0.0), without its scratch.
// False, with nothing written, when the taps are out of order.
bool BuildOneMode(const ModeTiming& timing, SparseImpulse& out) {
  const ModeKernel kernel = KernelOf(timing);
  for (int t = 1; t < kernel.tap_count; ++t) {
    if (kernel.taps[t].position < kernel.taps[t - 1].position) {
      return false;
    }
  }
  out.positions.clear();
  out.weights.clear();
  for (int t = 0; t < kernel.tap_count; ++t) {
    const double term = kernel.taps[t].weight * 1.0;
    if (!out.positions.empty() && out.positions.back() == kernel.taps[t].position) {
      out.weights.back() = term + out.weights.back();
    } else {
      out.positions.push_back(kernel.taps[t].position);
      out.weights.push_back(term + 0.0);
    }
  }
  // A sum of zero terms (an amplitude that underflowed) is no tap.
  std::size_t kept = 0;
  for (std::size_t t = 0; t < out.positions.size(); ++t) {
    if (out.weights[t] != 0.0) {
      out.positions[kept] = out.positions[t];
      out.weights[kept] = out.weights[t];
      ++kept;
    }
  }
  out.positions.resize(kept);
  out.weights.resize(kept);
  out.length = 1 + kernel.last_position;
  return true;
}

}  // namespace

void check_sample_time(double sample_time, const char* label) {
  if (!(sample_time > 0.0)) {
    throw std::invalid_argument(std::string(label) + " must be positive");
  }
  if (!std::isnormal(1.0 / sample_time)) {
    throw std::invalid_argument(std::string(label) + " must be finite, with a normal sample rate 1/Ts");
  }
}

int validate_modal_matrix(const Eigen::Ref<const Eigen::MatrixXd>& params, double sample_time) {
  CheckShape(params);
  check_sample_time(sample_time, "sample_time");
  double delay_samples = 0.0;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    CheckMode(params(row, 0), params(row, 1));
    // A slow mode on a fine grid can push a tap position past what an int
    // holds; refuse it before any position is converted.
    delay_samples += std::ceil(LatestImpulseTime(params(row, 0), params(row, 1), sample_time));
    if (!(delay_samples <= kMaxDelaySamples)) {
      throw std::invalid_argument(
          "params_array gives a ZVD delay longer than 2147483646 samples at this sample_time");
    }
  }
  // Each mode's last tap sits at the ceiling of its latest impulse time.
  return static_cast<int>(delay_samples);
}

bool same_modal_matrix(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    return false;
  }
  for (Eigen::Index c = 0; c < a.cols(); ++c) {
    for (Eigen::Index r = 0; r < a.rows(); ++r) {
      if (!(a(r, c) == b(r, c))) {
        return false;
      }
    }
  }
  return true;
}

int compute_multi_mode_impulse(const Eigen::Ref<const Eigen::MatrixXd>& params, std::vector<double>& impulse,
                               std::vector<double>& work, double sample_time) {
  SparseImpulseBuilder builder;
  SparseImpulse sparse;
  const int length = builder.build(params, sample_time, sparse);
  impulse.assign(static_cast<std::size_t>(length), 0.0);
  for (std::size_t t = 0; t < sparse.positions.size(); ++t) {
    impulse[static_cast<std::size_t>(sparse.positions[t])] = sparse.weights[t];
  }
  work.clear();
  return length;
}

Eigen::VectorXd SparseImpulse::dense() const {
  Eigen::VectorXd taps = Eigen::VectorXd::Zero(length);
  for (std::size_t t = 0; t < positions.size(); ++t) {
    taps[positions[t]] = weights[t];
  }
  return taps;
}

int SparseImpulseBuilder::build(const Eigen::Ref<const Eigen::MatrixXd>& params, double sample_time,
                                SparseImpulse& out) {
  if (params.rows() == 1 && params.cols() == 2 && sample_time > 0.0 && std::isnormal(1.0 / sample_time)) {
    // The checks of validate_modal_matrix for one mode, in its order, with
    // the timing computed once for the check and the taps.
    CheckMode(params(0, 0), params(0, 1));
    const ModeTiming timing = TimingOf(params(0, 0), params(0, 1), sample_time);
    if (!(0.0 + std::ceil(timing.times_samples[2]) <= kMaxDelaySamples)) {
      throw std::invalid_argument(
          "params_array gives a ZVD delay longer than 2147483646 samples at this sample_time");
    }
    if (BuildOneMode(timing, out)) {
      return out.length;
    }
    return build_checked(params, sample_time, out);
  }
  validate_modal_matrix(params, sample_time);
  return build_checked(params, sample_time, out);
}

// The dense build convolves mode by mode into a zeroed vector: for each
// non-zero entry x = impulse[k] in increasing k, and each kernel tap (p, w)
// in placement order, work[p + k] = w·x + work[p + k]. Gathering those terms
// per position, in that order, and summing them from +0.0 gives the same
// values; positions no term reaches, or whose terms are all zero, stay zero.
int SparseImpulseBuilder::build_checked(const Eigen::Ref<const Eigen::MatrixXd>& params, double sample_time,
                                        SparseImpulse& out) {
  if (params.rows() == 1 && BuildOneMode(TimingOf(params(0, 0), params(0, 1), sample_time), out)) {
    return out.length;
  }
  current_.positions.assign(1, 0);
  current_.weights.assign(1, 1.0);
  current_.length = 1;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    const ModeKernel kernel = KernelOf(TimingOf(params(row, 0), params(row, 1), sample_time));
    contributions_.resize(current_.positions.size() * static_cast<std::size_t>(kernel.tap_count));
    Contribution* next_term = contributions_.data();
    for (std::size_t k = 0; k < current_.positions.size(); ++k) {
      const double x = current_.weights[k];
      for (int t = 0; t < kernel.tap_count; ++t, ++next_term) {
        next_term->position = kernel.taps[t].position + current_.positions[k];
        next_term->order = static_cast<int>(next_term - contributions_.data());
        next_term->value = kernel.taps[t].weight * x;
      }
    }
    // Usually in order already (one mode's kernel is placed in increasing
    // position); otherwise by position, ties in the order of the additions.
    const auto by_position = [](const Contribution& a, const Contribution& b) {
      return a.position != b.position ? a.position < b.position : a.order < b.order;
    };
    if (!std::is_sorted(contributions_.begin(), contributions_.end(), by_position)) {
      std::sort(contributions_.begin(), contributions_.end(), by_position);
    }
    next_.positions.clear();
    next_.weights.clear();
    for (std::size_t c = 0; c < contributions_.size();) {
      const int position = contributions_[c].position;
      double sum = 0.0;
      for (; c < contributions_.size() && contributions_[c].position == position; ++c) {
        sum = contributions_[c].value + sum;
      }
      if (sum != 0.0) {
        next_.positions.push_back(position);
        next_.weights.push_back(sum);
      }
    }
    next_.length = current_.length + kernel.last_position;
    std::swap(current_, next_);
  }
  out.positions.assign(current_.positions.begin(), current_.positions.end());
  out.weights.assign(current_.weights.begin(), current_.weights.end());
  out.length = current_.length;
  return out.length;
}

std::string shape_message(const std::string& message, const std::string& expected, Eigen::Index rows,
                          Eigen::Index cols) {
  return vantrel::native::ShapeRefusal(message, expected, {rows, cols});
}

void check_modal_matrix_shape(const Eigen::Ref<const Eigen::MatrixXd>& params, const std::string& name,
                              const std::string& columns_message) {
  if (params.cols() != 2) {
    const std::string message = columns_message.empty() ? name + " must have exactly 2 columns" : columns_message;
    throw std::invalid_argument(shape_message(message, "(m, 2)", params.rows(), params.cols()));
  }
  if (params.rows() == 0) {
    throw std::invalid_argument(shape_message(name + " cannot be empty", "(m, 2) with m >= 1", 0, 2));
  }
}

}  // namespace control
