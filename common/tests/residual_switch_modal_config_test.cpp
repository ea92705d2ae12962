/*
 * Pins down which configurations are accepted, which error a refused one raises, and how the rate
 * is resolved from a sample time. Refusals run as a parameterized table through one test body,
 * while the accepting and resolving cases are separate tests. The last test covers the numeric
 * values and text forms of ModalInferenceStrategy.
 */
#include "vantrel/control/shaper/residual_switch_modal_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected values are literals, so a changed default fails here until this test is updated
// too.
TEST(ResidualSwitchModalConfig, DefaultsMatchThePythonLayer) {
  const ResidualSwitchModalConfig config;
  EXPECT_EQ(config.objective_weight, 100000.0);
  EXPECT_EQ(config.terminal_horizon_s, 0.5);
  EXPECT_FALSE(config.optimization_frequency_hz.has_value());
  EXPECT_FALSE(config.max_terminal_residual_rad.has_value());
}

// Also covers the accepted edges: a zero weight and a zero entry in the per-axis bound must not
// throw.
TEST(ResidualSwitchModalConfig, KeepsScalarAndPerAxisBounds) {
  const ResidualSwitchModalConfig scalar(1.0, 0.2, 50.0, ResidualSwitchModalConfig::ResidualBound{0.01});
  EXPECT_EQ(std::get<double>(*scalar.max_terminal_residual_rad), 0.01);
  const ResidualSwitchModalConfig per_axis(0.0, 0.2, std::nullopt,
                                           ResidualSwitchModalConfig::ResidualBound{std::vector<double>{0.0, 0.5}});
  EXPECT_EQ(std::get<std::vector<double>>(*per_axis.max_terminal_residual_rad), (std::vector<double>{0.0, 0.5}));
}

// One row of the refusal table: the constructor's four arguments, then the field and exact message
// the error must carry.
struct RefusedConfig {
  const char* name;
  double objective_weight;
  double terminal_horizon_s;
  std::optional<double> frequency_hz;
  std::optional<ResidualSwitchModalConfig::ResidualBound> bound;
  const char* field;
  const char* message;
};

class RefusedConfigs : public ::testing::TestWithParam<RefusedConfig> {};

TEST_P(RefusedConfigs, ThrowInvalidArgumentNamingTheField) {
  const RefusedConfig& c = GetParam();
  try {
    // Only the constructor's throw matters, so the temporary is discarded. If it returns, FAIL
    // reports the row's name; an exception of another type is not caught here and fails the test
    // as well.
    ResidualSwitchModalConfig(c.objective_weight, c.terminal_horizon_s, c.frequency_hz, c.bound);
    FAIL() << "accepted " << c.name;
  } catch (const native::InvalidArgumentError& e) {
    EXPECT_EQ(e.code, native::ErrorCode::InvalidArgument);
    EXPECT_EQ(e.field, c.field);
    EXPECT_STREQ(e.what(), c.message);
  }
}

using Bound = ResidualSwitchModalConfig::ResidualBound;
// Each row spoils a single argument and keeps the others valid, so the reported field can only
// come from that argument. In NaNAxisBound the bad entry follows a good 0.1, which proves the
// check goes past the first axis. The lambda makes the row names part of the test names, so they
// must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedConfigs,
    ::testing::Values(
        RefusedConfig{"NegativeWeight", -1.0, 0.5, {}, {}, "objective_weight",
                      "objective_weight must be finite and nonnegative"},
        RefusedConfig{"NaNWeight", kNaN, 0.5, {}, {}, "objective_weight",
                      "objective_weight must be finite and nonnegative"},
        RefusedConfig{"InfiniteWeight", kInf, 0.5, {}, {}, "objective_weight",
                      "objective_weight must be finite and nonnegative"},
        RefusedConfig{"ZeroHorizon", 1.0, 0.0, {}, {}, "terminal_horizon_s",
                      "terminal_horizon_s must be finite and positive"},
        RefusedConfig{"NaNHorizon", 1.0, kNaN, {}, {}, "terminal_horizon_s",
                      "terminal_horizon_s must be finite and positive"},
        RefusedConfig{"ZeroFrequency", 1.0, 0.5, 0.0, {}, "optimization_frequency_hz",
                      "optimization_frequency_hz must be finite and positive"},
        RefusedConfig{"InfiniteFrequency", 1.0, 0.5, kInf, {}, "optimization_frequency_hz",
                      "optimization_frequency_hz must be finite and positive"},
        RefusedConfig{"NegativeScalarBound", 1.0, 0.5, {}, Bound{-0.1}, "max_terminal_residual_rad",
                      "max_terminal_residual_rad must be finite and nonnegative"},
        RefusedConfig{"NaNAxisBound", 1.0, 0.5, {}, Bound{std::vector<double>{0.1, kNaN}},
                      "max_terminal_residual_rad", "max_terminal_residual_rad must be finite and nonnegative"}),
    [](const ::testing::TestParamInfo<RefusedConfig>& info) { return info.param.name; });

// 250 Hz lies above the 100 Hz default, so this fails if the default's cap is ever applied to an
// explicit rate.
TEST(ResidualSwitchModalConfig, ResolvesExplicitFrequencyUnchanged) {
  const ResidualSwitchModalConfig config(1.0, 0.5, 250.0);
  EXPECT_EQ(config.ResolveOptimizationFrequencyHz(0.001), 250.0);
}

TEST(ResidualSwitchModalConfig, DefaultFrequencyNeverExceedsTheNativeRate) {
  const ResidualSwitchModalConfig config;
  EXPECT_EQ(config.ResolveOptimizationFrequencyHz(0.001), 100.0);
  // The result comes from a division, 1 / 0.02, hence the comparison that tolerates a few units of
  // rounding.
  EXPECT_DOUBLE_EQ(config.ResolveOptimizationFrequencyHz(0.02), 50.0);
  // The reciprocal of the smallest subnormal is infinite, so this takes the branch that returns
  // the default.
  const double tiny = config.ResolveOptimizationFrequencyHz(std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(std::isfinite(tiny) && tiny > 0.0);
  // At the other extreme, 1 / 1e300 is about 1e-300, still a representable positive number, and
  // the minimum selects it.
  const double huge_period = config.ResolveOptimizationFrequencyHz(1e300);
  EXPECT_TRUE(std::isfinite(huge_period) && huge_period > 0.0);
}

TEST(ResidualSwitchModalConfig, RefusesBadSampleTime) {
  // An explicit rate is set on purpose: the sample time must be refused even though the rate does
  // not depend on it.
  const ResidualSwitchModalConfig config(1.0, 0.5, 250.0);
  for (double sample_time_s : {0.0, -0.001, kNaN, kInf}) {
    try {
      config.ResolveOptimizationFrequencyHz(sample_time_s);
      FAIL() << sample_time_s;
    } catch (const native::InvalidArgumentError& e) {
      EXPECT_EQ(e.field, "sample_time_s");
    }
  }
}

TEST(ModalInferenceStrategy, TextFormsAndOutOfRange) {
  EXPECT_EQ(static_cast<int>(ModalInferenceStrategy::FIXED), 0);
  EXPECT_EQ(static_cast<int>(ModalInferenceStrategy::ADAPTIVE), 1);
  EXPECT_EQ(ToString(ModalInferenceStrategy::FIXED), "fixed");
  EXPECT_EQ(ToString(ModalInferenceStrategy::ADAPTIVE), "adaptive");
  // 7 matches neither strategy; the text is then empty rather than an exception.
  EXPECT_TRUE(ToString(static_cast<ModalInferenceStrategy>(7)).empty());
}

}  // namespace
}  // namespace vantrel::control::shaper
