/*
 * Stores reference rows that arrive over time and hands them out as copies, so callers never hold
 * a pointer into storage that may reallocate. Rows are only added, by real appends or by repeating
 * the last one, so an index stays valid and its row never changes. A separate list of ranges
 * remembers which rows were held. One mutex guards the whole state, and threads waiting for rows
 * are woken after each growth, on finishing, or on request.
 */
#include "vantrel/control/window/appendable_reference_buffer.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "steady_deadline.h"

namespace vantrel::control::window {
namespace {

using native::RowMajorMatrixXd;

// A half-open range of rows made by holding the last sample.
struct HeldRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

}  // namespace

struct AppendableReferenceBuffer::State {
  mutable std::mutex mutex;
  // Waiters may ask for different row counts, so every signal goes to all of them.
  std::condition_variable samples_added;
  // Empty until the first append with rows when the constructor got no count; fixed from then on.
  std::optional<std::size_t> joint_count;
  // Row-major rows, oldest first. Capacity grows geometrically, so a stream
  // of one-row appends costs amortised constant time per row.
  std::vector<double> values;
  // Between locked sections `values` holds exactly `rows` times `joint_count` elements.
  std::size_t rows = 0;
  // Sorted, disjoint and never adjacent: extensions at the same end merge.
  std::vector<HeldRange> held;
  bool finished = false;

  // Needs the mutex held and the joint count set. With 7 joints and a full capacity of 700, one
  // more row needs 707 and reserves 1400. The inserts that follow then never reallocate.
  void ReserveRows(std::size_t added_rows) {
    const std::size_t needed = (rows + added_rows) * *joint_count;
    if (needed > values.capacity()) values.reserve(std::max(needed, 2 * values.capacity()));
  }

  // Needs the mutex held and `end` no greater than `rows`. With 3 joints, rows 2 to 4 are elements
  // 6 to 12. Before any joint count is known the result is 0 by 0.
  RowMajorMatrixXd Rows(std::size_t begin, std::size_t end) const {
    const std::size_t width = joint_count.value_or(0);
    RowMajorMatrixXd copy(static_cast<Eigen::Index>(end - begin), static_cast<Eigen::Index>(width));
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(begin * width),
              values.begin() + static_cast<std::ptrdiff_t>(end * width), copy.data());
    return copy;
  }
};

AppendableReferenceBuffer::AppendableReferenceBuffer(std::optional<std::size_t> joint_count) {
  if (joint_count && *joint_count == 0) throw std::invalid_argument("joint_count must be positive when provided.");
  state_ = std::make_unique<State>();
  state_->joint_count = joint_count;
}

AppendableReferenceBuffer::~AppendableReferenceBuffer() = default;
AppendableReferenceBuffer::AppendableReferenceBuffer(AppendableReferenceBuffer&&) noexcept = default;
AppendableReferenceBuffer& AppendableReferenceBuffer::operator=(AppendableReferenceBuffer&&) noexcept = default;

// The moves leave the source with a null state, so each public method comes through here first.
AppendableReferenceBuffer::State& AppendableReferenceBuffer::Checked() const {
  if (!state_) throw std::logic_error("AppendableReferenceBuffer was moved from.");
  return *state_;
}

std::pair<std::size_t, std::size_t> AppendableReferenceBuffer::AppendReference(
    const Eigen::Ref<const RowMajorMatrixXd>& command) {
  State& state = Checked();
  const auto added = static_cast<std::size_t>(command.rows());
  // An empty command reports the current end as an empty range. It is accepted even after Finish
  // and does not fix the joint count.
  if (added == 0) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return {state.rows, state.rows};
  }
  if (command.cols() < 1) throw std::invalid_argument("command must have at least one joint column.");
  // These checks read only the caller's matrix, so they run before the lock and do not hold up
  // readers.
  if (!command.allFinite()) throw std::invalid_argument("command must be finite.");
  const auto width = static_cast<std::size_t>(command.cols());
  std::pair<std::size_t, std::size_t> range;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finished) throw std::runtime_error("Cannot append reference samples after Finish().");
    if (state.joint_count && *state.joint_count != width) {
      throw std::invalid_argument("command joint count does not match the appendable buffer.");
    }
    // Set only after the checks, so a rejected command cannot fix the width.
    state.joint_count = width;
    state.ReserveRows(added);
    // The referenced matrix may be a block with gaps between its rows, so each row is copied on
    // its own.
    for (Eigen::Index r = 0; r < command.rows(); ++r) {
      state.values.insert(state.values.end(), command.row(r).data(), command.row(r).data() + width);
    }
    range = {state.rows, state.rows + added};
    state.rows += added;
  }
  state.samples_added.notify_all();
  return range;
}

bool AppendableReferenceBuffer::WaitUntilSamples(std::size_t min_samples, WindowTimeout timeout) {
  State& state = Checked();
  const auto deadline = detail::DeadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(state.mutex);
  detail::WaitUntil(state.samples_added, lock, deadline,
                    [&] { return state.rows >= min_samples || state.finished; });
  // Tests the row count, not the reason for waking: a buffer finished with too few rows gives
  // false.
  return state.rows >= min_samples;
}

// Has no deadline. Changing `cancelled` does not wake the wait by itself; WakeWaiters must follow.
// Enough rows give true even when cancelled.
bool AppendableReferenceBuffer::WaitUntilSamplesUnlessCancelled(std::size_t min_samples,
                                                                const std::atomic<bool>& cancelled) {
  State& state = Checked();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.samples_added.wait(lock, [&] { return state.rows >= min_samples || state.finished || cancelled.load(); });
  return state.rows >= min_samples;
}

void AppendableReferenceBuffer::WakeWaiters() {
  State& state = Checked();
  // Passing through the mutex orders this wake-up after any waiter's last
  // look at its condition: a waiter that has just found its flag clear is
  // already asleep and gets the notification.
  { const std::lock_guard<std::mutex> lock(state.mutex); }
  state.samples_added.notify_all();
}

// With 12 rows, the window from 10 to 15 has rows 10 and 11, then three copies of row 11, and
// reports 3. The padding is not stored, so later appends can still fill those indices. Rows
// already held by ExtendHoldTo count as available, not as padding.
std::pair<RowMajorMatrixXd, std::size_t> AppendableReferenceBuffer::WindowWithTerminalPadding(
    std::size_t start_index, std::size_t stop_index) const {
  const State& state = Checked();
  if (start_index >= stop_index) throw std::invalid_argument("Invalid reference window indices.");
  // A row count past the largest Eigen::Index would turn negative in the
  // matrix's constructor.
  if (stop_index - start_index > static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max())) {
    throw std::invalid_argument("stop_index is too far past start_index for one window.");
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  // Guarantees at least one stored row in the window, which the padding repeats, and a known joint
  // count.
  if (start_index >= state.rows) throw std::invalid_argument("Requested window starts beyond available samples.");
  const std::size_t available_stop = std::min(stop_index, state.rows);
  RowMajorMatrixXd window(static_cast<Eigen::Index>(stop_index - start_index),
                          static_cast<Eigen::Index>(*state.joint_count));
  const auto available_rows = static_cast<Eigen::Index>(available_stop - start_index);
  window.topRows(available_rows) = state.Rows(start_index, available_stop);
  window.bottomRows(window.rows() - available_rows).rowwise() = window.row(available_rows - 1);
  return {std::move(window), stop_index - available_stop};
}

// `min_samples` is the total to reach, not the number to add. From 12 rows, a target of 15 stores
// three copies of row 11, records the range 12 to 15 and returns 3; the next append starts at 15.
std::size_t AppendableReferenceBuffer::ExtendHoldTo(std::size_t min_samples) {
  State& state = Checked();
  std::size_t added = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.rows == 0) throw std::invalid_argument("Cannot extend hold before the first reference sample.");
    if (state.rows >= min_samples) return 0;
    const std::size_t width = *state.joint_count;
    // Beyond this the element count wraps around, and the store would grow
    // row by row until memory runs out instead of failing at once.
    if (min_samples > state.values.max_size() / width) {
      throw std::invalid_argument("min_samples is too large for the reference buffer.");
    }
    added = min_samples - state.rows;
    state.ReserveRows(added);
    // A copy is needed because a vector must not insert a range of its own elements.
    const std::vector<double> last_row(state.values.end() - static_cast<std::ptrdiff_t>(width), state.values.end());
    for (std::size_t r = 0; r < added; ++r) state.values.insert(state.values.end(), last_row.begin(), last_row.end());
    // The last range still ends at the row count only if nothing was appended since: 12 to 15
    // extended to 20 becomes 12 to 20.
    if (!state.held.empty() && state.held.back().end == state.rows) {
      state.held.back().end = min_samples;
    } else {
      state.held.push_back({state.rows, min_samples});
    }
    state.rows = min_samples;
  }
  state.samples_added.notify_all();
  return added;
}

// With held ranges 3 to 5 and 12 to 15, asking for 4 to 14 counts 1 and 2, so 3. The binary search
// relies on the ranges being sorted and disjoint.
std::size_t AppendableReferenceBuffer::HeldSamplesIn(std::size_t start_index, std::size_t stop_index) const {
  const State& state = Checked();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The first held range that ends after `start_index`.
  auto range = std::upper_bound(state.held.begin(), state.held.end(), start_index,
                                [](std::size_t index, const HeldRange& held) { return index < held.end; });
  std::size_t count = 0;
  for (; range != state.held.end() && range->begin < stop_index; ++range) {
    const std::size_t begin = std::max(range->begin, start_index);
    const std::size_t end = std::min(range->end, stop_index);
    // An empty or reversed query can fall inside a range; without this test the unsigned
    // difference could wrap.
    if (end > begin) count += end - begin;
  }
  return count;
}

// Includes held rows. The mutex is kept for the whole copy, so appends wait for it.
RowMajorMatrixXd AppendableReferenceBuffer::PositionsCopy() const {
  const State& state = Checked();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.Rows(0, state.rows);
}

// The count may be out of date on return, but it can only have grown.
std::size_t AppendableReferenceBuffer::available_samples() const {
  const State& state = Checked();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.rows;
}

bool AppendableReferenceBuffer::is_finished() const {
  const State& state = Checked();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.finished;
}

// Wakes every waiter, since the rows it waits for may never come. Stored rows stay readable, and a
// repeated call changes nothing.
void AppendableReferenceBuffer::Finish() {
  State& state = Checked();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.finished = true;
  }
  state.samples_added.notify_all();
}

}  // namespace vantrel::control::window
