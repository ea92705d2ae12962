#include "vantrel/control/runtime/shared_axis_shaper_session.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "convolution_kernels.h"
#include "history_limits.h"
#include "impulse_cache.h"
#include "shaped_derivatives.h"
#include "steady_timer.h"
#include "taps_in_use.h"
#include "vantrel/control/runtime/zvd_impulse.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

namespace {

// Rows convolved together when they all reuse the impulse in use.
constexpr std::size_t kRunRows = 4;
// The ring keeps this many slots beyond the window, so that the windows of a
// whole run of pushed rows are still intact when they are convolved.
constexpr std::size_t kSpareSlots = kRunRows - 1;

// sums[r·axes + a] for the `kRows` windows starting at ring slots
// newest_slot + r, every axis, in register-sized blocks of axes.
template <int kRows>
void ConvolveWindows(const std::vector<double>& ring, std::size_t slots, std::size_t axes, std::size_t newest_slot,
                     const Eigen::VectorXd& taps, double* sums) {
  const auto length = static_cast<std::size_t>(taps.size());
  std::size_t a = 0;
  for (; a + 4 <= axes; a += 4) {
    detail::ConvolveRingWindows<kRows, 4>(ring.data(), slots, axes, newest_slot, a, taps.data(), length, sums);
  }
  for (; a + 2 <= axes; a += 2) {
    detail::ConvolveRingWindows<kRows, 2>(ring.data(), slots, axes, newest_slot, a, taps.data(), length, sums);
  }
  for (; a < axes; ++a) {
    detail::ConvolveRingWindows<kRows, 1>(ring.data(), slots, axes, newest_slot, a, taps.data(), length, sums);
  }
}

}  // namespace

struct SharedAxisShaperSession::Impl {
  Impl(std::int64_t axes, double sample_time, std::optional<std::int64_t> capacity)
      : axis_count(axes),
        sample_time_s(sample_time),
        max_delay_samples(capacity),
        ring_slots(static_cast<std::size_t>(capacity.value_or(0)) + 1 + kSpareSlots),
        ring(ring_slots * static_cast<std::size_t>(axes), 0.0),
        outputs(3 * static_cast<std::size_t>(axes), 0.0),
        sums(kRunRows * static_cast<std::size_t>(axes), 0.0) {
    ResetState();
  }

  std::int64_t axis_count;
  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;
  std::int64_t delay_in_use = 0;
  detail::TapsInUse impulse_in_use;
  // Input ring: `ring_slots` rows of axis_count values. Slot `head` is the
  // newest row, slot (head + k) mod ring_slots the row k samples older; the
  // first `valid_slots` rows from head on are the history in use. The ring
  // has at least kSpareSlots slots more than the window needs.
  std::size_t ring_slots;
  std::size_t valid_slots = 1;
  std::size_t head = 0;
  std::vector<double> ring;
  // The last three shaped rows; `newest_output` indexes the newest.
  std::vector<double> outputs;
  std::size_t newest_output = 0;
  bool seeded = false;
  detail::ImpulseCache cache;
  ImpulseShaperDiagnostics diagnostics;
  // Convolved rows, kRunRows × axis_count scratch; row r is the window
  // starting r slots older than head.
  std::vector<double> sums;

  std::size_t axes() const { return static_cast<std::size_t>(axis_count); }
  double* Slot(std::size_t slot) { return ring.data() + slot * axes(); }
  double* OlderSlot(std::size_t k) { return Slot((head + k) % ring_slots); }

  void ResetState() {
    delay_in_use = 0;
    impulse_in_use.Reset();
    valid_slots = max_delay_samples ? ring_slots : 1;
    head = 0;
    std::fill(ring.begin(), ring.end(), 0.0);
    std::fill(outputs.begin(), outputs.end(), 0.0);
    newest_output = 0;
    seeded = false;
  }

  const ZvdImpulse& ImpulseFor(const ModalParameterMatrix& modes) {
    return detail::ResolveImpulse(cache, modes, "params_array", sample_time_s, diagnostics,
                                  [this](std::int64_t delay_samples) {
                                    if (max_delay_samples && delay_samples > *max_delay_samples) {
                                      throw native::InvalidArgumentError(
                                          "computed ZVD delay exceeds fixed shaper history capacity",
                                          "shared_modal_parameters_by_sample");
                                    }
                                  });
  }

  // Makes the window hold delay + 1 rows before `row` is pushed. Without a
  // capacity, rows that were never seen repeat the oldest row in the window,
  // as if the command had rested there. Allocates, if at all, before the
  // first change.
  void ResizeForDelay(std::int64_t delay_samples, const double* row) {
    const std::size_t window = static_cast<std::size_t>(delay_samples) + 1;
    if (max_delay_samples) {
      if (!seeded) FillSlots(ring_slots, row);
      return;
    }
    if (ring_slots < window + kSpareSlots) {
      if (window + kSpareSlots > static_cast<std::size_t>(detail::kMaxHistoryLength) / axes()) {
        throw std::length_error("shared-axis input history is too long to allocate");
      }
      const std::size_t grown_slots = window + kSpareSlots;
      std::vector<double> grown(grown_slots * axes());
      for (std::size_t k = 0; k < valid_slots; ++k) std::copy_n(OlderSlot(k), axes(), grown.data() + k * axes());
      const double* fill = valid_slots > 0 ? grown.data() + (valid_slots - 1) * axes() : row;
      for (std::size_t k = valid_slots; k < grown_slots; ++k) std::copy_n(fill, axes(), grown.data() + k * axes());
      ring.swap(grown);
      ring_slots = grown_slots;
      head = 0;
    } else if (valid_slots < window) {
      const double* fill = valid_slots > 0 ? OlderSlot(valid_slots - 1) : row;
      for (std::size_t k = valid_slots; k < window; ++k) std::copy_n(fill, axes(), OlderSlot(k));
    }
    valid_slots = window;
    if (!seeded) FillSlots(valid_slots, row);
  }

  void FillSlots(std::size_t count, const double* row) {
    for (std::size_t k = 0; k < count; ++k) std::copy_n(row, axes(), OlderSlot(k));
  }

  void PushRow(const double* row) {
    if (seeded) {
      head = (head + ring_slots - 1) % ring_slots;
      std::copy_n(row, axes(), Slot(head));
    } else {
      FillSlots(valid_slots, row);
    }
  }

  // Shapes one row into row i of `out`. With `adopt`, that impulse (cache
  // entry `generation`) becomes the one in use first and the window follows
  // its delay. Allocations come before the first change, so a failure leaves
  // the session as it was.
  void ShapeRow(const double* row, SharedAxisShapingResult& out, Eigen::Index i, const ZvdImpulse* adopt = nullptr,
                std::uint64_t generation = 0) {
    const detail::SteadyTimer timer;
    if (adopt != nullptr) impulse_in_use.Prepare(adopt->impulse, generation);
    ResizeForDelay(adopt != nullptr ? adopt->delay_samples : delay_in_use, row);
    if (adopt != nullptr) {
      impulse_in_use.Adopt(adopt->impulse, generation);
      delay_in_use = adopt->delay_samples;
    }
    PushRow(row);
    ConvolveWindows<1>(ring, ring_slots, axes(), head, impulse_in_use.taps(), sums.data());
    diagnostics.convolution_time_s += timer.ElapsedS();
    TimedOutputUpdates(out, i, 1);
  }

  // How many rows from `first` on (at most kRunRows) the impulse in use
  // would serve from the cache. Looks, changes nothing.
  Eigen::Index ReusableRun(const std::vector<ModalParameterMatrix>& modes, Eigen::Index first,
                           Eigen::Index rows) const {
    if (!seeded || !impulse_in_use.Are(cache.generation())) return 0;
    Eigen::Index run = 0;
    while (run < static_cast<Eigen::Index>(kRunRows) && first + run < rows &&
           cache.Find(modes[static_cast<std::size_t>(first + run)]) != nullptr) {
      ++run;
    }
    return run;
  }

  // Shapes rows first … first + count − 1, which reuse the impulse in use:
  // the same result as shaping them one by one, with the convolutions
  // interleaved. The spare ring slots keep every pushed row's window intact.
  void ShapeRun(const Eigen::Ref<const native::RowMajorMatrixXd>& command, Eigen::Index first, Eigen::Index count,
                SharedAxisShapingResult& out) {
    diagnostics.impulse_reuse_hits += count;
    const detail::SteadyTimer timer;
    for (Eigen::Index j = 0; j < count; ++j) PushRow(command.row(first + j).data());
    if (count == static_cast<Eigen::Index>(kRunRows)) {
      ConvolveWindows<kRunRows>(ring, ring_slots, axes(), head, impulse_in_use.taps(), sums.data());
    } else {
      for (Eigen::Index r = 0; r < count; ++r) {
        ConvolveWindows<1>(ring, ring_slots, axes(), (head + static_cast<std::size_t>(r)) % ring_slots,
                           impulse_in_use.taps(), sums.data() + static_cast<std::size_t>(r) * axes());
      }
    }
    diagnostics.convolution_time_s += timer.ElapsedS();
    TimedOutputUpdates(out, first, count);
  }

  // Records the `count` convolved rows in sums (sums row count − 1 − j is
  // result row first + j) as the newest shaped rows, with their derivatives.
  void TimedOutputUpdates(SharedAxisShapingResult& out, Eigen::Index first, Eigen::Index count) {
    const detail::SteadyTimer timer;
    for (Eigen::Index j = 0; j < count; ++j) {
      UpdateOutputs(sums.data() + static_cast<std::size_t>(count - 1 - j) * axes(), out, first + j);
    }
    diagnostics.derivative_update_time_s += timer.ElapsedS();
  }

  void UpdateOutputs(const double* y, SharedAxisShapingResult& out, Eigen::Index i) {
    const std::size_t n = axes();
    double* positions = out.positions.row(i).data();
    double* velocities = out.velocities.row(i).data();
    double* accelerations = out.accelerations.row(i).data();
    if (!seeded) {
      for (std::size_t s = 0; s < 3; ++s) std::copy_n(y, n, outputs.data() + s * n);
      seeded = true;
      std::copy_n(y, n, positions);
      std::fill_n(velocities, n, 0.0);
      std::fill_n(accelerations, n, 0.0);
    } else {
      newest_output = (newest_output + 2) % 3;
      const double* p1 = outputs.data() + ((newest_output + 1) % 3) * n;
      const double* p2 = outputs.data() + ((newest_output + 2) % 3) * n;
      double* p0 = outputs.data() + newest_output * n;
      for (std::size_t a = 0; a < n; ++a) {
        p0[a] = y[a];
        const detail::Derivatives d = detail::BackwardDerivatives(p0[a], p1[a], p2[a], sample_time_s);
        positions[a] = p0[a];
        velocities[a] = d.velocity;
        accelerations[a] = d.acceleration;
      }
    }
    out.delay_samples[i] = delay_in_use;
  }
};

namespace {

SharedAxisShapingResult AllocateResult(Eigen::Index rows, std::int64_t axis_count) {
  const auto columns = static_cast<Eigen::Index>(axis_count);
  return SharedAxisShapingResult{native::RowMajorMatrixXd(rows, columns), native::RowMajorMatrixXd(rows, columns), native::RowMajorMatrixXd(rows, columns),
                                 SampleCountVector(rows)};
}

}  // namespace

SharedAxisShaperSession::SharedAxisShaperSession(std::int64_t axis_count, double sample_time_s,
                                                 std::optional<std::int64_t> max_delay_samples) {
  if (axis_count < 1) throw native::InvalidArgumentError("axis_count must be positive", "axis_count");
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw native::InvalidArgumentError("Sampling time must be positive", "sample_time_s");
  }
  if (max_delay_samples && *max_delay_samples < 0) {
    throw native::InvalidArgumentError("max_delay_samples must be non-negative", "max_delay_samples");
  }
  // The ring holds capacity + 1 + kSpareSlots rows of axis_count values, the
  // scratch kRunRows rows; refuse sizes whose products cannot be addressed.
  const auto limit = static_cast<std::int64_t>(detail::kMaxHistoryLength);
  const auto extra_slots = static_cast<std::int64_t>(1 + kSpareSlots);
  if (axis_count > limit / static_cast<std::int64_t>(kRunRows + 1 + kSpareSlots) ||
      max_delay_samples.value_or(0) > limit / axis_count - extra_slots) {
    throw native::InvalidArgumentError("axis_count and max_delay_samples are too large to hold the history",
                                       "max_delay_samples");
  }
  impl_ = std::make_unique<Impl>(axis_count, sample_time_s, max_delay_samples);
}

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
  if (static_cast<Eigen::Index>(shared_modal_parameters_by_sample.size()) != command.rows()) {
    throw native::InvalidArgumentError("shared modal parameter count must match command samples",
                                       "shared_modal_parameters_by_sample");
  }
  SharedAxisShapingResult result = AllocateResult(command.rows(), s.axis_count);
  for (Eigen::Index i = 0; i < command.rows();) {
    const Eigen::Index run = s.ReusableRun(shared_modal_parameters_by_sample, i, command.rows());
    if (run > 1) {
      s.ShapeRun(command, i, run, result);
      s.diagnostics.shaped_samples += run * s.axis_count;
      i += run;
      continue;
    }
    const ZvdImpulse& impulse = s.ImpulseFor(shared_modal_parameters_by_sample[static_cast<std::size_t>(i)]);
    s.ShapeRow(command.row(i).data(), result, i, &impulse, s.cache.generation());
    s.diagnostics.shaped_samples += s.axis_count;
    ++i;
  }
  return result;
}

SharedAxisShapingResult SharedAxisShaperSession::Finalize(std::optional<std::int64_t> sample_count) {
  if (sample_count && *sample_count < 0) {
    throw native::InvalidArgumentError("sample_count must be non-negative", "sample_count");
  }
  Impl& s = *impl_;
  const detail::SteadyTimer timer;
  const std::int64_t count = sample_count.value_or(s.delay_in_use);
  const bool runs = count > 0 && s.seeded && s.delay_in_use > 0 && s.impulse_in_use.taps().size() > 0;
  SharedAxisShapingResult tail = AllocateResult(runs ? static_cast<Eigen::Index>(count) : 0, s.axis_count);
  if (runs) {
    const std::vector<double> held(s.Slot(s.head), s.Slot(s.head) + s.axes());
    for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(count); ++j) s.ShapeRow(held.data(), tail, j);
    s.diagnostics.tail_samples += count * s.axis_count;
  }
  s.diagnostics.tail_finalization_time_s += timer.ElapsedS();
  return tail;
}

void SharedAxisShaperSession::ResetState() { impl_->ResetState(); }

std::int64_t SharedAxisShaperSession::axis_count() const { return impl_->axis_count; }

SampleCountVector SharedAxisShaperSession::delay_samples_by_axis() const {
  return SampleCountVector::Constant(static_cast<Eigen::Index>(impl_->axis_count), impl_->delay_in_use);
}

Eigen::VectorXd SharedAxisShaperSession::held_inputs() const {
  if (!impl_->seeded) return Eigen::VectorXd();
  const Impl& s = *impl_;
  return Eigen::Map<const Eigen::VectorXd>(s.ring.data() + s.head * s.axes(), s.axis_count);
}

ImpulseShaperDiagnostics SharedAxisShaperSession::diagnostics() const { return impl_->diagnostics; }

}  // namespace vantrel::control::runtime
