// The lead-in's verdict belongs to the request it was reached on: a plan
// handed a verdict on another request, or judged at another sample period,
// is refused by name and changes nothing; one on the same request with
// schedules of modes added since is the plan the planner reaches alone.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "residual_switch_test_support.h"
#include "vantrel/control/shaper/residual_switch_planner.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;
using testing::TwoMoveRequest;
using vantrel::testing::ExpectInvalidArgument;

constexpr double kDt = 0.01;
// Half a period apart, the lead-in declines the switch; a whole period
// apart it passes (see TwoMoveRequest).
constexpr double kDeclinedCycles = 0.5;

// Each axis's modes at every raw and every shaped sample: the same modes
// throughout, so the plan must come out as without them.
void AddConstantSchedules(ResidualSwitchRequest& request) {
  request.raw_modes_schedule_by_axis.clear();
  request.shaped_modes_schedule_by_axis.clear();
  for (const RowMajorMatrixXd& modes : request.modal_params_by_axis) {
    const RowMajorMatrixXd row = Eigen::Map<const RowMajorMatrixXd>(modes.data(), 1, modes.size());
    request.raw_modes_schedule_by_axis.push_back(row.replicate(request.raw_trajectory.sample_count(), 1));
    request.shaped_modes_schedule_by_axis.push_back(row.replicate(request.shaped_trajectory.sample_count(), 1));
  }
}

struct LeadInCase {
  std::string name;
  // What changes between judging and planning.
  std::function<void(ResidualSwitchRequest&)> change;
  double planner_dt_s;
  bool refused;
};

std::ostream& operator<<(std::ostream& os, const LeadInCase& c) { return os << c.name; }

class LeadInRequest : public ::testing::TestWithParam<LeadInCase> {};

TEST_P(LeadInRequest, IsTheOneItWasReachedOn) {
  const LeadInCase& c = GetParam();
  const ResidualSwitchRequest judged = TwoMoveRequest(kDeclinedCycles, kDt);
  const ResidualSwitchLeadIn lead_in = ResidualSwitchPlanner(kDt, 1).JudgeLeadIn(judged);
  ASSERT_TRUE(lead_in.refusal().has_value());
  ResidualSwitchRequest planned = TwoMoveRequest(kDeclinedCycles, kDt);
  c.change(planned);

  ResidualSwitchPlanner planner(c.planner_dt_s, 1);
  // A search that ends records its diagnostics; a refusal must leave them.
  try {
    planner.Plan(TwoMoveRequest(1.0, kDt));
  } catch (const std::exception&) {
  }
  const std::optional<ResidualSwitchSearchDiagnostics> before = planner.latest_diagnostics();
  if (c.refused) {
    ExpectInvalidArgument([&] { planner.Plan(planned, lead_in); },
                          "lead_in must be the verdict on this request, judged at this planner's sample period",
                          "lead_in");
    const std::optional<ResidualSwitchSearchDiagnostics>& after = planner.latest_diagnostics();
    ASSERT_EQ(after.has_value(), before.has_value());
    if (before) {
      EXPECT_EQ(after->attempts, before->attempts);
      EXPECT_EQ(after->fallback_reasons, before->fallback_reasons);
    }
    return;
  }
  std::string given, own;
  try {
    planner.Plan(planned, lead_in);
  } catch (const std::exception& error) {
    given = error.what();
  }
  try {
    ResidualSwitchPlanner(c.planner_dt_s, 1).Plan(planned);
  } catch (const std::exception& error) {
    own = error.what();
  }
  EXPECT_EQ(given, own);
  EXPECT_EQ(given.rfind("planner_search_exhausted: " + *lead_in.refusal(), 0), 0u) << given;
}

void Nothing(ResidualSwitchRequest&) {}

INSTANTIATE_TEST_SUITE_P(
    Changes, LeadInRequest,
    ::testing::Values(
        LeadInCase{"SameRequest", Nothing, kDt, false},
        LeadInCase{"SchedulesOfModesAdded", AddConstantSchedules, kDt, false},
        // The modes a whole period apart: the verdict would decline a
        // switch the lead-in of this request passes.
        LeadInCase{"OtherModes",
                   [](ResidualSwitchRequest& r) { r.modal_params_by_axis = TwoMoveRequest(1.0, kDt).modal_params_by_axis; },
                   kDt, true},
        LeadInCase{"OneRawPositionMoved", [](ResidualSwitchRequest& r) { r.raw_trajectory.positions(20, 1) += 1e-9; },
                   kDt, true},
        LeadInCase{"OneShapedPositionMoved",
                   [](ResidualSwitchRequest& r) { r.shaped_trajectory.positions(30, 0) -= 1e-9; }, kDt, true},
        LeadInCase{"AnotherAttachSample", [](ResidualSwitchRequest& r) { r.attach_index -= 1; }, kDt, true},
        LeadInCase{"AnotherOutputStop",
                   [](ResidualSwitchRequest& r) { r.output_stop_index = r.attach_index + 2; }, kDt, true},
        LeadInCase{"AnotherWeight", [](ResidualSwitchRequest& r) { r.shaping_weight = 0.9; }, kDt, true},
        LeadInCase{"AnotherRatio", [](ResidualSwitchRequest& r) { r.max_residual_ratio_to_plain_shaping = 3.0; },
                   kDt, true},
        LeadInCase{"AnotherPeriod", Nothing, 2.0 * kDt, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::shaper
