#pragma once

// The finite-difference rules a shaper applies to its newest shaped
// positions, shared by the per-sample step and the trajectory pass so both
// give the same rates.

#include <cstddef>
#include <deque>
#include <utility>

namespace control::detail {

/// Trims `history` at its back (oldest end) or pads it with copies of its
/// oldest value until it holds `length` values; an empty history is padded
/// with `fill`.
inline void FitHistory(std::deque<double>& history, std::size_t length, double fill) {
  while (history.size() > length) {
    history.pop_back();
  }
  while (history.size() < length) {
    history.push_back(history.empty() ? fill : history.back());
  }
}

/// Pushes shaped position `y` (newest first) into histories kept at `length`
/// values and returns its (velocity, acceleration).
///
/// The previous sample's velocity entry becomes the central difference, now
/// that a newer position exists. The returned acceleration is the second
/// difference (y0 - 2 y1 + y2) / Ts^2, the same value the history keeps for
/// the previous sample: differencing the replaced central velocity instead
/// would report half of it.
inline std::pair<double, double> PushShapedPosition(std::deque<double>& y_history, std::deque<double>& v_history,
                                                    std::deque<double>& a_history, std::size_t length, double y,
                                                    double Ts) {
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

}  // namespace control::detail
