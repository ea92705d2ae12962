#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/util/joint_selection.h"

namespace vantrel::util {

class Dynamics;
class DynamicsWorkspace;

/// The deepest kinematic tree a URDF may describe, in joints from the root
/// link to the farthest link. Arms are six to nine joints deep, humanoids
/// with hands about twenty; pinocchio builds the tree recursively, a stack
/// frame of about 1.4 kB per level, so 256 levels stay within the stack of
/// any thread.
inline constexpr std::size_t kMaxUrdfTreeDepth = 256;
/// The heaviest link accepted, in kg: far above any robot's, and low enough
/// that no mass matrix of a URDF-sized arm overflows.
inline constexpr double kMaxLinkMassKg = 1e6;
/// The largest principal moment of inertia of a link accepted, in kg·m².
inline constexpr double kMaxLinkInertiaKgM2 = 1e8;

/// The immutable robot model every kinematics and dynamics query runs on: a
/// URDF kinematic tree (parsed by pinocchio, root link fixed to the world)
/// together with what this library settles once at load time.
///
/// - Public joints: every pinocchio joint, in pinocchio order, each a
///   one-degree-of-freedom revolute (radians) or prismatic (metres) joint.
///   Every joint vector of the system holds one value per public joint in
///   this order. A continuous joint is public, with limits −2π and +2π.
/// - Links: every URDF link (pinocchio BODY frame), in frame order; links
///   attached by fixed joints ("tool0", a flange) are links too.
/// - TCP: the link a `JointSelection` names; else the link "tool0" when the
///   URDF has one, anywhere in the tree; otherwise the child link of the
///   last public joint.
/// - Held joints: those a `JointSelection` holds are locked at their
///   positions (pinocchio's reduced model) and are not public joints.
/// - Payload: an optional point mass, given in the TCP frame, merged into the
///   body that carries the TCP frame (its parent joint), at the TCP frame's
///   fixed placement on that body. A point mass has no rotational inertia of
///   its own.
/// - Inertia: every link's inertial is physical: a finite mass in
///   [0, kMaxLinkMassKg], positive where the inertia tensor is not zero (a
///   massless link with no inertia, as URDFs use for frames, is accepted),
///   and an inertia tensor whose principal moments are non-negative, at most
///   kMaxLinkInertiaKgM2 and meet the triangle inequality (each at most the
///   sum of the other two), up to a millionth of the moments plus
///   1e-12 kg·m² for the rounding of the written values. The file is checked as XML before pinocchio reads it,
///   since pinocchio's reader leaves a link whose inertial it cannot read
///   massless with no more than a line on standard error.
/// - Motion: every joint turns or slides about a direction (an axis whose
///   squared norm is a normal positive number; no <axis> means x) and moves
///   mass (its link, the links it carries or, once merged, the payload), so
///   that the mass matrix has no zero row.
///
/// A model exists only fully built: every failure throws out of the
/// constructor. Afterwards nothing changes it, so any number of threads may
/// read it at once; the mutable state of a query lives in a
/// `DynamicsWorkspace` made from this model. The handle is movable, not
/// copyable; share it through `std::shared_ptr<const DynamicsModel>` (see
/// `Dynamics`). A moved-from handle holds no model and must not be queried.
class DynamicsModel {
 public:
  /// Loads `urdf_path` and builds the model.
  ///
  /// @param urdf_path       URDF file; made absolute and lexically normalised.
  /// @param initial_angles  optional joint vector; checked against the model
  ///                        (one finite value per public joint) and otherwise
  ///                        unused.
  /// @param tcp_payload     payload mass in kg, finite and ≥ 0; 0 leaves the
  ///                        parsed inertias untouched.
  /// @param tcp_payload_com payload centre of mass in m, in the TCP frame.
  ///
  /// @throws native::InvalidArgumentError (field "tcp_payload") for a
  ///         negative or non-finite payload, for a payload on a TCP fixed to
  ///         the world, or when payload and carrying body have no positive
  ///         finite total mass.
  /// @throws native::InvalidArgumentError (field "tcp_payload_com") for a
  ///         non-finite centre of mass.
  /// @throws native::Error code NotFound (field "urdf_path") when the path is
  ///         not a regular file; the message repeats the path as given.
  /// @throws native::Error code ModelState (field "urdf_path") when pinocchio
  ///         cannot parse the file (its text is the artifact), when a joint
  ///         has no joint frame or child link, or when the model has no
  ///         movable joint ("Cannot select TCP frame without moving links",
  ///         also when a link is named "tool0"); all but the first end
  ///         " (in <path>)".
  /// @throws native::InvalidArgumentError (field "urdf_path"), each ending
  ///         " (in <path>)", for joints other than one-DOF revolute or
  ///         prismatic ones, duplicate joint or link names, limits that are
  ///         not finite and ordered, and, once the payload is merged, "URDF
  ///         joint '<j>' moves no mass: its link '<l>' and the links it
  ///         carries have no inertial with a positive mass, so the mass
  ///         matrix is singular".
  /// @throws native::InvalidArgumentError (field "urdf_path"), before
  ///         pinocchio reads the file, each ending " (in <path>)": "URDF
  ///         kinematic tree must give every link one parent; link '<l>' is
  ///         the child of links '<a>' and '<b>'"; "URDF kinematic tree must
  ///         not have a cycle; link '<l>' is its own ancestor"; "URDF kinematic tree must not be deeper than 256
  ///         joints; link '<l>' lies <d> joints below its root"; "URDF link
  ///         '<l>' inertial
  ///         <what> must be <rule>, got <value>" for a mass, inertia entry or
  ///         origin that is missing or no finite number ("a finite number",
  ///         "three finite numbers"), a mass that is negative ("non-negative"),
  ///         above the limit ("at most 1e+06 kg") or zero under a non-zero
  ///         inertia ("positive where the inertia is not zero"), and an
  ///         inertia that is not positive semi-definite, breaks the triangle
  ///         inequality or exceeds the limit (its principal moments given);
  ///         "URDF joint '<j>' axis must be three finite numbers that give a
  ///         direction, got <text>" for a revolute, continuous or prismatic
  ///         joint's axis of no direction ("nothing" for an <axis> without
  ///         xyz).
  /// @throws native::InvalidArgumentError (field "joint_angles") for an
  ///         `initial_angles` of the wrong length or with non-finite values.
  ///
  /// @param selection       the joints held still and the tool's link (see
  ///                        `JointSelection`); empty: the URDF as it is.
  /// @throws native::InvalidArgumentError (field "held_joints") for a held
  ///         joint that is not a movable joint of the URDF ("held joint
  ///         '<j>' is not a movable joint of the URDF"), a position that is
  ///         not finite or lies outside its limits ("held joint '<j>' at
  ///         <v> must lie within its limits [<lo>, <hi>]"), or one that
  ///         holds every joint; (field "tool_frame") for a tool that is not
  ///         a link of the URDF ("tool_frame '<l>' is not a link of the
  ///         URDF"). Each ends " (in <path>)".
  DynamicsModel(std::string urdf_path, std::optional<Eigen::VectorXd> initial_angles = std::nullopt,
                double tcp_payload = 0.0, const Eigen::Vector3d& tcp_payload_com = Eigen::Vector3d::Zero(),
                const JointSelection& selection = {});

  DynamicsModel(DynamicsModel&& other) noexcept;
  DynamicsModel& operator=(DynamicsModel&& other) noexcept;
  DynamicsModel(const DynamicsModel&) = delete;
  DynamicsModel& operator=(const DynamicsModel&) = delete;
  ~DynamicsModel();

  /// The absolute, lexically normalised path of the loaded file.
  const std::string& urdf_path() const;
  /// Number of public joints (the length of every joint vector).
  std::size_t joint_count() const;
  /// Public joint names, in joint-vector order.
  const std::vector<std::string>& joint_names() const;
  /// Link names, in the order of every per-link result.
  const std::vector<std::string>& link_names() const;
  /// Lower position limit per public joint (rad or m).
  const Eigen::VectorXd& lower_joint_limits() const;
  /// Upper position limit per public joint (rad or m).
  const Eigen::VectorXd& upper_joint_limits() const;
  /// The URDF's velocity limit per public joint (rad/s or m/s); +∞ where
  /// the URDF gives none, 0 or less.
  const Eigen::VectorXd& velocity_limits() const;
  /// The URDF's effort limit per public joint (N·m or N); +∞ likewise.
  const Eigen::VectorXd& effort_limits() const;
  /// The payload mass passed at construction, in kg.
  double tcp_payload_mass_kg() const;
  /// The payload centre of mass passed at construction, in m, TCP frame.
  const Eigen::Vector3d& tcp_payload_com_m() const;
  /// The joints held still and the tool's link the model was built with.
  const JointSelection& selection() const;

  /// The frame a query with an optional link name works on: the TCP without
  /// a name, else the link of exactly that name (joint names and other frames
  /// are not links).
  ///
  /// @throws native::Error code NotFound, field "link_name", for a name that
  ///         is not a link of this model.
  std::size_t ResolveLinkFrame(const std::optional<std::string>& link_name) const;

  /// Opaque; defined inside the library.
  struct Impl;

 private:
  friend class Dynamics;
  friend class DynamicsWorkspace;

  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::util
