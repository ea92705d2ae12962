#include "vantrel/control/runtime/shared_axis_shaper_session.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "history_limits.h"
#include "impulse_cache.h"
#include "phase_clock.h"
#include "shaping_core.h"
#include "vantrel/control/runtime/zvd_impulse.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

struct SharedAxisShaperSession::Impl {
  Impl(std::int64_t axes, double sample_time, std::optional<std::int64_t> capacity)
      : axis_count(axes), max_delay_samples(capacity), core(static_cast<std::size_t>(axes), sample_time, capacity) {}

  std::int64_t axis_count;
  std::optional<std::int64_t> max_delay_samples;
  detail::ShapingCore core;
  detail::ImpulseCache cache;

  ImpulseShaperDiagnostics& counts() { return core.counts(); }

  // The rows of `command` shaped with `modes[i]` for row i, or with
  // `modes[0]` for every row when `count` is 1 (the impulse cache counts its
  // hits the same way). No checks.
  SharedAxisShapingResult ShapeRows(const Eigen::Ref<const native::RowMajorMatrixXd>& command,
                                    const ModalParameterMatrix* modes, std::size_t count);

  const detail::SparseImpulse& ImpulseFor(const ModalParameterMatrix& modes) {
    return detail::ResolveImpulse(cache, modes, "params_array", core.sample_time_s(), counts(), core.times(),
                                  [this](std::int64_t delay_samples) {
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
    if (!core.seeded() || !core.impulse_in_use_is(cache.generation())) return 0;
    const std::size_t most = std::min(detail::ShapingCore::kBlockRows, static_cast<std::size_t>(rows - first));
    return static_cast<Eigen::Index>(cache.CountHits(modes, count, static_cast<std::size_t>(first), most));
  }

  // Rows first … first + count − 1 of `out`, shaped from `rows` (row j at
  // rows + j·stride) with the impulse in use.
  void ShapeBlock(const double* rows, std::size_t stride, Eigen::Index first, Eigen::Index count,
                  SharedAxisShapingResult& out) {
    core.ShapeBlock(rows, stride, static_cast<std::size_t>(count), out.positions.row(first).data(),
                    out.velocities.row(first).data(), out.accelerations.row(first).data());
    out.delay_samples.segment(first, count).setConstant(core.delay_in_use());
  }
};

namespace {

SharedAxisShapingResult AllocateResult(Eigen::Index rows, std::int64_t axis_count) {
  const auto columns = static_cast<Eigen::Index>(axis_count);
  return SharedAxisShapingResult{native::RowMajorMatrixXd(rows, columns), native::RowMajorMatrixXd(rows, columns),
                                 native::RowMajorMatrixXd(rows, columns), SampleCountVector(rows)};
}

}  // namespace

SharedAxisShapingResult SharedAxisShaperSession::Impl::ShapeRows(
    const Eigen::Ref<const native::RowMajorMatrixXd>& command, const ModalParameterMatrix* modes, std::size_t count) {
  SharedAxisShapingResult result = AllocateResult(command.rows(), axis_count);
  for (Eigen::Index i = 0; i < command.rows();) {
    const Eigen::Index run = ReusableRun(modes, count, i, command.rows());
    if (run > 1) {
      ShapeBlock(command.row(i).data(), static_cast<std::size_t>(axis_count), i, run, result);
      counts().impulse_reuse_hits += run;
      counts().shaped_samples += run * axis_count;
      i += run;
      continue;
    }
    const detail::SparseImpulse& impulse = ImpulseFor(modes[count == 1 ? 0 : static_cast<std::size_t>(i)]);
    core.ShapeRow(command.row(i).data(), impulse, cache.generation(), result.positions.row(i).data(),
                  result.velocities.row(i).data(), result.accelerations.row(i).data());
    result.delay_samples[i] = core.delay_in_use();
    counts().shaped_samples += axis_count;
    ++i;
  }
  return result;
}

SharedAxisShaperSession::SharedAxisShaperSession(std::int64_t axis_count, double sample_time_s,
                                                 std::optional<std::int64_t> max_delay_samples) {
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
  if (axis_count > limit / kLargestRowBlock || max_delay_samples.value_or(0) > limit / axis_count - kExtraRows) {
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

SharedAxisShapingResult SharedAxisShaperSession::Finalize(std::optional<std::int64_t> sample_count) {
  if (sample_count && *sample_count < 0) {
    throw native::InvalidArgumentError("sample_count must be non-negative", "sample_count");
  }
  Impl& s = *impl_;
  const detail::PhaseTicks start = detail::PhaseNow();
  const std::int64_t count = sample_count.value_or(s.core.delay_in_use());
  const bool runs = count > 0 && s.core.seeded() && s.core.delay_in_use() > 0;
  SharedAxisShapingResult tail = AllocateResult(runs ? static_cast<Eigen::Index>(count) : 0, s.axis_count);
  if (runs) {
    const std::vector<double> held(s.core.newest_input(), s.core.newest_input() + s.axis_count);
    const auto block = static_cast<Eigen::Index>(detail::ShapingCore::kBlockRows);
    for (Eigen::Index first = 0; first < tail.positions.rows(); first += block) {
      s.ShapeBlock(held.data(), 0, first, std::min(block, tail.positions.rows() - first), tail);
    }
    s.counts().tail_samples += count * s.axis_count;
  }
  s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
  return tail;
}

void SharedAxisShaperSession::ResetState() { impl_->core.ResetState(); }

std::int64_t SharedAxisShaperSession::axis_count() const { return impl_->axis_count; }

SampleCountVector SharedAxisShaperSession::delay_samples_by_axis() const {
  return SampleCountVector::Constant(static_cast<Eigen::Index>(impl_->axis_count), impl_->core.delay_in_use());
}

Eigen::VectorXd SharedAxisShaperSession::held_inputs() const {
  if (!impl_->core.seeded()) return Eigen::VectorXd();
  return Eigen::Map<const Eigen::VectorXd>(impl_->core.newest_input(), impl_->axis_count);
}

ImpulseShaperDiagnostics SharedAxisShaperSession::diagnostics() const { return impl_->core.Diagnostics(); }

}  // namespace vantrel::control::runtime
