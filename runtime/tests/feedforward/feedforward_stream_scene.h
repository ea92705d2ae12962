#pragma once

// The UR5 with a calibrated-looking model (hardening springs, bodies off the
// URDF, an undeclared mass) and rest-to-rest quintic moves: what the stream
// tests feed a stream and the whole trajectory alike.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "test_support.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/control/runtime/model_feedforward_stream.h"

namespace vantrel::testing {

inline constexpr double kSampleTimeS = 0.001;

inline util::ArmModel Ur5Model() {
  util::ArmModel model;
  model.urdf_path = ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");
  model.joints.stiffness_nm_rad = (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished();
  model.joints.damping_nms_rad = (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished();
  model.joints.hardening_rad2 = Eigen::VectorXd::Constant(6, 100.0);
  model.mass_scale = Eigen::VectorXd::Constant(6, 1.05);
  model.added_mass_kg = 0.05;
  model.payload_range_kg = {0.0, 3.0};
  return model;
}

/// The options of a whole trajectory that a stream's rows equal: a stream
/// inverts the reference as given, so the whole trajectory's smoothing of
/// the reference's ends is off; it carries no joint torque, so the whole
/// trajectory's effort limit is lifted, leaving the excesses both report.
inline control::runtime::ModelFeedforwardOptions StreamedOptions() {
  control::runtime::ModelFeedforwardOptions options;
  options.reference_smoothing = control::runtime::ReferenceSmoothing::NONE;
  options.max_effort_nm = Eigen::VectorXd::Constant(6, std::numeric_limits<double>::infinity());
  return options;
}

/// `rest_rows` at `start`, a quintic to `goal` over `move_rows`, then
/// `rest_rows` at `goal`.
inline native::RowMajorMatrixXd QuinticMove(const Eigen::VectorXd& start, const Eigen::VectorXd& goal,
                                            Eigen::Index move_rows, Eigen::Index rest_rows) {
  native::RowMajorMatrixXd move(move_rows + 2 * rest_rows, start.size());
  for (Eigen::Index k = 0; k < move.rows(); ++k) {
    const double u =
        std::clamp(static_cast<double>(k - rest_rows) / static_cast<double>(std::max<Eigen::Index>(move_rows, 1)), 0.0, 1.0);
    move.row(k) = (start + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) * (goal - start)).transpose();
  }
  return move;
}

inline Eigen::VectorXd Ur5Start() { return (Eigen::VectorXd(6) << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0).finished(); }
inline Eigen::VectorXd Ur5Goal() { return (Eigen::VectorXd(6) << 0.2, -1.4, 1.4, -1.9, -1.3, 0.6).finished(); }

/// `reference` through `stream` in windows of the sizes of `pattern`,
/// repeated, then its finish: the rows concatenated.
inline native::RowMajorMatrixXd Streamed(control::runtime::ModelFeedforwardStream& stream,
                                         const native::RowMajorMatrixXd& reference,
                                         const std::vector<Eigen::Index>& pattern) {
  std::vector<native::RowMajorMatrixXd> parts;
  Eigen::Index at = 0;
  for (std::size_t w = 0; at < reference.rows(); ++w) {
    const Eigen::Index size = std::min(pattern[w % pattern.size()], reference.rows() - at);
    parts.push_back(stream.Push(reference.middleRows(at, size)));
    at += size;
  }
  parts.push_back(stream.Finish());
  Eigen::Index rows = 0;
  for (const auto& part : parts) rows += part.rows();
  native::RowMajorMatrixXd whole(rows, reference.cols());
  rows = 0;
  for (const auto& part : parts) {
    whole.middleRows(rows, part.rows()) = part;
    rows += part.rows();
  }
  return whole;
}

/// Bit for bit, not within a tolerance: a stream's rows are the whole
/// trajectory's own arithmetic.
inline bool BitwiseEqual(const native::RowMajorMatrixXd& a, const native::RowMajorMatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace vantrel::testing
