#pragma once

// The linear-systems toolkit that turns a joint controller's transfer function
// into the matrices of a model-predictive quadratic programme. Every function
// is pure and checks its inputs before computing; each failure is a
// std::invalid_argument with the message quoted, except element access out
// of range (std::out_of_range). No numerical condition (unstable poles,
// overflow of the response) is detected: results are returned as computed.

#include <cstdint>
#include <utility>
#include <vector>

#include "vantrel/joint_tracker/detail/matrix.h"

namespace vantrel::joint_tracker::detail {

/// The product a · b.
/// @throws std::invalid_argument "Matrix multiplication shape mismatch."
Matrix Multiply(const Matrix& a, const Matrix& b);

/// The shape checks of a model of order n, in this order: "State-space A
/// matrix must be square." (also for 0 rows), "State-space B matrix must have
/// shape (n, 1).", "State-space C matrix must have shape (1, n).",
/// "State-space D matrix must have shape (1, 1).".
void ValidateStateSpaceModel(const StateSpaceModel& model);

/// Realises num(s)/den(s) (coefficients highest power first) in controllable
/// canonical form: A's first row is −den[1..]/den[0], ones on its subdiagonal,
/// B = e₀, C(i) = β(i+1) − β₀·α(i+1), D = β₀, with α the normalised
/// denominator and β the normalised numerator right-aligned to its length.
/// @throws std::invalid_argument "numerator must be nonempty.", "numerator
///   must contain only finite values.", the same for "denominator", then
///   "Transfer function denominator must have at least order one.",
///   "Transfer function denominator leading coefficient must be nonzero.",
///   "Transfer function numerator degree must not exceed denominator
///   degree.", and "Transfer function coefficients must be finite after
///   normalization by the leading denominator coefficient." when dividing by
///   a tiny leading coefficient overflows.
StateSpaceModel RealizeTransferFunction(const std::vector<double>& numerator, const std::vector<double>& denominator);

/// True when every root of the polynomial (coefficients highest power first,
/// the leading one nonzero) has a negative real part: the transfer function
/// over it as denominator is asymptotically stable, and its impulse response
/// dies out. Decided by the Routh–Hurwitz criterion on the coefficients as
/// given, so a root exactly on the imaginary axis (an undamped mode, an
/// integrator) is never mistaken for a stable one by rounding. A polynomial
/// of order zero, a non-finite coefficient or a non-finite intermediate
/// result answers false.
bool IsHurwitzStable(const std::vector<double>& coefficients);

/// Zero-order-hold discretisation with period `sample_time_s`: A_d and B_d are
/// the blocks of exp([A B; 0 0]·dt), computed by scaling and squaring of the
/// Taylor series; C and D are copied.
/// @throws the shape errors of ValidateStateSpaceModel; "sample_time_s must be
///   finite and positive."; "Matrix exponential requires finite values." when
///   A·dt or B·dt overflows.
StateSpaceModel DiscretizeZeroOrderHold(const StateSpaceModel& model, double sample_time_s);

/// h[k] = C·e^{A·k·dt}·B for k = 0 … samples − 1: the continuous impulse
/// response sampled at the period (D is not included). Returns an empty list
/// for `samples` 0 without looking at `sample_time_s`.
/// @throws the errors of ValidateStateSpaceModel and DiscretizeZeroOrderHold.
std::vector<double> ComputeImpulseResponse(const StateSpaceModel& model, double sample_time_s, std::uint64_t samples);

/// The number of samples after which the impulse response has died out: the
/// first index j ≥ `moving_avg_window_samples` from which
/// `settle_consecutive_samples` consecutive centred moving averages of |h|
/// (window W, always divided by W) stay at or below
/// max(peak·`zero_tol_ratio`, 1e-12); `max_samples` − 1 when none does.
/// @throws std::invalid_argument "moving_avg_window_samples must be
///   positive.", "settle_consecutive_samples must be positive.",
///   "zero_tol_ratio must be finite and positive.", "max_samples must be
///   greater than 2.", then the errors of ComputeImpulseResponse.
int EstimateImpulseHorizon(const StateSpaceModel& model, double sample_time_s, int moving_avg_window_samples,
                           double zero_tol_ratio, int settle_consecutive_samples, int max_samples);

/// Prediction matrices of a discrete model over `horizon_samples` H steps:
/// the free response F (H×n, row i = C·A^{i+1}) and the forced response G
/// (H×H lower-triangular Toeplitz of the Markov parameters C·A^k·B), so that
/// the outputs one step after each of H inputs u are F·x + G·u.
/// @throws the errors of ValidateStateSpaceModel; "horizon_samples must be
///   positive.".
std::pair<Matrix, Matrix> BuildPredictionMatrices(const StateSpaceModel& model, int horizon_samples);

}  // namespace vantrel::joint_tracker::detail
