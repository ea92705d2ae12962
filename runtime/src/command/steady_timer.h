#pragma once

#include <chrono>

namespace vantrel::control::runtime::detail {

// Seconds on the steady clock since construction, for the diagnostics.
class SteadyTimer {
 public:
  SteadyTimer() : start_(std::chrono::steady_clock::now()) {}

  double ElapsedS() const {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    return static_cast<double>(ns) / 1e9;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vantrel::control::runtime::detail
