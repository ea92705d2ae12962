#pragma once

// The trajectory QP as the planner builds it: a request that passed every
// check, and the programme assembled from it in two-sided form.
//
// Decision vector x of 3·N·n entries: positions, then velocities, then
// accelerations, each block sample by sample (sample k, joint j at k·n + j).

#include <Eigen/Core>

#include "conic_constraints.h"
#include "vantrel/native/solver/sparse_matrix.h"
#include "vantrel/util/trajopt/trajectory_qp_request.h"

namespace vantrel::util::trajopt {

/// The sizes a checked request fixes. Every index of its programme fits the
/// 32-bit sparse indices.
struct TrajectoryQpShape {
  Eigen::Index sample_count = 0;  ///< N
  Eigen::Index joint_count = 0;   ///< n
  double sample_period_s = 0.0;   ///< dt

  Eigen::Index position_count() const { return sample_count * joint_count; }
  Eigen::Index variable_count() const { return 3 * position_count(); }
};

/// Every check of a request, in the order the planner promises its messages
/// (grid, weights, feasibility mode, joint count, index range, boundary
/// vectors, limit boxes, position costs); nothing is allocated in proportion
/// to N before the index range has been checked.
/// @throws std::invalid_argument with the planner's texts.
TrajectoryQpShape CheckRequest(const TrajectoryQpRequest& request);

/// ½·xᵀPx + qᵀx + c0 subject to rows.lower <= rows.a·x <= rows.upper.
struct TrajectoryQpProblem {
  native::solver::SparseMatrix P;  ///< both triangles stored
  Eigen::VectorXd q;
  double c0 = 0.0;
  control::shaper::detail::TwoSidedConstraintSet rows;
};

/// Assembles the programme of a request that passed `CheckRequest`.
TrajectoryQpProblem AssembleProblem(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape);

}  // namespace vantrel::util::trajopt
