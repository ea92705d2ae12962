#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::control::shaper::backend::detail {

/// Something a session closes when it is reset, closed or given a new
/// payload: the state behind one of its window handles. Implementations
/// guard themselves with a mutex of their own.
class ChildCloseState {
 public:
  virtual ~ChildCloseState() = default;
  /// Stops the child for good; closing again does nothing. Never throws.
  virtual void Close() noexcept = 0;

 protected:
  ChildCloseState() = default;
  ChildCloseState(const ChildCloseState&) = default;
  ChildCloseState& operator=(const ChildCloseState&) = default;
};

/// A session's registered window children, held weakly in registration
/// order: a child lives as long as its handle, and the registry never keeps
/// one alive except while closing it.
///
/// The registry's mutex is held only while registering or while collecting
/// and emptying the list; children are closed after it is released, so it
/// is never held together with a child's own mutex.
class ChildRegistry {
 public:
  /// Drops the entries whose child no longer exists (keeping the order of
  /// the others) and appends `child`.
  void Register(const std::shared_ptr<ChildCloseState>& child);
  /// Closes every registered child that still exists, in registration
  /// order, and forgets them all.
  void CloseAll() noexcept;
  /// Entries held, expired ones included.
  std::size_t EntryCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ChildCloseState>> children_;
};

}  // namespace vantrel::control::shaper::backend::detail
