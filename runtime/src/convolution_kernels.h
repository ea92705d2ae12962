#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>

namespace vantrel::control::runtime::detail {

// Convolution of several consecutive samples that share one impulse.
//
// Every output is summed from 0.0 in increasing tap order, exactly as the
// one-sample path sums, so results do not depend on which path produced
// them. A single sum is a chain of dependent additions whose latency bounds
// its speed; interleaving the independent sums of neighbouring samples (and
// axes) keeps the floating-point units busy instead. The sums are held in
// fixed-size Eigen arrays so that each SIMD lane is one output and adding
// packets never reorders the additions within an output.

// Single axis: `newest` points at the newest of `kRows` consecutive windows,
// window r starting at newest + r. Writes sums[r] = Σ_k taps[k]·newest[r + k].
template <int kRows>
void ConvolveConsecutiveWindows(const double* newest, const double* taps, std::size_t length, double* sums) {
  using Lanes = Eigen::Array<double, kRows, 1>;
  Lanes acc = Lanes::Zero();
  for (std::size_t k = 0; k < length; ++k) acc += taps[k] * Eigen::Map<const Lanes>(newest + k);
  Eigen::Map<Lanes>{sums} = acc;
}

// Ring of rows of `axes` values: for r < kRows and the axes [first_axis,
// first_axis + kAxes), sums[r·axes + a] = Σ_k taps[k]·ring[(newest_slot + r + k) mod slots][a].
template <int kRows, int kAxes>
void ConvolveRingWindows(const double* ring, std::size_t slots, std::size_t axes, std::size_t newest_slot,
                         std::size_t first_axis, const double* taps, std::size_t length, double* sums) {
  using Lanes = Eigen::Array<double, kAxes, 1>;
  Lanes acc[kRows];
  for (int r = 0; r < kRows; ++r) acc[r].setZero();
  std::size_t slot = newest_slot;  // slot of window 0 at tap k
  std::size_t k = 0;
  while (k < length) {
    if (slot + kRows <= slots) {
      // No window wraps for the next `run` taps: walk one pointer.
      const std::size_t run = std::min(length - k, slots - (slot + kRows) + 1);
      const double* base = ring + slot * axes + first_axis;
      for (const std::size_t end = k + run; k < end; ++k, base += axes) {
        const double tap = taps[k];
        for (int r = 0; r < kRows; ++r) acc[r] += tap * Eigen::Map<const Lanes>(base + static_cast<std::size_t>(r) * axes);
      }
      slot += run;
      if (slot == slots) slot = 0;
    } else {
      // The windows straddle the end of the ring at this tap.
      const double tap = taps[k];
      for (int r = 0; r < kRows; ++r) {
        acc[r] += tap * Eigen::Map<const Lanes>(ring + ((slot + static_cast<std::size_t>(r)) % slots) * axes + first_axis);
      }
      ++k;
      if (++slot == slots) slot = 0;
    }
  }
  for (int r = 0; r < kRows; ++r) Eigen::Map<Lanes>(sums + static_cast<std::size_t>(r) * axes + first_axis) = acc[r];
}

}  // namespace vantrel::control::runtime::detail
