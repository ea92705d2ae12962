// The candidate search against a scripted feasibility oracle: the probes of
// the seed, the expansion and the bisection, the budget and the bounds, the
// bookkeeping of every attempt, the three policies' selection, and the scan
// on worker threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "residual_switch_search.h"
#include "residual_switch_test_support.h"

namespace vantrel::control::shaper::detail {
namespace {

using testing::Rows;
using testing::Vec;
using util::timing::JointTrajectory;

// What the oracle answers for one duration.
struct Outcome {
  // Each kind is one way an evaluation can end. kFeasible, kRejected and kRatioRefused all yield a
  // solved trajectory and differ in whether it is accepted, kFailed has no trajectory, kNotReady
  // must not be remembered, and kThrow never returns an attempt at all.
  enum Kind { kFeasible, kFailed, kRejected, kRatioRefused, kNotReady, kThrow } kind = kFeasible;
  double energy = 0.0;  // kRatioRefused: its residual over the accepted one
  std::string text;
};

using Script = std::function<Outcome(std::size_t duration)>;

// A segment of d samples starts at kAttach + 1 - d, so it covers the attach sample itself:
// duration 6 starts at 95 and ends on 100, duration 30 starts at 71. Longer durations therefore
// mean earlier starts.
constexpr std::size_t kAttach = 100;
constexpr double kCoarsePeriodS = 0.02;

// Turns a scripted outcome into the attempt a real evaluation would hand back. An empty status
// stands for acceptance, other texts become the recorded outcome, and keep decides whether the
// duration may be answered from the cache later.
Attempt MakeAttempt(std::size_t duration, const Outcome& outcome) {
  Attempt attempt;
  attempt.diagnostics.duration_samples = duration;
  attempt.diagnostics.switch_start_index = kAttach + 1 - duration;
  switch (outcome.kind) {
    case Outcome::kFeasible:
    case Outcome::kRejected:
    case Outcome::kRatioRefused:
      attempt.start_index = kAttach + 1 - duration;
      // The single position sample is the duration itself, so a test can tell from the returned
      // trajectory which candidate was chosen; ScanFindsTheLowestResidual reads 26.0 back.
      attempt.trajectory = JointTrajectory(Rows({{static_cast<double>(duration)}}), std::nullopt, std::nullopt,
                                           Vec({0.0}));
      attempt.diagnostics.normalized_terminal_residual_energy = outcome.energy;
      if (outcome.kind != Outcome::kFeasible) attempt.diagnostics.smoothness_rejection_reason = outcome.text;
      // Only a ratio refusal carries an excess. A kRejected attempt leaves it unset, and the
      // expansion tests depend on that difference to have a limit refusal passed over when
      // residuals are compared.
      if (outcome.kind == Outcome::kRatioRefused) attempt.residual_excess = outcome.energy;
      attempt.status = outcome.kind != Outcome::kFeasible ? outcome.text : "";
      attempt.keep = true;
      break;
    case Outcome::kFailed:
      attempt.status = outcome.text;
      attempt.detail = "command_space duration=" + std::to_string(duration) + ": " + outcome.text;
      attempt.keep = true;
      break;
    // keep is not set here, unlike in the other returning cases. An unready branch may become
    // ready, so the attempt must stay out of the cache and a second probe must reach the oracle
    // again.
    case Outcome::kNotReady:
      attempt.status = "the aligned shaped branch was not ready";
      attempt.detail = "duration=" + std::to_string(duration) + ": the aligned shaped branch was not ready";
      break;
    // The exception leaves through the evaluator, so no attempt exists to record. The worker tests
    // use this to see which error survives and what was recorded before it.
    case Outcome::kThrow:
      throw std::runtime_error(outcome.text);
  }
  return attempt;
}

Outcome Feasible(double energy = 0.0) { return {Outcome::kFeasible, energy, ""}; }
Outcome Failed(std::string text = "infeasible") { return {Outcome::kFailed, 0.0, std::move(text)}; }

// A search over durations [shortest, longest] with a scripted oracle that
// logs which workspace pair evaluated which duration.
class ScriptedSearch {
 public:
  // Wires the real CandidateSearch to the script. Durations are given by the caller and the
  // matching start bounds are derived from kAttach; the step, worker count and declined reason
  // default to 1, 1 and none.
  ScriptedSearch(Script script, std::size_t seed, std::size_t shortest, std::size_t longest, std::size_t budget,
                 ResidualSwitchSearchPolicy policy, std::size_t resolution = 1, std::size_t workers = 1,
                 std::optional<std::string> declined = std::nullopt) {
    // With one worker the vector stays empty and own_pair_ is the only pair available, so
    // evaluations are logged as worker -1. Pairs for worker threads exist only from two workers
    // up.
    for (std::size_t w = 0; workers > 1 && w < workers; ++w) worker_pairs_.push_back(std::make_unique<WorkspacePair>());
    // The longest duration gives the earliest start and the shortest the latest, so the two swap
    // places: durations 6 to 30 become starts 71 to 95. The values are unsigned, so longest must
    // not exceed kAttach + 1.
    SearchBounds bounds{kAttach,     kAttach + 1 - longest, kAttach + 1 - shortest, shortest, longest, seed,
                        resolution, budget,                policy,                 kCoarsePeriodS, {}};
    bounds.declined = std::move(declined);
    // The evaluator captures this and WorkerOf compares addresses, so the fixture has to stay
    // where it was built for as long as the search can run.
    search_ = std::make_unique<CandidateSearch>(
        std::move(bounds),
        [this, script = std::move(script)](std::size_t duration, WorkspacePair& pair) {
          {
            // The scan calls the evaluator from several threads at once. The lock covers only the
            // log, so scripts run concurrently and must not change shared state. Logging comes
            // before the script is called, which keeps a throwing evaluation visible in the log.
            const std::lock_guard<std::mutex> lock(mutex_);
            evaluations_.emplace_back(duration, WorkerOf(pair));
          }
          return MakeAttempt(duration, script(duration));
        },
        own_pair_, worker_pairs_);
  }

  // Lets a test drive TryDuration and RecordAttempt one call at a time, without the order that Run
  // imposes.
  CandidateSearch& search() { return *search_; }
  // The diagnostics also go out through latest_, because an exhausted search throws and has no
  // result to carry them.
  ResidualSwitchPlanResult Run() { return search_->Run(latest_); }
  const std::optional<ResidualSwitchSearchDiagnostics>& latest() const { return latest_; }
  // (duration, worker: −1 for the calling thread), in evaluation order.
  std::vector<std::pair<std::size_t, int>> evaluations() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return evaluations_;
  }

 private:
  // Identifies the caller by the address of its workspace pair rather than by thread id, which
  // makes the expected worker numbers the same in each run. A result of -2 means a pair that
  // belongs to neither the fixture's own thread nor its workers.
  int WorkerOf(const WorkspacePair& pair) const {
    for (std::size_t w = 0; w < worker_pairs_.size(); ++w) {
      if (worker_pairs_[w].get() == &pair) return static_cast<int>(w);
    }
    return &pair == &own_pair_ ? -1 : -2;
  }

  // The pairs are declared ahead of search_, so they are destroyed after it.
  WorkspacePair own_pair_;
  std::vector<std::unique_ptr<WorkspacePair>> worker_pairs_;
  std::unique_ptr<CandidateSearch> search_;
  std::optional<ResidualSwitchSearchDiagnostics> latest_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, int>> evaluations_;
};

using Durations = std::vector<std::size_t>;

// Feasibility is monotone in the duration, which is what makes a bisection meaningful. A threshold
// above the longest duration, such as 40 in a range ending at 30, makes every probe fail.
Script FeasibleFrom(std::size_t shortest_feasible) {
  return [shortest_feasible](std::size_t d) { return d >= shortest_feasible ? Feasible() : Failed(); };
}

// ---------------------------------------------------------------- adaptive search

struct TraceCase {
  // Also becomes the suffix of the generated test name, so it has to be unique within the suite
  // and made of identifier characters.
  std::string name;
  std::size_t shortest_feasible;
  std::size_t seed;
  std::size_t budget;
  ResidualSwitchSearchPolicy policy;
  Durations trace;
  std::optional<std::size_t> selected;  // nothing: exhaustion
};

// GoogleTest uses this to print the parameter by its name when a case fails.
std::ostream& operator<<(std::ostream& os, const TraceCase& c) { return os << c.name; }

class AdaptiveTrace : public ::testing::TestWithParam<TraceCase> {};

// Durations 6 … 30, step 1.
TEST_P(AdaptiveTrace, ProbesInOrder) {
  const TraceCase& c = GetParam();
  ScriptedSearch scripted(FeasibleFrom(c.shortest_feasible), c.seed, 6, 30, c.budget, c.policy);
  if (c.selected) {
    const ResidualSwitchPlanResult result = scripted.Run();
    EXPECT_EQ(result.solution.start_index, kAttach + 1 - *c.selected);
    EXPECT_EQ(result.diagnostics.selected_candidate->duration_samples, *c.selected);
  } else {
    // Exhaustion is reported by an exception, but the diagnostics checked below must be filled in
    // on this path as well.
    EXPECT_THROW(scripted.Run(), std::runtime_error);
  }
  // An assertion rather than an expectation, since the lines after it dereference the optional.
  ASSERT_TRUE(scripted.latest().has_value());
  EXPECT_EQ(scripted.latest()->attempted_duration_samples, c.trace);
  EXPECT_EQ(scripted.latest()->attempts, c.trace.size());
  EXPECT_EQ(scripted.latest()->seed_duration_samples, c.seed);
}

using Policy = ResidualSwitchSearchPolicy;

// The bisection probes halfway, rounded down, between the longest duration known to fail and the
// shortest known to work, starting from just below the range. With 13 feasible and seed 20: (5 +
// 20) / 2 = 12 fails, (12 + 20) / 2 = 16 works, then 14, then 13. The expansion adds 1, 2, 4, 8
// and so on: 10, 11, 13, 17, 25, and the next step of 16 would reach 41, so it is cut to 30. After
// an expansion the bisection works only between the last failure and the success, here 13 and 17.
INSTANTIATE_TEST_SUITE_P(
    Searches, AdaptiveTrace,
    ::testing::Values(
        TraceCase{"FirstFeasibleSeedCostsOneAttempt", 6, 20, 10, Policy::FIRST_FEASIBLE, {20}, 20},
        TraceCase{"ShortestBisectsBelowTheSeed", 13, 20, 10, Policy::SHORTEST_FEASIBLE, {20, 12, 16, 14, 13}, 13},
        TraceCase{"BisectionNeverGoesBelowTheShortest", 2, 20, 10, Policy::SHORTEST_FEASIBLE, {20, 12, 8, 6}, 6},
        TraceCase{"BudgetStopsTheBisection", 13, 20, 3, Policy::SHORTEST_FEASIBLE, {20, 12, 16}, 16},
        TraceCase{"ExpansionDoublesItsStep", 16, 10, 10, Policy::FIRST_FEASIBLE, {10, 11, 13, 17}, 17},
        TraceCase{"ExpansionThenBisection", 16, 10, 10, Policy::SHORTEST_FEASIBLE, {10, 11, 13, 17, 15, 16}, 16},
        TraceCase{"ExpansionCappedAtTheLongest", 40, 10, 10, Policy::FIRST_FEASIBLE, {10, 11, 13, 17, 25, 30}, {}},
        TraceCase{"SeedAtTheLongestDoesNotExpand", 40, 30, 10, Policy::FIRST_FEASIBLE, {30}, {}},
        TraceCase{"BudgetStopsTheExpansion", 40, 10, 3, Policy::FIRST_FEASIBLE, {10, 11, 13}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(CandidateSearch, ExpansionStepsByTheResolution) {
  // The first step is the resolution and doubles from there: 10 + 5, + 10, + 20, + 40 gives 15,
  // 25, 45, 85. The search stops at 85 because it is the first probe at or above 60, although 60
  // itself was never tried.
  ScriptedSearch scripted(FeasibleFrom(60), 10, 6, 100, 10, Policy::FIRST_FEASIBLE, 5);
  const ResidualSwitchPlanResult result = scripted.Run();
  EXPECT_EQ(result.diagnostics.attempted_duration_samples, (Durations{10, 15, 25, 45, 85}));
}

TEST(CandidateSearch, ExhaustionReportsTheLastFailure) {
  // A budget of one ends the search at the seed, before any expansion, so the only failure is also
  // the last.
  ScriptedSearch scripted([](std::size_t) { return Failed("Trajectory optimization failed with status: X"); }, 10,
                          6, 30, 1, Policy::FIRST_FEASIBLE);
  vantrel::testing::ExpectStdError<std::runtime_error>(
      [&] { scripted.Run(); },
      "planner_search_exhausted: Trajectory optimization failed with status: X; attempts=1, "
      "seed_duration_samples=10");
  const ResidualSwitchSearchDiagnostics& d = *scripted.latest();
  // The first reason is the attempt's own detail, with its duration; the second is the summary
  // added when the search gives up.
  EXPECT_EQ(d.fallback_reasons,
            (std::vector<std::string>{"command_space duration=10: Trajectory optimization failed with status: X",
                                      "planner_search_exhausted: Trajectory optimization failed with status: X"}));
  EXPECT_EQ(d.fallback_reason, "planner_search_exhausted");
  EXPECT_EQ(d.failure_stage, "candidate_search");
  EXPECT_EQ(d.fallback_detail, "Trajectory optimization failed with status: X");
  EXPECT_FALSE(d.selected_candidate || d.selected_candidate_ordinal || d.fallback_action || d.window_solve_time_s);
  // A failed solve has no trajectory, so it shows up in attempt_details but not among the
  // candidates.
  EXPECT_TRUE(d.candidates.empty());
  ASSERT_EQ(d.attempt_details.size(), 1u);
  EXPECT_EQ(d.attempt_details[0].duration_samples, 10u);
  EXPECT_EQ(d.attempt_details[0].coarse_period_s, kCoarsePeriodS);
  EXPECT_EQ(d.attempt_details[0].status, "Trajectory optimization failed with status: X");
  EXPECT_EQ(d.attempt_details[0].ordinal, 1u);
  // No scan runs under this policy, yet the time is reported as zero and not left empty; comparing
  // with an empty optional would fail.
  EXPECT_EQ(d.candidate_scan_time_s, 0.0);
  EXPECT_TRUE(d.adaptive_feasibility_time_s.has_value());
}

// A solved but rejected seed is the last failure: the exhaustion names the
// check that refused it.
TEST(CandidateSearch, ExhaustionNamesTheCheckThatRejectedTheLastCandidate) {
  // The seed is already the longest duration, so one attempt exhausts the search although the
  // budget allows five.
  ScriptedSearch scripted([](std::size_t) { return Outcome{Outcome::kRejected, 0.0, "jerk threshold was exceeded"}; },
                          30, 6, 30, 5, Policy::FIRST_FEASIBLE);
  vantrel::testing::ExpectStdError<std::runtime_error>(
      [&] { scripted.Run(); },
      "planner_search_exhausted: a solved candidate was rejected: jerk threshold was exceeded; attempts=1, "
      "seed_duration_samples=30");
  // The recorded outcome is the bare status; the words about a solved candidate being rejected are
  // added only to the last failure.
  EXPECT_EQ(scripted.latest()->attempt_outcomes, (std::vector<std::string>{"jerk threshold was exceeded"}));
  EXPECT_EQ(scripted.latest()->candidates.size(), 1u);  // solved, so listed
}

// ---------------------------------------------------------------- longer segments that cannot be accepted

constexpr const char* kRatio = "the predicted residual exceeded its ratio to plain shaping";

// Per duration: refused by the residual ratio with this excess, refused by
// the limits (0), or feasible (a negative entry); durations not listed are
// refused by the ratio with excess 1.5.
Script Excesses(std::map<std::size_t, double> excess) {
  // The map is moved into the closure and only looked up there, so the script keeps no state
  // between calls and the answer depends on the duration alone.
  return [excess = std::move(excess)](std::size_t d) {
    const auto found = excess.find(d);
    const double value = found == excess.end() ? 1.5 : found->second;
    if (value < 0.0) return Feasible();
    if (value == 0.0) return Outcome{Outcome::kRejected, 0.0, "jerk threshold was exceeded"};
    return Outcome{Outcome::kRatioRefused, value, kRatio};
  };
}

struct StopCase {
  std::string name;
  std::map<std::size_t, double> excess;
  Durations trace;
  std::optional<std::size_t> selected;  // nothing: exhaustion
};

std::ostream& operator<<(std::ostream& os, const StopCase& c) { return os << c.name; }

class ExpansionStop : public ::testing::TestWithParam<StopCase> {};

// Durations 6 … 30 from the seed 10: 10, 11, 13, 17, 25, 30.
TEST_P(ExpansionStop, EndsWhenTheResidualStopsFalling) {
  const StopCase& c = GetParam();
  // The full expansion takes six probes, so a budget of ten never ends it. A trace shorter than
  // that comes from an acceptance or from the residual rule.
  ScriptedSearch scripted(Excesses(c.excess), 10, 6, 30, 10, Policy::FIRST_FEASIBLE);
  if (c.selected) {
    EXPECT_EQ(scripted.Run().diagnostics.selected_candidate->duration_samples, *c.selected);
  } else {
    EXPECT_THROW(scripted.Run(), std::runtime_error);
  }
  EXPECT_EQ(scripted.latest()->attempted_duration_samples, c.trace);
  const std::vector<std::string>& reasons = scripted.latest()->fallback_reasons;
  // rfind with position 0 tests for a prefix, so whatever follows the fixed words in the reason
  // does not matter.
  const bool stopped = std::any_of(reasons.begin(), reasons.end(), [](const std::string& reason) {
    return reason.rfind("the predicted residual stopped falling as the segment grew", 0) == 0;
  });
  // The stop reason is expected only when the search failed before reaching 30. A search that
  // tried the longest duration ran out of range, and one that selected a candidate had no need to
  // stop.
  EXPECT_EQ(stopped, !c.selected && c.trace.back() != 30u);
}

// Each ratio refusal must be strictly below the one before it. Excesses of 50, 40, 45 end the
// search at 13, since 45 is not below 40, and 50 followed by 50 ends it at 11. With limit refusals
// alone there is nothing to compare, so the expansion runs to 30.
INSTANTIATE_TEST_SUITE_P(
    Searches, ExpansionStop,
    ::testing::Values(StopCase{"RisingAfterAFall", {{10, 50.0}, {11, 40.0}, {13, 45.0}}, {10, 11, 13}, {}},
                      StopCase{"EqualIsNotAFall", {{10, 50.0}, {11, 50.0}}, {10, 11}, {}},
                      StopCase{"FallingAllTheWay",
                               {{10, 60.0}, {11, 50.0}, {13, 40.0}, {17, 30.0}, {25, 20.0}, {30, 10.0}},
                               {10, 11, 13, 17, 25, 30},
                               {}},
                      StopCase{"FallingUntilAccepted", {{10, 60.0}, {11, 50.0}, {13, 40.0}, {17, -1.0}}, {10, 11, 13, 17}, 17},
                      // A limit refusal carries no residual: the next ratio
                      // refusal is held to the last one that did.
                      StopCase{"LimitRefusalBetween", {{10, 50.0}, {11, 0.0}, {13, 55.0}}, {10, 11, 13}, {}},
                      StopCase{"LimitRefusalsAlone",
                               {{10, 0.0}, {11, 0.0}, {13, 0.0}, {17, 0.0}, {25, 0.0}, {30, 0.0}},
                               {10, 11, 13, 17, 25, 30},
                               {}}),
    [](const auto& info) { return info.param.name; });

TEST(CandidateSearch, ADeclinedSearchSolvesNothing) {
  // The policy and four workers would normally lead to a bisection and a threaded scan. The
  // declined reason must prevent both, and it takes the place of the last failure in the message.
  ScriptedSearch scripted(FeasibleFrom(6), 10, 6, 30, 10, Policy::RESIDUAL_OPTIMAL, 1, 4, std::string("the lead-in rings"));
  vantrel::testing::ExpectStdError<std::runtime_error>(
      [&] { scripted.Run(); }, "planner_search_exhausted: the lead-in rings; attempts=0, seed_duration_samples=10");
  EXPECT_TRUE(scripted.evaluations().empty());
  EXPECT_EQ(scripted.latest()->fallback_detail, "the lead-in rings");
}

// ---------------------------------------------------------------- probes and records

TEST(TryDuration, CachedDurationsCostNothing) {
  // One success and one failure are each asked for twice, because a cached refusal must be
  // returned just as a cached success is.
  ScriptedSearch scripted([](std::size_t d) { return d == 12 ? Failed("no") : Feasible(); }, 10, 6, 30, 10,
                          Policy::FIRST_FEASIBLE);
  CandidateSearch& search = scripted.search();
  EXPECT_TRUE(search.TryDuration(10));
  EXPECT_FALSE(search.TryDuration(12));
  EXPECT_TRUE(search.TryDuration(10));
  EXPECT_FALSE(search.TryDuration(12));
  EXPECT_EQ(search.attempts(), 2u);
  EXPECT_EQ(search.diagnostics().attempted_duration_samples, (Durations{10, 12}));
  EXPECT_EQ(search.diagnostics().attempt_outcomes, (std::vector<std::string>{"feasible", "no"}));
  // The cached success of 10 that follows the failure does not clear the last failure.
  EXPECT_EQ(search.last_failure(), "no");
  EXPECT_EQ(scripted.evaluations().size(), 2u);
}

TEST(TryDuration, UnreadyBranchIsEvaluatedAgain) {
  ScriptedSearch scripted([](std::size_t) { return Outcome{Outcome::kNotReady, 0.0, ""}; }, 10, 6, 30, 10,
                          Policy::FIRST_FEASIBLE);
  CandidateSearch& search = scripted.search();
  EXPECT_FALSE(search.TryDuration(10));
  EXPECT_FALSE(search.TryDuration(10));
  // Each evaluation of an unready branch counts as an attempt, so repeated probes still use up the
  // budget.
  EXPECT_EQ(search.attempts(), 2u);
  EXPECT_EQ(search.diagnostics().fallback_reasons,
            (std::vector<std::string>(2, "duration=10: the aligned shaped branch was not ready")));
  EXPECT_EQ(search.last_failure(), "the aligned shaped branch was not ready");
  EXPECT_TRUE(search.attempt_cache().empty());
}

TEST(TryDuration, BudgetAndBoundsRefuseWithoutEvaluating) {
  // The first probe is kAttach + 2, one more than the samples available up to the attach point.
  // Its start would be 101 - 102, which wraps to a huge unsigned value, so the duration must be
  // refused by the bounds check.
  ScriptedSearch scripted([](std::size_t) { return Feasible(); }, 10, 6, 30, 2, Policy::FIRST_FEASIBLE);
  CandidateSearch& search = scripted.search();
  // Starts: latest = 95 (duration 6), earliest = 71 (duration 30).
  EXPECT_FALSE(search.TryDuration(kAttach + 2));
  EXPECT_EQ(search.last_failure(), "the candidate switch duration was outside search bounds");
  // Durations 5 and 31 would start at 96 and 70, one sample outside either bound. Neither may
  // count as an attempt.
  EXPECT_FALSE(search.TryDuration(5));
  EXPECT_FALSE(search.TryDuration(31));
  EXPECT_EQ(search.attempts(), 0u);
  EXPECT_TRUE(search.TryDuration(6));   // starts on the latest start
  EXPECT_TRUE(search.TryDuration(30));  // starts on the earliest start
  // 20 lies within the bounds, so with both attempts spent the refusal can only come from the
  // budget.
  EXPECT_FALSE(search.TryDuration(20));
  EXPECT_EQ(search.last_failure(), "the constrained switch QP attempt budget was reached");
  EXPECT_TRUE(search.TryDuration(6));  // cached: no budget needed
  EXPECT_EQ(search.attempts(), 2u);
  EXPECT_EQ(scripted.evaluations().size(), 2u);
}

TEST(RecordAttempt, KeepsTheFirstAttemptOfADurationButCountsEvery) {
  ScriptedSearch scripted([](std::size_t) { return Feasible(); }, 10, 6, 30, 10, Policy::FIRST_FEASIBLE);
  CandidateSearch& search = scripted.search();
  // Attempts are handed in directly here, so the oracle is not involved and the same duration can
  // arrive twice with different outcomes.
  EXPECT_TRUE(search.RecordAttempt(12, MakeAttempt(12, Feasible(0.5))));
  const Outcome rejected{Outcome::kRejected, 0.1, "jerk threshold was exceeded"};
  // The return value reflects the attempt just passed in, not the accepted one already cached for
  // 12.
  EXPECT_FALSE(search.RecordAttempt(12, MakeAttempt(12, rejected)));
  EXPECT_EQ(search.attempts(), 2u);
  EXPECT_EQ(search.diagnostics().attempted_duration_samples, (Durations{12, 12}));
  EXPECT_EQ(search.diagnostics().attempt_outcomes,
            (std::vector<std::string>{"feasible", "jerk threshold was exceeded"}));
  // Still 0.5 from the first attempt; 0.1 would mean that the rejected one had replaced it.
  EXPECT_EQ(search.attempt_cache().at(12).diagnostics.normalized_terminal_residual_energy, 0.5);
  EXPECT_EQ(search.last_failure(), "a solved candidate was rejected: jerk threshold was exceeded");

  // The cascade's period and radius travel on the attempt and must be copied to the search's
  // diagnostics even though the attempt failed.
  Attempt unstable = MakeAttempt(14, Failed("discrete modal cascade must be stable"));
  unstable.cascade_sample_period_s = 0.01;
  unstable.cascade_spectral_radius = 1.5;
  EXPECT_FALSE(search.RecordAttempt(14, std::move(unstable)));
  EXPECT_EQ(search.diagnostics().cascade_sample_period_s, 0.01);
  EXPECT_EQ(search.diagnostics().cascade_spectral_radius, 1.5);
  EXPECT_EQ(search.last_failure(), "discrete modal cascade must be stable");
}

// ---------------------------------------------------------------- residual-optimal scan and selection

// Every duration feasible, the residual lowest at 26; seed 20, durations
// 6 … 40: the bisection settles on 6, the scan lists 11, 16, 21, 26, 31, 36.
Script ValleyAt(std::size_t best) {
  // Both values are converted before subtracting, because an unsigned difference would wrap for
  // durations below best. The residual is the squared distance: 20 against 26 gives 36.
  return [best](std::size_t d) {
    const double off = static_cast<double>(d) - static_cast<double>(best);
    return Feasible(off * off);
  };
}

TEST(ResidualOptimal, ScanFindsTheLowestResidual) {
  ScriptedSearch scripted(ValleyAt(26), 20, 6, 40, 10, Policy::RESIDUAL_OPTIMAL, 5);
  const ResidualSwitchPlanResult result = scripted.Run();
  const ResidualSwitchSearchDiagnostics& d = result.diagnostics;
  // The first four come from the seed and the bisection. The scan then steps by 5 from the settled
  // 6, and its six candidates use up the rest of the budget of ten.
  EXPECT_EQ(d.attempted_duration_samples, (Durations{20, 12, 8, 6, 11, 16, 21, 26, 31, 36}));
  EXPECT_EQ(d.selected_candidate->duration_samples, 26u);
  // Ordinals count from 1 in the order of the attempts: 26 is the eighth probe.
  EXPECT_EQ(d.selected_candidate_ordinal, 8u);
  EXPECT_EQ(result.solution.start_index, kAttach + 1 - 26);
  EXPECT_EQ(result.solution.trajectory.positions(0, 0), 26.0);
  EXPECT_EQ(d.candidates.size(), 10u);
  // Candidates are listed by rising duration, while the attempts keep the order in which they were
  // probed.
  for (std::size_t i = 1; i < d.candidates.size(); ++i) {
    EXPECT_LT(d.candidates[i - 1].duration_samples, d.candidates[i].duration_samples);
  }
  EXPECT_TRUE(d.candidate_scan_time_s.has_value());
}

TEST(ResidualOptimal, ScanSkipsCachedDurationsAndEndsOnTheLongest) {
  ScriptedSearch scripted(ValleyAt(28), 20, 6, 28, 20, Policy::RESIDUAL_OPTIMAL, 7);
  const ResidualSwitchPlanResult result = scripted.Run();
  // After 20, 12, 8, 6: 13, (20 cached), 27, then the longest, 28.
  EXPECT_EQ(result.diagnostics.attempted_duration_samples, (Durations{20, 12, 8, 6, 13, 27, 28}));
  // 28 has residual 0 and 27 has 1, so leaving out the final probe of the longest duration would
  // change the selection.
  EXPECT_EQ(result.diagnostics.selected_candidate->duration_samples, 28u);
}

TEST(ResidualOptimal, ScanNeverExceedsTheBudget) {
  // Four adaptive probes leave two for the scan, so 21 and 26 are never reached and the choice
  // falls among what was solved: 20 has residual 36, while 16 has 100.
  ScriptedSearch scripted(ValleyAt(26), 20, 6, 40, 6, Policy::RESIDUAL_OPTIMAL, 5);
  const ResidualSwitchPlanResult result = scripted.Run();
  EXPECT_EQ(result.diagnostics.attempted_duration_samples, (Durations{20, 12, 8, 6, 11, 16}));
  EXPECT_EQ(result.diagnostics.selected_candidate->duration_samples, 20u);  // the seed is closest to 26
}

TEST(ResidualOptimal, EqualResidualsSelectTheLaterStart) {
  // 16, 20 and the longer scanned durations all tie at 1.0. The shortest of them starts latest, at
  // 85 against 81 for 20, so 16 wins.
  ScriptedSearch scripted([](std::size_t d) { return Feasible(d >= 16 ? 1.0 : 2.0); }, 20, 6, 40, 10,
                          Policy::RESIDUAL_OPTIMAL, 5);
  EXPECT_EQ(scripted.Run().diagnostics.selected_candidate->duration_samples, 16u);
}

TEST(ResidualOptimal, RejectedCandidatesNeverWin) {
  // The rejected 21 has residual 0.0, lower than any accepted candidate. Among the rest the
  // residual equals the duration, which leaves 6 as the best.
  ScriptedSearch scripted(
      [](std::size_t d) {
        if (d == 21) return Outcome{Outcome::kRejected, 0.0, "jerk threshold was exceeded"};
        return Feasible(static_cast<double>(d));
      },
      20, 6, 40, 10, Policy::RESIDUAL_OPTIMAL, 5);
  EXPECT_EQ(scripted.Run().diagnostics.selected_candidate->duration_samples, 6u);
}

// ---------------------------------------------------------------- worker threads

ResidualSwitchSearchDiagnostics WithoutTimes(ResidualSwitchSearchDiagnostics d) {
  // Measured times differ from run to run and say nothing about whether two searches agree. The
  // argument is a copy, so the caller's diagnostics keep theirs.
  d.adaptive_feasibility_time_s.reset();
  d.candidate_scan_time_s.reset();
  return d;
}

// Compares the order of the records as well as their content, so results recorded in the order in
// which threads finish would show up. Both searches must have selected a candidate, as the
// selection is dereferenced.
void ExpectSameSearch(const ResidualSwitchPlanResult& a, const ResidualSwitchPlanResult& b) {
  const ResidualSwitchSearchDiagnostics x = WithoutTimes(a.diagnostics);
  const ResidualSwitchSearchDiagnostics y = WithoutTimes(b.diagnostics);
  EXPECT_EQ(a.solution.start_index, b.solution.start_index);
  EXPECT_EQ(a.solution.trajectory.positions, b.solution.trajectory.positions);
  EXPECT_EQ(x.attempts, y.attempts);
  EXPECT_EQ(x.attempted_duration_samples, y.attempted_duration_samples);
  EXPECT_EQ(x.attempt_outcomes, y.attempt_outcomes);
  EXPECT_EQ(x.fallback_reasons, y.fallback_reasons);
  EXPECT_EQ(x.selected_candidate_ordinal, y.selected_candidate_ordinal);
  EXPECT_EQ(x.selected_candidate->duration_samples, y.selected_candidate->duration_samples);
  // A failed assertion in a helper returns only from the helper, and the calling test goes on.
  ASSERT_EQ(x.candidates.size(), y.candidates.size());
  for (std::size_t i = 0; i < x.candidates.size(); ++i) {
    EXPECT_EQ(x.candidates[i].duration_samples, y.candidates[i].duration_samples);
    EXPECT_EQ(x.candidates[i].normalized_terminal_residual_energy, y.candidates[i].normalized_terminal_residual_energy);
  }
}

// Some durations fail, one is rejected, the rest have residuals.
Script MixedScan() {
  return [](std::size_t d) {
    // The duration in the text makes each failure distinct, so two failures recorded in swapped
    // order would not compare equal.
    if (d % 7 == 0) return Failed("infeasible " + std::to_string(d));
    if (d == 31) return Outcome{Outcome::kRejected, 0.0, "jerk threshold was exceeded"};
    const double off = static_cast<double>(d) - 33.0;
    return Feasible(off * off);
  };
}

TEST(ScanWorkers, OneTwoAndFourWorkersAgree) {
  // After 20, 12, 8 and 6 the budget of 16 leaves twelve scan candidates: 9, 15, 18 and on by
  // threes to 45, with 12 already cached. That gives four workers three each.
  ScriptedSearch one(MixedScan(), 20, 6, 60, 16, Policy::RESIDUAL_OPTIMAL, 3, 1);
  const ResidualSwitchPlanResult reference = one.Run();
  for (const std::size_t workers : {2u, 4u}) {
    ScriptedSearch many(MixedScan(), 20, 6, 60, 16, Policy::RESIDUAL_OPTIMAL, 3, workers);
    ExpectSameSearch(many.Run(), reference);
  }
  EXPECT_GE(reference.diagnostics.attempts - 4, 8u);  // the scan had at least 8 candidates
}

TEST(ScanWorkers, CandidateKGoesToWorkerKModW) {
  // A budget of nine leaves exactly five scan candidates. Over two workers, 11, 21 and 31 fall to
  // worker 0 and 16 and 26 to worker 1.
  ScriptedSearch scripted(ValleyAt(26), 20, 6, 40, 9, Policy::RESIDUAL_OPTIMAL, 5, 2);
  scripted.Run();
  std::map<std::size_t, int> worker_of;
  for (const auto& [duration, worker] : scripted.evaluations()) worker_of[duration] = worker;
  for (const std::size_t d : {20u, 12u, 8u, 6u}) EXPECT_EQ(worker_of.at(d), -1) << d;  // the calling thread
  const Durations scan{11, 16, 21, 26, 31};
  for (std::size_t k = 0; k < scan.size(); ++k) EXPECT_EQ(worker_of.at(scan[k]), static_cast<int>(k % 2)) << k;
}

// Positions 2 and 3 of the scan throw: position 2's error is the one raised,
// positions 0 and 1 are recorded first, and worker 0 still evaluated
// position 4 after its failure at 2.
TEST(ScanWorkers, FirstErrorInCandidateOrderIsRethrownAfterTheEarlierOnesAreRecorded) {
  // The two failing durations fall to different workers, 21 to worker 0 and 26 to worker 1, so
  // which one throws first is up to timing and only the candidate order can decide which error is
  // raised.
  ScriptedSearch scripted(
      [](std::size_t d) {
        if (d == 21 || d == 26) return Outcome{Outcome::kThrow, 0.0, "evaluation " + std::to_string(d)};
        return Feasible();
      },
      20, 6, 40, 9, Policy::RESIDUAL_OPTIMAL, 5, 2);
  vantrel::testing::ExpectStdError<std::runtime_error>([&] { scripted.Run(); }, "evaluation 21");
  // 31 was evaluated without error but comes after the failure, so it must not be recorded.
  EXPECT_EQ(scripted.search().diagnostics().attempted_duration_samples, (Durations{20, 12, 8, 6, 11, 16}));
  // An exception from the oracle is not an exhausted search, so nothing is published through
  // latest_ and the records have to be read from the search itself.
  EXPECT_FALSE(scripted.latest().has_value());
  std::map<std::size_t, int> worker_of;
  for (const auto& [duration, worker] : scripted.evaluations()) worker_of[duration] = worker;
  EXPECT_EQ(worker_of.at(31), 0);
}

// Many searches in a row on four workers: every scan candidate is evaluated
// exactly once and recorded exactly once, and every search selects the same.
TEST(ScanWorkers, RepeatedFourWorkerSearchesAgree) {
  ScriptedSearch first(MixedScan(), 20, 6, 60, 16, Policy::RESIDUAL_OPTIMAL, 3, 4);
  const ResidualSwitchPlanResult reference = first.Run();
  // Many repetitions give different thread timings a chance to occur; a single run could agree by
  // luck.
  for (int run = 0; run < 200; ++run) {
    ScriptedSearch repeated(MixedScan(), 20, 6, 60, 16, Policy::RESIDUAL_OPTIMAL, 3, 4);
    const ResidualSwitchPlanResult result = repeated.Run();
    ExpectSameSearch(result, reference);
    std::map<std::size_t, int> evaluations;
    // The map starts each count at zero, so a duration evaluated by two workers would reach 2 and
    // fail the next check.
    for (const auto& [duration, worker] : repeated.evaluations()) ++evaluations[duration];
    for (const auto& [duration, count] : evaluations) ASSERT_EQ(count, 1) << "duration " << duration;
    // With each count being 1, equal sizes mean that no evaluation was lost and none was recorded
    // twice.
    ASSERT_EQ(evaluations.size(), result.diagnostics.attempted_duration_samples.size());
    // ExpectSameSearch cannot end this loop by itself, so the first disagreement stops it here and
    // the report is not flooded with repeats.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vantrel::control::shaper::detail
