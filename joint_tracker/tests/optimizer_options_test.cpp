// The option rules, one broken option per row, in the order they are checked.

#include "vantrel/joint_tracker/detail/optimizer_options_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "vantrel/testing/expect_error.h"

namespace vantrel::joint_tracker {
namespace {

using vantrel::testing::ExpectStdError;

// Runs ValidateOptimizerOptions against default options that have been altered one rule at a time,
// and compares both the exception type and its exact message. Each table row carries a function
// that spoils a fresh default object, so a row can fail only through the change it makes itself.
// Two further tests cover what the table can't: that the sample period is judged before the
// options, and that defaults and values lying right on a limit are accepted.
const double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so a check written as "refuse if x <= 0" would let it
// through. The rows using it need an explicit finiteness test in the validator.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Shared by three rows below, because the rule joins three options and can be broken from either
// addend or from the sum.
constexpr const char* kNeverSettles =
    "moving_avg_window_samples + settle_consecutive_samples must not exceed max_impulse_samples, or the impulse "
    "response can never be found settled.";

// One broken rule. The name becomes part of the generated test name, so it must be unique and use
// only letters, digits and underscores.
struct OptionRule {
  const char* name;
  // Receives default options and changes just what the rule needs. When a rule depends on a second
  // option, that one is set here too.
  std::function<void(JointTrackerOptimizerOptions&)> spoil;
  const char* message;
};

// Lets GoogleTest print the row's name in failure output instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const OptionRule& rule) { return out << rule.name; }

class OptionRules : public ::testing::TestWithParam<OptionRule> {};

// The period 0.004 is valid, so the exception has to come from the spoiled option. Default options
// must pass every other rule, or a row could stop at an earlier message than its own.
TEST_P(OptionRules, RefuseTheBrokenOptionWithItsMessage) {
  JointTrackerOptimizerOptions options;
  GetParam().spoil(options);
  ExpectStdError<std::invalid_argument>([&] { detail::ValidateOptimizerOptions(options, 0.004); },
                                        GetParam().message);
}

using O = JointTrackerOptimizerOptions;

// Rows mix zero, negative, infinite and NaN values across the options. The two rows that set an
// int to its maximum also guard the sum in the settling rule: adding the other positive count in
// int arithmetic would overflow, yet the ordinary message is expected.
INSTANTIATE_TEST_SUITE_P(
    AllRules, OptionRules,
    ::testing::Values(
        OptionRule{"lam_u", [](O& o) { o.lam_u = 0.0; }, "lam_u must be finite and positive."},
        OptionRule{"input_bound_scale", [](O& o) { o.input_bound_scale = kInf; },
                   "input_bound_scale must be finite and positive."},
        OptionRule{"n_apply_scale", [](O& o) { o.n_apply_scale = -1.0; }, "n_apply_scale must be finite and positive."},
        OptionRule{"n_apply_horizon_scale", [](O& o) { o.n_apply_horizon_scale = kNaN; },
                   "n_apply_horizon_scale must be finite and positive."},
        OptionRule{"window_overlap_scale", [](O& o) { o.window_overlap_scale = kNaN; },
                   "window_overlap_scale must be finite."},
        OptionRule{"output_du_smoothing_window_samples", [](O& o) { o.output_du_smoothing_window_samples = -1; },
                   "output_du_smoothing_window_samples must be non-negative."},
        OptionRule{"moving_avg_window_samples", [](O& o) { o.moving_avg_window_samples = 0; },
                   "moving_avg_window_samples must be positive."},
        OptionRule{"zero_tol_ratio", [](O& o) { o.zero_tol_ratio = -kInf; },
                   "zero_tol_ratio must be finite and positive."},
        OptionRule{"settle_consecutive_samples", [](O& o) { o.settle_consecutive_samples = 0; },
                   "settle_consecutive_samples must be positive."},
        OptionRule{"max_impulse_samples", [](O& o) { o.max_impulse_samples = 2; },
                   "max_impulse_samples must be greater than 2."},
        OptionRule{"moving_avg_window_samples_past_horizon",
                   [](O& o) { o.moving_avg_window_samples = std::numeric_limits<int>::max(); }, kNeverSettles},
        OptionRule{"settle_consecutive_samples_past_horizon",
                   [](O& o) { o.settle_consecutive_samples = std::numeric_limits<int>::max(); }, kNeverSettles},
        OptionRule{"window_and_run_one_past_horizon",
                   [](O& o) {
                     // 25 + 20 = 45 is one more than 44, the smallest excess that must be refused.
                     // An equal sum is allowed, as the edge test below shows with 1 + 2 = 3.
                     o.moving_avg_window_samples = 25;
                     o.settle_consecutive_samples = 20;
                     o.max_impulse_samples = 44;
                   },
                   kNeverSettles},
        OptionRule{"basis_mode", [](O& o) { o.basis_mode = "Identity"; },
                   "basis_mode must be identity or truncated_svd."},
        OptionRule{"basis_target_je", [](O& o) { o.basis_target_je = 1.0000001; },
                   "basis_target_je must be finite and between 0 and 1."},
        OptionRule{"basis_max_jc",
                   [](O& o) {
                     // The bound is examined only while enabled, so without this line the zero
                     // below would be accepted.
                     o.basis_max_jc_enabled = true;
                     o.basis_max_jc = 0.0;
                   },
                   "basis_max_jc must be finite and positive when enabled."},
        OptionRule{"basis_min_count", [](O& o) { o.basis_min_count = 0; }, "basis_min_count must be positive."},
        OptionRule{"basis_max_count", [](O& o) { o.basis_max_count = -1; }, "basis_max_count must be non-negative."},
        OptionRule{"basis_max_count_below_min",
                   [](O& o) {
                     // Both counts are acceptable on their own. Only their relation is broken: 2
                     // is not zero, so it counts as a real limit, and it lies below 4.
                     o.basis_min_count = 4;
                     o.basis_max_count = 2;
                   },
                   "basis_max_count must be zero or at least basis_min_count."},
        OptionRule{"basis_lam_c", [](O& o) { o.basis_lam_c = -1e-9; }, "basis_lam_c must be finite and non-negative."},
        OptionRule{"basis_lam_du", [](O& o) { o.basis_lam_du = kNaN; }, "basis_lam_du must be finite and non-negative."},
        OptionRule{"basis_lam_ddu", [](O& o) { o.basis_lam_ddu = kInf; },
                   "basis_lam_ddu must be finite and non-negative."}),
    [](const ::testing::TestParamInfo<OptionRule>& info) { return std::string(info.param.name); });

TEST(OptionRules, TheSamplePeriodIsCheckedFirst) {
  JointTrackerOptimizerOptions options;
  // Two options are left broken on purpose. Getting the period's message anyway proves that the
  // period is checked before either of them.
  options.lam_u = -1.0;
  options.basis_mode = "none";
  for (double dt : {0.0, -0.004, kInf, kNaN}) {
    ExpectStdError<std::invalid_argument>([&] { detail::ValidateOptimizerOptions(options, dt); },
                                          "sample_time_s must be finite and positive.");
  }
}

TEST(OptionRules, DefaultsAndPermittedEdgesPass) {
  const JointTrackerOptimizerOptions defaults;
  // The accepted periods span seven powers of ten, so the defaults must not depend on a particular
  // control rate.
  for (double dt : {1e-6, 0.004, 10.0}) {
    EXPECT_NO_THROW(detail::ValidateOptimizerOptions(defaults, dt));
  }
  JointTrackerOptimizerOptions edges;
  edges.window_overlap_scale = -1.0;  // overlap off, not an error
  edges.basis_max_jc = kNaN;          // not examined while disabled
  // Zero is the closed lower end of the range; the table's 1.0000001 probes just past the upper
  // end.
  edges.basis_target_je = 0.0;
  edges.basis_max_count = 0;          // no upper limit
  // With a maximum of 0 the comparison between the two counts is skipped, otherwise 0 < 7 would be
  // refused.
  edges.basis_min_count = 7;
  edges.output_du_smoothing_window_samples = 0;
  edges.basis_mode = "truncated_svd";
  edges.max_impulse_samples = 3;
  edges.moving_avg_window_samples = 1;  // the averaging window and the quiet
  edges.settle_consecutive_samples = 2;  // run must fit the smallest horizon
  EXPECT_NO_THROW(detail::ValidateOptimizerOptions(edges, 0.01));
}

}  // namespace
}  // namespace vantrel::joint_tracker
