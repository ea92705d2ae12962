#pragma once

#include <chrono>

namespace vantrel::native::solver::detail {

/// The monotonic clock every solver timing is read from.
using SteadyClock = std::chrono::steady_clock;

/// Seconds from `start` to `end`, at the clock's own resolution.
inline double SecondsBetween(SteadyClock::time_point start, SteadyClock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

/// Seconds from `start` to now.
inline double SecondsSince(SteadyClock::time_point start) { return SecondsBetween(start, SteadyClock::now()); }

}  // namespace vantrel::native::solver::detail
