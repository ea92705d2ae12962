// Real-time qualification of a switched window stream on two cores that it
// shares with busy processes: the main job's move and a 0.8 rad cruise move
// (bench/switch_moves.h), 0.1 s windows, compute fraction 0.5, the switch
// planned inline in the first window (the peer: what a stream does unless
// asked otherwise) and on a worker while the windows before it go out
// (`plan_switch_on_worker`).
//
// The program pins itself to the first two cores it may run on and starts
// again there (sched_setaffinity and exec, as under taskset, so that thread
// pools sized at load time see two cores). Each benchmark starts `busy`
// processes that spin on the same two cores and, after 100 qualifications of
// each kind, taken in turn so that both see the same load, ends them by
// process id. Counters per move and load:
// - `inline_qualified`, `worker_qualified`: qualifications that passed, of
//   100; `worker_over_inline` their ratio;
// - `inline_max_first_window_ms`, `worker_max_first_window_ms`: the longest
//   first window (inline it carries the planning);
// - `worker_waited_for_switch`: worker qualifications that waited for the
//   switch (of 100), and `worker_min_switch_margin_ms`, the smallest margin
//   of a switch to its deadline.
//
//   build/bench/vantrel_shared_cores_qualification_bench

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "switch_moves.h"
#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::bench {

// The first two cores of this thread's affinity, or none.
std::optional<cpu_set_t> TwoCores();

namespace {

using control::shaper::QualificationWait;
using control::shaper::ShaperWindowQualificationResult;
using control::shaper::ShaperWindowRequest;
using control::shaper::backend::ShaperCore;

constexpr int kQualifications = 100;
constexpr double kWindowS = 0.1;
constexpr double kComputeFraction = 0.5;

}  // namespace

std::optional<cpu_set_t> TwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::nullopt;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  if (taken < 2) return std::nullopt;
  return two;
}

namespace {

// Processes that spin on `cores` until they are ended, by process id, when
// this goes out of scope.
class BusyProcesses {
 public:
  BusyProcesses(int count, const cpu_set_t& cores) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Only system calls and a loop in the child: it shares nothing with
        // the benchmark's threads.
        sched_setaffinity(0, sizeof(cores), &cores);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  std::size_t started() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Tally {
  int qualified = 0;
  int waited_for_switch = 0;
  double max_first_window_s = 0.0;
  double min_switch_margin_s = std::numeric_limits<double>::infinity();

  void Add(const ShaperWindowQualificationResult& result) {
    qualified += result.passed ? 1 : 0;
    waited_for_switch += result.waited_for == QualificationWait::SWITCH_DEADLINE ? 1 : 0;
    // The first window is the longest for both: it shapes every window.
    max_first_window_s = std::max(max_first_window_s, result.max_window_s);
    if (result.switch_deadline_margin_s) {
      min_switch_margin_s = std::min(min_switch_margin_s, *result.switch_deadline_margin_s);
    }
  }
};

void BM_QualifyOnSharedCores(benchmark::State& state) {
  const auto move = static_cast<switch_moves::Move>(state.range(0));
  const auto busy = static_cast<int>(state.range(1));
  const std::optional<cpu_set_t> cores = TwoCores();
  if (!cores) {
    state.SkipWithError("fewer than two cores to pin to");
    return;
  }
  ShaperCore parent(ur5::Configuration(true));
  ShaperWindowRequest planned_inline = switch_moves::Stream(move, kWindowS);
  ShaperWindowRequest on_worker = planned_inline;
  on_worker.plan_switch_on_worker = true;
  Tally inline_tally;
  Tally worker_tally;
  for (auto _ : state) {
    const BusyProcesses processes(busy, *cores);
    if (processes.started() != static_cast<std::size_t>(busy)) {
      state.SkipWithError("could not start the busy processes");
      return;
    }
    for (int i = 0; i < kQualifications; ++i) {
      inline_tally.Add(parent.QualifyWindowedBuffer(planned_inline, kComputeFraction));
      worker_tally.Add(parent.QualifyWindowedBuffer(on_worker, kComputeFraction));
    }
  }
  state.counters["inline_qualified"] = inline_tally.qualified;
  state.counters["worker_qualified"] = worker_tally.qualified;
  state.counters["worker_over_inline"] =
      inline_tally.qualified > 0 ? static_cast<double>(worker_tally.qualified) / inline_tally.qualified : 0.0;
  state.counters["inline_max_first_window_ms"] = inline_tally.max_first_window_s * 1e3;
  state.counters["worker_max_first_window_ms"] = worker_tally.max_first_window_s * 1e3;
  state.counters["worker_waited_for_switch"] = worker_tally.waited_for_switch;
  state.counters["worker_min_switch_margin_ms"] = worker_tally.min_switch_margin_s * 1e3;
}
BENCHMARK(BM_QualifyOnSharedCores)
    ->ArgNames({"move", "busy"})
    ->ArgsProduct({{switch_moves::kMainJob, switch_moves::kCruise}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  constexpr const char* kPinned = "VANTREL_BENCH_PINNED_TO_TWO_CORES";
  if (std::getenv(kPinned) == nullptr) {
    const std::optional<cpu_set_t> cores = vantrel::bench::TwoCores();
    if (cores && sched_setaffinity(0, sizeof(*cores), &*cores) == 0 && setenv(kPinned, "1", 1) == 0) {
      execv("/proc/self/exe", argv);
    }
    std::fprintf(stderr, "could not start again on two cores; running where started\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
