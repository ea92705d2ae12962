/*
 * Fills in the motion between coarse samples with one fifth-degree polynomial per joint and
 * interval, and bounds the jerk of those polynomials over whole intervals. The two uses share no
 * state: one looks up the interval of each query time and evaluates the polynomial there, the
 * other needs no query times and works from the samples at the interval ends alone. It therefore
 * also covers jerk peaks that fall between the queries.
 */
#include "quintic_reconstruction.h"

#include <algorithm>
#include <limits>

#include "switch_timing.h"

namespace vantrel::control::shaper::detail {

namespace {

using Index = Eigen::Index;

constexpr double kIntervalTolerance = 1e-12;

}  // namespace

Index QuinticInterval(const Eigen::VectorXd& coarse_time_s, double t) {
  const Index last_interval = coarse_time_s.size() - 2;
  if (t >= coarse_time_s[coarse_time_s.size() - 1]) return last_interval;
  const double* begin = coarse_time_s.data();
  const double* end = begin + coarse_time_s.size();
  // The tolerance lets a query that rounding left just short of a coarse time count as having
  // reached it. With times 0, 0.1 and 0.2, a query 1e-13 below 0.1 gives first_after 2 and so
  // interval 1 instead of 0.
  const auto first_after = static_cast<Index>(std::upper_bound(begin, end, t + kIntervalTolerance) - begin);
  // A query within the tolerance of the last time, or before the first one, would otherwise give
  // an index without a valid pair of samples.
  return std::clamp<Index>(first_after - 1, 0, last_interval);
}

QuinticSamples ReconstructQuintic(const Eigen::VectorXd& coarse_time_s, const native::RowMajorMatrixXd& positions,
                                  const native::RowMajorMatrixXd& velocities,
                                  const native::RowMajorMatrixXd& accelerations,
                                  const Eigen::VectorXd& query_time_s) {
  const Index count = query_time_s.size();
  const Index dof = positions.cols();
  QuinticSamples out;
  for (native::RowMajorMatrixXd* m : {&out.positions, &out.velocities, &out.accelerations, &out.jerks}) {
    m->resize(count, dof);
  }
  for (Index r = 0; r < count; ++r) {
    const Index i = QuinticInterval(coarse_time_s, query_time_s[r]);
    const double h = coarse_time_s[i + 1] - coarse_time_s[i];
    const double tau = query_time_s[r] - coarse_time_s[i];
    const double h2 = h * h, h3 = h2 * h, h4 = h3 * h, h5 = h4 * h;
    for (Index j = 0; j < dof; ++j) {
      const double p0 = positions(i, j), v0 = velocities(i, j), a0 = accelerations(i, j);
      const double p1 = positions(i + 1, j), v1 = velocities(i + 1, j), a1 = accelerations(i + 1, j);
      // What the quadratic Taylor expansion from the start misses at the end.
      const double d1 = p1 - p0 - v0 * h - a0 * h2 / 2.0;
      const double d2 = v1 - v0 - a0 * h;
      const double d3 = a1 - a0;
      // The cubic and higher terms must supply d1, d2 and d3 at tau = h, which fixes these three
      // coefficients. For h = 1, d1 = 1 and d2 = d3 = 0 they are 10, -15 and 6.
      const double c3 = 10.0 * d1 / h3 - 4.0 * d2 / h2 + d3 / (2.0 * h);
      const double c4 = -15.0 * d1 / h4 + 7.0 * d2 / h3 - d3 / h2;
      const double c5 = 6.0 * d1 / h5 - 3.0 * d2 / h4 + d3 / (2.0 * h3);
      out.positions(r, j) = p0 + tau * (v0 + tau * (a0 / 2.0 + tau * (c3 + tau * (c4 + tau * c5))));
      out.velocities(r, j) = v0 + tau * (a0 + tau * (3.0 * c3 + tau * (4.0 * c4 + tau * 5.0 * c5)));
      out.accelerations(r, j) = a0 + tau * (6.0 * c3 + tau * (12.0 * c4 + tau * 20.0 * c5));
      out.jerks(r, j) = 6.0 * c3 + tau * (24.0 * c4 + tau * 60.0 * c5);
    }
  }
  return out;
}

std::vector<double> ContinuousJerkMargins(const util::timing::JointTrajectory& coarse,
                                          const util::timing::JointStateBox& jerk_box) {
  // One period serves all intervals below, which is valid only for uniform sampling.
  const double h = UniformSamplePeriod(coarse, "trajectory");
  const double h2 = h * h, h3 = h2 * h;
  const native::RowMajorMatrixXd& p = coarse.positions;
  const native::RowMajorMatrixXd& v = coarse.velocities();
  const native::RowMajorMatrixXd& a = coarse.accelerations();
  std::vector<double> margins(static_cast<std::size_t>(p.cols()), std::numeric_limits<double>::infinity());
  for (Index k = 1; k < p.rows(); ++k) {
    for (Index j = 0; j < p.cols(); ++j) {
      const double p0 = p(k - 1, j), v0 = v(k - 1, j), a0 = a(k - 1, j);
      const double p1 = p(k, j), v1 = v(k, j), a1 = a(k, j);
      // For a rest-to-rest move from 0 to 1 with h = 1 these are 60, -120 and 60, while the jerk
      // itself goes no lower than -30. The middle value is a bound, not a jerk that is reached, so
      // a negative margin does not prove a violation.
      const double coefficients[] = {
          -60.0 * p0 / h3 - 36.0 * v0 / h2 - 9.0 * a0 / h + 60.0 * p1 / h3 - 24.0 * v1 / h2 + 3.0 * a1 / h,
          120.0 * p0 / h3 + 60.0 * v0 / h2 + 9.0 * a0 / h - 120.0 * p1 / h3 + 60.0 * v1 / h2 - 9.0 * a1 / h,
          -60.0 * p0 / h3 - 24.0 * v0 / h2 - 3.0 * a0 / h + 60.0 * p1 / h3 - 36.0 * v1 / h2 + 9.0 * a1 / h};
      double& margin = margins[static_cast<std::size_t>(j)];
      for (double c : coefficients) {
        // Outside the box the margin turns negative by the excess: -120 against limits of ±100
        // gives -20.
        margin = std::min({margin, c - jerk_box.lower[j], jerk_box.upper[j] - c});
      }
    }
  }
  return margins;
}

}  // namespace vantrel::control::shaper::detail
