#include "control/impulse_shaper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include "control/zvd_impulse.h"

namespace control {
namespace {

// Trims `history` at its back (oldest end) or pads it with copies of its
// oldest value until it holds `length` values; an empty history is padded
// with `fill`.
void FitHistory(std::deque<double>& history, std::size_t length, double fill) {
  while (history.size() > length) {
    history.pop_back();
  }
  while (history.size() < length) {
    history.push_back(history.empty() ? fill : history.back());
  }
}

// Pushes shaped position `y` (newest first) into histories kept at `length`
// values and returns its (velocity, acceleration).
//
// The previous sample's velocity entry becomes the central difference, now
// that a newer position exists. The returned acceleration is the second
// difference (y0 - 2 y1 + y2) / Ts^2, the same value the history keeps for
// the previous sample: differencing the replaced central velocity instead
// would report half of it.
std::pair<double, double> PushShapedPosition(std::deque<double>& y_history, std::deque<double>& v_history,
                                             std::deque<double>& a_history, std::size_t length, double y, double Ts) {
  y_history.push_front(y);
  FitHistory(y_history, length, y);
  v_history.push_front(0.0);
  FitHistory(v_history, length, 0.0);
  a_history.push_front(0.0);
  FitHistory(a_history, length, 0.0);

  if (y_history.size() >= 2) {
    v_history[0] = (y_history[0] - y_history[1]) / Ts;
  }
  if (y_history.size() >= 3) {
    v_history[1] = (y_history[0] - y_history[2]) / (Ts + Ts);
    a_history[1] = ((y_history[0] - (y_history[1] + y_history[1])) + y_history[2]) / (Ts * Ts);
    a_history[0] = a_history[1];
  } else if (v_history.size() >= 2) {
    a_history[0] = (v_history[0] - v_history[1]) / Ts;
  }
  return {v_history[0], a_history[0]};
}

}  // namespace

std::size_t ImpulseShaper::ModalKeyHash::operator()(const ModalKey& key) const noexcept {
  std::uint64_t seed = key.size();
  const std::hash<double> hash_value;
  for (const double value : key) {
    seed ^= static_cast<std::uint64_t>(hash_value(value)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return static_cast<std::size_t>(seed);
}

ImpulseShaper::ImpulseShaper(double Ts)
    : Ts(Ts), input_buffer(1, 0.0), y_history(3, 0.0), v_history(3, 0.0), a_history(3, 0.0) {
  impulse.positions = {0};
  impulse.weights = {1.0};
  // Room for one entry past the bound, so the table never rehashes and the
  // iterators kept for eviction stay valid.
  impulse_cache.reserve(kImpulseCacheCapacity + 1);
  check_sample_time(Ts, "Sampling time");
}

ImpulseShaper::Impulse ImpulseShaper::compute_zvd_shaper(const Eigen::Ref<const Eigen::MatrixXd>& params_array) {
  const SparseImpulse& taps = cachedImpulse(params_array);
  return {taps.dense(), taps.length - 1};
}

const SparseImpulse& ImpulseShaper::cachedImpulse(const Eigen::Ref<const Eigen::MatrixXd>& params_array) {
  check_modal_matrix_shape(params_array, "params_array");
  lookup_key.resize(static_cast<std::size_t>(params_array.size()));
  for (Eigen::Index row = 0; row < params_array.rows(); ++row) {
    lookup_key[static_cast<std::size_t>(2 * row)] = params_array(row, 0);
    lookup_key[static_cast<std::size_t>(2 * row + 1)] = params_array(row, 1);
  }
  // try_emplace moves the key only when it inserts: a hit allocates nothing.
  const auto [entry, inserted] = impulse_cache.try_emplace(std::move(lookup_key));
  if (!inserted) {
    return entry->second;
  }
  try {
    builder.build(params_array, Ts, entry->second);
    cache_order.push_back(entry);
  } catch (...) {
    impulse_cache.erase(entry);
    throw;
  }
  if (impulse_cache.size() > kImpulseCacheCapacity) {
    impulse_cache.erase(cache_order.front());
    cache_order.pop_front();
  }
  return entry->second;
}

ImpulseShaper::Impulse ImpulseShaper::compute_single_mode(double natural_frequency_rad_s,
                                                           double damping_ratio) const {
  Eigen::MatrixXd mode(1, 2);
  mode << natural_frequency_rad_s, damping_ratio;
  std::vector<double> taps;
  std::vector<double> work;
  const int length = compute_multi_mode_impulse(mode, taps, work, Ts);
  return {Eigen::Map<const Eigen::VectorXd>(taps.data(), length), length - 1};
}

double ImpulseShaper::xAtOffset(std::size_t k) const {
  if (input_buffer.empty()) {
    return 0.0;
  }
  return input_buffer[(input_head + k) % input_buffer.size()];
}

const Eigen::VectorXd& ImpulseShaper::current_impulse() const {
  if (!dense_impulse_current) {
    dense_impulse = impulse.dense();
    dense_impulse_current = true;
  }
  return dense_impulse;
}

void ImpulseShaper::setImpulse(const SparseImpulse& taps) {
  impulse.positions.assign(taps.positions.begin(), taps.positions.end());
  impulse.weights.assign(taps.weights.begin(), taps.weights.end());
  impulse.length = taps.length;
  dense_impulse_current = false;
}

void ImpulseShaper::ensureInputBufferSizeOnChange(int new_M, double x) {
  if (new_M < 0) {
    throw std::invalid_argument("new_M must be non-negative");
  }
  if (new_M == M) {
    return;
  }
  const std::size_t capacity = static_cast<std::size_t>(new_M) + 1;
  std::vector<double> ring(capacity, x);
  if (!input_buffer.empty()) {
    const std::size_t kept = std::min(input_buffer.size(), capacity);
    for (std::size_t k = 0; k < kept; ++k) {
      ring[k] = xAtOffset(k);
    }
    // A longer delay reaches further back than the ring remembers: the oldest
    // input kept stands for the ones before it.
    std::fill(ring.begin() + static_cast<std::ptrdiff_t>(kept), ring.end(), ring[kept - 1]);
    // Added entries repeat one kept, so the newest non-finite one stays the
    // newest unless it was dropped.
    if (non_finite_age != kNoNonFinite && non_finite_age >= capacity) {
      non_finite_age = kNoNonFinite;
    }
  } else {
    non_finite_age = std::isfinite(x) ? kNoNonFinite : 0;
  }
  input_buffer = std::move(ring);
  input_head = 0;
  M = new_M;

  const std::size_t length = std::max<std::size_t>(capacity, 3);
  if (buffers_seeded) {
    FitHistory(y_history, length, x);
    FitHistory(v_history, length, 0.0);
    FitHistory(a_history, length, 0.0);
  } else {
    y_history.assign(length, x);
    v_history.assign(length, 0.0);
    a_history.assign(length, 0.0);
  }
}

void ImpulseShaper::insertInput(double x) {
  if (!buffers_seeded) {
    // The first sample after construction or reset stands for all earlier
    // inputs, so a move that starts away from zero does not jump.
    std::fill(input_buffer.begin(), input_buffer.end(), x);
    input_head = 0;
    non_finite_age = std::isfinite(x) ? kNoNonFinite : 0;
    return;
  }
  const std::size_t n = input_buffer.size();
  input_head = (n + input_head - 1) % n;
  input_buffer[input_head] = x;
  if (!std::isfinite(x)) {
    non_finite_age = 0;
  } else if (non_finite_age != kNoNonFinite && ++non_finite_age >= n) {
    non_finite_age = kNoNonFinite;
  }
}

// Summed from 0.0 in increasing tap order over the non-zero taps: the dense
// sum, bit for bit, while every input in the ring is finite (a zero tap adds
// ±0.0). A non-finite input meets zero taps as NaN, so while the ring holds
// one every tap is summed.
double ImpulseShaper::convolveRing() const {
  const std::size_t n = input_buffer.size();
  const std::size_t nonzero = impulse.positions.size();
  double y = 0.0;
  if (non_finite_age != kNoNonFinite) {
    std::size_t slot = input_head;
    std::size_t t = 0;
    for (Eigen::Index k = 0; k <= M; ++k) {
      double tap = 0.0;
      if (t < nonzero && impulse.positions[t] == k) {
        tap = impulse.weights[t++];
      }
      y += tap * input_buffer[slot];
      slot = slot + 1 == n ? 0 : slot + 1;
    }
    return y;
  }
  for (std::size_t t = 0; t < nonzero; ++t) {
    std::size_t slot = input_head + static_cast<std::size_t>(impulse.positions[t]);
    if (slot >= n) {
      slot -= n;
    }
    y += impulse.weights[t] * input_buffer[slot];
  }
  return y;
}

ImpulseShaper::Sample ImpulseShaper::shapeSample(double x, const Eigen::Ref<const Eigen::MatrixXd>& frf_params) {
  check_modal_matrix_shape(frf_params, "frf_params", kFrfParamsColumnsMessage);
  if (!same_modal_matrix(frf_params, impulse_params)) {
    setImpulse(cachedImpulse(frf_params));
    impulse_params = frf_params;
  }
  ensureInputBufferSizeOnChange(impulse.length - 1, x);
  insertInput(x);
  return updateOutputHistory(convolveRing());
}

ImpulseShaper::Sample ImpulseShaper::updateOutputHistory(double y) {
  const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(M) + 1, 3);
  if (!buffers_seeded) {
    y_history.assign(length, y);
    v_history.assign(length, 0.0);
    a_history.assign(length, 0.0);
    buffers_seeded = true;
    return {y, 0.0, 0.0};
  }
  const auto [v, a] = PushShapedPosition(y_history, v_history, a_history, length, y, Ts);
  return {y, v, a};
}

std::vector<ImpulseShaper::Sample> ImpulseShaper::finalize(int sample_count) {
  if (sample_count < -1) {
    throw std::invalid_argument("sample_count must be non-negative or -1");
  }
  const int count = sample_count == -1 ? M : sample_count;
  std::vector<Sample> tail;
  if (count == 0 || !buffers_seeded || M <= 0 || input_buffer.empty() || impulse.length == 0) {
    return tail;
  }
  tail.reserve(static_cast<std::size_t>(count));
  const double hold = xAtOffset(0);
  for (int i = 0; i < count; ++i) {
    insertInput(hold);
    tail.push_back(updateOutputHistory(convolveRing()));
  }
  return tail;
}

void ImpulseShaper::resetState() {
  M = 0;
  impulse.positions.assign(1, 0);
  impulse.weights.assign(1, 1.0);
  impulse.length = 1;
  dense_impulse_current = false;
  impulse_params.resize(0, 0);
  input_buffer.assign(1, 0.0);
  input_head = 0;
  non_finite_age = kNoNonFinite;
  y_history.assign(3, 0.0);
  v_history.assign(3, 0.0);
  a_history.assign(3, 0.0);
  buffers_seeded = false;
}

}  // namespace control
