#include "session_turn.h"

#include <stdexcept>

namespace vantrel::control::shaper::backend::detail {
namespace {

[[noreturn]] void ThrowBusy() { throw std::runtime_error("shaper core session is busy"); }

}  // namespace

SessionTurn::Lease::~Lease() {
  if (turn_ != nullptr) turn_->Release();
}

SessionTurn::Lease SessionTurn::Take(bool reentrant) {
  const std::thread::id self = std::this_thread::get_id();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (taken_) {
    if (reentrant && holder_ == self) return Lease(nullptr);
    ThrowBusy();
  }
  taken_ = true;
  holder_ = self;
  return Lease(this);
}

SessionTurn::Lease SessionTurn::Wait() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_ && holder_ == self) ThrowBusy();
  released_.wait(lock, [this] { return !taken_; });
  taken_ = true;
  holder_ = self;
  return Lease(this);
}

void SessionTurn::WaitForOthers() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait(lock, [&] { return !taken_ || holder_ == self; });
}

void SessionTurn::Release() {
  // Notified under the lock: a waiter that destroys the session once the
  // turn is free cannot run before this thread is done with the turn.
  const std::lock_guard<std::mutex> lock(mutex_);
  taken_ = false;
  holder_ = std::thread::id();
  released_.notify_all();
}

}  // namespace vantrel::control::shaper::backend::detail
