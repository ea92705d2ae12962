/*
 * Checks how a URDF file becomes a DynamicsModel: which robots load, what the loaded model
 * reports, and which ones are refused with which error code, message and field. String helpers
 * build a small valid robot and swap one fragment of it; the text goes into a temporary directory
 * and is loaded from there, while other tests load the planar arm or the example robots. The
 * parameterised suites run one test body over a table of cases. Where poses matter, a Dynamics is
 * built and queried through a workspace made from its model. The fragments are matched as text, so
 * the helpers and the cases that replace parts of their output have to change together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using namespace vantrel::testing;

// Compared with EXPECT_EQ, without a tolerance, so this has to be the very double that the model
// uses for a full turn.
constexpr double kTwoPi = 6.283185307179586;

// An inertial that passes the checks tested below: positive mass, and equal moments that keep the
// triangle inequality, 0.1 <= 0.1 + 0.1. The same constant is inserted by the builders and
// searched for by the replacing helpers, so its text can change in one place.
const char* const kLinkWithMass =
    R"(<inertial><mass value="1"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial>)";

// A base link and one link `l1` hung on it by a joint of `type` named "j1".
std::string OneJointRobot(const std::string& type, const std::string& limit = "") {
  // With the default empty `limit` the joint has no limit element at all, which the floating,
  // planar and fixed cases use and the revolute case without limits depends on. The axis element
  // and the closing robot tag are search keys for other cases, so their spelling matters. The base
  // link has no inertial.
  return R"(<robot name="one_joint"><link name="base"/><link name="l1">)" + std::string(kLinkWithMass) +
         R"(</link><joint name="j1" type=")" + type +
         R"("><parent link="base"/><child link="l1"/><axis xyz="0 0 1"/>)" + limit + "</joint></robot>";
}

// Takes strings rather than numbers so that a case can put "nan" or "-inf" into the file exactly
// as written.
std::string Limit(const std::string& lower, const std::string& upper) {
  return R"(<limit lower=")" + lower + R"(" upper=")" + upper + R"(" effort="1" velocity="1"/>)";
}

// OneJointRobot("revolute") with `inertial` as the inertial of `l1`.
std::string WithInertial(const std::string& inertial) {
  // The search key is the whole inertial element, so the argument holds only what goes inside it.
  // An empty mass or inertia is expressed by leaving that element out of the argument. The limits
  // -1 and 1 are valid, which leaves the inertial as the only thing a case varies.
  return testing::ReplaceOnce(OneJointRobot("revolute", Limit("-1", "1")), kLinkWithMass,
                              "<inertial>" + inertial + "</inertial>");
}

// OneJointRobot("revolute") with `axis` (an <axis> element, or nothing) for
// its joint's.
std::string WithAxis(const std::string& axis) {
  // The fragment searched for has to equal the axis that OneJointRobot writes, character for
  // character.
  return testing::ReplaceOnce(OneJointRobot("revolute", Limit("-1", "1")), R"(<axis xyz="0 0 1"/>)", axis);
}

// The products of inertia are zero, so the three arguments are themselves the principal moments.
// That is why the expected messages can quote them directly, for example "0.01, 0.01, 0.1".
std::string Inertia(const std::string& ixx, const std::string& iyy, const std::string& izz) {
  return R"(<inertia ixx=")" + ixx + R"(" ixy="0" ixz="0" iyy=")" + iyy + R"(" iyz="0" izz=")" + izz + R"("/>)";
}

// A serial chain of `joints` revolute joints j1 … jn carrying links l1 … ln
// of 1 kg below the root l0.
std::string Chain(int joints) {
  // The root has no inertial, which is accepted because no joint moves it. Chain(3) gives the four
  // links l0 to l3 and the three joints j1 to j3, and link number k lies k joints below the root.
  std::string urdf = R"(<robot name="chain"><link name="l0"/>)";
  // Counting starts at 1 so that joint i connects link i-1 to link i; i = 1 hangs l1 on the root.
  for (int i = 1; i <= joints; ++i) {
    const std::string parent = "l" + std::to_string(i - 1);
    const std::string child = "l" + std::to_string(i);
    // The parent and child elements are written next to each other with nothing between them,
    // because the TwoParents and Cycle cases replace the pair as one fragment. Each link gets a
    // mass and each joint gets limits, so a chain fails only for the shape under test.
    urdf += "<link name=\"" + child + "\">" + kLinkWithMass + "</link><joint name=\"j" + std::to_string(i) +
            "\" type=\"revolute\"><parent link=\"" +
            parent + "\"/><child link=\"" + child + "\"/><origin xyz=\"0 0 0.1\"/><axis xyz=\"0 0 1\"/>" +
            Limit("-1", "1") + "</joint>";
  }
  return urdf + "</robot>";
}

// Two joints go with four links, so link_names also covers links that add no movable joint. The
// payload is zero when none is given, and leaving out the link name resolves to the same frame as
// naming tool0.
TEST(DynamicsModel, LoadsThePlanarArmWithItsJointsLinksAndLimits) {
  const DynamicsModel model(PlanarArm::UrdfPath());
  EXPECT_EQ(model.joint_count(), 2u);
  EXPECT_EQ(model.joint_names(), (std::vector<std::string>{"shoulder", "elbow"}));
  EXPECT_EQ(model.link_names(), (std::vector<std::string>{"base_link", "link1", "link2", "tool0"}));
  EXPECT_EQ(model.lower_joint_limits(), Eigen::Vector2d(-3.0, -2.5));
  EXPECT_EQ(model.upper_joint_limits(), Eigen::Vector2d(3.0, 2.5));
  EXPECT_EQ(model.tcp_payload_mass_kg(), 0.0);
  EXPECT_EQ(model.tcp_payload_com_m(), Eigen::Vector3d::Zero());
  EXPECT_EQ(model.urdf_path(), PlanarArm::UrdfPath());
  EXPECT_EQ(model.ResolveLinkFrame(std::nullopt), model.ResolveLinkFrame("tool0"));
}

// The path is given a needless detour: into the fixture's directory, up again with "..", then down
// through "data". It resolves only while the fixture lives in a directory of that name.
TEST(DynamicsModel, StoresARelativePathAsAbsoluteAndNormalised) {
  const std::filesystem::path fixture(PlanarArm::UrdfPath());
  const std::filesystem::path relative =
      std::filesystem::relative(fixture.parent_path(), std::filesystem::current_path()) / ".." / "data" /
      fixture.filename();
  // A relative input is the premise of the test; with an absolute one the check for an absolute
  // result would prove nothing.
  ASSERT_TRUE(relative.is_relative());
  const DynamicsModel model(relative.string());
  const std::filesystem::path stored(model.urdf_path());
  EXPECT_TRUE(stored.is_absolute());
  // Iterating a path yields whole components, so a directory whose name merely contains dots is
  // not mistaken for "." or "..".
  for (const auto& component : stored) {
    EXPECT_NE(component, "..");
    EXPECT_NE(component, ".");
  }
  // Asks the file system whether both paths lead to the same file instead of comparing their
  // spelling, so symbolic links along the way do not matter.
  EXPECT_TRUE(std::filesystem::equivalent(stored, fixture));
}

// The expected message keeps "no_such_dir/../robot.urdf" unchanged, although normalising would
// shorten it to "robot.urdf". A path that exists but is a directory gets the same NotFound error
// as one that does not exist.
TEST(DynamicsModel, ReportsAMissingFileOrADirectoryWithThePathAsGiven) {
  ExpectNativeError([] { DynamicsModel("no_such_dir/../robot.urdf"); }, ErrorCode::NotFound,
                    "URDF file not found at no_such_dir/../robot.urdf", "urdf_path");
  const std::string directory = std::string(VANTREL_DYNAMICS_TEST_DATA_DIR);
  // The braces matter: with parentheses, DynamicsModel(directory); would declare a new variable
  // called directory instead of constructing a model from the string.
  ExpectNativeError([&] { DynamicsModel{directory}; }, ErrorCode::NotFound, "URDF file not found at " + directory,
                    "urdf_path");
}

// One URDF text that must not load, with the error expected for it. The name becomes part of the
// test's name, so it has to be unique in the table and made of characters that gtest accepts
// there.
struct BadUrdfCase {
  std::string name;
  std::string urdf;
  ErrorCode code;
  std::string message;  // "{path}" stands for the written file's path
  // True for the rows whose message is "Failed to load URDF model"; their error must also carry a
  // non-empty artifact. The other rows expect no artifact.
  bool carries_parser_text;
};

class BadUrdf : public ::testing::TestWithParam<BadUrdfCase> {};

// Writes the case's text to a file, loads it and compares the whole error. An exception of another
// type is not caught here and fails the test through gtest.
TEST_P(BadUrdf, IsRefusedWithItsError) {
  const BadUrdfCase& param = GetParam();
  TemporaryDirectory scratch;
  const std::string path = scratch.Write("robot.urdf", param.urdf);
  std::string message = param.message;
  // The 6 is the length of "{path}". The real path is known only after the file has been written,
  // so the table cannot contain it. Only the first placeholder is replaced, and each message has
  // one.
  if (const std::size_t at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path);

  try {
    // Braces again, since parentheses would declare a variable named path and shadow the string.
    DynamicsModel{path};
    // Reached only when the constructor returned, which means that a bad robot was accepted.
    ADD_FAILURE() << "loaded";
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, param.code);
    EXPECT_EQ(std::string(error.what()), message);
    // The field names the constructor argument, not the faulty element; the message is what points
    // at the link or joint.
    EXPECT_EQ(error.field, "urdf_path");
    EXPECT_EQ(error.artifact.has_value(), param.carries_parser_text);
    if (param.carries_parser_text) {
      EXPECT_FALSE(error.artifact->empty());
    }
  }
}

// Messages are compared whole, so number formatting such as 1e+06 is part of the expectation.
// OverflowingInertia has the principal moments 0, 1e308 and 1e308 + 1e308, which exceeds the
// largest double and becomes inf. AxisWhoseNormUnderflows squares 1e-170 to 1e-340, which rounds
// to 0, so its length is lost. TriangleInequality fails because 0.01 + 0.01 is less than 0.1.
// Chain(6000) expects the same text as Chain(257): the link named is the first one past the limit,
// not the deepest.
INSTANTIATE_TEST_SUITE_P(
    Urdf, BadUrdf,
    ::testing::Values(
        BadUrdfCase{"FloatingJoint", OneJointRobot("floating"), ErrorCode::InvalidArgument,
                    "Only revolute and prismatic URDF joints are supported, got JointModelFreeFlyer for j1 (in {path})",
                    false},
        BadUrdfCase{"PlanarJoint", OneJointRobot("planar"), ErrorCode::InvalidArgument,
                    "Only one-DOF URDF joints are supported, got nv=3 for j1 (in {path})", false},
        // The URDF reader itself refuses limits that are not finite numbers.
        BadUrdfCase{"InfiniteLimit", OneJointRobot("revolute", Limit("-inf", "1")), ErrorCode::ModelState,
                    "Failed to load URDF model at {path}", true},
        BadUrdfCase{"NaNLimit", OneJointRobot("prismatic", Limit("0", "nan")), ErrorCode::ModelState,
                    "Failed to load URDF model at {path}", true},
        BadUrdfCase{"UnorderedLimits", OneJointRobot("revolute", Limit("2", "1")), ErrorCode::InvalidArgument,
                    "URDF public joint limits must be finite and ordered (in {path})", false},
        BadUrdfCase{"MalformedXml", "<robot name=\"broken\"><link name=\"base\">", ErrorCode::ModelState,
                    "Failed to load URDF model at {path}", true},
        BadUrdfCase{"NotUrdf", "this is not xml at all", ErrorCode::ModelState, "Failed to load URDF model at {path}",
                    true},
        BadUrdfCase{"RevoluteWithoutLimits", OneJointRobot("revolute"), ErrorCode::ModelState,
                    "Failed to load URDF model at {path}", true},
        BadUrdfCase{"OnlyFixedJointsWithoutTool0", OneJointRobot("fixed"), ErrorCode::ModelState,
                    "Cannot select TCP frame without moving links (in {path})", false},
        // Without a movable joint pinocchio's frame Jacobian reads out of
        // bounds: a tool0 does not make such a model loadable.
        BadUrdfCase{"OnlyLinkIsTool0", R"(<robot name="r"><link name="tool0"/></robot>)", ErrorCode::ModelState,
                    "Cannot select TCP frame without moving links (in {path})", false},
        BadUrdfCase{"FixedTool0WithoutJoints", R"(<robot name="fixed"><link name="base"/><link name="tool0"/>
            <joint name="flange" type="fixed"><parent link="base"/><child link="tool0"/>
            <origin xyz="0 0 0.5"/></joint></robot>)",
                    ErrorCode::ModelState, "Cannot select TCP frame without moving links (in {path})", false},
        // urdfdom leaks the links that then hold each other, and pinocchio
        // drops a cycle that the root does not reach without a word.
        BadUrdfCase{"TwoParents",
                    testing::ReplaceOnce(Chain(3), R"(<parent link="l2"/><child link="l3"/>)",
                                         R"(<parent link="l2"/><child link="l1"/>)"),
                    ErrorCode::InvalidArgument,
                    "URDF kinematic tree must give every link one parent; link 'l1' is the child of links 'l0' and "
                    "'l2' (in {path})",
                    false},
        BadUrdfCase{"Cycle",
                    testing::ReplaceOnce(Chain(3), R"(<parent link="l1"/><child link="l2"/>)",
                                         R"(<parent link="l3"/><child link="l2"/>)"),
                    ErrorCode::InvalidArgument,
                    "URDF kinematic tree must not have a cycle; link 'l2' is its own ancestor (in {path})", false},
        // pinocchio's recursive build would overflow the stack.
        BadUrdfCase{"ChainDeeperThanTheLimit", Chain(257), ErrorCode::InvalidArgument,
                    "URDF kinematic tree must not be deeper than 256 joints; link 'l257' lies 257 joints below its "
                    "root (in {path})",
                    false},
        BadUrdfCase{"ChainOfSixThousandLinks", Chain(6000), ErrorCode::InvalidArgument,
                    "URDF kinematic tree must not be deeper than 256 joints; link 'l257' lies 257 joints below its "
                    "root (in {path})",
                    false},
        // pinocchio's reader would make these links massless, with a line on
        // standard error.
        BadUrdfCase{"NaNMass", WithInertial(R"(<mass value="nan"/>)" + Inertia("0.1", "0.1", "0.1")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial mass must be a finite number, got 'nan' (in {path})", false},
        BadUrdfCase{"NoMass", WithInertial(Inertia("0.1", "0.1", "0.1")), ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial mass must be a finite number, got nothing (in {path})", false},
        BadUrdfCase{"NoInertiaEntry", WithInertial(R"(<mass value="1"/><inertia ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/>)"),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial inertia ixx must be a finite number, got nothing (in {path})", false},
        BadUrdfCase{"ShortOrigin", WithInertial(R"(<origin xyz="1 0"/><mass value="1"/>)" + Inertia("0.1", "0.1", "0.1")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial origin xyz must be three finite numbers, got '1 0' (in {path})", false},
        // Numerically harmful: a mass matrix with an eigenvalue of −5e61, or
        // one that overflows.
        BadUrdfCase{"NegativeMass", WithInertial(R"(<mass value="-1"/>)" + Inertia("0.1", "0.1", "0.1")),
                    ErrorCode::InvalidArgument, "URDF link 'l1' inertial mass must be non-negative, got -1 (in {path})",
                    false},
        BadUrdfCase{"HugeMass", WithInertial(R"(<mass value="1e308"/>)" + Inertia("0.1", "0.1", "0.1")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial mass must be at most 1e+06 kg, got 1e+308 (in {path})", false},
        BadUrdfCase{"NegativeInertia", WithInertial(R"(<mass value="1"/>)" + Inertia("-1", "0.1", "0.1")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial inertia must be positive semi-definite; principal moments, got -1, 0.1, "
                    "0.1 (in {path})",
                    false},
        BadUrdfCase{"HugeInertia", WithInertial(R"(<mass value="1"/>)" + Inertia("1e9", "1e9", "1e9")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial inertia must be at most 1e+08 kg m^2 about any axis; principal moments, "
                    "got 1e+09, 1e+09, 1e+09 (in {path})",
                    false},
        BadUrdfCase{"OverflowingInertia",
                    WithInertial(R"(<mass value="1"/><inertia ixx="1e308" ixy="1e308" ixz="0" iyy="1e308" iyz="0" )"
                                 R"(izz="1e308"/>)"),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial inertia must be at most 1e+08 kg m^2 about any axis; principal moments, "
                    "got 0, 1e+308, inf (in {path})",
                    false},
        // Physically impossible, whatever the numbers do.
        BadUrdfCase{"TriangleInequality", WithInertial(R"(<mass value="1"/>)" + Inertia("0.01", "0.01", "0.1")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial inertia must be within the triangle inequality; principal moments, got "
                    "0.01, 0.01, 0.1 (in {path})",
                    false},
        BadUrdfCase{"MasslessWithInertia", WithInertial(R"(<mass value="0"/>)" + Inertia("0.1", "0.1", "0.1")),
                    ErrorCode::InvalidArgument,
                    "URDF link 'l1' inertial mass must be positive where the inertia is not zero, got 0 (in {path})",
                    false},
        // Loaded, these gave a mass matrix with a zero row: a joint that
        // turns about no direction, or one that moves no mass.
        BadUrdfCase{"ZeroAxis", WithAxis(R"(<axis xyz="0 0 0"/>)"), ErrorCode::InvalidArgument,
                    "URDF joint 'j1' axis must be three finite numbers that give a direction, got '0 0 0' (in {path})",
                    false},
        BadUrdfCase{"AxisWithoutDirection", WithAxis("<axis/>"), ErrorCode::InvalidArgument,
                    "URDF joint 'j1' axis must be three finite numbers that give a direction, got nothing (in {path})",
                    false},
        BadUrdfCase{"AxisWhoseNormUnderflows", WithAxis(R"(<axis xyz=" 1e-170  0 -1e-170"/>)"),
                    ErrorCode::InvalidArgument,
                    "URDF joint 'j1' axis must be three finite numbers that give a direction, got ' 1e-170  0 "
                    "-1e-170' (in {path})",
                    false},
        BadUrdfCase{"MovingLinkWithoutInertial", testing::ReplaceOnce(OneJointRobot("revolute", Limit("-1", "1")),
                                                                      kLinkWithMass, ""),
                    ErrorCode::InvalidArgument,
                    "URDF joint 'j1' moves no mass: its link 'l1' and the links it carries have no inertial with a "
                    "positive mass, so the mass matrix is singular (in {path})",
                    false},
        BadUrdfCase{"MovingMasslessFrame", WithInertial(R"(<mass value="0"/>)" + Inertia("0", "0", "0")),
                    ErrorCode::InvalidArgument,
                    "URDF joint 'j1' moves no mass: its link 'l1' and the links it carries have no inertial with a "
                    "positive mass, so the mass matrix is singular (in {path})",
                    false},
        // The last of two joints: the first carries the mass of the other's
        // base link, the second nothing.
        BadUrdfCase{"LastJointMovesNoMass",
                    testing::ReplaceOnce(OneJointRobot("revolute", Limit("-1", "1")), "</robot>",
                                         R"(<link name="l2"/><joint name="j2" type="prismatic"><parent link="l1"/>)"
                                         R"(<child link="l2"/><axis xyz="1 0 0"/>)" +
                                             Limit("0", "1") + "</joint></robot>"),
                    ErrorCode::InvalidArgument,
                    "URDF joint 'j2' moves no mass: its link 'l2' and the links it carries have no inertial with a "
                    "positive mass, so the mass matrix is singular (in {path})",
                    false}),
    [](const ::testing::TestParamInfo<BadUrdfCase>& info) { return info.param.name; });

// The counterpart of UnorderedLimits: a lower limit of 2 above an upper one of 1 is refused, but a
// range of a single point counts as ordered.
TEST(DynamicsModel, AcceptsEqualLimits) {
  TemporaryDirectory scratch;
  const DynamicsModel model(scratch.Write("robot.urdf", OneJointRobot("prismatic", Limit("0.25", "0.25"))));
  EXPECT_EQ(model.lower_joint_limits()[0], 0.25);
  EXPECT_EQ(model.upper_joint_limits()[0], 0.25);
}

// The file asks for -1 to 1, and the model must report a full turn either way instead. A
// continuous joint therefore still has finite limits.
TEST(DynamicsModel, GivesAContinuousJointAFullTurnEitherWayWhateverTheUrdfSays) {
  TemporaryDirectory scratch;
  const DynamicsModel model(scratch.Write("robot.urdf", OneJointRobot("continuous", Limit("-1", "1"))));
  // Stops the test here if the count is wrong, because the lines below index the first element.
  ASSERT_EQ(model.joint_count(), 1u);
  EXPECT_EQ(model.lower_joint_limits()[0], -kTwoPi);
  EXPECT_EQ(model.upper_joint_limits()[0], kTwoPi);
}

// A robot that must load. `joints` counts the public joints only, so a fixed joint adds nothing:
// MasslessFrame has one revolute and one fixed joint and expects 1.
struct GoodUrdfCase {
  std::string name;
  std::string urdf;
  std::size_t joints;
};

class GoodUrdf : public ::testing::TestWithParam<GoodUrdfCase> {};

// There is no check for an exception, because a refusal would throw and fail the test by itself.
// The count shows in addition that no joint was dropped or added.
TEST_P(GoodUrdf, Loads) {
  TemporaryDirectory scratch;
  EXPECT_EQ(DynamicsModel(scratch.Write("robot.urdf", GetParam().urdf)).joint_count(), GetParam().joints);
}

// Several rows sit just inside a rule whose other side is in the refused table. Chain(256) loads
// where 257 joints do not. ThinPlate meets the triangle inequality as an equality, 0.01 + 0.02 =
// 0.03. AllButZeroTensor has principal moments of -2e-35, 0 and 2e-35, so a tiny negative moment
// passes where -1 is refused. A missing axis element loads, while an axis element without xyz does
// not. A moving link without an inertial loads once a fixed flange gives it mass to carry.
INSTANTIATE_TEST_SUITE_P(
    Urdf, GoodUrdf,
    ::testing::Values(
        // URDFs use massless links without inertia for frames; a joint may
        // move one that carries mass.
        GoodUrdfCase{"MasslessFrame",
                     testing::ReplaceOnce(WithInertial(R"(<mass value="0"/>)" + Inertia("0", "0", "0")), "</robot>",
                                          R"(<link name="flange">)" + std::string(kLinkWithMass) +
                                              R"(</link><joint name="mount" type="fixed"><parent link="l1"/>)"
                                              R"(<child link="flange"/></joint></robot>)"),
                     1},
        GoodUrdfCase{"MovingLinkWithoutInertialCarryingMass",
                     testing::ReplaceOnce(OneJointRobot("revolute", Limit("-1", "1")), R"(<link name="l1">)" +
                                              std::string(kLinkWithMass) + "</link>",
                                          R"(<link name="l1"/><link name="flange">)" + std::string(kLinkWithMass) +
                                              R"(</link><joint name="mount" type="fixed"><parent link="l1"/>)"
                                              R"(<child link="flange"/></joint>)"),
                     1},
        // Pinocchio normalises the axis.
        GoodUrdfCase{"ShortAxis", WithAxis(R"(<axis xyz="0 0 1e-3"/>)"), 1},
        GoodUrdfCase{"NoAxisIsX", WithAxis(""), 1},
        GoodUrdfCase{"PointMass", WithInertial(R"(<mass value="2"/>)" + Inertia("0", "0", "0")), 1},
        // A thin plate: the largest moment is the sum of the other two.
        GoodUrdfCase{"ThinPlate", WithInertial(R"(<mass value="+1"/>)" + Inertia("0.01", "0.02", "0.03")), 1},
        // Written as all but zero, as published robots have it: rounding, not physics.
        GoodUrdfCase{"AllButZeroTensor",
                     WithInertial(R"(<mass value="1"/><inertia ixx="0" ixy="2e-35" ixz="0" iyy="0" iyz="0" izz="0"/>)"),
                     1},
        GoodUrdfCase{"ChainAtTheDepthLimit", Chain(256), 256}),
    [](const ::testing::TestParamInfo<GoodUrdfCase>& info) { return info.param.name; });

TEST(DynamicsModel, TakesATool0AnywhereInTheTreeAsTheTcp) {
  // tool0 hangs on the first link while the second link ends the chain later.
  TemporaryDirectory scratch;
  // The searched fragment spans a line break and the indentation after it, so it depends on the
  // layout of the fixture as well as its content. Reformatting that file means changing this text
  // too.
  const std::string urdf = testing::ReplaceOnce(PlanarArm::UrdfText(), R"(<parent link="link2"/>
    <child link="tool0"/>)",
                                                R"(<parent link="link1"/>
    <child link="tool0"/>)");
  const Dynamics dynamics(scratch.Write("robot.urdf", urdf));
  DynamicsWorkspace ws(dynamics.model());
  const Eigen::Vector2d q(0.3, -0.7);
  // Exact equality is fair here, since both calls evaluate the same frame at the same angles.
  EXPECT_EQ(dynamics.GetTransformationMatrix(q, ws), dynamics.GetTransformationMatrix(q, ws, "tool0"));
  // Rules out the fallback of taking the end of the chain: at this pose link2 has a different
  // transform from tool0 on link1.
  EXPECT_NE(dynamics.GetTransformationMatrix(q, ws), dynamics.GetTransformationMatrix(q, ws, "link2"));
}

TEST(DynamicsModel, ModelsAMimicJointAsAnIndependentJoint) {
  TemporaryDirectory scratch;
  // The lower limit -2.5 belongs to the elbow, the shoulder's being -3, so the mimic tag lands in
  // the elbow joint.
  const std::string urdf = testing::ReplaceOnce(PlanarArm::UrdfText(), R"(<limit lower="-2.5")",
                                                R"(<mimic joint="shoulder" multiplier="1"/><limit lower="-2.5")");
  const Dynamics dynamics(scratch.Write("robot.urdf", urdf));
  DynamicsWorkspace ws(dynamics.model());
  ASSERT_EQ(dynamics.joint_count(), 2u);
  // The angles are chosen to tell the two readings apart. If the elbow followed the shoulder with
  // multiplier 1 it would stand at 0; as an independent joint it stands at 0.5, and the expected
  // position is computed for that.
  const Eigen::Vector3d elbow_only = dynamics.GetForwardKinematics(Eigen::Vector2d(0.0, 0.5), ws).first;
  EXPECT_TRUE(elbow_only.isApprox(PlanarArm::TcpPosition(Eigen::Vector2d(0.0, 0.5)), 1e-12));
}

// One payload that must be refused. `field` is the argument blamed, which separates a bad mass
// from a bad centre of mass.
struct PayloadArgumentCase {
  std::string name;
  double mass_kg;
  Eigen::Vector3d com_m;
  std::string message;
  std::string field;
};

class PayloadArgument : public ::testing::TestWithParam<PayloadArgumentCase> {};

// Checked before the file is looked at: the path here does not exist.
TEST_P(PayloadArgument, IsRefusedBeforeTheFileIsRead) {
  const PayloadArgumentCase& param = GetParam();
  // If the file were looked at first, this would fail with NotFound on urdf_path, so the expected
  // code and field prove the order of the checks.
  ExpectNativeError([&] { DynamicsModel("missing.urdf", std::nullopt, param.mass_kg, param.com_m); },
                    ErrorCode::InvalidArgument, param.message, param.field);
}

// NaN has its own row because it compares false with everything, so a plain test for less than 0
// would let it through. ComInfinite uses a mass of 0: the centre of mass has to be finite even
// when the payload weighs nothing.
INSTANTIATE_TEST_SUITE_P(
    Payload, PayloadArgument,
    ::testing::Values(
        PayloadArgumentCase{"Negative", -0.5, Eigen::Vector3d::Zero(),
                            "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload"},
        PayloadArgumentCase{"NaN", kNaN, Eigen::Vector3d::Zero(),
                            "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload"},
        PayloadArgumentCase{"Infinite", kInf, Eigen::Vector3d::Zero(),
                            "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload"},
        PayloadArgumentCase{"ComNaN", 1.0, Eigen::Vector3d(0.0, kNaN, 0.0), "tcp_payload_com must be a finite 3-vector",
                            "tcp_payload_com"},
        PayloadArgumentCase{"ComInfinite", 0.0, Eigen::Vector3d(0.0, 0.0, -kInf),
                            "tcp_payload_com must be a finite 3-vector", "tcp_payload_com"}),
    [](const ::testing::TestParamInfo<PayloadArgumentCase>& info) { return info.param.name; });

// Negative zero is not less than 0, so it must not be refused with the negative masses. The
// comparison treats -0 and +0 as equal and leaves the sign of the stored value open.
TEST(DynamicsModel, AcceptsNegativeZeroPayload) {
  const DynamicsModel model(PlanarArm::UrdfPath(), std::nullopt, -0.0);
  EXPECT_EQ(model.tcp_payload_mass_kg(), 0.0);
}

// Angles of the wrong length or with a value that is not finite are refused, with initial_angles
// as the field. Valid ones must leave no trace in the kinematics.
TEST(DynamicsModel, ChecksInitialAnglesAgainstTheModelAndOtherwiseIgnoresThem) {
  ExpectNativeError([] { DynamicsModel(PlanarArm::UrdfPath(), Eigen::Vector3d(0.1, 0.2, 0.3)); },
                    ErrorCode::InvalidArgument, "Expected 2 joint angles, received shape (3,)", "initial_angles");
  ExpectNativeError([] { DynamicsModel(PlanarArm::UrdfPath(), Eigen::Vector2d(0.1, kNaN)); },
                    ErrorCode::InvalidArgument, "joint angles must contain only finite values", "initial_angles");

  const Dynamics with_angles(PlanarArm::UrdfPath(), Eigen::VectorXd(Eigen::Vector2d(1.0, 2.0)));
  const Dynamics without_angles(PlanarArm::UrdfPath());
  // Each workspace is made from the model it is later used with.
  DynamicsWorkspace ws_with(with_angles.model());
  DynamicsWorkspace ws_without(without_angles.model());
  // The query differs from the initial angles 1.0 and 2.0, so if they were kept as an offset or a
  // default pose the two transforms would not agree.
  const Eigen::Vector2d q(0.0, 0.0);
  EXPECT_EQ(with_angles.GetTransformationMatrix(q, ws_with), without_angles.GetTransformationMatrix(q, ws_without));
}

// Covers two ways of having no model: a null pointer, and a valid pointer to a model whose
// contents have been moved away. Both give the same error.
TEST(DynamicsModel, RefusesANullOrEmptyModelInTheFacade) {
  ExpectNativeError([] { Dynamics(std::shared_ptr<const DynamicsModel>()); }, ErrorCode::InvalidArgument,
                    "Dynamics requires a non-null model", "model");
  DynamicsModel loaded(PlanarArm::UrdfPath());
  // This move empties `loaded`, and `taken` keeps the contents. The next line moves from the
  // emptied object, so the shared pointer is not null but the model behind it holds nothing.
  DynamicsModel taken(std::move(loaded));
  auto emptied = std::make_shared<const DynamicsModel>(std::move(loaded));
  // Braces keep this a construction; with parentheses it would declare a variable named emptied.
  ExpectNativeError([&] { Dynamics{emptied}; }, ErrorCode::InvalidArgument, "Dynamics requires a non-null model",
                    "model");
}

TEST(DynamicsModel, LoadsThePublishedRobotsInPinocchioJointOrder) {
  const DynamicsModel ur5(testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"));
  EXPECT_EQ(ur5.joint_names(), (std::vector<std::string>{"shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                         "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"}));
  // The Panda's fingers are public joints, the second one despite its mimic
  // tag; the Panda has no tool0, so its TCP is the last joint's child link.
  const DynamicsModel panda(testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf"));
  // Seven arm joints and two fingers. The test has to stop on a wrong count, because the next line
  // reads the last name.
  ASSERT_EQ(panda.joint_count(), 9u);
  EXPECT_EQ(panda.joint_names().back(), "panda_finger_joint2");
  EXPECT_EQ(panda.ResolveLinkFrame(std::nullopt), panda.ResolveLinkFrame("panda_rightfinger"));
}

// Shared by the selection tests, which load the Panda with some joints held or another tool.
std::string PandaUrdf() { return testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf"); }

// The fault: a held finger left public (the plan steps it as an axis), or
// the tool not the link named (the payload and the sensor on the last
// joint's child link). The model's joints are the arm's 7; its TCP is the
// named link, wherever the held fingers are.
TEST(DynamicsModel, HoldsTheJointsASelectionHoldsAndTakesItsTool) {
  // Each held joint is paired with the position it is held at, and the link name after them is the
  // tool. The values 0.04 and 0.0 are the two ends of the finger's range [0, 0.04], so the ends
  // themselves are allowed for the first and the second finger respectively.
  const JointSelection selection{{{"panda_finger_joint1", 0.04}, {"panda_finger_joint2", 0.0}}, "panda_hand_tcp"};
  const DynamicsModel panda(PandaUrdf(), std::nullopt, 0.0, Eigen::Vector3d::Zero(), selection);
  // Holding both fingers takes them out of the nine public joints, which leaves seven, and the
  // last name becomes the arm's last joint.
  ASSERT_EQ(panda.joint_count(), 7u);
  EXPECT_EQ(panda.joint_names().back(), "panda_joint7");
  EXPECT_EQ(panda.selection().held_joints, selection.held_joints);
  EXPECT_EQ(panda.ResolveLinkFrame(std::nullopt), panda.ResolveLinkFrame("panda_hand_tcp"));
}

// One selection that must be refused. `message` leaves out the path, which the test appends, and
// `field` tells a bad held joint from a bad tool.
struct SelectionCase {
  const char* name;
  JointSelection selection;
  const char* field;
  const char* message;
};

class BadSelection : public ::testing::TestWithParam<SelectionCase> {};

// The fault: a joint the URDF does not have taken as nothing held, a finger
// held beyond its limits (through the other), every joint held, or an
// unknown tool replaced by the last link, without a word.
TEST_P(BadSelection, IsRefusedNamingTheArgument) {
  const SelectionCase& bad = GetParam();
  // Errors about a selection name the file by its absolute, normalised path, unlike the one for a
  // missing file, which repeats the path as given. The expected text is therefore built with the
  // same two steps.
  const std::string path = std::filesystem::absolute(PandaUrdf()).lexically_normal().string();
  ExpectNativeError([&] { DynamicsModel(PandaUrdf(), std::nullopt, 0.0, Eigen::Vector3d::Zero(), bad.selection); },
                    ErrorCode::InvalidArgument, std::string(bad.message) + " (in " + path + ")", bad.field);
}

// EveryJoint holds all nine joints, so nothing is left to move. ToolNotALink passes the name of a
// real joint, which shows that the tool is looked up among links only. NoTool0 names tool0
// explicitly and is refused, although a Panda loaded without any tool name falls back to the last
// joint's child link.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSelection,
    ::testing::Values(
        SelectionCase{"UnknownJoint", {{{"panda_thumb_joint", 0.0}}, std::nullopt}, "held_joints",
                      "held joint 'panda_thumb_joint' is not a movable joint of the URDF"},
        SelectionCase{"BeyondItsLimit", {{{"panda_finger_joint1", 0.05}}, std::nullopt}, "held_joints",
                      "held joint 'panda_finger_joint1' at 0.05 must lie within its limits [0, 0.04]"},
        SelectionCase{"NotANumber", {{{"panda_finger_joint1", std::nan("")}}, std::nullopt}, "held_joints",
                      "held joint 'panda_finger_joint1' at nan must lie within its limits [0, 0.04]"},
        SelectionCase{"EveryJoint",
                      {{{"panda_joint1", 0.0}, {"panda_joint2", 0.0}, {"panda_joint3", 0.0}, {"panda_joint4", -1.0},
                        {"panda_joint5", 0.0}, {"panda_joint6", 1.0}, {"panda_joint7", 0.0},
                        {"panda_finger_joint1", 0.0}, {"panda_finger_joint2", 0.0}},
                       std::nullopt},
                      "held_joints", "held joints must leave at least one joint to move"},
        SelectionCase{"ToolNotALink", {{}, "panda_finger_joint1"}, "tool_frame",
                      "tool_frame 'panda_finger_joint1' is not a link of the URDF"},
        SelectionCase{"NoTool0", {{}, "tool0"}, "tool_frame", "tool_frame 'tool0' is not a link of the URDF"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::util
