#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "input_history.h"
#include "phase_clock.h"
#include "sparse_impulse.h"
#include "taps_in_use.h"
#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"

namespace vantrel::control::runtime::detail {

// The state and arithmetic that ImpulseShaper (one axis) and
// SharedAxisShaperSession (several axes, one impulse) share: the input
// history, the impulse in use, the last shaped row with its backward
// velocity, the seeded flag and the diagnostics.
//
// Every shaped value is the sum over the impulse's taps from +0.0 in
// increasing tap order; the sums run over the non-zero taps only while the
// window is finite (see SparseImpulse). Velocity is the backward difference
// and acceleration the difference of two backward velocities a period
// apart; the previous row's backward velocity is kept, not recomputed, which
// gives the same bits.
//
// Rows are shaped one at a time (ShapeRow, three clock readings around the
// convolution and the derivative update) or, while the impulse in use
// serves them, in blocks (ShapeBlock: all sums, then all differences, three
// readings per block).
class ShapingCore {
 public:
  static constexpr std::size_t kBlockRows = InputHistory::kMaxBlock;

  // `capacity`: fixed history of capacity + 1 rows; without it the history
  // follows the delay in use.
  ShapingCore(std::size_t width, double sample_time_s, std::optional<std::int64_t> capacity);

  std::size_t width() const { return width_; }
  double sample_time_s() const { return sample_time_s_; }
  bool seeded() const { return seeded_; }
  std::int64_t delay_in_use() const { return taps_.taps().delay_samples; }
  const SparseImpulse& impulse_in_use() const { return taps_.taps(); }
  bool impulse_in_use_is(std::uint64_t generation) const { return taps_.Are(generation); }
  // The newest input row; meaningful once seeded.
  const double* newest_input() const { return history_.newest(); }

  ImpulseShaperDiagnostics& counts() { return counts_; }
  PhaseTimes& times() { return times_; }
  // The counts with the timings in seconds.
  ImpulseShaperDiagnostics Diagnostics() const;

  // Back to the state after construction; diagnostics and the history's
  // allocation are kept.
  void ResetState();
  // The diagnostics back to zero, as a new core's.
  void ClearDiagnostics() {
    counts_ = ImpulseShaperDiagnostics{};
    times_ = PhaseTimes{};
  }

  // Makes `impulse` (cache entry `generation`, or kNotFromCache) the impulse
  // in use, fitting the history to its delay, and shapes `row` into one row
  // of `position`, `velocity` and `acceleration`. Allocates before it
  // changes anything, so a failure leaves the core as it was.
  void ShapeRow(const double* row, const SparseImpulse& impulse, std::uint64_t generation, double* position,
                double* velocity, double* acceleration);

  // Shapes `count` ≤ kBlockRows rows (row j at rows + j·stride; a stride of
  // 0 repeats one row) with the impulse in use, into `count` consecutive
  // rows of the three outputs. Only for a seeded core.
  void ShapeBlock(const double* rows, std::size_t stride, std::size_t count, double* positions, double* velocities,
                  double* accelerations);

 private:
  // The window sums of the newest `count` pushed rows into `positions`,
  // oldest first.
  void SumBlock(std::size_t count, double* positions);
  // start_taps_[j] for the newest `count` pushed rows: how many of the
  // impulse's first taps read only the newest row in row j's window (0 for
  // a row before the newest steady run), with the steady sums extended to
  // the most of them.
  void SteadyStarts(std::size_t count);
  void DifferenceBlock(std::size_t count, const double* positions, double* velocities, double* accelerations);

  std::size_t width_;
  double sample_time_s_;
  std::optional<std::int64_t> capacity_;
  TapsInUse taps_;
  InputHistory history_;
  bool seeded_ = false;
  std::vector<double> last_position_;
  std::vector<double> last_velocity_;
  std::size_t non_finite_ages_[kBlockRows] = {};
  std::size_t steady_rows_[kBlockRows] = {};
  std::size_t start_taps_[kBlockRows] = {};
  std::vector<std::ptrdiff_t> tap_offsets_;
  // steady_sums_[t·width + a]: Σ of the first t terms of axis a's window
  // sum over a window of steady_row_ alone, from +0.0 in increasing tap
  // order, for t ≤ steady_sums_count_, valid while the taps in use are
  // version steady_sums_version_ and the newest row is steady_row_ bit for
  // bit.
  std::vector<double> steady_sums_;
  std::vector<double> steady_row_;
  std::size_t steady_sums_count_ = 0;
  std::uint64_t steady_sums_version_ = ~std::uint64_t{0};
  ImpulseShaperDiagnostics counts_;
  PhaseTimes times_;
};

}  // namespace vantrel::control::runtime::detail
