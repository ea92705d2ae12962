/*
 * Runs the elastic arm's simulation and, alongside it, the derivatives of its outputs along chosen
 * joint parameters, body inertias and command signals. `SimulateTangent` checks the request, sizes
 * the outputs and hands a `TangentObserver` to the integrator. The observer linearises the arm at
 * the states it is given, carries one column per direction through the same Runge–Kutta scheme,
 * and writes rows at samples and readings. Its calls depend on order: `StepStart` sets the first
 * rate, `Stage` stores the later linearisations, and `StepEnd` uses them to move the tangent on.
 */
#include "vantrel/util/elastic_arm_tangent.h"

#include <array>
#include <string>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>

#include "accelerometer_derivatives.h"
#include "elastic_arm_integration.h"
#include "run_linearisation.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::util {
namespace {

void CheckJoint(Eigen::Index joint, Eigen::Index joints, const char* field, std::size_t k) {
  if (joint < 0 || joint >= joints) {
    throw native::InvalidArgumentError(std::string(field) + "[" + std::to_string(k) + "] names joint " +
                                           std::to_string(joint) + "; the arm's joints are 0 to " +
                                           std::to_string(joints - 1),
                                       field);
  }
}

[[noreturn]] void RefuseAbsentEffect(std::size_t k, const char* effect) {
  throw native::InvalidArgumentError(
      "joint_parameters[" + std::to_string(k) + "] names a parameter of " + effect + "; the arm has none",
      "joint_parameters");
}

void CheckDirections(const ElasticArmTangentDirections& directions, const ElasticJoints& arm_joints,
                     Eigen::Index joints, Eigen::Index samples) {
  for (std::size_t k = 0; k < directions.joint_parameters.size(); ++k) {
    const JointParameterDirection& direction = directions.joint_parameters[k];
    CheckJoint(direction.joint, joints, "joint_parameters", k);
    // A parameter of an effect the arm lacks is refused instead of yielding a column. `default`
    // catches a value outside the enumeration, such as one made by a cast.
    switch (direction.parameter) {
      case JointParameter::kStiffness:
      case JointParameter::kHardening:
      case JointParameter::kDamping:
        break;
      case JointParameter::kCoulomb:
      case JointParameter::kViscous:
        if (!arm_joints.friction) RefuseAbsentEffect(k, "link friction");
        break;
      case JointParameter::kSoftRatio:
      case JointParameter::kSoftWidth:
        if (!arm_joints.soft_zone) RefuseAbsentEffect(k, "a soft zone");
        break;
      case JointParameter::kServoBandwidth:
        if (!arm_joints.servo) RefuseAbsentEffect(k, "a servo");
        break;
      default:
        throw native::InvalidArgumentError(
            "joint_parameters[" + std::to_string(k) + "] names no parameter of a joint's law", "joint_parameters");
    }
  }
  for (std::size_t k = 0; k < directions.body_inertias.size(); ++k) {
    CheckJoint(directions.body_inertias[k], joints, "body_inertias", k);
  }
  for (std::size_t k = 0; k < directions.command_directions.size(); ++k) {
    const CommandDirection& direction = directions.command_directions[k];
    CheckJoint(direction.joint, joints, "command_directions", k);
    const std::string name = "command_directions[" + std::to_string(k) + "] signal_rad";
    // The signal is the derivative of one joint's command at each sample, so it needs one entry
    // per command row.
    if (direction.signal_rad.size() != samples) {
      throw native::InvalidArgumentError(name + " must have shape " + native::ShapeText({samples}) + "; got " +
                                             native::ShapeText({direction.signal_rad.size()}),
                                         "command_directions");
    }
    if (!direction.signal_rad.allFinite()) {
      throw native::InvalidArgumentError(name + " must be finite", "command_directions");
    }
  }
}

/// Follows a run with its tangent: the state's derivatives X = [δq; δq̇]
/// [2n, directions] (with a servo, [δq; δq̇; δθ; δθ̇; δu], [5n,
/// directions]), stepped by the run's own Runge–Kutta stages, each stage's
/// rate K = [δq̇; A δX + B] (and [δθ̇; A_z δX + B_z]) from the arm
/// linearised at that stage's state; the outputs' derivatives at the
/// samples and readings.
class TangentObserver {
 public:
  // Keeps references to the command, the workspace and the output, so these must outlive it, and
  // `out` must be sized before the run starts. `n_` is declared ahead of `dimension_` and
  // `jacobian_`, whose initialisers read it.
  TangentObserver(const ElasticJointArm& arm, const RowMajorMatrixXd& command_rad, double sample_time_s,
                  const std::optional<AccelerometerMount>& accelerometer,
                  const ElasticArmTangentDirections& directions, DynamicsWorkspace::Impl& ws,
                  ElasticArmTangentRun& out)
      : command_rad_(command_rad),
        sample_time_s_(sample_time_s),
        ws_(ws),
        out_(out),
        n_(command_rad.cols()),
        dimension_(arm.joints().servo ? 5 * n_ : 2 * n_),
        count_(directions.count()),
        linearisation_(arm, directions, ws),
        configuration_(pinocchio::neutral(ws.model->model)),
        jacobian_(6, n_) {
    if (accelerometer) accelerometer_.emplace(ws, accelerometer->offset_m);
    for (RowMajorMatrixXd* buffer : {&state_, &stage_, &k1_, &k2_, &k3_, &k4_, &reading_state_, &reading_rate_}) {
      buffer->setZero(dimension_, count_);
    }
  }

  void Rest(const Eigen::VectorXd& rest_rad) {
    if (count_ == 0) return;
    const RowMajorMatrixXd rest = linearisation_.RestTangent(command_rad_.row(0).transpose(), rest_rad);
    // Rows beyond those of the rest tangent start at zero.
    state_.setZero();
    state_.topRows(rest.rows()) = rest;
  }

  void Interval(Eigen::Index i, const Eigen::VectorXd& start_rad, const Eigen::VectorXd& slope_rad_s) {
    if (count_ > 0) linearisation_.SetInterval(i, start_rad, slope_rad_s, sample_time_s_);
  }

  void Sample(Eigen::Index i, const Eigen::VectorXd& q) {
    if (count_ == 0) return;
    out_.link_angle_sensitivity.middleRows(i * n_, n_) = state_.topRows(n_);
    // Without a servo these rows are filled by `SimulateTangent` after the run.
    if (dimension_ > 2 * n_) out_.motor_angle_sensitivity.middleRows(i * n_, n_) = state_.middleRows(2 * n_, n_);
    const pinocchio::Model& model = ws_.model->model;
    WritePinocchioConfiguration(*ws_.model, q, configuration_);
    pinocchio::computeJointJacobians(model, ws_.data, configuration_);
    // Pinocchio writes only the columns of joints that carry the frame, so the others must be
    // zeroed first. The call below reads the joint Jacobians computed just above.
    jacobian_.setZero();
    pinocchio::getFrameJacobian(model, ws_.data, static_cast<pinocchio::FrameIndex>(ws_.model->tcp_frame),
                                pinocchio::LOCAL_WORLD_ALIGNED, jacobian_);
    // The first three Jacobian rows are the linear part in world axes, so their product with δq is
    // the derivative of the tool's position.
    Multiply(jacobian_.topRows<3>(), state_.topRows(n_), out_.tool_position_sensitivity.middleRows(3 * i, 3));
  }

  void StepStart(double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                 const Eigen::VectorXd& z) {
    if (count_ == 0) return;
    linearisation_.Linearise(tau_s, q, v, a, z, start_);
    // `k1_` serves both the full step in `StepEnd` and a partial step to a reading, so it must not
    // change until the step ends.
    Rate(start_, state_, k1_);
  }

  // Stores the linearisation for later use: k runs from 1 to 3 and lands in slots 0 to 2, the
  // step's first stage being `StepStart`'s. Readings have their own slots, so a partial step
  // cannot overwrite the run's stages.
  void Stage(detail::StepKind kind, int k, double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
             const Eigen::VectorXd& a, const Eigen::VectorXd& z) {
    if (count_ == 0) return;
    auto& stages = kind == detail::StepKind::kRun ? run_stages_ : reading_stages_;
    linearisation_.Linearise(tau_s, q, v, a, z, stages[static_cast<std::size_t>(k - 1)]);
  }

  void Reading(Eigen::Index k, double tau_s, double into_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
               const Eigen::VectorXd& a, const Eigen::VectorXd& z, const detail::ToolMotion& motion) {
    // The tool's motion belongs to the run itself, so it is written even when no directions are
    // asked for.
    out_.tool_angular_velocity_rad_s.row(k) = motion.angular_velocity_rad_s.transpose();
    out_.tool_angular_acceleration_rad_s2.row(k) = motion.angular_acceleration_rad_s2.transpose();
    if (count_ == 0) return;
    // The reading's state and rate: the step's start, or its own partial
    // step's end.
    const RowMajorMatrixXd* state = &state_;
    const RowMajorMatrixXd* rate = &k1_;
    if (into_s > 0.0) {
      // A reading `into_s` after the step's start takes a step of that length from `state_`, which
      // stays untouched for the run's own step. The extra linearisation at the reading is needed
      // because the sensor depends on the acceleration there, and so on the tangent's rate.
      linearisation_.Linearise(tau_s, q, v, a, z, reading_end_);
      Step(into_s, reading_stages_, state_, reading_state_);
      Rate(reading_end_, reading_state_, reading_rate_);
      state = &reading_state_;
      rate = &reading_rate_;
    }
    const Eigen::Matrix<double, 3, Eigen::Dynamic>& per_state = accelerometer_->At(q, v, a);
    auto rows = out_.accelerometer_sensitivity.middleRows(3 * k, 3);
    // The first 2n columns meet δq and δq̇ from the state; the last n meet δq̈, which is the
    // second block of the rate.
    Multiply(per_state.leftCols(2 * n_), state->topRows(2 * n_), rows);
    AddProduct(per_state.rightCols(n_), rate->middleRows(n_, n_), rows);
  }

  void StepEnd(double h_s) {
    if (count_ > 0) Step(h_s, run_stages_, state_, state_);
  }

 private:
  using Stages = std::array<detail::AccelerationLinearisation, 3>;

  // out = matrix · rows, and out += matrix · rows, row by row of `rows`:
  // the directions run along the rows, and a few joints down them.
  template <typename Matrix, typename Rows, typename Out>
  static void AddProduct(const Matrix& matrix, const Rows& rows, Out&& out) {
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
      for (Eigen::Index k = 0; k < matrix.cols(); ++k) out.row(i) += matrix(i, k) * rows.row(k);
    }
  }
  template <typename Matrix, typename Rows, typename Out>
  static void Multiply(const Matrix& matrix, const Rows& rows, Out&& out) {
    // Cleared before the product is formed, so `out` must not share storage with `rows`.
    out.setZero();
    AddProduct(matrix, rows, out);
  }

  // The rate of the tangent state `x` under `linearisation`.
  void Rate(const detail::AccelerationLinearisation& linearisation, const RowMajorMatrixXd& x,
            RowMajorMatrixXd& rate) const {
    // With six joints and a servo the rows are 0–5 δq, 6–11 δq̇, 12–17 δθ, 18–23 δθ̇ and 24–29 δu.
    // Angle rates are copied from the state's own velocity rows. The remaining blocks are first
    // assigned the directions' direct effect, and `AddProduct` then adds the state's share, so the
    // two cannot be swapped.
    rate.topRows(n_) = x.middleRows(n_, n_);
    rate.middleRows(n_, n_) = linearisation.directions;
    AddProduct(linearisation.state, x, rate.middleRows(n_, n_));
    if (dimension_ > 2 * n_) {
      rate.middleRows(2 * n_, n_) = x.middleRows(3 * n_, n_);
      rate.bottomRows(2 * n_) = linearisation.motor_directions;
      AddProduct(linearisation.motor_state, x, rate.bottomRows(2 * n_));
    }
  }

  // The classical Runge–Kutta step of length h_s from `x`, whose rate is
  // k1_, through the linearisations of its later stages; `out` may be `x`.
  void Step(double h_s, const Stages& stages, const RowMajorMatrixXd& x, RowMajorMatrixXd& out) {
    const double half = 0.5 * h_s;
    // Slots 0 and 1 serve the two half-step stages and slot 2 the stage at the step's end.
    // `stage_` and k2 to k4 are rewritten on each call, so a reading's step leaves nothing the
    // run's step depends on.
    stage_ = x + half * k1_;
    Rate(stages[0], stage_, k2_);
    stage_ = x + half * k2_;
    Rate(stages[1], stage_, k3_);
    stage_ = x + h_s * k3_;
    Rate(stages[2], stage_, k4_);
    // The sum is formed coefficient by coefficient and `x` is not read after it, which is why
    // `out` may be the same matrix.
    out = x + (h_s / 6.0) * (k1_ + 2.0 * k2_ + 2.0 * k3_ + k4_);
  }

  const RowMajorMatrixXd& command_rad_;
  double sample_time_s_;
  DynamicsWorkspace::Impl& ws_;
  ElasticArmTangentRun& out_;
  Eigen::Index n_, dimension_, count_;
  detail::RunLinearisation linearisation_;
  std::optional<detail::AccelerometerDerivatives> accelerometer_;
  Eigen::VectorXd configuration_;
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian_;
  RowMajorMatrixXd state_, stage_, k1_, k2_, k3_, k4_, reading_state_, reading_rate_;
  detail::AccelerationLinearisation start_, reading_end_;
  Stages run_stages_, reading_stages_;
};

}  // namespace

ElasticArmTangentRun SimulateTangent(const ElasticJointArm& arm, const RowMajorMatrixXd& command_rad,
                                     double sample_time_s, int steps_per_sample,
                                     const std::optional<AccelerometerMount>& accelerometer,
                                     const ElasticArmTangentDirections& directions, DynamicsWorkspace& ws) {
  const auto n = static_cast<Eigen::Index>(arm.dynamics().joint_count());
  detail::CheckElasticArmRunArguments(command_rad, n, sample_time_s, steps_per_sample, accelerometer);
  // Comes after the check of the run's arguments, since signals are measured against the command's
  // row count.
  CheckDirections(directions, arm.joints(), n, command_rad.rows());
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(arm.dynamics().model());

  const Eigen::Index samples = command_rad.rows(), count = directions.count();
  const Eigen::Index readings =
      accelerometer ? detail::AccelerometerReadingCount(samples, sample_time_s, accelerometer->sample_time_s) : 0;
  ElasticArmTangentRun tangent;
  // Sized and zeroed first, because the observer writes blocks in place. Joint j at sample i is
  // row i·n + j, so with six joints sample 10 starts at row 60; positions and accelerometer
  // readings take three rows apiece.
  tangent.accelerometer_sensitivity.setZero(3 * readings, count);
  tangent.tool_position_sensitivity.setZero(3 * samples, count);
  tangent.link_angle_sensitivity.setZero(n * samples, count);
  tangent.motor_angle_sensitivity.setZero(n * samples, count);
  tangent.tool_angular_velocity_rad_s.setZero(readings, 3);
  tangent.tool_angular_acceleration_rad_s2.setZero(readings, 3);
  TangentObserver observer(arm, command_rad, sample_time_s, accelerometer, directions, impl, tangent);
  tangent.run = detail::IntegrateElasticArm(arm, command_rad, sample_time_s, steps_per_sample, accelerometer, ws,
                                            observer);
  if (!arm.joints().servo) {
    // Without a servo the motors are the command, which the integration
    // never sees: only a command direction moves them, by its own signal.
    const Eigen::Index first = count - static_cast<Eigen::Index>(directions.command_directions.size());
    for (std::size_t d = 0; d < directions.command_directions.size(); ++d) {
      const CommandDirection& direction = directions.command_directions[d];
      for (Eigen::Index i = 0; i < samples; ++i) {
        tangent.motor_angle_sensitivity(i * n + direction.joint, first + static_cast<Eigen::Index>(d)) =
            direction.signal_rad(i);
      }
    }
  }
  return tangent;
}

}  // namespace vantrel::util
