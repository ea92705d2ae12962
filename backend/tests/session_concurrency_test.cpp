// One session driven from two threads: every call either returns what it
// returns on one thread or is refused as busy before it touches anything;
// a callback on the running thread may use the feature pass-throughs and
// nothing else; Close and destruction wait for the running operation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;

// The sample period shared by every configuration and command in these tests; a command built with
// another period would not match its session.
constexpr double kDt = 0.004;

// The busy refusal is told apart by its whole text, so a change of wording in the session makes
// ReturnsOrBusy report it as an unexpected error.
bool IsBusy(const std::runtime_error& error) { return std::string(error.what()) == "shaper core session is busy"; }

// Runs `call`; true when it returned, false when it was refused as busy.
// Any other failure fails the test.
template <typename Call>
bool ReturnsOrBusy(Call&& call) {
  try {
    call();
    return true;
  } catch (const std::runtime_error& error) {
    // Records the failure without ending the call, which then counts as not returned. Exceptions
    // outside std::runtime_error, such as std::out_of_range, are not caught here and pass to the
    // caller.
    if (!IsBusy(error)) ADD_FAILURE() << "unexpected error: " << error.what();
    return false;
  }
}

ProcessTrajectoryRequest Move(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double weight) {
  ProcessTrajectoryRequest request;
  request.position_rad = fixtures::QuinticMove(from, to, 0.2, kDt, 0.0, 0.02);
  request.vibration_shaping_weight = weight;
  return request;
}

// Each request starts away from where the other ends, so every one resets
// the session and its result does not depend on what ran before.
TEST(SessionConcurrency, TwoThreadsGetTheSingleThreadedResultOrTheBusyError) {
  const fixtures::ConstantModeBundle bundle(3);
  ShaperCore core(fixtures::CartesianConfiguration(kDt, bundle.path()));
  const std::vector<ProcessTrajectoryRequest> requests = {Move(Vec({0.0, 0.0, 0.0}), Vec({0.2, 0.1, 0.0}), 1.0),
                                                          Move(Vec({0.5, 0.5, 0.5}), Vec({0.3, 0.6, 0.4}), 0.5)};
  std::vector<native::ShapedTrajectory> expected;
  // Run one after the other before any thread exists, these results are the single-threaded
  // reference. They also leave the weight at 0.5, so a read made before either thread has
  // processed anything already finds an accepted value.
  for (const auto& request : requests) expected.push_back(core.ProcessTrajectory(request));
  const RowMajorMatrixXd gradient = core.FiniteDifferenceFirst(requests[0].position_rad);

#if defined(__SANITIZE_THREAD__)
  constexpr int kReturns = 100;
#else
  constexpr int kReturns = 400;
#endif
  // Each thread writes its own tally and the test reads both after the joins, so plain integers
  // are enough. `calls` is counted before a call and the others after it.
  struct Tally {
    int calls = 0;
    int returned = 0;
    int busy = 0;
    int wrong = 0;
  };
  std::vector<Tally> tallies(2);
  std::atomic<int> ready{0};
  const auto hammer = [&](std::size_t who) {
    Tally& tally = tallies[who];
    const ProcessTrajectoryRequest& request = requests[who];
    // A starting gate: neither thread makes its first call until both have arrived, so that their
    // calls overlap from the beginning.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    // Each thread goes on until its own calls have returned often enough;
    // a refused thread yields, so that neither starves the other.
    for (int i = 0; tally.returned < kReturns; ++i) {
      ++tally.calls;
      bool returned = false;
      bool right = true;
      // `i` advances on a refusal too, so a refused thread moves on to the next kind of call. In
      // every four rounds two process a trajectory, one differentiates and one reads the session's
      // state.
      switch (i % 4) {
        case 0:
        case 1:
          returned = ReturnsOrBusy([&] {
            const native::ShapedTrajectory result = core.ProcessTrajectory(request);
            // Exact comparison with no tolerance: a single value disturbed by the other thread's
            // call counts as wrong.
            right = result.positions == expected[who].positions && result.velocities == expected[who].velocities &&
                    result.time == expected[who].time;
          });
          break;
        case 2:
          returned = ReturnsOrBusy([&] { right = core.FiniteDifferenceFirst(requests[0].position_rad) == gradient; });
          break;
        default:
          returned = ReturnsOrBusy([&] {
            const double weight = core.CurrentVibrationShapingWeight();
            // Either thread may have processed last, so both requests' weights are right and any
            // third value is not. If the diagnostics call after it is refused, the whole round
            // counts as busy and this check is not tallied.
            right = weight == 1.0 || weight == 0.5;
            core.ShapingDiagnostics();
          });
          break;
      }
      ++(returned ? tally.returned : tally.busy);
      if (returned && !right) ++tally.wrong;
      if (!returned) std::this_thread::yield();
    }
  };
  std::thread first(hammer, 0);
  std::thread second(hammer, 1);
  first.join();
  second.join();
  for (std::size_t who = 0; who < 2; ++who) {
    EXPECT_EQ(tallies[who].returned + tallies[who].busy, tallies[who].calls) << "thread " << who;
    EXPECT_EQ(tallies[who].wrong, 0) << "thread " << who;
  }
  // Recorded and not asserted, because how often the threads collide depends on scheduling.
  RecordProperty("busy_refusals", std::to_string(tallies[0].busy + tallies[1].busy));
  // The session is whole afterwards.
  EXPECT_EQ(core.ProcessTrajectory(requests[1]).positions, expected[1].positions);
}

// A caller's inverse-kinematics solver that runs `inside` on its first call
// and can be held there until released.
class CallbackSolver final : public runtime::TaskSpaceIkSolver {
 public:
  std::size_t JointCount() const override { return 3; }
  runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd&) override {
    if (!entered_) {
      entered_ = true;
      // Runs before the mutex is taken and before `signalled_` is set, so WaitUntilInside returns
      // only after `inside` has finished.
      if (inside) inside();
      std::unique_lock<std::mutex> lock(mutex_);
      signalled_ = true;
      changed_.notify_all();
      // Without `hold` the predicate is true at once and nothing blocks. `released_` stays set, so
      // a Release that comes before this wait is not lost.
      changed_.wait(lock, [this] { return released_ || !hold; });
    }
    // Takes the first three target components as the joint angles, so the target needs at least
    // three entries and the answer ignores the seed.
    return {target.head(3), std::nullopt};
  }
  void WaitUntilInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return signalled_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // `inside` and `hold` are read without the mutex, so set them before the solver is handed to a
  // running operation.
  std::function<void()> inside;
  bool hold = false;

 private:
  bool entered_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool released_ = false;
};

// The solver echoes its target as joint angles, so the initial angles are the path's first point
// and the motion starts without a jump.
TaskSpaceWindowRequest ToolPath() {
  TaskSpaceWindowRequest request;
  request.command = fixtures::QuinticMove(Vec({0.1, 0.2, 0.3}), Vec({0.3, 0.1, 0.4}), 0.2, kDt);
  request.initial_joint_angles_rad = Vec({0.1, 0.2, 0.3});
  return request;
}

TEST(SessionConcurrency, ACallbackMayUseThePassThroughsAndNothingElse) {
  const fixtures::ConstantModeBundle bundle(3);
  ShaperCore core(fixtures::CartesianConfiguration(kDt, bundle.path()));
  CallbackSolver solver;
  std::vector<std::string> outcomes;
  solver.inside = [&] {
    const auto record = [&](const char* name, const std::function<void()>& call) {
      outcomes.push_back(std::string(name) + (ReturnsOrBusy(call) ? " returned" : " busy"));
    };
    record("ComputeForwardKinematics", [&] { core.ComputeForwardKinematics(Vec({0.1, 0.2, 0.3})); });
    record("InferFittedModes", [&] { core.InferFittedModes({Vec({0.1, 0.2, 0.3}), std::nullopt}); });
    record("CurrentVibrationShapingWeight", [&] { core.CurrentVibrationShapingWeight(); });
    record("ShapeSample", [&] {
      core.ShapeSample(Vec({0.1, 0.2, 0.3}), std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED);
    });
    record("Reset", [&] { core.Reset(); });
    // Close is refused here although it waits when called from another thread: waiting on the
    // running thread would mean waiting for its own caller.
    record("Close", [&] { core.Close(); });
    record("LastShapedPosition", [&] { core.LastShapedPosition(Vec({0.0, 0.0, 0.0})); });
  };
  const window::TaskSpaceShapedTrajectory result = core.ProcessTaskSpaceTrajectoryWithSolver(ToolPath(), solver);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ComputeForwardKinematics returned", "InferFittedModes returned",
                                                "CurrentVibrationShapingWeight returned", "ShapeSample busy",
                                                "Reset busy", "Close busy", "LastShapedPosition busy"}));
  ShaperCore reference(fixtures::CartesianConfiguration(kDt, bundle.path()));
  CallbackSolver plain;
  // The same path through a session whose solver has no callback must give equal positions, which
  // shows that the allowed calls and the refused ones left no trace in the running operation.
  EXPECT_EQ(result.positions, reference.ProcessTaskSpaceTrajectoryWithSolver(ToolPath(), plain).positions);
  EXPECT_NO_THROW(core.Reset());
}

// A caller's own operation: refused while another runs on any thread, run
// on an open or closed session otherwise.
TEST(SessionConcurrency, ExclusiveWorkTakesTheTurnOfAnOperation) {
  const fixtures::ConstantModeBundle bundle(3);
  ShaperCore core(fixtures::CartesianConfiguration(kDt, bundle.path()));
  CallbackSolver solver;
  solver.hold = true;
  bool ran_inside = false;
  solver.inside = [&] { ran_inside = ReturnsOrBusy([&] { core.RunExclusively([] {}); }); };
  std::thread running([&] { core.ProcessTaskSpaceTrajectoryWithSolver(ToolPath(), solver); });
  solver.WaitUntilInside();
  int runs = 0;
  // Refused at once on another thread as well; RunExclusively does not queue behind the held
  // operation, and its function is not run.
  EXPECT_FALSE(ReturnsOrBusy([&] { core.RunExclusively([&] { ++runs; }); }));
  solver.Release();
  running.join();
  EXPECT_FALSE(ran_inside);
  core.RunExclusively([&] { ++runs; });
  core.Close();
  core.RunExclusively([&] { runs += static_cast<int>(core.Configuration().num_joints); });
  // The refused call adds nothing, the one on the open session adds 1, and the one after Close
  // adds the 3 joints: 0 + 1 + 3 = 4.
  EXPECT_EQ(runs, 4);
  // The caller's own exception comes out with its type intact, and the next call shows that the
  // turn was given back when it was thrown.
  EXPECT_THROW(core.RunExclusively([] { throw std::out_of_range("own failure"); }), std::out_of_range);
  EXPECT_NO_THROW(core.RunExclusively([] {}));
}

TEST(SessionConcurrency, CloseWaitsForTheRunningOperation) {
  const fixtures::ConstantModeBundle bundle(3);
  ShaperCore core(fixtures::CartesianConfiguration(kDt, bundle.path()));
  CallbackSolver solver;
  solver.hold = true;
  std::optional<window::TaskSpaceShapedTrajectory> result;
  std::thread running([&] { result = core.ProcessTaskSpaceTrajectoryWithSolver(ToolPath(), solver); });
  solver.WaitUntilInside();

  bool other_busy = false;
  std::thread other([&] {
    other_busy = !ReturnsOrBusy([&] { core.ProcessTrajectory(Move(Vec({0, 0, 0}), Vec({0.1, 0, 0}), 1.0)); });
  });
  other.join();
  EXPECT_TRUE(other_busy);
  // Answered from this thread while the operation is still held on another, where
  // ProcessTrajectory has just been refused.
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 1.0);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    core.Close();
    closed = true;
  });
  // Gives the closer time to reach Close. A slow start cannot fail the check, since Close cannot
  // finish while the solver is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(closed);
  // Has to come before the joins: until then the operation waits in the solver and Close waits for
  // the operation.
  solver.Release();
  running.join();
  closer.join();
  EXPECT_TRUE(closed);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->positions.rows(), result->joint_positions.rows());
  EXPECT_THROW(core.Reset(), native::Error);
}

TEST(SessionConcurrency, DestructionWaitsForTheRunningOperation) {
  const fixtures::ConstantModeBundle bundle(3);
  auto core = std::make_unique<ShaperCore>(fixtures::CartesianConfiguration(kDt, bundle.path()));
  CallbackSolver solver;
  solver.hold = true;
  std::optional<window::TaskSpaceShapedTrajectory> result;
  std::thread running([&] { result = core->ProcessTaskSpaceTrajectoryWithSolver(ToolPath(), solver); });
  solver.WaitUntilInside();
  std::atomic<bool> destroyed{false};
  // By the time WaitUntilInside has returned, the running thread has already read the pointer from
  // `core`, so emptying the unique_ptr does not disturb its call.
  ShaperCore* raw = core.release();
  std::thread destroyer([&] {
    delete raw;
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(destroyed);
  solver.Release();
  running.join();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  // The operation was allowed to finish and deliver its result before the session went away.
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
