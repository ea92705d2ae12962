#include "feedforward/reference_smoothing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime::feedforward {
namespace {

using native::RowMajorMatrixXd;

// Sliding sums drift by a rounding per row; summed afresh this often (and in
// extended precision between), the drift stays far below what the
// command's third differences at 1 kHz would show (1e-15 rad is 1e-6 rad/s³).
constexpr Eigen::Index kFreshSumRows = 256;

// The lags tried, s: 2 ms to 1 s, about √2 apart.
constexpr double kLagLadderS[] = {0.002, 0.003, 0.004, 0.006, 0.008, 0.011, 0.016, 0.023, 0.032, 0.045,
                                  0.06,  0.09,  0.125, 0.18,  0.25,  0.35,  0.5,   0.7,   1.0};

// How far past the kernel's reach the end's spike may show: the damper's
// filter and the inverse's differences spread it by a few milliseconds.
constexpr double kEndMarginS = 0.05;

// The first row that differs from row 0, and the last that differs from the
// last row (0 and rows − 1 for a reference that never moves).
std::pair<Eigen::Index, Eigen::Index> MovingRows(const RowMajorMatrixXd& x) {
  const Eigen::Index rows = x.rows();
  Eigen::Index first = rows;
  for (Eigen::Index k = 1; k < rows && first == rows; ++k) {
    if (x.row(k) != x.row(0)) first = k;
  }
  Eigen::Index last = -1;
  for (Eigen::Index k = rows - 2; k >= 0 && last < 0; --k) {
    if (x.row(k) != x.row(rows - 1)) last = k;
  }
  return {first, last};
}

// y[i] = mean of x[i + from … i + from + length − 1], x held at its ends.
Eigen::VectorXd Box(const Eigen::VectorXd& x, Eigen::Index length, Eigen::Index from) {
  const Eigen::Index n = x.size();
  const auto at = [&](Eigen::Index k) { return x[std::clamp<Eigen::Index>(k, 0, n - 1)]; };
  Eigen::VectorXd y(n);
  long double sum = 0.0L;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (i % kFreshSumRows == 0) {
      sum = 0.0L;
      for (Eigen::Index m = 0; m < length; ++m) sum += at(i + from + m);
    } else {
      sum += at(i + from + length - 1);
      sum -= at(i + from - 1);
    }
    y[i] = static_cast<double>(sum / static_cast<long double>(length));
  }
  return y;
}

struct Candidate {
  SmoothedInverse smoothed;
  double acceleration_ratio = 0.0;
  double jerk_ratio = 0.0;
};

// The inverse of `reference_rad` smoothed by `kernel`, and its roughness
// near the ends against `raw`'s.
Candidate Judge(const RowMajorMatrixXd& reference_rad, const Roughness& raw, double t,
                const ReferenceSmoothingBounds& bounds, const SmoothingKernel& kernel,
                const std::function<util::ElasticArmInverse(const RowMajorMatrixXd&)>& invert) {
  const auto [rest, last_moving] = MovingRows(reference_rad);
  const auto margin = static_cast<Eigen::Index>(std::ceil(kEndMarginS / t));
  Candidate candidate;
  SmoothedInverse& s = candidate.smoothed;
  s.kernel = kernel;
  s.reference_rad = SmoothReference(reference_rad, kernel, &s.shift_rows);
  s.inverse = invert(s.reference_rad);
  const Eigen::Index lag = std::max<Eigen::Index>(1, kernel.lag);
  s.delay_s = kernel.lead <= 1 && kernel.lag <= 1 ? 0.0 : static_cast<double>(s.shift_rows + lag - 1) * t;
  for (Eigen::Index i = 0; i < s.reference_rad.rows(); ++i) {
    const Eigen::Index k = std::clamp<Eigen::Index>(i - s.shift_rows, 0, reference_rad.rows() - 1);
    s.deviation_rad = std::max(s.deviation_rad, (s.reference_rad.row(i) - reference_rad.row(k)).cwiseAbs().maxCoeff());
  }
  // The rows near each end: the kernel's reach and the margin around the
  // smoothed reference's first and last moving rows.
  const Eigen::Index reach = std::max<Eigen::Index>(1, kernel.lead) + lag + margin;
  const Eigen::Index start_to = rest + s.shift_rows + reach;
  const Eigen::Index end_from = last_moving + s.shift_rows - reach;
  const RowMajorMatrixXd& command = s.inverse.command_rad;
  Roughness near = MeasureRoughness(command, t, 0, std::min<Eigen::Index>(start_to, command.rows()));
  if (end_from < command.rows()) {
    const Roughness end = MeasureRoughness(command, t, std::max<Eigen::Index>(end_from, 0));
    near.acceleration_rad_s2 = near.acceleration_rad_s2.cwiseMax(end.acceleration_rad_s2);
    near.jerk_rad_s3 = near.jerk_rad_s3.cwiseMax(end.jerk_rad_s3);
  }
  candidate.acceleration_ratio = LargestRatio(near.acceleration_rad_s2, raw.acceleration_rad_s2);
  candidate.jerk_ratio = LargestRatio(near.jerk_rad_s3, raw.jerk_rad_s3);
  s.bounds_held = candidate.acceleration_ratio <= bounds.max_acceleration_ratio &&
                  candidate.jerk_ratio <= bounds.max_jerk_ratio;
  return candidate;
}

}  // namespace

RowMajorMatrixXd SmoothReference(const RowMajorMatrixXd& reference_rad, const SmoothingKernel& kernel,
                                 Eigen::Index* shift_rows) {
  if (shift_rows) *shift_rows = 0;
  if (kernel.lead <= 1 && kernel.lag <= 1) return reference_rad;
  const Eigen::Index lead = std::max<Eigen::Index>(1, kernel.lead);
  const Eigen::Index lag = std::max<Eigen::Index>(1, kernel.lag);
  const Eigen::Index rows = reference_rad.rows();
  const auto [rest, last_moving] = MovingRows(reference_rad);
  const Eigen::Index shift = std::max<Eigen::Index>(0, lead - rest);
  if (shift_rows) *shift_rows = shift;
  const Eigen::Index out_rows = rows + shift + lag;
  RowMajorMatrixXd smoothed(out_rows, reference_rad.cols());
  Eigen::VectorXd column(out_rows);
  for (Eigen::Index j = 0; j < reference_rad.cols(); ++j) {
    // Relative to the first row: the sums then carry the move, not the pose.
    const double origin = reference_rad(0, j);
    for (Eigen::Index i = 0; i < out_rows; ++i) {
      column[i] = reference_rad(std::clamp<Eigen::Index>(i - shift, 0, rows - 1), j) - origin;
    }
    // A box reading ahead over the lead, then one reading behind over the
    // lag: a trapezoid from i − lag + 1 to i + lead − 1.
    const Eigen::VectorXd ahead = Box(column, lead, 0);
    const Eigen::VectorXd both = Box(ahead, lag, -(lag - 1));
    smoothed.col(j) = both.array() + origin;
  }
  // Where the kernel reads only the rest before the move, or only the goal
  // after it, the rows are the reference's own, to the bit: the sums round.
  for (Eigen::Index i = 0; i <= rest + shift - lead && i < out_rows; ++i) smoothed.row(i) = reference_rad.row(0);
  for (Eigen::Index i = std::max<Eigen::Index>(0, last_moving + shift + lag); i < out_rows; ++i) {
    smoothed.row(i) = reference_rad.row(rows - 1);
  }
  return smoothed;
}

double LargestRatio(const Eigen::VectorXd& candidate, const Eigen::VectorXd& raw) {
  double ratio = 0.0;
  for (Eigen::Index j = 0; j < raw.size(); ++j) {
    if (raw[j] > 0.0) ratio = std::max(ratio, candidate[j] / raw[j]);
  }
  return ratio;
}

void ValidateSmoothingBounds(const ReferenceSmoothingBounds& bounds) {
  for (const auto& [ratio, name] : {std::pair{bounds.max_acceleration_ratio, "max_acceleration_ratio"},
                                    std::pair{bounds.max_jerk_ratio, "max_jerk_ratio"}}) {
    if (!(std::isfinite(ratio) && ratio >= 1.0)) {
      throw native::InvalidArgumentError(std::string(name) + " must be finite and at least 1", name);
    }
  }
  if (!(std::isfinite(bounds.max_delay_s) && bounds.max_delay_s >= 0.0 && bounds.max_delay_s <= 1.0)) {
    throw native::InvalidArgumentError("max_smoothing_delay_s must lie in [0, 1] s", "max_smoothing_delay_s");
  }
}

SmoothedInverse SmoothEnds(const RowMajorMatrixXd& reference_rad, const RowMajorMatrixXd& raw_rad,
                           double sample_time_s, const ReferenceSmoothingBounds& bounds,
                           const std::function<util::ElasticArmInverse(const RowMajorMatrixXd&)>& invert) {
  const double t = sample_time_s;
  const Roughness raw = MeasureRoughness(raw_rad, t);
  const Eigen::Index rest = MovingRows(reference_rad).first;
  const auto budget = static_cast<Eigen::Index>(std::floor(bounds.max_delay_s / t + 1e-9));

  const auto judge = [&](const SmoothingKernel& kernel) {
    return Judge(reference_rad, raw, t, bounds, kernel, invert);
  };

  Candidate given = judge({});
  if (given.smoothed.bounds_held || rest >= reference_rad.rows()) return std::move(given.smoothed);
  // The kernels within the delay allowed, the least first: symmetric ones
  // (as long ahead as behind: the smoothed reference keeps the given one's
  // timing) of growing lag; past the longest lag the delay allows, longer
  // leads, up to kLeadPerLag lags, that the rest before the move and the
  // delay left over pay for (the smoothed reference then leaves early).
  std::vector<SmoothingKernel> ladder;
  for (const double lag_s : kLagLadderS) {
    const auto lag = static_cast<Eigen::Index>(std::lround(lag_s / t)) + 1;
    if (lag < 2 || lag - 1 > budget) continue;
    const Eigen::Index lead = std::min(lag, rest + budget - (lag - 1));
    if (lead < 1 || (!ladder.empty() && ladder.back().lag == lag)) continue;
    ladder.push_back({lead, lag});
  }
  if (!ladder.empty()) {
    const Eigen::Index lag = ladder.back().lag;
    for (Eigen::Index factor = 2; factor <= kLeadPerLag; factor *= 2) {
      const Eigen::Index lead = std::min(factor * lag, rest + budget - (lag - 1));
      if (lead > ladder.back().lead) ladder.push_back({lead, lag});
    }
  }
  if (ladder.empty()) {
    given.smoothed.bounds_held = false;
    return std::move(given.smoothed);
  }
  // The widest first: where even it misses, it is the best there is;
  // otherwise the least that holds, by bisection (a kernel further up the
  // ladder is never rougher at the ends).
  Candidate widest = judge(ladder.back());
  if (!widest.smoothed.bounds_held) return std::move(widest.smoothed);
  std::size_t low = 0, high = ladder.size() - 1;  // `high` holds; below `low` none was tried
  Candidate best = std::move(widest);
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    Candidate tried = judge(ladder[middle]);
    if (tried.smoothed.bounds_held) {
      high = middle;
      best = std::move(tried);
    } else {
      low = middle + 1;
    }
  }
  return std::move(best.smoothed);
}

SmoothedInverse SmoothWith(const RowMajorMatrixXd& reference_rad, const RowMajorMatrixXd& raw_rad,
                           double sample_time_s, const ReferenceSmoothingBounds& bounds, const SmoothingKernel& kernel,
                           const std::function<util::ElasticArmInverse(const RowMajorMatrixXd&)>& invert) {
  return Judge(reference_rad, MeasureRoughness(raw_rad, sample_time_s), sample_time_s, bounds, kernel, invert).smoothed;
}

}  // namespace vantrel::control::runtime::feedforward
