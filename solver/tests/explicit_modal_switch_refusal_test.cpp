/*
 * Checks which requests the modal switch solver refuses, and with which message. Each table entry
 * takes a valid base request, spoils it through a callback and expects std::invalid_argument, with
 * the workspace's miss counter still at zero. Many entries keep the rest of the request
 * consistent, so that the named rule is the one that fires; a few break several rules to fix the
 * order of checks. Separate tests cover unusual inputs that must be accepted, an unstable model
 * whose error type must survive, and a workspace that was moved from.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "explicit_switch_fixture.h"
#include "vantrel/control/shaper/explicit_modal_switch.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper {
namespace {

using testing::BaseRequest;
using testing::HeldHistory;
using testing::kDt;
using testing::kWindow;
using testing::LinearTail;
using testing::QuinticMove;
using testing::WithTail;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using vantrel::testing::Rows;
using vantrel::testing::Vec;
using Matrix = native::RowMajorMatrixXd;
using Index = Eigen::Index;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RefusalCase {
  std::string name;
  // The callback edits a fresh request in place. It must leave intact whatever is checked before
  // the rule under test, or an earlier message appears instead.
  std::function<void(ExplicitModalSwitchRequest&)> spoil;
  std::string message;
};

class RefusedSwitch : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedSwitch, NamesTheRuleAndLeavesTheWorkspaceAlone) {
  // The request is rebuilt for each case, so one callback's edits cannot reach the next.
  ExplicitModalSwitchRequest request = BaseRequest();
  GetParam().spoil(request);
  ModalSwitchWorkspace workspace;
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] { SolveExplicitModalSwitchTrajectory(request, &workspace); }, GetParam().message);
  // The workspace is new, so a count of zero shows that the refusal came before a cache miss was
  // recorded, which means before solver setup was charged to the workspace.
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(workspace), 0U);
}

// Keeps the positions and replaces the times, passing nullopt for the two optional arguments in
// between. The time vector needs one entry per position row of the source.
JointTrajectory Retimed(const JointTrajectory& source, const Eigen::VectorXd& time) {
  return JointTrajectory(source.positions, std::nullopt, std::nullopt, time);
}

// Uniform times except for the last interval, which becomes last_step. It needs at least two
// samples, because the last time is set from the one before it.
Eigen::VectorXd TimesWithLastStep(double t0, double dt, Index count, double last_step) {
  Eigen::VectorXd time = testing::UniformTimes(t0, dt, count);
  time[count - 1] = time[count - 2] + last_step;
  return time;
}

// Reference and history that start at t = 1e4 s.
void FarFromZero(ExplicitModalSwitchRequest& r, Index history_gap_samples) {
  // Near 1e4 neighbouring doubles are about 1.8e-12 apart, so time differences carry rounding that
  // the checks must absorb without letting the tolerance grow to whole samples.
  r.native_reference = QuinticMove(Vec({0.0, 0.2}), Vec({0.5, -0.3}), 1e4, kDt, kWindow, 0.01);
  r.command_history = HeldHistory(Vec({0.0, 0.2}), 1e4 - static_cast<double>(history_gap_samples - 1) * kDt, kDt, 10);
}

// Messages expected by more than one case are named here; the others stand next to the case that
// uses them.
const char* const kReferenceUniform = "native_reference must be uniformly sampled with at least two samples";
const char* const kHistoryEnd = "command_history must end one native sample before the switch";
const char* const kTailStart = "fixed_tail must begin one native sample after attach";
const char* const kBoundCount = "max_terminal_residual_rad must contain one value per modeled axis";
const char* const kBoundValues = "max_terminal_residual_rad must contain finite nonnegative values";

// The base request has two joints and models one of them. That is why axis 2 lies just outside the
// range, why a list of two residual bounds has the wrong length, and why a single NaN or negative
// bound passes the length check and reaches the value check. Errors about the modes themselves are
// expected with the cascade builder's own wording.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSwitch,
    ::testing::Values(
        RefusalCase{"one_sample_reference",
                    [](auto& r) {
                      // A single sample defines no period, so it falls under the same rule as
                      // uneven sampling.
                      r.native_reference = JointTrajectory(Rows({{0.0, 0.2}}), std::nullopt, std::nullopt, Vec({1.0}));
                    },
                    kReferenceUniform},
        RefusalCase{"uneven_reference",
                    [](auto& r) {
                      // Only the last interval is wrong, at 1.5 periods, so a check that looked
                      // just at the first interval would miss it.
                      r.native_reference =
                          Retimed(r.native_reference, TimesWithLastStep(1.0, kDt, kWindow, 1.5 * kDt));
                    },
                    kReferenceUniform},
        RefusalCase{"history_dof",
                    [](auto& r) { r.command_history = HeldHistory(Vec({0.0}), 1.0, kDt, 10); },
                    "command_history and native_reference must have matching dof"},
        RefusalCase{"uneven_history",
                    [](auto& r) {
                      // The intervals are two periods and then one. The last time is still one
                      // sample before the switch at 1.0, so the end check has nothing to object
                      // to.
                      r.command_history = Retimed(HeldHistory(Vec({0.0, 0.2}), 1.0, kDt, 3),
                                                  Vec({1.0 - 4 * kDt, 1.0 - 2 * kDt, 1.0 - kDt}));
                    },
                    "command_history must be uniformly sampled with at least two samples"},
        RefusalCase{"history_other_period",
                    [](auto& r) { r.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0, 2 * kDt, 10); },
                    "command_history must use the native sample period"},
        RefusalCase{"history_two_samples_early",
                    [](auto& r) { r.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0 - kDt, kDt, 10); },
                    kHistoryEnd},
        RefusalCase{"one_sample_history_two_samples_early",
                    [](auto& r) { r.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0 - kDt, kDt, 1); },
                    kHistoryEnd},
        // A tolerance scaled with the time value (1e-5·1e4 s = 20 samples)
        // would take this history for one that ends just before the switch.
        RefusalCase{"history_far_from_zero_many_samples_early", [](auto& r) { FarFromZero(r, 20); }, kHistoryEnd},
        RefusalCase{"history_far_from_zero_overlapping", [](auto& r) { FarFromZero(r, -18); }, kHistoryEnd},
        RefusalCase{"tail_dof",
                    [](auto& r) {
                      // The tail has one joint while the reference has two.
                      r.fixed_tail = LinearTail(Vec({0.5}), Vec({0.5}), r.native_reference.time[kWindow - 1], kDt, 4);
                    },
                    "fixed_tail and native_reference must have matching dof"},
        RefusalCase{"uneven_tail",
                    [](auto& r) {
                      WithTail(r);
                      const double t = r.native_reference.time[kWindow - 1];
                      // The first time stays one sample after the reference's last, which is the
                      // correct start, so the uneven last step of three periods is the only fault.
                      r.fixed_tail = Retimed(*r.fixed_tail, TimesWithLastStep(t + kDt, kDt, 8, 3 * kDt));
                    },
                    "fixed_tail must be uniformly sampled with at least two samples"},
        RefusalCase{"tail_other_period",
                    [](auto& r) {
                      // The tail starts from the reference's last position, which keeps the
                      // positions continuous and leaves timing as the sole fault.
                      const Eigen::VectorXd last = r.native_reference.positions.row(kWindow - 1).transpose();
                      r.fixed_tail = LinearTail(last, last, r.native_reference.time[kWindow - 1] + kDt, 3 * kDt, 4);
                      // Retiming moves the first sample back to one native period after attach
                      // while keeping the spacing of three periods. The start is then valid and
                      // the period rule is the one that has to fire.
                      r.fixed_tail = Retimed(*r.fixed_tail,
                                             testing::UniformTimes(r.native_reference.time[kWindow - 1] + kDt,
                                                                   3 * kDt, 4));
                    },
                    "fixed_tail must use the native sample period"},
        RefusalCase{"tail_one_sample_late",
                    [](auto& r) {
                      const Eigen::VectorXd last = r.native_reference.positions.row(kWindow - 1).transpose();
                      // The time handed over is already one period past the reference's end, so
                      // the tail's first sample lands two periods after attach instead of one.
                      r.fixed_tail = LinearTail(last, last, r.native_reference.time[kWindow - 1] + kDt, kDt, 4);
                    },
                    kTailStart},
        RefusalCase{"tail_far_from_zero_many_samples_late",
                    [](auto& r) {
                      // This has to come first, because it replaces the reference whose last
                      // position and time are read below. A gap of 1 keeps the history valid.
                      FarFromZero(r, 1);
                      const Eigen::VectorXd last = r.native_reference.positions.row(kWindow - 1).transpose();
                      // The tail starts 19 samples late, less than the 20 samples that a tolerance
                      // of 1e-5 times the time value would forgive at 1e4 s.
                      r.fixed_tail = LinearTail(last, last, r.native_reference.time[kWindow - 1] + 19 * kDt, kDt, 4);
                    },
                    kTailStart},
        RefusalCase{"no_modelled_axis", [](auto& r) { r.modes_rad_s_by_axis.clear(); },
                    "modes_rad_s_by_axis must not be empty"},
        RefusalCase{"negative_modal_weight", [](auto& r) { r.modal_objective_weight = -1.0; },
                    "modal_objective_weight must be finite and nonnegative"},
        RefusalCase{"nan_acceleration_weight",
                    [](auto& r) {
                      // Two weights are wrong, and the acceleration weight must be named, so it is
                      // checked before the tracking weight.
                      r.acceleration_weight = kNaN;
                      r.tracking_weight = -1.0;
                    },
                    "acceleration_weight must be finite and nonnegative"},
        RefusalCase{"infinite_jerk_weight", [](auto& r) { r.jerk_weight = kInf; },
                    "jerk_weight must be finite and nonnegative"},
        RefusalCase{"negative_tracking_weight", [](auto& r) { r.tracking_weight = -0.5; },
                    "tracking_weight must be finite and nonnegative"},
        RefusalCase{"zero_horizon", [](auto& r) { r.terminal_horizon_s = 0.0; },
                    "terminal_horizon_s must be finite and positive"},
        RefusalCase{"nan_horizon", [](auto& r) { r.terminal_horizon_s = kNaN; },
                    "terminal_horizon_s must be finite and positive"},
        RefusalCase{"velocity_box_dof",
                    [](auto& r) { r.limits = JointStateLimits(std::nullopt, JointStateBox(Vec({-1.0}), Vec({1.0}))); },
                    "joint limits must match native_reference dof"},
        RefusalCase{"jerk_box_dof",
                    [](auto& r) {
                      // The jerk box is the fourth argument and has three entries for two joints.
                      // Together with the velocity case, which has one entry, it covers a box that
                      // is too long and one that is too short.
                      r.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt,
                                                  JointStateBox(Vec({-1.0, -1.0, -1.0}), Vec({1.0, 1.0, 1.0})));
                    },
                    "joint limits must match native_reference dof"},
        RefusalCase{"axis_equal_to_dof", [](auto& r) { r.modes_rad_s_by_axis[2] = Rows({{30.0, 0.1}}); },
                    "modeled axis is outside the reference joint range"},
        RefusalCase{"bad_modes_pass_through", [](auto& r) { r.modes_rad_s_by_axis[1] = Rows({{30.0, 1.0}}); },
                    "modal damping ratios must be between zero and one"},
        RefusalCase{"empty_modes_pass_through", [](auto& r) { r.modes_rad_s_by_axis[1] = Matrix(0, 2); },
                    "modes_rad_s must contain one or two [wn, zeta] rows"},
        RefusalCase{"bound_per_axis", [](auto& r) { r.max_terminal_residual_rad = std::vector<double>{0.1, 0.1}; },
                    kBoundCount},
        RefusalCase{"nan_bound", [](auto& r) { r.max_terminal_residual_rad = std::vector<double>{kNaN}; },
                    kBoundValues},
        RefusalCase{"negative_bound", [](auto& r) { r.max_terminal_residual_rad = std::vector<double>{-1e-9}; },
                    kBoundValues},
        // Order: the history is checked before the modes and the weights.
        RefusalCase{"history_before_modes",
                    [](auto& r) {
                      // All three edits are faulty on their own, and the history's missing joint
                      // must be the one reported.
                      r.command_history = HeldHistory(Vec({0.0}), 1.0, kDt, 10);
                      r.modes_rad_s_by_axis.clear();
                      r.modal_objective_weight = -1.0;
                    },
                    "command_history and native_reference must have matching dof"},
        RefusalCase{"cascade_before_bound",
                    [](auto& r) {
                      // The empty bound list would fail the count check, but the negative
                      // frequency is expected in the message, so the cascades are built before the
                      // residual bounds are examined.
                      r.modes_rad_s_by_axis[0] = Rows({{-1.0, 0.1}});
                      r.max_terminal_residual_rad = std::vector<double>{};
                    },
                    "modal natural frequencies must be positive"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ExplicitModalSwitch, EdgeInputsThatAreAccepted) {
  ExplicitModalSwitchRequest request = BaseRequest();
  request.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0, kDt, 1);  // one sample, no period to check
  // Comparing -0.0 < 0.0 gives false, so negative zero passes as a bound of zero.
  request.max_terminal_residual_rad = std::vector<double>{-0.0};        // a zero bound, not negative
  // A horizon much shorter than one sample still yields one residual row, so the terminal check
  // never becomes empty.
  request.terminal_horizon_s = 1e-6;                                    // H = 1
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  EXPECT_EQ(result.terminal_residual_by_axis_rad.at(0).rows(), 1);
  // The bound is zero, but a numerical solver meets it within a tolerance, so the test allows
  // 1e-7.
  EXPECT_LE(result.max_terminal_residual_rad, 1e-7);

  // A horizon of 2.02 samples counts as 3: a partial sample is rounded up to a whole one.
  request.terminal_horizon_s = 2.02 * kDt;  // H = 3
  // Dropping the bound leaves the second solve without a limit on the terminal residual, so it
  // tests just the horizon and the timing at large time values.
  request.max_terminal_residual_rad.reset();
  FarFromZero(request, 1);  // far from zero but exactly one sample apart
  EXPECT_EQ(SolveExplicitModalSwitchTrajectory(request, nullptr).terminal_residual_by_axis_rad.at(0).rows(), 3);
}

TEST(ExplicitModalSwitch, UnstableCascadeKeepsItsOwnType) {
  // One joint sampled at 1 s with ωn = 1e8 and almost no damping. These are the mode and period of
  // the first case in the cascade's own stability test, so building the model is what fails.
  ExplicitModalSwitchRequest request{QuinticMove(Vec({0.0}), Vec({1.0}), 0.0, 1.0, 5),
                                     HeldHistory(Vec({0.0}), 0.0, 1.0, 2),
                                     std::nullopt,
                                     JointStateLimits(),
                                     {{0, Rows({{1e8, 1e-300}})}}};
  try {
    SolveExplicitModalSwitchTrajectory(request, nullptr);
    ADD_FAILURE() << "expected ModalCascadeStabilityError";
  } catch (const ModalCascadeStabilityError& e) {
    // Catching the derived type and reading its field shows that the solver passes the error on
    // without turning it into a plain std::invalid_argument.
    EXPECT_EQ(e.sample_period_s, 1.0);
  }
}

TEST(ExplicitModalSwitch, MovedFromWorkspaceIsRefused) {
  ModalSwitchWorkspace workspace;
  // The keeper takes over the contents and stays alive through the call, leaving the original
  // object as an empty shell.
  ModalSwitchWorkspace keeper(std::move(workspace));
  // The request is the valid base one, so the workspace is the only thing left to refuse. A null
  // workspace pointer is a different matter: the tests above pass one and get a result.
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] { SolveExplicitModalSwitchTrajectory(BaseRequest(), &workspace); },  // NOLINT(bugprone-use-after-move)
      "workspace was moved from and holds no solver cache");
}

}  // namespace
}  // namespace vantrel::control::shaper
