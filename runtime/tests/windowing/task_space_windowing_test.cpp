// Task-space window streams: the refusals that leave the runtime untouched,
// the one reset, the cut of the processed trajectory, and the buffer's
// queues; and the joint-space producer and diagnostics slot of the service.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "delay_window_runtime.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/control/window/window_validation.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using fakes::DelayWindowRuntime;
using native::RowMajorMatrixXd;
using testing::Vec;

constexpr double kDt = 0.01;

// Builds a request that passes validation, so each test changes just what it is about. The ramp
// from 0 to 1 in column 0 makes every row different, so a window cut at the wrong row shows up in
// a comparison. With 7 columns, the ones in column 6 next to zeros in columns 3 to 5 give each
// orientation unit norm. The seed has two angles to match the two-joint runtimes used here.
TaskSpaceWindowRequest TaskRequest(Eigen::Index rows, Eigen::Index columns, double window_s) {
  TaskSpaceWindowRequest request;
  request.command = RowMajorMatrixXd::Zero(rows, columns);
  request.command.col(0) = Eigen::VectorXd::LinSpaced(rows, 0.0, 1.0);
  if (columns == 7) request.command.col(6).setOnes();
  request.initial_joint_angles_rad = Vec({0.1, 0.2});
  request.window_s = window_s;
  return request;
}

// Queues whatever is left of the stream, pops it and returns the half-open [start, stop) row
// ranges in order. Windows popped before the call are not in the result. The compute time is
// expected to be exactly 0 because the trajectory is processed when the buffer is created, and a
// window is only a cut of it.
std::vector<std::pair<std::size_t, std::size_t>> Drain(window::TaskSpaceWindowHandle& handle) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  handle.PrefillWindows(std::nullopt);
  // The loop ends at the first empty pop, which means an empty queue and not an exhausted stream,
  // so it relies on the prefill above having queued everything.
  while (auto window = handle.PopWindow()) {
    window::ValidateTaskSpaceShapedWindow(*window);
    EXPECT_FALSE(window->is_tail);
    EXPECT_EQ(window->compute_time_s, 0.0);
    ranges.emplace_back(window->start_index, window->stop_index);
  }
  return ranges;
}

TEST(TaskSpaceStream, CutsTheProcessedTrajectoryAndKeepsAShortLastWindow) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, &runtime);
  TaskSpaceWindowRequest request = TaskRequest(9, 7, 0.04);
  // Keeps creation from queuing windows, so that HasNext can be true while PopWindow still returns
  // nothing.
  request.prefill_windows = 0;
  const auto handle = service.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_TRUE(handle->HasNext());
  EXPECT_EQ(handle->PopWindow(), std::nullopt) << "nothing is ready without prefill";
  EXPECT_EQ(handle->PrefillWindows(std::size_t{1}), 1u);
  const auto first = handle->PopWindow();
  ASSERT_TRUE(first);
  // The runtime is built with a delay of 0, so the processed rows can be compared exactly with the
  // command: columns 0 to 2 as positions, columns 3 to 6 as orientations.
  EXPECT_EQ(first->trajectory.positions, request.command.topRows(4).leftCols(3));
  EXPECT_EQ(*first->trajectory.orientations, request.command.topRows(4).rightCols(4));
  EXPECT_EQ(first->trajectory.time_s, testing::UniformTimes(0.0, kDt, 4));
  // Nine rows in windows of 4 give [0, 4), [4, 8) and a last window of one row, [8, 9). The first
  // was popped above, so two remain.
  EXPECT_EQ(Drain(*handle), (std::vector<std::pair<std::size_t, std::size_t>>{{4, 8}, {8, 9}}));
  EXPECT_FALSE(handle->HasNext());
}

TEST(TaskSpaceStream, ResetsOnceBeforeProcessingAndProcessesWithoutAReset) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, &runtime);
  const auto handle = service.CreateTaskSpaceWindowedBuffer(TaskRequest(5, 3, 0.0));
  EXPECT_EQ(runtime.resets, 1u);
  // The service does the reset itself and hands the request on with the flag cleared; otherwise
  // the runtime would be told to reset a second time.
  EXPECT_EQ(runtime.task_requests_reset_on_start, std::vector<bool>{false});
  EXPECT_EQ(Drain(*handle), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}})) << "window_s 0: one window";
  TaskSpaceWindowRequest kept = TaskRequest(5, 3, 0.0);
  kept.reset_on_start = false;
  service.CreateTaskSpaceWindowedBuffer(kept);
  // The counter runs over both streams, so a value still at 1 means the second creation did not
  // reset.
  EXPECT_EQ(runtime.resets, 1u);
}

TEST(TaskSpaceStream, PrefillCountsAndClose) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, &runtime);
  TaskSpaceWindowRequest request = TaskRequest(10, 3, 0.02);
  // More than the stream holds: 10 rows in windows of 2 make five windows, and the prefill stops
  // there.
  request.prefill_windows = 99;
  auto handle = service.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u) << "all five were ready at creation";
  request.prefill_windows = 0;
  handle = service.CreateTaskSpaceWindowedBuffer(request);
  // The return value counts newly queued windows. An explicit 0 queues none, whereas nullopt means
  // all that remain, so the calls add up to 0 + 0 + 2 + 3 = 5.
  EXPECT_EQ(handle->PrefillWindows(std::size_t{0}), 0u);
  EXPECT_EQ(handle->PrefillWindows(std::optional<std::size_t>(0)), 0u);
  EXPECT_EQ(handle->PrefillWindows(std::optional<std::size_t>(2)), 2u);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 3u);
  // All five windows are queued and none is popped at this point, so the checks below show that
  // Close drops queued windows too.
  handle->Close();
  EXPECT_FALSE(handle->HasNext());
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
  EXPECT_EQ(handle->PrefillWindows(std::size_t{1}), 0u);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
}

TEST(TaskSpaceStream, EqualNeighbouringStampsAreAccepted) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, &runtime);
  TaskSpaceWindowRequest request = TaskRequest(4, 3, 0.02);
  // The repeated stamp sits at rows 1 and 2, on either side of the cut between the two windows.
  // The cut goes by row count, so it stays at row 2.
  request.time_vector = Vec({0.0, 0.01, 0.01, 0.02});
  EXPECT_EQ(Drain(*service.CreateTaskSpaceWindowedBuffer(request)),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 4}}));
}

// One way to spoil a valid request, with the error it must raise. The name also becomes the test's
// name, so it has to be unique and alphanumeric.
struct TaskRefusal {
  const char* name;
  std::function<void(TaskSpaceWindowRequest&)> change;
  std::string message;
  std::optional<std::string> field = std::nullopt;
};

class TaskRefusals : public ::testing::TestWithParam<TaskRefusal> {};

// The reset comes before processing, so a check made too late would show up as a reset even if the
// task was never processed. Both counters must stay at 0.
TEST_P(TaskRefusals, LeaveTheRuntimeUntouched) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, &runtime);
  TaskSpaceWindowRequest request = TaskRequest(6, 3, 0.02);
  GetParam().change(request);
  testing::ExpectInvalidArgument([&] { service.CreateTaskSpaceWindowedBuffer(request); }, GetParam().message,
                                 GetParam().field);
  EXPECT_EQ(runtime.resets, 0u);
  EXPECT_EQ(runtime.task_calls, 0u);
}

// Being at namespace scope, it can be used by the table's lambdas without a capture.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each change is applied to a request of 6 rows and 3 columns. The profile entry has the right
// length and is bad only in its last value, so a check that stopped early would miss it.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskRefusals,
    ::testing::Values(
        TaskRefusal{"NegativeWindow", [](auto& r) { r.window_s = -0.01; }, "window_s must be finite and non-negative."},
        TaskRefusal{"FourColumns", [](auto& r) { r.command = RowMajorMatrixXd::Zero(6, 4); },
                    "task command must be finite and shaped [N, 3] or [N, 7]."},
        TaskRefusal{"NoRow", [](auto& r) { r.command = RowMajorMatrixXd::Zero(0, 3); },
                    "task command must be finite and shaped [N, 3] or [N, 7]."},
        TaskRefusal{"NaNCommand", [](auto& r) { r.command(1, 1) = kNaN; },
                    "task command must be finite and shaped [N, 3] or [N, 7]."},
        TaskRefusal{"ShortSeed", [](auto& r) { r.initial_joint_angles_rad = Vec({0.1}); },
                    "initial_joint_angles_rad length or values are invalid."},
        TaskRefusal{"TimeLength", [](auto& r) { r.time_vector = Vec({0, 1}); },
                    "task time length or values are invalid."},
        TaskRefusal{"DecreasingTime", [](auto& r) { r.time_vector = Vec({0, 1, 2, 1.5, 3, 4}); },
                    "task time must be nondecreasing."},
        TaskRefusal{"Weight", [](auto& r) { r.vibration_shaping_weight = kNaN; },
                    "vibration_shaping_weight must be in [0.0, 1.0]"},
        TaskRefusal{"NaNMargin", [](auto& r) { r.residual_transition_margin_s = kNaN; },
                    "residual_transition_margin_s must be finite and nonnegative", "residual_transition_margin_s"},
        TaskRefusal{"NegativeMarginWithoutResidualStep",
                    [](auto& r) {
                      r.residual_transition_margin_s = -1.0;
                      // Even with the strategy cleared, a bad margin is refused.
                      r.residual_shaping_strategy.reset();
                    },
                    "residual_transition_margin_s must be finite and nonnegative", "residual_transition_margin_s"},
        TaskRefusal{"Profile", [](auto& r) { r.vibration_shaping_weight_profile = Vec({0, 0, 0, 0, 0, -0.1}); },
                    "task weight profile must be aligned and in [0, 1]."}),
    [](const ::testing::TestParamInfo<TaskRefusal>& info) { return std::string(info.param.name); });

// The missing task runtime is reported when a stream is requested; constructing the service with a
// null pointer succeeds.
TEST(TaskSpaceStream, AServiceWithoutTaskRuntimeRefusesTaskStreams) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, nullptr);
  testing::ExpectInvalidArgument([&] { service.CreateTaskSpaceWindowedBuffer(TaskRequest(4, 3, 0.0)); },
                                 "task-space window runtime is not configured.");
}

// --- The joint-space producer and diagnostics ------------------------------------------------

TEST(WindowProducer, DrainsTheStreamAsPayloadsMarkingTheTail) {
  DelayWindowRuntime runtime(kDt, 2, 4);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request;
  request.command = RowMajorMatrixXd::Ones(10, 2);
  request.window_s = 0.05;
  // Selects plain shaping, where the tail comes as windows of its own. Ten rows in windows of 5
  // make two command windows, and the 4 rows of delay then fit in one tail window.
  request.residual_shaping_strategy.reset();
  const auto producer = service.CreateWindowProducer(request);
  producer->PrepareSession();
  std::vector<std::string> tails;
  while (auto payload = producer->ProduceNext()) tails.push_back(payload->metadata.at("is_tail"));
  EXPECT_EQ(tails, (std::vector<std::string>{"false", "false", "true"}));
  EXPECT_TRUE(producer->IsExhausted());
}

TEST(LastResidualSwitchDiagnostics, EmptyOnANewServiceAndFromTheStartOfEveryStream) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  WindowingService service(runtime, nullptr);
  EXPECT_FALSE(service.LastResidualSwitchDiagnostics());
  ShaperWindowRequest request;
  request.command = RowMajorMatrixXd::Zero(40, 2);
  request.command.col(0) = Eigen::VectorXd::LinSpaced(40, 0.0, 1.0);
  // Rows 30 to 39 hold the final value, because alignment is only attempted for a command that
  // comes to rest.
  request.command.bottomRows(10).col(0).setOnes();
  request.window_s = 0.1;
  // Without limits, a stream that finds no alignment records nothing, and the assertion on the
  // diagnostics would fail.
  request.residual_switch_limits = ResidualSwitchLimits();
  const auto handle = service.CreateWindowedBuffer(request);
  // The first prefill shapes the whole command whatever its count, so the record exists after a
  // single window is queued. The later prefill only queues rows already made, which leaves the
  // revision alone.
  handle->PrefillWindows();
  ASSERT_TRUE(service.LastResidualSwitchDiagnostics()) << "no lag: the alignment fallback is recorded";
  const std::uint64_t revision = service.LastResidualSwitchDiagnosticsRevision();
  handle->PrefillWindows(std::nullopt);
  EXPECT_EQ(service.LastResidualSwitchDiagnosticsRevision(), revision) << "nothing new was produced";
  service.CreateWindowedBuffer(request);
  EXPECT_FALSE(service.LastResidualSwitchDiagnostics());
  // Clearing the slot raises the revision as well, so a reader that compares revisions also
  // notices that the old record is gone.
  EXPECT_GT(service.LastResidualSwitchDiagnosticsRevision(), revision);
}

}  // namespace
}  // namespace vantrel::control::shaper
