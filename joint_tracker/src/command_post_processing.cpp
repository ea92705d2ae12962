/*
 * Turns one joint's raw window solutions into a smoother command sequence, in two separate passes
 * that edit `commands` in place. The blend replaces the hard switch between consecutive windows by
 * a weighted mean, and the smoothing filters the steps between samples rather than the commands
 * themselves. The optimiser blends first, so the filter sees values that are already merged.
 * Neither pass changes the number of commands.
 */
#include "command_post_processing.h"

#include <algorithm>
#include <cmath>

namespace vantrel::joint_tracker::detail {

// The cap is tested in double, before the cast, because a huge product would not fit an int. With
// 10 samples, a scale of 0.25 gives 2.5 and so 3, 0.01 gives 0 and so 1, and 2 gives 10.
int OverlapSamples(int apply_samples, double window_overlap_scale) {
  const double scaled = std::round(static_cast<double>(apply_samples) * window_overlap_scale);
  const int overlap = scaled >= static_cast<double>(apply_samples) ? apply_samples : static_cast<int>(scaled);
  return std::max(1, overlap);
}

void BlendOverlappingWindows(const std::vector<WindowSolution>& windows, int apply_samples, int horizon_samples,
                             double window_overlap_scale, std::vector<double>& commands) {
  const long long count = static_cast<long long>(commands.size());
  const long long apply = apply_samples;
  const long long overlap = OverlapSamples(apply_samples, window_overlap_scale);
  std::vector<double> numerator(commands.size(), 0.0);
  std::vector<double> denominator(commands.size(), 0.0);
  for (const WindowSolution& window : windows) {
    const long long start = static_cast<long long>(window.start);
    if (start >= count) {
      continue;
    }
    const long long span = std::min({count - start, apply + overlap, static_cast<long long>(horizon_samples)});
    if (span <= 0) {
      continue;
    }
    std::vector<double> weights(static_cast<std::size_t>(span), 1.0);
    const long long ramp_in = std::min(overlap, span);
    for (long long i = 0; i < ramp_in; ++i) {
      weights[static_cast<std::size_t>(i)] = static_cast<double>(i + 1) / static_cast<double>(ramp_in + 1);
    }
    // The extra 1 in `length` keeps the last weight above zero, and `std::min` settles samples
    // that lie in both ramps. With 4 applied samples, an overlap of 2 and a span of 6, the weights
    // are 1/3, 2/3, 1, 0.8, 0.6 and 0.4.
    const long long ramp_out_start = std::max(0LL, apply - overlap);
    if (ramp_out_start < span) {
      const double length = static_cast<double>(span - ramp_out_start + 1);
      for (long long i = ramp_out_start; i < span; ++i) {
        double& weight = weights[static_cast<std::size_t>(i)];
        weight = std::min(weight, 1.0 - static_cast<double>(i - ramp_out_start) / length);
      }
    }
    for (long long i = 0; i < span; ++i) {
      const auto at = static_cast<std::size_t>(start + i);
      numerator[at] += weights[static_cast<std::size_t>(i)] * window.commands[static_cast<std::size_t>(i)];
      denominator[at] += weights[static_cast<std::size_t>(i)];
    }
  }
  // The weights at a sample need not add up to 1, so the sum has to be divided by them.
  for (std::size_t k = 0; k < commands.size(); ++k) {
    if (denominator[k] > 1e-12) {
      commands[k] = numerator[k] / denominator[k];
    }
  }
}

void SmoothCommandIncrements(int window_samples, std::vector<double>& commands) {
  if (commands.size() < 4) {
    return;
  }
  const long long increments = static_cast<long long>(commands.size()) - 1;
  std::vector<double> du(static_cast<std::size_t>(increments));
  for (long long k = 0; k < increments; ++k) {
    du[static_cast<std::size_t>(k)] = commands[static_cast<std::size_t>(k + 1)] - commands[static_cast<std::size_t>(k)];
  }
  // An odd kernel has a centre sample, so filtering does not shift the increments in time. A
  // request of 6 becomes 7, but 7 commands have only 6 increments, which caps the length at 5.
  const long long requested = window_samples % 2 == 0 ? static_cast<long long>(window_samples) + 1 : window_samples;
  const long long odd_increments = increments % 2 == 0 ? increments - 1 : increments;
  const long long length = std::min(requested, odd_increments);
  if (length < 3) {
    return;
  }
  std::vector<double> kernel(static_cast<std::size_t>(length));
  double sum = 0.0;
  // Length 5 gives 0, 0.5, 1, 0.5, 0, and after normalising 0, 0.25, 0.5, 0.25, 0. The unit sum
  // keeps a steady ramp unchanged.
  for (long long j = 0; j < length; ++j) {
    const double weight =
        0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * static_cast<double>(j) / static_cast<double>(length - 1));
    kernel[static_cast<std::size_t>(j)] = weight;
    sum += weight;
  }
  if (!(sum > 0.0)) {
    return;
  }
  for (double& weight : kernel) weight /= sum;
  // Reflect about the end samples without repeating them: −1 → 1, M → M − 2.
  const auto mirror = [increments](long long index) {
    while (index < 0 || index >= increments) {
      index = index < 0 ? -index : 2 * (increments - 1) - index;
    }
    return index;
  };
  const long long half = (length - 1) / 2;
  double position = commands.front();
  for (long long k = 0; k < increments; ++k) {
    double smoothed = 0.0;
    for (long long j = 0; j < length; ++j) {
      smoothed += kernel[static_cast<std::size_t>(j)] * du[static_cast<std::size_t>(mirror(k + j - half))];
    }
    position += smoothed;
    commands[static_cast<std::size_t>(k + 1)] = position;
  }
}

}  // namespace vantrel::joint_tracker::detail
