#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>

#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime {

/// A discrete ZVD input shaper at a fixed sample period, ready to convolve.
///
/// `impulse[k]` weights the input k samples before the newest one. Built
/// impulses satisfy `delay_samples == impulse.size() - 1 >= 0`, every tap is
/// non-negative and the taps sum to 1 up to rounding. A default-constructed
/// value is the neutral impulse [1.0] with no delay.
struct ZvdImpulse {
  Eigen::VectorXd impulse = Eigen::VectorXd::Ones(1);
  std::int64_t delay_samples = 0;
};

/// Checks that `params` is shaped as a modal parameter matrix: exactly two
/// columns and at least one row. The values are not examined.
///
/// @param name the argument's name, used in the messages and as the field.
/// @throws native::InvalidShapeError "<name> must have shape (m, 2)" when the
///   column count is not 2 (tested first).
/// @throws native::InvalidArgumentError "<name> cannot be empty" for no rows.
void ValidateModalParameterMatrix(const ModalParameterMatrix& params, const std::string& name);

/// Builds the ZVD impulse of every mode of `params` at period
/// `sample_time_s` (seconds) and convolves them into one tap vector.
///
/// Each mode (ω_n, ζ) contributes amplitudes 1 : 2K : K² over (1 + K)², with
/// K = exp(−ζπ/√(1−ζ²)), at 0, π/ω_d and 2π/ω_d (ω_d = ω_n·√(1−ζ²)). An
/// impulse that falls between two samples is split linearly between them, so
/// the delays of the modes add: the result has 1 + Σ ceil(2π/(ω_d·T)) taps.
/// Pure: keeps no state. `sample_time_s` is trusted to be finite and
/// positive (the shapers check it when they are constructed).
///
/// @param name the argument's name for the shape checks of
///   ValidateModalParameterMatrix, which run first.
/// @throws native::InvalidArgumentError with field "modal_parameters", for
///   the first offending row, frequency before damping: "Natural frequency
///   must be positive" (not finite or ≤ 0), "Damping ratio must be between 0
///   and 1" (outside the open interval, or NaN), and "Natural frequency is
///   too low for the sample time: the ZVD delay cannot be represented" when a
///   mode's delay in samples is beyond any addressable length.
/// @throws std::length_error or std::bad_alloc when the convolved impulse is
///   too long to allocate.
Eigen::VectorXd BuildZvdImpulse(const ModalParameterMatrix& params, const std::string& name, double sample_time_s);

}  // namespace vantrel::control::runtime
