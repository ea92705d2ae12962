/*
 * Turns link reference rows into the motor command that makes an elastic-jointed arm follow them.
 * `Advance` sends one row down a fixed pipeline: finite differences and inverse dynamics give the
 * torque, a filter per joint gives the spring's deflection, reference plus deflection gives the
 * motor angle, and a servo's error is added where there is one. The stages work on staggered rows
 * and hand values on through shared rings, so rows must come in order. `Start` fills the rings
 * with a static state at row 0; `Finish` holds the last row until the deflection settles.
 */
#include "elastic_arm_inverse_steps.h"

#include <algorithm>
#include <cmath>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include "joint_law_derivatives.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util::detail {
namespace {

constexpr Eigen::Index kLookAhead = kElasticArmInverseLookAheadSamples;
constexpr int kNewtonIterations = 60;

// x + β x³ = r by Newton's method from `guess`; monotone in x, so it
// converges from anywhere for β ≥ 0.
double SolveCubic(double beta, double r, double guess) {
  if (beta == 0.0) return r;
  double x = guess;
  // The slope 1 + 3βx² is at least 1, so the division cannot blow up. With β = 1, r = 2 and guess
  // 2 the first step is 8 / 13, giving x ≈ 1.385, and the iterates fall on to the root 1.
  for (int i = 0; i < kNewtonIterations; ++i) {
    const double step = (x + beta * x * x * x - r) / (1.0 + 3.0 * beta * x * x);
    x -= step;
    if (std::abs(step) <= 1e-16 * (1.0 + std::abs(x))) break;
  }
  return x;
}

// x + β (c x³ − A erf(x / w)) = r: the soft zone's spring (A > 0) in place
// of the cubic's. Monotone for β (1 − r_soft) < 1, which both the static
// inverse (β = 1, the tangent never below r_soft K) and a filter step
// (β = b₁ K < 1) satisfy; but its slope may fall to r_soft near zero, where
// plain Newton overshoots, so each step stays in a bracket: erf within ±1
// puts the root between the cubic's roots for r ∓ βA.
double SolveSoftSpring(double beta, double hardening, double amplitude, double width, double r) {
  const double shift = beta * amplitude;
  // For r = 0 the bracket is symmetric, the first midpoint is 0 and the residual vanishes there,
  // so an unloaded spring gives exactly 0.
  double low = SolveCubic(beta * hardening, r - shift, r - shift);
  double high = SolveCubic(beta * hardening, r + shift, r + shift);
  double x = 0.5 * (low + high);
  for (int i = 0; i < 4 * kNewtonIterations && high - low > 1e-16 * (1.0 + std::abs(x)); ++i) {
    const double u = x / width;
    const double residual = x + beta * (hardening * x * x * x - amplitude * std::erf(u)) - r;
    if (residual == 0.0) return x;
    (residual > 0.0 ? high : low) = x;
    // The derivative of A erf(x / w) is A / (w √π/2) · exp(−u²). With A = (1 − r_soft) w √π/2 the
    // slope at zero is 1 − β (1 − r_soft): 0.4 for β = 1 and a ratio of 0.4.
    const double slope = 1.0 + beta * (3.0 * hardening * x * x - amplitude / (width * detail::kHalfRootPi) *
                                                                      std::exp(-u * u));
    const double next = x - residual / slope;
    // Converged: the Newton point itself, which may sit on the bracket's
    // end that this very step moved.
    if (std::abs(next - x) <= 1e-16 * (1.0 + std::abs(x))) return next;
    // A Newton point outside the bracket gives way to the midpoint, which halves the bracket at
    // the next residual, so the search narrows even where the slope misleads Newton.
    x = (next >= low && next <= high) ? next : 0.5 * (low + high);
  }
  return x;
}

// exp(M) of a small matrix by scaling and squaring a Taylor series: the
// servo's 4 × 4 generator once per joint, with ‖M‖ ≲ a few.
Eigen::Matrix4d Exponential(const Eigen::Matrix4d& m) {
  int squarings = 0;
  // The largest absolute row sum is the norm. Each halving is undone by one squaring below, since
  // exp(M) = exp(M / 2)². A norm of 3 goes 1.5, 0.75, 0.375: three squarings, with M divided by 8.
  double norm = m.cwiseAbs().rowwise().sum().maxCoeff();
  while (norm > 0.5) {
    norm *= 0.5;
    ++squarings;
  }
  const Eigen::Matrix4d scaled = m / std::ldexp(1.0, squarings);
  Eigen::Matrix4d sum = Eigen::Matrix4d::Identity(), term = Eigen::Matrix4d::Identity();
  // With a norm of at most 0.5 the first dropped term is at most 0.5²¹ / 21!, about 1e−26, far
  // under double precision.
  for (int k = 1; k <= 20; ++k) {
    term = term * scaled / static_cast<double>(k);
    sum += term;
  }
  for (int i = 0; i < squarings; ++i) sum = sum * sum;
  return sum;
}

}  // namespace

ServoFilter::ServoFilter(const MotorServos& servo, Eigen::Index joint, double sample_time_s) {
  const ServoGains gains = ServoGainsOf(servo, joint);
  rotor_inertia = gains.rotor_inertia_kgm2;
  proportional = gains.proportional_nm_rad;
  integral = gains.integral_nm_rad_s;
  // [e, u, w, ẇ]: the loop driven by a load whose rate is held over the
  // sample; its exponential gives the step for w linear across it.
  const double t = sample_time_s, kd = gains.derivative_nms_rad;
  // Row 0 is the loop's equation solved for ė, so the derivative gain must not be zero; row 1 is
  // u̇ = K_i e; row 2 lets w grow at ẇ; row 3 stays zero because ẇ is constant. With K_i = 0 row 1
  // vanishes too, and u keeps its value.
  Eigen::Matrix4d generator = Eigen::Matrix4d::Zero();
  generator(0, 0) = -proportional / kd;
  generator(0, 1) = -1.0 / kd;
  generator(0, 2) = 1.0 / kd;
  generator(1, 0) = integral;
  generator(2, 3) = 1.0;
  const Eigen::Matrix4d step = Exponential(generator * t);
  transition = step.topLeftCorner<2, 2>();
  // Column 3 is the response to a unit load rate. The rate over the sample is (w₁ − w₀) / t, so
  // dividing by t gives the weight of w₁, and w₀ keeps column 2 less that amount.
  input1 = step.block<2, 1>(0, 3) / t;
  input0 = step.block<2, 1>(0, 2) - input1;
}

Eigen::Vector2d ServoFilter::Static(double load_nm) const {
  // At rest K_p e + u = w. An integral stands still only at e = 0, so u takes the whole load;
  // without one, a gain of 200 N·m/rad under 10 N·m rests at e = 0.05 rad.
  return integral > 0.0 ? Eigen::Vector2d(0.0, load_nm) : Eigen::Vector2d(load_nm / proportional, 0.0);
}

Eigen::Vector2d ServoFilter::Step(const Eigen::Vector2d& state, double load0, double load1) const {
  return transition * state + input0 * load0 + input1 * load1;
}

void CheckInverseSettings(double sample_time_s, const ElasticArmInverseOptions& options) {
  // `NaN <= 0.0` is false, so the sign test alone would let NaN through.
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (!std::isfinite(options.settle_tolerance_rad) || options.settle_tolerance_rad <= 0.0) {
    throw native::InvalidArgumentError("settle_tolerance_rad must be finite and positive", "settle_tolerance_rad");
  }
  if (!std::isfinite(options.max_settle_s) || options.max_settle_s <= 0.0) {
    throw native::InvalidArgumentError("max_settle_s must be finite and positive", "max_settle_s");
  }
}

JointFilter::JointFilter(double k, double c, double d, double sample_time_s) : stiffness(k), hardening(c) {
  // `mean` is the decay's average over the sample, with `expm1` keeping its digits at tiny rates.
  // Since a + k (b0 + b1) = 1, a constant torque leaves τ / k where it is. For rate = 1: a ≈
  // 0.368, mean ≈ 0.632, k·b0 ≈ 0.264, k·b1 ≈ 0.368. Without a damper a and b0 stay 0, so `Step`
  // forgets the past.
  if (d > 0.0) {
    const double rate = k / d * sample_time_s;
    a = std::exp(-rate);
    const double mean = -std::expm1(-rate) / rate;
    b0 = (mean - a) / k;
    b1 = (1.0 - mean) / k;
  } else {
    b1 = 1.0 / k;
  }
}

double JointFilter::Static(double torque_nm) const {
  if (soft_amplitude > 0.0) return SolveSoftSpring(1.0, hardening, soft_amplitude, soft_width, torque_nm / stiffness);
  return SolveCubic(hardening, torque_nm / stiffness, torque_nm / stiffness);
}

// The nonlinear torque at the old deflection is known and goes into r. The one at the new
// deflection is not, so it stays on the left and makes the step implicit, with β = b₁ K in the
// solvers.
double JointFilter::Step(double deflection, double torque0, double torque1) const {
  if (soft_amplitude > 0.0) {
    const double d = deflection;
    const double nonlinear0 = stiffness * (hardening * d * d * d - soft_amplitude * std::erf(d / soft_width));
    const double r = a * deflection + b0 * (torque0 - nonlinear0) + b1 * torque1;
    return SolveSoftSpring(b1 * stiffness, hardening, soft_amplitude, soft_width, r);
  }
  const double cubic0 = stiffness * hardening * deflection * deflection * deflection;
  const double r = a * deflection + b0 * (torque0 - cubic0) + b1 * torque1;
  return SolveCubic(b1 * stiffness * hardening, r, r);
}

// Copies what it needs of the joint laws, so `arm` is not referred to afterwards. The rings are
// sized but not filled: they hold nothing usable until `Start` has run on the first row.
ElasticArmInverseSteps::ElasticArmInverseSteps(const ElasticJointArm& arm, double sample_time_s,
                                               const ElasticArmInverseOptions& options)
    : joints_(static_cast<Eigen::Index>(arm.dynamics().joint_count())),
      look_ahead_(ElasticArmInverseLookAhead(arm.joints())),
      sample_time_s_(sample_time_s),
      options_(options),
      velocity_(joints_),
      acceleration_(joints_),
      reference_(kRing, joints_),
      torque_(kRing, joints_),
      filter_torque_(kRing, joints_),
      deflection_(kRing, joints_),
      motor_(kRing, joints_),
      peak_deflection_(Eigen::VectorXd::Zero(joints_)) {
  const ElasticJoints& joints = arm.joints();
  filters_.reserve(static_cast<std::size_t>(joints_));
  for (Eigen::Index j = 0; j < joints_; ++j) {
    filters_.emplace_back(joints.stiffness_nm_rad[j], joints.hardening_rad2 ? (*joints.hardening_rad2)[j] : 0.0,
                          joints.damping_nms_rad[j], sample_time_s);
    if (joints.soft_zone) {
      const double width = joints.soft_zone->width_rad[j];
      filters_.back().soft_amplitude = (1.0 - joints.soft_zone->ratio[j]) * width * kHalfRootPi;
      filters_.back().soft_width = width;
    }
  }
  friction_ = joints.friction;
  if (joints.servo) {
    for (Eigen::Index j = 0; j < joints_; ++j) servos_.emplace_back(*joints.servo, j, sample_time_s);
    servo_error_.resize(kRing, joints_);
    servo_integral_.resize(kRing, joints_);
    servo_load_.resize(kRing, joints_);
    drive_.resize(kRing, joints_);
  }
}

Eigen::Index ElasticArmInverseSteps::RowsFor(Eigen::Index rows) const {
  // n accepted rows have given max(0, n − look_ahead_) command rows, and this is the difference of
  // two such totals. With a look-ahead of 4, 2 rows taken and 5 more coming, it is 3 − 0 = 3.
  return std::max<Eigen::Index>(0, accepted_ + rows - look_ahead_) -
         std::max<Eigen::Index>(0, accepted_ - look_ahead_);
}

void ElasticArmInverseSteps::ComputeTorque(Eigen::Index r, Eigen::Index last, DynamicsWorkspace::Impl& impl) {
  // Where the whole stencil lies on the held last row, the torque is the
  // one already computed from those very inputs.
  if (end_torque_.size() > 0 && r - 2 >= last) {
    torque_.row(Slot(r)) = end_torque_;
    return;
  }
  const double t = sample_time_s_;
  // Differences of differences: exactly zero where the reference rests.
  const auto near = Reference(r + 1, last) - Reference(r - 1, last);
  const auto far = Reference(r + 2, last) - Reference(r - 2, last);
  // Fourth-order central differences. On x = r² with t = 1, near = 4r and far = 8r give (32r − 8r)
  // / 12 = 2r; below, near2 = 2 and far2 = 8 give (32 − 8) / 12 = 2.
  velocity_ = ((8.0 * near - far) / (12.0 * t)).transpose();
  const auto near2 = (Reference(r + 1, last) - Reference(r, last)) - (Reference(r, last) - Reference(r - 1, last));
  const auto far2 = (Reference(r + 2, last) - Reference(r, last)) - (Reference(r, last) - Reference(r - 2, last));
  acceleration_ = ((16.0 * near2 - far2) / (12.0 * t * t)).transpose();
  WritePinocchioConfiguration(*impl.model, Reference(r, last).transpose(), configuration_);
  torque_.row(Slot(r)) =
      pinocchio::rnea(impl.model->model, impl.data, configuration_, velocity_, acceleration_).transpose();
  if (friction_) ComputeFriction(r);
}

// Must follow the differences in `ComputeTorque` directly, because it reads the rates they left in
// `velocity_` and adds to the torque row already written.
void ElasticArmInverseSteps::ComputeFriction(Eigen::Index r) {
  // The springs carry the link's rub too; at rest (q̇ exactly 0 from the
  // differences) it adds nothing.
  const LinkFriction& friction = *friction_;
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const double rate = velocity_[j];
    torque_(Slot(r), j) += friction.viscous_nms_rad[j] * rate +
                           friction.coulomb_nm[j] * std::tanh(rate / friction.sign_velocity_rad_s);
  }
}

// The filter takes the torque as linear between rows, and over a sample that chord's mean exceeds
// a curved torque's by a twelfth of the second difference. Taking this off at the rows restores
// the mean: torques 0, 1, 4 have a second difference of 2, so the middle one becomes 1 − 2/12 ≈
// 0.833.
void ElasticArmInverseSteps::ComputeFilterTorque(Eigen::Index r) {
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const double here = torque_(Slot(r), j);
    filter_torque_(Slot(r), j) =
        options_.compensate_linear_hold
            ? here - ((torque_(Slot(r + 1), j) - here) - (here - torque_(Slot(r - 1), j))) / 12.0
            : here;
  }
}

void ElasticArmInverseSteps::StepDeflection(Eigen::Index r, Eigen::Index last) {
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const double deflection = filters_[static_cast<std::size_t>(j)].Step(
        deflection_(Slot(r - 1), j), filter_torque_(Slot(r - 1), j), filter_torque_(Slot(r), j));
    deflection_(Slot(r), j) = deflection;
    peak_deflection_[j] = std::max(peak_deflection_[j], std::abs(deflection));
  }
  motor_.row(Slot(r)) = Reference(r, last) + deflection_.row(Slot(r));
}

void ElasticArmInverseSteps::StepServo(Eigen::Index s) {
  // The motor's acceleration by its second difference: exact where it
  // rests, second order in T elsewhere, where it only sets the servo's
  // small error.
  const double t2 = sample_time_s_ * sample_time_s_;
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const ServoFilter& servo = servos_[static_cast<std::size_t>(j)];
    const double here = motor_(Slot(s), j);
    const double acceleration = ((motor_(Slot(s + 1), j) - here) - (here - motor_(Slot(s - 1), j))) / t2;
    // The servo must supply the torque that accelerates the rotor plus the one the spring carries.
    // It is stored as the starting load of the next row's step.
    const double load = servo.rotor_inertia * acceleration + filter_torque_(Slot(s), j);
    const Eigen::Vector2d state = servo.Step(Eigen::Vector2d(servo_error_(Slot(s - 1), j), servo_integral_(Slot(s - 1), j)),
                                             servo_load_(Slot(s - 1), j), load);
    servo_load_(Slot(s), j) = load;
    servo_error_(Slot(s), j) = state[0];
    servo_integral_(Slot(s), j) = state[1];
  }
  drive_.row(Slot(s)) = motor_.row(Slot(s)) + servo_error_.row(Slot(s));
}

void ElasticArmInverseSteps::WriteCommand(Eigen::Index k, RowMajorMatrixXd& command, Eigen::Index at) const {
  const RowMajorMatrixXd& drive = servos_.empty() ? motor_ : drive_;
  const Eigen::RowVectorXd here = drive.row(Slot(k));
  if (options_.compensate_linear_hold) {
    command.row(at) = here - ((drive.row(Slot(k + 1)) - here) - (here - drive.row(Slot(k - 1)))) / 12.0;
  } else {
    command.row(at) = here;
  }
}

void ElasticArmInverseSteps::Start(const Eigen::Ref<const Eigen::RowVectorXd>& first_row,
                                   DynamicsWorkspace::Impl& impl) {
  configuration_ = pinocchio::neutral(impl.model->model);
  reference_.row(Slot(0)) = first_row;
  // Before its first row the reference rests there: the stencils that reach
  // no further than row 0 give one torque, and the deflection (and the
  // servo) starts static on every row the first pushes reach back to.
  const Eigen::Index first = -look_ahead_;
  ComputeTorque(first, 0, impl);
  // The first `Advance` computes the torque at row −2 itself but corrects row −3, which also reads
  // rows −4 and −3.
  for (Eigen::Index r = first - 1; r <= -3; ++r) torque_.row(Slot(r)) = torque_.row(Slot(first));
  ComputeFilterTorque(first);
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const double deflection = filters_[static_cast<std::size_t>(j)].Static(torque_(Slot(first), j));
    deflection_(Slot(first), j) = deflection;
    peak_deflection_[j] = std::abs(deflection);
  }
  motor_.row(Slot(first)) = Reference(0, 0) + deflection_.row(Slot(first));
  // With a servo `first` lies one row further back, and this fills the row between; without one
  // the loop does not run. The first `Advance` then steps the deflection from row −4 to −3.
  for (Eigen::Index r = first + 1; r <= -kLookAhead; ++r) {
    filter_torque_.row(Slot(r)) = filter_torque_.row(Slot(first));
    deflection_.row(Slot(r)) = deflection_.row(Slot(first));
    motor_.row(Slot(r)) = motor_.row(Slot(first));
  }
  if (servos_.empty()) return;
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const double load = filter_torque_(Slot(first), j);
    const Eigen::Vector2d state = servos_[static_cast<std::size_t>(j)].Static(load);
    servo_load_(Slot(first), j) = load;
    servo_error_(Slot(first), j) = state[0];
    servo_integral_(Slot(first), j) = state[1];
  }
  drive_.row(Slot(first)) = motor_.row(Slot(first)) + servo_error_.row(Slot(first));
}

Eigen::VectorXd ElasticArmInverseSteps::StartCommand() const {
  if (accepted_ == 0) return {};
  const Eigen::Index first = -look_ahead_;
  if (!servos_.empty()) return drive_.row(Slot(first)).transpose();
  return (reference_.row(Slot(0)) + deflection_.row(Slot(first))).transpose();
}

// The calls must stay in this order: the filter torque at m − 3 reads the torque just computed at
// m − 2, the deflection reads that filter torque, and the servo at m − 4 reads the motor angle
// just written at m − 3.
void ElasticArmInverseSteps::Advance(Eigen::Index m, Eigen::Index last, DynamicsWorkspace::Impl& impl,
                                     RowMajorMatrixXd& command, Eigen::Index& at, RowMajorMatrixXd* torque) {
  const Eigen::Index r = m - 2;
  ComputeTorque(r, last, impl);
  if (torque != nullptr && r >= 0 && r < torque->rows()) torque->row(r) = torque_.row(Slot(r));
  ComputeFilterTorque(m - 3);
  StepDeflection(m - 3, last);
  if (!servos_.empty()) StepServo(m - 4);
  const Eigen::Index k = m - look_ahead_;
  if (k < 0) return;
  // A command sized by `RowsFor` has room already; this growth serves the settle tail, whose
  // length is not known beforehand. Rows already written are kept.
  if (at >= command.rows()) command.conservativeResize(std::max<Eigen::Index>(2 * command.rows(), at + 64), joints_);
  WriteCommand(k, command, at++);
  ++emitted_;
}

void ElasticArmInverseSteps::Push(const Eigen::Ref<const RowMajorMatrixXd>& reference, DynamicsWorkspace::Impl& impl,
                                  RowMajorMatrixXd& command, Eigen::Index at, RowMajorMatrixXd* torque) {
  for (Eigen::Index i = 0; i < reference.rows(); ++i) {
    const Eigen::Index m = accepted_;
    reference_.row(Slot(m)) = reference.row(i);
    if (m == 0) Start(reference.row(i), impl);
    ++accepted_;
    Advance(m, m, impl, command, at, torque);
  }
}

bool ElasticArmInverseSteps::Settled(Eigen::Index r) const {
  const double tolerance = options_.settle_tolerance_rad;
  if ((deflection_.row(Slot(r)) - end_deflection_).cwiseAbs().maxCoeff() > tolerance) return false;
  if (servos_.empty()) return true;
  for (Eigen::Index j = 0; j < joints_; ++j) {
    // u in the torque that would move e by the tolerance.
    const ServoFilter& servo = servos_[static_cast<std::size_t>(j)];
    if (std::abs(servo_error_(Slot(r), j) - end_error_[j]) > tolerance ||
        std::abs(servo_integral_(Slot(r), j) - end_integral_[j]) > tolerance * servo.proportional) {
      return false;
    }
  }
  return true;
}

Eigen::Index ElasticArmInverseSteps::Finish(DynamicsWorkspace::Impl& impl, RowMajorMatrixXd& command,
                                            Eigen::Index at, RowMajorMatrixXd* torque) {
  const Eigen::Index samples = accepted_;
  const Eigen::Index last = samples - 1;
  // Two rows past the end the whole stencil lies on the last row, so this is the resting torque.
  // Storing it switches `ComputeTorque` to its shortcut, so it must come before the loop.
  ComputeTorque(last + 2, last, impl);
  end_torque_ = torque_.row(Slot(last + 2));
  end_deflection_.resize(joints_);
  for (Eigen::Index j = 0; j < joints_; ++j) {
    end_deflection_[j] = filters_[static_cast<std::size_t>(j)].Static(end_torque_[j]);
  }
  Eigen::RowVectorXd end_command = Reference(last, last) + end_deflection_;
  if (!servos_.empty()) {
    end_error_.resize(joints_);
    end_integral_.resize(joints_);
    for (Eigen::Index j = 0; j < joints_; ++j) {
      const Eigen::Vector2d state = servos_[static_cast<std::size_t>(j)].Static(end_torque_[j]);
      end_error_[j] = state[0];
      end_integral_[j] = state[1];
    }
    end_command += end_error_;
  }
  const auto max_settle = static_cast<Eigen::Index>(std::ceil(options_.max_settle_s / sample_time_s_));
  for (Eigen::Index m = samples;; ++m) {
    // The row the next command row is: its deflection (and servo state) is
    // the newest.
    const Eigen::Index r = m - look_ahead_ + 1;
    if (r > samples + look_ahead_ + max_settle) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "the deflection did not settle within max_settle_s of the reference's last sample",
                          "max_settle_s");
    }
    Advance(m, last, impl, command, at, torque);
    // The earliest row tested is one whose step already had the end torque at both ends, so the
    // input no longer moves. `Advance` has just written command row r − 1, so the end command
    // becomes row r. With 100 samples and a look-ahead of 4 the earliest r is 103: 104 rows,
    // `settle_samples_` = 4.
    if (r >= samples + look_ahead_ - 1 && Settled(r)) {
      if (at >= command.rows()) command.conservativeResize(at + 1, joints_);
      command.row(at++) = end_command;
      ++emitted_;
      settle_samples_ = r + 1 - samples;
      return at;
    }
  }
}

}  // namespace vantrel::util::detail
