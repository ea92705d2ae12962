#include "phase_clock.h"

#include <thread>

#ifdef VANTREL_PHASE_CLOCK_TSC
#include <cpuid.h>
#endif

namespace vantrel::control::runtime::detail {
namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#ifdef VANTREL_PHASE_CLOCK_TSC

struct ClockPair {
  std::int64_t steady_ns;
  PhaseTicks ticks;
};

ClockPair ReadPair() {
  // The counter read between two steady readings, against their midpoint.
  const std::int64_t before = SteadyNs();
  const PhaseTicks ticks = __rdtsc();
  const std::int64_t after = SteadyNs();
  return {before + (after - before) / 2, ticks};
}

// Taken when the library is loaded; the longer ago, the more exact the rate.
const ClockPair& LoadPair() {
  static const ClockPair pair = ReadPair();
  return pair;
}
[[maybe_unused]] const ClockPair& kLoadPair = LoadPair();

// Measured once, on the first conversion, so that the same ticks always
// read as the same seconds and accumulated times only grow.
double MeasureSecondsPerTick() {
  constexpr std::int64_t kShortestBaseNs = 20'000'000;
  const ClockPair& start = LoadPair();
  ClockPair now = ReadPair();
  if (now.steady_ns - start.steady_ns < kShortestBaseNs) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kShortestBaseNs - (now.steady_ns - start.steady_ns)));
    now = ReadPair();
  }
  return static_cast<double>(now.steady_ns - start.steady_ns) / 1e9 / static_cast<double>(now.ticks - start.ticks);
}

double SecondsPerTick() {
  static const double seconds_per_tick = MeasureSecondsPerTick();
  return seconds_per_tick;
}

#endif

}  // namespace

bool PhaseClockCountsCpuTicks() {
#ifdef VANTREL_PHASE_CLOCK_TSC
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;  // invariant TSC
#else
  return false;
#endif
}

double PhaseTicksToSeconds(PhaseTicks ticks) {
  if (ticks == 0) return 0.0;
#ifdef VANTREL_PHASE_CLOCK_TSC
  static const bool counts_cpu_ticks = PhaseClockCountsCpuTicks();
  if (counts_cpu_ticks) return static_cast<double>(ticks) * SecondsPerTick();
#endif
  return static_cast<double>(ticks) / 1e9;
}

}  // namespace vantrel::control::runtime::detail
