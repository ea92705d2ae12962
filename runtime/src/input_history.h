#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace vantrel::control::runtime::detail {

// The last `size()` input rows of a shaper, `width()` values each (one per
// axis), newest first, held as one contiguous run: row k (k samples old)
// starts at newest() + k·width, so a convolution reads its taps with plain
// offsets.
//
// Pushing walks the run backwards through a buffer with spare room in front;
// only when the room is used up is the run copied back to the far end. A push
// therefore costs one row amortised instead of shifting the whole history,
// which matters when a fixed capacity makes the history much longer than the
// impulse in use. Shortening the history keeps the buffer, so a delay that
// drops and rises again reallocates only to grow beyond the largest so far.
//
// The history also knows the age of its newest row that holds a non-finite
// value, so that a shaper can tell whether a window is all finite without
// looking at it.
class InputHistory {
 public:
  static constexpr std::size_t kNoNonFinite = std::numeric_limits<std::size_t>::max();

  explicit InputHistory(std::size_t length, std::size_t width = 1) : width_(width) { Allocate(length); }

  std::size_t size() const { return length_; }
  std::size_t width() const { return width_; }
  const double* newest() const { return buffer_.data() + head_ * width_; }
  const double* Row(std::size_t k) const { return newest() + k * width_; }
  double operator[](std::size_t k) const { return Row(k)[0]; }

  // Age of the newest row with a non-finite value, kNoNonFinite when every
  // row is finite.
  std::size_t newest_non_finite_age() const { return non_finite_age_; }
  // Whether one of the `window` newest rows holds a non-finite value.
  bool WindowHasNonFinite(std::size_t window) const { return non_finite_age_ < window; }

  // Every row becomes `row`.
  void Fill(const double* row) {
    for (std::size_t k = 0; k < length_; ++k) std::copy_n(row, width_, MutableRow(head_ + k));
    non_finite_age_ = Finite(row) ? kNoNonFinite : 0;
  }

  // Ages every row by one sample, dropping the oldest, and stores `row` as
  // the newest.
  void Push(const double* row) {
    if (head_ == 0) MoveToBack();
    --head_;
    std::copy_n(row, width_, MutableRow(head_));
    Age(Finite(row));
  }

  // Pushes `count` rows, row j at rows + j·stride (oldest first; a stride of
  // 0 pushes one row `count` times), and keeps the rows that drop out of the
  // window in place behind it: the window row j had when it was pushed stays
  // readable at newest() + (count − 1 − j)·width. non_finite_ages[j] is
  // newest_non_finite_age() as it was right after row j. `count` must not
  // exceed MaxBlock().
  void PushBlock(const double* rows, std::size_t stride, std::size_t count, std::size_t* non_finite_ages) {
    if (head_ < count) MoveToBack();
    for (std::size_t j = 0; j < count; ++j) {
      const double* row = rows + j * stride;
      --head_;
      std::copy_n(row, width_, MutableRow(head_));
      Age(Finite(row));
      non_finite_ages[j] = non_finite_age_;
    }
  }

  static constexpr std::size_t MaxBlock() { return kMinFrontRoom; }

  // Keeps the newest min(length, size()) rows; each added older row repeats
  // the oldest kept one. Strong guarantee: on an allocation failure nothing
  // has changed.
  void Resize(std::size_t length) {
    if (length == length_) return;
    if (length < length_) {
      length_ = length;
      if (non_finite_age_ >= length_) non_finite_age_ = kNoNonFinite;
      return;
    }
    // In place only where the front room stays as large as on allocation.
    if (head_ + length > total_rows_ || length + std::max(length, kMinFrontRoom) > total_rows_) {
      InputHistory grown(length, width_);
      std::copy_n(newest(), length_ * width_, grown.MutableRow(grown.head_));
      grown.length_ = length_;
      grown.non_finite_age_ = non_finite_age_;
      *this = std::move(grown);
    }
    const std::size_t kept = length_;
    for (std::size_t k = kept; k < length; ++k) std::copy_n(Row(kept - 1), width_, MutableRow(head_ + k));
    length_ = length;
  }

 private:
  static constexpr std::size_t kMinFrontRoom = 64;

  void Allocate(std::size_t length) {
    // Front room of at least the history's own length keeps the amortised
    // copy to one row per push.
    const std::size_t front_room = std::max(length, kMinFrontRoom);
    total_rows_ = front_room + length;
    buffer_.assign(total_rows_ * width_, 0.0);
    length_ = length;
    head_ = front_room;
    non_finite_age_ = kNoNonFinite;
  }

  double* MutableRow(std::size_t index) { return buffer_.data() + index * width_; }

  // The window moves to the far end of the buffer, leaving all the front
  // room for pushes.
  void MoveToBack() {
    const std::size_t target = total_rows_ - length_;
    if (target == head_) return;
    std::copy_backward(buffer_.begin() + static_cast<std::ptrdiff_t>(head_ * width_),
                       buffer_.begin() + static_cast<std::ptrdiff_t>((head_ + length_) * width_), buffer_.end());
    head_ = target;
  }

  void Age(bool pushed_finite) {
    if (!pushed_finite) {
      non_finite_age_ = 0;
    } else if (non_finite_age_ != kNoNonFinite && ++non_finite_age_ >= length_) {
      non_finite_age_ = kNoNonFinite;
    }
  }

  bool Finite(const double* row) const {
    // x − x is 0 for every finite x and NaN otherwise; one comparison per row.
    double probe = 0.0;
    for (std::size_t a = 0; a < width_; ++a) probe += row[a] - row[a];
    return probe == 0.0;
  }

  std::size_t width_;
  std::vector<double> buffer_;
  std::size_t total_rows_ = 0;
  std::size_t length_ = 0;
  std::size_t head_ = 0;
  std::size_t non_finite_age_ = kNoNonFinite;
};

}  // namespace vantrel::control::runtime::detail
