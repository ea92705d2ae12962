/*
 * Turns a transfer function into a state-space model and derives from it the quantities used for
 * prediction. RealizeTransferFunction builds the continuous model, DiscretizeZeroOrderHold
 * converts it to one sample period through a matrix exponential, and BuildPredictionMatrices
 * stacks powers of a discrete model over a horizon. ComputeImpulseResponse and
 * EstimateImpulseHorizon start from the continuous model and discretise it themselves, so they
 * must not be given one already discretised. Unusable input throws std::invalid_argument, except
 * in IsHurwitzStable, which answers false.
 */
#include "vantrel/joint_tracker/detail/transfer_function.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vantrel::joint_tracker::detail {

StateSpaceModel::~StateSpaceModel() = default;

namespace {

void CheckCoefficients(const std::vector<double>& coefficients, const std::string& label) {
  if (coefficients.empty()) {
    throw std::invalid_argument(label + " must be nonempty.");
  }
  for (double value : coefficients) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument(label + " must contain only finite values.");
    }
  }
}

// Writes the diagonal alone and relies on a new Matrix being zero elsewhere, as the model and
// prediction matrices below do too.
Matrix Identity(std::uint64_t n) {
  Matrix identity(n, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    identity.data[i * n + i] = 1.0;
  }
  return identity;
}

// The largest absolute row sum. It bounds the norm of a product by the product of the norms, which
// is what lets MatrixExponential judge its series by the size of x.
double InfinityNorm(const Matrix& m) {
  double norm = 0.0;
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    double row_sum = 0.0;
    for (std::uint64_t c = 0; c < m.cols; ++c) {
      row_sum += std::abs(m.data[r * m.cols + c]);
    }
    norm = std::max(norm, row_sum);
  }
  return norm;
}

Matrix AddMatrices(const Matrix& a, const Matrix& b) {
  if (a.rows != b.rows || a.cols != b.cols) {
    throw std::invalid_argument("Matrix addition requires matching shapes.");
  }
  Matrix sum = a;
  for (std::size_t i = 0; i < sum.data.size(); ++i) {
    sum.data[i] += b.data[i];
  }
  return sum;
}

// Scaling and squaring of the Taylor series: the argument is halved until its
// norm is at most 1/2, where the series converges fast, and the result is
// squared back up.
Matrix MatrixExponential(const Matrix& m) {
  if (m.rows != m.cols) {
    throw std::invalid_argument("Matrix exponential requires a square matrix.");
  }
  const double norm = InfinityNorm(m);
  // A non-finite norm would make the squaring count below undefined.
  if (!std::isfinite(norm)) {
    throw std::invalid_argument("Matrix exponential requires finite values.");
  }
  // A norm of 3 gives ceil(log2(6)) = 3 halvings and a scaled norm of 3/8; a norm of 0.5 or less
  // needs none.
  const int squarings = norm > 0.5 ? static_cast<int>(std::ceil(std::log2(2.0 * norm))) : 0;
  Matrix x = m;
  // ldexp produces an exact power of two, so the scale itself adds no rounding error.
  const double scale = std::ldexp(1.0, -squarings);
  for (double& value : x.data) {
    value *= scale;
  }
  Matrix sum = Identity(m.rows);
  Matrix term = Identity(m.rows);
  // term holds xⁱ/i!, built from the previous one. At norm 1/2 its bound is about 7e-16 for i = 14
  // and 2e-17 for i = 15, so the tolerance ends the loop long before the cap of 80.
  for (int i = 1; i <= 80; ++i) {
    term = Multiply(term, x);
    const double inverse = 1.0 / static_cast<double>(i);
    for (double& value : term.data) {
      value *= inverse;
    }
    sum = AddMatrices(sum, term);
    if (InfinityNorm(term) <= 1e-16 * std::max(InfinityNorm(sum), 1.0)) {
      break;
    }
  }
  // Uses exp(m) = exp(m/2)², once for each halving taken above.
  for (int i = 0; i < squarings; ++i) {
    sum = Multiply(sum, sum);
  }
  return sum;
}

}  // namespace

Matrix Multiply(const Matrix& a, const Matrix& b) {
  if (a.cols != b.rows) {
    throw std::invalid_argument("Matrix multiplication shape mismatch.");
  }
  Matrix product(a.rows, b.cols);
  for (std::uint64_t i = 0; i < a.rows; ++i) {
    for (std::uint64_t j = 0; j < b.cols; ++j) {
      double sum = 0.0;
      for (std::uint64_t k = 0; k < a.cols; ++k) {
        // Both operands are stored row by row, so the stride is each matrix's own column count.
        sum += a.data[i * a.cols + k] * b.data[k * b.cols + j];
      }
      product.data[i * b.cols + j] = sum;
    }
  }
  return product;
}

// Fixes the shapes of a model with one input and one output. The functions that take a model call
// this first, because they then index its matrices by n alone.
void ValidateStateSpaceModel(const StateSpaceModel& model) {
  const std::uint64_t n = model.A.rows;
  if (n == 0 || model.A.cols != n) {
    throw std::invalid_argument("State-space A matrix must be square.");
  }
  if (model.B.rows != n || model.B.cols != 1) {
    throw std::invalid_argument("State-space B matrix must have shape (n, 1).");
  }
  if (model.C.rows != 1 || model.C.cols != n) {
    throw std::invalid_argument("State-space C matrix must have shape (1, n).");
  }
  if (model.D.rows != 1 || model.D.cols != 1) {
    throw std::invalid_argument("State-space D matrix must have shape (1, 1).");
  }
}

StateSpaceModel RealizeTransferFunction(const std::vector<double>& numerator, const std::vector<double>& denominator) {
  CheckCoefficients(numerator, "numerator");
  CheckCoefficients(denominator, "denominator");
  // A constant denominator would leave a model with no states, which ValidateStateSpaceModel
  // rejects.
  if (denominator.size() < 2) {
    throw std::invalid_argument("Transfer function denominator must have at least order one.");
  }
  const double leading = denominator.front();
  if (leading == 0.0) {
    throw std::invalid_argument("Transfer function denominator leading coefficient must be nonzero.");
  }
  std::vector<double> alpha(denominator.size());
  for (std::size_t i = 0; i < denominator.size(); ++i) {
    alpha[i] = denominator[i] / leading;
  }
  // This must precede the offset below, whose unsigned subtraction would wrap for a longer
  // numerator.
  if (numerator.size() > denominator.size()) {
    throw std::invalid_argument("Transfer function numerator degree must not exceed denominator degree.");
  }
  // The numerator is aligned to the lowest power and padded with leading zeros: 1 over s² + 3s + 2
  // gives beta = {0, 0, 1}.
  std::vector<double> beta(denominator.size(), 0.0);
  const std::size_t offset = denominator.size() - numerator.size();
  for (std::size_t i = 0; i < numerator.size(); ++i) {
    beta[offset + i] = numerator[i] / leading;
  }
  // A leading coefficient near the smallest double overflows the quotients;
  // infinite coefficients would poison every matrix built from the model.
  const auto finite = [](double value) { return std::isfinite(value); };
  if (!std::all_of(alpha.begin(), alpha.end(), finite) || !std::all_of(beta.begin(), beta.end(), finite)) {
    throw std::invalid_argument(
        "Transfer function coefficients must be finite after normalization by the leading denominator coefficient.");
  }

  const std::uint64_t n = denominator.size() - 1;
  StateSpaceModel model;
  model.A = Matrix(n, n);
  model.B = Matrix(n, 1);
  model.C = Matrix(1, n);
  model.D = Matrix(1, 1);
  // Controllable canonical form: the first row of A carries the negated denominator, and C what
  // remains of the numerator once the direct term beta[0] is divided out. For (s + 3)/(s + 1),
  // alpha = {1, 1} and beta = {1, 3}, so A = −1, C = 3 − 1·1 = 2 and D = 1, which is 1 + 2/(s +
  // 1).
  for (std::uint64_t i = 0; i < n; ++i) {
    model.A(0, i) = -alpha[i + 1];
    model.C(0, i) = beta[i + 1] - beta[0] * alpha[i + 1];
  }
  // The ones below the diagonal make each further state the integral of the one before it; a
  // first-order model has none.
  for (std::uint64_t j = 1; j < n; ++j) {
    model.A(j, j - 1) = 1.0;
  }
  model.B(0, 0) = 1.0;
  model.D(0, 0) = beta[0];
  return model;
}

// Applies the Routh criterion to coefficients given from the highest power down. A constant or a
// zero leading coefficient counts as not stable.
bool IsHurwitzStable(const std::vector<double>& coefficients) {
  if (coefficients.size() < 2 || coefficients.front() == 0.0) {
    return false;
  }
  // The sign of the leading coefficient is the polynomial's own: with it
  // positive, every coefficient and every first entry of the Routh array
  // must be positive, and a zero anywhere means a root off the open left
  // half-plane.
  const double sign = coefficients.front() > 0.0 ? 1.0 : -1.0;
  std::vector<double> upper;
  std::vector<double> lower;
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    const double value = sign * coefficients[i];
    // Positive coefficients are necessary at any order but sufficient only up to order two, so the
    // array below is still needed. The negated comparison also turns NaN away.
    if (!(value > 0.0) || !std::isfinite(value)) {
      return false;
    }
    (i % 2 == 0 ? upper : lower).push_back(value);
  }
  // upper and lower are two neighbouring rows of the array. The first entry of lower is tested
  // before it is used as the divisor, so no step divides by zero.
  for (std::size_t row = 1; row < coefficients.size(); ++row) {
    if (lower.empty() || !(lower.front() > 0.0) || !std::isfinite(lower.front())) {
      return false;
    }
    std::vector<double> next;
    for (std::size_t i = 0; i + 1 < upper.size(); ++i) {
      const double below = i + 1 < lower.size() ? lower[i + 1] : 0.0;
      // For s³ + s² + s + 2 the rows are {1, 1} and {1, 2}; the next begins with 1 − 1·2/1 = −1,
      // so the polynomial is rejected although its coefficients are all positive.
      next.push_back(upper[i + 1] - upper.front() * below / lower.front());
    }
    upper = std::move(lower);
    lower = std::move(next);
  }
  return true;
}

StateSpaceModel DiscretizeZeroOrderHold(const StateSpaceModel& model, double sample_time_s) {
  ValidateStateSpaceModel(model);
  if (!(sample_time_s > 0.0) || !std::isfinite(sample_time_s)) {
    throw std::invalid_argument("sample_time_s must be finite and positive.");
  }
  const std::uint64_t n = model.A.rows;
  // The exponential of [A B; 0 0]·T holds the discrete A and B side by side in its top n rows.
  // This gives B's integral without inverting A, so a model with an integrator, whose A is
  // singular, works as well.
  Matrix augmented(n + 1, n + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      augmented(i, j) = model.A(i, j) * sample_time_s;
    }
    augmented(i, n) = model.B(i, 0) * sample_time_s;
  }
  const Matrix exponential = MatrixExponential(augmented);
  StateSpaceModel discrete;
  discrete.A = Matrix(n, n);
  discrete.B = Matrix(n, 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      discrete.A(i, j) = exponential(i, j);
    }
    discrete.B(i, 0) = exponential(i, n);
  }
  // Holding the input changes only how the state advances, so the output equation carries over
  // unchanged.
  discrete.C = model.C;
  discrete.D = model.D;
  return discrete;
}

// Samples C·exp(A·k·T)·B for k = 0, 1, and so on: the state starts at the continuous B, as a unit
// impulse would leave it, and advances freely by the discrete A.
std::vector<double> ComputeImpulseResponse(const StateSpaceModel& model, double sample_time_s, std::uint64_t samples) {
  ValidateStateSpaceModel(model);
  if (samples == 0) {
    return {};
  }
  const Matrix a_d = DiscretizeZeroOrderHold(model, sample_time_s).A;
  const std::uint64_t n = model.A.rows;
  std::vector<double> x(model.B.data);
  std::vector<double> next(n);
  std::vector<double> response(samples);
  for (std::uint64_t k = 0; k < samples; ++k) {
    double y = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      y += model.C.data[i] * x[i];
    }
    response[k] = y;
    if (a_d.cols != x.size()) {
      throw std::invalid_argument("Matrix-vector multiplication shape mismatch.");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::uint64_t j = 0; j < n; ++j) {
        sum += a_d.data[i * n + j] * x[j];
      }
      next[i] = sum;
    }
    // next is overwritten in full on each pass, so swapping reuses both buffers without copying.
    x.swap(next);
  }
  return response;
}

// Finds the first sample from which the smoothed magnitude of the impulse response stays within a
// fraction of its peak for settle_consecutive_samples in a row. When no such run exists it returns
// the last index, max_samples − 1, so that value can also mean the response has not settled.
int EstimateImpulseHorizon(const StateSpaceModel& model, double sample_time_s, int moving_avg_window_samples,
                           double zero_tol_ratio, int settle_consecutive_samples, int max_samples) {
  if (moving_avg_window_samples <= 0) {
    throw std::invalid_argument("moving_avg_window_samples must be positive.");
  }
  if (settle_consecutive_samples <= 0) {
    throw std::invalid_argument("settle_consecutive_samples must be positive.");
  }
  if (!(zero_tol_ratio > 0.0) || !std::isfinite(zero_tol_ratio)) {
    throw std::invalid_argument("zero_tol_ratio must be finite and positive.");
  }
  if (max_samples <= 2) {
    throw std::invalid_argument("max_samples must be greater than 2.");
  }
  const std::vector<double> h =
      ComputeImpulseResponse(model, sample_time_s, static_cast<std::uint64_t>(max_samples));
  const long long count = static_cast<long long>(h.size());
  const long long window = moving_avg_window_samples;
  const long long half = window / 2;
  std::vector<double> average(h.size());
  double peak = 0.0;
  for (long long k = 0; k < count; ++k) {
    double sum = 0.0;
    // Magnitudes are averaged, not signed values, so an oscillating response cannot look settled
    // by cancelling itself.
    for (long long j = std::max(0LL, k - half); j <= std::min(count - 1, k + half); ++j) {
      sum += std::abs(h[static_cast<std::size_t>(j)]);
    }
    // The divisor stays W where the window is cut at either end.
    average[static_cast<std::size_t>(k)] = sum / static_cast<double>(window);
    peak = std::max(peak, std::abs(h[static_cast<std::size_t>(k)]));
  }
  // A peak of 2 with a ratio of 0.01 gives 0.02. The floor keeps a response that is zero or tiny
  // throughout from being held to an ever smaller limit.
  const double threshold = std::max(peak * zero_tol_ratio, 1e-12);
  const long long settle = settle_consecutive_samples;
  if (count - settle < window) {
    return static_cast<int>(count - 1);
  }
  // Starting at the window length keeps the cut averages at the left end out of the search. With
  // 100 samples, a window of 10 and 5 settling samples, j runs from 10 to 95 and the last run
  // covers 95 to 99.
  for (long long j = window; j <= count - settle; ++j) {
    bool quiet = true;
    for (long long k = j; k < j + settle; ++k) {
      if (average[static_cast<std::size_t>(k)] > threshold) {
        quiet = false;
        break;
      }
    }
    if (quiet) {
      return static_cast<int>(j);
    }
  }
  return static_cast<int>(count - 1);
}

// Returns the free response first and the forced response second. Powers of A count samples here,
// so the model has to be discrete. Row i describes the output i + 1 steps ahead: C·A^(i+1) times
// the present state, plus the effect of commands 0 to i.
std::pair<Matrix, Matrix> BuildPredictionMatrices(const StateSpaceModel& model, int horizon_samples) {
  ValidateStateSpaceModel(model);
  if (horizon_samples < 1) {
    throw std::invalid_argument("horizon_samples must be positive.");
  }
  const std::uint64_t n = model.A.rows;
  const std::uint64_t horizon = static_cast<std::uint64_t>(horizon_samples);
  // The H×H matrix first: an absurd horizon fails here, before any work.
  Matrix forced_response(horizon, horizon);
  Matrix free_response(horizon, n);
  std::vector<double> markov(horizon);
  Matrix power = Identity(n);
  for (std::uint64_t k = 0; k < horizon; ++k) {
    // markov[k] = C·A^k·B with `power` = A^k; the free-response row k reads
    // C·A^{k+1}, available once `power` has advanced.
    const Matrix cp = Multiply(model.C, power);
    markov[k] = Multiply(cp, model.B)(0, 0);
    // One multiplication per step carries the power forward, so no power of A is computed afresh.
    power = Multiply(model.A, power);
    const Matrix row = Multiply(model.C, power);
    for (std::uint64_t c = 0; c < n; ++c) {
      free_response.data[k * n + c] = row.data[c];
    }
  }
  // A command acts through the steps elapsed since it was given, so the matrix is constant along
  // its diagonals: for three steps the rows are (m0, 0, 0), (m1, m0, 0) and (m2, m1, m0). Entries
  // above the diagonal stay zero because later commands cannot affect earlier outputs.
  for (std::uint64_t i = 0; i < horizon; ++i) {
    double* row = forced_response.data.data() + i * horizon;
    for (std::uint64_t j = 0; j <= i; ++j) {
      row[j] = markov[i - j];
    }
  }
  return {std::move(free_response), std::move(forced_response)};
}

}  // namespace vantrel::joint_tracker::detail
