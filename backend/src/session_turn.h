#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel::control::shaper::backend::detail {

/// Whose turn it is to use a shaper core session: one operation at a time.
///
/// An operation takes the turn for its whole duration. One that finds the
/// turn taken is refused at once with std::runtime_error "shaper core
/// session is busy", whether the holder is another thread or its own (a
/// re-entry from a callback); only re-entrant operations may run inside the
/// holder's turn on the holder's thread. Closing and destruction wait for a
/// holder on another thread instead of refusing.
class SessionTurn {
 public:
  /// Releases the turn it took, if any, when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : turn_(other.turn_) { other.turn_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    friend class SessionTurn;
    explicit Lease(SessionTurn* turn) : turn_(turn) {}
    SessionTurn* turn_;
  };

  /// The turn, or the holder's own when `reentrant` and this thread holds it.
  /// @throws std::runtime_error "shaper core session is busy".
  Lease Take(bool reentrant);
  /// The turn, after waiting for a holder on another thread.
  /// @throws std::runtime_error "shaper core session is busy" when this
  ///   thread holds it (waiting would never end).
  Lease Wait();
  /// Waits until no other thread holds the turn; for destruction, which
  /// cannot report an error: a holder on this thread is not waited for.
  void WaitForOthers();

 private:
  void Release();

  std::mutex mutex_;
  std::condition_variable released_;
  bool taken_ = false;
  std::thread::id holder_;
};

}  // namespace vantrel::control::shaper::backend::detail
