#pragma once

// The model's state, visible only inside the library. Including this header
// brings in pinocchio's model type; the public headers never do.

#include <Eigen/Core>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <pinocchio/multibody/model.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/util/dynamics_model.h"

namespace vantrel::util {

/// One public joint: where its value sits in a pinocchio configuration.
struct PublicJoint {
  std::uint64_t joint_id = 0;  ///< pinocchio joint index, 1 … njoints − 1
  std::int64_t idx_q = 0;      ///< first entry in the pinocchio configuration
  std::int32_t nq = 1;         ///< 1, or 2 for a continuous joint (cos θ, sin θ)
  std::int32_t nv = 1;         ///< always 1
  std::string name;
  std::int32_t is_prismatic = 0;
};

struct DynamicsModel::Impl {
  /// Parsed from the URDF; only the payload merge changes it, during
  /// construction.
  pinocchio::Model model;
  std::string urdf_path;
  std::vector<PublicJoint> public_joints;
  std::vector<std::string> joint_names;
  /// Pinocchio frame index of every BODY frame, in frame order.
  std::vector<std::size_t> link_frames;
  std::vector<std::string> link_names;
  std::unordered_map<std::string, std::size_t> link_frame_map;
  /// Per public joint, the frame index of its child link.
  std::vector<std::size_t> joint_child_frames;
  std::size_t tcp_frame = 0;
  Eigen::VectorXd lower_joint_limits;
  Eigen::VectorXd upper_joint_limits;
  /// Per public joint, the URDF's velocity and effort limits; +∞ where it
  /// gives none (a missing, zero or negative value).
  Eigen::VectorXd velocity_limits;
  Eigen::VectorXd effort_limits;
  JointSelection selection;
  double tcp_payload_mass_kg = 0.0;
  Eigen::Vector3d tcp_payload_com_m = Eigen::Vector3d::Zero();
};

/// Writes the public joint vector `q` into the pinocchio `configuration`
/// (sized `model.model.nq`): the value itself for a one-entry joint,
/// (cos q, sin q) for a continuous one. Unchecked, and inline: integrators
/// and inverses call it at every sample, after checking `q` once.
inline void WritePinocchioConfiguration(const DynamicsModel::Impl& model,
                                        const Eigen::Ref<const Eigen::VectorXd>& q, Eigen::VectorXd& configuration) {
  for (std::size_t i = 0; i < model.public_joints.size(); ++i) {
    const PublicJoint& joint = model.public_joints[i];
    const double value = q[static_cast<Eigen::Index>(i)];
    if (joint.nq == 1) {
      configuration[joint.idx_q] = value;
    } else {
      configuration[joint.idx_q] = std::cos(value);
      configuration[joint.idx_q + 1] = std::sin(value);
    }
  }
}

}  // namespace vantrel::util
