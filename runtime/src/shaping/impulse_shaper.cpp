#include "vantrel/control/runtime/impulse_shaper.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "history_limits.h"
#include "impulse_blend.h"
#include "phase_clock.h"
#include "shaping_core.h"
#include "sparse_impulse.h"
#include "tap_source.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

using detail::kNotFromCache;

namespace {

[[noreturn]] void ThrowCapacityExceeded(std::int64_t delay_samples, std::int64_t capacity_samples) {
  throw native::InvalidArgumentError("computed ZVD delay exceeds fixed shaper history capacity: " +
                                         std::to_string(delay_samples) + " > " + std::to_string(capacity_samples) +
                                         " samples",
                                     "modal_parameters");
}

// A caller-built impulse is read tap by tap against the input history, so one
// that claims a shorter delay than its taps need would read past the history.
void ValidatePreparedImpulse(const ZvdImpulse& impulse) {
  const Eigen::Index taps = impulse.impulse.size();
  if (taps == 0) throw native::InvalidArgumentError("impulse must have at least one tap", "impulse");
  if (impulse.delay_samples >= detail::kMaxHistoryLength) {
    throw native::InvalidArgumentError("impulse delay_samples is too large to hold its history", "impulse");
  }
  if (taps - 1 > impulse.delay_samples) {
    throw native::InvalidArgumentError("impulse has more taps than delay_samples + 1", "impulse");
  }
  if (!impulse.impulse.allFinite()) throw native::InvalidArgumentError("impulse taps must be finite", "impulse");
}

}  // namespace

std::int32_t ImpulseShaperContractVersion() { return 1; }

struct ImpulseShaper::Impl {
  Impl(double sample_time, std::optional<std::int64_t> capacity, ImpulseTiming timing,
       const std::optional<TapScheduleSmoothing>& smoothing)
      : max_delay_samples(capacity), core(1, sample_time, capacity), source(timing) {
    if (smoothing) blend.emplace(sample_time, *smoothing);
  }

  std::optional<std::int64_t> max_delay_samples;
  detail::ShapingCore core;
  detail::TapSource source;
  // A caller's impulse, reduced to its non-zero taps.
  detail::SparseImpulse prepared;
  // With smoothing: the blend, and the newest modes, which the tail goes on
  // shaping with under either timing, so that the blend settles in it.
  std::optional<detail::ImpulseBlend> blend;
  std::optional<ModalParameterMatrix> newest_modes;

  ImpulseShaperDiagnostics& counts() { return core.counts(); }
  double sample_time_s() const { return core.sample_time_s(); }

  void CheckCapacity(std::int64_t delay_samples) const {
    if (max_delay_samples && delay_samples > *max_delay_samples) {
      ThrowCapacityExceeded(delay_samples, *max_delay_samples);
    }
  }

  detail::SampleTaps TapsFor(const ModalParameterMatrix& modes) {
    return source.For(modes, "frf_params", sample_time_s(), counts(), core.times(),
                      [this](std::int64_t delay_samples) { CheckCapacity(delay_samples); });
  }

  // `generation` names the cache entry `impulse` is, or kNotFromCache.
  ShapedSample ShapeWithTaps(double x, const detail::SparseImpulse& impulse, std::uint64_t generation) {
    CheckCapacity(impulse.delay_samples);
    ShapedSample s;
    core.ShapeRow(&x, impulse, generation, &s.position, &s.velocity, &s.acceleration);
    return s;
  }

  // `x` shaped as the next sample with `modes`, its phase recorded.
  ShapedSample ShapeWithModes(double x, const ModalParameterMatrix& modes) {
    const detail::SampleTaps taps = TapsFor(modes);
    source.Reserve(modes);
    if (blend) return ShapeBlended(x, modes, *taps.taps);
    const ShapedSample s = ShapeWithTaps(x, *taps.taps, taps.generation);
    source.Record(modes, sample_time_s(), core.delay_in_use(), 1);
    return s;
  }

  // `x` shaped with the blend that follows `target`, the taps of `modes`.
  ShapedSample ShapeBlended(double x, const ModalParameterMatrix& modes, const detail::SparseImpulse& target) {
    const ShapedSample s = ShapeWithTaps(x, blend->Propose(target), kNotFromCache);
    blend->Commit();
    newest_modes = modes;
    source.Record(modes, sample_time_s(), core.delay_in_use(), 1);
    return s;
  }

  // How many samples from `first` on (at most a block, and not past `n`) the
  // impulse in use would serve from the cache. Looks, changes nothing.
  Eigen::Index ReusableRun(const ModalParameterMatrix* modes, std::size_t count, Eigen::Index first,
                           Eigen::Index n) const {
    if (blend || !core.seeded() || !core.impulse_in_use_is(source.cache().generation())) return 0;
    const std::size_t most = std::min(detail::ShapingCore::kBlockRows, static_cast<std::size_t>(n - first));
    return static_cast<Eigen::Index>(source.cache().CountHits(modes, count, static_cast<std::size_t>(first), most));
  }

  // `run` samples of `x` (a stride of 0 repeats one) shaped as a block with
  // the impulse in use, whose modes are `modes`, into `out` from `first` on.
  void ShapeRun(const double* x, std::size_t stride, Eigen::Index run, const ModalParameterMatrix& modes,
                ShapedSignal& out, Eigen::Index first) {
    core.ShapeBlock(x, stride, static_cast<std::size_t>(run), out.positions.data() + first,
                    out.velocities.data() + first, out.accelerations.data() + first);
    source.Record(modes, sample_time_s(), core.delay_in_use(), static_cast<std::size_t>(run));
  }

  // Samples first … first + samples − 1 of `out`: the inputs at `x` (sample
  // j at x + j·stride; a stride of 0 repeats one), sample i shaped with
  // `modes[i]` (or `modes[0]` when `count` is 1), each counted in `shaped`
  // (the shaped or the tail samples). No checks.
  void ShapeInto(const double* x, std::size_t stride, const ModalParameterMatrix* modes, std::size_t count,
                 Eigen::Index samples, ShapedSignal& out, Eigen::Index first, std::int64_t& shaped) {
    for (Eigen::Index i = 0; i < samples;) {
      const ModalParameterMatrix& sample_modes = modes[count == 1 ? 0 : static_cast<std::size_t>(i)];
      const double* sample = x + static_cast<std::size_t>(i) * stride;
      const Eigen::Index run = ReusableRun(modes, count, i, samples);
      if (run > 1) {
        ShapeRun(sample, stride, run, sample_modes, out, first + i);
        counts().impulse_reuse_hits += run;
        shaped += run;
        i += run;
        continue;
      }
      const ShapedSample shaped_sample = ShapeWithModes(*sample, sample_modes);
      ++shaped;
      out.positions[first + i] = shaped_sample.position;
      out.velocities[first + i] = shaped_sample.velocity;
      out.accelerations[first + i] = shaped_sample.acceleration;
      ++i;
    }
  }

  // The samples of `x` shaped with `modes[i]` for sample i, or with
  // `modes[0]` for every sample when `count` is 1, after a reset if asked.
  // No checks.
  ShapedSignal ShapeSignal(const Eigen::Ref<const Eigen::VectorXd>& x, const ModalParameterMatrix* modes,
                           std::size_t count, bool reset) {
    const Eigen::Index n = x.size();
    ShapedSignal result{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    if (reset) ResetState();
    ShapeInto(x.data(), 1, modes, count, n, result, 0, counts().shaped_samples);
    return result;
  }

  // The held input fed again once per matrix of `modes` (`count` of them,
  // or `samples` times the one matrix when `count` is 1), each shaped as a
  // sample of its matrix. For a seeded shaper; counted as tail samples.
  void ShapeHeldSamples(const ModalParameterMatrix* modes, std::size_t count, Eigen::Index samples,
                        ShapedSignal& out, Eigen::Index first) {
    const double held = core.newest_input()[0];
    ShapeInto(&held, 0, modes, count, samples, out, first, counts().tail_samples);
  }

  // The tail with the impulse in use held: `count` samples.
  std::vector<ShapedSample> HeldImpulseTail(std::int64_t count) {
    std::vector<ShapedSample> tail(static_cast<std::size_t>(count));
    const double held = core.newest_input()[0];
    double positions[detail::ShapingCore::kBlockRows];
    double velocities[detail::ShapingCore::kBlockRows];
    double accelerations[detail::ShapingCore::kBlockRows];
    for (std::size_t first = 0; first < tail.size(); first += detail::ShapingCore::kBlockRows) {
      const std::size_t block = std::min(detail::ShapingCore::kBlockRows, tail.size() - first);
      core.ShapeBlock(&held, 0, block, positions, velocities, accelerations);
      for (std::size_t j = 0; j < block; ++j) {
        tail[first + j] = ShapedSample{positions[j], velocities[j], accelerations[j]};
      }
    }
    source.RecordContinuing(sample_time_s(), core.delay_in_use(), tail.size());
    counts().tail_samples += count;
    return tail;
  }

  // The tail with the newest modes going on: `sample_count` samples, or by
  // default the delay in use and then, while the taps of the newest sample
  // still reach back before the tail, as many more as they reach.
  std::vector<ShapedSample> AccruedTail(std::optional<std::int64_t> sample_count) {
    const ModalParameterMatrix modes = blend && newest_modes ? *newest_modes : *source.last_modes();
    ShapedSignal rows;
    Eigen::Index fed = 0;
    std::int64_t more = sample_count.value_or(core.delay_in_use());
    while (more > 0) {
      const auto total = static_cast<Eigen::Index>(fed + more);
      rows.positions.conservativeResize(total);
      rows.velocities.conservativeResize(total);
      rows.accelerations.conservativeResize(total);
      ShapeHeldSamples(&modes, 1, static_cast<Eigen::Index>(more), rows, fed);
      fed = total;
      more = sample_count ? 0 : core.delay_in_use() - fed;
    }
    std::vector<ShapedSample> tail(static_cast<std::size_t>(fed));
    for (Eigen::Index i = 0; i < fed; ++i) {
      tail[static_cast<std::size_t>(i)] = ShapedSample{rows.positions[i], rows.velocities[i], rows.accelerations[i]};
    }
    return tail;
  }

  void ResetState() {
    core.ResetState();
    source.ResetPhase();
    if (blend) blend->Reset();
    newest_modes.reset();
  }

  // ResetState, and what it keeps: the cache and the diagnostics.
  void Restart() {
    ResetState();
    core.ClearDiagnostics();
    source.ClearCache();
    if (blend) {
      const TapScheduleSmoothing settings = blend->settings();
      blend.emplace(sample_time_s(), settings);
    }
  }
};

ImpulseShaper::ImpulseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples,
                             ImpulseTiming impulse_timing,
                             std::optional<TapScheduleSmoothing> tap_schedule_smoothing) {
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw native::InvalidArgumentError("Sampling time must be positive", "sample_time_s");
  }
  if (max_delay_samples && *max_delay_samples < 0) {
    throw native::InvalidArgumentError("max_delay_samples must be non-negative", "max_delay_samples");
  }
  if (max_delay_samples && *max_delay_samples >= detail::kMaxHistoryLength) {
    throw native::InvalidArgumentError("max_delay_samples is too large to hold its history", "max_delay_samples");
  }
  detail::RequireKnownImpulseTiming(impulse_timing);
  if (tap_schedule_smoothing) ValidateTapScheduleSmoothing(*tap_schedule_smoothing);
  impl_ = std::make_unique<Impl>(sample_time_s, max_delay_samples, impulse_timing, tap_schedule_smoothing);
}

ImpulseShaper::~ImpulseShaper() = default;
ImpulseShaper::ImpulseShaper(ImpulseShaper&&) noexcept = default;
ImpulseShaper& ImpulseShaper::operator=(ImpulseShaper&&) noexcept = default;

ShapedSample ImpulseShaper::ShapeSample(double x, const ModalParameterMatrix& frf_params) {
  const ShapedSample sample = impl_->ShapeWithModes(x, frf_params);
  ++impl_->counts().shaped_samples;
  return sample;
}

ShapedSignal ImpulseShaper::ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                                            const ModalParameterMatrix& varying_params, bool reset) {
  if (x.size() == 0) throw native::InvalidArgumentError("x must be a non-empty 1D numpy array", "input");
  ValidateModalParameterMatrix(varying_params, "varying_params");
  return impl_->ShapeSignal(x, &varying_params, 1, reset);
}

ShapedSignal ImpulseShaper::ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                                            const std::vector<ModalParameterMatrix>& varying_params, bool reset) {
  const Eigen::Index n = x.size();
  if (n == 0) throw native::InvalidArgumentError("x must be a non-empty 1D numpy array", "input");
  const auto list_length = static_cast<Eigen::Index>(varying_params.size());
  if (list_length != 1 && list_length != n) {
    throw native::InvalidArgumentError("varying_params list must have length 1 or N", "varying_params");
  }
  ValidateModalParameterMatrix(varying_params.front(), "varying_params");
  return impl_->ShapeSignal(x, varying_params.data(), varying_params.size(), reset);
}

ShapedSample ImpulseShaper::ShapePreparedSample(double x, const ZvdImpulse& impulse) {
  ValidatePreparedImpulse(impulse);
  Impl& s = *impl_;
  detail::Sparsify(impulse.impulse, impulse.delay_samples, s.prepared);
  if (const ModalParameterMatrix* modes = s.source.last_modes()) s.source.Reserve(*modes);
  const ShapedSample sample = s.ShapeWithTaps(x, s.prepared, kNotFromCache);
  // The caller's impulse is used as given; the modes after it fade from it.
  if (s.blend) {
    s.blend->Reset();
    s.blend->Propose(s.prepared);
    s.blend->Commit();
  }
  s.source.RecordContinuing(s.sample_time_s(), s.core.delay_in_use(), 1);
  ++s.counts().shaped_samples;
  return sample;
}

std::vector<ShapedSample> ImpulseShaper::Finalize(std::optional<std::int64_t> sample_count) {
  if (sample_count && *sample_count < 0) {
    throw native::InvalidArgumentError("sample_count must be non-negative", "sample_count");
  }
  Impl& s = *impl_;
  const detail::PhaseTicks start = detail::PhaseNow();
  std::vector<ShapedSample> tail;
  if (s.core.seeded() && s.core.delay_in_use() > 0 && sample_count.value_or(1) > 0) {
    tail = s.source.last_modes() || (s.blend && s.newest_modes) ? s.AccruedTail(sample_count)
                                 : s.HeldImpulseTail(sample_count.value_or(s.core.delay_in_use()));
  }
  s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
  return tail;
}

std::vector<ShapedSample> ImpulseShaper::FinalizeWithModes(const std::vector<ModalParameterMatrix>& tail_params) {
  Impl& s = *impl_;
  const detail::PhaseTicks start = detail::PhaseNow();
  std::vector<ShapedSample> tail;
  if (s.core.seeded() && !tail_params.empty()) {
    const auto samples = static_cast<Eigen::Index>(tail_params.size());
    ShapedSignal rows{Eigen::VectorXd(samples), Eigen::VectorXd(samples), Eigen::VectorXd(samples)};
    try {
      s.ShapeHeldSamples(tail_params.data(), tail_params.size(), samples, rows, 0);
    } catch (...) {
      s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
      throw;
    }
    tail.resize(tail_params.size());
    for (Eigen::Index i = 0; i < samples; ++i) {
      tail[static_cast<std::size_t>(i)] = ShapedSample{rows.positions[i], rows.velocities[i], rows.accelerations[i]};
    }
  }
  s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
  return tail;
}

void ImpulseShaper::ResetState() { impl_->ResetState(); }

void ImpulseShaper::Restart() { impl_->Restart(); }

ImpulseTiming ImpulseShaper::impulse_timing() const { return impl_->source.timing(); }

ZvdImpulse ImpulseShaper::ComputeZvdShaper(const ModalParameterMatrix& params_array) const {
  ZvdImpulse result;
  result.impulse = BuildZvdImpulse(params_array, "params_array", impl_->core.sample_time_s());
  result.delay_samples = result.impulse.size() - 1;
  return result;
}

double ImpulseShaper::sample_time_s() const { return impl_->core.sample_time_s(); }
std::optional<std::int64_t> ImpulseShaper::max_delay_samples() const { return impl_->max_delay_samples; }
std::int64_t ImpulseShaper::delay_samples() const { return impl_->core.delay_in_use(); }
Eigen::VectorXd ImpulseShaper::impulse() const { return impl_->core.impulse_in_use().Dense(); }
std::optional<double> ImpulseShaper::held_input() const {
  if (!impl_->core.seeded()) return std::nullopt;
  return impl_->core.newest_input()[0];
}
ImpulseShaperDiagnostics ImpulseShaper::diagnostics() const { return impl_->core.Diagnostics(); }
std::optional<TapScheduleSmoothing> ImpulseShaper::tap_schedule_smoothing() const {
  if (!impl_->blend) return std::nullopt;
  return impl_->blend->settings();
}
TapScheduleDiagnostics ImpulseShaper::tap_schedule_diagnostics() const {
  return impl_->blend ? impl_->blend->diagnostics() : TapScheduleDiagnostics{};
}

}  // namespace vantrel::control::runtime
