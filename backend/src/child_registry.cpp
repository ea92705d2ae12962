/*
 * Tracks a session's children through weak pointers, pruning dead entries on registration and
 * promoting the live ones to strong pointers for closing.
 */
#include "child_registry.h"

#include <algorithm>

namespace vantrel::control::shaper::backend::detail {

void ChildRegistry::Register(const std::shared_ptr<ChildCloseState>& child) {
  const std::lock_guard<std::mutex> lock(mutex_);
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](const std::weak_ptr<ChildCloseState>& entry) { return entry.expired(); }),
                  children_.end());
  children_.push_back(child);
}

void ChildRegistry::CloseAll() noexcept {
  std::vector<std::shared_ptr<ChildCloseState>> live;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    live.reserve(children_.size());
    for (const auto& entry : children_) {
      if (auto child = entry.lock()) live.push_back(std::move(child));
    }
    // Emptied under the same lock as the collection, so a child registered later waits for the
    // next CloseAll.
    children_.clear();
  }
  // The strong pointers keep a child alive through its Close even if its handle is dropped
  // meanwhile.
  for (const auto& child : live) child->Close();
}

std::size_t ChildRegistry::EntryCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return children_.size();
}

}  // namespace vantrel::control::shaper::backend::detail
