#include "vantrel/util/servo_modes.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "joint_law_derivatives.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

void CheckServoArguments(const ElasticJoints& joints, const ElasticArmLinearisation& rest) {
  if (!joints.servo) {
    throw native::InvalidArgumentError("the links' modes with servos need joints with a servo; these have none",
                                       "servo");
  }
  const Eigen::Index n = joints.stiffness_nm_rad.size();
  if (rest.mass.rows() != n || rest.mass.cols() != n || rest.stiffness.rows() != n || rest.stiffness.cols() != n ||
      rest.spring_tangent_nm_rad.size() != n) {
    throw native::InvalidArgumentError("rest must be a linearisation of the arm of these " + std::to_string(n) +
                                           " joints: its mass and stiffness " + std::to_string(n) + " x " +
                                           std::to_string(n) + ", its spring_tangent_nm_rad " + std::to_string(n) +
                                           " values",
                                       "rest");
  }
}

// The positions' part (y, z) of the mode of eigenvalue s ≠ 0: the null
// vector of what the rates' rows make of the positions alone,
// Q(s) = s² I − s C − K − G H / s (K, C the rows' position and rate blocks,
// G H the integrals' loop, empty without), by one step of inverse
// iteration: Q(s) is singular but for rounding, and its solution of any
// right-hand side not orthogonal to the mode is the mode's shape. None where
// that is not so (a repeated mode, or the side orthogonal): the shape left
// over does not solve Q(s) x = 0.
std::optional<Eigen::VectorXcd> PositionsOfMode(const Eigen::MatrixXd& system, Eigen::Index n,
                                               const Eigen::MatrixXd& integral_loop, std::complex<double> s,
                                               const Eigen::VectorXcd& side, Eigen::MatrixXcd& pencil,
                                               Eigen::PartialPivLU<Eigen::MatrixXcd>& lu) {
  // Far below the shape's own error, far above a wrong shape's.
  constexpr double kResidual = 1e-9;
  const Eigen::Index size = 2 * n;
  pencil = -system.block(size, 0, size, size).cast<std::complex<double>>() -
           s * system.block(size, size, size, size).cast<std::complex<double>>();
  pencil.diagonal().array() += s * s;
  if (integral_loop.size() > 0) pencil -= integral_loop.cast<std::complex<double>>() / s;
  lu.compute(pencil);
  Eigen::VectorXcd shape = lu.solve(side);
  const double norm = shape.norm();
  if (!std::isfinite(norm) || norm == 0.0) return std::nullopt;
  shape /= norm;
  if ((pencil * shape).norm() > kResidual * pencil.norm()) return std::nullopt;
  return shape;
}

// Each value's share of kinetic energy in the links, |s|² q^H M q = |s|² |y|²
// against |s|² Σ J_m |θ|² = |s|² |z|² (|s|² cancels), from its positions'
// part; −1 for a value of negative imaginary part, its conjugate's mode.
double LinkShare(std::complex<double> value, const Eigen::Ref<const Eigen::VectorXcd>& positions, Eigen::Index n) {
  if (value.imag() < 0.0) return -1.0;
  const double link_energy = positions.head(n).squaredNorm();
  const double motor_energy = positions.segment(n, n).squaredNorm();
  return link_energy / std::max(link_energy + motor_energy, 1e-300);
}

// Of `values`, the n of largest share (the first found among equals), in
// the order found, each with its conjugate.
Eigen::VectorXcd ChosenModes(const Eigen::VectorXcd& values, const std::vector<double>& share, Eigen::Index n) {
  std::vector<Eigen::Index> order(share.size());
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    return share[static_cast<std::size_t>(a)] > share[static_cast<std::size_t>(b)];
  });
  order.resize(static_cast<std::size_t>(n));
  std::sort(order.begin(), order.end());
  Eigen::VectorXcd chosen(2 * n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::complex<double> value = values[order[static_cast<std::size_t>(r)]];
    chosen[2 * r] = value;
    chosen[2 * r + 1] = std::conj(value);
  }
  return chosen;
}

}  // namespace

Eigen::VectorXcd ServoLinkEigenvalues(const ElasticJoints& joints, const ElasticArmLinearisation& rest,
                                      ServoModesWorkspace& ws) {
  CheckServoArguments(joints, rest);
  const MotorServos& servo = *joints.servo;
  const Eigen::Index n = joints.stiffness_nm_rad.size();
  // The states: link angles, motor angles, their rates, and the torque of
  // each joint's integral where it has one. (A state for a joint without,
  // one that never moves, would add a root at zero whose static deflection
  // moves the links as much as a mode does, and could be chosen as one.)
  Eigen::Index integrating = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    if (detail::ServoGainsOf(servo, j).integral_nm_rad_s > 0.0) ++integrating;
  }
  const Eigen::Index size = 4 * n + integrating;
  const Eigen::Index links = 0, motors = n, link_rates = 2 * n, motor_rates = 3 * n;
  Eigen::Index integral = 4 * n;
  const Eigen::VectorXd& springs = rest.spring_tangent_nm_rad;
  const Eigen::VectorXd& damping = joints.damping_nms_rad;
  // Mass-normalised coordinates, y = Lᵀ q (M = L Lᵀ) and z = √J_m θ, and
  // each integral's torque over √K_i: the system's blocks are then of one
  // scale however far the loops outstiffen the gears (Eigen's solver does
  // not balance, and a rotor of J_m ω² ≫ K left the links' modes a few
  // 1e-5 off in plain coordinates). A similarity: the eigenvalues are the
  // plain system's, and |y|² and |z|² are the links' and the rotors'
  // kinetic energies.
  const Eigen::LLT<Eigen::MatrixXd> cholesky{Eigen::MatrixXd(rest.mass)};
  const Eigen::MatrixXd lower_inverse =
      cholesky.matrixL().solve(Eigen::MatrixXd::Identity(n, n));  // L⁻¹: q = L⁻ᵀ y
  const Eigen::VectorXd rotor_over = servo.rotor_inertia_kgm2.cwiseSqrt().cwiseInverse();  // 1 / √J_m

  Eigen::MatrixXd& system = ws.system_;
  system.setZero(size, size);
  system.block(links, link_rates, n, n).setIdentity();
  system.block(motors, motor_rates, n, n).setIdentity();
  system.block(link_rates, links, n, n) = -lower_inverse * Eigen::MatrixXd(rest.stiffness) * lower_inverse.transpose();
  system.block(link_rates, link_rates, n, n) =
      -lower_inverse * damping.asDiagonal() * lower_inverse.transpose();
  // What the spring and the damper transmit between each rotor and the
  // links, seen from either side.
  const Eigen::MatrixXd spring_coupling = lower_inverse * springs.cwiseProduct(rotor_over).asDiagonal();
  const Eigen::MatrixXd damper_coupling = lower_inverse * damping.cwiseProduct(rotor_over).asDiagonal();
  system.block(link_rates, motors, n, n) = spring_coupling;
  system.block(link_rates, motor_rates, n, n) = damper_coupling;
  system.block(motor_rates, links, n, n) = spring_coupling.transpose();
  system.block(motor_rates, link_rates, n, n) = damper_coupling.transpose();
  for (Eigen::Index j = 0; j < n; ++j) {
    const detail::ServoGains loop = detail::ServoGainsOf(servo, j);
    const double inertia = loop.rotor_inertia_kgm2;
    system(motor_rates + j, motors + j) = -(springs[j] + loop.proportional_nm_rad) / inertia;
    system(motor_rates + j, motor_rates + j) = -(damping[j] + loop.derivative_nms_rad) / inertia;
    if (loop.integral_nm_rad_s > 0.0) {
      const double scale = std::sqrt(loop.integral_nm_rad_s);
      system(motor_rates + j, integral) = scale * rotor_over[j];
      system(integral, motors + j) = -loop.integral_nm_rad_s / scale * rotor_over[j];
      ++integral;
    }
  }

  ws.integral_loop_.resize(0, 0);
  if (integrating > 0) {
    ws.integral_loop_.noalias() =
        system.block(link_rates, 4 * n, 2 * n, integrating) * system.block(4 * n, links, integrating, 2 * n);
  }
  // The values alone, and each mode's shape from its own small pencil: the
  // solver's vectors of the whole system cost twice its values.
  ws.solver_.compute(system, false);
  if (ws.solver_.info() != Eigen::Success) {
    // Not a number: every caller refuses modes that are not finite.
    return Eigen::VectorXcd::Constant(2 * n, std::complex<double>(std::numeric_limits<double>::quiet_NaN(), 0.0));
  }
  Eigen::VectorXcd values = ws.solver_.eigenvalues();
  if (ws.side_.size() != 2 * n) {
    // A side with no symmetry a mode could be orthogonal to by design.
    ws.side_.resize(2 * n);
    for (Eigen::Index i = 0; i < 2 * n; ++i) ws.side_[i] = std::complex<double>(1.0 + 0.37 * i, 0.61 - 0.23 * i);
  }
  std::vector<double>& share = ws.share_;
  share.assign(static_cast<std::size_t>(size), -1.0);
  bool shaped = true;
  for (Eigen::Index k = 0; k < size && shaped; ++k) {
    if (values[k].imag() < 0.0) continue;
    const std::optional<Eigen::VectorXcd> positions =
        values[k] == 0.0 ? std::nullopt
                         : PositionsOfMode(system, n, ws.integral_loop_, values[k], ws.side_, ws.pencil_, ws.lu_);
    shaped = positions.has_value();
    if (shaped) share[static_cast<std::size_t>(k)] = LinkShare(values[k], *positions, n);
  }
  if (!shaped) {
    // A repeated mode (twin joints that do not couple) has no single
    // shape: the solver's own vectors give one.
    ws.solver_.compute(system, true);
    values = ws.solver_.eigenvalues();
    const Eigen::MatrixXcd vectors = ws.solver_.eigenvectors();
    for (Eigen::Index k = 0; k < size; ++k) {
      share[static_cast<std::size_t>(k)] = LinkShare(values[k], vectors.col(k), n);
    }
  }
  return ChosenModes(values, share, n);
}

}  // namespace vantrel::util
