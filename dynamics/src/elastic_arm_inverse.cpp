#include "vantrel/util/elastic_arm_inverse.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include "dynamics_workspace_impl.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

constexpr Eigen::Index kLookAhead = kElasticArmInverseLookAheadSamples;
constexpr int kNewtonIterations = 60;

/// One joint's damper filter, stepped exactly over a sample for a torque
/// linear across it: δ₁ = a δ₀ + b₀ τ₀ + b₁ τ₁. The hardening's cubic part
/// enters as the torque −K c δ³.
struct JointFilter {
  double stiffness = 0.0, hardening = 0.0, a = 0.0, b0 = 0.0, b1 = 0.0;

  JointFilter(double k, double c, double d, double sample_time_s) : stiffness(k), hardening(c) {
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

  // x + β x³ = r by Newton's method from `guess`; monotone in x, so it
  // converges from anywhere for β ≥ 0.
  static double SolveCubic(double beta, double r, double guess) {
    if (beta == 0.0) return r;
    double x = guess;
    for (int i = 0; i < kNewtonIterations; ++i) {
      const double step = (x + beta * x * x * x - r) / (1.0 + 3.0 * beta * x * x);
      x -= step;
      if (std::abs(step) <= 1e-16 * (1.0 + std::abs(x))) break;
    }
    return x;
  }

  double Static(double torque_nm) const { return SolveCubic(hardening, torque_nm / stiffness, torque_nm / stiffness); }

  double Step(double deflection, double torque0, double torque1) const {
    const double cubic0 = stiffness * hardening * deflection * deflection * deflection;
    const double r = a * deflection + b0 * (torque0 - cubic0) + b1 * torque1;
    return SolveCubic(b1 * stiffness * hardening, r, r);
  }
};

void CheckInputs(const ElasticJointArm& arm, const RowMajorMatrixXd& reference, double sample_time_s,
                 const ElasticArmInverseOptions& options) {
  CheckElasticArmReference(reference, static_cast<Eigen::Index>(arm.dynamics().joint_count()));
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

}  // namespace

void CheckElasticArmReference(const RowMajorMatrixXd& reference, Eigen::Index n) {
  if (reference.rows() < 1 || reference.cols() != n) {
    throw native::InvalidArgumentError("reference_rad must have shape (N, " + std::to_string(n) + "); got (" +
                                           std::to_string(reference.rows()) + ", " +
                                           std::to_string(reference.cols()) + ")",
                                       "reference_rad");
  }
  for (Eigen::Index k = 0; k < reference.rows(); ++k) {
    for (Eigen::Index j = 0; j < n; ++j) {
      if (!std::isfinite(reference(k, j))) {
        throw native::InvalidArgumentError("reference_rad must be finite; row " + std::to_string(k) + " joint " +
                                               std::to_string(j) + " is " + std::to_string(reference(k, j)),
                                           "reference_rad");
      }
    }
  }
}

ElasticArmInverseWorkspace::ElasticArmInverseWorkspace(const ElasticJointArm& arm)
    : dynamics(arm.dynamics().model()) {}

ElasticArmInverse InvertElasticArm(const ElasticJointArm& arm, const RowMajorMatrixXd& reference_rad,
                                   double sample_time_s, const ElasticArmInverseOptions& options,
                                   ElasticArmInverseWorkspace& workspace) {
  CheckInputs(arm, reference_rad, sample_time_s, options);
  DynamicsWorkspace::Impl& impl = workspace.dynamics.CheckedImpl(arm.dynamics().model());
  const DynamicsModel::Impl& model = *impl.model;
  const Eigen::Index n = reference_rad.cols();
  const Eigen::Index samples = reference_rad.rows();
  const ElasticJoints& joints = arm.joints();
  const double t = sample_time_s;
  const bool compensate = options.compensate_linear_hold;

  // Rows k = −L … samples − 1 + L of the reference held at its ends, at
  // index k + L; L samples of rest on each side reach every stencil.
  const Eigen::Index span = samples + 2 * kLookAhead;
  auto reference = [&](Eigen::Index k) { return reference_rad.row(std::clamp<Eigen::Index>(k, 0, samples - 1)); };

  workspace.configuration = pinocchio::neutral(model.model);
  workspace.velocity.resize(n);
  workspace.acceleration.resize(n);
  RowMajorMatrixXd& torque = workspace.torque;
  torque.resize(span, n);
  for (Eigen::Index e = 0; e < span; ++e) {
    const Eigen::Index k = e - kLookAhead;
    // Differences of differences: exactly zero where the reference rests.
    const auto near = reference(k + 1) - reference(k - 1);
    const auto far = reference(k + 2) - reference(k - 2);
    workspace.velocity = ((8.0 * near - far) / (12.0 * t)).transpose();
    const auto near2 = (reference(k + 1) - reference(k)) - (reference(k) - reference(k - 1));
    const auto far2 = (reference(k + 2) - reference(k)) - (reference(k) - reference(k - 2));
    workspace.acceleration = ((16.0 * near2 - far2) / (12.0 * t * t)).transpose();
    WritePinocchioConfiguration(model, reference(k).transpose(), workspace.configuration);
    torque.row(e) =
        pinocchio::rnea(model.model, impl.data, workspace.configuration, workspace.velocity, workspace.acceleration)
            .transpose();
  }

  std::vector<JointFilter> filters;
  filters.reserve(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    filters.emplace_back(joints.stiffness_nm_rad[j], joints.hardening_rad2 ? (*joints.hardening_rad2)[j] : 0.0,
                         joints.damping_nms_rad[j], t);
  }
  // The torque the filter sees at extended index e (held past the ends).
  auto filter_torque = [&](Eigen::Index e, Eigen::Index j) {
    const Eigen::Index c = std::clamp<Eigen::Index>(e, 1, span - 2);
    const double here = torque(c, j);
    if (!compensate) return here;
    return here - ((torque(c + 1, j) - here) - (here - torque(c - 1, j))) / 12.0;
  };

  const Eigen::VectorXd start_torque = torque.row(0).transpose();
  const Eigen::VectorXd end_torque = torque.row(span - 1).transpose();
  Eigen::VectorXd end_deflection(n);
  for (Eigen::Index j = 0; j < n; ++j) end_deflection[j] = filters[j].Static(end_torque[j]);

  const auto max_settle = static_cast<Eigen::Index>(std::ceil(options.max_settle_s / t));
  RowMajorMatrixXd& deflection = workspace.deflection;
  deflection.resize(span + max_settle + 1, n);
  for (Eigen::Index j = 0; j < n; ++j) deflection(0, j) = filters[j].Static(start_torque[j]);
  Eigen::Index last = 0;
  for (Eigen::Index e = 1;; ++e) {
    if (e >= deflection.rows()) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "the deflection did not settle within max_settle_s of the reference's last sample",
                          "max_settle_s");
    }
    for (Eigen::Index j = 0; j < n; ++j) {
      deflection(e, j) = filters[j].Step(deflection(e - 1, j), filter_torque(e - 1, j), filter_torque(e, j));
    }
    if (e >= span - 1 &&
        (deflection.row(e).transpose() - end_deflection).lpNorm<Eigen::Infinity>() <= options.settle_tolerance_rad) {
      last = e;
      break;
    }
  }

  // Output rows k = 0 … last − L, at extended index k + L.
  const Eigen::Index rows = last - kLookAhead + 1;
  ElasticArmInverse result;
  result.command_rad.resize(rows, n);
  auto motor = [&](Eigen::Index e) {
    return (reference(e - kLookAhead) + deflection.row(std::min(e, last))).eval();
  };
  for (Eigen::Index k = 0; k + 1 < rows; ++k) {
    const Eigen::Index e = k + kLookAhead;
    const auto here = motor(e);
    if (compensate) {
      result.command_rad.row(k) = here - ((motor(e + 1) - here) - (here - motor(e - 1))) / 12.0;
    } else {
      result.command_rad.row(k) = here;
    }
  }
  result.command_rad.row(rows - 1) = reference(samples - 1) + end_deflection.transpose();
  result.reference_torque_nm = torque.middleRows(kLookAhead, samples);
  result.settle_samples = rows - samples;
  result.peak_deflection_rad = deflection.topRows(last + 1).cwiseAbs().colwise().maxCoeff().transpose();
  return result;
}

}  // namespace vantrel::util
