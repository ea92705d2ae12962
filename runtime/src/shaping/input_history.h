#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace vantrel::control::runtime::detail {

// The last `size()` input rows of a shaper, `width()` values each (one per
// axis), held as one contiguous run in time order: the newest row starts at
// newest(), and the row k samples older at newest() − k·width, so a
// convolution reads its taps with plain offsets.
//
// Pushing appends behind the newest row in a buffer with spare room at its
// end; only when the room is used up is the run copied back to the start. A
// push therefore costs one row amortised instead of shifting the whole
// history, which matters when a fixed capacity makes the history much longer
// than the impulse in use. Shortening the history keeps the buffer, so a
// delay that drops and rises again reallocates only to grow beyond the
// largest so far.
//
// The history also knows the age of its newest row that holds a non-finite
// value, so that a shaper can tell whether a window is all finite without
// looking at it, and how many of its newest rows repeat the newest bit for
// bit (a command at rest, a held tail), so that a shaper can sum the taps
// that see only that row once for all the windows that share them.
class InputHistory {
 public:
  static constexpr std::size_t kNoNonFinite = std::numeric_limits<std::size_t>::max();
  // Most rows one PushBlock takes.
  static constexpr std::size_t kMaxBlock = 256;

  explicit InputHistory(std::size_t length, std::size_t width = 1) : width_(width) { Allocate(length); }

  std::size_t size() const { return length_; }
  std::size_t width() const { return width_; }
  const double* newest() const { return buffer_.data() + (end_ - 1) * width_; }
  // Offset from a row to the row one sample older.
  std::ptrdiff_t older_step() const { return -static_cast<std::ptrdiff_t>(width_); }
  double operator[](std::size_t k) const { return newest()[-static_cast<std::ptrdiff_t>(k * width_)]; }

  // Whether one of the `window` newest rows holds a non-finite value.
  bool WindowHasNonFinite(std::size_t window) const { return non_finite_age_ < window; }
  // How many of the newest rows (the newest included, at most size()) are
  // the newest row bit for bit.
  std::size_t steady_rows() const { return steady_rows_; }

  // Every row becomes `row`.
  void Fill(const double* row) {
    for (std::size_t k = end_ - length_; k < end_; ++k) CopyRow(row, MutableRow(k));
    non_finite_age_ = Finite(row, width_) ? kNoNonFinite : 0;
    steady_rows_ = length_;
  }

  // Ages every row by one sample, dropping the oldest, and stores `row` as
  // the newest.
  void Push(const double* row) {
    if (end_ == total_rows_) MoveToFront();
    CopyRow(row, MutableRow(end_++));
    Age(Finite(row, width_));
    Steady(MutableRow(end_ - 1));
  }

  // Pushes `count` ≤ kMaxBlock rows, row j at rows + j·stride (oldest first;
  // a stride of 0 pushes one row `count` times), keeping the rows that drop
  // out of the window in place before it: row j is then at
  // newest() − (count − 1 − j)·width with its own window behind it.
  // non_finite_ages[j] is the age of the newest non-finite row as seen right
  // after row j (kNoNonFinite when its window holds none); steady_rows[j]
  // is steady_rows() as seen right after row j.
  void PushBlock(const double* rows, std::size_t stride, std::size_t count, std::size_t* non_finite_ages,
                 std::size_t* steady_rows) {
    if (end_ + count > total_rows_) MoveToFront();
    double* first = MutableRow(end_);
    bool finite = true;
    if (stride == width_) {
      finite = CopyFinite(rows, first, count * width_);
    } else {
      for (std::size_t j = 0; j < count; ++j) CopyRow(rows + j * stride, first + j * width_);
      finite = Finite(first, count * width_);
    }
    for (std::size_t j = 0; j < count; ++j) {
      Steady(first + j * width_);
      steady_rows[j] = steady_rows_;
    }
    end_ += count;
    if (finite) {
      // The usual case: no non-finite row, or one that only ages.
      if (non_finite_age_ == kNoNonFinite) {
        std::fill_n(non_finite_ages, count, kNoNonFinite);
        return;
      }
      for (std::size_t j = 0; j < count; ++j) {
        Age(true);
        non_finite_ages[j] = non_finite_age_;
      }
      return;
    }
    for (std::size_t j = 0; j < count; ++j) {
      Age(Finite(first + j * width_, width_));
      non_finite_ages[j] = non_finite_age_;
    }
  }

  // Keeps the newest min(length, size()) rows; each added older row repeats
  // the oldest kept one. Strong guarantee: on an allocation failure nothing
  // has changed.
  void Resize(std::size_t length) {
    if (length == length_) return;
    if (length < length_) {
      length_ = length;
      if (non_finite_age_ >= length_) non_finite_age_ = kNoNonFinite;
      steady_rows_ = std::min(steady_rows_, length_);
      return;
    }
    // In place only where the room stays as large as on allocation.
    if (end_ < length || length + Room(length) > total_rows_) {
      InputHistory grown(length, width_);
      std::memcpy(grown.MutableRow(grown.end_ - length_), MutableRow(end_ - length_),
                  length_ * width_ * sizeof(double));
      grown.length_ = length_;
      grown.non_finite_age_ = non_finite_age_;
      grown.steady_rows_ = steady_rows_;
      *this = std::move(grown);
    }
    const std::size_t oldest = end_ - length_;
    for (std::size_t k = end_ - length; k < oldest; ++k) CopyRow(MutableRow(oldest), MutableRow(k));
    // The added rows repeat the oldest: steady too where every row was.
    if (steady_rows_ == length_) steady_rows_ = length;
    length_ = length;
  }

 private:
  // Room behind the newest row. At least the history's own length keeps the
  // amortised copy back to one row per push; several blocks' worth makes it
  // rare for short histories too.
  static std::size_t Room(std::size_t length) { return std::max(length, 4 * kMaxBlock); }

  void Allocate(std::size_t length) {
    total_rows_ = length + Room(length);
    buffer_.assign(total_rows_ * width_, 0.0);
    length_ = length;
    end_ = length;
    non_finite_age_ = kNoNonFinite;
    steady_rows_ = length;
  }

  double* MutableRow(std::size_t index) { return buffer_.data() + index * width_; }

  void CopyRow(const double* from, double* to) const {
    for (std::size_t a = 0; a < width_; ++a) to[a] = from[a];
  }

  // The window moves to the start of the buffer, leaving all the room
  // behind it for pushes.
  void MoveToFront() {
    const std::size_t first = end_ - length_;
    if (first == 0) return;
    std::memmove(buffer_.data(), MutableRow(first), length_ * width_ * sizeof(double));
    end_ = length_;
  }

  // `row`, just stored behind the newest, becomes the newest: the run of
  // rows equal to it grows by one where it repeats the row before it bit
  // for bit, else starts again.
  void Steady(const double* row) {
    const bool repeats = std::memcmp(row, row - width_, width_ * sizeof(double)) == 0;
    steady_rows_ = repeats ? std::min(steady_rows_ + 1, length_) : 1;
  }
  void Age(bool pushed_finite) {
    if (!pushed_finite) {
      non_finite_age_ = 0;
    } else if (non_finite_age_ != kNoNonFinite && ++non_finite_age_ >= length_) {
      non_finite_age_ = kNoNonFinite;
    }
  }

  // Whether every one of `count` values is finite: the exponent field is
  // all ones (0x7ff) for infinities and NaNs only, and 0x7ff + 1 is the one
  // exponent that carries into bit 11. Shifts, masks and additions only, so
  // the loop vectorises with plain SSE2.
  static std::uint64_t NonFiniteFlag(std::uint64_t bits) { return (((bits >> 52) & 0x7ffU) + 1U) & 0x800U; }

  // Copies `count` values and tells whether all of them are finite, in one
  // pass over them.
  static bool CopyFinite(const double* from, double* to, std::size_t count) {
    std::uint64_t non_finite = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, from + i, sizeof bits);
      std::memcpy(to + i, &bits, sizeof bits);
      non_finite |= NonFiniteFlag(bits);
    }
    return non_finite == 0;
  }

  static bool Finite(const double* values, std::size_t count) {
    std::uint64_t non_finite = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, values + i, sizeof bits);
      non_finite |= NonFiniteFlag(bits);
    }
    return non_finite == 0;
  }

  std::size_t width_;
  std::vector<double> buffer_;
  std::size_t total_rows_ = 0;
  std::size_t length_ = 0;
  std::size_t end_ = 0;  // one past the newest row
  std::size_t non_finite_age_ = kNoNonFinite;
  std::size_t steady_rows_ = 0;
};

}  // namespace vantrel::control::runtime::detail
