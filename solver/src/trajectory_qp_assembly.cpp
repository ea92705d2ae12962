/*
 * Turns a trajectory request into a sparse quadratic program: P, q and c0 hold the cost, and
 * two-sided rows hold the constraints. AssembleProblem sizes P and zeroes q first, because
 * AddObjective adds to q instead of assigning it. With feasible_only set the objective is skipped,
 * so P stays empty and q zero, and only the rows shape the answer. Both builders find their
 * variables through the same MotionColumns, in which positions take the leading columns.
 */
#include <vector>

#include "motion_block.h"
#include "trajectory_qp_problem.h"

namespace vantrel::util::trajopt {
namespace {

using control::shaper::detail::ConstraintRowBuilder;
using control::shaper::detail::MotionColumns;
using control::shaper::detail::MotionOrder;
using control::shaper::detail::TwoSidedConstraintSet;

void AddObjective(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape, const MotionColumns& x,
                  TrajectoryQpProblem& problem) {
  const Eigen::Index N = shape.sample_count;
  const Eigen::Index n = shape.joint_count;
  std::vector<Eigen::Triplet<double, int>> triplets;
  std::size_t entries = static_cast<std::size_t>(2 * N * n + 4 * (N - 1) * n);
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    entries += static_cast<std::size_t>(cost.quadratic_matrix.nonZeros());
  }
  triplets.reserve(entries);
  control::shaper::detail::AppendAccelerationAndJerkCost(triplets, x, request.w_acc, request.w_jerk,
                                                         shape.sample_period_s);
  // A nonzero tracking weight needs a reference, because qtraj_ref is dereferenced without a test;
  // with a zero weight it is not touched here.
  if (request.w_track != 0.0) {
    // The reference is row-major, so its data is already sample by sample.
    const Eigen::Map<const Eigen::VectorXd> reference(request.qtraj_ref->positions.data(), shape.position_count());
    for (Eigen::Index i = 0; i < shape.position_count(); ++i) {
      // The cost is ½xᵀPx + qᵀx + c0, so w·(x − r)² puts 2w on the diagonal, −2w·r in q and w·r²
      // in c0. For w = 3 and r = 2 these are 6, −12 and 12, which give 0 at x = 2.
      triplets.emplace_back(static_cast<int>(i), static_cast<int>(i), 2.0 * request.w_track);
    }
    problem.q.head(shape.position_count()) -= 2.0 * request.w_track * reference;
    problem.c0 += request.w_track * reference.squaredNorm();
  }
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    // The position block starts at column 0, so Q's indices carry over.
    for (int col = 0; col < cost.quadratic_matrix.outerSize(); ++col) {
      for (native::solver::SparseMatrix::InnerIterator it(cost.quadratic_matrix, col); it; ++it) {
        triplets.emplace_back(it.row(), it.col(), it.value());
      }
    }
    problem.q.head(shape.position_count()) += cost.linear_vector;
    problem.c0 += cost.constant_term;
  }
  // Triplets that fall on the same entry are summed, which is how the smoothness, tracking and
  // additional costs combine.
  problem.P.setFromTriplets(triplets.begin(), triplets.end());
  problem.P.makeCompressed();
}

TwoSidedConstraintSet BuildRows(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape,
                                const MotionColumns& x) {
  const Eigen::Index N = shape.sample_count;
  const Eigen::Index n = shape.joint_count;
  const auto steps = static_cast<std::size_t>((N - 1) * n);
  const auto positions = static_cast<std::size_t>(N * n);
  const std::size_t boundary_rows = 6 * static_cast<std::size_t>(n);
  ConstraintRowBuilder rows;
  // Room for the case where all optional rows are present: N = 11 and n = 2 give 20 steps and 22
  // positions, hence 40 + 12 + 66 + 20 = 138 rows. Absent boundaries or jerk limits leave part of
  // it unused.
  const std::size_t row_capacity = 2 * steps + boundary_rows + 3 * positions + steps;
  rows.lower.reserve(row_capacity);
  rows.upper.reserve(row_capacity);
  rows.triplets.reserve(8 * steps + boundary_rows + 3 * positions + 2 * steps);

  control::shaper::detail::AppendTrapezoidalRows(rows, x, shape.sample_period_s);
  const struct {
    // A reference into the request, so no vector is copied; the table must not outlive the
    // request.
    const std::optional<Eigen::VectorXd>& values;
    MotionOrder order;
    Eigen::Index sample;
  } boundaries[] = {{request.q0, MotionOrder::kPosition, 0},      {request.qd0, MotionOrder::kVelocity, 0},
                    {request.qdd0, MotionOrder::kAcceleration, 0}, {request.q1, MotionOrder::kPosition, N - 1},
                    {request.qd1, MotionOrder::kVelocity, N - 1},  {request.qdd1, MotionOrder::kAcceleration, N - 1}};
  for (const auto& boundary : boundaries) {
    // An absent boundary value adds no row, which leaves that end of the motion free within the
    // limits.
    if (boundary.values) {
      control::shaper::detail::AppendPinnedRows(rows, x, boundary.order, boundary.sample, boundary.values->transpose());
    }
  }
  control::shaper::detail::AppendStateBoxRows(rows, x, request.limits);
  if (request.limits.qddd) {
    control::shaper::detail::AppendJerkBoxRows(rows, x, *request.limits.qddd, shape.sample_period_s,
                                                  control::shaper::detail::QuinticJerkRows::kNone);
  }
  return control::shaper::detail::FinishConstraintRows(rows, shape.variable_count());
}

}  // namespace

TrajectoryQpProblem AssembleProblem(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape) {
  const MotionColumns x{shape.sample_count, shape.joint_count};
  TrajectoryQpProblem problem;
  problem.P.resize(shape.variable_count(), shape.variable_count());
  problem.q = Eigen::VectorXd::Zero(shape.variable_count());
  if (!request.feasible_only) AddObjective(request, shape, x, problem);
  problem.rows = BuildRows(request, shape, x);
  return problem;
}

}  // namespace vantrel::util::trajopt
