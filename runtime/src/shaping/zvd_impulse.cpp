#include "vantrel/control/runtime/zvd_impulse.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "history_limits.h"
#include "sparse_zvd_impulse.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

struct Tap {
  std::int64_t index;
  double weight;
};

// Three impulses, each split over at most two neighbouring samples.
struct ModeTaps {
  Tap taps[6];
  int count = 0;
};

void ValidateMode(double natural_frequency_rad_s, double damping_ratio) {
  if (!std::isfinite(natural_frequency_rad_s) || !(natural_frequency_rad_s > 0.0)) {
    throw native::InvalidArgumentError("Natural frequency must be positive", "modal_parameters");
  }
  if (!(damping_ratio > 0.0 && damping_ratio < 1.0)) {
    throw native::InvalidArgumentError("Damping ratio must be between 0 and 1", "modal_parameters");
  }
}

ModeTaps ModeZvdTaps(double natural_frequency_rad_s, double damping_ratio, double sample_time_s) {
  const detail::ZvdMode zvd = detail::ZvdModeOf(natural_frequency_rad_s, damping_ratio);
  const double times_samples[3] = {0.0 / sample_time_s, (kPi / zvd.damped_frequency_rad_s) / sample_time_s,
                                   (kTwoPi / zvd.damped_frequency_rad_s) / sample_time_s};
  detail::RequireRepresentableDelay(times_samples[2]);
  ModeTaps mode;
  for (int j = 0; j < 3; ++j) {
    const double whole = std::floor(times_samples[j]);
    const auto index = static_cast<std::int64_t>(whole);
    const double fraction = times_samples[j] - whole;
    mode.taps[mode.count++] = Tap{index, (1.0 - fraction) * zvd.amplitudes[j]};
    if (fraction > 0.0) mode.taps[mode.count++] = Tap{index + 1, fraction * zvd.amplitudes[j]};
  }
  return mode;
}

}  // namespace

void ValidateModalParameterMatrix(const ModalParameterMatrix& params, const std::string& name) {
  if (params.cols() != 2) throw native::InvalidShapeError(name + " must have shape (m, 2)", name);
  if (params.rows() == 0) throw native::InvalidArgumentError(name + " cannot be empty", name);
}

Eigen::VectorXd BuildZvdImpulse(const ModalParameterMatrix& params, const std::string& name, double sample_time_s) {
  detail::SparseZvdBuilder builder;
  detail::SparseImpulse impulse;
  builder.Build(params, name, sample_time_s, impulse);
  return impulse.Dense();
}

namespace detail {

// The order of the floating-point operations is part of the contract: other
// implementations of the same shaper reproduce these taps bit for bit.
ZvdMode ZvdModeOf(double natural_frequency_rad_s, double damping_ratio) {
  const double d = std::sqrt(1.0 - damping_ratio * damping_ratio);
  const double k = std::exp((-damping_ratio * kPi) / d);
  const double two_k = k + k;
  const double s = (1.0 + two_k) + k * k;
  return ZvdMode{natural_frequency_rad_s * d, {1.0 / s, two_k / s, (k * k) / s}};
}

double DampedFrequency(double natural_frequency_rad_s, double damping_ratio) {
  return natural_frequency_rad_s * std::sqrt(1.0 - damping_ratio * damping_ratio);
}

// The last impulse is the latest, so it alone decides whether a mode fits.
void RequireRepresentableDelay(double last_time_samples) {
  if (!(last_time_samples < static_cast<double>(kMaxHistoryLength))) {
    throw native::InvalidArgumentError(
        "Natural frequency is too low for the sample time: the ZVD delay cannot be represented", "modal_parameters");
  }
}

void ValidateZvdModes(const ModalParameterMatrix& params, const std::string& name, double sample_time_s) {
  ValidateModalParameterMatrix(params, name);
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    ValidateMode(params(row, 0), params(row, 1));
    RequireRepresentableDelay((kTwoPi / DampedFrequency(params(row, 0), params(row, 1))) / sample_time_s);
  }
}

std::int64_t InstantaneousDelay(const ModalParameterMatrix& params, double sample_time_s) {
  std::int64_t delay = 0;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    const double last = (kTwoPi / DampedFrequency(params(row, 0), params(row, 1))) / sample_time_s;
    const double whole = std::floor(last);
    delay += static_cast<std::int64_t>(whole) + (last > whole ? 1 : 0);
  }
  return delay;
}

void SumTapContributions(std::vector<TapContribution>& contributions, SparseImpulse& out) {
  // By position, ties in the order of the additions; one mode's taps are
  // usually in order already.
  const auto by_position = [](const TapContribution& a, const TapContribution& b) {
    return a.position != b.position ? a.position < b.position : a.order < b.order;
  };
  if (!std::is_sorted(contributions.begin(), contributions.end(), by_position)) {
    std::sort(contributions.begin(), contributions.end(), by_position);
  }
  out.positions.clear();
  out.weights.clear();
  for (std::size_t c = 0; c < contributions.size();) {
    const std::size_t position = contributions[c].position;
    double sum = 0.0;
    for (; c < contributions.size() && contributions[c].position == position; ++c) sum += contributions[c].value;
    if (sum != 0.0) {
      out.positions.push_back(position);
      out.weights.push_back(sum);
    }
  }
}

namespace {

// The last large impulse this thread built, by the bits of its modes and
// period. A session's axes shaped with the same fixed modes (a fallback
// covering every band along a move: sixteen modes, thousands of taps) each
// build it in turn; they now build it once and copy it. Only modes that
// passed every check are kept, so a match needs none. Small impulses, which
// modes inferred per sample build, are cheaper to build than to keep.
struct LastLargeBuild {
  ModalParameterMatrix modes;
  double sample_time_s = 0.0;
  SparseImpulse impulse;
  bool holds = false;

  bool Matches(const ModalParameterMatrix& params, double period_s) const {
    return holds && modes.rows() == params.rows() && modes.cols() == params.cols() &&
           std::memcmp(&sample_time_s, &period_s, sizeof period_s) == 0 &&
           std::memcmp(modes.data(), params.data(), static_cast<std::size_t>(params.size()) * sizeof(double)) == 0;
  }
};

// Taps from which a build costs more than its copy and its key.
constexpr std::size_t kKeptBuildTaps = 64;

thread_local LastLargeBuild last_large_build;

}  // namespace

// The dense build convolves mode by mode: for each tap (k, w) of the mode in
// order, and each entry i of the running impulse in increasing order, it
// adds current[i]·w to next[k + i], every entry of next starting at +0.0.
// Entries of current that are zero add +0.0 (all factors are non-negative)
// and change nothing, so the non-zero entries, added in the same order,
// give the same sums.
//
// Each tap's copy of the running impulse is already in ascending order, and
// holds a position at most once: merging the copies, and adding at one
// position in the taps' order, gives those sums without sorting. A cascade
// of many modes (a fallback covering every band along a move: thousands of
// taps) spent most of its build sorting.
void SparseZvdBuilder::Build(const ModalParameterMatrix& params, const std::string& name, double sample_time_s,
                             SparseImpulse& out) {
  if (last_large_build.Matches(params, sample_time_s)) {
    const SparseImpulse& kept = last_large_build.impulse;
    out.positions.assign(kept.positions.begin(), kept.positions.end());
    out.weights.assign(kept.weights.begin(), kept.weights.end());
    out.length = kept.length;
    out.delay_samples = kept.delay_samples;
    return;
  }
  ValidateModalParameterMatrix(params, name);
  current_.positions.assign(1, 0);
  current_.weights.assign(1, 1.0);
  current_.length = 1;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    ValidateMode(params(row, 0), params(row, 1));
    const ModeTaps mode = ModeZvdTaps(params(row, 0), params(row, 1), sample_time_s);
    std::int64_t last_index = 0;
    for (int t = 0; t < mode.count; ++t) last_index = std::max(last_index, mode.taps[t].index);
    if (last_index > kMaxHistoryLength - static_cast<std::int64_t>(current_.length)) {
      throw std::length_error("ZVD impulse is too long to allocate");
    }
    // Each tap's head (the next entry of its copy) and the position that
    // entry adds at, the end once the copy is spent: every position is
    // found once, where the merge's two passes over the taps read it.
    constexpr std::size_t kSpent = std::numeric_limits<std::size_t>::max();
    const std::size_t entries = current_.positions.size();
    std::size_t heads[std::size(ModeTaps{}.taps)] = {};
    std::size_t at[std::size(ModeTaps{}.taps)];
    const auto head_position = [&](int t) {
      return heads[t] < entries ? static_cast<std::size_t>(mode.taps[t].index) + current_.positions[heads[t]]
                                : kSpent;
    };
    for (int t = 0; t < mode.count; ++t) at[t] = head_position(t);
    next_.positions.clear();
    next_.weights.clear();
    for (;;) {
      std::size_t least = kSpent;
      for (int t = 0; t < mode.count; ++t) least = std::min(least, at[t]);
      if (least == kSpent) break;
      double sum = 0.0;
      for (int t = 0; t < mode.count; ++t) {
        if (at[t] == least) {
          sum += current_.weights[heads[t]] * mode.taps[t].weight;
          ++heads[t];
          at[t] = head_position(t);
        }
      }
      if (sum != 0.0) {
        next_.positions.push_back(least);
        next_.weights.push_back(sum);
      }
    }
    next_.length = current_.length + static_cast<std::size_t>(last_index);
    std::swap(current_, next_);
  }
  out.positions.assign(current_.positions.begin(), current_.positions.end());
  out.weights.assign(current_.weights.begin(), current_.weights.end());
  out.length = current_.length;
  out.delay_samples = static_cast<std::int64_t>(current_.length) - 1;
  if (out.positions.size() >= kKeptBuildTaps) {
    last_large_build.holds = false;
    try {
      last_large_build.modes = params;
      last_large_build.sample_time_s = sample_time_s;
      last_large_build.impulse = out;
      last_large_build.holds = true;
    } catch (const std::bad_alloc&) {
      // Kept or not, the build stands: the next one of these modes builds.
    }
  }
}

}  // namespace detail

}  // namespace vantrel::control::runtime
