/*
 * Shapes an input signal by convolving it with an impulse, then takes velocity and acceleration
 * from the last three shaped positions. For each sample the impulse is found in the cache or
 * built, its taps are adopted, the input joins the history, and the window sum goes to the output
 * history. Trajectories take a shorter path for runs of samples whose modes match the cached ones,
 * with the same results. The first sample after construction or a reset fills both histories, so
 * motion starts at rest; Finalize repeats the last input to play out the delay.
 */
#include "vantrel/control/runtime/impulse_shaper.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "convolution_kernels.h"
#include "history_limits.h"
#include "impulse_cache.h"
#include "input_history.h"
#include "shaped_derivatives.h"
#include "steady_timer.h"
#include "taps_in_use.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

using detail::kNotFromCache;

namespace {

// Used both for an impulse just built from modes and for one about to shape a sample, so both
// refusals read alike.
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
  // Bounding the delay here keeps the later delay_samples + 1, the history length, from
  // overflowing.
  if (impulse.delay_samples >= detail::kMaxHistoryLength) {
    throw native::InvalidArgumentError("impulse delay_samples is too large to hold its history", "impulse");
  }
  // Tap k reads the input k samples old, so 3 taps need a delay of at least 2. A longer delay is
  // accepted and leaves the oldest rows unread. A negative delay fails here too, since taps - 1 is
  // at least 0.
  if (taps - 1 > impulse.delay_samples) {
    throw native::InvalidArgumentError("impulse has more taps than delay_samples + 1", "impulse");
  }
  if (!impulse.impulse.allFinite()) throw native::InvalidArgumentError("impulse taps must be finite", "impulse");
}

}  // namespace

std::int32_t ImpulseShaperContractVersion() { return 1; }

struct ImpulseShaper::Impl {
  // A fixed capacity of 8 gives 9 rows: the newest input and 8 older ones. Without a capacity the
  // history starts with one row and follows the delay of each impulse.
  Impl(double sample_time, std::optional<std::int64_t> capacity)
      : sample_time_s(sample_time),
        max_delay_samples(capacity),
        input_history(static_cast<std::size_t>(capacity.value_or(0)) + 1) {}

  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;
  // Delay of the impulse that shaped the latest sample, and the default length of the tail. Under
  // a fixed capacity it can be shorter than the history.
  std::int64_t delay_in_use = 0;
  detail::TapsInUse impulse_in_use;
  detail::InputHistory input_history;
  // Shaped positions, newest first. Only the three newest positions enter
  // the derivatives, so no longer output history is kept.
  std::array<double, 3> positions{0.0, 0.0, 0.0};
  // False until the first output exists. UpdateOutputHistory sets it, so the choice between
  // filling and pushing the input must be made before that call.
  bool seeded = false;
  detail::ImpulseCache cache;
  ImpulseShaperDiagnostics diagnostics;

  // The cache and the diagnostics survive a reset: the same modes need no new build afterwards,
  // and the counters keep running.
  void ResetState() {
    delay_in_use = 0;
    impulse_in_use.Reset();
    input_history.Resize(static_cast<std::size_t>(max_delay_samples.value_or(0)) + 1);
    input_history.Fill(0.0);
    positions = {0.0, 0.0, 0.0};
    seeded = false;
  }

  // The reference points into the cache and holds only until the next Store. A cache hit skips the
  // capacity check, which that impulse passed before it was stored; the capacity does not change
  // in between.
  const ZvdImpulse& ImpulseFor(const ModalParameterMatrix& modes) {
    return detail::ResolveImpulse(cache, modes, "frf_params", sample_time_s, diagnostics,
                                  [this](std::int64_t delay_samples) {
                                    if (max_delay_samples && delay_samples > *max_delay_samples) {
                                      ThrowCapacityExceeded(delay_samples, *max_delay_samples);
                                    }
                                  });
  }

  // `generation` names the cache entry `impulse` is, or kNotFromCache.
  ShapedSample ShapePreparedSample(double x, const ZvdImpulse& impulse, std::uint64_t generation) {
    // An impulse handed in by a caller has not been through ImpulseFor, so the capacity is checked
    // here as well, before any state changes.
    if (max_delay_samples && impulse.delay_samples > *max_delay_samples) {
      ThrowCapacityExceeded(impulse.delay_samples, *max_delay_samples);
    }
    // Everything that can fail (the allocations) happens before the first
    // change, so a failure leaves the shaper as it was.
    impulse_in_use.Prepare(impulse.impulse, generation);
    if (!max_delay_samples && impulse.delay_samples != delay_in_use) {
      // Older entries that did not exist repeat the oldest one: the command
      // is taken to have rested there.
      input_history.Resize(static_cast<std::size_t>(impulse.delay_samples) + 1);
    }
    impulse_in_use.Adopt(impulse.impulse, generation);
    delay_in_use = impulse.delay_samples;
    if (seeded) {
      input_history.Push(x);
    } else {
      // The whole window takes the first input, as if it had been held for ever, so the output
      // does not ramp up from zeros.
      input_history.Fill(x);
    }
    const double y = Convolve();
    const ShapedSample result = TimedOutputUpdate(y);
    ++diagnostics.shaped_samples;
    return result;
  }

  double Convolve() {
    const detail::SteadyTimer timer;
    const double y = SumWindow(input_history.newest());
    diagnostics.convolution_time_s += timer.ElapsedS();
    return y;
  }

  // Summed from 0.0 in increasing tap order: the order is part of the
  // contract, so results do not depend on how the compiler vectorises and a
  // shared-axis session reproduces them exactly.
  double SumWindow(const double* window) const {
    // The window must have a readable value for each tap. It does, because taps - 1 never exceeds
    // the delay and the history holds at least delay + 1 rows.
    const Eigen::VectorXd& taps = impulse_in_use.taps();
    double y = 0.0;
    // Taps {0.25, 0.5, 0.25} over the window {4, 2, 0}, newest first, give 1 + 1 + 0 = 2.
    for (Eigen::Index k = 0; k < taps.size(); ++k) y += window[k] * taps[k];
    return y;
  }

  // Samples convolved together when they all reuse the impulse in use.
  static constexpr Eigen::Index kRunLength = 16;
  // A block push keeps the rows that leave the window readable only up to MaxBlock() rows, and the
  // earlier windows of a run still need them.
  static_assert(static_cast<std::size_t>(kRunLength) <= detail::InputHistory::MaxBlock());

  // How many samples from `first` on (at most kRunLength) the impulse in use
  // would serve from the cache. Looks, changes nothing.
  Eigen::Index ReusableRun(const std::vector<ModalParameterMatrix>& modes, Eigen::Index first, Eigen::Index n) const {
    // An unseeded shaper must take the single-sample path, which fills the histories. Taps from a
    // caller or an older cache entry also give 0, because a cache hit would then not describe the
    // taps in use.
    if (!seeded || !impulse_in_use.Are(cache.generation())) return 0;
    Eigen::Index run = 0;
    // The run ends at the first miss: modes A, A, A, B with A cached give 3. A list of one matrix
    // serves every index.
    while (run < kRunLength && first + run < n &&
           cache.Find(modes[modes.size() == 1 ? 0 : static_cast<std::size_t>(first + run)]) != nullptr) {
      ++run;
    }
    return run;
  }

  // Shapes `count` samples that reuse the impulse in use: the same result as
  // `count` ShapeSample calls, with the convolutions interleaved.
  void ShapeRun(const double* x, Eigen::Index count, ShapedSignal& out, Eigen::Index at) {
    // ReusableRun looked the modes up without counting, so the hits are added here.
    diagnostics.impulse_reuse_hits += count;
    const detail::SteadyTimer convolution_timer;
    input_history.PushBlock(x, static_cast<std::size_t>(count));
    // Window r (newest + r) belongs to sample count − 1 − r.
    const double* newest = input_history.newest();
    double sums[kRunLength];
    // The kernel's window count is fixed at compile time, so only a full run can use it; a shorter
    // one sums its windows one by one.
    if (count == kRunLength) {
      const Eigen::VectorXd& taps = impulse_in_use.taps();
      detail::ConvolveConsecutiveWindows<kRunLength>(newest, taps.data(), static_cast<std::size_t>(taps.size()), sums);
    } else {
      for (Eigen::Index r = 0; r < count; ++r) sums[r] = SumWindow(newest + r);
    }
    diagnostics.convolution_time_s += convolution_timer.ElapsedS();
    const detail::SteadyTimer derivative_timer;
    for (Eigen::Index j = 0; j < count; ++j) {
      // Outputs are updated oldest first, since each derivative needs the positions before it.
      // With count 3, j = 0 reads sums[2], the window of the oldest sample.
      const ShapedSample s = UpdateOutputHistory(sums[count - 1 - j]);
      out.positions[at + j] = s.position;
      out.velocities[at + j] = s.velocity;
      out.accelerations[at + j] = s.acceleration;
    }
    diagnostics.derivative_update_time_s += derivative_timer.ElapsedS();
    diagnostics.shaped_samples += count;
  }

  ShapedSample TimedOutputUpdate(double y) {
    const detail::SteadyTimer timer;
    const ShapedSample result = UpdateOutputHistory(y);
    diagnostics.derivative_update_time_s += timer.ElapsedS();
    return result;
  }

  ShapedSample UpdateOutputHistory(double y) {
    if (!seeded) {
      // Three equal positions make the next sample's differences start from rest at y instead of
      // from zero.
      positions = {y, y, y};
      seeded = true;
      return ShapedSample{y, 0.0, 0.0};
    }
    // The new array is complete before it is assigned, so the old values shift intact: {3, 2, 1}
    // with y = 4 becomes {4, 3, 2}.
    positions = {y, positions[0], positions[1]};
    const detail::Derivatives d = detail::BackwardDerivatives(positions[0], positions[1], positions[2], sample_time_s);
    return ShapedSample{y, d.velocity, d.acceleration};
  }
};

ImpulseShaper::ImpulseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples) {
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw native::InvalidArgumentError("Sampling time must be positive", "sample_time_s");
  }
  // Refused before Impl casts the capacity to an unsigned length, where -2 would become a huge
  // number.
  if (max_delay_samples && *max_delay_samples < 0) {
    throw native::InvalidArgumentError("max_delay_samples must be non-negative", "max_delay_samples");
  }
  if (max_delay_samples && *max_delay_samples >= detail::kMaxHistoryLength) {
    throw native::InvalidArgumentError("max_delay_samples is too large to hold its history", "max_delay_samples");
  }
  impl_ = std::make_unique<Impl>(sample_time_s, max_delay_samples);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
ImpulseShaper::~ImpulseShaper() = default;
ImpulseShaper::ImpulseShaper(ImpulseShaper&&) noexcept = default;
ImpulseShaper& ImpulseShaper::operator=(ImpulseShaper&&) noexcept = default;

ShapedSample ImpulseShaper::ShapeSample(double x, const ModalParameterMatrix& frf_params) {
  // This must come before generation() is read: a miss stores a new entry and changes the
  // generation that the taps are filed under.
  const ZvdImpulse& impulse = impl_->ImpulseFor(frf_params);
  return impl_->ShapePreparedSample(x, impulse, impl_->cache.generation());
}

ShapedSignal ImpulseShaper::ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                                            const ModalParameterMatrix& varying_params, bool reset) {
  return ShapeTrajectory(x, std::vector<ModalParameterMatrix>{varying_params}, reset);
}

ShapedSignal ImpulseShaper::ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                                            const std::vector<ModalParameterMatrix>& varying_params, bool reset) {
  const Eigen::Index n = x.size();
  if (n == 0) throw native::InvalidArgumentError("x must be a non-empty 1D numpy array", "input");
  const auto list_length = static_cast<Eigen::Index>(varying_params.size());
  if (list_length != 1 && list_length != n) {
    throw native::InvalidArgumentError("varying_params list must have length 1 or N", "varying_params");
  }
  // The length check leaves at least one entry, so front() exists. A bad first matrix is refused
  // before a reset drops the state. Later matrices are reached only with their samples, so a
  // failure there leaves the earlier samples in the history.
  ValidateModalParameterMatrix(varying_params.front(), "varying_params");
  ShapedSignal result{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
  if (reset) ResetState();
  for (Eigen::Index i = 0; i < n;) {
    const Eigen::Index run = impl_->ReusableRun(varying_params, i, n);
    // After a reset, 40 samples under one matrix go as 1 single sample, then runs of 16, 16 and 7.
    // A run of one gains nothing from the block path.
    if (run > 1) {
      impl_->ShapeRun(x.data() + i, run, result, i);
      i += run;
      continue;
    }
    const ShapedSample s = ShapeSample(x[i], varying_params[list_length == 1 ? 0 : static_cast<std::size_t>(i)]);
    result.positions[i] = s.position;
    result.velocities[i] = s.velocity;
    result.accelerations[i] = s.acceleration;
    ++i;
  }
  return result;
}

ShapedSample ImpulseShaper::ShapePreparedSample(double x, const ZvdImpulse& impulse) {
  ValidatePreparedImpulse(impulse);
  // The marker keeps later trajectory samples off the run path until a sample has adopted the
  // cached taps again.
  return impl_->ShapePreparedSample(x, impulse, kNotFromCache);
}

std::vector<ShapedSample> ImpulseShaper::Finalize(std::optional<std::int64_t> sample_count) {
  if (sample_count && *sample_count < 0) {
    throw native::InvalidArgumentError("sample_count must be non-negative", "sample_count");
  }
  Impl& s = *impl_;
  const detail::SteadyTimer timer;
  const std::int64_t count = sample_count.value_or(s.delay_in_use);
  std::vector<ShapedSample> tail;
  // Without a shaped sample or a delay there is nothing to play out, so the tail is empty even
  // when the caller asks for a count.
  if (count > 0 && s.seeded && s.delay_in_use > 0 && s.input_history.size() > 0 && s.impulse_in_use.taps().size() > 0) {
    tail.reserve(static_cast<std::size_t>(count));
    // With a delay of 4, four pushes of this value make all five rows equal to it, so no older
    // input remains. A smaller count stops short of that; a larger one goes on holding.
    const double held = s.input_history[0];
    for (std::int64_t i = 0; i < count; ++i) {
      s.input_history.Push(held);
      const double y = s.Convolve();
      tail.push_back(s.TimedOutputUpdate(y));
    }
    s.diagnostics.tail_samples += count;
  }
  // This span includes the convolution and derivative times counted inside the loop, so the timing
  // fields overlap and must not be summed.
  s.diagnostics.tail_finalization_time_s += timer.ElapsedS();
  return tail;
}

void ImpulseShaper::ResetState() { impl_->ResetState(); }

// Builds afresh without touching the cache, the counters or the shaping state. The capacity is not
// checked here; ShapePreparedSample does that when the impulse is used.
ZvdImpulse ImpulseShaper::ComputeZvdShaper(const ModalParameterMatrix& params_array) const {
  ZvdImpulse result;
  result.impulse = BuildZvdImpulse(params_array, "params_array", impl_->sample_time_s);
  result.delay_samples = result.impulse.size() - 1;
  return result;
}

double ImpulseShaper::sample_time_s() const { return impl_->sample_time_s; }
std::optional<std::int64_t> ImpulseShaper::max_delay_samples() const { return impl_->max_delay_samples; }
std::int64_t ImpulseShaper::delay_samples() const { return impl_->delay_in_use; }
Eigen::VectorXd ImpulseShaper::impulse() const { return impl_->impulse_in_use.taps(); }
std::optional<double> ImpulseShaper::held_input() const {
  // Before the first sample the history holds only its initial zeros, which are not an input.
  if (!impl_->seeded) return std::nullopt;
  return impl_->input_history[0];
}
ImpulseShaperDiagnostics ImpulseShaper::diagnostics() const { return impl_->diagnostics; }

}  // namespace vantrel::control::runtime
