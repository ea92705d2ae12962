#include "elastic_arm_inverse_steps.h"

#include <algorithm>
#include <cmath>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/rnea.hpp>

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
  for (int i = 0; i < kNewtonIterations; ++i) {
    const double step = (x + beta * x * x * x - r) / (1.0 + 3.0 * beta * x * x);
    x -= step;
    if (std::abs(step) <= 1e-16 * (1.0 + std::abs(x))) break;
  }
  return x;
}

}  // namespace

void CheckInverseSettings(double sample_time_s, const ElasticArmInverseOptions& options) {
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
  return SolveCubic(hardening, torque_nm / stiffness, torque_nm / stiffness);
}

double JointFilter::Step(double deflection, double torque0, double torque1) const {
  const double cubic0 = stiffness * hardening * deflection * deflection * deflection;
  const double r = a * deflection + b0 * (torque0 - cubic0) + b1 * torque1;
  return SolveCubic(b1 * stiffness * hardening, r, r);
}

ElasticArmInverseSteps::ElasticArmInverseSteps(const ElasticJointArm& arm, double sample_time_s,
                                               const ElasticArmInverseOptions& options)
    : joints_(static_cast<Eigen::Index>(arm.dynamics().joint_count())),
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
  }
}

Eigen::Index ElasticArmInverseSteps::RowsFor(Eigen::Index rows) const {
  return std::max<Eigen::Index>(0, accepted_ + rows - kLookAhead) - std::max<Eigen::Index>(0, accepted_ - kLookAhead);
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
  velocity_ = ((8.0 * near - far) / (12.0 * t)).transpose();
  const auto near2 = (Reference(r + 1, last) - Reference(r, last)) - (Reference(r, last) - Reference(r - 1, last));
  const auto far2 = (Reference(r + 2, last) - Reference(r, last)) - (Reference(r, last) - Reference(r - 2, last));
  acceleration_ = ((16.0 * near2 - far2) / (12.0 * t * t)).transpose();
  WritePinocchioConfiguration(*impl.model, Reference(r, last).transpose(), configuration_);
  torque_.row(Slot(r)) =
      pinocchio::rnea(impl.model->model, impl.data, configuration_, velocity_, acceleration_).transpose();
}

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

void ElasticArmInverseSteps::WriteCommand(Eigen::Index k, RowMajorMatrixXd& command, Eigen::Index at) const {
  const Eigen::RowVectorXd here = motor_.row(Slot(k));
  if (options_.compensate_linear_hold) {
    command.row(at) = here - ((motor_.row(Slot(k + 1)) - here) - (here - motor_.row(Slot(k - 1)))) / 12.0;
  } else {
    command.row(at) = here;
  }
}

void ElasticArmInverseSteps::Start(const Eigen::Ref<const Eigen::RowVectorXd>& first_row,
                                   DynamicsWorkspace::Impl& impl) {
  configuration_ = pinocchio::neutral(impl.model->model);
  reference_.row(Slot(0)) = first_row;
  // Before its first row the reference rests there: the stencils that reach
  // no further than row 0 give one torque, and the deflection starts static.
  ComputeTorque(-kLookAhead, 0, impl);
  torque_.row(Slot(-kLookAhead - 1)) = torque_.row(Slot(-kLookAhead));
  torque_.row(Slot(-kLookAhead + 1)) = torque_.row(Slot(-kLookAhead));
  ComputeFilterTorque(-kLookAhead);
  for (Eigen::Index j = 0; j < joints_; ++j) {
    const double deflection = filters_[static_cast<std::size_t>(j)].Static(torque_(Slot(-kLookAhead), j));
    deflection_(Slot(-kLookAhead), j) = deflection;
    peak_deflection_[j] = std::abs(deflection);
  }
  motor_.row(Slot(-kLookAhead)) = Reference(0, 0) + deflection_.row(Slot(-kLookAhead));
}

Eigen::VectorXd ElasticArmInverseSteps::StartCommand() const {
  if (accepted_ == 0) return {};
  return (reference_.row(Slot(0)) + deflection_.row(Slot(-kLookAhead))).transpose();
}

void ElasticArmInverseSteps::Advance(Eigen::Index m, Eigen::Index last, DynamicsWorkspace::Impl& impl,
                                     RowMajorMatrixXd& command, Eigen::Index& at, RowMajorMatrixXd* torque) {
  const Eigen::Index r = m - 2;
  ComputeTorque(r, last, impl);
  if (torque != nullptr && r >= 0 && r < torque->rows()) torque->row(r) = torque_.row(Slot(r));
  ComputeFilterTorque(m - 3);
  StepDeflection(m - 3, last);
  const Eigen::Index k = m - kLookAhead;
  if (k < 0) return;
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

Eigen::Index ElasticArmInverseSteps::Finish(DynamicsWorkspace::Impl& impl, RowMajorMatrixXd& command,
                                            Eigen::Index at, RowMajorMatrixXd* torque) {
  const Eigen::Index samples = accepted_;
  const Eigen::Index last = samples - 1;
  ComputeTorque(last + 2, last, impl);
  end_torque_ = torque_.row(Slot(last + 2));
  Eigen::RowVectorXd end_deflection(joints_);
  for (Eigen::Index j = 0; j < joints_; ++j) {
    end_deflection[j] = filters_[static_cast<std::size_t>(j)].Static(end_torque_[j]);
  }
  const auto max_settle = static_cast<Eigen::Index>(std::ceil(options_.max_settle_s / sample_time_s_));
  for (Eigen::Index m = samples;; ++m) {
    const Eigen::Index r = m - 3;
    if (r > samples + kLookAhead + max_settle) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "the deflection did not settle within max_settle_s of the reference's last sample",
                          "max_settle_s");
    }
    Advance(m, last, impl, command, at, torque);
    if (r >= samples + kLookAhead - 1 &&
        (deflection_.row(Slot(r)) - end_deflection).cwiseAbs().maxCoeff() <= options_.settle_tolerance_rad) {
      if (at >= command.rows()) command.conservativeResize(at + 1, joints_);
      command.row(at++) = Reference(last, last) + end_deflection;
      ++emitted_;
      settle_samples_ = r + 1 - samples;
      return at;
    }
  }
}

}  // namespace vantrel::util::detail
