#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <exception>
#include <filesystem>
#include <limits>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <pinocchio/spatial/inertia.hpp>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "dynamics_model_impl.h"
#include "joint_angle_checks.h"
#include "urdf_screening.h"
#include "vantrel/native/error.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

// A continuous joint wraps; ±2π leaves a full turn either way for callers
// that clamp into the limits.
constexpr double kContinuousJointLimitRad = 6.283185307179586;

std::string FormatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Structure refusals end with the file, as the screening's do: a caller
// loading several robots must know which one failed.
native::InvalidArgumentError UrdfError(const std::string& message, const std::string& path) {
  return native::InvalidArgumentError(message + " (in " + path + ")", "urdf_path");
}

native::Error ModelStateError(const std::string& message, const std::string& path) {
  return native::Error(native::ErrorCode::ModelState, message + " (in " + path + ")", "urdf_path");
}

std::string NormalisedUrdfPath(const std::string& given) {
  const native::Error not_found(native::ErrorCode::NotFound, "URDF file not found at " + given, "urdf_path");
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(given), error);
  if (error) throw not_found;
  const std::filesystem::path normalised = absolute.lexically_normal();
  const std::filesystem::file_status status = std::filesystem::status(normalised, error);
  if (error || !std::filesystem::is_regular_file(status)) throw not_found;
  return normalised.string();
}

pinocchio::Model ParseUrdf(const std::string& path) {
  pinocchio::Model parsed;
  try {
    // No root joint: the URDF root link is fixed to the world. Mimic tags are
    // ignored, so a mimicking joint is an ordinary independent joint.
    pinocchio::urdf::buildModel(path, parsed, /*verbose=*/false, /*mimic=*/false);
  } catch (const std::exception& error) {
    throw native::Error(native::ErrorCode::ModelState, "Failed to load URDF model at " + path, "urdf_path",
                        std::string(error.what()));
  }
  return parsed;
}

std::vector<PublicJoint> CollectPublicJoints(const pinocchio::Model& model, const std::string& path) {
  std::vector<PublicJoint> joints;
  std::unordered_set<std::string> seen;
  int covered_nv = 0;
  for (pinocchio::JointIndex id = 1; id < static_cast<pinocchio::JointIndex>(model.njoints); ++id) {
    const auto& joint = model.joints[id];
    const std::string& name = model.names[id];
    const std::string type = joint.shortname();
    // The planar model's name also starts with "JointModelP"; its nv of 3
    // refuses it below.
    bool prismatic = false;
    if (StartsWith(type, "JointModelP")) {
      prismatic = true;
    } else if (!StartsWith(type, "JointModelR")) {
      throw UrdfError("Only revolute and prismatic URDF joints are supported, got " + type + " for " + name, path);
    }
    if (joint.nv() != 1) {
      throw UrdfError("Only one-DOF URDF joints are supported, got nv=" + std::to_string(joint.nv()) + " for " + name,
                      path);
    }
    if (joint.nq() != 1 && joint.nq() != 2) {
      throw UrdfError("Unsupported Pinocchio joint configuration size nq=" + std::to_string(joint.nq()) + " for " +
                          name,
                      path);
    }
    if (prismatic && joint.nq() != 1) {
      throw UrdfError("Prismatic joint must use one configuration scalar for " + name, path);
    }
    if (!seen.insert(name).second) throw UrdfError("Duplicate public joint name " + name, path);
    joints.push_back(PublicJoint{id, joint.idx_q(), joint.nq(), joint.nv(), name, prismatic ? 1 : 0});
    covered_nv += joint.nv();
  }
  if (covered_nv != model.nv) {
    throw UrdfError("Public scalar joint mapping does not cover the Pinocchio velocity dimension", path);
  }
  return joints;
}

void CollectLinks(DynamicsModel::Impl& impl) {
  const pinocchio::Model& model = impl.model;
  for (std::size_t frame = 0; frame < model.frames.size(); ++frame) {
    if (model.frames[frame].type != pinocchio::BODY) continue;
    const std::string& name = model.frames[frame].name;
    if (!impl.link_frame_map.emplace(name, frame).second) {
      throw UrdfError("Duplicate URDF BODY frame name " + name, impl.urdf_path);
    }
    impl.link_frames.push_back(frame);
    impl.link_names.push_back(name);
  }
}

// The child link of a joint is the first BODY frame after its JOINT frame;
// fixed-joint, operational and sensor frames in between are skipped, and the
// next JOINT frame means the joint carries no link of its own.
std::size_t ChildLinkFrame(const pinocchio::Model& model, const PublicJoint& joint, const std::string& path) {
  if (!model.existFrame(joint.name, pinocchio::JOINT)) {
    throw ModelStateError("Could not find joint frame for " + joint.name, path);
  }
  const std::size_t joint_frame = model.getFrameId(joint.name, pinocchio::JOINT);
  for (std::size_t frame = joint_frame + 1; frame < model.frames.size(); ++frame) {
    const pinocchio::FrameType type = model.frames[frame].type;
    if (type == pinocchio::BODY) return frame;
    if (type == pinocchio::JOINT) break;
  }
  throw ModelStateError("Could not find child link frame for joint " + joint.name, path);
}

// Without a movable joint no query has anything to compute, and pinocchio's
// frame Jacobian of a model with no degree of freedom reads out of bounds: a
// "tool0" does not make such a model usable.
std::size_t SelectTcpFrame(const DynamicsModel::Impl& impl) {
  if (impl.joint_child_frames.empty()) {
    throw ModelStateError("Cannot select TCP frame without moving links", impl.urdf_path);
  }
  if (const auto& named = impl.selection.tool_frame) {
    const auto tool = impl.link_frame_map.find(*named);
    if (tool == impl.link_frame_map.end()) {
      throw native::InvalidArgumentError("tool_frame '" + *named + "' is not a link of the URDF (in " +
                                             impl.urdf_path + ")",
                                         "tool_frame");
    }
    return tool->second;
  }
  if (const auto tool = impl.link_frame_map.find("tool0"); tool != impl.link_frame_map.end()) return tool->second;
  return impl.joint_child_frames.back();
}

// The model with the held joints locked at their positions: pinocchio's
// reduced model, which merges each held joint's links into the body that
// carries them. The positions are checked against the URDF's limits first,
// as a joint held where it cannot be puts its links where they never are.
pinocchio::Model HoldJoints(const pinocchio::Model& model, const std::map<std::string, double>& held,
                            const std::string& path) {
  if (held.empty()) return model;
  const std::vector<PublicJoint> joints = CollectPublicJoints(model, path);
  if (held.size() >= joints.size()) {
    throw native::InvalidArgumentError("held joints must leave at least one joint to move (in " + path + ")",
                                       "held_joints");
  }
  Eigen::VectorXd reference = pinocchio::neutral(model);
  std::vector<pinocchio::JointIndex> locked;
  for (const auto& entry : held) {
    // Named, not bound: C++17 lambdas cannot capture a structured binding.
    const std::string& name = entry.first;
    const double position = entry.second;
    const auto joint = std::find_if(joints.begin(), joints.end(), [&](const PublicJoint& j) { return j.name == name; });
    if (joint == joints.end()) {
      throw native::InvalidArgumentError("held joint '" + name + "' is not a movable joint of the URDF (in " + path +
                                             ")",
                                         "held_joints");
    }
    const double lower = joint->nq == 1 ? model.lowerPositionLimit[joint->idx_q] : -kContinuousJointLimitRad;
    const double upper = joint->nq == 1 ? model.upperPositionLimit[joint->idx_q] : kContinuousJointLimitRad;
    if (!(std::isfinite(position) && position >= lower && position <= upper)) {
      throw native::InvalidArgumentError("held joint '" + name + "' at " + FormatNumber(position) +
                                             " must lie within its limits [" + FormatNumber(lower) + ", " +
                                             FormatNumber(upper) + "] (in " + path + ")",
                                         "held_joints");
    }
    if (joint->nq == 1) {
      reference[joint->idx_q] = position;
    } else {
      reference[joint->idx_q] = std::cos(position);
      reference[joint->idx_q + 1] = std::sin(position);
    }
    locked.push_back(joint->joint_id);
  }
  return pinocchio::buildReducedModel(model, locked, reference);
}

void CollectLimits(DynamicsModel::Impl& impl) {
  const auto n = static_cast<Eigen::Index>(impl.public_joints.size());
  impl.lower_joint_limits.resize(n);
  impl.upper_joint_limits.resize(n);
  impl.velocity_limits.resize(n);
  impl.effort_limits.resize(n);
  // A URDF may leave a rate or an effort out (a continuous joint often
  // does), and some write 0 for "none": no limit, not a joint that may not
  // move.
  const auto stated = [](double value) {
    return std::isfinite(value) && value > 0.0 ? value : std::numeric_limits<double>::infinity();
  };
  for (Eigen::Index i = 0; i < n; ++i) {
    const PublicJoint& joint = impl.public_joints[static_cast<std::size_t>(i)];
    const int idx_v = impl.model.joints[joint.joint_id].idx_v();
    impl.velocity_limits[i] = stated(impl.model.velocityLimit[idx_v]);
    impl.effort_limits[i] = stated(impl.model.effortLimit[idx_v]);
    if (joint.nq == 1) {
      impl.lower_joint_limits[i] = impl.model.lowerPositionLimit[joint.idx_q];
      impl.upper_joint_limits[i] = impl.model.upperPositionLimit[joint.idx_q];
    } else {
      impl.lower_joint_limits[i] = -kContinuousJointLimitRad;
      impl.upper_joint_limits[i] = kContinuousJointLimitRad;
    }
  }
  if (!impl.lower_joint_limits.allFinite() || !impl.upper_joint_limits.allFinite() ||
      (impl.lower_joint_limits.array() > impl.upper_joint_limits.array()).any()) {
    throw UrdfError("URDF public joint limits must be finite and ordered", impl.urdf_path);
  }
}

// The payload rides on whatever body carries the TCP frame: the body of the
// frame's parent joint, at the frame's fixed placement on it. On a serial
// arm that is the last joint's body; on a tree (a tool on another branch or
// an earlier link, a gripper joint last) the last joint's body would be the
// wrong one.
void MergePayload(DynamicsModel::Impl& impl, double mass_kg, const Eigen::Vector3d& com_in_tcp_m) {
  if (mass_kg == 0.0) return;
  const pinocchio::Frame& tcp = impl.model.frames[impl.tcp_frame];
  if (tcp.parentJoint == 0) {
    throw native::InvalidArgumentError(
        "Cannot apply payload: TCP frame '" + tcp.name + "' is fixed to the world, not carried by a movable joint",
        "tcp_payload");
  }
  pinocchio::Inertia& body = impl.model.inertias[tcp.parentJoint];
  const double total_mass_kg = body.mass() + mass_kg;
  if (!std::isfinite(total_mass_kg) || !(total_mass_kg > 0.0)) {
    throw native::InvalidArgumentError("payload and terminal-link mass must have a positive finite sum", "tcp_payload");
  }
  const Eigen::Vector3d com_in_body_m = tcp.placement.act(com_in_tcp_m);
  // A point mass: no rotational inertia about its own centre of mass.
  body += pinocchio::Inertia(mass_kg, com_in_body_m, Eigen::Matrix3d::Zero());
}

// A joint whose motion moves no mass has a zero row in the mass matrix:
// every dynamics query of the model would divide by it. The payload counts,
// as it rides on the body that carries the TCP.
void RequireMovedMass(const DynamicsModel::Impl& impl) {
  const pinocchio::Model& model = impl.model;
  std::vector<double> carried_kg(static_cast<std::size_t>(model.njoints), 0.0);
  // Pinocchio numbers every joint after its parent: one backward pass sums
  // each subtree.
  for (auto id = static_cast<pinocchio::JointIndex>(model.njoints); id-- > 1;) {
    carried_kg[id] += model.inertias[id].mass();
    carried_kg[model.parents[id]] += carried_kg[id];
  }
  for (std::size_t i = 0; i < impl.public_joints.size(); ++i) {
    const PublicJoint& joint = impl.public_joints[i];
    if (carried_kg[joint.joint_id] > 0.0) continue;
    const std::string& link = model.frames[impl.joint_child_frames[i]].name;
    throw UrdfError("URDF joint '" + joint.name + "' moves no mass: its link '" + link +
                        "' and the links it carries have no inertial with a positive mass, so the mass matrix is "
                        "singular",
                    impl.urdf_path);
  }
}

}  // namespace

DynamicsModel::DynamicsModel(std::string urdf_path, std::optional<Eigen::VectorXd> initial_angles, double tcp_payload,
                             const Eigen::Vector3d& tcp_payload_com, const JointSelection& selection) {
  if (!std::isfinite(tcp_payload) || tcp_payload < 0.0) {
    throw native::InvalidArgumentError("tcp_payload must be a finite value greater than or equal to 0", "tcp_payload");
  }
  if (!tcp_payload_com.allFinite()) {
    throw native::InvalidArgumentError("tcp_payload_com must be a finite 3-vector", "tcp_payload_com");
  }
  const std::string given_path = std::move(urdf_path);

  auto impl = std::make_shared<Impl>();
  impl->urdf_path = NormalisedUrdfPath(given_path);
  detail::ScreenUrdf(impl->urdf_path);
  impl->tcp_payload_mass_kg = tcp_payload;
  impl->tcp_payload_com_m = tcp_payload_com;
  impl->model = HoldJoints(ParseUrdf(impl->urdf_path), selection.held_joints, impl->urdf_path);
  impl->selection = selection;

  impl->public_joints = CollectPublicJoints(impl->model, impl->urdf_path);
  for (const PublicJoint& joint : impl->public_joints) impl->joint_names.push_back(joint.name);
  CollectLinks(*impl);
  for (const PublicJoint& joint : impl->public_joints) {
    impl->joint_child_frames.push_back(ChildLinkFrame(impl->model, joint, impl->urdf_path));
  }
  impl->tcp_frame = SelectTcpFrame(*impl);
  CollectLimits(*impl);
  if (initial_angles) detail::ValidateJointAngles(*initial_angles, impl->public_joints.size(), "initial_angles");
  MergePayload(*impl, tcp_payload, tcp_payload_com);
  RequireMovedMass(*impl);

  impl_ = std::move(impl);
}

DynamicsModel::DynamicsModel(DynamicsModel&& other) noexcept = default;
DynamicsModel& DynamicsModel::operator=(DynamicsModel&& other) noexcept = default;
DynamicsModel::~DynamicsModel() = default;

const std::string& DynamicsModel::urdf_path() const { return impl_->urdf_path; }
std::size_t DynamicsModel::joint_count() const { return impl_->public_joints.size(); }
const std::vector<std::string>& DynamicsModel::joint_names() const { return impl_->joint_names; }
const std::vector<std::string>& DynamicsModel::link_names() const { return impl_->link_names; }
const Eigen::VectorXd& DynamicsModel::lower_joint_limits() const { return impl_->lower_joint_limits; }
const Eigen::VectorXd& DynamicsModel::upper_joint_limits() const { return impl_->upper_joint_limits; }
const Eigen::VectorXd& DynamicsModel::velocity_limits() const { return impl_->velocity_limits; }
const Eigen::VectorXd& DynamicsModel::effort_limits() const { return impl_->effort_limits; }
double DynamicsModel::tcp_payload_mass_kg() const { return impl_->tcp_payload_mass_kg; }
const Eigen::Vector3d& DynamicsModel::tcp_payload_com_m() const { return impl_->tcp_payload_com_m; }
const JointSelection& DynamicsModel::selection() const { return impl_->selection; }

std::size_t DynamicsModel::ResolveLinkFrame(const std::optional<std::string>& link_name) const {
  if (!link_name) return impl_->tcp_frame;
  const auto link = impl_->link_frame_map.find(*link_name);
  if (link == impl_->link_frame_map.end()) {
    throw native::Error(native::ErrorCode::NotFound, "URDF link '" + *link_name + "' not found in " + impl_->urdf_path,
                        "link_name");
  }
  return link->second;
}

}  // namespace vantrel::util
