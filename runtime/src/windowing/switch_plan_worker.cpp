#include "switch_plan_worker.h"

#include <stdexcept>
#include <utility>

namespace vantrel::control::shaper::detail {
namespace {

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

}  // namespace

SwitchPlanWorker::SwitchPlanWorker(std::function<ResidualSwitchPlanResult()> plan)
    : start_(std::chrono::steady_clock::now()) {
  // Started last, once every member it touches exists.
  thread_ = std::thread([this, plan = std::move(plan)] { Run(plan); });
}

SwitchPlanWorker::~SwitchPlanWorker() {
  if (thread_.joinable()) thread_.join();
}

void SwitchPlanWorker::Run(const std::function<ResidualSwitchPlanResult()>& plan) {
  std::optional<ResidualSwitchPlanResult> result;
  std::exception_ptr error;
  try {
    result = plan();
  } catch (...) {
    error = std::current_exception();
  }
  {
    // The clock is read under the lock: a waiter that gave up under it read
    // an earlier time, so the solve time is never below what it waited for.
    const std::lock_guard<std::mutex> lock(mutex_);
    outcome_.result = std::move(result);
    outcome_.error = std::move(error);
    outcome_.solve_time_s = SecondsBetween(start_, std::chrono::steady_clock::now());
    done_ = true;
  }
  done_changed_.notify_all();
}

double SwitchPlanWorker::ElapsedS() const { return SecondsBetween(start_, std::chrono::steady_clock::now()); }

bool SwitchPlanWorker::WaitUntil(double elapsed_s) {
  // Rounded up, so that giving up never comes before `elapsed_s`.
  const auto deadline = start_ + std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(elapsed_s));
  std::unique_lock<std::mutex> lock(mutex_);
  return done_changed_.wait_until(lock, deadline, [this] { return done_; });
}

SwitchPlanWorker::Outcome SwitchPlanWorker::Take() {
  if (taken_) throw std::logic_error("the switch plan was already taken.");
  thread_.join();
  taken_ = true;
  return std::move(outcome_);
}

}  // namespace vantrel::control::shaper::detail
