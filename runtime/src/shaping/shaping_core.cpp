#include "shaping_core.h"

#include <algorithm>
#include <cstring>

namespace vantrel::control::runtime::detail {
namespace {

std::size_t HistoryLength(std::optional<std::int64_t> capacity) {
  return static_cast<std::size_t>(capacity.value_or(0)) + 1;
}

// The block loops below are element-wise (no element's operations are
// reordered or fused, whatever the vector width), so the build stays
// portable and a processor with AVX2 runs them twice as wide through a
// version chosen when the library is loaded. FMA stays off: a fused
// multiply-add would round differently.
#if defined(__GNUC__)
#define VANTREL_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define VANTREL_ALWAYS_INLINE inline
#endif

#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define VANTREL_HAS_WIDE_KERNEL
#define VANTREL_WIDE_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VANTREL_WIDE_KERNEL
#endif

#if defined(__GNUC__)
// Four doubles operated on element by element (one AVX register, or two
// SSE2 registers in the portable version).
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
#endif

// The sum of element e's first start_taps[e / width] terms, where it has
// some: steady_sums[start·width + e % width].
inline double StartingSum(const double* steady_sums, const std::size_t* start_taps, std::size_t width,
                          std::size_t e) {
  const std::size_t start = start_taps[e / width];
  return start == 0 ? 0.0 : steady_sums[start * width + e % width];
}

#if defined(__GNUC__)
// Sums `kGroups` × 4 consecutive elements from e on, as SumTaps states them.
// The groups' sums are independent chains of additions, so that a tap's
// additions overlap instead of waiting each on the one before (an
// addition's latency is several times its issue interval); each element
// still adds its terms in increasing tap order. Always inlined, so that it
// is compiled for the processor SumTaps's version is.
template <std::size_t kGroups>
VANTREL_ALWAYS_INLINE void SumLanes(const double* first, const std::ptrdiff_t* offsets, const double* weights,
                                    std::size_t taps, std::size_t e, std::size_t width,
                                    const std::size_t* start_taps, const double* steady_sums, double* out) {
  const std::size_t start = start_taps[e / width];
  Lanes sums[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) sums[g] = Lanes{0.0, 0.0, 0.0, 0.0};
  if (start != 0) {
    const double* steady = steady_sums + start * width;
    for (std::size_t g = 0; g < kGroups; ++g) {
      for (std::size_t i = 0; i < 4; ++i) sums[g][i] = steady[(e + 4 * g + i) % width];
    }
  }
  for (std::size_t t = start; t < taps; ++t) {
    const double* source = first + offsets[t] + static_cast<std::ptrdiff_t>(e);
    const Lanes weight = {weights[t], weights[t], weights[t], weights[t]};
    for (std::size_t g = 0; g < kGroups; ++g) {
      Lanes x;
      std::memcpy(&x, source + 4 * g, sizeof x);
      sums[g] += x * weight;
    }
  }
  for (std::size_t g = 0; g < kGroups; ++g) std::memcpy(out + e + 4 * g, &sums[g], sizeof sums[g]);
}
#endif

// out[e] = Σ_t source_t[e]·weights[t] for e < count, source_t = first +
// offsets[t], each sum from +0.0 in increasing t (+0.0 with no tap). Up to
// 32 sums at a time (`kWidest` groups of four) stay in registers while the
// taps are added, so each input is read once and each sum written once.
//
// Element e belongs to row e / width. Where a row's first start_taps[row]
// terms read only the steady row, their sum is already in steady_sums
// (start_taps[row]·width + e % width), the same additions in the same
// order: a group starts from its oldest row's, which every newer row of
// the group continues with terms of the same values. Rows outside the
// steady run have start_taps 0.
template <std::size_t kWidest>
VANTREL_ALWAYS_INLINE void SumTapsIn(const double* first, const std::ptrdiff_t* offsets, const double* weights,
                                     std::size_t taps, std::size_t count, std::size_t width,
                                     const std::size_t* start_taps, const double* steady_sums, double* out) {
  std::size_t e = 0;
#if defined(__GNUC__)
  if constexpr (kWidest >= 8) {
    for (; e + 32 <= count; e += 32) SumLanes<8>(first, offsets, weights, taps, e, width, start_taps, steady_sums, out);
    for (; e + 16 <= count; e += 16) SumLanes<4>(first, offsets, weights, taps, e, width, start_taps, steady_sums, out);
  }
  for (; e + 8 <= count; e += 8) SumLanes<2>(first, offsets, weights, taps, e, width, start_taps, steady_sums, out);
#endif
  for (; e < count; ++e) {
    double sum = StartingSum(steady_sums, start_taps, width, e);
    for (std::size_t t = start_taps[e / width]; t < taps; ++t) {
      sum += first[offsets[t] + static_cast<std::ptrdiff_t>(e)] * weights[t];
    }
    out[e] = sum;
  }
}

// Eight groups' sums take half of AVX2's sixteen registers. Without AVX2 a
// group takes two registers, and the sums keep to two groups, as before.
#if defined(VANTREL_HAS_WIDE_KERNEL)
__attribute__((target("avx2"))) void SumTaps(const double* first, const std::ptrdiff_t* offsets,
                                             const double* weights, std::size_t taps, std::size_t count,
                                             std::size_t width, const std::size_t* start_taps,
                                             const double* steady_sums, double* out) {
  SumTapsIn<8>(first, offsets, weights, taps, count, width, start_taps, steady_sums, out);
}
__attribute__((target("default"))) void SumTaps(const double* first, const std::ptrdiff_t* offsets,
                                                const double* weights, std::size_t taps, std::size_t count,
                                                std::size_t width, const std::size_t* start_taps,
                                                const double* steady_sums, double* out) {
  SumTapsIn<2>(first, offsets, weights, taps, count, width, start_taps, steady_sums, out);
}
#else
void SumTaps(const double* first, const std::ptrdiff_t* offsets, const double* weights, std::size_t taps,
             std::size_t count, std::size_t width, const std::size_t* start_taps, const double* steady_sums,
             double* out) {
  SumTapsIn<2>(first, offsets, weights, taps, count, width, start_taps, steady_sums, out);
}
#endif

// out[e] = (values[e] − values[e − stride]) / t for stride ≤ e < count.
VANTREL_WIDE_KERNEL void Differences(const double* values, std::size_t stride, std::size_t count, double t,
                                     double* out) {
  for (std::size_t e = stride; e < count; ++e) out[e] = (values[e] - values[e - stride]) / t;
}

}  // namespace

ShapingCore::ShapingCore(std::size_t width, double sample_time_s, std::optional<std::int64_t> capacity)
    : width_(width),
      sample_time_s_(sample_time_s),
      capacity_(capacity),
      history_(HistoryLength(capacity), width),
      last_position_(width, 0.0),
      last_velocity_(width, 0.0),
      steady_row_(width, 0.0) {
  taps_.Reset();
}

ImpulseShaperDiagnostics ShapingCore::Diagnostics() const {
  ImpulseShaperDiagnostics d = counts_;
  d.impulse_computation_time_s = PhaseTicksToSeconds(times_.impulse_computation);
  d.convolution_time_s = PhaseTicksToSeconds(times_.convolution);
  d.derivative_update_time_s = PhaseTicksToSeconds(times_.derivative_update);
  d.tail_finalization_time_s = PhaseTicksToSeconds(times_.tail_finalization);
  return d;
}

void ShapingCore::ResetState() {
  taps_.Reset();
  history_.Resize(HistoryLength(capacity_));
  const std::vector<double> zeros(width_, 0.0);
  history_.Fill(zeros.data());
  std::fill(last_position_.begin(), last_position_.end(), 0.0);
  std::fill(last_velocity_.begin(), last_velocity_.end(), 0.0);
  seeded_ = false;
}

void ShapingCore::ShapeRow(const double* row, const SparseImpulse& impulse, std::uint64_t generation,
                           double* position, double* velocity, double* acceleration) {
  taps_.Prepare(impulse, generation);
  // Without a capacity, older rows that did not exist repeat the oldest
  // one: the command is taken to have rested there.
  if (!capacity_) history_.Resize(static_cast<std::size_t>(impulse.delay_samples) + 1);
  taps_.Adopt(impulse, generation);
  counts_.largest_delay_samples = std::max(counts_.largest_delay_samples, impulse.delay_samples);

  const PhaseTicks start = PhaseNow();
  if (seeded_) {
    history_.Push(row);
  } else {
    history_.Fill(row);
  }
  const SparseImpulse& taps = taps_.taps();
  const double* window = history_.newest();
  const std::ptrdiff_t step = history_.older_step();
  const bool full = history_.WindowHasNonFinite(taps.length);
  for (std::size_t a = 0; a < width_; ++a) {
    position[a] = full ? FullSum(window + a, step, taps) : SparseSum(window + a, step, taps);
  }
  const PhaseTicks summed = PhaseNow();
  const double t = sample_time_s_;
  if (!seeded_) {
    for (std::size_t a = 0; a < width_; ++a) {
      const double y = position[a];
      velocity[a] = 0.0;
      acceleration[a] = 0.0;
      last_position_[a] = y;
      // The backward velocity of a history at rest at y; it is what the next
      // row's acceleration differences against (NaN for a non-finite y).
      last_velocity_[a] = (y - y) / t;
    }
    seeded_ = true;
  } else {
    for (std::size_t a = 0; a < width_; ++a) {
      const double v = (position[a] - last_position_[a]) / t;
      velocity[a] = v;
      acceleration[a] = (v - last_velocity_[a]) / t;
      last_position_[a] = position[a];
      last_velocity_[a] = v;
    }
  }
  const PhaseTicks done = PhaseNow();
  times_.convolution += PhaseElapsed(start, summed);
  times_.derivative_update += PhaseElapsed(summed, done);
}

void ShapingCore::ShapeBlock(const double* rows, std::size_t stride, std::size_t count, double* positions,
                             double* velocities, double* accelerations) {
  counts_.largest_delay_samples = std::max(counts_.largest_delay_samples, delay_in_use());
  // Sized before the history changes, so that a failed allocation leaves
  // the core as it was.
  const std::size_t taps = taps_.taps().positions.size();
  tap_offsets_.resize(taps);
  steady_sums_.resize((taps + 1) * width_);
  const PhaseTicks start = PhaseNow();
  history_.PushBlock(rows, stride, count, non_finite_ages_, steady_rows_);
  SumBlock(count, positions);
  const PhaseTicks summed = PhaseNow();
  DifferenceBlock(count, positions, velocities, accelerations);
  const PhaseTicks done = PhaseNow();
  times_.convolution += PhaseElapsed(start, summed);
  times_.derivative_update += PhaseElapsed(summed, done);
}

void ShapingCore::SumBlock(std::size_t count, double* positions) {
  const SparseImpulse& taps = taps_.taps();
  const std::size_t w = width_;
  const std::size_t values = count * w;
  const std::ptrdiff_t step = history_.older_step();
  // Row j of the block sits at first + j·w with its window behind it, so
  // for one tap the inputs of all rows and axes are one contiguous run:
  // positions[j·w + a] += first[(j − position)·w + a]·weight, every element
  // in its own lane, each in increasing tap order from +0.0.
  const double* first = history_.newest() + static_cast<std::ptrdiff_t>(count - 1) * step;
  for (std::size_t t = 0; t < taps.positions.size(); ++t) {
    tap_offsets_[t] = static_cast<std::ptrdiff_t>(taps.positions[t]) * step;
  }
  SteadyStarts(count);
  SumTaps(first, tap_offsets_.data(), taps.weights.data(), taps.positions.size(), values, w, start_taps_,
          steady_sums_.data(), positions);
  for (std::size_t j = 0; j < count; ++j) {
    if (non_finite_ages_[j] < taps.length) {
      const double* window = first + j * w;
      for (std::size_t a = 0; a < w; ++a) positions[j * w + a] = FullSum(window + a, step, taps);
    }
  }
}

void ShapingCore::SteadyStarts(std::size_t count) {
  const SparseImpulse& taps = taps_.taps();
  const std::size_t* positions = taps.positions.data();
  const std::size_t tap_count = taps.positions.size();
  // Rows of the newest run (the block's last steady_rows_[count − 1]) see
  // the newest row at their k = steady_rows_[j] newest ages, so their taps
  // at positions below k read it alone; older rows of the block, another
  // row or none.
  const std::size_t run = steady_rows_[count - 1];
  std::size_t most = 0;
  for (std::size_t j = 0; j < count; ++j) {
    std::size_t start = 0;
    if (count - 1 - j < run) {
      start = static_cast<std::size_t>(std::lower_bound(positions, positions + tap_count, steady_rows_[j]) - positions);
    }
    start_taps_[j] = start;
    most = std::max(most, start);
  }
  if (most == 0) return;
  // The sums of the steady row's first terms, kept while the taps and the
  // row stay: a held tail extends them block by block.
  const double* held = history_.newest();
  if (steady_sums_version_ != taps_.version() ||
      std::memcmp(steady_row_.data(), held, width_ * sizeof(double)) != 0) {
    steady_sums_version_ = taps_.version();
    std::copy_n(held, width_, steady_row_.begin());
    std::fill_n(steady_sums_.begin(), width_, 0.0);
    steady_sums_count_ = 0;
  }
  const double* weights = taps.weights.data();
  for (std::size_t t = steady_sums_count_; t < most; ++t) {
    const double* sum = steady_sums_.data() + t * width_;
    double* next = steady_sums_.data() + (t + 1) * width_;
    for (std::size_t a = 0; a < width_; ++a) next[a] = sum[a] + held[a] * weights[t];
  }
  steady_sums_count_ = std::max(steady_sums_count_, most);
}

void ShapingCore::DifferenceBlock(std::size_t count, const double* positions, double* velocities,
                                  double* accelerations) {
  const std::size_t w = width_;
  const std::size_t values = count * w;
  const double t = sample_time_s_;
  for (std::size_t a = 0; a < w; ++a) velocities[a] = (positions[a] - last_position_[a]) / t;
  Differences(positions, w, values, t, velocities);
  for (std::size_t a = 0; a < w; ++a) accelerations[a] = (velocities[a] - last_velocity_[a]) / t;
  Differences(velocities, w, values, t, accelerations);
  std::copy_n(positions + values - w, w, last_position_.begin());
  std::copy_n(velocities + values - w, w, last_velocity_.begin());
}

}  // namespace vantrel::control::runtime::detail
