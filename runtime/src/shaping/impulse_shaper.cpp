#include "vantrel/control/runtime/impulse_shaper.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "history_limits.h"
#include "impulse_cache.h"
#include "phase_clock.h"
#include "shaping_core.h"
#include "sparse_impulse.h"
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
  Impl(double sample_time, std::optional<std::int64_t> capacity)
      : max_delay_samples(capacity), core(1, sample_time, capacity) {}

  std::optional<std::int64_t> max_delay_samples;
  detail::ShapingCore core;
  detail::ImpulseCache cache;
  // A caller's impulse, reduced to its non-zero taps.
  detail::SparseImpulse prepared;

  ImpulseShaperDiagnostics& counts() { return core.counts(); }

  void CheckCapacity(std::int64_t delay_samples) const {
    if (max_delay_samples && delay_samples > *max_delay_samples) {
      ThrowCapacityExceeded(delay_samples, *max_delay_samples);
    }
  }

  const detail::SparseImpulse& ImpulseFor(const ModalParameterMatrix& modes) {
    return detail::ResolveImpulse(cache, modes, "frf_params", core.sample_time_s(), counts(), core.times(),
                                  [this](std::int64_t delay_samples) { CheckCapacity(delay_samples); });
  }

  // `generation` names the cache entry `impulse` is, or kNotFromCache.
  ShapedSample ShapePreparedSample(double x, const detail::SparseImpulse& impulse, std::uint64_t generation) {
    CheckCapacity(impulse.delay_samples);
    ShapedSample s;
    core.ShapeRow(&x, impulse, generation, &s.position, &s.velocity, &s.acceleration);
    ++counts().shaped_samples;
    return s;
  }

  // How many samples from `first` on (at most a block, and not past `n`) the
  // impulse in use would serve from the cache. Looks, changes nothing.
  Eigen::Index ReusableRun(const ModalParameterMatrix* modes, std::size_t count, Eigen::Index first,
                           Eigen::Index n) const {
    if (!core.seeded() || !core.impulse_in_use_is(cache.generation())) return 0;
    const std::size_t most = std::min(detail::ShapingCore::kBlockRows, static_cast<std::size_t>(n - first));
    return static_cast<Eigen::Index>(cache.CountHits(modes, count, static_cast<std::size_t>(first), most));
  }

  // The samples of `x` shaped with `modes[i]` for sample i, or with
  // `modes[0]` for every sample when `count` is 1, after a reset if asked.
  // No checks.
  ShapedSignal ShapeSignal(const Eigen::Ref<const Eigen::VectorXd>& x, const ModalParameterMatrix* modes,
                           std::size_t count, bool reset) {
    const Eigen::Index n = x.size();
    ShapedSignal result{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    if (reset) core.ResetState();
    for (Eigen::Index i = 0; i < n;) {
      const Eigen::Index run = ReusableRun(modes, count, i, n);
      if (run > 1) {
        core.ShapeBlock(x.data() + i, 1, static_cast<std::size_t>(run), result.positions.data() + i,
                        result.velocities.data() + i, result.accelerations.data() + i);
        counts().impulse_reuse_hits += run;
        counts().shaped_samples += run;
        i += run;
        continue;
      }
      const detail::SparseImpulse& impulse = ImpulseFor(modes[count == 1 ? 0 : static_cast<std::size_t>(i)]);
      const ShapedSample sample = ShapePreparedSample(x[i], impulse, cache.generation());
      result.positions[i] = sample.position;
      result.velocities[i] = sample.velocity;
      result.accelerations[i] = sample.acceleration;
      ++i;
    }
    return result;
  }
};

ImpulseShaper::ImpulseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples) {
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw native::InvalidArgumentError("Sampling time must be positive", "sample_time_s");
  }
  if (max_delay_samples && *max_delay_samples < 0) {
    throw native::InvalidArgumentError("max_delay_samples must be non-negative", "max_delay_samples");
  }
  if (max_delay_samples && *max_delay_samples >= detail::kMaxHistoryLength) {
    throw native::InvalidArgumentError("max_delay_samples is too large to hold its history", "max_delay_samples");
  }
  impl_ = std::make_unique<Impl>(sample_time_s, max_delay_samples);
}

ImpulseShaper::~ImpulseShaper() = default;
ImpulseShaper::ImpulseShaper(ImpulseShaper&&) noexcept = default;
ImpulseShaper& ImpulseShaper::operator=(ImpulseShaper&&) noexcept = default;

ShapedSample ImpulseShaper::ShapeSample(double x, const ModalParameterMatrix& frf_params) {
  const detail::SparseImpulse& impulse = impl_->ImpulseFor(frf_params);
  return impl_->ShapePreparedSample(x, impulse, impl_->cache.generation());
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
  detail::Sparsify(impulse.impulse, impulse.delay_samples, impl_->prepared);
  return impl_->ShapePreparedSample(x, impl_->prepared, kNotFromCache);
}

std::vector<ShapedSample> ImpulseShaper::Finalize(std::optional<std::int64_t> sample_count) {
  if (sample_count && *sample_count < 0) {
    throw native::InvalidArgumentError("sample_count must be non-negative", "sample_count");
  }
  Impl& s = *impl_;
  const detail::PhaseTicks start = detail::PhaseNow();
  const std::int64_t count = sample_count.value_or(s.core.delay_in_use());
  std::vector<ShapedSample> tail;
  if (count > 0 && s.core.seeded() && s.core.delay_in_use() > 0) {
    tail.resize(static_cast<std::size_t>(count));
    const double held = s.core.newest_input()[0];
    double positions[detail::ShapingCore::kBlockRows];
    double velocities[detail::ShapingCore::kBlockRows];
    double accelerations[detail::ShapingCore::kBlockRows];
    for (std::size_t first = 0; first < tail.size(); first += detail::ShapingCore::kBlockRows) {
      const std::size_t block = std::min(detail::ShapingCore::kBlockRows, tail.size() - first);
      s.core.ShapeBlock(&held, 0, block, positions, velocities, accelerations);
      for (std::size_t j = 0; j < block; ++j) tail[first + j] = ShapedSample{positions[j], velocities[j], accelerations[j]};
    }
    s.counts().tail_samples += count;
  }
  s.core.times().tail_finalization += detail::PhaseElapsed(start, detail::PhaseNow());
  return tail;
}

void ImpulseShaper::ResetState() { impl_->core.ResetState(); }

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

}  // namespace vantrel::control::runtime
