#pragma once

// Robots, bundles, configurations and commands shared by the backend tests:
// the UR5 of example-robot-data with the committed six-axis example bundle,
// a Cartesian gantry whose inverse kinematics is the identity, and bundles
// whose network ignores the pose (constant modes).

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "test_support.h"
#include "vantrel/control/shaper/backend/backend_configuration.h"
#include "vantrel/control/shaper/backend/process_trajectory_request.h"
#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::control::shaper::backend::fixtures {

using native::RowMajorMatrixXd;
using vantrel::testing::Rows;
using vantrel::testing::Vec;

inline std::string Ur5Urdf() { return vantrel::testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"); }
inline std::string CartesianUrdf() { return std::string(VANTREL_BACKEND_TEST_DATA_DIR) + "/cartesian_3p.urdf"; }
inline std::string ExampleBundleDirectory() { return std::string(VANTREL_SOURCE_DIR) + "/examples/shaper_bundle_6axis"; }

/// The counts of two sessions' shaping diagnostics (their times aside).
inline void ExpectSameShapingCounts(const runtime::ImpulseShaperDiagnostics& a,
                                    const runtime::ImpulseShaperDiagnostics& b) {
  EXPECT_EQ(a.impulse_computations, b.impulse_computations);
  EXPECT_EQ(a.impulse_reuse_hits, b.impulse_reuse_hits);
  EXPECT_EQ(a.shaped_samples, b.shaped_samples);
  EXPECT_EQ(a.tail_samples, b.tail_samples);
}

/// A UR5 pose away from singularities, rad.
inline const Eigen::VectorXd& Ur5Home() {
  static const Eigen::VectorXd home = Vec({0.1, -1.2, 1.4, -1.7, -1.5, 0.3});
  return home;
}

/// A bundle of the example network's first `axes` axes with every weight of
/// the order and mode heads set to zero: each axis has one mode whatever the
/// pose, at `frequencies_rad_s[a]` (the example's nominal first mode when
/// empty) with damping ratio `damping_ratio` (within the band shared impulses
/// keep unclamped). Written to a temporary directory that lives as long as
/// the record.
class ConstantModeBundle {
 public:
  explicit ConstantModeBundle(int axes, std::vector<double> frequencies_rad_s = {}, double damping_ratio = 0.06) {
    vantrel::testing::ShaperBundleFiles files = vantrel::testing::ExampleSixAxisShaperBundle();
    auto& weights = files.weights["axes"];
    weights.erase(weights.begin() + axes, weights.end());
    files.manifest["num_axes"] = axes;
    for (std::size_t a = 0; a < weights.size(); ++a) {
      auto& axis = weights[a];
      for (const char* head : {"order_head", "mode_head"}) {
        for (auto& row : axis[head]["weight"]) {
          for (auto& value : row) value = 0.0;
        }
      }
      if (!frequencies_rad_s.empty()) axis["mode_head"]["bias"][0] = frequencies_rad_s.at(a);
      axis["mode_head"]["bias"][1] = std::log(damping_ratio);
    }
    vantrel::testing::WriteShaperBundle(directory_.path(), files);
  }

  std::filesystem::path path() const { return directory_.path(); }

 private:
  vantrel::testing::TemporaryDirectory directory_;
};

/// The UR5 with the six-axis example bundle at `sample_time_s`, or with the
/// given bundle.
inline BackendConfiguration Ur5Configuration(double sample_time_s,
                                             const std::filesystem::path& bundle = ExampleBundleDirectory(),
                                             std::size_t axes = 6) {
  BackendConfiguration configuration;
  configuration.sample_time_s = sample_time_s;
  configuration.model_directory = bundle;
  configuration.urdf_filepath = Ur5Urdf();
  configuration.num_axes = axes;
  configuration.num_joints = 6;
  return configuration;
}

/// The Cartesian gantry with a three-axis bundle.
inline BackendConfiguration CartesianConfiguration(double sample_time_s, const std::filesystem::path& bundle,
                                                   std::size_t axes = 3) {
  BackendConfiguration configuration;
  configuration.sample_time_s = sample_time_s;
  configuration.model_directory = bundle;
  configuration.urdf_filepath = CartesianUrdf();
  configuration.num_axes = axes;
  configuration.num_joints = 3;
  configuration.shared_impulse_shapes_all_joints = false;
  return configuration;
}

/// A quintic rest-to-rest move from `from` to `to` in `move_s`, after
/// `rest_before_s` at rest and followed by `rest_after_s` at rest, sampled
/// every `dt`: positions [samples, joints].
inline RowMajorMatrixXd QuinticMove(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double move_s, double dt,
                                    double rest_before_s = 0.0, double rest_after_s = 0.0) {
  const auto samples = static_cast<Eigen::Index>(std::llround((rest_before_s + move_s + rest_after_s) / dt)) + 1;
  RowMajorMatrixXd positions(samples, from.size());
  for (Eigen::Index k = 0; k < samples; ++k) {
    const double s = std::clamp((static_cast<double>(k) * dt - rest_before_s) / move_s, 0.0, 1.0);
    const double progress = s * s * s * (10.0 + s * (-15.0 + 6.0 * s));
    positions.row(k) = (from + (to - from) * progress).transpose();
  }
  return positions;
}

/// The same command, derivatives, residual settings and mode inference as
/// a stream of `window_s` windows.
inline ShaperWindowRequest AsStream(const ProcessTrajectoryRequest& whole, double window_s) {
  ShaperWindowRequest stream;
  stream.command = whole.position_rad;
  stream.command_dot = whole.command_velocity_rad_s;
  stream.command_ddot = whole.command_acceleration_rad_s2;
  stream.residual_shaping_strategy = whole.residual_shaping_strategy;
  stream.residual_switch_limits = whole.residual_switch_limits;
  stream.residual_transition_margin_s = whole.residual_transition_margin_s;
  stream.modal_inference_strategy = whole.modal_inference_strategy;
  stream.window_s = window_s;
  return stream;
}

/// The same velocity, acceleration and jerk box on each of six joints;
/// command-space candidates (no modal configuration).
inline ResidualSwitchLimits CommandSpaceLimits(double velocity_rad_s, double acceleration_rad_s2,
                                               double jerk_rad_s3) {
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Eigen::VectorXd::Constant(6, velocity_rad_s);
  limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(6, acceleration_rad_s2);
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(6, jerk_rad_s3);
  limits.modal_config.reset();
  return limits;
}

/// `top` with the rows of `bottom` below.
inline RowMajorMatrixXd Stacked(const RowMajorMatrixXd& top, const RowMajorMatrixXd& bottom) {
  RowMajorMatrixXd stacked(top.rows() + bottom.rows(), top.cols());
  stacked.topRows(top.rows()) = top;
  stacked.bottomRows(bottom.rows()) = bottom;
  return stacked;
}

/// Finite differences of rows, per sample interval: (X[k+1] − X[k]) / dt.
inline RowMajorMatrixXd Differences(const RowMajorMatrixXd& values, double dt) {
  return (values.bottomRows(values.rows() - 1) - values.topRows(values.rows() - 1)) / dt;
}

}  // namespace vantrel::control::shaper::backend::fixtures
