#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vantrel::control::runtime::detail {

// The last `size()` inputs of a single-axis shaper, newest first, held as
// one contiguous run so that the convolution is a plain dot product.
//
// Pushing walks the run backwards through a buffer with spare room in front;
// only when the room is used up is the run copied back to the far end. A push
// therefore costs O(1) amortised instead of shifting the whole history, which
// matters when a fixed capacity makes the history much longer than the
// impulse in use.
class InputHistory {
 public:
  explicit InputHistory(std::size_t length) { Allocate(length); }

  std::size_t size() const { return length_; }
  double operator[](std::size_t k) const { return buffer_[head_ + k]; }
  // Entry k (k samples old) is newest()[k].
  const double* newest() const { return buffer_.data() + head_; }

  void Fill(double value) { std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), length_, value); }

  // Ages every entry by one sample, dropping the oldest, and stores `value`
  // as the newest.
  void Push(double value) {
    if (head_ == 0) {
      const std::size_t front_room = buffer_.size() - length_;
      std::copy_backward(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length_ - 1),
                         buffer_.end());
      head_ = front_room + 1;
    }
    buffer_[--head_] = value;
  }

  // Pushes `count` values, oldest first, and keeps the entries that drop out
  // of the window in place behind it, so that the window each value had when
  // it was pushed can still be read at newest() + (count − 1 − j) for value j.
  // `count` must not exceed MaxBlock().
  void PushBlock(const double* values, std::size_t count) {
    if (head_ < count) {
      std::copy_backward(buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
                         buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + length_), buffer_.end());
      head_ = buffer_.size() - length_;
    }
    for (std::size_t i = 0; i < count; ++i) buffer_[--head_] = values[i];
  }

  static constexpr std::size_t MaxBlock() { return kMinFrontRoom; }

  // Keeps the newest min(length, size()) entries; each added older entry
  // repeats the oldest kept one. Strong guarantee: on an allocation failure
  // nothing has changed.
  void Resize(std::size_t length) {
    if (length == length_) return;
    InputHistory resized(length);
    const std::size_t kept = std::min(length, length_);
    std::copy_n(newest(), kept, resized.buffer_.begin() + static_cast<std::ptrdiff_t>(resized.head_));
    std::fill_n(resized.buffer_.begin() + static_cast<std::ptrdiff_t>(resized.head_ + kept), length - kept,
                (*this)[kept - 1]);
    *this = std::move(resized);
  }

 private:
  void Allocate(std::size_t length) {
    // Front room of at least the history's own length keeps the amortised
    // copy to one entry per push.
    const std::size_t front_room = std::max(length, kMinFrontRoom);
    buffer_.assign(front_room + length, 0.0);
    length_ = length;
    head_ = front_room;
  }

  static constexpr std::size_t kMinFrontRoom = 64;

  std::vector<double> buffer_;
  std::size_t length_ = 0;
  std::size_t head_ = 0;
};

}  // namespace vantrel::control::runtime::detail
