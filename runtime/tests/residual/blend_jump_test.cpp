// The rule a blend without a governing limit keeps: per joint, no
// one-sample change beyond twice the larger of its branches' largest, plus
// 1e-9 rad; and the record of a blend refused for breaking it.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "vantrel/control/shaper/blend_jump.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;
using vantrel::testing::Rows;

struct JumpCase {
  std::string name;
  RowMajorMatrixXd output, raw, shaped;
  std::optional<BlendJump> expected;
};

std::ostream& operator<<(std::ostream& os, const JumpCase& c) { return os << c.name; }

class FindBlendJumpCases : public ::testing::TestWithParam<JumpCase> {};

TEST_P(FindBlendJumpCases, NamesTheLargestExcess) {
  const JumpCase& c = GetParam();
  const std::optional<BlendJump> jump = FindBlendJump(c.output, c.raw, c.shaped);
  ASSERT_EQ(jump.has_value(), c.expected.has_value());
  if (!jump) return;
  EXPECT_EQ(jump->joint, c.expected->joint);
  EXPECT_EQ(jump->sample, c.expected->sample);
  EXPECT_DOUBLE_EQ(jump->step_rad, c.expected->step_rad);
  EXPECT_DOUBLE_EQ(jump->allowed_rad, c.expected->allowed_rad);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Branches of two joints: joint 0 steps 0.01 rad at most (the shaped
// branch), joint 1 0.25 rad (the raw command), so 0.02 + 1e-9 and 0.5 +
// 1e-9 rad are allowed.
const RowMajorMatrixXd kRaw = Rows({{0.0, 0.0}, {0.005, 0.25}, {0.01, 0.5}});
const RowMajorMatrixXd kShaped = Rows({{0.0, 0.0}, {0.01, 0.1}, {0.02, 0.2}, {0.03, 0.3}});

INSTANTIATE_TEST_SUITE_P(
    Cases, FindBlendJumpCases,
    ::testing::Values(
        JumpCase{"TwiceTheBranchesIsAllowed", Rows({{0.0, 0.0}, {0.02, 0.5}, {0.04, 1.0}}), kRaw, kShaped, {}},
        JumpCase{"TheSlackIsAllowed", Rows({{0.0, 0.0}, {0.0200000009, 0.5}}), kRaw, kShaped, {}},
        JumpCase{"BeyondTheSlack", Rows({{0.0, 0.0}, {0.0200000011, 0.5}}), kRaw, kShaped,
                 BlendJump{0, 1, 0.0200000011, 0.020000001}},
        // Each joint against its own branches: 0.3 rad is nothing for
        // joint 1 and far too much for joint 0.
        JumpCase{"PerJoint", Rows({{0.0, 0.0}, {0.0, 0.3}, {0.3, 0.3}}), kRaw, kShaped,
                 BlendJump{0, 2, 0.3, 0.020000001}},
        JumpCase{"TheLargestExcessInRadians",
                 Rows({{0.0, 0.0}, {0.03, 0.0}, {0.03, 0.6}, {0.03, 0.6}}), kRaw, kShaped,
                 BlendJump{1, 2, 0.6, 0.500000001}},
        JumpCase{"BranchesAtRest", Rows({{0.0}, {2e-9}}), Rows({{0.0}, {0.0}}), Rows({{0.0}}),
                 BlendJump{0, 1, 2e-9, 1e-9}},
        JumpCase{"NaNIsPassedOver", Rows({{0.0}, {kNan}, {0.0}}), Rows({{0.0}, {0.0}}), Rows({{0.0}}), {}},
        JumpCase{"OneRowChangesByNothing", Rows({{5.0}}), Rows({{0.0}}), Rows({{0.0}}), {}}),
    [](const auto& info) { return info.param.name; });

TEST(FindBlendJump, RefusesBranchesOfAnotherJointCount) {
  vantrel::testing::ExpectInvalidArgument([] { FindBlendJump(Rows({{0.0, 0.0}}), Rows({{0.0}}), Rows({{0.0, 0.0}})); },
                                          "blend branches must have the output's joint count");
}

TEST(BlendJumpFallback, RecordsThePlainBlendAndWhy) {
  const BlendJump jump{5, 720, 0.036, 0.0063};
  const ResidualSwitchSearchDiagnostics full = BlendJumpFallback(jump, 1.0);
  EXPECT_EQ(full.fallback_action, "full_shaper");
  EXPECT_EQ(full.fallback_reason, "position_jump");
  EXPECT_EQ(full.failure_stage, "alignment");
  EXPECT_EQ(full.fallback_detail, jump.Describe());
  EXPECT_EQ(full.fallback_reasons, std::vector<std::string>{jump.Describe()});
  EXPECT_EQ(full.attempts, 0u);
  EXPECT_FALSE(full.selected_candidate || full.window_timing_qualified);
  EXPECT_NE(jump.Describe().find("joint 5 changes by 0.036 in one sample (sample 720)"), std::string::npos)
      << jump.Describe();

  const ResidualSwitchSearchDiagnostics weighted =
      BlendJumpFallback(jump, 0.999, std::string("no_positive_alignment_advance"), "axis");
  EXPECT_EQ(weighted.fallback_action, "weighted_shaper");
  EXPECT_EQ(weighted.fallback_reasons,
            (std::vector<std::string>{"no_positive_alignment_advance", jump.Describe("axis")}));
  EXPECT_EQ(weighted.fallback_detail->rfind("the blend would jump: axis 5 ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::control::shaper
