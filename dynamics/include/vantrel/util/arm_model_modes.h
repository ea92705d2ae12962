#pragma once

#include <Eigen/Core>
#include <optional>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/arm_model.h"
#include "vantrel/util/dynamics_workspace.h"
#include "vantrel/util/elastic_joint_arm.h"
#include "vantrel/util/servo_modes.h"

namespace vantrel::util {

class ArmModelModesWorkspace;

/// How close `ArmModelModes::HeldModesAt` keeps to the exact modes (see
/// there): each frequency within this share of its own, each damping ratio
/// within this of its own.
inline constexpr double kHeldModesFrequencyTolerance = 1e-3;
inline constexpr double kHeldModesDampingTolerance = 1e-3;
/// The reach of a held solve, rad: the first, the shortest and the longest.
inline constexpr double kHeldModesFirstReachRad = 1e-3;
inline constexpr double kHeldModesShortestReachRad = 1e-5;
inline constexpr double kHeldModesLongestReachRad = 0.1;

/// The modes of an arm's model at any pose, for one payload: what a
/// calibration trains a bundle's networks on, computed directly.
///
/// A pose is a motor command held still. The arm rests in static
/// equilibrium under it (the springs, stiffening with their load if the
/// model says so, carry gravity), and its modes are the eigenvalues s of
/// the model linearised there: M(q) and K_t = K (1 + 3 c δ²) + ∂g/∂q with
/// the joints' dampers D (`LinearisedEigenvalues`), ranked as
/// `RankedModes` ranks them: mode r is (|s| rad/s, −Re s / |s|), the
/// natural frequency and damping ratio a ZVD is timed by. A model whose
/// motors follow their commands through servos (`effects.servo`) has the
/// links' modes of links and rotors together (`ServoLinkEigenvalues`):
/// each loop a spring in series with its joint's. These are the
/// numbers `vantrel_calibration.ArmModel.modes` gives for the same model,
/// pose and payload (a point mass at the tool point).
///
/// Immutable after construction: any number of threads may ask for modes at
/// once, each with its own `ArmModelModesWorkspace`.
class ArmModelModes {
 public:
  /// The model's rigid bodies loaded with `payload_kg` at the tool point
  /// (`LoadArmModelDynamics`) behind its springs and dampers.
  ///
  /// @throws the errors of `LoadArmModelDynamics`: among them
  ///         native::InvalidArgumentError (field "payload_kg") for a payload
  ///         that is not finite and ≥ 0 or lies outside the model's
  ///         `payload_range_kg`, before the URDF is loaded a second time.
  ArmModelModes(const ArmModel& model, double payload_kg);

  std::size_t joint_count() const { return arm_.dynamics().joint_count(); }
  double payload_kg() const { return payload_kg_; }
  const ElasticJointArm& arm() const { return arm_; }

  /// Every mode at the pose `command_rad` (the motor angles, one per
  /// joint), [joints, 2], lowest first (see the class). The equilibrium's
  /// search starts from the one `ws` found last, moved by the change of
  /// command, and falls back to the command itself if that fails: the
  /// answer is the same to rounding either way, and along a trajectory it
  /// takes one or two Newton steps. The very pose `ws` was last asked for
  /// (a rest, held for many samples) gives the modes it gave, unsolved.
  ///
  /// @throws native::InvalidArgumentError (field "command_rad") for a
  ///         vector of the wrong length or not finite;
  ///         "DynamicsWorkspace belongs to a different DynamicsModel" (field
  ///         "workspace") for a workspace made for another `ArmModelModes`; native::Error code NotConverged (field
  ///         "stiffness_nm_rad") where the springs cannot hold the arm.
  native::RowMajorMatrixXd ModesAt(const Eigen::VectorXd& command_rad, ArmModelModesWorkspace& ws) const;

  /// The modes at `command_rad` for a caller that walks a path one pose
  /// after another (the shaping's mode source, a sample at a time): the
  /// exact modes (`ModesAt`) at sparse poses of the path, each held while
  /// the pose stays within a reach of it (the largest joint's distance,
  /// rad). An exact solve costs about seven times the networks' inference
  /// it replaces, and along a move the modes change little from one
  /// sample to the next.
  ///
  /// Each new exact solve measures how far the modes moved from the held
  /// ones over the distance walked, and sets the next reach so that they
  /// move half of kHeldModesFrequencyTolerance (relative, on every
  /// frequency) and of kHeldModesDampingTolerance (absolute, on every
  /// damping ratio) over it: the reach starts at kHeldModesFirstReachRad,
  /// at most doubles from one solve to the next and stays within
  /// [kHeldModesShortestReachRad, kHeldModesLongestReachRad]. A pose
  /// further than twice the reach (a jump, not a walk) is solved exactly
  /// and leaves the reach as it was. So every frequency lies within
  /// kHeldModesFrequencyTolerance of the exact one, as long as the modes'
  /// rate of change over a reach does not more than double from one reach
  /// to the next: on the UR5 models of the tests (quintics of 0.2–1.5 rad
  /// a joint at 1 kHz, hardening springs, payloads of 0–3 kg) within 0.55
  /// of it, damping ratios within 0.11 of theirs, for one exact solve in 23
  /// samples of the shaping benchmark's short moves and one in 2 to 3 of a
  /// move across the workspace in 2 s. Where two modes cross in frequency their ranks trade
  /// damping ratios at the crossing: a held rank keeps its own until the
  /// next solve, so a damping ratio may be the neighbouring rank's, whose
  /// frequency then lies within twice the tolerance of its own.
  ///
  /// @throws as `ModesAt`.
  native::RowMajorMatrixXd HeldModesAt(const Eigen::VectorXd& command_rad, ArmModelModesWorkspace& ws) const;

 private:
  double payload_kg_;
  ElasticJointArm arm_;
};

/// The scratch of one caller of an `ArmModelModes`: its dynamics workspace,
/// the last pose's equilibrium, which starts the next search, and its
/// modes, which a repeat of that pose returns; for `HeldModesAt`, the pose
/// and modes of the last exact solve and their reach.
class ArmModelModesWorkspace {
 public:
  explicit ArmModelModesWorkspace(const ArmModelModes& modes);

  /// Drops the remembered equilibrium and modes, and the held ones: the
  /// next search starts at its command, the next held modes are solved.
  void Forget();

 private:
  friend class ArmModelModes;
  DynamicsWorkspace dynamics_;
  std::optional<Eigen::VectorXd> last_command_rad_;
  std::optional<Eigen::VectorXd> last_equilibrium_rad_;
  std::optional<native::RowMajorMatrixXd> last_modes_;
  ServoModesWorkspace servo_;
  std::optional<Eigen::VectorXd> held_command_rad_;
  native::RowMajorMatrixXd held_modes_;
  double held_reach_rad_ = kHeldModesFirstReachRad;
};

}  // namespace vantrel::util
