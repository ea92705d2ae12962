/*
 * Shapes a multi-axis command with one impulse per sample common to all axes, and makes the tail
 * that follows while the last row is held. The public methods check their arguments and pass rows
 * and modes to Impl, whose state carries over between calls: a core with the input history and the
 * impulse in use, and a tap source with the cached impulse and the accrued phase. Commands and
 * tails with modes go through ShapeRowsInto, which shapes runs of rows in blocks while the cached
 * impulse goes on serving, and single rows otherwise. Tails repeat the newest input, so they are
 * empty until a row has been shaped.
 */
#include "vantrel/control/runtime/shared_axis_shaper_session.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "history_limits.h"
#include "phase_clock.h"
#include "shaping_core.h"
#include "tap_source.h"
#include "vantrel/control/runtime/zvd_impulse.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

// The core and the source must advance together: rows shaped by the core are recorded in the
// source, or the accrued phase would fall behind the history. The methods here rely on the checks
// of the public ones.
struct SharedAxisShaperSession::Impl {
  Impl(std::int64_t axes, double sample_time, std::optional<std::int64_t> capacity, ImpulseTiming timing)
      : axis_count(axes),
        max_delay_samples(capacity),
        core(static_cast<std::size_t>(axes), sample_time, capacity),
        source(timing) {}

  std::int64_t axis_count;
  // Empty means no limit: the history then follows the delay in use and TapsFor refuses no impulse
  // for its length.
  std::optional<std::int64_t> max_delay_samples;
  detail::ShapingCore core;
  detail::TapSource source;

  ImpulseShaperDiagnostics& counts() { return core.counts(); }
  double sample_time_s() const { return core.sample_time_s(); }

  // The rows of `command` shaped with `modes[i]` for row i, or with
  // `modes[0]` for every row when `count` is 1 (the impulse cache counts its
  // hits the same way). No checks.
  SharedAxisShapingResult ShapeRows(const Eigen::Ref<const native::RowMajorMatrixXd>& command,
                                    const ModalParameterMatrix* modes, std::size_t count);

  // Rows first … first + samples − 1 of `out`: the rows at `rows` (row j at
  // rows + j·stride; a stride of 0 repeats one row), row i shaped with
  // `modes[i]` (or `modes[0]` when `count` is 1), each adding axis_count to
  // `shaped` (the shaped or the tail samples). No checks.
  void ShapeRowsInto(const double* rows, std::size_t stride, const ModalParameterMatrix* modes, std::size_t count,
                     Eigen::Index samples, SharedAxisShapingResult& out, Eigen::Index first, std::int64_t& shaped);

  detail::SampleTaps TapsFor(const ModalParameterMatrix& modes) {
    return source.For(modes, "params_array", sample_time_s(), counts(), core.times(),
                      [this](std::int64_t delay_samples) {
                        // Runs inside TapSource::For, before the taps reach the core, so a refused
                        // impulse never becomes the one in use. The limit itself is allowed: a
                        // capacity of 100 takes a delay of 100 and refuses 101.
                        if (max_delay_samples && delay_samples > *max_delay_samples) {
                          throw native::InvalidArgumentError(
                              "computed ZVD delay exceeds fixed shaper history capacity",
                              "shared_modal_parameters_by_sample");
                        }
                      });
  }

  // How many rows from `first` on (at most a block) the impulse in use
  // would serve from the cache. Looks, changes nothing.
  Eigen::Index ReusableRun(const ModalParameterMatrix* modes, std::size_t count, Eigen::Index first,
                           Eigen::Index rows) const {
    // A block needs a seeded core whose impulse is the cache's present entry. Taps built from the
    // accrued phase are kNotFromCache, and a new cache entry may not have reached the core if
    // shaping its first row failed; such rows must go through ShapeRow, which changes the impulse.
    if (!core.seeded() || !core.impulse_in_use_is(source.cache().generation())) return 0;
    const std::size_t most = std::min(detail::ShapingCore::kBlockRows, static_cast<std::size_t>(rows - first));
    return static_cast<Eigen::Index>(source.cache().CountHits(modes, count, static_cast<std::size_t>(first), most));
  }

  // Rows first … first + count − 1 of `out`, shaped from `rows` (row j at
  // rows + j·stride) with the impulse in use.
  void ShapeBlock(const double* rows, std::size_t stride, Eigen::Index first, Eigen::Index count,
                  SharedAxisShapingResult& out) {
    core.ShapeBlock(rows, stride, static_cast<std::size_t>(count), out.positions.row(first).data(),
                    out.velocities.row(first).data(), out.accelerations.row(first).data());
    // A block never changes the impulse, so one delay holds for all its rows.
    out.delay_samples.segment(first, count).setConstant(core.delay_in_use());
  }

  // The held row fed `count` more times with the impulse in use.
  void HeldImpulseTail(const double* held, SharedAxisShapingResult& tail) {
    const auto block = static_cast<Eigen::Index>(detail::ShapingCore::kBlockRows);
    // The last block is cut to the rows left: if a block were 64 rows, a tail of 150 would go as
    // 64, 64 and 22.
    for (Eigen::Index first = 0; first < tail.positions.rows(); first += block) {
      ShapeBlock(held, 0, first, std::min(block, tail.positions.rows() - first), tail);
    }
    source.RecordContinuing(sample_time_s(), core.delay_in_use(), static_cast<std::size_t>(tail.positions.rows()));
  }

  // The tail with the newest modes going on (see `Finalize`).
  SharedAxisShapingResult AccruedTail(const double* held, std::optional<std::int64_t> sample_count);

  // The cached impulse survives, so the same modes need no new build. The next row still goes
  // through ShapeRow, as ReusableRun gives 0 until the core is seeded again.
  void ResetState() {
    core.ResetState();
    source.ResetPhase();
  }
};

namespace {

// The entries are left uninitialised, so callers must write each row. With 0 rows the matrices
// still have axis_count columns, which AccruedTail relies on when it grows only the rows.
SharedAxisShapingResult AllocateResult(Eigen::Index rows, std::int64_t axis_count) {
  const auto columns = static_cast<Eigen::Index>(axis_count);
  return SharedAxisShapingResult{native::RowMajorMatrixXd(rows, columns), native::RowMajorMatrixXd(rows, columns),
                                 native::RowMajorMatrixXd(rows, columns), SampleCountVector(rows)};
}

}  // namespace


// There is no rollback: when a row throws, the rows before it stay in the history, the recorded
// phase and the counters.
void SharedAxisShaperSession::Impl::ShapeRowsInto(const double* rows, std::size_t stride,
                                                  const ModalParameterMatrix* modes, std::size_t count,
                                                  Eigen::Index samples, SharedAxisShapingResult& out,
                                                  Eigen::Index first, std::int64_t& shaped) {
  // Each branch advances i by the rows it shaped; `i` indexes `rows` and `modes`, while `first +
  // i` indexes `out`.
  for (Eigen::Index i = 0; i < samples;) {
    const ModalParameterMatrix& row_modes = modes[count == 1 ? 0 : static_cast<std::size_t>(i)];
    const double* row = rows + static_cast<std::size_t>(i) * stride;
    const Eigen::Index run = ReusableRun(modes, count, i, samples);
    // A run of one gains nothing from a block and takes the single-row path below.
    if (run > 1) {
      ShapeBlock(row, stride, first + i, run, out);
      source.Record(row_modes, sample_time_s(), core.delay_in_use(), static_cast<std::size_t>(run));
      // A block bypasses TapsFor, so its cache hits are counted here, once per row and not per
      // axis: a run of 10 rows on 3 axes adds 10 hits and 30 shaped samples.
      counts().impulse_reuse_hits += run;
      shaped += run * axis_count;
      i += run;
      continue;
    }
    const detail::SampleTaps taps = TapsFor(row_modes);
    // The order matters: everything that can fail comes before the core changes. TapsFor may
    // refuse the modes, Reserve makes room for the record, and ShapeRow allocates before it
    // changes anything, so the Record that follows cannot fail and leave the phase a sample behind
    // the history.
    source.Reserve(row_modes);
    const Eigen::Index at = first + i;
    core.ShapeRow(row, *taps.taps, taps.generation, out.positions.row(at).data(), out.velocities.row(at).data(),
                  out.accelerations.row(at).data());
    // Read after ShapeRow, which has made this row's impulse the one in use.
    out.delay_samples[at] = core.delay_in_use();
    source.Record(row_modes, sample_time_s(), core.delay_in_use(), 1);
    shaped += axis_count;
    ++i;
  }
}

SharedAxisShapingResult SharedAxisShaperSession::Impl::ShapeRows(
    const Eigen::Ref<const native::RowMajorMatrixXd>& command, const ModalParameterMatrix* modes, std::size_t count) {
  SharedAxisShapingResult result = AllocateResult(command.rows(), axis_count);
  // An empty command has no row 0 to point at, and its mode pointer may be null.
  if (command.rows() == 0) return result;
  ShapeRowsInto(command.row(0).data(), static_cast<std::size_t>(axis_count), modes, count, command.rows(), result, 0,
                counts().shaped_samples);
  return result;
}

SharedAxisShapingResult SharedAxisShaperSession::Impl::AccruedTail(const double* held,
                                                                   std::optional<std::int64_t> sample_count) {
  // A copy, because last_modes points into the phase that ShapeRowsInto updates with every row it
  // records.
  const ModalParameterMatrix modes = *source.last_modes();
  SharedAxisShapingResult tail = AllocateResult(0, axis_count);
  Eigen::Index fed = 0;
  // Without a sample_count the length is not known beforehand, as the delay can change while the
  // modes go on accruing. If the delay is 40, 40 rows are fed; if it is 55 by then, 15 more
  // follow, and the loop ends once the rows fed reach the delay in use. A delay that shrinks to 30
  // gives −10 and ends it too. A given sample_count takes a single pass.
  std::int64_t more = sample_count.value_or(core.delay_in_use());
  while (more > 0) {
    const auto total = static_cast<Eigen::Index>(fed + more);
    // The conservative resize keeps the rows shaped in earlier passes.
    tail.positions.conservativeResize(total, Eigen::NoChange);
    tail.velocities.conservativeResize(total, Eigen::NoChange);
    tail.accelerations.conservativeResize(total, Eigen::NoChange);
    tail.delay_samples.conservativeResize(total);
    ShapeRowsInto(held, 0, &modes, 1, static_cast<Eigen::Index>(more), tail, fed, counts().tail_samples);
    fed = total;
    more = sample_count ? 0 : core.delay_in_use() - fed;
  }
  return tail;
}

SharedAxisShaperSession::SharedAxisShaperSession(std::int64_t axis_count, double sample_time_s,
                                                 std::optional<std::int64_t> max_delay_samples,
                                                 ImpulseTiming impulse_timing) {
  if (axis_count < 1) throw native::InvalidArgumentError("axis_count must be positive", "axis_count");
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw native::InvalidArgumentError("Sampling time must be positive", "sample_time_s");
  }
  if (max_delay_samples && *max_delay_samples < 0) {
    throw native::InvalidArgumentError("max_delay_samples must be non-negative", "max_delay_samples");
  }
  // Refuse sizes whose row counts times axis_count cannot be addressed;
  // what passes and is still too large to allocate fails as an allocation.
  constexpr std::int64_t kLargestRowBlock = 8;
  constexpr std::int64_t kExtraRows = 4;
  const auto limit = static_cast<std::int64_t>(detail::kMaxHistoryLength);
  // Dividing the limit avoids products that could overflow, and axis_count is already known to be
  // positive. Were the limit 1000, 5 axes would pass the first test (at most 125) and allow a
  // delay of 1000 / 5 − 4 = 196, since (196 + 4) · 5 = 1000; 197 is refused. The first test also
  // keeps the right side of the second at 4 or more, so an absent capacity, taken as 0, passes.
  if (axis_count > limit / kLargestRowBlock || max_delay_samples.value_or(0) > limit / axis_count - kExtraRows) {
    throw native::InvalidArgumentError("axis_count and max_delay_samples are too large to hold the history",
                                       "max_delay_samples");
  }
  detail::RequireKnownImpulseTiming(impulse_timing);
  impl_ = std::make_unique<Impl>(axis_count, sample_time_s, max_delay_samples, impulse_timing);
}

// Defaulted here and not in the class, since destroying Impl needs its complete type.
SharedAxisShaperSession::~SharedAxisShaperSession() = default;
SharedAxisShaperSession::SharedAxisShaperSession(SharedAxisShaperSession&&) noexcept = default;
SharedAxisShaperSession& SharedAxisShaperSession::operator=(SharedAxisShaperSession&&) noexcept = default;

SharedAxisShapingResult SharedAxisShaperSession::ShapeTrajectory(
    const Eigen::Ref<const native::RowMajorMatrixXd>& command,
    const std::vector<ModalParameterMatrix>& shared_modal_parameters_by_sample) {
  Impl& s = *impl_;
  if (command.cols() != s.axis_count) {
    throw native::InvalidShapeError("command axis count must match axis_count", "command");
  }
  // Because the sizes must match, a single entry passes only with a single row, so ShapeRows
  // cannot mistake it for modes that repeat.
  if (static_cast<Eigen::Index>(shared_modal_parameters_by_sample.size()) != command.rows()) {
    throw native::InvalidArgumentError("shared modal parameter count must match command samples",
                                       "shared_modal_parameters_by_sample");
  }
  return s.ShapeRows(command, shared_modal_parameters_by_sample.data(), shared_modal_parameters_by_sample.size());
}

SharedAxisShapingResult SharedAxisShaperSession::ShapeTrajectoryWithFixedModes(
    const Eigen::Ref<const native::RowMajorMatrixXd>& command, const ModalParameterMatrix& shared_modal_parameters) {
  Impl& s = *impl_;
  if (command.cols() != s.axis_count) {
    throw native::InvalidShapeError("command axis count must match axis_count", "command");
  }
  return s.ShapeRows(command, &shared_modal_parameters, 1);
}

// The held rows are really fed to the core, so the session moves on and a second call continues
// from where this one ended. By default as many rows are fed as the delay, enough for the older
// inputs to leave the reach of the last tap.
SharedAxisShapingResult SharedAxisShaperSession::Finalize(std::optional<std::int64_t> sample_count) {
  if (sample_count && *sample_count < 0) {
    throw native::InvalidArgumentError("sample_count must be non-negative", "sample_count");
  }
  Impl& s = *impl_;
  const detail::PhaseTicks start = detail::PhaseNow();
  // An absent sample_count stands as 1 here, leaving the decision to the delay; a delay of 0 gives
  // an empty tail whatever the count.
  const bool runs = s.core.seeded() && s.core.delay_in_use() > 0 && sample_count.value_or(1) > 0;
  SharedAxisShapingResult tail = AllocateResult(0, s.axis_count);
  if (runs) {
    // Copied because newest_input points into the history, which shaping the tail pushes to.
    const std::vector<double> held(s.core.newest_input(), s.core.newest_input() + s.axis_count);
    // Modes are remembered only under the accrued-phase timing, where the impulse may still change
    // during the tail; otherwise the impulse in use stays and blocks suffice.
    if (s.source.last_modes()) {
      tail = s.AccruedTail(held.data(), sample_count);
    } else {
      tail = AllocateResult(static_cast<Eigen::Index>(sample_count.value_or(s.core.delay_in_use())), s.axis_count);
      s.HeldImpulseTail(held.data(), tail);
      s.counts().tail_samples += tail.positions.rows() * s.axis_count;
    }
  }
  s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
  return tail;
}

// Each entry shapes one more sample of the held row, so the tail's length is the number of entries
// and not the delay.
SharedAxisShapingResult SharedAxisShaperSession::FinalizeWithModes(
    const std::vector<ModalParameterMatrix>& tail_modes) {
  Impl& s = *impl_;
  const detail::PhaseTicks start = detail::PhaseNow();
  const bool runs = s.core.seeded() && !tail_modes.empty();
  SharedAxisShapingResult tail = AllocateResult(runs ? static_cast<Eigen::Index>(tail_modes.size()) : 0, s.axis_count);
  if (runs) {
    const std::vector<double> held(s.core.newest_input(), s.core.newest_input() + s.axis_count);
    // Modes can be refused midway; the time spent until then is still added before the error goes
    // on to the caller.
    try {
      s.ShapeRowsInto(held.data(), 0, tail_modes.data(), tail_modes.size(), tail.positions.rows(), tail, 0,
                      s.counts().tail_samples);
    } catch (...) {
      s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
      throw;
    }
  }
  s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
  return tail;
}

void SharedAxisShaperSession::ResetState() { impl_->ResetState(); }

ImpulseTiming SharedAxisShaperSession::impulse_timing() const { return impl_->source.timing(); }

std::int64_t SharedAxisShaperSession::axis_count() const { return impl_->axis_count; }

// The axes share one impulse, so the same delay is repeated for each.
SampleCountVector SharedAxisShaperSession::delay_samples_by_axis() const {
  return SampleCountVector::Constant(static_cast<Eigen::Index>(impl_->axis_count), impl_->core.delay_in_use());
}

// Returns a copy that later shaping does not alter; before the first row it has size 0, not
// axis_count.
Eigen::VectorXd SharedAxisShaperSession::held_inputs() const {
  if (!impl_->core.seeded()) return Eigen::VectorXd();
  return Eigen::Map<const Eigen::VectorXd>(impl_->core.newest_input(), impl_->axis_count);
}

ImpulseShaperDiagnostics SharedAxisShaperSession::diagnostics() const { return impl_->core.Diagnostics(); }

}  // namespace vantrel::control::runtime
