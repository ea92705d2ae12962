// The residual switch on axes of three and four modes: which axes its modal
// model takes, and a planner whose modal-aware segments model them.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "residual_switch_test_support.h"
#include "switch_vibration_model.h"
#include "vantrel/control/shaper/residual_switch_planner.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;
using testing::Delayed;
using testing::RestToRest;
using testing::Rows;
using testing::SwitchRequest;
using testing::SymmetricLimits;
using testing::Vec;
using util::timing::JointTrajectory;

constexpr double kDt = 0.01;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ModesCase {
  std::string name;
  RowMajorMatrixXd modes;
  bool modelled;
};

void PrintTo(const ModesCase& c, std::ostream* os) { *os << c.name; }

class SwitchModelledModes : public ::testing::TestWithParam<ModesCase> {};

TEST_P(SwitchModelledModes, AreOneToFourValidModes) {
  EXPECT_EQ(detail::ModelledModes(GetParam().modes), GetParam().modelled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchModelledModes,
    ::testing::Values(ModesCase{"one", Rows({{25.0, 0.05}}), true},
                      ModesCase{"three", Rows({{25.0, 0.05}, {60.0, 0.04}, {90.0, 0.03}}), true},
                      ModesCase{"four", Rows({{25.0, 0.05}, {60.0, 0.04}, {90.0, 0.03}, {120.0, 0.02}}), true},
                      ModesCase{"five", Rows({{25.0, 0.05}, {60.0, 0.04}, {90.0, 0.03}, {120.0, 0.02}, {150.0, 0.02}}),
                                false},
                      ModesCase{"four_with_a_nan", Rows({{25.0, 0.05}, {60.0, 0.04}, {kNaN, 0.03}, {120.0, 0.02}}),
                                false},
                      ModesCase{"three_with_critical_damping", Rows({{25.0, 0.05}, {60.0, 1.0}, {90.0, 0.03}}),
                                false}),
    [](const ::testing::TestParamInfo<ModesCase>& info) { return info.param.name; });

// Two joints: a 0.4 s move from sample 5 to 45, rest to sample 65; the
// branch ends 0.05 rad further and runs 6 samples late; a modal
// configuration on a 50 Hz grid, and every segment the limits accept.
ResidualSwitchRequest ModalRequest(std::vector<RowMajorMatrixXd> modes) {
  JointTrajectory raw = RestToRest(Vec({0.0, 0.5}), Vec({0.6, 0.1}), kDt, 5, 40, 20);
  JointTrajectory shaped = Delayed(RestToRest(Vec({0.0, 0.5}), Vec({0.65, 0.05}), kDt, 5, 40, 20), 6);
  ResidualSwitchRequest request = SwitchRequest(std::move(raw), std::move(shaped), 40, 35, 5, 0.06);
  request.modal_params_by_axis = std::move(modes);
  request.modal_config = ResidualSwitchModalConfig(1e4, 0.3, 50.0);
  request.state_limits = SymmetricLimits(2, 3.0, 40.0, 1e4);
  request.max_residual_ratio_to_plain_shaping = std::numeric_limits<double>::infinity();
  return request;
}

const RowMajorMatrixXd kThree = Rows({{25.0, 0.05}, {60.0, 0.04}, {90.0, 0.03}});
const RowMajorMatrixXd kFour = Rows({{32.0, 0.08}, {50.0, 0.05}, {75.0, 0.04}, {110.0, 0.03}});

template <typename Value>
std::set<std::size_t> Keys(const std::map<std::size_t, Value>& map) {
  std::set<std::size_t> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

TEST(MultiModeSwitch, ModalAwareSegmentsModelAxesOfThreeAndFourModes) {
  ResidualSwitchPlanner planner(kDt, 1);
  const ResidualSwitchPlanResult result = planner.Plan(ModalRequest({kThree, kFour}));
  const ResidualSwitchSearchDiagnostics& d = result.diagnostics;
  ASSERT_TRUE(d.plain_shaping_peak_residual_by_axis_rad.has_value());
  EXPECT_EQ(Keys(*d.plain_shaping_peak_residual_by_axis_rad), (std::set<std::size_t>{0, 1}));
  ASSERT_TRUE(d.selected_candidate.has_value());
  const ResidualSwitchCandidateDiagnostics& selected = *d.selected_candidate;
  EXPECT_EQ(selected.source, ResidualSwitchCandidateSource::MODAL_AWARE);
  ASSERT_TRUE(selected.terminal_peak_residual_by_axis_rad.has_value());
  EXPECT_EQ(Keys(*selected.terminal_peak_residual_by_axis_rad), (std::set<std::size_t>{0, 1}));
  ASSERT_TRUE(selected.predicted_peak_residual_by_axis_rad.has_value());
  EXPECT_EQ(Keys(*selected.predicted_peak_residual_by_axis_rad), (std::set<std::size_t>{0, 1}));
  // The attach point reports every mode of every axis.
  EXPECT_EQ(d.attach_point_modes.size(), 7u);
}

// An axis of five modes is beyond every cascade: the model leaves it out
// and watches the others.
TEST(MultiModeSwitch, AnAxisOfFiveModesIsNotModelled) {
  const RowMajorMatrixXd five = Rows({{25.0, 0.05}, {60.0, 0.04}, {90.0, 0.03}, {120.0, 0.02}, {150.0, 0.02}});
  ResidualSwitchPlanner planner(kDt, 1);
  try {
    planner.Plan(ModalRequest({five, kThree}));
  } catch (const std::runtime_error&) {
    // Whether a segment qualifies does not matter: the model comes first.
  }
  ASSERT_TRUE(planner.latest_diagnostics().has_value());
  const auto& peaks = planner.latest_diagnostics()->plain_shaping_peak_residual_by_axis_rad;
  ASSERT_TRUE(peaks.has_value());
  EXPECT_EQ(Keys(*peaks), (std::set<std::size_t>{1}));
}

}  // namespace
}  // namespace vantrel::control::shaper
