#pragma once

// What the full-trajectory optimiser does to one joint's relative commands
// after its window loop: blend overlapping window solutions and smooth the
// command increments.

#include <cstdint>
#include <vector>

namespace vantrel::joint_tracker::detail {

/// One solved window: its first sample and its N relative commands.
struct WindowSolution {
  std::uint64_t start = 0;
  std::vector<double> commands;
};

/// O = min(A, A·scale rounded half away from zero), at least 1.
int OverlapSamples(int apply_samples, double window_overlap_scale);

/// Replaces each command covered by a window by the weighted mean of the
/// window solutions covering it: each window spans L = min(S − start, A + O,
/// N) samples, ramps in linearly over its first min(O, L) and out over the
/// samples from max(0, A − O) on. Commands with no weight keep their value.
void BlendOverlappingWindows(const std::vector<WindowSolution>& windows, int apply_samples, int horizon_samples,
                             double window_overlap_scale, std::vector<double>& commands);

/// Filters the increments of `commands` with a normalised Hann window of
/// odd length Q ≤ the increment count (ends mirrored without repeating the
/// end value) and integrates them again from the first command. Nothing
/// changes for fewer than 4 commands or Q < 3.
void SmoothCommandIncrements(int window_samples, std::vector<double>& commands);

}  // namespace vantrel::joint_tracker::detail
