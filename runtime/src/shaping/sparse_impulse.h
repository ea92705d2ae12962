#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::control::runtime::detail {

// An impulse kept as its non-zero taps. A ZVD impulse of one mode has at
// most six among hundreds of taps, so the convolutions run over these only.
//
// Summed from +0.0 in increasing tap order, the non-zero taps give the sum
// of all taps bit for bit while every input is finite: a zero tap adds ±0.0,
// which changes no sum that started at +0.0. A non-finite input meets a zero
// tap as NaN, so windows that hold one are summed over every tap (FullSum).
struct SparseImpulse {
  std::vector<std::size_t> positions;  // ascending
  std::vector<double> weights;         // non-zero (or −0.0), one per position
  std::size_t length = 1;              // taps of the dense impulse
  std::int64_t delay_samples = 0;

  SparseImpulse() : positions{0}, weights{1.0} {}

  std::size_t nonzero_count() const { return positions.size(); }

  // The dense taps, zeros included.
  Eigen::VectorXd Dense() const {
    Eigen::VectorXd dense = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(length));
    for (std::size_t t = 0; t < positions.size(); ++t) dense[static_cast<Eigen::Index>(positions[t])] = weights[t];
    return dense;
  }

  // Room for `count` non-zero taps, so that a later copy of that many cannot
  // fail.
  void Reserve(std::size_t count) {
    positions.reserve(count);
    weights.reserve(count);
  }
};

// The non-zero taps of a dense impulse of `delay_samples`. A −0.0 tap is
// kept too: it changes no sum, but Dense() must give it back as it was.
inline void Sparsify(const Eigen::VectorXd& taps, std::int64_t delay_samples, SparseImpulse& out) {
  out.positions.clear();
  out.weights.clear();
  for (Eigen::Index k = 0; k < taps.size(); ++k) {
    if (taps[k] != 0.0 || std::signbit(taps[k])) {
      out.positions.push_back(static_cast<std::size_t>(k));
      out.weights.push_back(taps[k]);
    }
  }
  out.length = static_cast<std::size_t>(taps.size());
  out.delay_samples = delay_samples;
}

// Σ over the non-zero taps of window[position·step]·weight, from +0.0 in
// increasing position; `step` leads from an input to the one a sample older.
// Only for windows of finite inputs.
inline double SparseSum(const double* window, std::ptrdiff_t step, const SparseImpulse& h) {
  const std::size_t* positions = h.positions.data();
  const double* weights = h.weights.data();
  double y = 0.0;
  for (std::size_t t = 0; t < h.positions.size(); ++t) {
    y += window[static_cast<std::ptrdiff_t>(positions[t]) * step] * weights[t];
  }
  return y;
}

// Σ over every tap k < length of window[k·step]·tap[k], from +0.0 in
// increasing k: the dense sum, for windows that hold a non-finite input.
inline double FullSum(const double* window, std::ptrdiff_t step, const SparseImpulse& h) {
  const std::size_t nonzero = h.positions.size();
  double y = 0.0;
  std::size_t t = 0;
  for (std::size_t k = 0; k < h.length; ++k) {
    double tap = 0.0;
    if (t < nonzero && h.positions[t] == k) tap = h.weights[t++];
    y += window[static_cast<std::ptrdiff_t>(k) * step] * tap;
  }
  return y;
}

}  // namespace vantrel::control::runtime::detail
