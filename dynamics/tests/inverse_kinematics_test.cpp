/*
 * Checks Dynamics::GetInverseKinematics from the outside: targets are made by forward kinematics
 * at known joint vectors, the solver starts from a separate seed, and the returned joints and
 * report are compared with values recomputed here. One parameterised suite runs this round trip on
 * several robots, while a planar-arm fixture pins the edge cases: iteration budget, tolerance,
 * step limit, joint limits, named links and quaternion scale. A last suite spoils otherwise valid
 * arguments to fix both the error reported and the order of the checks. Poses are 7-vectors
 * throughout, position first and then the quaternion as x, y, z, w. A workspace has to come from
 * the same model object as the Dynamics that uses it.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using namespace vantrel::testing;

Eigen::VectorXd PoseOf(const Dynamics& dynamics, DynamicsWorkspace& ws, const Eigen::VectorXd& q,
                       const std::optional<std::string>& link = std::nullopt) {
  const RowMajorMatrixXd transform = dynamics.GetTransformationMatrix(q, ws, link);
  // Eigen selects its matrix-to-quaternion conversion by compile-time size, so the dynamic block
  // is first copied into a Matrix3d.
  const Eigen::Quaterniond rotation(Eigen::Matrix3d(transform.topLeftCorner(3, 3)));
  Eigen::VectorXd pose(7);
  // The scalar part goes last, which is the order the solver's target expects and not the w-first
  // order of Eigen's constructor.
  pose << transform.col(3).head<3>(), rotation.x(), rotation.y(), rotation.z(), rotation.w();
  return pose;
}

// The report, recomputed from the returned joint vector with Eigen's own
// angle-axis conversion.
void ExpectReportDescribes(const Dynamics& dynamics, DynamicsWorkspace& ws, const Eigen::VectorXd& target,
                           const Eigen::VectorXd& solution, const InverseKinematicsReport& report,
                           const std::optional<std::string>& link = std::nullopt) {
  const RowMajorMatrixXd reached = dynamics.GetTransformationMatrix(solution, ws, link);
  const Eigen::Vector3d position_error = target.head<3>() - reached.col(3).head<3>();
  // The constructor takes w first, hence index 6 before 3, 4 and 5.
  const Eigen::Quaterniond target_rotation(target[6], target[3], target[4], target[5]);
  // Target times the transpose of the reached rotation is the turn, in world axes, that would
  // carry the reached orientation onto the target. Swapping the factors or transposing the other
  // one would give a vector in another frame or of opposite sign.
  const Eigen::Matrix3d difference_matrix =
      target_rotation.normalized().toRotationMatrix() * reached.topLeftCorner(3, 3).transpose();
  const Eigen::AngleAxisd difference(difference_matrix);
  // Angle times axis packs the turn into one vector. With no rotation left the axis is arbitrary,
  // but the zero angle still makes the product zero.
  const Eigen::Vector3d rotation_error = difference.angle() * difference.axis();
  // The sizes are asserted first because the subtractions below need equal lengths. A failed
  // ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(report.position_error.size(), 3);
  ASSERT_EQ(report.rotation_error.size(), 3);
  EXPECT_LT((report.position_error - position_error).norm(), 1e-12);
  EXPECT_LT((report.rotation_error - rotation_error).norm(), 1e-9);
  // The magnitudes are held against the report's own vectors, so this checks that the report
  // agrees with itself, while the two checks above tie it to the real pose.
  EXPECT_DOUBLE_EQ(report.position_error_mag, report.position_error.norm());
  EXPECT_DOUBLE_EQ(report.rotation_error_mag, report.rotation_error.norm());
}

// One robot and solver setting for the round trip. The name becomes the test's suffix, so it must
// be unique and made of characters gtest accepts; an empty link asks for the model's default end
// frame.
struct RoundTripCase {
  std::string name;
  std::string urdf;
  double damping;
  std::optional<std::string> link;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Forward, then inverse from a seed some way off: the solve must reach the
// pose within the default tolerance and iteration budget.
TEST_P(RoundTrip, ReachesRandomReachablePoses) {
  const Dynamics dynamics(GetParam().urdf);
  DynamicsWorkspace ws(dynamics.model());
  const auto [lower, upper] = dynamics.joint_limits();
  // A tenth of each joint's range is kept free at both ends, so targets stay off the stops and the
  // shifted seed remains within the limits. For a joint with limits ±3 the margin is 0.6, targets
  // are drawn from ±2.4, and the seed moves by at most 0.3 * 0.6 = 0.18, reaching no further than
  // ±2.58.
  const Eigen::VectorXd margin = 0.1 * (upper - lower);
  // The fixed seed makes runs repeatable. The generator lives outside the loop, so each sample
  // continues the sequence and gets different offsets.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> offset(-0.3, 0.3);
  for (unsigned sample = 0; sample < 8; ++sample) {
    const Eigen::VectorXd reached = testing::RandomJointVector(lower + margin, upper - margin, 40 + sample);
    const Eigen::VectorXd target = PoseOf(dynamics, ws, reached, GetParam().link);
    Eigen::VectorXd seed = reached;
    for (Eigen::Index i = 0; i < seed.size(); ++i) seed[i] += offset(rng) * margin[i];

    // The limits are left to the model; iterations, tolerance and step limit are spelled out only
    // because damping and link come after them in the argument list.
    const auto [solution, report] = dynamics.GetInverseKinematics(target, seed, ws, std::nullopt, 200, 1e-8, 0.1,
                                                                  GetParam().damping, GetParam().link);
    EXPECT_TRUE(report.converged) << "sample " << sample << ": " << report.position_error_mag << " m, "
                                  << report.rotation_error_mag << " rad after " << report.num_iterations;
    // Strictly below the budget, so a solve that needs the very last iteration fails here even if
    // it converged.
    EXPECT_LT(report.num_iterations, 200u);
    // Tolerance applies to both errors taken together, metres and radians in one norm. Errors of
    // 6e-9 each give about 8.5e-9 and pass; 8e-9 each give about 1.13e-8 and fail, although either
    // alone is below 1e-8.
    EXPECT_LT(std::hypot(report.position_error_mag, report.rotation_error_mag), 1e-8);
    EXPECT_TRUE((solution.array() >= lower.array()).all() && (solution.array() <= upper.array()).all());
    ExpectReportDescribes(dynamics, ws, target, solution, report, GetParam().link);
  }
}

// The two Ur5 cases differ only in damping: zero turns the damped step into a plain pseudo-inverse
// step, so both forms are exercised on the same targets. The paths are evaluated while gtest
// registers the tests, before any test body runs.
INSTANTIATE_TEST_SUITE_P(
    Robots, RoundTrip,
    ::testing::Values(
        RoundTripCase{"PlanarArm", PlanarArm::UrdfPath(), 0.001, std::nullopt},
        RoundTripCase{"Ur5", testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), 0.001, std::nullopt},
        RoundTripCase{"Ur5PseudoInverse", testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), 0.0,
                      std::nullopt},
        // The hand: the Panda's TCP is its right finger, and a finger resting
        // on its stop slows the clamped iteration below the budget.
        RoundTripCase{"PandaHand", testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf"), 0.001,
                      "panda_hand"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

class PlanarArmIk : public ::testing::Test {
 protected:
  Eigen::VectorXd Target(const Eigen::Vector2d& q, const std::optional<std::string>& link = std::nullopt) {
    return PoseOf(dynamics_, ws_, q, link);
  }

  // Order matters: members are initialised as declared, and ws_ reads the model out of dynamics_.
  // Gtest builds a new fixture for each test, so no solver state carries over.
  Dynamics dynamics_{PlanarArm::UrdfPath()};
  DynamicsWorkspace ws_{dynamics_.model()};
};

TEST_F(PlanarArmIk, ReportsAnUnreachableTargetAsNotConverged) {
  Eigen::VectorXd far_away(7);
  // The target lies sqrt(3² + 0.5²), about 3.04 m, from the base axis, at the height of the arm's
  // plane and with identity orientation. With 1 m of reach at least 2.04 m must remain, which
  // clears the bound checked below.
  far_away << 3.0, 0.5, PlanarArm::base_height_m, 0.0, 0.0, 0.0, 1.0;
  const Eigen::VectorXd seed = Eigen::Vector2d(0.2, 0.3);
  const auto [solution, report] = dynamics_.GetInverseKinematics(far_away, seed, ws_, std::nullopt, 50);
  EXPECT_FALSE(report.converged);
  // A solve that cannot converge uses its whole budget; it does not stop early when progress
  // stalls.
  EXPECT_EQ(report.num_iterations, 50u);
  // The arm reaches 1 m at most: it stretches towards the target.
  EXPECT_GT(report.position_error_mag, 3.0 - 1.0 - 1e-6);
  // The report must describe the returned joints after a failed solve too.
  ExpectReportDescribes(dynamics_, ws_, far_away, solution, report);

  // Out of plane: reachable in x and y, never in z.
  Eigen::VectorXd lifted = Target(Eigen::Vector2d(0.5, 0.5));
  // Neither joint can change z, so once x, y and orientation match, the lift itself is the whole
  // remaining position error.
  lifted[2] += 0.2;
  const auto lifted_result = dynamics_.GetInverseKinematics(lifted, seed, ws_);
  EXPECT_FALSE(lifted_result.second.converged);
  EXPECT_NEAR(lifted_result.second.position_error_mag, 0.2, 1e-6);
}

TEST_F(PlanarArmIk, WithoutIterationsReturnsTheSeedAndItsErrorsEvenAtTheTarget) {
  const Eigen::VectorXd seed = Eigen::Vector2d(0.4, -0.6);
  const Eigen::VectorXd target = Target(Eigen::Vector2d(0.4, -0.6));
  // With a budget of zero no convergence is claimed, even though the error is already below
  // tolerance. The errors are still computed, and the seed comes back bit for bit because it lies
  // inside the limits.
  const auto [solution, report] = dynamics_.GetInverseKinematics(target, seed, ws_, std::nullopt, 0);
  EXPECT_EQ(solution, seed);
  EXPECT_FALSE(report.converged);
  EXPECT_EQ(report.num_iterations, 0u);
  EXPECT_LT(report.position_error_mag, 1e-12);

  const auto [elsewhere, elsewhere_report] =
      dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(1.0, 1.0)), seed, ws_, std::nullopt, 0);
  EXPECT_EQ(elsewhere, seed);
  // Away from the target the report must show the seed's real error, not a default of zero.
  EXPECT_GT(elsewhere_report.position_error_mag, 0.1);
}

TEST_F(PlanarArmIk, ASeedAtTheTargetConvergesWithoutAStep) {
  const Eigen::VectorXd seed = Eigen::Vector2d(-1.2, 0.9);
  // The counterpart to the zero-budget case: once iterations are allowed, the error is tested
  // before a step is taken. The count therefore stays 0 and the seed is returned unchanged.
  const auto [solution, report] = dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(-1.2, 0.9)), seed, ws_);
  EXPECT_TRUE(report.converged);
  EXPECT_EQ(report.num_iterations, 0u);
  EXPECT_EQ(solution, seed);
}

TEST_F(PlanarArmIk, ZeroToleranceNeverConverges) {
  // Zero is an accepted tolerance but is never counted as met, so all 30 iterations run although
  // the error falls below 1e-10.
  const auto [solution, report] = dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(0.5, 0.5)),
                                                                 Eigen::Vector2d(0.3, 0.3), ws_, std::nullopt, 30, 0.0);
  EXPECT_FALSE(report.converged);
  EXPECT_EQ(report.num_iterations, 30u);
  EXPECT_LT(report.position_error_mag, 1e-10);  // it got there all the same
}

TEST_F(PlanarArmIk, ZeroStepLimitOnlyClampsTheSeedIntoTheLimits) {
  const Eigen::VectorXd outside = Eigen::Vector2d(3.5, -0.2);  // the shoulder stops at ±3
  const auto [solution, report] =
      dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(0.5, 0.5)), outside, ws_, std::nullopt, 10, 1e-8, 0.0);
  // Clamping is not subject to the step limit: the shoulder moves from 3.5 to 3.0 with no step
  // allowed, and the elbow at -0.2 stays. Exact equality works because clamping assigns the limit
  // itself.
  EXPECT_EQ(solution, Eigen::Vector2d(3.0, -0.2));
  EXPECT_FALSE(report.converged);

  // With room to move, a seed outside the limits is accepted and the solve
  // stays inside them.
  const auto [moved, moved_report] =
      dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(2.8, 0.1)), outside, ws_);
  EXPECT_TRUE(moved_report.converged);
  EXPECT_LE(moved[0], 3.0);
}

TEST_F(PlanarArmIk, StepsNoFurtherThanTheStepLimit) {
  const Eigen::VectorXd seed = Eigen::Vector2d(0.0, 0.5);
  // One iteration towards a distant target, so the limit decides the step. It bounds the length of
  // the whole joint vector, not each joint: 0.05 in both joints would have length 0.0707 and fail.
  const auto [solution, report] = dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(1.5, -0.5)), seed, ws_,
                                                                 std::nullopt, 1, 1e-8, 0.05);
  EXPECT_NEAR((solution - seed).norm(), 0.05, 1e-12);
  EXPECT_EQ(report.num_iterations, 1u);
}

TEST_F(PlanarArmIk, HonoursGivenLimitsOverTheModelsOwn) {
  const std::pair<Eigen::VectorXd, Eigen::VectorXd> narrow{Eigen::Vector2d(-0.2, -0.2), Eigen::Vector2d(0.2, 0.2)};
  const auto [solution, report] = dynamics_.GetInverseKinematics(Target(Eigen::Vector2d(1.0, 1.0)),
                                                                 Eigen::Vector2d::Zero(), ws_, narrow);
  EXPECT_FALSE(report.converged);
  // Both joints want to reach 1.0 and end exactly on the given upper limit, far inside what the
  // model itself would allow the shoulder.
  EXPECT_EQ(solution, Eigen::Vector2d(0.2, 0.2));
}

TEST_F(PlanarArmIk, PlacesANamedLink) {
  // The origin of link2 is the elbow, so its position fixes the first joint, and its orientation,
  // 0.9 - 0.4 = 0.5, then fixes the second. Target, solve and report check must all name the same
  // link.
  const Eigen::VectorXd target = Target(Eigen::Vector2d(0.9, -0.4), "link2");
  const auto [solution, report] =
      dynamics_.GetInverseKinematics(target, Eigen::Vector2d(0.6, 0.0), ws_, std::nullopt, 200, 1e-8, 0.1, 0.001,
                                     "link2");
  EXPECT_TRUE(report.converged);
  ExpectReportDescribes(dynamics_, ws_, target, solution, report, "link2");
}

TEST_F(PlanarArmIk, TreatsEveryScaleAndSignOfTheQuaternionAlike) {
  Eigen::VectorXd target = Target(Eigen::Vector2d(0.7, 0.3));
  const Eigen::VectorXd seed = Eigen::Vector2d(0.2, 0.2);
  const auto reference = dynamics_.GetInverseKinematics(target, seed, ws_);
  for (const double scale : {-1.0, 3.5, -0.01}) {
    Eigen::VectorXd scaled = target;
    // Only the quaternion is scaled. A negative factor also flips its sign, which describes the
    // same rotation.
    scaled.tail<4>() *= scale;
    const auto result = dynamics_.GetInverseKinematics(scaled, seed, ws_);
    // From the same seed the iterations should follow the same path, so the joints themselves are
    // compared and not just the pose reached.
    EXPECT_TRUE(result.first.isApprox(reference.first, 1e-12)) << "scale " << scale;
    EXPECT_EQ(result.second.converged, reference.second.converged);
  }

  // (0, 0, 0, 2) is the identity: reachable with q1 + q2 = 0.
  Eigen::VectorXd identity(7);
  identity << PlanarArm::TcpPosition(Eigen::Vector2d(0.3, -0.3)), 0.0, 0.0, 0.0, 2.0;
  const auto [solution, report] = dynamics_.GetInverseKinematics(identity, seed, ws_);
  EXPECT_TRUE(report.converged);
  // The arm's orientation is the sum of its joint angles, so the pose tolerance of 1e-8 bounds
  // this sum directly.
  EXPECT_NEAR(solution[0] + solution[1], 0.0, 1e-8);
}

struct BadIkCall {
  std::string name;
  // The callback edits, in this order, target, seed, limits, tolerance, step limit, damping and
  // link, all of which arrive holding valid values.
  std::function<void(Eigen::VectorXd& target, Eigen::VectorXd& seed, std::pair<Eigen::VectorXd, Eigen::VectorXd>&,
                     double& tol, double& step_limit, double& damping, std::optional<std::string>& link)>
      spoil;
  ErrorCode code;
  std::string message;
  std::string field;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from PlanarArmIk.
class PlanarArmIkArguments : public PlanarArmIk, public ::testing::WithParamInterface<BadIkCall> {};

// Every argument check runs before the workspace check: the call below uses
// a workspace of another model, which would fail last.
TEST_P(PlanarArmIkArguments, AreRefusedBeforeTheWorkspaceCheck) {
  Eigen::VectorXd target = Target(Eigen::Vector2d(0.5, 0.5));
  Eigen::VectorXd seed = Eigen::Vector2d(0.1, 0.1);
  std::pair<Eigen::VectorXd, Eigen::VectorXd> limits{Eigen::Vector2d(-1.0, -1.0), Eigen::Vector2d(1.0, 1.0)};
  double tol = 1e-8;
  double step_limit = 0.1;
  double damping = 0.001;
  std::optional<std::string> link;
  GetParam().spoil(target, seed, limits, tol, step_limit, damping, link);

  // Built from the same URDF on purpose: a workspace is matched to the model object, not to its
  // contents, so an identical robot still counts as different.
  const Dynamics other(PlanarArm::UrdfPath());
  DynamicsWorkspace foreign(other.model());
  std::string message = GetParam().message;
  // The URDF path is known only at run time, so messages carry a six-character placeholder that is
  // filled in here; the others pass through unchanged.
  if (const std::size_t at = message.find("{path}"); at != std::string::npos) {
    message.replace(at, 6, dynamics_.model().urdf_path());
  }
  ExpectNativeError(
      [&] { dynamics_.GetInverseKinematics(target, seed, foreign, limits, 200, tol, step_limit, damping, link); },
      GetParam().code, message, GetParam().field);
}

const char* const kSettingsMessage = "IK tolerance, step_limit, and damping must be finite and nonnegative";
const char* const kLimitsMessage = "joint_limits must provide one finite ordered (lower, upper) pair per public joint";

// Several cases break two arguments at once, and the expected error shows which check comes first.
// ShortTarget also spoils the seed, SeedLength the tolerance, NegativeTolerance the quaternion,
// ZeroQuaternion the link and UnknownLink the limits. Together they fix the order: target shape,
// seed, settings, quaternion norm, link, limits, workspace. Keep the second fault when editing a
// case, or that link in the chain goes untested.
INSTANTIATE_TEST_SUITE_P(
    Checks, PlanarArmIkArguments,
    ::testing::Values(
        BadIkCall{"ShortTarget", [](auto& t, auto& s, auto&, auto&, auto&, auto&, auto&) { t.conservativeResize(6); s[0] = kNaN; },
                  ErrorCode::InvalidArgument, "Target position must be a finite shape (7,) vector", "target_pose"},
        BadIkCall{"NonFiniteTarget", [](auto& t, auto&, auto&, auto&, auto&, auto&, auto&) { t[1] = kInf; },
                  ErrorCode::InvalidArgument, "Target position must be a finite shape (7,) vector", "target_pose"},
        BadIkCall{"SeedLength", [](auto&, auto& s, auto&, auto& tol, auto&, auto&, auto&) { s.resize(3); s.setZero(); tol = -1; },
                  ErrorCode::InvalidArgument, "Expected 2 joint angles, received shape (3,)", "initial_angles"},
        BadIkCall{"NegativeTolerance", [](auto& t, auto&, auto&, auto& tol, auto&, auto&, auto&) { tol = -1e-9; t.tail(4).setZero(); },
                  ErrorCode::InvalidArgument, kSettingsMessage, "inverse_kinematics"},
        BadIkCall{"NaNStepLimit", [](auto&, auto&, auto&, auto&, auto& step, auto&, auto&) { step = kNaN; },
                  ErrorCode::InvalidArgument, kSettingsMessage, "inverse_kinematics"},
        BadIkCall{"InfiniteDamping", [](auto&, auto&, auto&, auto&, auto&, auto& damping, auto&) { damping = kInf; },
                  ErrorCode::InvalidArgument, kSettingsMessage, "inverse_kinematics"},
        BadIkCall{"ZeroQuaternion", [](auto& t, auto&, auto&, auto&, auto&, auto&, auto& link) { t.tail(4).setZero(); link = "nowhere"; },
                  ErrorCode::InvalidArgument, "target quaternion must have nonzero finite norm", "target_pose"},
        BadIkCall{"UnknownLink", [](auto&, auto&, auto& l, auto&, auto&, auto&, auto& link) { link = "elbow"; l.first[0] = 5; },
                  ErrorCode::NotFound, "URDF link 'elbow' not found in {path}", "link_name"},
        BadIkCall{"UnorderedLimits", [](auto&, auto&, auto& l, auto&, auto&, auto&, auto&) { l.first[1] = 1.5; },
                  ErrorCode::InvalidArgument, kLimitsMessage, "joint_limits"},
        BadIkCall{"ShortLimits", [](auto&, auto&, auto& l, auto&, auto&, auto&, auto&) { l.second.conservativeResize(1); },
                  ErrorCode::InvalidArgument, kLimitsMessage, "joint_limits"},
        BadIkCall{"NonFiniteLimits", [](auto&, auto&, auto& l, auto&, auto&, auto&, auto&) { l.second[0] = kInf; },
                  ErrorCode::InvalidArgument, kLimitsMessage, "joint_limits"},
        BadIkCall{"ForeignWorkspace", [](auto&, auto&, auto&, auto&, auto&, auto&, auto&) {},
                  ErrorCode::InvalidArgument, "DynamicsWorkspace belongs to a different DynamicsModel", "workspace"}),
    [](const ::testing::TestParamInfo<BadIkCall>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::util
