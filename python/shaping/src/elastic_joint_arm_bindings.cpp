// The top-level ElasticJointArm, its ElasticArmRun and ElasticArmTangentRun,
// registered with the dynamics in step 11: the arm is built on a Dynamics
// object.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "docs/elastic_arm_docs.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/elastic_arm_tangent.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::bindings {
namespace {

using native::RowMajorMatrixXd;
using util::DynamicsWorkspace;
using util::ElasticArmRun;
using util::ElasticArmTangentDirections;
using util::ElasticArmTangentRun;
using util::ElasticJointArm;

/// The native arm and the Python Dynamics it was built on, kept for the
/// `dynamics` property.
struct BoundElasticArm {
  ElasticJointArm arm;
  // This holds a strong reference, so the property returns the very object given to the
  // constructor. It is Python-owned, so nothing may copy or drop it while the lock is released;
  // RunOnArm's queries read only `arm`.
  py::object dynamics;
};

// The servo's defaults, where only its bandwidth is given: a PD loop damped
// as drives are tuned (an integral can make a lightly damped joint ring).
constexpr double kDefaultServoDampingRatio = 0.7;
constexpr double kDefaultServoIntegralRatio = 0.0;
// The smooth sign's velocity scale unless given, rad/s.
constexpr double kDefaultCoulombVelocityRadS = 1e-3;

// Puts the argument's name in the message and also in the error's own field: a soft zone ratio
// without a width gives "soft_zone_ratio needs soft_zone_width_rad". AddEffects relies on it not
// returning.
[[noreturn]] void RefuseAlone(const char* name, const char* needs) {
  throw native::InvalidArgumentError(std::string(name) + " needs " + needs, name);
}

// A joint vector given, or every joint at `value`.
Eigen::VectorXd VectorOr(py::handle values, const char* name, Eigen::Index n, double value) {
  // Only the default takes its length from `n`. A vector that was given keeps the length it came
  // with, and nothing here compares the two.
  return values.is_none() ? Eigen::VectorXd::Constant(n, value) : DynamicsVector(values, name);
}

// The effects the keyword arguments ask for; the arm checks their values.
struct EffectArguments {
  // These handles are borrowed from MakeArm's arguments, so the struct must not outlive that call.
  // MakeArm fills it by position and all nine members share one type, so a changed order here
  // would still compile and would swap arguments silently.
  py::handle servo_bandwidth_hz, servo_damping_ratio, rotor_inertia_kgm2, servo_integral_ratio;
  py::handle coulomb_nm, viscous_nms_rad, coulomb_velocity_rad_s;
  py::handle soft_zone_ratio, soft_zone_width_rad;
};

// Handles three independent groups: servo, friction and soft zone. A group nobody asked for is
// left unset in `joints`, and an argument that has meaning only beside another is refused when it
// comes alone, rather than ignored. `joints.stiffness_nm_rad` must be filled before the call,
// since the default rotor inertia is derived from it.
void AddEffects(const EffectArguments& e, Eigen::Index n, util::ElasticJoints& joints) {
  // The bandwidth alone switches the servo on; the other three servo arguments only refine it.
  if (!e.servo_bandwidth_hz.is_none()) {
    util::MotorServos servo;
    servo.bandwidth_hz = DynamicsVector(e.servo_bandwidth_hz, "servo_bandwidth_hz");
    servo.damping_ratio = VectorOr(e.servo_damping_ratio, "servo_damping_ratio", n, kDefaultServoDampingRatio);
    servo.integral_ratio = VectorOr(e.servo_integral_ratio, "servo_integral_ratio", n, kDefaultServoIntegralRatio);
    if (e.rotor_inertia_kgm2.is_none()) {
      // Sized by the bandwidths given, not by `n`, so the loop stays within both vectors whatever
      // length the caller passed.
      servo.rotor_inertia_kgm2.resize(servo.bandwidth_hz.size());
      for (Eigen::Index j = 0; j < servo.bandwidth_hz.size(); ++j) {
        // Refused by the arm, which names the field, unless both are whole.
        const bool sized = servo.bandwidth_hz.size() == n && joints.stiffness_nm_rad.size() == n;
        // Stiffness is indexed only when both vectors have `n` entries. With n = 6, six
        // stiffnesses and four bandwidths, `sized` is false and four entries of 1.0 are written,
        // which avoids deriving an inertia from mismatched vectors before the arm refuses them.
        servo.rotor_inertia_kgm2[j] =
            sized ? util::DefaultRotorInertia(joints.stiffness_nm_rad[j], servo.bandwidth_hz[j]) : 1.0;
      }
    } else {
      // A rotor inertia that was given replaces the derived one for all joints; there is no mixing
      // of given and derived entries.
      servo.rotor_inertia_kgm2 = DynamicsVector(e.rotor_inertia_kgm2, "rotor_inertia_kgm2");
    }
    joints.servo = std::move(servo);
  } else {
    // The pairs are tried in this order, so with several stray arguments the first one listed is
    // named. `std::pair` deduces `const char*` for the names, which gives the three pairs one
    // common type although the literals differ in length.
    for (const auto& [value, name] : {std::pair{e.servo_damping_ratio, "servo_damping_ratio"},
                                      std::pair{e.rotor_inertia_kgm2, "rotor_inertia_kgm2"},
                                      std::pair{e.servo_integral_ratio, "servo_integral_ratio"}}) {
      if (!value.is_none()) RefuseAlone(name, "servo_bandwidth_hz");
    }
  }
  // Either coefficient switches friction on, and the missing one becomes zero at each joint: with
  // only `coulomb_nm` given, `viscous_nms_rad` is `n` zeros.
  if (!e.coulomb_nm.is_none() || !e.viscous_nms_rad.is_none()) {
    util::LinkFriction friction;
    friction.coulomb_nm = VectorOr(e.coulomb_nm, "coulomb_nm", n, 0.0);
    friction.viscous_nms_rad = VectorOr(e.viscous_nms_rad, "viscous_nms_rad", n, 0.0);
    // This is a single number shared by all joints, unlike the two coefficient vectors above.
    friction.sign_velocity_rad_s =
        e.coulomb_velocity_rad_s.is_none()
            ? kDefaultCoulombVelocityRadS
            : NumberNamedFromObject(e.coulomb_velocity_rad_s, "coulomb_velocity_rad_s");
    joints.friction = std::move(friction);
  } else if (!e.coulomb_velocity_rad_s.is_none()) {
    // A velocity scale with neither coefficient would have no friction to act on.
    RefuseAlone("coulomb_velocity_rad_s", "coulomb_nm or viscous_nms_rad");
  }
  // The two None tests differ exactly when one of the pair was given without the other; both given
  // and both omitted pass on.
  if (e.soft_zone_ratio.is_none() != e.soft_zone_width_rad.is_none()) {
    // This call throws, so the next line is reached only when the ratio is the one that was given.
    if (e.soft_zone_ratio.is_none()) RefuseAlone("soft_zone_width_rad", "soft_zone_ratio");
    RefuseAlone("soft_zone_ratio", "soft_zone_width_rad");
  }
  // Testing the ratio is enough here, because the check above has already ensured that the width
  // came with it.
  if (!e.soft_zone_ratio.is_none()) {
    joints.soft_zone = util::SoftZone{DynamicsVector(e.soft_zone_ratio, "soft_zone_ratio"),
                                      DynamicsVector(e.soft_zone_width_rad, "soft_zone_width_rad")};
  }
}

// Converts each Python argument to native data, adds the effects that were asked for, and only
// then builds the arm. An argument refused on the way therefore leaves no half-made object behind.
std::unique_ptr<BoundElasticArm> MakeArm(py::object dynamics, py::handle stiffness, py::handle damping,
                                         py::handle hardening, py::handle servo_bandwidth_hz,
                                         py::handle servo_damping_ratio, py::handle rotor_inertia_kgm2,
                                         py::handle servo_integral_ratio, py::handle coulomb_nm,
                                         py::handle viscous_nms_rad, py::handle coulomb_velocity_rad_s,
                                         py::handle soft_zone_ratio, py::handle soft_zone_width_rad) {
  // The cast throws if the object cannot be read as the bound Dynamics type. The result is a
  // reference into that Python object, which the `dynamics` parameter keeps alive for the whole
  // function.
  const auto& rigid = dynamics.cast<const BoundDynamics&>();
  util::ElasticJoints joints{DynamicsVector(stiffness, "stiffness_nm_rad"), DynamicsVector(damping, "damping_nms_rad")};
  if (!hardening.is_none()) joints.hardening_rad2 = DynamicsVector(hardening, "hardening_rad2");
  // The joint count comes from the rigid arm, not from the stiffness vector, so defaults are sized
  // correctly even when a given vector has the wrong length.
  const auto n = static_cast<Eigen::Index>(static_cast<const util::Dynamics&>(rigid).joint_count());
  // The braces fill EffectArguments by position, so this order must match the order of its
  // members.
  AddEffects({servo_bandwidth_hz, servo_damping_ratio, rotor_inertia_kgm2, servo_integral_ratio, coulomb_nm,
              viscous_nms_rad, coulomb_velocity_rad_s, soft_zone_ratio, soft_zone_width_rad},
             n, joints);
  // `joints` is moved away here, so anything that changes it has to come earlier. Copying
  // `dynamics` into the struct takes the reference that outlasts this call.
  return std::make_unique<BoundElasticArm>(
      BoundElasticArm{ElasticJointArm(static_cast<const util::Dynamics&>(rigid), std::move(joints)), dynamics});
}

/// Runs `query(workspace)` with the lock released on a workspace made for
/// this call, as the Dynamics queries do.
template <typename Query>
auto RunOnArm(const BoundElasticArm& bound, Query&& query) {
  // With the lock released, two Python threads can be inside the same arm at once, and a workspace
  // for each call keeps their scratch data apart. It is declared before `release`, so on the way
  // out the lock is taken back first and the workspace is destroyed after.
  DynamicsWorkspace workspace(bound.arm.dynamics().model());
  py::gil_scoped_release release;
  // `query` runs without the lock and so must not touch a Python object. The `auto` return type
  // hands the result back by value, which lets callers turn it into arrays once the lock is held
  // again.
  return query(workspace);
}

// The sample time decides whether there is a mount at all: without it the result is empty, and the
// offset is read only when it is present.
std::optional<util::AccelerometerMount> Mount(py::handle accelerometer_sample_time_s,
                                               py::handle accelerometer_offset_m) {
  std::optional<util::AccelerometerMount> mount;
  if (!accelerometer_sample_time_s.is_none()) {
    // The offset starts at zero and stays there unless one was given.
    mount = util::AccelerometerMount{NumberNamedFromObject(accelerometer_sample_time_s, "accelerometer_sample_time_s"),
                                     Eigen::Vector3d::Zero()};
    if (!accelerometer_offset_m.is_none()) {
      mount->offset_m = DynamicsVector3(accelerometer_offset_m, "accelerometer_offset_m");
    }
  }
  return mount;
}

ElasticArmRun Simulate(const BoundElasticArm& bound, py::handle command, double sample_time_s, int steps_per_sample,
                       py::handle accelerometer_sample_time_s, py::handle accelerometer_offset_m) {
  // The command is held in a local matrix, and the mount is read next, before RunOnArm: the lambda
  // below runs without the lock and may use only native data.
  const RowMajorMatrixXd command_rad = CheckedMatrixFromObject(command, "command_rad must be two-dimensional", "command_rad");
  const std::optional<util::AccelerometerMount> mount = Mount(accelerometer_sample_time_s, accelerometer_offset_m);
  return RunOnArm(bound, [&](DynamicsWorkspace& ws) {
    return bound.arm.Simulate(command_rad, sample_time_s, steps_per_sample, mount, ws);
  });
}

// `k` counts from zero and appears only in the message. A bad third entry gives "body_inertias[2]
// must name a joint by its index", while the error's field stays "body_inertias".
[[noreturn]] void RefuseItem(const std::string& field, std::size_t k, const std::string& rule) {
  throw native::InvalidArgumentError(field + "[" + std::to_string(k) + "] " + rule, field);
}

// Item k of the argument `field` as a pair, each of its two parts as given.
std::pair<py::object, py::object> PairItem(py::handle item, const std::string& field, std::size_t k,
                                           const char* shape) {
  // Text is refused explicitly because a string is a sequence too: "ab" would otherwise split into
  // 'a' and 'b'. The length is asked for last, once the item is known to be a sequence.
  if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) || py::len(item) != 2) {
    RefuseItem(field, k, std::string("must be a pair ") + shape);
  }
  const auto pair = py::reinterpret_borrow<py::sequence>(item);
  // Both parts are returned as owning objects, so they stay valid independently of the item they
  // were taken from.
  return {pair[0], pair[1]};
}

// An int or anything that is one (a NumPy integer); not a bool, nor an index
// past what a joint vector's index holds.
Eigen::Index JointOf(py::handle value, const std::string& field, std::size_t k) {
  // Python's bool is a kind of int, so without this test True would pass as joint 1. A float such
  // as 2.0 has no index conversion and is refused as well.
  if (!py::isinstance<py::bool_>(value) && PyIndex_Check(value.ptr())) {
    // PyNumber_Index returns a new reference, or null with a Python error set, hence the steal and
    // the test that follows.
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (index) {
      const long long joint = PyLong_AsLongLong(index.ptr());
      // PyLong_AsLongLong returns -1 both for a real -1 and for a failure, so only the error
      // indicator tells them apart. A given -1 is therefore returned as it is, while 2**70
      // overflows and falls through to the refusal.
      if (!PyErr_Occurred()) return static_cast<Eigen::Index>(joint);
    }
    // The Python error must be cleared before the C++ exception is thrown, or it would stay
    // pending behind the refusal that replaces it.
    PyErr_Clear();
  }
  RefuseItem(field, k, "must name a joint by its index");
}

// The items of the argument `field`, which must be iterable.
py::iterator Items(py::handle values, const char* field) {
  // A string is iterable as well and would be read one character at a time. Other iterables pass,
  // a generator included, since each caller walks the items just once.
  if (!py::isinstance<py::iterable>(values) || py::isinstance<py::str>(values)) {
    throw native::InvalidArgumentError(std::string(field) + " must be a sequence", field);
  }
  return py::iter(values);
}

// Matches the exact, case-sensitive spelling. A value that is not a str is never cast; it matches
// none of the names and ends in the same refusal.
util::JointParameter ParameterOf(py::handle name, std::size_t k) {
  const std::string text = py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string();
  if (text == "stiffness") return util::JointParameter::kStiffness;
  if (text == "hardening") return util::JointParameter::kHardening;
  if (text == "damping") return util::JointParameter::kDamping;
  if (text == "coulomb") return util::JointParameter::kCoulomb;
  if (text == "viscous") return util::JointParameter::kViscous;
  if (text == "soft_ratio") return util::JointParameter::kSoftRatio;
  if (text == "soft_width") return util::JointParameter::kSoftWidth;
  if (text == "servo_bandwidth") return util::JointParameter::kServoBandwidth;
  // The repr shows the value as Python would print it: ("mass", 0) as the second item gives
  // "joint_parameters[1] names no parameter of a joint's law: 'mass'", followed by the accepted
  // names.
  RefuseItem("joint_parameters", k,
             "names no parameter of a joint's law: " + py::repr(name).cast<std::string>() +
                 " (stiffness, hardening or damping; with the arm's effects, coulomb, viscous, soft_ratio, "
                 "soft_width or servo_bandwidth)");
}

// The directions of `simulate_tangent` as Python states them; the native
// call checks what they name.
ElasticArmTangentDirections TangentDirections(py::handle joint_parameters, py::handle body_inertias,
                                              py::handle command_directions) {
  // The three lists are filled one after another, each in the order of its argument, and `k`
  // restarts at zero for each so that a refusal names the item's place in its own argument.
  ElasticArmTangentDirections directions;
  std::size_t k = 0;
  for (const py::handle item : Items(joint_parameters, "joint_parameters")) {
    const auto [name, joint] = PairItem(item, "joint_parameters", k, "(parameter, joint)");
    // Braced initialisers are evaluated left to right, so when both parts of a pair are bad, the
    // parameter name is the one reported.
    directions.joint_parameters.push_back({ParameterOf(name, k), JointOf(joint, "joint_parameters", k)});
    ++k;
  }
  k = 0;
  for (const py::handle item : Items(body_inertias, "body_inertias")) {
    // The items here are bare joint indices, not pairs, so they skip PairItem.
    directions.body_inertias.push_back(JointOf(item, "body_inertias", k++));
  }
  k = 0;
  for (const py::handle item : Items(command_directions, "command_directions")) {
    const auto [joint, signal] = PairItem(item, "command_directions", k, "(joint, signal_rad)");
    // The message is built for each item, so that a signal of the wrong shape is reported with its
    // position, as in "command_directions[0] signal_rad must be one-dimensional".
    const std::string message = "command_directions[" + std::to_string(k) + "] signal_rad must be one-dimensional";
    directions.command_directions.push_back({JointOf(joint, "command_directions", k),
                                             CheckedVectorFromObject(signal, message, "command_directions")});
    ++k;
  }
  return directions;
}

ElasticArmTangentRun SimulateTangent(const BoundElasticArm& bound, py::handle command, double sample_time_s,
                                     int steps_per_sample, py::handle accelerometer_sample_time_s,
                                     py::handle accelerometer_offset_m, py::handle joint_parameters,
                                     py::handle body_inertias, py::handle command_directions) {
  const RowMajorMatrixXd command_rad =
      CheckedMatrixFromObject(command, "command_rad must be two-dimensional", "command_rad");
  const std::optional<util::AccelerometerMount> mount = Mount(accelerometer_sample_time_s, accelerometer_offset_m);
  // Walking these arguments can run Python code, such as a generator's body, so it has to finish
  // before RunOnArm releases the lock. With the default empty tuples all three lists are empty.
  const ElasticArmTangentDirections directions =
      TangentDirections(joint_parameters, body_inertias, command_directions);
  return RunOnArm(bound, [&](DynamicsWorkspace& ws) {
    return util::SimulateTangent(bound.arm, command_rad, sample_time_s, steps_per_sample, mount, directions, ws);
  });
}

// A read-only view of one of a run's arrays, kept alive by the run.
template <typename Run, RowMajorMatrixXd Run::*field>
py::array_t<double> RunArray(py::handle run) {
  // The cast yields a reference to the run inside its Python object, not a copy, so the view
  // points at storage that the same object owns. The member is a template argument, which makes
  // each instantiation a plain function that can be registered as a getter.
  return ReadOnlyView(run.cast<const Run&>().*field, run);
}

void BindTangentRun(py::module_& module) {
  namespace doc = docs::elastic_arm;
  using Tangent = ElasticArmTangentRun;
  // No constructor is registered, so Python obtains these objects only from `simulate_tangent`.
  py::class_<Tangent>(module, "ElasticArmTangentRun", doc::kTangentRunClass, py::is_final())
      .def_property_readonly(
          "run",
          [](py::handle tangent) {
            // Returns a reference to the run stored inside the tangent result instead of copying
            // its matrices, and ties the tangent's lifetime to it. An array taken from that run
            // keeps the run alive, which in turn keeps the tangent alive.
            return py::cast(&tangent.cast<Tangent&>().run, py::return_value_policy::reference_internal, tangent);
          },
          doc::kTangentRunRun)
      .def_property_readonly("accelerometer_sensitivity", &RunArray<Tangent, &Tangent::accelerometer_sensitivity>,
                             doc::kAccelerometerSensitivity)
      .def_property_readonly("tool_position_sensitivity", &RunArray<Tangent, &Tangent::tool_position_sensitivity>,
                             doc::kToolPositionSensitivity)
      .def_property_readonly("link_angle_sensitivity", &RunArray<Tangent, &Tangent::link_angle_sensitivity>,
                             doc::kLinkAngleSensitivity)
      .def_property_readonly("motor_angle_sensitivity", &RunArray<Tangent, &Tangent::motor_angle_sensitivity>,
                             doc::kMotorAngleSensitivity)
      .def_property_readonly("tool_angular_velocity_rad_s", &RunArray<Tangent, &Tangent::tool_angular_velocity_rad_s>,
                             doc::kToolAngularVelocity)
      .def_property_readonly("tool_angular_acceleration_rad_s2",
                             &RunArray<Tangent, &Tangent::tool_angular_acceleration_rad_s2>,
                             doc::kToolAngularAcceleration);
}

void BindRun(py::module_& module) {
  namespace doc = docs::elastic_arm;
  using Run = ElasticArmRun;
  // There is no constructor here either: a run comes from `simulate` or from the `run` property of
  // a tangent result.
  py::class_<Run>(module, "ElasticArmRun", doc::kRunClass, py::is_final())
      .def_property_readonly("link_angles_rad", &RunArray<Run, &Run::link_angles_rad>, doc::kLinkAngles)
      .def_property_readonly("link_velocities_rad_s", &RunArray<Run, &Run::link_velocities_rad_s>,
                             doc::kLinkVelocities)
      .def_property_readonly("joint_torques_nm", &RunArray<Run, &Run::joint_torques_nm>, doc::kJointTorques)
      .def_property_readonly("tool_positions_m", &RunArray<Run, &Run::tool_positions_m>, doc::kToolPositions)
      .def_property_readonly("motor_angles_rad", &RunArray<Run, &Run::motor_angles_rad>, doc::kMotorAngles)
      .def_property_readonly("accelerometer_m_s2", &RunArray<Run, &Run::accelerometer_m_s2>, doc::kAccelerometer);
}

}  // namespace

void BindElasticJointArm(py::module_& module) {
  namespace doc = docs::elastic_arm;
  // The result types are registered before the class whose methods return them, so that pybind11
  // can write their Python names into the generated signatures.
  BindRun(module);
  BindTangentRun(module);
  // The effects are keyword-only, and None stands for "not given", so passing None explicitly is
  // the same as leaving the argument out. AddEffects relies on that to tell which effects are
  // wanted.
  py::class_<BoundElasticArm>(module, "ElasticJointArm", doc::kClass, py::is_final())
      .def(py::init(&MakeArm), py::arg("dynamics"), py::arg("stiffness_nm_rad"), py::arg("damping_nms_rad"),
           py::arg("hardening_rad2") = py::none(), py::kw_only(), py::arg("servo_bandwidth_hz") = py::none(),
           py::arg("servo_damping_ratio") = py::none(), py::arg("rotor_inertia_kgm2") = py::none(),
           py::arg("servo_integral_ratio") = py::none(), py::arg("coulomb_nm") = py::none(),
           py::arg("viscous_nms_rad") = py::none(), py::arg("coulomb_velocity_rad_s") = py::none(),
           py::arg("soft_zone_ratio") = py::none(), py::arg("soft_zone_width_rad") = py::none(), doc::kInit)
      .def_property_readonly(
          "dynamics", [](const BoundElasticArm& b) { return b.dynamics; }, doc::kDynamics)
      .def_property_readonly(
          "stiffness_nm_rad", [](const BoundElasticArm& b) { return CopyToArray(b.arm.joints().stiffness_nm_rad); },
          doc::kStiffness)
      .def_property_readonly(
          "damping_nms_rad", [](const BoundElasticArm& b) { return CopyToArray(b.arm.joints().damping_nms_rad); },
          doc::kDamping)
      .def_property_readonly(
          "hardening_rad2", [](const BoundElasticArm& b) { return CopyToArrayOrNone(b.arm.joints().hardening_rad2); },
          doc::kHardening)
      .def_property_readonly(
          "rotor_inertia_kgm2",
          [](const BoundElasticArm& b) -> py::object {
            // Without a servo there is no rotor inertia to report. With one, the value returned is
            // the one in use, which may have been derived by AddEffects rather than given.
            if (!b.arm.joints().servo) return py::none();
            return CopyToArray(b.arm.joints().servo->rotor_inertia_kgm2);
          },
          doc::kRotorInertia)
      .def(
          "static_equilibrium",
          [](const BoundElasticArm& b, py::handle command) {
            const Eigen::VectorXd command_rad = DynamicsVector(command, "command_rad");
            // The command is converted before the lock is released, and MoveToArray runs after
            // RunOnArm has returned, when the lock is held again and a NumPy array may be created.
            return MoveToArray(RunOnArm(b, [&](DynamicsWorkspace& ws) {
              return b.arm.StaticEquilibrium(command_rad, ws);
            }));
          },
          py::arg("command_rad"), doc::kStaticEquilibrium)
      .def(
          "linearised_mass_and_stiffness",
          [](const BoundElasticArm& b, py::handle command) {
            const Eigen::VectorXd command_rad = DynamicsVector(command, "command_rad");
            // The pair is bound by value and not as const, so that both matrices can be moved into
            // their arrays below.
            auto [mass, stiffness] =
                RunOnArm(b, [&](DynamicsWorkspace& ws) { return b.arm.LinearisedMassAndStiffness(command_rad, ws); });
            return py::make_tuple(MoveToArray(std::move(mass)), MoveToArray(std::move(stiffness)));
          },
          py::arg("command_rad"), doc::kLinearised)
      .def("simulate", &Simulate, py::arg("command_rad"), py::arg("sample_time_s"), py::arg("steps_per_sample") = 4,
           py::arg("accelerometer_sample_time_s") = py::none(), py::arg("accelerometer_offset_m") = py::none(),
           doc::kSimulate)
      .def("simulate_tangent", &SimulateTangent, py::arg("command_rad"), py::arg("sample_time_s"),
           py::arg("steps_per_sample") = 4, py::arg("accelerometer_sample_time_s") = py::none(),
           py::arg("accelerometer_offset_m") = py::none(), py::kw_only(), py::arg("joint_parameters") = py::tuple(),
           py::arg("body_inertias") = py::tuple(), py::arg("command_directions") = py::tuple(), doc::kSimulateTangent);
}

}  // namespace vantrel::bindings
