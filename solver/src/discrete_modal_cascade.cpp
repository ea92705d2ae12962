/*
 * Builds a discrete state-space model of one or more damped modes in series and steps commands
 * through it. Each mode is discretised alone, the stages are chained into one block lower
 * triangular system, and the result is returned only after it passes finiteness, stability and
 * unity-gain checks. The prediction and state functions then work from the finished matrices: a
 * rest state comes from a linear solve, and later states come from repeating x ← A·x + B·u. Output
 * is read after the step, so a sample's response already includes that sample's command.
 */
#include "vantrel/control/shaper/discrete_modal_cascade.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cmath>
#include <string>

#include <unsupported/Eigen/MatrixFunctions>

namespace vantrel::control::shaper {

namespace {

using Matrix = native::RowMajorMatrixXd;

// A cascade whose largest eigenvalue modulus reaches this is refused. The
// margin above 1 lets lightly damped modes at short periods, whose exact
// radius lies a hair below 1, through rounding.
constexpr double kStabilityLimit = 1.0 + 1e-10;
// An absolute tolerance is enough because the expected gain is 1.
constexpr double kGainTolerance = 1e-8;
constexpr double kFeedthroughTolerance = 1e-8;
constexpr const char* kShapeMessage = "modes_rad_s must contain one or two [wn, zeta] rows";

// One mode as x ← a·x + b·u, y = c·x with x = [p, v]. The continuous mode is p' = v, v' = ωn²·(u −
// p) − 2ζωn·v, and its output p + (2ζ/ωn)·v equals u at rest.
struct ModeStateSpace {
  Eigen::Matrix2d a;
  Eigen::Vector2d b;
  Eigen::RowVector2d c;
  double d = 0.0;
};

// Exact zero-order-hold discretisation through the exponential of the
// augmented matrix [[A_c, B_c], [0, 0]]·T: its top-left block is exp(A_c·T)
// and its last column the held-input integral. The exponential is taken in
// the coordinates (p, v/ωn, u), where every entry scales with ωn·T instead of
// ωn²·T: the Padé approximant then works on a balanced matrix and the result
// keeps full relative accuracy for stiff modes; scaling back by ωn is exact up
// to one rounding per entry.
ModeStateSpace DiscretizeMode(double wn, double zeta, double period_s) {
  const double wt = wn * period_s;
  Eigen::Matrix3d balanced = Eigen::Matrix3d::Zero();
  balanced(0, 1) = wt;
  balanced(1, 0) = -wt;
  balanced(1, 1) = -2.0 * zeta * wt;
  balanced(1, 2) = wt;
  const Eigen::Matrix3d exponential = balanced.exp();
  ModeStateSpace mode;
  // Undoes the scaling of v by ωn: an entry that maps v to p is divided by ωn, one that maps p or
  // u to v is multiplied by it, and the v to v entry keeps its value because the two factors
  // cancel.
  mode.a << exponential(0, 0), exponential(0, 1) / wn, exponential(1, 0) * wn, exponential(1, 1);
  mode.b << exponential(0, 2), exponential(1, 2) * wn;
  mode.c << 1.0, 2.0 * zeta / wn;
  return mode;
}

bool AllFinite(const Matrix& m) { return m.allFinite(); }

void RequireFiniteVector(const Eigen::VectorXd& v, const char* message) {
  if (v.size() == 0 || !v.allFinite()) {
    throw std::invalid_argument(message);
  }
}

}  // namespace

ModalCascadeStabilityError::ModalCascadeStabilityError(double sample_period_s_in, double spectral_radius_in)
    : std::invalid_argument("discrete modal cascade must be stable"),
      sample_period_s(sample_period_s_in),
      spectral_radius(spectral_radius_in) {}

ModalCascadeStabilityError::~ModalCascadeStabilityError() = default;

DiscreteModalCascade BuildSeriesModalCascade(const native::RowMajorMatrixXd& modes_rad_s, double sample_period_s) {
  if (modes_rad_s.cols() != 2 || modes_rad_s.rows() < 1) {
    throw std::invalid_argument(kShapeMessage);
  }
  // The stages array below has a fixed size, so the row limit has to be enforced before it is
  // filled.
  if (modes_rad_s.rows() > MAX_SERIES_CASCADE_MODES) {
    throw std::invalid_argument(std::string(kShapeMessage) + "; up to " + std::to_string(MAX_SERIES_CASCADE_MODES) +
                                " rows are accepted");
  }
  if (!AllFinite(modes_rad_s)) {
    throw std::invalid_argument("modes_rad_s must contain only finite values");
  }
  if (!std::isfinite(sample_period_s) || sample_period_s <= 0.0) {
    throw std::invalid_argument("sample_period_s must be finite and positive");
  }
  ModeStateSpace stages[MAX_SERIES_CASCADE_MODES];
  for (Eigen::Index row = 0; row < modes_rad_s.rows(); ++row) {
    const double wn = modes_rad_s(row, 0);
    const double zeta = modes_rad_s(row, 1);
    // The finiteness check above has already refused NaN, which would pass through these
    // comparisons unnoticed.
    if (wn <= 0.0) {
      throw std::invalid_argument("modal natural frequencies must be positive");
    }
    if (zeta <= 0.0 || zeta >= 1.0) {
      throw std::invalid_argument("modal damping ratios must be between zero and one");
    }
    stages[row] = DiscretizeMode(wn, zeta, sample_period_s);
  }

  DiscreteModalCascade cascade;
  const Eigen::Index modes = modes_rad_s.rows();
  if (modes == 1) {
    cascade.a_matrix = stages[0].a;
    cascade.b_matrix = stages[0].b;
    cascade.c_matrix = stages[0].c;
  } else {
    for (Eigen::Index stage = 0; stage < modes; ++stage) {
      // The coupling formula below carries no direct input term, so it is valid only for stages
      // with zero feedthrough.
      if (std::abs(stages[stage].d) > kFeedthroughTolerance) {
        throw std::invalid_argument("modal cascade requires strictly proper modes");
      }
    }
    const Eigen::Index n = 2 * modes;
    cascade.a_matrix = Matrix::Zero(n, n);
    cascade.b_matrix.resize(n, 1);
    cascade.a_matrix.topLeftCorner<2, 2>() = stages[0].a;
    cascade.b_matrix.topRows<2>() = stages[0].b;
    for (Eigen::Index stage = 1; stage < modes; ++stage) {
      const ModeStateSpace& before = stages[stage - 1];
      const ModeStateSpace& current = stages[stage];
      // Each stage takes the output of the one before it after the same
      // step, y = C·(row block of that stage)·[x; u], which is what couples
      // its block row to every block row above.
      const Eigen::Matrix2d coupling = current.b * before.c;
      const Eigen::Index row = 2 * stage;
      // The block row above must be complete before it is multiplied. With three modes, the last
      // block row becomes B2·C1·(B1·C0·A0), then B2·C1·A1, then A2.
      for (Eigen::Index column = 0; column < row; column += 2) {
        const Eigen::Matrix2d above = cascade.a_matrix.block<2, 2>(row - 2, column);
        cascade.a_matrix.block<2, 2>(row, column) = coupling * above;
      }
      cascade.a_matrix.block<2, 2>(row, row) = current.a;
      // The command enters the first stage directly and reaches later ones through the outputs
      // before them, all within one step: the second stage's input block is B1·(C0·B0).
      const Eigen::Vector2d above = cascade.b_matrix.block<2, 1>(row - 2, 0);
      cascade.b_matrix.block<2, 1>(row, 0) = current.b * (before.c * above);
    }
    cascade.c_matrix = Matrix::Zero(1, n);
    // Only the last stage's output leaves the cascade, so the columns of the earlier stages stay
    // zero.
    cascade.c_matrix.rightCols<2>() = stages[modes - 1].c;
  }
  cascade.d_matrix = Matrix::Zero(1, 1);
  if (!AllFinite(cascade.a_matrix) || !AllFinite(cascade.b_matrix) || !AllFinite(cascade.c_matrix) ||
      !AllFinite(cascade.d_matrix)) {
    throw std::invalid_argument("discrete modal matrices must contain only finite values");
  }

  const Eigen::MatrixXd a = cascade.a_matrix;
  const double spectral_radius = Eigen::EigenSolver<Eigen::MatrixXd>(a, false).eigenvalues().cwiseAbs().maxCoeff();
  // Written as a negated comparison so that a NaN radius is refused as well.
  if (!(spectral_radius < kStabilityLimit)) {
    throw ModalCascadeStabilityError(sample_period_s, spectral_radius);
  }

  // Under a constant unit command the state settles where x = A·x + B, so x solves (I − A)·x = B
  // and the gain is C·x + D.
  const Eigen::Index n = a.rows();
  const Eigen::VectorXd rest =
      Eigen::PartialPivLU<Eigen::MatrixXd>(Eigen::MatrixXd::Identity(n, n) - a).solve(Eigen::VectorXd(cascade.b_matrix));
  const double gain = (cascade.c_matrix * rest)(0, 0) + cascade.d_matrix(0, 0);
  if (!(std::abs(gain - 1.0) <= kGainTolerance)) {
    throw std::invalid_argument("discrete modal cascade must have unity DC gain");
  }

  cascade.modes_rad_s = modes_rad_s;
  cascade.sample_period_s = sample_period_s;
  return cascade;
}

// The check comes first so that three or more rows get the plain shape message, without the larger
// limit the series builder would append. Zero rows are refused by that builder with the same text.
DiscreteModalCascade BuildDiscreteModalCascade(const native::RowMajorMatrixXd& modes_rad_s, double sample_period_s) {
  if (modes_rad_s.rows() > 2) {
    throw std::invalid_argument(kShapeMessage);
  }
  return BuildSeriesModalCascade(modes_rad_s, sample_period_s);
}

// The initial state is the one before the first command, and response[k] is the output after
// command k has been applied. The command must hold at least one sample.
Eigen::VectorXd PredictModalCascadeResponse(const DiscreteModalCascade& cascade, const Eigen::VectorXd& command_rad,
                                            const Eigen::VectorXd& initial_state) {
  RequireFiniteVector(command_rad, "command_rad must be a nonempty finite vector");
  if (initial_state.size() != cascade.a_matrix.rows() || !initial_state.allFinite()) {
    throw std::invalid_argument("initial_state has the wrong shape or contains non-finite values");
  }
  Eigen::VectorXd response(command_rad.size());
  Eigen::VectorXd state = initial_state;
  Eigen::VectorXd next(state.size());
  for (Eigen::Index k = 0; k < command_rad.size(); ++k) {
    // The product is written without a temporary, so next and state must be separate vectors; the
    // swap then makes the new state current without copying it.
    next.noalias() = cascade.a_matrix * state;
    next += cascade.b_matrix.col(0) * command_rad[k];
    state.swap(next);
    response[k] = cascade.c_matrix.row(0).dot(state);
  }
  return response;
}

// Solves (I − A)·x = B·command for the state that a held command leaves unchanged. The matrix is
// invertible as long as A has no eigenvalue of exactly 1.
Eigen::VectorXd SteadyStateModalCascadeState(const DiscreteModalCascade& cascade, double command_rad) {
  if (!std::isfinite(command_rad)) {
    throw std::invalid_argument("command_rad must be finite");
  }
  const Eigen::Index n = cascade.a_matrix.rows();
  const Eigen::MatrixXd rest_operator = Eigen::MatrixXd::Identity(n, n) - cascade.a_matrix;
  return Eigen::PartialPivLU<Eigen::MatrixXd>(rest_operator).solve(cascade.b_matrix.col(0) * command_rad);
}

// Assumes the cascade was at rest at the first command before the history began. Applying that
// first entry again in the loop leaves the rest state unchanged up to rounding, so a history of
// one sample returns the rest state itself.
Eigen::VectorXd ModalCascadeStateFromCommandHistory(const DiscreteModalCascade& cascade,
                                                    const Eigen::VectorXd& command_history_rad) {
  RequireFiniteVector(command_history_rad, "command_history_rad must be a nonempty finite vector");
  Eigen::VectorXd state = SteadyStateModalCascadeState(cascade, command_history_rad[0]);
  Eigen::VectorXd next(state.size());
  for (Eigen::Index k = 0; k < command_history_rad.size(); ++k) {
    next.noalias() = cascade.a_matrix * state;
    next += cascade.b_matrix.col(0) * command_history_rad[k];
    state.swap(next);
  }
  return state;
}

}  // namespace vantrel::control::shaper
