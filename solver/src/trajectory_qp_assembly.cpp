#include <vector>

#include "trajectory_qp_problem.h"

namespace vantrel::util::trajopt {
namespace {

using Triplet = Eigen::Triplet<double, int>;

// Column of each unknown in the decision vector.
struct Columns {
  Eigen::Index N;
  Eigen::Index n;
  int p(Eigen::Index k, Eigen::Index j) const { return static_cast<int>(k * n + j); }
  int v(Eigen::Index k, Eigen::Index j) const { return static_cast<int>(N * n + k * n + j); }
  int a(Eigen::Index k, Eigen::Index j) const { return static_cast<int>(2 * N * n + k * n + j); }
};

// Which block a row reads: &Columns::p, &Columns::v or &Columns::a.
using ColumnOf = int (Columns::*)(Eigen::Index, Eigen::Index) const;

using control::shaper::detail::ConstraintRowBuilder;
using control::shaper::detail::TwoSidedConstraintSet;

// Appends a row with no entries yet and returns its index.
int AddRow(ConstraintRowBuilder& rows, double lower, double upper) {
  rows.lower.push_back(lower);
  rows.upper.push_back(upper);
  return static_cast<int>(rows.row_count() - 1);
}

void Add(ConstraintRowBuilder& rows, int row, int column, double value) {
  rows.triplets.emplace_back(row, column, value);
}

void AddObjective(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape, const Columns& x,
                  TrajectoryQpProblem& problem) {
  const Eigen::Index N = shape.sample_count;
  const Eigen::Index n = shape.joint_count;
  std::vector<Triplet> triplets;
  std::size_t entries = static_cast<std::size_t>(2 * N * n + 4 * (N - 1) * n);
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    entries += static_cast<std::size_t>(cost.quadratic_matrix.nonZeros());
  }
  triplets.reserve(entries);
  if (request.w_acc != 0.0) {
    for (Eigen::Index k = 0; k < N; ++k) {
      for (Eigen::Index j = 0; j < n; ++j) triplets.emplace_back(x.a(k, j), x.a(k, j), 2.0 * request.w_acc);
    }
  }
  if (request.w_track != 0.0) {
    // The reference is row-major, so its data is already sample by sample.
    const Eigen::Map<const Eigen::VectorXd> reference(request.qtraj_ref->positions.data(), shape.position_count());
    for (Eigen::Index i = 0; i < shape.position_count(); ++i) {
      triplets.emplace_back(static_cast<int>(i), static_cast<int>(i), 2.0 * request.w_track);
    }
    problem.q.head(shape.position_count()) -= 2.0 * request.w_track * reference;
    problem.c0 += request.w_track * reference.squaredNorm();
  }
  if (request.w_jerk != 0.0) {
    // (w_jerk/dt)·(a(k+1) − a(k))², that is w_jerk·jerk²·dt per step.
    const double s = 2.0 * request.w_jerk / shape.sample_period_s;
    for (Eigen::Index k = 0; k + 1 < N; ++k) {
      for (Eigen::Index j = 0; j < n; ++j) {
        triplets.emplace_back(x.a(k, j), x.a(k, j), s);
        triplets.emplace_back(x.a(k + 1, j), x.a(k + 1, j), s);
        triplets.emplace_back(x.a(k, j), x.a(k + 1, j), -s);
        triplets.emplace_back(x.a(k + 1, j), x.a(k, j), -s);
      }
    }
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
  problem.P.setFromTriplets(triplets.begin(), triplets.end());
  problem.P.makeCompressed();
}

void AddBoundaryRows(ConstraintRowBuilder& rows, const std::optional<Eigen::VectorXd>& values, ColumnOf column,
                     const Columns& x, Eigen::Index k) {
  if (!values) return;
  for (Eigen::Index j = 0; j < x.n; ++j) Add(rows, AddRow(rows, (*values)[j], (*values)[j]), (x.*column)(k, j), 1.0);
}

void AddBoxRows(ConstraintRowBuilder& rows, const std::optional<timing::JointStateBox>& box, ColumnOf column,
                const Columns& x) {
  if (!box) return;
  for (Eigen::Index k = 0; k < x.N; ++k) {
    for (Eigen::Index j = 0; j < x.n; ++j) {
      Add(rows, AddRow(rows, box->lower[j], box->upper[j]), (x.*column)(k, j), 1.0);
    }
  }
}

TwoSidedConstraintSet BuildRows(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape,
                                const Columns& x) {
  const Eigen::Index N = shape.sample_count;
  const Eigen::Index n = shape.joint_count;
  const double dt = shape.sample_period_s;
  const double half_dt = 0.5 * dt;
  const auto steps = static_cast<std::size_t>((N - 1) * n);
  const auto positions = static_cast<std::size_t>(N * n);
  const std::size_t boundary_rows = 6 * static_cast<std::size_t>(n);
  ConstraintRowBuilder rows;
  const std::size_t row_capacity = 2 * steps + boundary_rows + 3 * positions + steps;
  rows.lower.reserve(row_capacity);
  rows.upper.reserve(row_capacity);
  rows.triplets.reserve(8 * steps + boundary_rows + 3 * positions + 2 * steps);

  // Trapezoidal integration of velocities into positions and of
  // accelerations into velocities.
  for (Eigen::Index k = 0; k + 1 < N; ++k) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const int position_row = AddRow(rows, 0.0, 0.0);
      Add(rows, position_row, x.p(k + 1, j), 1.0);
      Add(rows, position_row, x.p(k, j), -1.0);
      Add(rows, position_row, x.v(k, j), -half_dt);
      Add(rows, position_row, x.v(k + 1, j), -half_dt);
      const int velocity_row = AddRow(rows, 0.0, 0.0);
      Add(rows, velocity_row, x.v(k + 1, j), 1.0);
      Add(rows, velocity_row, x.v(k, j), -1.0);
      Add(rows, velocity_row, x.a(k, j), -half_dt);
      Add(rows, velocity_row, x.a(k + 1, j), -half_dt);
    }
  }

  AddBoundaryRows(rows, request.q0, &Columns::p, x, 0);
  AddBoundaryRows(rows, request.qd0, &Columns::v, x, 0);
  AddBoundaryRows(rows, request.qdd0, &Columns::a, x, 0);
  AddBoundaryRows(rows, request.q1, &Columns::p, x, N - 1);
  AddBoundaryRows(rows, request.qd1, &Columns::v, x, N - 1);
  AddBoundaryRows(rows, request.qdd1, &Columns::a, x, N - 1);

  AddBoxRows(rows, request.limits.q, &Columns::p, x);
  AddBoxRows(rows, request.limits.qd, &Columns::v, x);
  AddBoxRows(rows, request.limits.qdd, &Columns::a, x);
  if (request.limits.qddd) {
    const timing::JointStateBox& box = *request.limits.qddd;
    for (Eigen::Index k = 0; k + 1 < N; ++k) {
      for (Eigen::Index j = 0; j < n; ++j) {
        const int row = AddRow(rows, box.lower[j], box.upper[j]);
        Add(rows, row, x.a(k + 1, j), 1.0 / dt);
        Add(rows, row, x.a(k, j), -1.0 / dt);
      }
    }
  }
  return control::shaper::detail::FinishConstraintRows(rows, shape.variable_count());
}

}  // namespace

TrajectoryQpProblem AssembleProblem(const TrajectoryQpRequest& request, const TrajectoryQpShape& shape) {
  const Columns x{shape.sample_count, shape.joint_count};
  TrajectoryQpProblem problem;
  problem.P.resize(shape.variable_count(), shape.variable_count());
  problem.q = Eigen::VectorXd::Zero(shape.variable_count());
  if (!request.feasible_only) AddObjective(request, shape, x, problem);
  problem.rows = BuildRows(request, shape, x);
  return problem;
}

}  // namespace vantrel::util::trajopt
