#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "vantrel/control/shaper/residual_switch_plan_result.h"

namespace vantrel::control::shaper::detail {

/// Plans one residual switch on a thread of its own, so that the window
/// stream that asked for it can hand out the windows before the switch
/// meanwhile. Every time it reports counts from the moment it was built, on
/// the steady clock.
///
/// Timing contract, which lets a stream judge the switch by its solve time:
/// when `WaitUntil(t)` returns false, the plan's `solve_time_s` will not be
/// below t (to the nanosecond both are counted in).
///
/// Threads. The worker thread runs `plan` and nothing else: what `plan`
/// uses must outlive the worker and be left to it until `Take` returned or
/// the worker was destroyed. The operations themselves are for one thread,
/// the stream's. The destructor waits for the plan: a plan in progress
/// cannot be interrupted.
class SwitchPlanWorker {
 public:
  /// What the plan gave.
  struct Outcome {
    /// The plan; empty when `plan` threw.
    std::optional<ResidualSwitchPlanResult> result;
    /// What `plan` threw, when it did.
    std::exception_ptr error;
    /// Seconds from the worker's start to the plan's end.
    double solve_time_s = 0.0;
  };

  /// Starts `plan` at once.
  explicit SwitchPlanWorker(std::function<ResidualSwitchPlanResult()> plan);
  ~SwitchPlanWorker();
  SwitchPlanWorker(const SwitchPlanWorker&) = delete;
  SwitchPlanWorker& operator=(const SwitchPlanWorker&) = delete;

  /// Seconds since the worker started.
  double ElapsedS() const;

  /// Waits until the plan is done or `elapsed_s` seconds have passed since
  /// the worker started, whichever comes first; true when the plan is done.
  /// An `elapsed_s` already past returns at once.
  bool WaitUntil(double elapsed_s);

  /// Waits for the plan, joins the thread and hands over what it gave. Once
  /// only.
  /// @throws std::logic_error "the switch plan was already taken." on a
  ///   second call.
  Outcome Take();

 private:
  void Run(const std::function<ResidualSwitchPlanResult()>& plan);

  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool taken_ = false;
  Outcome outcome_;
  std::thread thread_;
};

}  // namespace vantrel::control::shaper::detail
