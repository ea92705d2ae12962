/*
 * Checks an identified arm model, settles which payload applies to it, and turns it into elastic
 * joints and rigid-body dynamics. Validation throws at the first broken rule, and the error
 * carries the name of the field. Loading reads the URDF once for the uncorrected bodies and once
 * with the payload, then overwrites the second load's inertias with corrected bodies. The payload
 * acts both on the joints' Coulomb friction and on the mass at the tool, so the two conversions
 * belong together at one payload value.
 */
#include "vantrel/util/arm_model.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <pinocchio/multibody/model.hpp>

#include "dynamics_workspace_impl.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::util {
namespace {

// The field goes into the error twice, in the text and as a member of its own, so that a catcher
// can map it to another name without parsing the message.
[[noreturn]] void Refuse(const std::string& field, const std::string& rule) {
  throw native::InvalidArgumentError(field + " " + rule, field);
}

// Seventeen significant digits tell any two doubles apart; callers pass "%g" where a shorter text
// reads better. The longest result has 24 characters and fits the buffer.
std::string Number(double value, const char* format = "%.17g") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The corrected body of pinocchio joint `joint`, in that joint's frame.
pinocchio::Inertia CorrectedBody(const ArmModel& arm, const pinocchio::Inertia& body, pinocchio::JointIndex joint) {
  // Joint 0 is pinocchio's fixed universe, so joint 1 takes entry 0 of the correction arrays. An
  // empty array means no correction of that kind.
  const Eigen::Index k = static_cast<Eigen::Index>(joint) - 1;
  const double mass_scale = arm.mass_scale.size() ? arm.mass_scale[k] : 1.0;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  if (arm.com_offset_m.size()) offset = arm.com_offset_m.row(k).transpose();
  Eigen::Vector3d root = Eigen::Vector3d::Ones();
  // The square roots are applied on both sides of the inertia matrix, which keeps it symmetric.
  // Each moment is multiplied by its own factor and each product by the geometric mean of two:
  // factors 4 and 9 scale Ixx by 4, Iyy by 9 and Ixy by 6.
  if (arm.inertia_scale.size()) root = arm.inertia_scale.row(k).transpose().cwiseSqrt();
  const Eigen::Matrix3d inertia = root.asDiagonal() * body.inertia().matrix() * root.asDiagonal();
  // The matrix is the inertia about the centre of mass, so neither the shifted centre nor the
  // scaled mass calls for a parallel-axis term here.
  return pinocchio::Inertia(body.mass() * mass_scale, body.lever() + offset, inertia);
}

void CheckBounds(const double* values, Eigen::Index count, const char* field) {
  const ArmModelBound& bound = ArmModelBoundOf(field);
  for (Eigen::Index i = 0; i < count; ++i) {
    // The condition is negated as a whole so that a NaN, which fails both comparisons, is refused
    // as well.
    if (!(values[i] >= bound.lowest && values[i] <= bound.highest)) {
      Refuse(field, "must lie in [" + Number(bound.lowest, "%g") + ", " + Number(bound.highest, "%g") + "]; got " +
                        Number(values[i], "%g"));
    }
  }
}

void CheckRows(const native::RowMajorMatrixXd& values, Eigen::Index joints, const char* field, bool positive) {
  // An empty matrix stands for a correction that was left out and passes; anything else needs one
  // row of three values per joint.
  if (values.size() == 0) return;
  if (values.rows() != joints || values.cols() != 3) {
    Refuse(field, "must have shape " + native::ShapeText({joints, 3}) + "; got " +
                      native::ShapeText({values.rows(), values.cols()}));
  }
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    const double value = values.data()[i];
    if (!std::isfinite(value) || (positive && value <= 0.0)) {
      Refuse(field, positive ? "must hold finite values > 0" : "must hold finite values");
    }
  }
  CheckBounds(values.data(), values.size(), field);
}

}  // namespace

// Takes a field's name or its key in the file; the first entry that matches wins. An unknown name
// throws std::out_of_range, not the InvalidArgumentError used for bad model values.
const ArmModelBound& ArmModelBoundOf(const std::string& field) {
  for (const ArmModelBound& bound : kArmModelBounds) {
    if (field == bound.field || field == bound.file_key) return bound;
  }
  throw std::out_of_range("no arm-model bound for " + field);
}

void ValidateArmModel(const ArmModel& model, std::size_t joint_count) {
  const auto n = static_cast<Eigen::Index>(joint_count);
  // Shape comes first, then finiteness and sign, then the table's bounds, so the message names the
  // most basic rule that a list breaks.
  auto check_joints = [n](const Eigen::VectorXd& values, const char* field, bool zero_allowed) {
    if (values.size() != n) {
      Refuse(field, "must have shape " + native::ShapeText({n}) + "; got " + native::ShapeText({values.size()}));
    }
    for (const double value : values) {
      if (!std::isfinite(value) || value < 0.0 || (value == 0.0 && !zero_allowed)) {
        Refuse(field, zero_allowed ? "must be finite and non-negative" : "must be finite and positive");
      }
    }
    CheckBounds(values.data(), values.size(), field);
  };
  check_joints(model.joints.stiffness_nm_rad, "stiffness_nm_rad", false);
  check_joints(model.joints.damping_nms_rad, "damping_nms_rad", true);
  if (model.joints.hardening_rad2) check_joints(*model.joints.hardening_rad2, "hardening_rad2", true);
  if (model.mass_scale.size()) check_joints(model.mass_scale, "mass_scale", false);
  if (const auto& servo = model.joints.servo) {
    check_joints(servo->bandwidth_hz, "servo_bandwidth_hz", false);
    check_joints(servo->damping_ratio, "servo_damping_ratio", false);
    check_joints(servo->rotor_inertia_kgm2, "rotor_inertia_kgm2", false);
    check_joints(servo->integral_ratio, "servo_integral_ratio", true);
  }
  if (const auto& friction = model.joints.friction) {
    check_joints(friction->coulomb_nm, "coulomb_nm", true);
    check_joints(friction->viscous_nms_rad, "viscous_nms_rad", true);
    if (!std::isfinite(friction->sign_velocity_rad_s)) Refuse("sign_velocity_rad_s", "must be finite");
    CheckBounds(&friction->sign_velocity_rad_s, 1, "sign_velocity_rad_s");
  }
  if (model.coulomb_nm_per_kg) {
    // The per-kilogram part is added to coulomb_nm in `ArmModelJoints`, so without friction it
    // would have nothing to act on.
    if (!model.joints.friction) Refuse("coulomb_nm_per_kg", "needs friction (coulomb_nm)");
    check_joints(*model.coulomb_nm_per_kg, "coulomb_nm_per_kg", true);
  }
  if (const auto& soft_zone = model.joints.soft_zone) {
    check_joints(soft_zone->ratio, "soft_zone_ratio", false);
    check_joints(soft_zone->width_rad, "soft_zone_width_rad", false);
  }
  CheckRows(model.com_offset_m, n, "com_offset_m", false);
  CheckRows(model.inertia_scale, n, "inertia_scale", true);
  if (!std::isfinite(model.added_mass_kg) || model.added_mass_kg < 0.0) {
    Refuse("added_mass_kg", "must be finite and non-negative");
  }
  CheckBounds(&model.added_mass_kg, 1, "added_mass_kg");
  if (!model.added_mass_offset_m.allFinite()) Refuse("added_mass_offset_m", "must be finite");
  CheckBounds(model.added_mass_offset_m.data(), 3, "added_mass_offset_m");
  if (model.payload_range_kg) {
    const auto [lower, upper] = *model.payload_range_kg;
    // Equal limits are allowed, as for a model identified at one payload: [2, 2] passes and [3, 2]
    // is refused.
    if (!std::isfinite(lower) || !std::isfinite(upper) || !(0.0 <= lower && lower <= upper)) {
      Refuse("payload_range_kg", "must be [lower, upper] with 0 <= lower <= upper; got [" + Number(lower) + ", " +
                                     Number(upper) + "]");
    }
    // The lower limit lies between 0 and the upper one by now, so only the upper is held to the
    // table.
    CheckBounds(&upper, 1, "payload_range_kg");
  }
  if (model.default_payload_kg) {
    const double payload = *model.default_payload_kg;
    if (!std::isfinite(payload) || payload < 0.0) Refuse("default_payload_kg", "must be finite and non-negative");
    CheckBounds(&payload, 1, "default_payload_kg");
    if (model.payload_range_kg &&
        (payload < model.payload_range_kg->first || payload > model.payload_range_kg->second)) {
      Refuse("default_payload_kg", "must lie within payload_range_kg [" + Number(model.payload_range_kg->first, "%g") +
                                       ", " + Number(model.payload_range_kg->second, "%g") + "]; got " +
                                       Number(payload, "%g"));
    }
  }
}

const char* PayloadSourceName(PayloadSource source) {
  return source == PayloadSource::ARM_MODEL_FILE ? "arm_model_file" : "argument";
}

// A payload given by the caller wins over the model's default, and with neither the call is
// refused rather than assuming 0 kg. Whichever source it came from, the value then passes the same
// range check. `model_source` only words the message.
ResolvedPayload ResolveArmModelPayload(const ArmModel& model, std::optional<double> payload_kg,
                                       const std::string& model_source, const std::string& field) {
  ResolvedPayload resolved;
  if (payload_kg) {
    resolved.kg = *payload_kg;
  } else if (model.default_payload_kg) {
    resolved = {*model.default_payload_kg, PayloadSource::ARM_MODEL_FILE};
  } else {
    throw native::InvalidArgumentError(
        field + " must be given: " + model_source +
            " states no default_payload_kg, and a payload left out is not 0 kg (the payload changes the arm's "
            "modes and the torque every command needs)",
        field);
  }
  CheckArmModelPayload(model, resolved.kg, field);
  return resolved;
}

// Both limits are inclusive: with a range of [0, 3] a payload of 3 passes and 3.1 is refused. A
// model without a range takes any finite, non-negative payload.
void CheckArmModelPayload(const ArmModel& model, double payload_kg, const std::string& field) {
  if (!std::isfinite(payload_kg) || payload_kg < 0.0) Refuse(field, "must be finite and non-negative");
  if (!model.payload_range_kg) return;
  const auto [lower, upper] = *model.payload_range_kg;
  if (payload_kg < lower || payload_kg > upper) {
    char text[160];
    std::snprintf(text, sizeof text, " %g kg lies outside the payload range the arm model was identified for, [%g, %g] kg",
                  payload_kg, lower, upper);
    throw native::InvalidArgumentError(field + text, field);
  }
}

ElasticJoints ArmModelJoints(const ArmModel& model, double payload_kg) {
  ElasticJoints joints = model.joints;
  // Friction grows linearly with the payload, joint by joint: 5 N·m with 0.8 N·m/kg at 2 kg
  // becomes 6.6 N·m. The sum goes into a copy, so calling this again with the same model does not
  // add it twice.
  if (model.coulomb_nm_per_kg && joints.friction) joints.friction->coulomb_nm += payload_kg * *model.coulomb_nm_per_kg;
  return joints;
}

Dynamics LoadArmModelDynamics(const ArmModel& model, double payload_kg, const Eigen::Vector3d& payload_com_m) {
  // Loaded first because validation needs the number of moving joints, and without a payload so
  // that its bodies are the bare links.
  const Dynamics urdf(model.urdf_path, std::nullopt, 0.0, Eigen::Vector3d::Zero(), model.selection);
  ValidateArmModel(model, urdf.joint_count());
  CheckArmModelPayload(model, payload_kg);
  // The URDF's own bodies, and a second load that carries the payload and
  // becomes the model's. A corrected body is written into the loaded model
  // rather than into a URDF: scaled moments of a rod-like link (a forearm)
  // can leave the triangle inequality that the URDF reader rightly asks of
  // a link, yet they are the identified model, and the dynamics need only a
  // positive mass matrix.
  Dynamics corrected(model.urdf_path, std::nullopt, payload_kg, payload_com_m, model.selection);
  DynamicsWorkspace urdf_workspace(urdf.model());
  DynamicsWorkspace corrected_workspace(corrected.model());
  const pinocchio::Model& bodies = urdf_workspace.CheckedImpl(urdf.model()).model->model;
  // Nobody else holds this model yet; its implementation object was never
  // created const, so it may still be written before it is shared.
  auto& impl = const_cast<DynamicsModel::Impl&>(*corrected_workspace.CheckedImpl(corrected.model()).model);
  const pinocchio::Frame& tool = impl.model.frames[impl.tcp_frame];
  // A tool the model names was found by the load; without one the added
  // mass sits on "tool0" alone, as models before the choice had it.
  if (model.added_mass_kg > 0.0 && !model.selection.tool_frame && !impl.model.existFrame("tool0", pinocchio::BODY)) {
    Refuse("added_mass_kg", "needs a link 'tool0' in the URDF to sit on");
  }
  for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(impl.model.njoints); ++joint) {
    // Starts from the bare link and not from the second load's body, which already includes the
    // payload: correcting that one would scale the payload along with the link.
    pinocchio::Inertia body = CorrectedBody(model, bodies.inertias[joint], joint);
    if (tool.parentJoint == joint) {
      for (const auto& [mass, offset] : {std::make_pair(model.added_mass_kg, model.added_mass_offset_m),
                                         std::make_pair(payload_kg, payload_com_m)}) {
        // Added after the correction, so the link's scales do not touch these point masses. The
        // tool's placement turns an offset along its axes into the joint's frame, and the sum
        // moves the common centre: a 2 kg link centred at 0 with 1 kg at 0.3 m becomes 3 kg
        // centred at 0.1 m.
        if (mass > 0.0) body += pinocchio::Inertia(mass, tool.placement.act(offset), Eigen::Matrix3d::Zero());
      }
    }
    impl.model.inertias[joint] = body;
  }
  // The inertias were written into the model that `corrected` itself holds, so the returned
  // dynamics carry them; the workspaces served only to reach the two models.
  return corrected;
}

}  // namespace vantrel::util
