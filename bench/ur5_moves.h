#pragma once

// The UR5 of example-robot-data with the six-axis example bundle at 1 kHz,
// the main job's move and ten seconds of rest-to-rest moves for it: the
// common ground of the backend and windowing benchmarks. Needs
// VANTREL_SOURCE_DIR and VANTREL_EXAMPLE_ROBOTS_DIR.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "vantrel/control/shaper/backend/backend_configuration.h"
#include "vantrel/control/shaper/backend/process_trajectory_request.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::bench::ur5 {

constexpr double kDt = 0.001;
constexpr double kPlaybackS = 10.0;
constexpr int kJoints = 6;

inline std::string Urdf() { return std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf"; }
inline std::filesystem::path Bundle() {
  return std::filesystem::path(VANTREL_SOURCE_DIR) / "examples" / "shaper_bundle_6axis";
}

// The default shared axis-0 impulse, or a shaper per axis. With the
// example bundle, whose damping ratios lie below the band shared impulses
// keep, the shared modes are clamped once and then stay: only per axis do
// adaptive modes change the impulses from sample to sample.
inline control::shaper::backend::BackendConfiguration Configuration(bool per_axis) {
  control::shaper::backend::BackendConfiguration configuration;
  configuration.sample_time_s = kDt;
  configuration.model_directory = Bundle();
  configuration.urdf_filepath = Urdf();
  configuration.num_axes = kJoints;
  configuration.num_joints = kJoints;
  if (per_axis) {
    configuration.shared_impulse_policy = control::runtime::SharedImpulsePolicy::PER_AXIS;
    configuration.shared_impulse_shapes_all_joints = false;
  }
  return configuration;
}

// Stops along one line through joint space, so that the shaped branch
// follows the same path as the command (a joint path with corners is cut
// short by shaping, and its final alignment then finds no advance).
inline Eigen::VectorXd Pose(int k) {
  Eigen::VectorXd pose(kJoints);
  pose << -0.5, -1.9, 1.8, -1.9, -1.9, -0.5;
  Eigen::VectorXd delta(kJoints);
  delta << 1.0, 0.6, -0.6, 0.8, 0.8, 1.0;
  return pose + (static_cast<double>(k) / 5.0) * delta;
}

// `playback_s` seconds of quintic rest-to-rest moves of 1.5 s with 0.5 s
// rests, back and forth between five stops every 10 s, ending at rest.
inline native::RowMajorMatrixXd MovesFor(double playback_s) {
  const auto samples = static_cast<Eigen::Index>(std::llround(playback_s / kDt)) + 1;
  native::RowMajorMatrixXd positions(samples, kJoints);
  for (Eigen::Index k = 0; k < samples; ++k) {
    const double t = std::fmod(static_cast<double>(k) * kDt, 20.0);
    const double local = t < 10.0 ? t : 20.0 - t;  // there and back
    const int move = std::min(4, static_cast<int>(local / 2.0));
    const double s = std::clamp((local - 2.0 * move - 0.25) / 1.5, 0.0, 1.0);
    const double progress = s * s * s * (10.0 + s * (-15.0 + 6.0 * s));
    positions.row(k) = (Pose(move) + (Pose(move + 1) - Pose(move)) * progress).transpose();
  }
  return positions;
}

// The main job's move: 0.5 s at rest, then a 1.012 s quintic from its
// start to its goal.
inline native::RowMajorMatrixXd MainJobMove() {
  constexpr double kRestS = 0.5;
  constexpr double kMoveS = 1.012;
  Eigen::VectorXd start(kJoints);
  start << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
  Eigen::VectorXd goal(kJoints);
  goal << 0.9, -1.1, 1.2, -1.8, -1.2, 0.8;
  const auto rest = static_cast<Eigen::Index>(kRestS / kDt + 0.5);
  const auto move = static_cast<Eigen::Index>(kMoveS / kDt + 0.5) + 1;
  native::RowMajorMatrixXd positions(rest + move, kJoints);
  for (Eigen::Index k = 0; k < positions.rows(); ++k) {
    const double u = k < rest ? 0.0 : static_cast<double>(k - rest) / static_cast<double>(move - 1);
    const double progress = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
    positions.row(k) = (start + progress * (goal - start)).transpose();
  }
  return positions;
}

// Ten seconds of five moves.
inline native::RowMajorMatrixXd TenSecondsOfMoves() { return MovesFor(kPlaybackS); }

/// The same command, derivatives, shaping weight, residual settings and
/// mode inference as a stream of `window_s` windows.
inline control::shaper::ShaperWindowRequest AsStream(const control::shaper::backend::ProcessTrajectoryRequest& whole,
                                                     double window_s) {
  control::shaper::ShaperWindowRequest stream;
  stream.command = whole.position_rad;
  stream.command_dot = whole.command_velocity_rad_s;
  stream.command_ddot = whole.command_acceleration_rad_s2;
  stream.vibration_shaping_weight = whole.vibration_shaping_weight;
  stream.residual_shaping_strategy = whole.residual_shaping_strategy;
  stream.residual_switch_limits = whole.residual_switch_limits;
  stream.residual_transition_margin_s = whole.residual_transition_margin_s;
  stream.modal_inference_strategy = whole.modal_inference_strategy;
  stream.window_s = window_s;
  return stream;
}

}  // namespace vantrel::bench::ur5
