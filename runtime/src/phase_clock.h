#pragma once

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#define VANTREL_PHASE_CLOCK_TSC 1
#endif

namespace vantrel::control::runtime::detail {

// Timestamps for the shapers' phase timings (convolution, derivative update,
// impulse build, tail).
//
// One shaped sample spends a few nanoseconds in each phase, less than a read
// of the steady clock costs (about 20 ns through the vDSO), so reading that
// clock around every phase would cost the sample several times its
// arithmetic. Where the processor has an invariant time-stamp counter (it
// ticks at a constant rate through frequency and power-state changes, which
// is also what the kernel requires to base the steady clock on it), its
// ticks are read instead, at a third of the cost, and converted to seconds
// only when the diagnostics are read. Elsewhere a tick is a steady-clock
// nanosecond. Either way a phase's time is the difference of two readings
// taken around it.
using PhaseTicks = std::uint64_t;

bool PhaseClockCountsCpuTicks();

inline PhaseTicks PhaseNow() {
#ifdef VANTREL_PHASE_CLOCK_TSC
  static const bool counts_cpu_ticks = PhaseClockCountsCpuTicks();
  if (counts_cpu_ticks) return __rdtsc();
#endif
  return static_cast<PhaseTicks>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Ticks between two readings; never negative, should a thread have moved to
// a core whose counter reads slightly behind.
inline PhaseTicks PhaseElapsed(PhaseTicks start, PhaseTicks end) { return end > start ? end - start : 0; }

// Seconds in `ticks`. Converting counter ticks needs the counter's rate:
// the first conversion measures it against the steady clock over the time
// since the library was loaded (waiting, if need be, until 20 ms have
// passed, which bounds its error to a few parts per million) and every
// later one uses that rate.
double PhaseTicksToSeconds(PhaseTicks ticks);

// Accumulated ticks of a shaper's timed phases.
struct PhaseTimes {
  PhaseTicks impulse_computation = 0;
  PhaseTicks convolution = 0;
  PhaseTicks derivative_update = 0;
  PhaseTicks tail_finalization = 0;
};

}  // namespace vantrel::control::runtime::detail
