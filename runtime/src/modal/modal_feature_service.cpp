#include "vantrel/control/runtime/modal_feature_service.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::control::runtime {
namespace {

// The network was trained on features computed with exactly these
// constants; another rounding of π would move every angle feature.
constexpr double kPi = 3.141592653589793;

double ToDegrees(double angle_rad) { return (180.0 * angle_rad) / kPi; }
double ToMillimetres(double length_m) { return length_m * 1000.0; }

// The gravity the gravity features are computed under: 9.81 m/s² along −z of
// the world (the URDF root frame), as the dynamics' own gravity query is
// documented with and as the Python binding of that query defaults to.
const Eigen::Vector3d kGravityWorldM_s2(0.0, 0.0, -9.81);

void ValidateRobotState(const RobotState& state, std::size_t num_joints) {
  if (static_cast<std::size_t>(state.joint_angles.size()) != num_joints) {
    throw native::InvalidShapeError("state joint_angles length mismatch", "state.joint_angles");
  }
  if (!state.joint_angles.allFinite()) {
    throw native::InvalidArgumentError("state joint_angles must be finite", "state.joint_angles");
  }
  if (state.tcp_position && (state.tcp_position->size() != 3 || !state.tcp_position->allFinite())) {
    throw native::InvalidShapeError("TCP position must have shape (3,) and be finite", "state.tcp_position");
  }
}

// `joint_angles` with its leading entries replaced by `base_angles`.
Eigen::VectorXd WithBaseAngles(const Eigen::VectorXd& joint_angles, const Eigen::VectorXd& base_angles) {
  if (base_angles.size() > joint_angles.size()) {
    throw native::InvalidShapeError("base_angles must not be longer than joint_angles", "base_angles");
  }
  Eigen::VectorXd moved = joint_angles;
  moved.head(base_angles.size()) = base_angles;
  return moved;
}

bool IsPrefixOfJointVector(const Eigen::VectorXd& angles, Eigen::Index joint_count) {
  return angles.size() > 0 && angles.size() <= joint_count && angles.allFinite();
}

// Where one network input takes its value from: a base angle (by index), one
// of the pose values, the session's payload, or a joint's entry (by index)
// of the mass-matrix diagonal or of the gravity torques.
struct FeatureSource {
  enum class Kind { kBaseAngle, kElevation, kDistance, kInertia, kPayload, kMassDiagonal, kGravity };
  Kind kind;
  Eigen::Index index = 0;
};

// How many entries each indexed family of features can draw on.
struct AvailableEntries {
  Eigen::Index base_angles = 0;
  Eigen::Index mass_diagonal = 0;
  Eigen::Index gravity_torques = 0;
};

// The joint index of `name` when it is `prefix`, a decimal joint index
// without leading zeros, `suffix`, as its digit run; empty for any other name.
std::optional<std::string_view> JointIndexDigits(std::string_view name, std::string_view prefix,
                                                 std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

// The source of the joint-space feature `name` with index `digits`, refused
// unless the index is below `available`. The digits are compared as text
// first, so that an index of any length is refused without overflow.
FeatureSource JointFeature(FeatureSource::Kind kind, std::string_view name, std::string_view digits,
                           Eigen::Index available, const char* refusal) {
  const std::string limit = std::to_string(available);
  if (digits.size() > limit.size() || (digits.size() == limit.size() && digits >= limit)) {
    throw native::InvalidShapeError(
        native::RefusalWithDetail(refusal, "a joint index below", limit, std::string(digits)), std::string(name));
  }
  return {kind, static_cast<Eigen::Index>(std::stoll(std::string(digits)))};
}

// The source of feature `name`; throws the refusals documented for
// RuntimeFeatureValue.
FeatureSource ResolveFeature(std::string_view name, const AvailableEntries& available) {
  if (const auto index = ModalFeatureService::BaseFeatureIndex(name)) {
    if (*index >= static_cast<std::size_t>(available.base_angles)) {
      throw native::InvalidShapeError("base-angle feature exceeds available angles", std::string(name));
    }
    return {FeatureSource::Kind::kBaseAngle, static_cast<Eigen::Index>(*index)};
  }
  if (name == "v_deg") return {FeatureSource::Kind::kElevation};
  if (name == "r_mm") return {FeatureSource::Kind::kDistance};
  if (name == "inertia") return {FeatureSource::Kind::kInertia};
  if (name == "payload_kg") return {FeatureSource::Kind::kPayload};
  if (const auto digits = JointIndexDigits(name, control::model::SHAPER_FEATURE_MASS_MATRIX_PREFIX,
                                           control::model::SHAPER_FEATURE_MASS_MATRIX_SUFFIX)) {
    return JointFeature(FeatureSource::Kind::kMassDiagonal, name, *digits, available.mass_diagonal,
                        "mass-matrix feature exceeds available joints");
  }
  if (const auto digits = JointIndexDigits(name, control::model::SHAPER_FEATURE_GRAVITY_PREFIX,
                                           control::model::SHAPER_FEATURE_GRAVITY_SUFFIX)) {
    return JointFeature(FeatureSource::Kind::kGravity, name, *digits, available.gravity_torques,
                        "gravity feature exceeds available joints");
  }
  throw native::InvalidArgumentError("unsupported shaper runtime feature", std::string(name));
}

// The sources of the first `count` names, in order.
std::vector<FeatureSource> ResolveFeatures(const std::vector<std::string>& names, Eigen::Index count,
                                           const AvailableEntries& available) {
  std::vector<FeatureSource> sources;
  sources.reserve(static_cast<std::size_t>(count));
  for (Eigen::Index i = 0; i < count; ++i) {
    sources.push_back(ResolveFeature(names[static_cast<std::size_t>(i)], available));
  }
  return sources;
}

bool NeedsGravity(const std::vector<FeatureSource>& sources) {
  return std::any_of(sources.begin(), sources.end(),
                     [](const FeatureSource& source) { return source.kind == FeatureSource::Kind::kGravity; });
}

// The values one state offers every axis alike.
struct StateValues {
  const Eigen::VectorXd& mass_diagonal;
  const Eigen::VectorXd& gravity_torques;
  double payload_kg;
};

double FeatureValue(const FeatureSource& source, const Eigen::VectorXd& base_angles, double v_deg, double r_mm,
                    double inertia, const StateValues& state) {
  switch (source.kind) {
    case FeatureSource::Kind::kBaseAngle:
      return base_angles[source.index];
    case FeatureSource::Kind::kElevation:
      return v_deg;
    case FeatureSource::Kind::kDistance:
      return r_mm;
    case FeatureSource::Kind::kPayload:
      return state.payload_kg;
    case FeatureSource::Kind::kMassDiagonal:
      return state.mass_diagonal[source.index];
    case FeatureSource::Kind::kGravity:
      return state.gravity_torques[source.index];
    case FeatureSource::Kind::kInertia:
      break;
  }
  return inertia;
}

}  // namespace

ModalFeatureService::ModalFeatureService(std::string model_directory, const control::model::ModelBundle& bundle,
                                         const util::Dynamics& dynamics, util::DynamicsWorkspace& workspace,
                                         std::size_t num_axes, std::size_t num_joints, double side_length_m,
                                         double base_height_m, Eigen::VectorXd train_base_angles_rad,
                                         std::optional<Eigen::VectorXd> feature_frame_translation_m)
    : model_directory_(std::move(model_directory)),
      schema_(&bundle.feature_schema()),
      dynamics_(&dynamics),
      workspace_(&workspace),
      num_axes_(num_axes),
      num_joints_(num_joints),
      side_length_m_(side_length_m),
      base_height_m_(base_height_m),
      feature_frame_translation_m_(std::move(feature_frame_translation_m)) {
  const bool legacy = schema_->is_legacy();
  if (legacy) {
    train_base_angles_rad_ = std::move(train_base_angles_rad);
  } else {
    const auto& reference = schema_->base_joint_reference_angles;
    train_base_angles_rad_ =
        Eigen::Map<const Eigen::VectorXd>(reference.data(), static_cast<Eigen::Index>(reference.size()));
  }

  if (num_axes_ == 0 || num_joints_ == 0 || num_joints_ < num_axes_) {
    throw native::InvalidArgumentError("num_axes and num_joints are inconsistent");
  }
  if (bundle.axis_count() < 0 || static_cast<std::size_t>(bundle.axis_count()) != num_axes_) {
    throw native::InvalidShapeError("model axis count must match num_axes", "num_axes");
  }
  if (dynamics.joint_count() != num_joints_) {
    throw native::InvalidShapeError("dynamics joint count must match num_joints", "num_joints");
  }
  const std::int64_t base_joints = schema_->base_joint_count;
  if (base_joints > 0 &&
      (static_cast<std::uint64_t>(base_joints) > num_joints_ || static_cast<std::uint64_t>(base_joints) > num_axes_)) {
    throw native::InvalidShapeError("model base_joint_count exceeds runtime dimensions");
  }
  if (!std::isfinite(side_length_m_) || !std::isfinite(base_height_m_)) {
    throw native::InvalidArgumentError("feature geometry must be finite");
  }
  if (!IsPrefixOfJointVector(train_base_angles_rad_, static_cast<Eigen::Index>(num_joints_))) {
    if (!legacy && train_base_angles_rad_.size() == 0) {
      // A bundle may legally declare features without base joints in an
      // order other than the legacy one; this service has no training pose
      // for it, and the caller gave no base angles that could be at fault.
      throw native::InvalidShapeError(
          "train_base_angles_rad must be a finite nonempty joint prefix: the model bundle's feature schema is "
          "not the legacy (v_deg, r_mm, inertia) schema and declares no base-joint reference angles "
          "(base_joint_count 0), so it has no training base pose",
          "bundle");
    }
    throw native::InvalidShapeError("train_base_angles_rad must be a finite nonempty joint prefix");
  }
  if (feature_frame_translation_m_ &&
      (feature_frame_translation_m_->size() != 3 || !feature_frame_translation_m_->allFinite())) {
    throw native::InvalidShapeError("feature_frame_translation_m must have shape (3,)");
  }
}

double ModalFeatureService::tcp_payload_mass_kg() const { return dynamics_->model().tcp_payload_mass_kg(); }

Eigen::VectorXd ModalFeatureService::ComputeForwardKinematics(const Eigen::VectorXd& joint_angles) {
  if (static_cast<std::size_t>(joint_angles.size()) != num_joints_) {
    throw native::InvalidShapeError("joint_angles length mismatch", "joint_angles");
  }
  return dynamics_->GetForwardKinematics(joint_angles, *workspace_).first;
}

Eigen::VectorXd ModalFeatureService::ComputeInertia(const Eigen::VectorXd& joint_angles) {
  return dynamics_->GetMassMatrix(joint_angles, *workspace_).diagonal();
}

std::pair<double, double> ModalFeatureService::CartesianToPolar(const Eigen::VectorXd& xyz) const {
  if (xyz.size() != 3) {
    throw native::InvalidShapeError(native::ShapeRefusal("xyz must have shape (3,)", "(3,)", {xyz.size()}), "xyz");
  }
  if (!xyz.allFinite()) throw native::InvalidShapeError("xyz must have shape (3,)", "xyz");
  const double horizontal = std::hypot(xyz[0], side_length_m_ - xyz[1]);
  const double height = xyz[2] - base_height_m_;
  return {std::atan2(height, horizontal), std::hypot(horizontal, height)};
}

Eigen::VectorXd ModalFeatureService::TransformToTrainingFrame(const Eigen::VectorXd& joint_angles,
                                                              const Eigen::VectorXd& position,
                                                              const Eigen::VectorXd& base_angles) {
  if (position.size() != 3) throw native::InvalidShapeError("position must have shape (3,)", "position");
  const Eigen::VectorXd moved_joints = WithBaseAngles(joint_angles, base_angles);
  const Eigen::VectorXd actual = ComputeForwardKinematics(joint_angles);
  const Eigen::VectorXd at_base = ComputeForwardKinematics(moved_joints);
  return at_base - actual + position;
}

std::tuple<double, double, Eigen::VectorXd> ModalFeatureService::ComputeNnInputs(
    const RobotState& state, const std::optional<Eigen::VectorXd>& train_base_angles_rad) {
  ValidateRobotState(state, num_joints_);
  Eigen::VectorXd inertia = ComputeInertia(state.joint_angles);
  const Eigen::VectorXd& base = train_base_angles_rad ? *train_base_angles_rad : train_base_angles_rad_;
  if (!IsPrefixOfJointVector(base, state.joint_angles.size())) {
    throw native::InvalidShapeError("train_base_angles_rad must be a finite joint prefix");
  }
  const auto [angle, radius] = PolarAtTrainingBase(state, base);
  return {angle, radius, std::move(inertia)};
}

std::pair<double, double> ModalFeatureService::PolarAtTrainingBase(const RobotState& state,
                                                                   const Eigen::VectorXd& base) {
  const Eigen::VectorXd& q = state.joint_angles;
  const Eigen::VectorXd moved_joints = WithBaseAngles(q, base);
  // Without a measurement the TCP is FK(q), the value the frame transform
  // subtracts, and a state already at the base angles needs no second pass:
  // the forward kinematics is deterministic, so reusing it changes no bit.
  const Eigen::VectorXd actual = ComputeForwardKinematics(q);
  const Eigen::VectorXd at_base = moved_joints == q ? actual : ComputeForwardKinematics(moved_joints);
  const Eigen::VectorXd& measured = state.tcp_position ? *state.tcp_position : actual;
  Eigen::VectorXd position = at_base - actual + measured;
  if (feature_frame_translation_m_) position += *feature_frame_translation_m_;
  return CartesianToPolar(position);
}

RobotState ModalFeatureService::ReferenceBaseState(const RobotState& state, const Eigen::VectorXd& base_angles) const {
  return RobotState{WithBaseAngles(state.joint_angles, base_angles), std::nullopt};
}

std::optional<std::size_t> ModalFeatureService::BaseFeatureIndex(std::string_view name) {
  const std::string_view prefix = control::model::SHAPER_FEATURE_BASE_PREFIX;
  const std::string_view suffix = control::model::SHAPER_FEATURE_BASE_SUFFIX;
  if (name.size() < prefix.size() + suffix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoull(std::string(digits)));
}

double ModalFeatureService::RuntimeFeatureValue(std::string_view name, const Eigen::VectorXd& base_angles,
                                                double v_deg, double r_mm, double inertia,
                                                const Eigen::VectorXd& mass_diagonal_kg_m2,
                                                const Eigen::VectorXd& gravity_torques_n_m) const {
  const AvailableEntries available{base_angles.size(), mass_diagonal_kg_m2.size(), gravity_torques_n_m.size()};
  return FeatureValue(ResolveFeature(name, available), base_angles, v_deg, r_mm, inertia,
                      {mass_diagonal_kg_m2, gravity_torques_n_m, tcp_payload_mass_kg()});
}

Eigen::VectorXd ModalFeatureService::ComputeGravityTorques(const Eigen::VectorXd& joint_angles) {
  return dynamics_->GetGravityTorque(joint_angles, *workspace_, kGravityWorldM_s2);
}

ModalFeatureTensor ModalFeatureService::Build(const std::vector<RobotState>& states) {
  ModalFeatureTensor tensor;
  tensor.reserve(states.size());
  const std::vector<double>& reference_angles = schema_->base_joint_reference_angles;
  if (schema_->base_joint_count < 0 ||
      static_cast<std::uint64_t>(schema_->base_joint_count) != reference_angles.size()) {
    throw native::InvalidShapeError("feature schema base reference count mismatch");
  }
  const Eigen::VectorXd reference =
      Eigen::Map<const Eigen::VectorXd>(reference_angles.data(), static_cast<Eigen::Index>(reference_angles.size()));
  const auto base_joints = static_cast<std::size_t>(schema_->base_joint_count);
  const auto rows = static_cast<Eigen::Index>(num_axes_);
  const auto columns = static_cast<Eigen::Index>(schema_->input_feature_count);
  const bool legacy = schema_->is_legacy();
  const Eigen::Index named_columns =
      std::min<Eigen::Index>(columns, static_cast<Eigen::Index>(schema_->feature_names.size()));

  // The sources of the named columns are the same for every state; they are
  // resolved at the first state, where a refused name has always been
  // reported.
  std::optional<std::vector<FeatureSource>> sources;
  // Gravity is queried only for a schema that has a gravity feature: every
  // other schema costs what it did before the family existed.
  bool needs_gravity = false;
  Eigen::VectorXd gravity_torques;
  // Read from the dynamics at every call: the owner may swap in a robot
  // with another payload between calls.
  const double payload_kg = tcp_payload_mass_kg();

  for (const RobotState& state : states) {
    ValidateRobotState(state, num_joints_);
    control::model::RowMajorMatrixXf features = control::model::RowMajorMatrixXf::Zero(rows, columns);
    // The configured base angles passed their prefix check at construction
    // against the joint count every valid state has.
    const Eigen::VectorXd inertia = ComputeInertia(state.joint_angles);
    const auto [angle, radius] = PolarAtTrainingBase(state, train_base_angles_rad_);
    if (inertia.size() < rows) throw native::InvalidShapeError("inertia count is smaller than model axis count");
    if (legacy) {
      const float legacy_values[2] = {static_cast<float>(ToDegrees(angle)), static_cast<float>(ToMillimetres(radius))};
      const Eigen::Index legacy_columns = std::min<Eigen::Index>(columns, 3);
      for (Eigen::Index a = 0; a < rows; ++a) {
        for (Eigen::Index i = 0; i < legacy_columns; ++i) {
          features(a, i) = i < 2 ? legacy_values[i] : static_cast<float>(inertia[a]);
        }
      }
    } else {
      // The reference state differs only in its base angles: its inertia
      // is never used, so only its pose is computed.
      const auto [reference_angle, reference_radius] =
          PolarAtTrainingBase(ReferenceBaseState(state, reference), train_base_angles_rad_);
      if (!sources) {
        // Both joint-space families have one entry per joint of the robot.
        sources = ResolveFeatures(schema_->feature_names, named_columns,
                                  {static_cast<Eigen::Index>(base_joints), inertia.size(), inertia.size()});
        needs_gravity = NeedsGravity(*sources);
      }
      // The mass-matrix features read the diagonal the inertia came from: one
      // mass matrix per state, whatever the schema asks of it.
      if (needs_gravity) gravity_torques = ComputeGravityTorques(state.joint_angles);
      const StateValues shared{inertia, gravity_torques, payload_kg};
      for (std::size_t a = 0; a < num_axes_; ++a) {
        const bool own_base = a < base_joints;
        // Base indices were resolved below base_joints, so the state's own
        // base angles are read from its joint vector in place.
        const Eigen::VectorXd& base = own_base ? state.joint_angles : reference;
        const double v = ToDegrees(own_base ? angle : reference_angle);
        const double r = ToMillimetres(own_base ? radius : reference_radius);
        const double axis_inertia = inertia[static_cast<Eigen::Index>(a)];
        for (Eigen::Index i = 0; i < named_columns; ++i) {
          features(static_cast<Eigen::Index>(a), i) =
              static_cast<float>(FeatureValue((*sources)[static_cast<std::size_t>(i)], base, v, r, axis_inertia,
                                              shared));
        }
      }
    }
    tensor.push_back(std::move(features));
  }
  return tensor;
}

}  // namespace vantrel::control::runtime
