// Features of the hand-written planar arm against its closed forms, and the
// service's refusals. The UR5 against pinocchio's Python bindings is in
// modal_feature_reference_test.cpp.

#include "vantrel/control/runtime/modal_feature_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modal_test_support.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using testing::ExpectedNativeError;
using testing::ExpectNativeError;
using testing::FeatureSpec;
using testing::FeatureSpecOf;
using testing::LoadedRobot;
using testing::PlanarArm;
using testing::WrittenBundle;
using native::ErrorCode;

// The two offsets are nonzero, unequal and of opposite sign, so a service that dropped one,
// swapped them or added instead of subtracting would miss the expected values below.
constexpr double kSideLengthM = 0.3;
constexpr double kBaseHeightM = -0.2;

// The feature geometry seen independently: the distance from the point
// (0, side, height) and the elevation as the arcsine of the height over it.
struct Polar {
  // Degrees and millimetres are the units of the v_deg and r_mm feature columns. ComputeNnInputs
  // and CartesianToPolar work in radians and metres, so tests of those convert before comparing.
  double v_deg;
  double r_mm;
};

// Takes metres and subtracts the geometry point first. For (4.0, 0.3, -3.2) the difference is (4,
// 0, -3), the distance 5, the elevation asin(-0.6), about -36.87 degrees, and the radius 5000 mm.
// A position exactly on the point would divide zero by zero and give NaN, so cases must stay away
// from it.
Polar ExpectedPolar(const Eigen::Vector3d& position) {
  const Eigen::Vector3d from_point = position - Eigen::Vector3d(0.0, kSideLengthM, kBaseHeightM);
  const double distance = from_point.norm();
  return {std::asin(from_point.z() / distance) * 180.0 / M_PI, distance * 1000.0};
}

// The TCP moved to where it would be with the leading joints at `base`.
Eigen::Vector3d PlanarTcpAtBase(const Eigen::Vector2d& q, const Eigen::VectorXd& base,
                                const std::optional<Eigen::Vector3d>& measured) {
  // Joints behind the prefix keep their values: q = (-1.2, 1.9) with base (0.5) gives (0.5, 1.9).
  // A base longer than two entries would write past this fixed-size vector, so callers pass one or
  // two.
  Eigen::Vector2d moved = q;
  for (Eigen::Index i = 0; i < base.size(); ++i) moved[i] = base[i];
  // The move is a difference of two closed-form positions added to the measured one, so the gap
  // between measurement and kinematics is carried over unrotated. Without a measurement the last
  // two terms cancel, up to rounding, and the closed form at the moved joints remains.
  return PlanarArm::TcpPosition(moved) - PlanarArm::TcpPosition(q) + measured.value_or(PlanarArm::TcpPosition(q));
}

// One base joint, the others in an order of their own, so that a feature
// written to the wrong column shows.
FeatureSpec PlanarJointAngleSpec() { return FeatureSpecOf({"j0_rad", "inertia", "r_mm", "v_deg"}, 1, {0.25}); }

// One robot state with the constructor settings it is evaluated under. Both parameterised tests
// below run over the same cases, but the joint-angle test ignores base_angles because its
// reference comes from the bundle.
struct PlanarCase {
  std::string name;
  Eigen::Vector2d q;
  // When absent, the TCP position is the one computed from q by forward kinematics.
  std::optional<Eigen::Vector3d> measured_tcp;
  Eigen::VectorXd base_angles;  // the constructor's training base angles
  // Added to the position after the move to the base angles and before the polar conversion. When
  // absent, nothing is added.
  std::optional<Eigen::Vector3d> translation;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// reported as a dump of the struct's bytes instead of its name.
void PrintTo(const PlanarCase& c, std::ostream* os) { *os << c.name; }

// The cases combine a computed or measured TCP with and without a translation. In the last one the
// base covers both joints and its first angle equals q[0], so the move there comes from the second
// joint alone, 0.2 to -0.3.
std::vector<PlanarCase> PlanarCases() {
  return {
      {"computed_tcp", {0.3, -0.7}, std::nullopt, Eigen::VectorXd::Constant(1, 0.0), std::nullopt},
      {"measured_tcp", {-1.2, 1.9}, Eigen::Vector3d(0.55, 0.42, 0.13), Eigen::VectorXd::Constant(1, 0.5), std::nullopt},
      {"translated", {2.4, 0.3}, std::nullopt, Eigen::VectorXd::Constant(1, -0.4), Eigen::Vector3d(0.01, -0.02, 0.03)},
      {"whole_joint_vector_as_base", {0.1, 0.2}, Eigen::Vector3d(-0.2, 0.7, 0.1), Eigen::Vector2d(0.1, -0.3),
       Eigen::Vector3d(0.0, 0.0, -0.05)},
  };
}

// Turns the case's fixed-size vectors into the service's argument types and owns the robot that
// the services in the tests are built on.
class PlanarFeatures : public ::testing::TestWithParam<PlanarCase> {
 protected:
  // The measured position is set only when the case has one. Leaving tcp_position empty is what
  // makes the service compute the TCP itself.
  RobotState State() const {
    const PlanarCase& c = GetParam();
    RobotState state{c.q, std::nullopt};
    if (c.measured_tcp) state.tcp_position = Eigen::VectorXd(*c.measured_tcp);
    return state;
  }

  // An absent translation must stay absent rather than become a zero vector, so that the cases
  // also cover the path without the argument.
  std::optional<Eigen::VectorXd> Translation() const {
    if (!GetParam().translation) return std::nullopt;
    return Eigen::VectorXd(*GetParam().translation);
  }

  // GoogleTest makes a new fixture for each test, so no dynamics or workspace contents pass from
  // one case to the next. As a member, the robot also outlives the service, which is a local of
  // the test body and refers to the dynamics.
  LoadedRobot robot_ = LoadedRobot::PlanarArm();
};

// Under the legacy schema the base angles come from the constructor, and every axis row gets the
// same v_deg and r_mm. The inertia column alone differs from row to row.
TEST_P(PlanarFeatures, LegacySchemaGivesPolarTcpAtTrainingBaseAndMassMatrixDiagonal) {
  const PlanarCase& c = GetParam();
  WrittenBundle written = WrittenBundle::Random(FeatureSpec::Legacy(), 2);
  ModalFeatureService service("bundle", *written.bundle, *robot_.dynamics, *robot_.workspace, 2, 2, kSideLengthM,
                              kBaseHeightM, c.base_angles, Translation());

  Eigen::Vector3d position = PlanarTcpAtBase(c.q, c.base_angles, c.measured_tcp);
  // The translation is applied after the move, so it is not turned with the base joints. Adding it
  // to the measured position beforehand gives the same sum, as the move is a pure offset.
  if (c.translation) position += *c.translation;
  const Polar expected = ExpectedPolar(position);
  // Inertia is taken at the state's own joints and not at the training base. The case whose base
  // replaces both joints is the one that moves the second joint as well.
  const Eigen::Vector2d inertia = PlanarArm::MassMatrix(c.q).diagonal();

  // Build returns one matrix per state, with a row per axis and a column per feature. The shape is
  // asserted before any element is read, because a wrong shape would otherwise be indexed out of
  // bounds.
  const ModalFeatureTensor tensor = service.Build({State()});
  ASSERT_EQ(tensor.size(), 1u);
  ASSERT_EQ(tensor[0].rows(), 2);
  ASSERT_EQ(tensor[0].cols(), 3);
  for (int a = 0; a < 2; ++a) {
    // The tensor holds single precision, so the double expectation is rounded to float first and
    // then compared within a few units in the last place.
    EXPECT_FLOAT_EQ(tensor[0](a, 0), static_cast<float>(expected.v_deg)) << "axis " << a;
    EXPECT_FLOAT_EQ(tensor[0](a, 1), static_cast<float>(expected.r_mm)) << "axis " << a;
    EXPECT_FLOAT_EQ(tensor[0](a, 2), static_cast<float>(inertia[a])) << "axis " << a;
  }

  // The same quantities in double precision, before rounding to float, which allows the much
  // tighter tolerances. No override is passed, so the constructor's base angles apply here too.
  const auto [angle_rad, radius_m, inertia_out] = service.ComputeNnInputs(State());
  EXPECT_NEAR(angle_rad * 180.0 / M_PI, expected.v_deg, 1e-10);
  EXPECT_NEAR(radius_m * 1000.0, expected.r_mm, 1e-9);
  EXPECT_TRUE(inertia_out.isApprox(inertia, 1e-12));
}

// With base_joint_count 1, row 0 lies below the count and carries the state's own j0 with the
// measured pose, while row 1 carries the reference angle 0.25 with the pose computed there. The
// expected columns follow the bundle's feature order, not the legacy one.
TEST_P(PlanarFeatures, JointAngleSchemaGivesActualBaseBelowBaseJointCountAndReferenceAbove) {
  const PlanarCase& c = GetParam();
  WrittenBundle written = WrittenBundle::Random(PlanarJointAngleSpec(), 2);
  // The constructor's base angles belong to the legacy path only.
  ModalFeatureService service("bundle", *written.bundle, *robot_.dynamics, *robot_.workspace, 2, 2, kSideLengthM,
                              kBaseHeightM, Eigen::VectorXd::Constant(2, 9.0), Translation());
  // The 9.0 passed to the constructor must leave no trace: the service reports the bundle's single
  // reference angle, with the length of the bundle's prefix and not of the argument.
  EXPECT_EQ(service.train_base_angles_rad(), Eigen::VectorXd::Constant(1, 0.25));

  const Eigen::VectorXd reference = Eigen::VectorXd::Constant(1, 0.25);
  // Both poses stand at base angle 0.25 and differ in the measurement. This one carries the gap
  // between measured TCP and kinematics, the other is pure kinematics. For the measured_tcp case
  // the two rows therefore differ in r_mm and v_deg, while without a measurement they agree.
  Eigen::Vector3d actual = PlanarTcpAtBase(c.q, reference, c.measured_tcp);
  Eigen::Vector3d at_reference = PlanarArm::TcpPosition(Eigen::Vector2d(0.25, c.q[1]));
  // Both poses take the translation, so it must not be tied to the presence of a measurement.
  if (c.translation) {
    actual += *c.translation;
    at_reference += *c.translation;
  }
  // Both rows use the inertia at the actual joints, even the reference row, whose pose features
  // belong to another base angle.
  const Eigen::Vector2d inertia = PlanarArm::MassMatrix(c.q).diagonal();
  // Rows: (j0_rad, inertia, r_mm, v_deg).
  const std::vector<std::vector<double>> expected = {
      {c.q[0], inertia[0], ExpectedPolar(actual).r_mm, ExpectedPolar(actual).v_deg},
      {0.25, inertia[1], ExpectedPolar(at_reference).r_mm, ExpectedPolar(at_reference).v_deg},
  };

  const ModalFeatureTensor tensor = service.Build({State()});
  ASSERT_EQ(tensor.size(), 1u);
  ASSERT_EQ(tensor[0].rows(), 2);
  ASSERT_EQ(tensor[0].cols(), 4);
  for (int a = 0; a < 2; ++a) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(tensor[0](a, i), static_cast<float>(expected[a][i])) << "axis " << a << " column " << i;
    }
  }
}

// The generator turns each case name into part of the test name, so names must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, PlanarFeatures, ::testing::ValuesIn(PlanarCases()),
                         [](const auto& info) { return info.param.name; });

// Each state gives its own matrix at the same index, and an empty list gives an empty tensor
// instead of a refusal.
TEST(ModalFeatureService, BuildKeepsStateOrderAndAcceptsNoStates) {
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpec::Legacy(), 2);
  ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, kSideLengthM,
                              kBaseHeightM, Eigen::VectorXd::Zero(1));
  EXPECT_TRUE(service.Build({}).empty());

  // The second joint angles differ from state to state. They survive the move to the training
  // base, so a mixed-up order can show in the pose features.
  const std::vector<Eigen::Vector2d> angles = {{0.0, 0.4}, {1.0, -2.0}, {-0.5, 1.1}};
  std::vector<RobotState> states;
  for (const auto& q : angles) states.push_back({q, std::nullopt});
  const ModalFeatureTensor tensor = service.Build(states);
  ASSERT_EQ(tensor.size(), angles.size());
  for (std::size_t s = 0; s < angles.size(); ++s) {
    EXPECT_FLOAT_EQ(tensor[s](1, 2), static_cast<float>(PlanarArm::MassMatrix(angles[s])(1, 1))) << s;
    // The training base is a single zero, so a state keeps its second angle only: (1.0, -2.0) is
    // expected at the pose of (0.0, -2.0).
    const Eigen::Vector3d position = PlanarArm::TcpPosition(Eigen::Vector2d(0.0, angles[s][1]));
    EXPECT_FLOAT_EQ(tensor[s](0, 1), static_cast<float>(ExpectedPolar(position).r_mm)) << s;
  }
}

TEST(ModalFeatureService, UnmeasuredStateGivesTheSamePoseFeaturesForActualAndReferenceRows) {
  // Both poses reduce to the forward kinematics at the reference base; only
  // the base-angle column tells the rows apart.
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpecOf({"j0_rad", "v_deg", "r_mm", "inertia"}, 1, {-0.75}), 2);
  ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, kSideLengthM,
                              kBaseHeightM, Eigen::VectorXd::Zero(1));
  // The state's first angle, 1.3, is far from the reference -0.75, so the first column shows which
  // row is which.
  const ModalFeatureTensor tensor = service.Build({{Eigen::Vector2d(1.3, -0.6), std::nullopt}});
  EXPECT_FLOAT_EQ(tensor[0](0, 0), 1.3f);
  EXPECT_FLOAT_EQ(tensor[0](1, 0), -0.75f);
  // The comparison allows a few units in the last place, since the two rows need not reach the
  // common pose by the same sums. Inertia is left out because it belongs to the axis and differs
  // between rows.
  EXPECT_FLOAT_EQ(tensor[0](0, 1), tensor[0](1, 1));
  EXPECT_FLOAT_EQ(tensor[0](0, 2), tensor[0](1, 2));
}

// A point mass at the TCP adds m·Jᵥᵀ·Jᵥ to the links' mass matrix: the
// inertia that a robot loaded with `payload_kg` must show.
Eigen::Vector2d PlanarInertiaWithPayload(const Eigen::Vector2d& q, double payload_kg) {
  // The top three rows are linear velocity. A point mass has no rotational inertia, so the angular
  // rows add nothing. Each diagonal entry grows by the payload times the squared length of its
  // column: 2.5 kg and a column of length 0.4 add 0.4. With payload 0 the links' own inertia
  // remains.
  const Eigen::Matrix<double, 3, 2> linear = PlanarArm::TcpJacobian(q).topRows<3>();
  return (PlanarArm::MassMatrix(q) + payload_kg * linear.transpose() * linear).diagonal();
}

TEST(ModalFeatureService, PayloadFeatureIsTheDynamicsPayloadForEveryAxisAndState) {
  // The owner assigns a reloaded robot to the dynamics object the service
  // refers to, as a session does when its payload changes; the service must
  // then read the new payload, not one it kept.
  util::Dynamics dynamics(PlanarArm::UrdfPath(), std::nullopt, 0.0);
  // The workspace is built from the model of the dynamics, so the two are replaced together in the
  // loop below.
  util::DynamicsWorkspace workspace(dynamics.model());
  WrittenBundle written = WrittenBundle::Random(FeatureSpecOf({"j0_rad", "payload_kg", "inertia"}, 1, {0.25}), 2);
  ModalFeatureService service("", *written.bundle, dynamics, workspace, 2, 2, kSideLengthM, kBaseHeightM,
                              Eigen::VectorXd::Zero(1));
  const std::vector<Eigen::Vector2d> angles = {{0.3, -0.7}, {-1.1, 2.0}};
  const std::vector<RobotState> states = {{angles[0], std::nullopt}, {angles[1], std::nullopt}};
  for (const double payload_kg : {0.0, 2.5}) {
    // Assignment replaces the contents but keeps the address, so the service's reference stays
    // valid. The first pass repeats the initial payload 0.0 and the second changes it to 2.5,
    // which a stored copy would miss.
    dynamics = util::Dynamics(PlanarArm::UrdfPath(), std::nullopt, payload_kg);
    workspace = util::DynamicsWorkspace(dynamics.model());
    EXPECT_EQ(service.tcp_payload_mass_kg(), payload_kg);
    // The other arguments, 0, 1, 2 and 3, are passed in by the caller. In the second pass none of
    // them equals 2.5, so returning one of them by mistake would fail.
    EXPECT_EQ(service.RuntimeFeatureValue("payload_kg", Eigen::VectorXd::Zero(1), 1.0, 2.0, 3.0), payload_kg);
    const ModalFeatureTensor tensor = service.Build(states);
    ASSERT_EQ(tensor.size(), states.size());
    for (std::size_t s = 0; s < states.size(); ++s) {
      const Eigen::Vector2d inertia = PlanarInertiaWithPayload(angles[s], payload_kg);
      for (int a = 0; a < 2; ++a) {
        // Exact comparison is right here, since 0.0 and 2.5 are both representable in float. The
        // inertia next to it is computed and gets a tolerance.
        EXPECT_EQ(tensor[s](a, 1), static_cast<float>(payload_kg)) << "state " << s << " axis " << a;
        EXPECT_FLOAT_EQ(tensor[s](a, 2), static_cast<float>(inertia[a])) << "state " << s << " axis " << a;
      }
    }
  }
}

// The result is a pair of elevation in radians and distance in metres. The inputs are built from
// the offsets, so what remains after subtraction is a simple triangle.
TEST(ModalFeatureService, CartesianToPolarMeasuresFromTheGeometryPoint) {
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpec::Legacy(), 2);
  const ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, kSideLengthM,
                                    kBaseHeightM, Eigen::VectorXd::Zero(1));
  // Straight above the point the horizontal distance is zero. The elevation must still come out as
  // a quarter turn instead of a failed division.
  const auto above = service.CartesianToPolar(Eigen::Vector3d(0.0, kSideLengthM, kBaseHeightM + 1.0));
  EXPECT_DOUBLE_EQ(above.first, M_PI / 2.0);
  EXPECT_DOUBLE_EQ(above.second, 1.0);
  // 3-4-5 below the point: elevation −atan(3/4)... here h = 4, dz = −3.
  const auto below = service.CartesianToPolar(Eigen::Vector3d(4.0, kSideLengthM, kBaseHeightM - 3.0));
  EXPECT_DOUBLE_EQ(below.first, -std::atan2(3.0, 4.0));
  EXPECT_DOUBLE_EQ(below.second, 5.0);
  // x carries no offset, y is measured from the side length.
  const auto sideways = service.CartesianToPolar(Eigen::Vector3d(-3.0, kSideLengthM + 4.0, kBaseHeightM));
  EXPECT_DOUBLE_EQ(sideways.first, 0.0);
  EXPECT_DOUBLE_EQ(sideways.second, 5.0);
}

TEST(ModalFeatureService, NetworkInputOverrideMayCoverTheWholeJointVector) {
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpec::Legacy(), 2);
  ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, kSideLengthM,
                              kBaseHeightM, Eigen::VectorXd::Zero(1));
  const Eigen::Vector2d q(0.7, 0.9);
  const Eigen::Vector2d base(-0.2, 0.4);
  // Two override angles replace both joints, so q drops out of the pose entirely and the
  // constructor's single base angle is not used. With no measured TCP the expected position is
  // simply the closed form at the override.
  const auto [angle, radius, inertia] = service.ComputeNnInputs({q, std::nullopt}, Eigen::VectorXd(base));
  const Polar expected = ExpectedPolar(PlanarArm::TcpPosition(base));
  EXPECT_NEAR(radius * 1000.0, expected.r_mm, 1e-9);
  EXPECT_NEAR(angle * 180.0 / M_PI, expected.v_deg, 1e-10);
}

// --- Base-angle feature names -------------------------------------------

struct BaseNameCase {
  std::string name;
  // Absent means that the name is not a base-angle feature, which is an ordinary answer and not an
  // error.
  std::optional<std::size_t> index;
};

void PrintTo(const BaseNameCase& c, std::ostream* os) { *os << c.name; }

class BaseFeatureNames : public ::testing::TestWithParam<BaseNameCase> {};

// The whole name must match, so a sign, a trailing space or a missing digit gives no index.
// Leading zeros are read as part of the number: j01_rad gives 1, the same as j1_rad.
TEST_P(BaseFeatureNames, IndexIsTheDigitRunBetweenPrefixAndSuffix) {
  EXPECT_EQ(ModalFeatureService::BaseFeatureIndex(GetParam().name), GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(Names, BaseFeatureNames,
                         ::testing::Values(BaseNameCase{"j0_rad", 0}, BaseNameCase{"j1_rad", 1},
                                           BaseNameCase{"j01_rad", 1}, BaseNameCase{"j12_rad", 12},
                                           BaseNameCase{"j18446744073709551615_rad", 18446744073709551615u},
                                           BaseNameCase{"j_rad", std::nullopt}, BaseNameCase{"J1_rad", std::nullopt},
                                           BaseNameCase{"j1_deg", std::nullopt}, BaseNameCase{"j+1_rad", std::nullopt},
                                           BaseNameCase{"j1_rad ", std::nullopt}, BaseNameCase{"jx_rad", std::nullopt},
                                           BaseNameCase{"v_deg", std::nullopt}));

// This name has the right form, so the answer is not an empty index. Its number is 2 to the power
// 64, one more than the largest value accepted above, and the conversion itself throws a standard
// exception, not one of the service's own errors.
TEST(ModalFeatureService, BaseIndexBeyondSixtyFourBitsIsAConversionError) {
  EXPECT_THROW(ModalFeatureService::BaseFeatureIndex("j18446744073709551616_rad"), std::out_of_range);
}

struct FeatureValueCase {
  std::string name;
  std::optional<double> value;  // absent: refused
  // Read only when value is absent, which is why the accepted cases leave it empty.
  ExpectedNativeError error;
};

void PrintTo(const FeatureValueCase& c, std::ostream* os) { *os << c.name; }

class FeatureValues : public ::testing::TestWithParam<FeatureValueCase> {};

// Pose features and inertia are handed in by the caller, so this checks the selection by name
// alone and the zero geometry of the service plays no part.
TEST_P(FeatureValues, NamesSelectTheirValueOrAreRefusedByName) {
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpec::Legacy(), 2);
  const ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, 0.0, 0.0,
                                    Eigen::VectorXd::Zero(1));
  // The two angles differ in sign, so an index that is off by one returns a visibly wrong value.
  const Eigen::Vector2d base(0.5, -0.5);
  const FeatureValueCase& c = GetParam();
  // Wrapped in a lambda so that the refusal is thrown inside the checking helper, not before it is
  // entered.
  const auto call = [&] { return service.RuntimeFeatureValue(c.name, base, 10.0, 20.0, 30.0); };
  if (c.value) {
    EXPECT_EQ(call(), *c.value);
  } else {
    ExpectNativeError(call, c.error);
  }
}

const ExpectedNativeError kUnsupported{ErrorCode::InvalidArgument, "unsupported shaper runtime feature", {}, {}};

// The refused name itself is reported as the error's field, so it is filled in per case, including
// the empty name.
FeatureValueCase Refused(const std::string& name) {
  ExpectedNativeError error = kUnsupported;
  error.field = name;
  return {name, std::nullopt, error};
}

// Names are case-sensitive and must match in full. j2_rad is well formed, but index 2 is not below
// the two angles given, so it is refused for its shape and not as an unsupported name. j01_rad
// selects index 1 and gives -0.5.
INSTANTIATE_TEST_SUITE_P(
    Names, FeatureValues,
    ::testing::Values(FeatureValueCase{"v_deg", 10.0, {}}, FeatureValueCase{"r_mm", 20.0, {}},
                      FeatureValueCase{"inertia", 30.0, {}}, FeatureValueCase{"j0_rad", 0.5, {}},
                      // The planar arm is loaded without a payload.
                      FeatureValueCase{"payload_kg", 0.0, {}}, Refused("Payload_kg"), Refused("payload"),
                      FeatureValueCase{"j01_rad", -0.5, {}},
                      FeatureValueCase{
                          "j2_rad",
                          std::nullopt,
                          {ErrorCode::InvalidShape, "base-angle feature exceeds available angles", "j2_rad", {}}},
                      Refused("j_rad"), Refused("J1_rad"), Refused("j1_deg"), Refused("j+1_rad"), Refused("V_deg"),
                      Refused("")));

// --- Refusals -------------------------------------------------------------

// Arguments of a construction over the planar arm, each case changing some.
struct ConstructionArguments {
  // The defaults form a construction that the tests above and below complete without refusal, so
  // whatever is refused stems from the case's own change.
  FeatureSpec features = FeatureSpec::Legacy();
  // Goes to the bundle, while num_axes goes to the service. Keeping them apart lets a case make
  // the two disagree.
  int bundle_axes = 2;
  std::size_t num_axes = 2;
  std::size_t num_joints = 2;
  double side_length_m = 0.0;
  double base_height_m = 0.0;
  Eigen::VectorXd base_angles = Eigen::VectorXd::Zero(1);
  std::optional<Eigen::VectorXd> translation;
};

struct ConstructionCase {
  std::string name;
  // Edits the defaults in place before the robot, the bundle and the service are built from them.
  std::function<void(ConstructionArguments&)> change;
  ExpectedNativeError error;
};

void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class ConstructionRefusals : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ConstructionRefusals, NameTheRuleBroken) {
  ConstructionArguments arguments;
  GetParam().change(arguments);
  LoadedRobot robot = LoadedRobot::PlanarArm();
  // The bundle is written outside the checked lambda, so an error from writing or loading it
  // cannot pass for a refusal by the service.
  WrittenBundle written = WrittenBundle::Random(arguments.features, arguments.bundle_axes);
  ExpectNativeError(
      [&] {
        ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, arguments.num_axes,
                                    arguments.num_joints, arguments.side_length_m, arguments.base_height_m,
                                    arguments.base_angles, arguments.translation);
      },
      GetParam().error);
}

const ExpectedNativeError kCounts{ErrorCode::InvalidArgument, "num_axes and num_joints are inconsistent", {}, {}};
const ExpectedNativeError kBaseAngles{ErrorCode::InvalidShape,
                                      "train_base_angles_rad must be a finite nonempty joint prefix",
                                      {},
                                      {}};
const ExpectedNativeError kGeometry{ErrorCode::InvalidArgument, "feature geometry must be finite", {}, {}};
const ExpectedNativeError kTranslation{
    ErrorCode::InvalidShape, "feature_frame_translation_m must have shape (3,)", {}, {}};

// The checks run in order, so a case must pass the earlier ones to reach its own. One axis with
// two joints is consistent and gets as far as the bundle, which has two axes. Three joints with
// two axes is also consistent and fails against the arm's two joints. Base angles may fill the
// joint vector but not exceed it, so three zeros are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionRefusals,
    ::testing::Values(
        ConstructionCase{"no_axes", [](auto& a) { a.num_axes = 0; }, kCounts},
        ConstructionCase{"no_joints", [](auto& a) { a.num_joints = 0; }, kCounts},
        ConstructionCase{"fewer_joints_than_axes", [](auto& a) { a.num_joints = 1; }, kCounts},
        ConstructionCase{"bundle_axes",
                         [](auto& a) { a.num_axes = 1; },
                         {ErrorCode::InvalidShape, "model axis count must match num_axes", "num_axes", {}}},
        ConstructionCase{"dynamics_joints",
                         [](auto& a) { a.num_joints = 3; },
                         {ErrorCode::InvalidShape, "dynamics joint count must match num_joints", "num_joints", {}}},
        ConstructionCase{"base_joints_beyond_axes",
                         [](auto& a) {
                           // Three base joints against two axes and two joints. The feature list
                           // is consistent in itself, so the bundle loads and the refusal comes
                           // from the service.
                           a.features = FeatureSpecOf({"j0_rad", "j1_rad", "j2_rad", "v_deg"}, 3, {0.0, 0.0, 0.0});
                         },
                         {ErrorCode::InvalidShape, "model base_joint_count exceeds runtime dimensions", {}, {}}},
        ConstructionCase{"side_length_nan", [](auto& a) { a.side_length_m = NAN; }, kGeometry},
        ConstructionCase{"base_height_infinite", [](auto& a) { a.base_height_m = -INFINITY; }, kGeometry},
        ConstructionCase{"legacy_base_angles_empty", [](auto& a) { a.base_angles = Eigen::VectorXd(0); }, kBaseAngles},
        ConstructionCase{"legacy_base_angles_too_long", [](auto& a) { a.base_angles = Eigen::VectorXd::Zero(3); },
                         kBaseAngles},
        ConstructionCase{"legacy_base_angles_nan", [](auto& a) { a.base_angles = Eigen::VectorXd::Constant(1, NAN); },
                         kBaseAngles},
        ConstructionCase{"translation_short", [](auto& a) { a.translation = Eigen::VectorXd::Zero(2); }, kTranslation},
        ConstructionCase{"translation_infinite",
                         [](auto& a) { a.translation = Eigen::Vector3d(0.0, INFINITY, 0.0); }, kTranslation},
        // The earliest rule broken is the one reported.
        ConstructionCase{"counts_before_geometry",
                         [](auto& a) {
                           // Both changes would be refused on their own. Reporting the counts
                           // fixes the order of the checks.
                           a.num_axes = 0;
                           a.side_length_m = NAN;
                         },
                         kCounts}),
    [](const auto& info) { return info.param.name; });

TEST(ModalFeatureService, SchemaWithoutBaseJointsThatIsNotLegacyIsRefusedWithItsReason) {
  // The bundle loads: features in another order without base joints are a
  // valid manifest. This service has no training base pose for them.
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpecOf({"r_mm", "v_deg", "inertia"}, 0, {}), 2);
  // Same three features as the legacy schema with the first two swapped, so order alone makes the
  // schema another one. The test would prove nothing if the bundle counted as legacy.
  ASSERT_FALSE(written.bundle->feature_schema().is_legacy());
  try {
    ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, 0.0, 0.0,
                                Eigen::VectorXd::Zero(1));
    FAIL() << "expected a refusal";
  } catch (const native::InvalidShapeError& error) {
    const std::string message = error.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The message opens with the general rule and then gives the reason particular to this bundle.
    EXPECT_EQ(message.rfind("train_base_angles_rad must be a finite nonempty joint prefix", 0), 0u) << message;
    EXPECT_NE(message.find("not the legacy (v_deg, r_mm, inertia) schema"), std::string::npos) << message;
    EXPECT_NE(message.find("base_joint_count 0"), std::string::npos) << message;
    // The base angles passed in are valid, so the field names the bundle as the cause.
    EXPECT_EQ(error.field, "bundle");
  }
}

struct CallCase {
  std::string name;
  // Takes the service by non-const reference, as Build and ComputeNnInputs are called on non-const
  // services throughout these tests.
  std::function<void(ModalFeatureService&)> call;
  ExpectedNativeError error;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallRefusals : public ::testing::TestWithParam<CallCase> {};

// The service is built outside the checked lambda, so an error in construction cannot be mistaken
// for the refusal of the call.
TEST_P(CallRefusals, NameTheArgument) {
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpec::Legacy(), 2);
  ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, 0.0, 0.0,
                              Eigen::VectorXd::Zero(1));
  ExpectNativeError([&] { GetParam().call(service); }, GetParam().error);
}

const ExpectedNativeError kStateLength{
    ErrorCode::InvalidShape, "state joint_angles length mismatch", "state.joint_angles", {}};
const ExpectedNativeError kStateFinite{
    ErrorCode::InvalidArgument, "state joint_angles must be finite", "state.joint_angles", {}};
const ExpectedNativeError kStateTcp{ErrorCode::InvalidShape, "TCP position must have shape (3,) and be finite",
                                    "state.tcp_position", {}};
// An override is checked like the constructor's base angles, and an empty one is refused too, but
// the text differs, so the two constants are not interchangeable.
const ExpectedNativeError kOverride{
    ErrorCode::InvalidShape, "train_base_angles_rad must be a finite joint prefix", {}, {}};

RobotState Planar(double q0, double q1) { return {Eigen::Vector2d(q0, q1), std::nullopt}; }

// In build_state_length the first state is valid and the second has three angles, so checking just
// the first state would not be enough. For overrides the limit is the joint count: two angles are
// accepted elsewhere in these tests, three are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallRefusals,
    ::testing::Values(
        CallCase{"build_state_length", [](auto& s) { s.Build({Planar(0, 0), {Eigen::Vector3d::Zero(), {}}}); },
                 kStateLength},
        CallCase{"build_state_nan", [](auto& s) { s.Build({Planar(0, NAN)}); }, kStateFinite},
        CallCase{"build_tcp_short",
                 [](auto& s) { s.Build({{Eigen::Vector2d::Zero(), Eigen::VectorXd(Eigen::Vector2d::Zero())}}); },
                 kStateTcp},
        CallCase{"build_tcp_infinite",
                 [](auto& s) {
                   // The vector has the right length, so this refusal rests on the infinite entry
                   // alone. Wrong length and non-finite values share one error for the TCP, unlike
                   // joint angles, which have one for each.
                   s.Build({{Eigen::Vector2d::Zero(), Eigen::VectorXd(Eigen::Vector3d(0, 0, INFINITY))}});
                 },
                 kStateTcp},
        CallCase{"inputs_state_length", [](auto& s) { s.ComputeNnInputs({Eigen::VectorXd::Zero(1), {}}); },
                 kStateLength},
        CallCase{"override_empty", [](auto& s) { s.ComputeNnInputs(Planar(0, 0), Eigen::VectorXd(0)); }, kOverride},
        CallCase{"override_longer_than_joints",
                 [](auto& s) { s.ComputeNnInputs(Planar(0, 0), Eigen::VectorXd(Eigen::Vector3d::Zero())); }, kOverride},
        CallCase{"override_nan",
                 [](auto& s) { s.ComputeNnInputs(Planar(0, 0), Eigen::VectorXd::Constant(1, NAN)); }, kOverride},
        CallCase{"forward_kinematics_length",
                 [](auto& s) { s.ComputeForwardKinematics(Eigen::VectorXd::Zero(3)); },
                 {ErrorCode::InvalidShape, "joint_angles length mismatch", "joint_angles", {}}},
        CallCase{"polar_length", [](auto& s) { s.CartesianToPolar(Eigen::VectorXd::Zero(2)); },
                 {ErrorCode::InvalidShape, "xyz must have shape (3,). Expected shape (3,); got (2,).", "xyz", {}}},
        CallCase{"polar_nan", [](auto& s) { s.CartesianToPolar(Eigen::Vector3d(NAN, 0, 0)); },
                 {ErrorCode::InvalidShape, "xyz must have shape (3,)", "xyz", {}}},
        CallCase{"training_frame_position_length",
                 [](auto& s) {
                   s.TransformToTrainingFrame(Eigen::Vector2d::Zero(), Eigen::VectorXd::Zero(2), Eigen::VectorXd::Zero(1));
                 },
                 {ErrorCode::InvalidShape, "position must have shape (3,)", "position", {}}},
        CallCase{"training_frame_base_too_long",
                 [](auto& s) {
                   // Joint angles and position are valid here, so the three base angles against
                   // two joints are the single rule broken.
                   s.TransformToTrainingFrame(Eigen::Vector2d::Zero(), Eigen::Vector3d::Zero(), Eigen::VectorXd::Zero(3));
                 },
                 {ErrorCode::InvalidShape, "base_angles must not be longer than joint_angles", "base_angles", {}}},
        CallCase{"reference_state_base_too_long",
                 [](auto& s) { s.ReferenceBaseState(Planar(0, 0), Eigen::VectorXd::Zero(3)); },
                 {ErrorCode::InvalidShape, "base_angles must not be longer than joint_angles", "base_angles", {}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::runtime
