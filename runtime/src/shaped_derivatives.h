#pragma once

namespace vantrel::control::runtime::detail {

struct Derivatives {
  double velocity;
  double acceleration;
};

// Derivatives reported with the newest shaped position p0, given the two
// before it (newest first): the backward velocity, and the second difference
// (p0 − 2·p1 + p2)/T², taken as the difference of two backward velocities a
// whole period apart so that a command y = t² reports exactly 2.
inline Derivatives BackwardDerivatives(double p0, double p1, double p2, double sample_time_s) {
  const double velocity = (p0 - p1) / sample_time_s;
  const double previous_velocity = (p1 - p2) / sample_time_s;
  return {velocity, (velocity - previous_velocity) / sample_time_s};
}

}  // namespace vantrel::control::runtime::detail
