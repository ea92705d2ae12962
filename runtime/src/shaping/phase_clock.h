#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel::control::runtime::detail {

// Timestamps for the shapers' phase timings (convolution, derivative update,
// impulse build, tail): steady-clock nanoseconds.
//
// One shaped sample spends a few nanoseconds in each phase, less than a read
// of the steady clock costs (about 20 ns through the vDSO), so the callers
// share readings between adjacent phases (three per sample or per block of
// rows) instead of reading the clock around each phase on its own.
using PhaseTicks = std::uint64_t;

inline PhaseTicks PhaseNow() {
  return static_cast<PhaseTicks>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Ticks between two readings.
inline PhaseTicks PhaseElapsed(PhaseTicks start, PhaseTicks end) { return end > start ? end - start : 0; }

inline double PhaseTicksToSeconds(PhaseTicks ticks) { return static_cast<double>(ticks) * 1e-9; }

// Accumulated ticks of a shaper's timed phases.
struct PhaseTimes {
  PhaseTicks impulse_computation = 0;
  PhaseTicks convolution = 0;
  PhaseTicks derivative_update = 0;
  PhaseTicks tail_finalization = 0;
};

}  // namespace vantrel::control::runtime::detail
