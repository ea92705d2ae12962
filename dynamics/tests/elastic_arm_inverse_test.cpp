// The model's inverse against the simulated arm: the command it gives, played
// on the same elastic arm, makes the link follow the reference and leaves it
// at rest where the reference ends, with linear and hardening springs, with
// and without damping; a reference at rest gives the static command; bad
// input is refused naming the argument.

#include "vantrel/util/elastic_arm_inverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "test_support.h"
#include "vantrel/native/error_types.h"

namespace vantrel::testing {
namespace {

using util::ElasticJointArm;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;

// Rest, quintic move, rest. The quintic has zero velocity and acceleration at both ends, so the
// reference joins its rests smoothly. With 0.8 s of move and 0.05 s of rest on each side,
// round(900) + 1 gives 901 rows, the move running from row 50 to row 850. Rounding keeps a
// quotient just under a whole number from losing a row.
RowMajorMatrixXd QuinticMove(const Eigen::VectorXd& start, const Eigen::VectorXd& goal, double duration_s,
                             double rest_s) {
  const auto rows = static_cast<Eigen::Index>(std::round((duration_s + 2.0 * rest_s) / kSampleTimeS)) + 1;
  RowMajorMatrixXd move(rows, start.size());
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double u = std::clamp((static_cast<double>(k) * kSampleTimeS - rest_s) / duration_s, 0.0, 1.0);
    const double s = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
    move.row(k) = (start + s * (goal - start)).transpose();
  }
  return move;
}

// A `hardening_rad2` of zero means linear springs, and `damping_scale` multiplies the joints'
// damping, so zero removes it.
struct InverseCase {
  const char* name;
  double hardening_rad2;
  double damping_scale;
  double payload_kg;
};

class InverseOnTheArm : public ::testing::TestWithParam<InverseCase> {};

TEST_P(InverseOnTheArm, TheLinkFollowsTheReferenceAndRestsAtItsEnd) {
  const InverseCase& c = GetParam();
  std::optional<Eigen::VectorXd> hardening;
  if (c.hardening_rad2 > 0.0) hardening = Eigen::VectorXd::Constant(6, c.hardening_rad2);
  const ElasticJointArm arm(
      util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), std::nullopt, c.payload_kg),
      {Ur5(700, 1400, 800, 600, 1000, 100), c.damping_scale * Ur5(1.9, 4.4, 2.1, 1.0, 1.3, 0.1), hardening});
  const Eigen::VectorXd start = Ur5(-0.8, -1.9, 1.9, -1.6, -1.57, 0.0);
  const RowMajorMatrixXd reference = QuinticMove(start, Ur5(0.2, -1.4, 1.4, -1.9, -1.3, 0.6), 0.8, 0.05);
  util::ElasticArmInverseWorkspace workspace(arm);
  const util::ElasticArmInverse inverse = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);
  // The command is longer than the reference by the settle tail, which brings the arm to rest
  // after the reference's last row.
  ASSERT_EQ(inverse.command_rad.rows(), reference.rows() + inverse.settle_samples);

  // Played with the command held, the link must be where the reference is at
  // every sample and stay there; the raw reference played as the command
  // lags by the springs' stretch (tens of milliradians) and rings after.
  const auto errors = [&](const RowMajorMatrixXd& command) {
    // Sized from the inverse's command whichever command is played, so that both runs last equally
    // long and their errors after the move are taken over the same time. The raw reference, being
    // shorter, just gets more held rows.
    RowMajorMatrixXd held(inverse.command_rad.rows() + 1000, 6);
    held.topRows(command.rows()) = command;
    held.bottomRows(held.rows() - command.rows()).rowwise() = command.row(command.rows() - 1);
    const util::ElasticArmRun run = arm.Simulate(held, kSampleTimeS, 4, std::nullopt, workspace.dynamics);
    double tracking = 0.0, after = 0.0;
    // Rows past the reference are compared with its last row, so `after` covers the settle tail as
    // well as the 1000 held samples.
    for (Eigen::Index k = 0; k < held.rows(); ++k) {
      const double error =
          (run.link_angles_rad.row(k) - reference.row(std::min(k, reference.rows() - 1))).cwiseAbs().maxCoeff();
      (k < reference.rows() ? tracking : after) = std::max(k < reference.rows() ? tracking : after, error);
    }
    return std::make_pair(tracking, after);
  };
  const auto [tracking, after] = errors(inverse.command_rad);
  const auto [raw_tracking, raw_after] = errors(reference);
  // The bounds are relative to the raw run because its error depends on the case's springs,
  // damping and payload.
  EXPECT_LT(tracking, 1e-4 * raw_tracking) << c.name;
  EXPECT_LT(after, 1e-4 * raw_after) << c.name;
  // The absolute bound keeps a large raw error from loosening the test: a raw error of 0.02 rad
  // would by itself let 2e-6 rad pass.
  EXPECT_LT(after, 1e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Springs, InverseOnTheArm,
                         ::testing::Values(InverseCase{"linear", 0.0, 1.0, 0.0},
                                           InverseCase{"hardening", 300.0, 1.0, 1.5},
                                           InverseCase{"undamped", 0.0, 0.0, 0.0},
                                           InverseCase{"hardening, little damping", 100.0, 0.2, 3.0}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "hardening, little damping" becomes
                           // "hardening__little_damping". The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Checks the command in two independent ways: against the planar arm's closed-form gravity and the
// spring law written out here, then by the arm's own equilibrium solve, which must lead back to
// the reference.
TEST(ElasticArmInverse, AReferenceAtRestGivesTheStaticCommand) {
  const ElasticJointArm arm(util::Dynamics(PlanarArm::UrdfPath()),
                            {Eigen::Vector2d(300.0, 150.0), Eigen::Vector2d(0.5, 0.2), Eigen::VectorXd::Constant(2, 50.0)});
  RowMajorMatrixXd reference(3, 2);
  reference.rowwise() = Eigen::RowVector2d(0.4, -0.7);
  util::ElasticArmInverseWorkspace workspace(arm);
  const auto inverse = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);
  // The springs hold gravity's pull at the link angles: K (δ + c δ³) = −G(q).
  const Eigen::Vector2d q(0.4, -0.7);
  const Eigen::Vector2d hold = -PlanarArm::GravityForces(q, Eigen::Vector3d(0.0, 0.0, -9.81));
  // Runs over the command's rows rather than the reference's three, so any settle rows must hold
  // the same static command.
  for (Eigen::Index k = 0; k < inverse.command_rad.rows(); ++k) {
    const Eigen::Array2d stretch = (inverse.command_rad.row(k).transpose() - q).array();
    // The cubic law per joint, with K = 300 and 150 N m/rad and c = 50 per rad². A stretch of 0.01
    // rad on the first joint gives 300 · 0.01 · 1.005 = 3.015 N m.
    const Eigen::Array2d spring = Eigen::Array2d(300.0, 150.0) * stretch * (1.0 + 50.0 * stretch.square());
    EXPECT_LT((spring.matrix() - hold).cwiseAbs().maxCoeff(), 1e-9) << "row " << k;
  }
  EXPECT_LT((arm.StaticEquilibrium(inverse.command_rad.row(0).transpose(), workspace.dynamics) - q).norm(), 1e-12);
}

TEST(ElasticArmInverse, RefusesBadInputNamingTheArgument) {
  const ElasticJointArm arm(util::Dynamics(PlanarArm::UrdfPath()), {Eigen::Vector2d(300.0, 150.0), Eigen::Vector2d(0.5, 0.2)});
  util::ElasticArmInverseWorkspace workspace(arm);
  RowMajorMatrixXd reference = RowMajorMatrixXd::Zero(5, 2);
  // The only bad entry, and not in the first row or column, so that the message must report the
  // right row and joint and not swap them.
  reference(3, 1) = kNaN;
  // Returns "field: message" so that one comparison covers both. Only InvalidArgumentError is
  // caught; an exception of another type escapes and fails the test, and a call that throws
  // nothing returns a text that matches none of the expectations.
  const auto field_of = [&](const RowMajorMatrixXd& r, double t, util::ElasticArmInverseOptions options) {
    try {
      util::InvertElasticArm(arm, r, t, options, workspace);
    } catch (const native::InvalidArgumentError& error) {
      return error.field.value_or("") + ": " + error.what();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(field_of(reference, kSampleTimeS, {}), "reference_rad: reference_rad must be finite; row 3 joint 1 is nan");
  // Three columns for a two-joint arm. From here on only the field's name and its colon are
  // compared, the lengths 14, 14 and 21 being those of the expected prefixes, so the messages'
  // wording may change freely.
  EXPECT_EQ(field_of(RowMajorMatrixXd::Zero(4, 3), kSampleTimeS, {}).substr(0, 14), "reference_rad:");
  EXPECT_EQ(field_of(RowMajorMatrixXd::Zero(4, 2), 0.0, {}).substr(0, 14), "sample_time_s:");
  util::ElasticArmInverseOptions options;
  // The reference and sample time are valid in this call, so the negative tolerance is the only
  // thing left to refuse.
  options.settle_tolerance_rad = -1.0;
  EXPECT_EQ(field_of(RowMajorMatrixXd::Zero(4, 2), kSampleTimeS, options).substr(0, 21), "settle_tolerance_rad:");
}

}  // namespace
}  // namespace vantrel::testing
