#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sparse_impulse.h"
#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime::detail {

// One mode's ZVD: its damped frequency ω_d (rad/s) and the amplitudes of
// its three impulses, 1 : 2K : K² over (1 + K)².
struct ZvdMode {
  double damped_frequency_rad_s;
  double amplitudes[3];
};

// The ZVD of (ω_n, ζ), with the arithmetic BuildZvdImpulse uses.
ZvdMode ZvdModeOf(double natural_frequency_rad_s, double damping_ratio);

// ω_d = ω_n·√(1 − ζ²) in rad/s, bit for bit ZvdModeOf's, without the
// amplitudes.
double DampedFrequency(double natural_frequency_rad_s, double damping_ratio);

// Refuses a mode whose last impulse lies `last_time_samples` samples after
// its first, at or beyond any addressable history, before that time is
// converted to an integer index (which would be undefined).
// @throws native::InvalidArgumentError "Natural frequency is too low for the
//   sample time: the ZVD delay cannot be represented" (field
//   "modal_parameters"); also for a NaN time.
void RequireRepresentableDelay(double last_time_samples);

// The checks BuildZvdImpulse makes of `params`, in its order and with its
// messages, without building: the shape, then row by row the frequency, the
// damping ratio and whether the mode's delay can be represented.
void ValidateZvdModes(const ModalParameterMatrix& params, const std::string& name, double sample_time_s);

// The delay in samples of the instantaneous impulse of `params`, which
// passed ValidateZvdModes, without building it.
std::int64_t InstantaneousDelay(const ModalParameterMatrix& params, double sample_time_s);

// One weighted tap that a convolution adds to a position of the next
// impulse, and its place in the order of the additions.
struct TapContribution {
  std::size_t position;
  std::size_t order;
  double value;
};

// The non-zero sums of `contributions` by position into `out` (positions
// ascending; `out.length` is left to the caller): each sum from +0.0 in the
// order of the additions, as a dense convolution adds them. Sorts
// `contributions` unless they are in that order already.
void SumTapContributions(std::vector<TapContribution>& contributions, SparseImpulse& out);

// Builds ZVD impulses straight into their non-zero taps: the taps and the
// length that BuildZvdImpulse gives, bit for bit, without ever laying out
// the zeros. Keeps its scratch between builds, so that modes that change
// every sample cost no allocation once the sizes have been seen. The last
// impulse of many taps built on a thread is kept there, and copied for the
// same modes and period (their bits), as a session's axes ask it in turn.
class SparseZvdBuilder {
 public:
  // Validates and builds as BuildZvdImpulse does (same checks, same
  // messages, same order); `out` is only written on success.
  void Build(const ModalParameterMatrix& params, const std::string& name, double sample_time_s, SparseImpulse& out);

 private:
  SparseImpulse current_;
  SparseImpulse next_;
};

}  // namespace vantrel::control::runtime::detail
