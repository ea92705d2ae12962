#include "motion_block.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vantrel::control::shaper::detail {

namespace {

using Index = Eigen::Index;

constexpr double kInf = std::numeric_limits<double>::infinity();
// The quintic reconstruction between coarse samples has, under trapezoidal
// integration, the jerk values 6, −9 and 6 times the discrete jerk as the
// Bernstein coefficients of its quadratic jerk (start, middle, end). Keeping
// all three inside the box keeps the whole interval inside it; the middle
// one bounds the interior extremum conservatively on purpose.
constexpr double kQuinticJerkFactors[] = {6.0, -9.0, 6.0};

// The shared row is the largest coefficient, 9 times the discrete jerk.
constexpr double kSharedRowScale = 9.0;
// The continuous-jerk certificate reads the coefficients back off the coarse
// positions, velocities and accelerations (through 60/h³ and the like), so
// the integration rows' residuals, met to the solver's tolerance, reach it
// multiplied by millions: the shared row keeps a hundred-thousandth of the
// box back from its bounds as room for them (a segment's jerk then stays
// 0.001 % inside the limit, where the certificate would otherwise refuse
// segments that keep their rows).
constexpr double kSharedRowBackOff = 1e-5;

// The shared row's bounds: the values 9 times the discrete jerks whose every
// Bernstein coefficient lies in [lower, upper], backed off.
std::pair<double, double> SharedQuinticJerkBounds(double lower, double upper) {
  double from = lower;
  double to = upper;
  for (const double factor : kQuinticJerkFactors) {
    from = std::max(from, std::min(lower / factor, upper / factor));
    to = std::min(to, std::max(lower / factor, upper / factor));
  }
  const double back_off = kSharedRowBackOff * std::max(std::abs(lower), std::abs(upper));
  return {kSharedRowScale * from + back_off, kSharedRowScale * to - back_off};
}

}  // namespace

void AppendTrapezoidalRows(ConstraintRowBuilder& rows, const MotionColumns& columns, double sample_period_s) {
  const double half_dt = 0.5 * sample_period_s;
  const auto x = [&columns](MotionOrder order, Index k, Index j) { return columns.Column(order, k, j); };
  for (Index k = 1; k < columns.sample_count; ++k) {
    for (Index j = 0; j < columns.joint_count; ++j) {
      for (MotionOrder order : {MotionOrder::kPosition, MotionOrder::kVelocity}) {
        const auto derivative = static_cast<MotionOrder>(static_cast<int>(order) + 1);
        const int row = rows.AddRow(0.0, 0.0);
        rows.AddTerm(row, x(order, k, j), 1.0);
        rows.AddTerm(row, x(order, k - 1, j), -1.0);
        rows.AddTerm(row, x(derivative, k - 1, j), -half_dt);
        rows.AddTerm(row, x(derivative, k, j), -half_dt);
      }
    }
  }
}

void AppendPinnedRows(ConstraintRowBuilder& rows, const MotionColumns& columns, MotionOrder order, Index sample,
                      const Eigen::Ref<const Eigen::RowVectorXd>& values) {
  for (Index j = 0; j < columns.joint_count; ++j) {
    rows.AddTerm(rows.AddRow(values[j], values[j]), columns.Column(order, sample, j), 1.0);
  }
}

void AppendStateBoxRows(ConstraintRowBuilder& rows, const MotionColumns& columns,
                        const util::timing::JointStateLimits& limits) {
  const std::pair<MotionOrder, const std::optional<util::timing::JointStateBox>*> boxes[] = {
      {MotionOrder::kPosition, &limits.q},
      {MotionOrder::kVelocity, &limits.qd},
      {MotionOrder::kAcceleration, &limits.qdd}};
  for (const auto& [order, box] : boxes) {
    if (!box->has_value()) continue;
    const Eigen::VectorXd& lower = (*box)->lower;
    const Eigen::VectorXd& upper = (*box)->upper;
    for (Index k = 0; k < columns.sample_count; ++k) {
      for (Index j = 0; j < columns.joint_count; ++j) {
        rows.AddTerm(rows.AddRow(lower[j], upper[j]), columns.Column(order, k, j), 1.0);
      }
    }
  }
}

void AppendJerkBoxRows(ConstraintRowBuilder& rows, const MotionColumns& columns, const util::timing::JointStateBox& box,
                       double sample_period_s, QuinticJerkRows quintic) {
  const double inverse_dt = 1.0 / sample_period_s;
  for (Index k = 1; k < columns.sample_count; ++k) {
    for (Index j = 0; j < columns.joint_count; ++j) {
      const Index current = columns.Column(MotionOrder::kAcceleration, k, j);
      const Index previous = columns.Column(MotionOrder::kAcceleration, k - 1, j);
      const bool shared = quintic == QuinticJerkRows::kSharedInterval;
      const auto [lower, upper] =
          shared ? SharedQuinticJerkBounds(box.lower[j], box.upper[j]) : std::pair{box.lower[j], box.upper[j]};
      const double scale = shared ? kSharedRowScale * inverse_dt : inverse_dt;
      const int row = rows.AddRow(lower, upper);
      rows.AddTerm(row, current, scale);
      rows.AddTerm(row, previous, -scale);
      if (quintic != QuinticJerkRows::kPerCoefficient) continue;
      for (double factor : kQuinticJerkFactors) {
        for (const auto& [side_lower, side_upper] : {std::pair{-kInf, box.upper[j]}, std::pair{box.lower[j], kInf}}) {
          const int side = rows.AddRow(side_lower, side_upper);
          rows.AddTerm(side, current, factor * inverse_dt);
          rows.AddTerm(side, previous, -factor * inverse_dt);
        }
      }
    }
  }
}

void AppendAccelerationAndJerkCost(std::vector<Eigen::Triplet<double, int>>& triplets, const MotionColumns& columns,
                                   double acceleration_weight, double jerk_weight, double sample_period_s) {
  const auto a = [&columns](Index k, Index j) {
    return static_cast<int>(columns.Column(MotionOrder::kAcceleration, k, j));
  };
  const double acceleration = 2.0 * acceleration_weight;
  if (acceleration != 0.0) {
    for (Index k = 0; k < columns.sample_count; ++k) {
      for (Index j = 0; j < columns.joint_count; ++j) triplets.emplace_back(a(k, j), a(k, j), acceleration);
    }
  }
  const double jerk = 2.0 * jerk_weight / sample_period_s;
  if (jerk != 0.0) {
    for (Index k = 1; k < columns.sample_count; ++k) {
      for (Index j = 0; j < columns.joint_count; ++j) {
        triplets.emplace_back(a(k - 1, j), a(k - 1, j), jerk);
        triplets.emplace_back(a(k, j), a(k, j), jerk);
        triplets.emplace_back(a(k - 1, j), a(k, j), -jerk);
        triplets.emplace_back(a(k, j), a(k - 1, j), -jerk);
      }
    }
  }
}

double LargestBoxViolation(const native::RowMajorMatrixXd& values, const util::timing::JointStateBox& box) {
  double violation = 0.0;
  for (Index i = 0; i < values.rows(); ++i) {
    for (Index j = 0; j < values.cols(); ++j) {
      violation = std::max({violation, box.lower[j] - values(i, j), values(i, j) - box.upper[j]});
    }
  }
  return violation;
}

util::timing::JointTrajectory ReadMotionPlan(const Eigen::VectorXd& solution, const MotionColumns& columns,
                                             double sample_period_s, std::optional<Eigen::VectorXd> time) {
  using Matrix = util::timing::JointTrajectory::Matrix;
  const Index block = columns.sample_count * columns.joint_count;
  // Each block is stored sample by sample, which is row-major [N, n].
  const auto read = [&](MotionOrder order) -> Matrix {
    return Eigen::Map<const Matrix>(solution.data() + static_cast<Index>(order) * block, columns.sample_count,
                                    columns.joint_count);
  };
  Matrix accelerations = read(MotionOrder::kAcceleration);
  Matrix jerks = util::timing::SampleAlignedFirstDifference(accelerations, sample_period_s);
  return util::timing::JointTrajectory(read(MotionOrder::kPosition), read(MotionOrder::kVelocity),
                                       std::move(accelerations), std::move(time), sample_period_s, std::move(jerks));
}

}  // namespace vantrel::control::shaper::detail
