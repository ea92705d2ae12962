#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"
#include "vantrel/control/runtime/robot_state.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/dynamics_workspace.h"

namespace vantrel::control::runtime {

/// Network inputs of a sequence of robot states: one single-precision matrix
/// per state, in state order, each [axes, input features] with row a for
/// shaped axis a (robot joint a) and column i for the schema's feature i.
using ModalFeatureTensor = std::vector<control::model::RowMajorMatrixXf>;

/// Turns robot states into the pose features the shaper network of a model
/// bundle expects, following the bundle's runtime feature schema.
///
/// Features, per state and axis:
/// - "v_deg", "r_mm": elevation (deg) and distance (mm) of the TCP seen from
///   the feature geometry point (0, `side_length_m`, `base_height_m`) of the
///   base frame, after the TCP has been moved to where it would be with the
///   leading (base) joints at the training base angles, and shifted by the
///   optional feature-frame translation;
/// - "inertia": diagonal entry a of the joint-space mass matrix (kg·m²);
/// - "payload_kg": the TCP payload mass of the dynamics (kg), the same for
///   every axis and state: the payload shows in the inertia of only some
///   axes (a mass on the last joint's axis leaves that joint's inertia
///   alone), so a network whose modes follow the payload is given it;
/// - "j<k>_rad": base angle k (rad);
/// - "m<k>_kg_m2": diagonal entry k of the joint-space mass matrix (kg·m²; kg
///   for a prismatic joint), the same for every axis: a description of the
///   configuration that every axis sees alike, where "inertia" gives each
///   axis its own entry;
/// - "g<k>_n_m": the generalised force gravity exerts on joint k (N·m; N for
///   a prismatic joint), the same for every axis, under 9.81 m/s² along −z of
///   the world, with the sign of `util::Dynamics::GetGravityTorque`: the
///   negative of the torque that holds the joint still.
/// In "m<k>_kg_m2" and "g<k>_n_m", k is a joint index written in decimal
/// without leading zeros (k < `num_joints`).
///
/// The legacy schema ("v_deg", "r_mm", "inertia") trains on the base angles
/// given at construction; any other schema on the schema's own base-joint
/// reference angles, and then gives axes below `base_joint_count` the
/// state's actual base angles and the others the reference ones. The
/// dynamics features ("inertia", "m<k>_kg_m2", "g<k>_n_m") are those of the
/// state's actual joint angles for every axis, also at or beyond
/// `base_joint_count`, and of the robot with its TCP payload as the dynamics
/// carry it. Values are computed in double precision and rounded to float
/// when stored; entries no feature writes stay 0.
///
/// Cost per state: forward kinematics and one mass matrix, whatever the
/// schema (the mass-matrix features read the diagonal "inertia" is taken
/// from); one gravity query more only for a schema with a gravity feature.
///
/// The service refers to the bundle's schema, the dynamics and the workspace
/// (which must outlive it and stay where they are) and owns nothing else that
/// changes: every operation recomputes from its arguments and from the
/// dynamics as they are at the call, so an owner that assigns another robot
/// model (another payload) to the dynamics object is served with it from the
/// next call on. Not thread-safe: the non-const operations run dynamics
/// queries through the one workspace.
/// Every failure is thrown before a result is returned; errors of the
/// dynamics queries pass through unchanged.
class ModalFeatureService {
 public:
  /// @param model_directory kept as text for the owner; never read here.
  /// @param bundle its feature schema is used; its axis count must be
  ///   `num_axes`.
  /// @param dynamics the robot; its joint count must be `num_joints`.
  /// @param workspace the caller's workspace for `dynamics`.
  /// @param num_axes shaped axes (robot joints 0 to num_axes − 1), ≥ 1.
  /// @param num_joints robot joints, ≥ `num_axes`.
  /// @param side_length_m, base_height_m the feature geometry point (0,
  ///   side_length_m, base_height_m), m.
  /// @param train_base_angles_rad the training base angles of a legacy
  ///   schema (a finite, nonempty prefix of the joint vector, rad); ignored
  ///   for any other schema, which uses its reference angles.
  /// @param feature_frame_translation_m optional shift (3 entries, m) added
  ///   to the TCP position before the polar conversion.
  ///
  /// @throws, checked in this order:
  ///   native::InvalidArgumentError "num_axes and num_joints are
  ///   inconsistent" (either is 0, or fewer joints than axes);
  ///   native::InvalidShapeError "model axis count must match num_axes"
  ///   (field "num_axes"), "dynamics joint count must match num_joints"
  ///   (field "num_joints"), "model base_joint_count exceeds runtime
  ///   dimensions";
  ///   native::InvalidArgumentError "feature geometry must be finite";
  ///   native::InvalidShapeError "train_base_angles_rad must be a finite
  ///   nonempty joint prefix" for base angles that are empty, longer than
  ///   the joint vector or not finite. A schema that is neither legacy nor
  ///   has base joints (`base_joint_count` 0) can never be served: for it
  ///   the message goes on to say so, with field "bundle";
  ///   native::InvalidShapeError "feature_frame_translation_m must have
  ///   shape (3,)" for a translation of another length or not finite.
  ModalFeatureService(std::string model_directory, const control::model::ModelBundle& bundle,
                      const util::Dynamics& dynamics, util::DynamicsWorkspace& workspace, std::size_t num_axes,
                      std::size_t num_joints, double side_length_m, double base_height_m,
                      Eigen::VectorXd train_base_angles_rad,
                      std::optional<Eigen::VectorXd> feature_frame_translation_m = std::nullopt);

  const std::string& model_directory() const { return model_directory_; }
  std::size_t num_axes() const { return num_axes_; }
  std::size_t num_joints() const { return num_joints_; }
  double side_length_m() const { return side_length_m_; }
  double base_height_m() const { return base_height_m_; }
  /// The base angles the TCP is moved to (rad): the constructor's for a
  /// legacy schema, the schema's reference angles otherwise.
  const Eigen::VectorXd& train_base_angles_rad() const { return train_base_angles_rad_; }
  const std::optional<Eigen::VectorXd>& feature_frame_translation_m() const { return feature_frame_translation_m_; }
  /// The TCP payload mass of the dynamics the service works with, kg: the
  /// value of the "payload_kg" feature.
  double tcp_payload_mass_kg() const;

  /// TCP position (3 entries, m) at `joint_angles`.
  /// @throws native::InvalidShapeError "joint_angles length mismatch" (field
  ///   "joint_angles") for other than `num_joints` entries; the dynamics
  ///   errors for non-finite angles.
  Eigen::VectorXd ComputeForwardKinematics(const Eigen::VectorXd& joint_angles);

  /// The diagonal of the joint-space mass matrix at `joint_angles` (kg·m²
  /// for revolute, kg for prismatic joints), one entry per joint.
  /// @throws the joint-vector errors of `util::Dynamics::GetMassMatrix`
  ///   (field "joint_angles").
  Eigen::VectorXd ComputeInertia(const Eigen::VectorXd& joint_angles);

  /// The generalised forces gravity exerts on the joints at `joint_angles`
  /// (N·m for revolute, N for prismatic joints), one entry per joint: the
  /// values of the "g<k>_n_m" features.
  /// @throws the joint-vector errors of `util::Dynamics::GetGravityTorque`
  ///   (field "joint_angles").
  Eigen::VectorXd ComputeGravityTorques(const Eigen::VectorXd& joint_angles);

  /// (elevation in rad, distance in m) of `xyz` seen from the geometry
  /// point: horizontal distance h = hypot(x, side_length_m − y), height
  /// dz = z − base_height_m, elevation atan2(dz, h), distance hypot(h, dz).
  /// @throws native::InvalidShapeError "xyz must have shape (3,)" (field
  ///   "xyz") for other than 3 finite entries; for other than 3 entries
  ///   followed by "Expected shape (3,); got (<n>,).".
  std::pair<double, double> CartesianToPolar(const Eigen::VectorXd& xyz) const;

  /// `position` moved to where it would be with the first len(base_angles)
  /// joints at `base_angles`: FK(q′) − FK(q) + position, q′ being `joint_angles`
  /// with its leading entries replaced.
  /// @throws native::InvalidShapeError "position must have shape (3,)"
  ///   (field "position"), "base_angles must not be longer than
  ///   joint_angles" (field "base_angles"); the errors of
  ///   `ComputeForwardKinematics`.
  Eigen::VectorXd TransformToTrainingFrame(const Eigen::VectorXd& joint_angles, const Eigen::VectorXd& position,
                                           const Eigen::VectorXd& base_angles);

  /// The pose inputs of one state: (elevation in rad, distance in m, mass
  /// matrix diagonal), with the TCP (measured, else computed) moved to the
  /// training base angles, or to `train_base_angles_rad` when given (which
  /// may be longer than the configured ones, up to the joint count).
  /// @throws the state errors (see `Build`); native::InvalidShapeError
  ///   "train_base_angles_rad must be a finite joint prefix" for base angles
  ///   that are empty, longer than the joint vector or not finite.
  std::tuple<double, double, Eigen::VectorXd> ComputeNnInputs(
      const RobotState& state, const std::optional<Eigen::VectorXd>& train_base_angles_rad = std::nullopt);

  /// `state` with its first len(base_angles) joint angles replaced by
  /// `base_angles` and no TCP position.
  /// @throws native::InvalidShapeError "base_angles must not be longer than
  ///   joint_angles" (field "base_angles").
  RobotState ReferenceBaseState(const RobotState& state, const Eigen::VectorXd& base_angles) const;

  /// The base-joint index k of a feature named "j<k>_rad" (decimal digits
  /// only, leading zeros allowed: "j01_rad" is 1); no index for any other
  /// name.
  /// @throws std::out_of_range when the digits exceed 64 bits.
  static std::optional<std::size_t> BaseFeatureIndex(std::string_view name);

  /// The value of feature `name`: base_angles[k] for "j<k>_rad", else
  /// `v_deg`, `r_mm` or `inertia` by exact name, `tcp_payload_mass_kg()`
  /// for "payload_kg", mass_diagonal_kg_m2[k] for "m<k>_kg_m2" and
  /// gravity_torques_n_m[k] for "g<k>_n_m".
  /// @throws native::InvalidShapeError "base-angle feature exceeds available
  ///   angles" for k ≥ len(base_angles), "mass-matrix feature exceeds
  ///   available joints" for k ≥ len(mass_diagonal_kg_m2) and "gravity
  ///   feature exceeds available joints" for k ≥ len(gravity_torques_n_m)
  ///   (these two followed by ". Expected a joint index below <len>; got
  ///   <k>."); native::InvalidArgumentError "unsupported shaper runtime
  ///   feature" for any other name (a joint index with a leading zero
  ///   included); all with the feature name as field.
  double RuntimeFeatureValue(std::string_view name, const Eigen::VectorXd& base_angles, double v_deg, double r_mm,
                             double inertia, const Eigen::VectorXd& mass_diagonal_kg_m2 = Eigen::VectorXd(),
                             const Eigen::VectorXd& gravity_torques_n_m = Eigen::VectorXd()) const;

  /// The network inputs of `states`, one matrix per state.
  /// @throws native::InvalidShapeError "feature schema base reference count
  ///   mismatch" when the schema's base-joint count differs from its
  ///   reference angle count (checked once, before any state, also for no
  ///   states); for a state: native::InvalidShapeError "state joint_angles
  ///   length mismatch" (field "state.joint_angles"),
  ///   native::InvalidArgumentError "state joint_angles must be finite"
  ///   (same field), native::InvalidShapeError "TCP position must have shape
  ///   (3,) and be finite" (field "state.tcp_position"); the errors of the
  ///   feature values, raised at the first state (a "m<k>_kg_m2" or
  ///   "g<k>_n_m" whose k is not below `num_joints` as "mass-matrix feature
  ///   exceeds available joints" or "gravity feature exceeds available
  ///   joints", field the feature name). The first failing state ends the
  ///   call.
  ModalFeatureTensor Build(const std::vector<RobotState>& states);

 private:
  // (elevation, distance) of the state's TCP moved to `base`, with the
  // translation applied; `base` is a checked prefix.
  std::pair<double, double> PolarAtTrainingBase(const RobotState& state, const Eigen::VectorXd& base);

  std::string model_directory_;
  const control::model::ShaperRuntimeFeatureSchema* schema_;
  const util::Dynamics* dynamics_;
  util::DynamicsWorkspace* workspace_;
  std::size_t num_axes_;
  std::size_t num_joints_;
  double side_length_m_;
  double base_height_m_;
  Eigen::VectorXd train_base_angles_rad_;
  std::optional<Eigen::VectorXd> feature_frame_translation_m_;
};

}  // namespace vantrel::control::runtime
