// The window QP against SciPy's bounded least squares, its optimality
// conditions, and every refusal.

#include "vantrel/joint_tracker/detail/tracking_qp.h"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <limits>
#include <stdexcept>

#include "test_support.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::joint_tracker {
namespace {

using detail::Matrix;
using detail::ReducedInputBasis;
using testing::Doubles;
using testing::MatrixOfRows;
using testing::ModeForcedResponse;
using testing::Reference;
using testing::ToEigen;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::ExpectStdError;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only lam_u, the basis mode and its target are set, so other options keep their defaults. The
// interior-optimum test relies on this when it reads basis_lam_c from a freshly constructed
// options object.
ReducedInputBasis Basis(const Matrix& g, double lam_u, const std::string& mode = "identity", double target = 0.5) {
  JointTrackerOptimizerOptions options;
  options.lam_u = lam_u;
  options.basis_mode = mode;
  options.basis_target_je = target;
  return detail::BuildReducedInputBasis(g, options);
}

// A strictly falling, negative ramp for a positive scale. It starts at −0.2·scale and stops short
// of −scale: with n = 40 and scale 1 the first value is −0.2 and the last −(0.2 + 0.8·39/40) =
// −0.98.
std::vector<double> Ramp(int n, double scale) {
  std::vector<double> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = -scale * (0.2 + 0.8 * i / n);
  return values;
}

// The window reference behind a residual from rest: e = −w.
std::vector<double> Negated(std::vector<double> values) {
  for (double& v : values) v = -v;
  return values;
}

// H·z + q must vanish on free commands, point outward at active bounds.
void ExpectKkt(const ReducedInputBasis& basis, const std::vector<double>& gradient, const std::vector<double>& z,
               double bound, bool pinned, const std::string& what) {
  // This form of the test needs the QP variables to be the commands themselves, as with the
  // identity basis. Bounds on u = T·z for a general T go through ExpectDenseKkt instead, where
  // multipliers have to be fitted.
  const Eigen::VectorXd stationarity = ToEigen(basis.hessian) * ToEigen(z) + ToEigen(gradient);
  // The tolerance grows with the gradient but never falls below an absolute 1e-7, so a window with
  // a tiny gradient is not held to rounding noise.
  const double scale = std::max(1.0, ToEigen(gradient).cwiseAbs().maxCoeff());
  // A pinned first command is left out. Its equality multiplier may take either sign and any size,
  // so entry 0 of the stationarity vector says nothing; the caller checks the pinned value itself.
  for (std::size_t i = pinned ? 1 : 0; i < z.size(); ++i) {
    const double g = stationarity[static_cast<Eigen::Index>(i)];
    EXPECT_LE(std::abs(z[i]), bound * (1.0 + 1e-9)) << what << " command " << i;
    // A command within a relative 1e-7 of the bound counts as active, since an interior-point
    // solve stops just short of it. There the slope may be negative: for z² − 4z within ±1 the
    // optimum is z = 1 and the slope 2 − 4 = −2, so cost would fall only by leaving the box.
    if (z[i] > bound * (1.0 - 1e-7)) {
      EXPECT_LE(g, 1e-7 * scale) << what << " upper bound " << i;
    } else if (z[i] < -bound * (1.0 - 1e-7)) {
      EXPECT_GE(g, -1e-7 * scale) << what << " lower bound " << i;
    } else {
      // Strictly between the bounds nothing can balance a slope, so it has to vanish on both
      // sides.
      EXPECT_NEAR(g, 0.0, 1e-7 * scale) << what << " free " << i;
    }
  }
}

// Agreement with SciPy alone could hide a shared mistake in the reference data, so each solution
// is also checked against conditions computed here from the Hessian and gradient.
TEST(SolveWindowQp, MatchesScipyBoundedLeastSquaresAndItsOptimalityConditions) {
  for (const auto& c : Reference()["bounded_qps"]) {
    const int horizon = c["horizon"];
    const Matrix g = testing::ForcedResponse({Doubles(c["numerator"]), Doubles(c["denominator"])},
                                             c["sample_time_s"].get<double>(), horizon);
    const ReducedInputBasis basis = Basis(g, c["lam_u"].get<double>());
    const std::vector<double> residual = Doubles(c["residual"]);
    const std::vector<double> reference = Doubles(c["reference"]);
    const double bound = c["bound"];
    const bool pinned = c["pin_first_command"];
    const std::string name = c["name"].get<std::string>() + (pinned ? " pinned" : "");
    // SolveWindowQp only raises the peak it is given, so it has to start at zero for each case; a
    // value carried over from an earlier case would break the comparison at the end of the loop.
    double peak = 0.0;
    const std::vector<double> commands =
        detail::SolveWindowQp(g, basis, residual, reference, &peak, pinned, -bound, bound);
    ExpectNearScaled(ToEigen(commands), ToEigen(Doubles(c["commands"])), 1e-7, name);
    if (pinned) {
      EXPECT_NEAR(commands[0], 0.0, 1e-9) << name;
    }
    // The gradient of ½‖G·u + e‖² + ½·lam_u·‖u − w‖² at u = 0 is Gᵀe − lam_u·w. It is rebuilt here
    // from the raw inputs, so a wrong sign or weight on the reference inside the solver shows up
    // as a stationarity failure.
    const Eigen::VectorXd gradient =
        ToEigen(g).transpose() * ToEigen(residual) - c["lam_u"].get<double>() * ToEigen(reference);
    ExpectKkt(basis, std::vector<double>(gradient.data(), gradient.data() + gradient.size()), commands, bound, pinned,
              name);
    // Comparing the number of commands at the bound with the reference makes sure that a case
    // meant to exercise the bounds really does so, and that an interior case stays interior.
    int active = 0;
    for (double u : commands) active += std::abs(u) >= bound - 1e-7 ? 1 : 0;
    EXPECT_EQ(active, c["active_bounds"].get<int>()) << name;
    if (active > 0) {
      EXPECT_GT(peak, bound) << name;  // the unconstrained optimum lies beyond the bound
    } else {
      // With no bound active the bounds change nothing: the cost is strictly convex, so the
      // bounded and the bound-free optimum are the same point and the peak is the largest command
      // returned.
      EXPECT_NEAR(peak, ToEigen(commands).cwiseAbs().maxCoeff(), 1e-7 * bound) << name;
    }
  }
}

// The comparisons are exact on purpose. The overload that takes a prepared factorisation must run
// the same arithmetic as the one that factors for itself, so that callers can reuse a factor over
// many windows without changing a single bit of the result.
TEST(SolveWindowQp, FactoringOnceGivesTheSameCommandsAsFactoringPerWindow) {
  const Matrix g = ModeForcedResponse(40);
  for (const char* mode : {"identity", "truncated_svd"}) {
    const ReducedInputBasis basis = Basis(g, 0.01, mode);
    const detail::FactoredHessian factored = detail::FactorHessian(basis.hessian);
    for (bool pinned : {true, false}) {
      // Two separate peaks, both from zero, let each overload's own write be compared; a shared
      // variable would keep the larger value and hide a difference.
      double peak_per_window = 0.0;
      double peak_factored = 0.0;
      const std::vector<double> e = Ramp(40, 1.0);
      EXPECT_EQ(detail::SolveWindowQp(g, basis, e, Negated(e), &peak_per_window, pinned, -3.0, 3.0),
                detail::SolveWindowQp(g, basis, factored, e, Negated(e), &peak_factored, pinned, -3.0, 3.0))
          << mode;
      EXPECT_EQ(peak_per_window, peak_factored);
    }
  }
}

// Away from the bounds the window optimum is the least-squares fit of the
// stacked residuals G·B·z + e, √lam_u·(B·z − w) and √basis_lam_c·z (B = I and
// no coefficient rows without a basis), solved by QR from the stacked rows
// rather than from the cost matrix: each command is drawn towards the
// reference it serves, not towards the origin.
TEST(SolveWindowQp, InteriorOptimumIsTheStackedLeastSquaresFit) {
  constexpr int kHorizon = 20;
  const Matrix g = ModeForcedResponse(kHorizon);
  const double lam_u = 0.05;
  const std::vector<double> e = Ramp(kHorizon, 0.1);
  std::vector<double> w(kHorizon);  // not −e: the window starts away from rest
  for (int i = 0; i < kHorizon; ++i) w[static_cast<std::size_t>(i)] = 0.3 + 0.01 * i;
  for (const char* mode : {"identity", "truncated_svd"}) {
    const ReducedInputBasis basis = Basis(g, lam_u, mode, 0.3);
    // Were the truncated basis to fall back to the full one, the second pass would repeat the
    // first and test nothing new. The flag also decides whether basis.basis is read at all on the
    // next line.
    ASSERT_EQ(basis.reduced, std::string(mode) == "truncated_svd");
    const Eigen::MatrixXd b = basis.reduced ? ToEigen(basis.basis) : Eigen::MatrixXd::Identity(kHorizon, kHorizon);
    // Basis() leaves this weight at its default, so the default is the value that went into the
    // Hessian. Without a reduced basis the weight is zero and the last block of rows vanishes.
    const double lam_c = basis.reduced ? JointTrackerOptimizerOptions{}.basis_lam_c : 0.0;
    const Eigen::Index r = b.cols();
    // One row for each of the 20 residuals, 20 commands and r coefficients. The identity basis has
    // r = 20 and so gives a 60 × 20 system.
    Eigen::MatrixXd stacked(2 * kHorizon + r, r);
    stacked << ToEigen(g) * b, std::sqrt(lam_u) * b, std::sqrt(lam_c) * Eigen::MatrixXd::Identity(r, r);
    Eigen::VectorXd target(2 * kHorizon + r);
    // Each residual has the form A·z − target, hence −e for G·B·z + e, +√lam_u·w for the reference
    // rows and zero for the coefficients. The square roots turn into the plain weights once the
    // residuals are squared.
    target << -ToEigen(e), std::sqrt(lam_u) * ToEigen(w), Eigen::VectorXd::Zero(r);
    // The fit yields coefficients; multiplying by b brings them back to commands, which is what
    // SolveWindowQp returns in either basis.
    const Eigen::VectorXd expected = b * stacked.colPivHouseholderQr().solve(target);
    double peak = 0.0;
    // Bounds of ±1000 are far beyond this small ramp, so the result must be the unconstrained fit
    // and the reported peak its largest command.
    const std::vector<double> u = detail::SolveWindowQp(g, basis, e, w, &peak, false, -1e3, 1e3);
    ExpectNearScaled(ToEigen(u), expected, 1e-8, mode);
    EXPECT_NEAR(peak, expected.cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff()) << mode;
  }
}

// An optimality certificate for bounds on u = T·z: H·z + q + Tᵀμ (+ sᵀν when
// pinned) = 0 with μᵢ = 0 on free rows, μᵢ ≥ 0 at the upper bound and μᵢ ≤ 0
// at the lower one, the multipliers fitted by least squares on the active rows.
// Returns the number of active rows.
int ExpectDenseKkt(const Matrix& hessian, const std::vector<double>& gradient, const Matrix& t,
                   const std::vector<double>& z, double bound, const std::vector<double>* pinned_row,
                   const std::string& what) {
  // Activity is judged on the commands T·z, not on the coefficients z, because the bounds apply to
  // the commands. A coefficient may therefore exceed the bound without any failure.
  const Eigen::MatrixXd T = ToEigen(t);
  const Eigen::VectorXd u = T * ToEigen(z);
  std::vector<Eigen::Index> active;
  for (Eigen::Index i = 0; i < u.size(); ++i) {
    EXPECT_LE(std::abs(u[i]), bound * (1.0 + 1e-9)) << what << " command " << i;
    if (std::abs(u[i]) >= bound * (1.0 - 1e-7)) active.push_back(i);
  }
  const auto extra = static_cast<Eigen::Index>(pinned_row ? 1 : 0);
  // One column for each active row, with the pin's row last. The loops below index the multipliers
  // by position in the active list, so the pin must not be placed before those columns.
  Eigen::MatrixXd normals(T.cols(), static_cast<Eigen::Index>(active.size()) + extra);
  for (std::size_t k = 0; k < active.size(); ++k) normals.col(static_cast<Eigen::Index>(k)) = T.row(active[k]);
  if (pinned_row) normals.col(normals.cols() - 1) = ToEigen(*pinned_row);
  const Eigen::VectorXd g = ToEigen(hessian) * ToEigen(z) + ToEigen(gradient);
  // With no active row and no pin there are no columns to factor, and the multipliers are an empty
  // vector. The product below is then zero, and the check reduces to the plain condition that the
  // gradient vanishes.
  const Eigen::VectorXd multipliers =
      normals.cols() > 0 ? Eigen::VectorXd(normals.colPivHouseholderQr().solve(-g)) : Eigen::VectorXd(0);
  const double scale = std::max(1.0, ToEigen(gradient).cwiseAbs().maxCoeff());
  // The least-squares fit always returns something; a small remainder is what proves that the
  // slope can be balanced by the active rows and the pin alone.
  EXPECT_LT((normals * multipliers + g).cwiseAbs().maxCoeff(), 1e-7 * scale) << what;
  // Only the bound multipliers have a required sign. The pin's, in the last entry, is never looked
  // at because an equality can push either way.
  for (std::size_t k = 0; k < active.size(); ++k) {
    const double mu = multipliers[static_cast<Eigen::Index>(k)];
    EXPECT_GE(u[active[k]] > 0.0 ? mu : -mu, -1e-7 * scale) << what << " multiplier of row " << active[k];
  }
  // The pin is not counted, so a caller can require that at least one bound was really reached.
  return static_cast<int>(active.size());
}

TEST(SolveTrackingQp, DenseConstraintOptimumMeetsItsOptimalityConditions) {
  const Matrix g = ModeForcedResponse(30);
  const ReducedInputBasis basis = Basis(g, 0.01, "truncated_svd", 0.3);
  ASSERT_TRUE(basis.reduced);
  const std::vector<double> e = Ramp(30, 1.0);
  // The gradient comes from the residual alone. The certificate holds for any finite gradient,
  // provided the solve and ExpectDenseKkt receive the same one.
  const Eigen::VectorXd q = ToEigen(basis.lifted_basis).transpose() * ToEigen(e);
  const std::vector<double> gradient(q.data(), q.data() + q.size());
  // The first command is row 0 of the basis times the coefficients. Requiring that product to be
  // zero pins the command without fixing any single coefficient.
  std::vector<double> row(basis.basis.cols);
  for (std::uint64_t j = 0; j < basis.basis.cols; ++j) row[j] = basis.basis(0, j);
  const std::vector<double>* first_row = &row;
  // The cast gives both list elements one type; a bare nullptr next to a pointer would leave the
  // element type of the braced list undeducible.
  for (const std::vector<double>* pinned : {static_cast<const std::vector<double>*>(nullptr), first_row}) {
    for (double bound : {0.6, 1.2}) {
      const std::string what = std::string(pinned ? "pinned" : "free") + " bound " + std::to_string(bound);
      const std::vector<double> z =
          detail::SolveTrackingQp(basis.hessian, gradient, basis.basis, nullptr, pinned, -bound, bound);
      // Requiring an active row keeps the test from passing on an interior optimum, where the
      // multiplier signs would go unchecked.
      EXPECT_GT(ExpectDenseKkt(basis.hessian, gradient, basis.basis, z, bound, pinned, what), 0) << what;
      if (pinned) {
        EXPECT_NEAR((ToEigen(basis.basis) * ToEigen(z))[0], 0.0, 1e-9) << what;
      }
    }
  }
}

// QDLDL and faer's supernodal LDL factor the same KKT systems; the commands
// agree to the solver tolerance, bounds active or not, in both bases.
TEST(SolveWindowQp, BothKktFactorisationsGiveTheSameCommands) {
  const Matrix g = ModeForcedResponse(40);
  for (const char* mode : {"identity", "truncated_svd"}) {
    const ReducedInputBasis basis = Basis(g, 0.01, mode, 0.3);
    const detail::FactoredHessian factored = detail::FactorHessian(basis.hessian);
    for (bool pinned : {false, true}) {
      for (double bound : {0.5, 50.0}) {
        // Only the KKT solver differs between the two calls. Both share the factored Hessian and
        // the data, so any gap in the commands comes from the linear solves inside the iteration.
        const auto solve = [&](detail::TrackingKktSolver kkt) {
          return detail::SolveWindowQp(g, basis, factored, Ramp(40, 1.0), Negated(Ramp(40, 1.0)), nullptr, pinned,
                                       -bound, bound, kkt);
        };
        const std::vector<double> faer = solve(detail::TrackingKktSolver::kFaer);
        ExpectNearScaled(ToEigen(faer), ToEigen(solve(detail::TrackingKktSolver::kQdldl)), 1e-9,
                         std::string(mode) + (pinned ? " pinned" : "") + " bound " + std::to_string(bound));
      }
    }
  }
}

// In a reduced basis no variable is the first command, so the pin has to act through a combination
// of all coefficients. The length check confirms that 30 commands come back rather than the
// coefficients.
TEST(SolveWindowQp, PinsTheFirstCommandWithAReducedBasisToo) {
  const Matrix g = ModeForcedResponse(30);
  const ReducedInputBasis basis = Basis(g, 0.01, "truncated_svd", 0.3);
  ASSERT_TRUE(basis.reduced);
  const std::vector<double> u =
      detail::SolveWindowQp(g, basis, Ramp(30, 1.0), Negated(Ramp(30, 1.0)), nullptr, true, -5.0, 5.0);
  ASSERT_EQ(u.size(), 30u);
  EXPECT_NEAR(u[0], 0.0, 1e-9);
}

// A lower bound equal to the upper one counts as ordered and is accepted, although the box has no
// interior. The one feasible point is 0.25 everywhere, whatever the cost prefers.
TEST(SolveWindowQp, EqualBoundsForceEveryCommand) {
  const Matrix g = ModeForcedResponse(8);
  const std::vector<double> u =
      detail::SolveWindowQp(g, Basis(g, 0.01), Ramp(8, 1.0), Negated(Ramp(8, 1.0)), nullptr, false, 0.25, 0.25);
  for (double value : u) EXPECT_NEAR(value, 0.25, 1e-9);
}

TEST(SolveWindowQp, PeakGrowsMonotonicallyAndIgnoresTheBound) {
  const Matrix g = ModeForcedResponse(16);
  const ReducedInputBasis basis = Basis(g, 0.01);
  double tight = 0.0;
  double loose = 0.0;
  // The two calls differ only in their bounds, ±0.1 and ±100. Exact equality of the peaks shows
  // that the peak is taken from the bound-free optimum and not from the bounded commands.
  detail::SolveWindowQp(g, basis, Ramp(16, 2.0), Negated(Ramp(16, 2.0)), &tight, false, -0.1, 0.1);
  detail::SolveWindowQp(g, basis, Ramp(16, 2.0), Negated(Ramp(16, 2.0)), &loose, false, -100.0, 100.0);
  EXPECT_EQ(tight, loose);
  const double after_large = tight;
  // Residual and reference are both 200 times smaller here, and the bound-free optimum scales with
  // them. Its own peak is thus far below the stored one, which must stay untouched.
  detail::SolveWindowQp(g, basis, Ramp(16, 0.01), Negated(Ramp(16, 0.01)), &tight, false, -0.1, 0.1);
  EXPECT_EQ(tight, after_large);
}

TEST(SolveWindowQp, ResidualAndReferenceMustMatchTheHorizon) {
  const Matrix g = ModeForcedResponse(10);
  // One length is wrong in each row. The residual's message depends on the basis mode, while the
  // reference has one message for both and is refused when too short as well as too long.
  const struct {
    const char* mode;
    int residual_length;
    int reference_length;
    const char* message;
  } cases[] = {
      {"identity", 9, 10, "Lifted residual shape mismatch."},
      {"truncated_svd", 9, 10, "Reduced basis residual shape mismatch."},
      {"identity", 10, 9, "Window reference shape mismatch."},
      {"truncated_svd", 10, 11, "Window reference shape mismatch."},
  };
  for (const auto& c : cases) {
    ExpectStdError<std::invalid_argument>(
        [&] {
          detail::SolveWindowQp(g, Basis(g, 0.01, c.mode), Ramp(c.residual_length, 1.0),
                                Ramp(c.reference_length, 1.0), nullptr, false, -1.0, 1.0);
        },
        c.message);
  }
}

// Only a point that meets the bounds and the optimality conditions is taken:
// an infeasible window still fails with the solver's status, and a
// non-finite one before the solver sees it.
TEST(SolveWindowQp, InfeasibleOrNonFiniteWindowsStillRaise) {
  // One bad sample is enough: NaN enters the gradient through lam_u·w and infinity through Gᵀe,
  // where even 0·∞ gives NaN. The refusal therefore names the gradient, not the input that spoiled
  // it.
  const Matrix g = ModeForcedResponse(30);
  std::vector<double> nan_reference = Negated(Ramp(30, 1.0));
  nan_reference[7] = kNaN;
  std::vector<double> infinite_residual = Ramp(30, 1.0);
  infinite_residual[3] = kInf;
  for (const char* mode : {"identity", "truncated_svd"}) {
    const ReducedInputBasis basis = Basis(g, 0.01, mode, 0.3);
    // The pin holds the first command at 0 while equal bounds demand 0.5.
    try {
      detail::SolveWindowQp(g, basis, Ramp(30, 1.0), Negated(Ramp(30, 1.0)), nullptr, true, 0.5, 0.5);
      ADD_FAILURE() << mode << ": an infeasible window was solved";
    } catch (const std::runtime_error& e) {
      // The message goes on with numbers that depend on the solve, so only its start is compared;
      // rfind with position 0 is a prefix test. The status itself is left open here.
      EXPECT_EQ(std::string(e.what()).rfind("Clarabel Joint Tracker QP solve failed with status ", 0), 0u)
          << mode << ": " << e.what();
    }
    ExpectStdError<std::invalid_argument>(
        [&] { detail::SolveWindowQp(g, basis, Ramp(30, 1.0), nan_reference, nullptr, false, -5.0, 5.0); },
        "Clarabel QP gradient must contain only finite values.");
    ExpectStdError<std::invalid_argument>(
        [&] {
          detail::SolveWindowQp(g, basis, infinite_residual, Negated(Ramp(30, 1.0)), nullptr, false, -5.0, 5.0);
        },
        "Clarabel QP gradient must contain only finite values.");
  }
}

// Each case spoils one argument of a valid 2 × 2 problem. The call after the loop must pass: with
// a largest element of 4e6 the symmetry tolerance is 4e6·1e-12 = 4e-6, wider than the 1e-7
// difference between its off-diagonal elements.
TEST(SolveTrackingQp, RefusesMalformedProblemsInOrder) {
  const Matrix h = MatrixOfRows({{2.0, 0.0}, {0.0, 2.0}});
  const Matrix t = MatrixOfRows({{1.0, 0.0}, {0.0, 1.0}});
  const std::vector<double> q = {1.0, -1.0};
  // The shape still says 2 × 2 while only three elements are stored, which a check of rows and
  // columns alone would not notice.
  Matrix short_storage = t;
  short_storage.data.pop_back();
  Matrix infinite_t = t;
  infinite_t(1, 0) = kInf;
  const std::vector<double> short_row = {1.0};
  const std::vector<double> nan_row = {1.0, kNaN};
  // The pin is held by pointer, null for none, so the vectors it points to are declared before the
  // table and outlive the loop.
  struct Case {
    Matrix h;
    std::vector<double> q;
    Matrix t;
    const std::vector<double>* row;
    double lower;
    double upper;
    const char* message;
  };
  // Some rows also fix the order of the checks: the Hessian holding an infinity is asymmetric too,
  // yet must be reported as not finite. The 1e-9 asymmetry exceeds the tolerance of 2e-12 for a
  // largest element of 2, and {{1, 2}, {2, 1}} is symmetric with eigenvalues 3 and −1.
  const Case cases[] = {
      {MatrixOfRows({{2.0, 0.0, 0.0}, {0.0, 2.0, 0.0}}), q, t, nullptr, -1, 1, "Clarabel QP objective shape mismatch."},
      {h, {1.0}, t, nullptr, -1, 1, "Clarabel QP objective shape mismatch."},
      {h, q, t, nullptr, 1, -1, "QP bounds must be finite and ordered."},
      {h, q, t, nullptr, -kInf, 1, "QP bounds must be finite and ordered."},
      {h, q, Matrix(0, 2), nullptr, -1, 1, "QP constraint matrix must be non-empty."},
      {h, q, Matrix(2, 3), nullptr, -1, 1, "Clarabel QP constraint shape mismatch."},
      {h, q, short_storage, nullptr, -1, 1, "QP constraint matrix storage shape mismatch."},
      {h, q, infinite_t, nullptr, -1, 1, "QP constraint matrix must contain only finite values."},
      {h, {1.0, kNaN}, t, nullptr, -1, 1, "Clarabel QP gradient must contain only finite values."},
      {MatrixOfRows({{2.0, kInf}, {0.0, 2.0}}), q, t, nullptr, -1, 1,
       "Unconstrained QP Hessian must contain only finite values."},
      {MatrixOfRows({{2.0, 1e-9}, {0.0, 2.0}}), q, t, nullptr, -1, 1, "Unconstrained QP Hessian must be symmetric."},
      {MatrixOfRows({{1.0, 2.0}, {2.0, 1.0}}), q, t, nullptr, -1, 1,
       "Unconstrained QP Hessian must be positive definite."},
      {h, q, t, &short_row, -1, 1, "QP equality row shape mismatch."},
      {h, q, t, &nan_row, -1, 1, "QP equality row must contain only finite values."},
  };
  for (const auto& c : cases) {
    ExpectStdError<std::invalid_argument>(
        [&] { detail::SolveTrackingQp(c.h, c.q, c.t, nullptr, c.row, c.lower, c.upper); }, c.message);
  }
  // Relative symmetry: 1e-12 of the largest element seen, at least of 1.
  EXPECT_NO_THROW(
      detail::SolveTrackingQp(MatrixOfRows({{4e6, 1.0 + 1e-7}, {1.0, 4e6}}), q, t, nullptr, nullptr, -1, 1));
}

// Every input is finite and the Hessian is positive definite, but 1e10/1e-300 = 1e310 is beyond
// the range of a double. The inputs are valid by themselves, so the error is a runtime_error and
// not an invalid_argument.
TEST(SolveTrackingQp, OverflowingUnconstrainedOptimumIsARuntimeError) {
  const Matrix h = MatrixOfRows({{1e-300, 0.0}, {0.0, 1e-300}});
  const Matrix t = MatrixOfRows({{1.0, 0.0}, {0.0, 1.0}});
  ExpectStdError<std::runtime_error>([&] { detail::SolveTrackingQp(h, {1e10, 0.0}, t, nullptr, nullptr, -1, 1); },
                                     "Unconstrained QP solution is not finite.");
  ExpectStdError<std::invalid_argument>([] { detail::FactorHessian(Matrix(2, 3)); },
                                        "QP quadratic matrix must be square.");
}

// A zero row demands 0 ≤ 1 and 0 ≥ −1, which holds for any z, so it must neither make the problem
// infeasible nor disturb the other rows. The diagonal Hessian keeps the variables apart: 4/2 = 2
// is cut to 1, and −1/2 stays.
TEST(SolveTrackingQp, ZeroRowsOfTheConstraintKeepTheirBoundsOnly) {
  const Matrix h = MatrixOfRows({{2.0, 0.0}, {0.0, 2.0}});
  const Matrix t = MatrixOfRows({{1.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}});
  const std::vector<double> z = detail::SolveTrackingQp(h, {-4.0, 1.0}, t, nullptr, nullptr, -1.0, 1.0);
  EXPECT_NEAR(z[0], 1.0, 1e-9);   // unconstrained 2, held at the bound
  EXPECT_NEAR(z[1], -0.5, 1e-9);  // interior
}

TEST(SolveTrackingQp, InfeasibleProblemsReportTheSolverStatus) {
  const Matrix h = MatrixOfRows({{2.0, 0.0}, {0.0, 2.0}});
  const Matrix t = MatrixOfRows({{1.0, 0.0}, {0.0, 1.0}});
  const std::vector<double> first = {1.0, 0.0};
  try {
    // The pin asks for z₀ = 0 while both bounds ask for 0.5, so no point satisfies the constraints
    // whatever the cost.
    detail::SolveTrackingQp(h, {1.0, 1.0}, t, nullptr, &first, 0.5, 0.5);
    ADD_FAILURE() << "an infeasible QP was solved";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // The status is fixed here, and the message must carry both residuals. Their values are not
    // compared, only the labels around them and the closing bracket and full stop.
    EXPECT_EQ(message.rfind("Clarabel Joint Tracker QP solve failed with status PrimalInfeasible (primal_residual=", 0),
              0u)
        << message;
    EXPECT_NE(message.find(", dual_residual="), std::string::npos) << message;
    EXPECT_EQ(message.substr(message.size() - 2), ").");
  }
}

}  // namespace
}  // namespace vantrel::joint_tracker
