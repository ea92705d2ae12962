#pragma once

// Refuses overlapping calls on one bound object instead of letting them
// corrupt it.
//
// The shaping module releases the interpreter lock around its native calls,
// so two Python threads can be inside the same native object at once, and a
// call that runs Python code while it converts its arguments can re-enter the
// object it is working on. Every member of an object that some call changes
// without the interpreter lock (properties included) takes the object's
// guard for the whole call: a second call, from another thread or
// re-entering from the first, fails at once with ObjectBusyError before it
// changes anything. Nothing ever waits, so no lock order can deadlock against
// the interpreter lock.
//
// Pure C++: no Python API, so the guard is tested on its own.

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::bindings {

/// The error of a call that found its object busy; Python sees RuntimeError
/// "<Class> is busy: another call on this object is still running".
class ObjectBusyError : public std::runtime_error {
 public:
  explicit ObjectBusyError(std::string_view class_name)
      : std::runtime_error(std::string(class_name) + " is busy: another call on this object is still running") {}
};

/// One object's busy mark. Acquiring it is a single atomic exchange; the
/// release/acquire pair orders everything a call did to the object before
/// the next call that takes the mark.
class BusyFlag {
 public:
  /// True when the mark was free and is now held by the caller.
  bool TryAcquire() noexcept { return !busy_.exchange(true, std::memory_order_acquire); }
  void Release() noexcept { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

/// A native object together with its busy mark. `Access` hands out the
/// object for one call; nothing else reaches it.
template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : object_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// Exclusive use of the object until destruction; not copyable or movable.
  class Access {
   public:
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() { owner_.busy_.Release(); }

    T& operator*() const noexcept { return owner_.object_; }
    T* operator->() const noexcept { return &owner_.object_; }

   private:
    friend class Guarded;
    explicit Access(Guarded& owner) : owner_(owner) {}
    Guarded& owner_;
  };

  /// Takes the busy mark for one call.
  /// @param class_name the Python class name the error names.
  /// @throws ObjectBusyError when another call holds the mark; nothing is
  ///   changed and nothing waits.
  Access Acquire(std::string_view class_name) {
    if (!busy_.TryAcquire()) throw ObjectBusyError(class_name);
    return Access(*this);
  }

 private:
  T object_;
  BusyFlag busy_;
};

}  // namespace vantrel::bindings
