// Cascades of three and four modes in series: the discrete cascade and the
// scheduled one against SciPy's zero-order hold of each mode, stepped stage
// by stage; the refusals of what no cascade takes; and switch solves that
// model an axis of three or four modes.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "explicit_switch_fixture.h"
#include "switch_test_support.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/explicit_modal_switch.h"
#include "vantrel/control/shaper/modal_rest_residual.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/json_reference.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::BaseRequest;
using testing::HeldHistory;
using testing::kDt;
using testing::kWindow;
using testing::QuinticMove;
using testing::WithTail;
using util::timing::JointStateLimits;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::MatrixFromJson;
using vantrel::testing::Rows;
using vantrel::testing::Vec;
using vantrel::testing::VectorFromJson;
using Matrix = native::RowMajorMatrixXd;
using Index = Eigen::Index;

// Checks modal cascades of three and four modes against two independent answers: stored reference
// arrays, and a chain of one-mode cascades stepped by hand. The builder tests compare matrices,
// rest states and responses, and the refusal cases check which exception and text a bad shape or
// damping brings. The switch tests solve a trajectory, join its commands to the history before it
// and a held end after it, and replay that sequence through the same chain or the schedule
// predictor. The reference is parsed on the first call and kept for the life of the program, so
// the returned reference stays valid.
const nlohmann::json& Reference() {
  static const nlohmann::json reference = vantrel::testing::ReadReferenceJson(VANTREL_MODAL_REFERENCE_JSON);
  return reference;
}

// [m, 2] modes as the one schedule row [ωn₁, ζ₁, …].
Matrix ScheduleRow(const Matrix& modes) {
  // Mode m fills columns 2m and 2m+1, so three modes give a 1 by 6 row with the frequencies in
  // columns 0, 2 and 4.
  Matrix row(1, 2 * modes.rows());
  for (Index m = 0; m < modes.rows(); ++m) row.block(0, 2 * m, 1, 2) = modes.row(m);
  return row;
}

// The output of `modes` in series after each of `commands`, from rest under
// `rest_command`, stepped stage by stage with each mode's own one-mode
// cascade: the chain's semantics, built without its composed matrices.
Eigen::VectorXd StageByStage(const Matrix& modes, double dt, double rest_command, const Eigen::VectorXd& commands) {
  std::vector<DiscreteModalCascade> stages;
  std::vector<Eigen::VectorXd> states;
  for (Index m = 0; m < modes.rows(); ++m) {
    // middleRows keeps the mode as a 1 by 2 matrix, which is the row shape the builder takes.
    stages.push_back(BuildDiscreteModalCascade(modes.middleRows(m, 1), dt));
    // Each stage has unit gain at rest, so every stage starts with its output at the rest command
    // and its second state at zero, not just the first stage.
    states.push_back(Vec({rest_command, 0.0}));
  }
  Eigen::VectorXd outputs(commands.size());
  for (Index k = 0; k < commands.size(); ++k) {
    double signal = commands[k];
    // The state is advanced before the output is read, and that fresh output drives the next stage
    // within the same sample. Feeding the next stage its predecessor's old output would add one
    // sample of delay per stage and no longer match the composed cascade.
    for (std::size_t m = 0; m < stages.size(); ++m) {
      states[m] = stages[m].a_matrix * states[m] + stages[m].b_matrix.col(0) * signal;
      signal = stages[m].c_matrix.row(0).dot(states[m]);
    }
    outputs[k] = signal;
  }
  return outputs;
}

// ---------------------------------------------------------------- against SciPy

TEST(SeriesModalCascade, ChainsAreTheZeroOrderHoldOfEachModeSteppedInSeries) {
  const auto& chains = Reference().at("mode_chains");
  // Without this count an empty list in the reference would let the loop pass without checking
  // anything.
  ASSERT_EQ(chains.size(), 3u);
  for (const auto& c : chains) {
    const Matrix modes = MatrixFromJson(c.at("modes"));
    SCOPED_TRACE("modes: " + std::to_string(modes.rows()));
    const DiscreteModalCascade cascade = BuildSeriesModalCascade(modes, c.at("period_s").get<double>());
    ExpectNearScaled(cascade.a_matrix, MatrixFromJson(c.at("a")), 1e-11, "a_matrix");
    ExpectNearScaled(cascade.b_matrix, Matrix(VectorFromJson(c.at("b"))), 1e-11, "b_matrix");
    ExpectNearScaled(cascade.c_matrix, Matrix(VectorFromJson(c.at("c")).transpose()), 0.0, "c_matrix");
    // With no direct term, a command reaches the output only through the states.
    EXPECT_EQ(cascade.d_matrix, Rows({{0.0}}));
    EXPECT_EQ(cascade.modes_rad_s, modes);
    const Eigen::VectorXd response = PredictModalCascadeResponse(cascade, VectorFromJson(c.at("command")),
                                                                 VectorFromJson(c.at("initial_state")));
    ExpectNearScaled(response, VectorFromJson(c.at("response")), 1e-10, "response");
  }
}

TEST(SeriesModalCascade, ModesThatChangeEverySampleStepAsScipySteps) {
  const auto& schedules = Reference().at("scheduled_chains");
  ASSERT_EQ(schedules.size(), 2u);
  for (const auto& c : schedules) {
    const Matrix schedule = MatrixFromJson(c.at("schedule"));
    // Each mode takes two columns, so a schedule of six columns is traced as three modes.
    SCOPED_TRACE("modes per sample: " + std::to_string(schedule.cols() / 2));
    const Eigen::VectorXd expected = VectorFromJson(c.at("residual"));
    const Eigen::VectorXd residual = PredictModalRestResidual(schedule, VectorFromJson(c.at("command")),
                                                              c.at("period_s").get<double>(), c.at("hold").get<Index>());
    // The sizes must agree before the subtraction below, which Eigen defines only for vectors of
    // equal length; ASSERT stops the test here if they differ.
    ASSERT_EQ(residual.size(), expected.size());
    // The bound is relative to the largest expected value, so it is only meaningful when that
    // value is well above zero, which the next check establishes.
    EXPECT_LT((residual - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff());
    EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-3);  // it rings
  }
}

// Two modes are a chain of two: the general composition gives the two-mode
// cascade bit for bit.
TEST(SeriesModalCascade, TwoModesAreTheTwoModeCascadeExactly) {
  const Matrix modes = Rows({{25.0, 0.08}, {90.0, 0.2}});
  const DiscreteModalCascade series = BuildSeriesModalCascade(modes, 0.002);
  const DiscreteModalCascade pair = BuildDiscreteModalCascade(modes, 0.002);
  EXPECT_EQ(series.a_matrix, pair.a_matrix);
  EXPECT_EQ(series.b_matrix, pair.b_matrix);
  EXPECT_EQ(series.c_matrix, pair.c_matrix);
}

// ---------------------------------------------------------------- rest and gain

class SeriesRest : public ::testing::TestWithParam<Matrix> {};

TEST_P(SeriesRest, ConstantCommandIsAFixedPointWithUnitGain) {
  const DiscreteModalCascade cascade = BuildSeriesModalCascade(GetParam(), 0.001);
  ASSERT_EQ(cascade.a_matrix.rows(), 2 * GetParam().rows());
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(cascade.a_matrix.rows());
  // States come in pairs per stage, so three modes expect (-0.7, 0, -0.7, 0, -0.7, 0): every stage
  // passes the command on unchanged and nothing moves.
  for (Index stage = 0; stage < expected.size() / 2; ++stage) expected[2 * stage] = -0.7;
  ExpectNearScaled(SteadyStateModalCascadeState(cascade, -0.7), expected, 1e-9, "rest state");
  // 200000 samples of 1 ms are 200 s. The slowest mode in the parameter sets, 12 rad/s at damping
  // 0.03, decays at 0.36 per second, so its transient shrinks by about e^-72 and the last sample
  // shows the gain alone.
  const Eigen::VectorXd step = PredictModalCascadeResponse(cascade, Eigen::VectorXd::Ones(200000),
                                                           Eigen::VectorXd::Zero(cascade.a_matrix.rows()));
  EXPECT_NEAR(step[step.size() - 1], 1.0, 1e-6);
  // The composed matrices step as the stages do one after the other.
  const Eigen::VectorXd command = Eigen::VectorXd::LinSpaced(300, 0.0, 0.4);
  // Both runs must begin from the same rest: the cascade from its steady state under 0.0, the
  // stages from a rest command of 0.0.
  const Eigen::VectorXd cascaded = PredictModalCascadeResponse(cascade, command, SteadyStateModalCascadeState(cascade, 0.0));
  const Eigen::VectorXd stepped = StageByStage(GetParam(), 0.001, 0.0, command);
  ExpectNearScaled(cascaded, stepped, 1e-12, "stage by stage");
}

// The four-mode set repeats 12 rad/s with two dampings, so the chain is also checked where stages
// share a frequency.
INSTANTIATE_TEST_SUITE_P(Modes, SeriesRest,
                         ::testing::Values(Rows({{30.0, 0.05}, {80.0, 0.1}, {150.0, 0.02}}),
                                           Rows({{12.0, 0.3}, {12.0, 0.03}, {60.0, 0.05}, {400.0, 0.2}})));

// ---------------------------------------------------------------- refused input

struct SeriesRefusal {
  // Used as the test's name suffix, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  std::string name;
  // Held as a callable so that the exception is raised inside the expectation helper and not while
  // the parameter list is built.
  std::function<void()> call;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const SeriesRefusal& c, std::ostream* os) { *os << c.name; }

class SeriesRefusals : public ::testing::TestWithParam<SeriesRefusal> {};

TEST_P(SeriesRefusals, NameTheRule) {
  vantrel::testing::ExpectStdError<std::invalid_argument>(GetParam().call, GetParam().message);
}

const std::string kShape = "modes_rad_s must contain one or two [wn, zeta] rows";
// The two schedule cases miss this rule in different ways: 10 columns are whole pairs but five of
// them, while 7 columns cannot be split into pairs at all.
const std::string kScheduleShape = "modes schedule must hold one to four [wn, zeta] pairs per row";
// Every row is valid by itself, with damping between zero and one, so only the number of rows can
// cause a refusal.
const Matrix kFive = Rows({{10, 0.1}, {20, 0.1}, {30, 0.1}, {40, 0.1}, {50, 0.1}});
const Eigen::VectorXd kCommand = Eigen::VectorXd::Ones(4);

// The damping case puts 1.0 in the last of four rows, so it shows both that the upper limit is
// exclusive and that the check reaches the final mode. The lambdas need no captures because the
// constants above have static storage.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesRefusals,
    ::testing::Values(
        SeriesRefusal{"five_modes", [] { BuildSeriesModalCascade(kFive, 0.001); },
                      kShape + "; up to 4 rows are accepted"},
        SeriesRefusal{"no_mode", [] { BuildSeriesModalCascade(Matrix(0, 2), 0.001); }, kShape},
        SeriesRefusal{"three_columns", [] { BuildSeriesModalCascade(Matrix::Constant(3, 3, 0.5), 0.001); }, kShape},
        SeriesRefusal{"fourth_mode_overdamped",
                      [] { BuildSeriesModalCascade(Rows({{10, 0.1}, {20, 0.1}, {30, 0.1}, {40, 1.0}}), 0.001); },
                      "modal damping ratios must be between zero and one"},
        SeriesRefusal{"two_mode_builder_keeps_its_limit",
                      [] { BuildDiscreteModalCascade(Rows({{10, 0.1}, {20, 0.1}, {30, 0.1}}), 0.001); }, kShape},
        SeriesRefusal{"schedule_of_five_pairs",
                      [] { PredictModalRestResidual(Matrix::Constant(1, 10, 0.5), kCommand, 0.001, 3); },
                      kScheduleShape + "; its rows have 10 columns"},
        SeriesRefusal{"schedule_of_odd_width",
                      [] { PredictModalRestResidual(Matrix::Constant(1, 7, 0.5), kCommand, 0.001, 3); },
                      kScheduleShape + "; its rows have 7 columns"},
        SeriesRefusal{"switch_axis_of_five_modes",
                      [] {
                        ExplicitModalSwitchRequest request = BaseRequest();
                        // Only axis 1 is made invalid, and the solve is expected to refuse it with
                        // the same text as the direct call to the series builder.
                        request.modes_rad_s_by_axis[1] = kFive;
                        SolveExplicitModalSwitchTrajectory(request, nullptr);
                      },
                      kShape + "; up to 4 rows are accepted"}),
    [](const ::testing::TestParamInfo<SeriesRefusal>& info) { return info.param.name; });

// ---------------------------------------------------------------- switch solves

// The switch's own report of the modelled vibration of an axis of three
// or four modes is the stage-by-stage response to the planned commands.
class SeriesSwitch : public ::testing::TestWithParam<Matrix> {};

// The replay starts at rest under the first history sample and runs through history, window, tail
// and a held end. Only the part after the history is compared, because the earlier samples serve
// to bring the stages to the state in which the window begins.
TEST_P(SeriesSwitch, ReportsTheStageByStageResponseOfItsPlan) {
  ExplicitModalSwitchRequest request = BaseRequest();
  WithTail(request);
  request.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0, kDt, 6, 0.004);
  request.modes_rad_s_by_axis[1] = GetParam();
  // Condensing the post-switch states may change how the problem is posed but not what it reports,
  // so both forms face the same expectations.
  for (const bool condensed : {false, true}) {
    SCOPED_TRACE(condensed ? "condensed" : "full");
    request.condense_post_switch_states = condensed;
    const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
    EXPECT_EQ(result.report.status, "Solved");
    EXPECT_LE(result.report.max_modal_dynamics_residual, 1e-7);
    const Index tail = request.fixed_tail->sample_count();
    // The hold length sets the row count of both expected matrices, so it must equal the number of
    // hold samples the solve reports.
    const Index hold = 20;
    const double u_end = request.fixed_tail->positions(tail - 1, 1);
    Eigen::VectorXd commands(request.command_history.sample_count() + kWindow + tail + hold);
    commands << request.command_history.positions.col(1), result.trajectory.positions.col(1),
        request.fixed_tail->positions.col(1), Eigen::VectorXd::Constant(hold, u_end);
    const Eigen::VectorXd expected =
        StageByStage(GetParam(), kDt, request.command_history.positions(0, 1), commands).tail(kWindow + tail + hold);
    EXPECT_EQ(result.modal_states_by_axis.at(1).cols(), 2 * GetParam().rows());
    ExpectNearScaled(result.modal_response_by_axis_rad.at(1), Matrix(expected), 1e-7, "response");
    // Each stage has unit gain, so the chain settles at u_end and whatever differs from it during
    // the hold is vibration.
    const Eigen::VectorXd residual = expected.tail(hold).array() - u_end;
    ExpectNearScaled(result.terminal_residual_by_axis_rad.at(1), Matrix(residual), 1e-7, "residual");
  }
}

// The residual the plan leaves, stepped stage by stage, falls as its weight
// grows: the programme minimises the vibration of the chain it models.
TEST_P(SeriesSwitch, AHeavierResidualWeightLeavesLessOfIt) {
  const Eigen::VectorXd from = Vec({0.0, 0.2});
  ExplicitModalSwitchRequest request{QuinticMove(from, Vec({0.5, -0.3}), 1.0, kDt, 121, 0.01),
                                     HeldHistory(from, 1.0, kDt, 10),
                                     std::nullopt,
                                     JointStateLimits(),
                                     {{1, GetParam()}}};
  request.terminal_horizon_s = 0.2975;
  request.tracking_weight = 10.0;
  // The lambda changes the weight in the one shared request, so the two solves differ in nothing
  // else. It returns the sum of squared deviations from the final command over the hold.
  const auto residual_energy = [&](double weight) {
    request.modal_objective_weight = weight;
    const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
    const Index hold = 60;
    // Row 120 is the last of the 121 window samples, and the end is held at the reference's final
    // position.
    const double u_end = request.native_reference.positions(120, 1);
    Eigen::VectorXd commands(10 + 121 + hold);
    commands << request.command_history.positions.col(1), result.trajectory.positions.col(1),
        Eigen::VectorXd::Constant(hold, u_end);
    return (StageByStage(GetParam(), kDt, commands[0], commands).tail(hold).array() - u_end).matrix().squaredNorm();
  };
  const double light = residual_energy(1.0);
  const double heavy = residual_energy(1e6);
  // A residual that was already negligible at the light weight would make the ratio below say
  // nothing about the weight.
  EXPECT_GT(light, 1e-6);
  EXPECT_LT(heavy, 0.01 * light);
}

// With a schedule of the modes along the command the resampled solve
// predicts its vibration at the native rate inside the programme: what it
// predicts is what the schedule's cascade leaves after its plan.
TEST_P(SeriesSwitch, ScheduledSolvePredictsWhatItsPlanLeaves) {
  const Eigen::VectorXd from = Vec({0.0, 0.2});
  ExplicitModalSwitchRequest request{QuinticMove(from, Vec({0.6, -0.3}), 2.0, 0.001, 301, 0.005),
                                     HeldHistory(from, 2.0, 0.001, 120, 2e-3),
                                     std::nullopt,
                                     JointStateLimits(),
                                     {{1, GetParam()}}};
  // 0.1995 s is 199.5 steps of 1 ms; the solve is expected to report as many rows as the hold of
  // 200 samples passed to the predictor below.
  request.terminal_horizon_s = 0.1995;
  request.modal_objective_weight = 100.0;
  request.tracking_weight = 1.0;
  // The schedule needs a row for every command sample, history included: 120 + 301 = 421.
  const Index samples = 120 + 301;
  Matrix schedule(samples, 2 * GetParam().rows());
  for (Index r = 0; r < samples; ++r) {
    schedule.row(r) = ScheduleRow(GetParam());
    // Only the frequency columns are scaled, falling linearly to 90 percent while damping stays
    // fixed. A 25 rad/s mode is 25 at row 0, 23.75 at row 210 and 22.5 at row 420.
    for (Index m = 0; m < GetParam().rows(); ++m) schedule(r, 2 * m) *= 1.0 - 0.1 * r / (samples - 1.0);
  }
  request.modes_schedule_by_axis[1] = schedule;
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 250.0, nullptr);
  Eigen::VectorXd command(samples);
  command << request.command_history.positions.col(1), result.trajectory.positions.col(1);
  const Eigen::VectorXd residual = PredictModalRestResidual(schedule, command, 0.001, 200);
  const Matrix& native = result.terminal_residual_by_axis_rad.at(1);
  ASSERT_EQ(native.rows(), residual.size());
  // The absolute 1e-12 keeps this strict comparison attainable even if the residual is close to
  // zero.
  EXPECT_LT((Eigen::VectorXd(native.col(0)) - residual).cwiseAbs().maxCoeff(),
            1e-12 + 1e-9 * residual.cwiseAbs().maxCoeff());
}

INSTANTIATE_TEST_SUITE_P(Modes, SeriesSwitch,
                         ::testing::Values(Rows({{25.0, 0.1}, {70.0, 0.08}, {130.0, 0.05}}),
                                           Rows({{20.0, 0.06}, {45.0, 0.1}, {90.0, 0.04}, {160.0, 0.08}})),
                         [](const ::testing::TestParamInfo<Matrix>& info) {
                           // The suffix is just the mode count, giving 3_modes and 4_modes. A
                           // second set with the same number of modes would produce a duplicate
                           // name, which GoogleTest rejects.
                           return std::to_string(info.param.rows()) + "_modes";
                         });

}  // namespace
}  // namespace vantrel::control::shaper
