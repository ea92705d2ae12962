#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>

#include "vantrel/control/window/window_timeout.h"

namespace vantrel::control::window::detail {

using SteadyTimePoint = std::chrono::steady_clock::time_point;

// The deadline of `timeout`, taken once at the call. Empty (wait without
// limit) when there is no time-out, and when now + timeout would overflow
// the clock: such a time-out is longer than any wait can be.
inline std::optional<SteadyTimePoint> DeadlineAfter(WindowTimeout timeout) {
  if (!timeout) return std::nullopt;
  const SteadyTimePoint now = std::chrono::steady_clock::now();
  if (*timeout <= std::chrono::nanoseconds::zero()) return now;
  if (*timeout > SteadyTimePoint::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<SteadyTimePoint::duration>(*timeout);
}

// Waits on `cv` until `ready()` holds or the deadline passes; returns
// `ready()` at the end.
template <typename Lock, typename Ready>
bool WaitUntil(std::condition_variable& cv, Lock& lock, const std::optional<SteadyTimePoint>& deadline,
               Ready ready) {
  if (!deadline) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, *deadline, ready);
}

}  // namespace vantrel::control::window::detail
