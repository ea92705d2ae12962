// What a switch is held to against plain shaping: the ratio times plain
// shaping's residual, that residual counted as at least 1 µrad, since below
// it neither output vibrates visibly and the model does not tell two such
// residuals apart. Without the floor, a command that plain shaping leaves
// at rest to rounding (exact modes) would refuse every switch.

#include "switch_vibration_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace vantrel::control::shaper::detail {
namespace {

struct AcceptanceCase {
  std::string name;
  double plain_peak_rad;
  double switch_peak_rad;
  double ratio;
  double accepted_peak_rad;
  bool refused;
};

void PrintTo(const AcceptanceCase& c, std::ostream* os) { *os << c.name; }

class SwitchAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(SwitchAcceptance, HoldsTheSwitchToItsRatioOfPlainShapingAboveTheFloor) {
  const AcceptanceCase& c = GetParam();
  SwitchVibrationModel model;
  model.ratio_to_plain_shaping = c.ratio;
  // Axis 3 alone is modelled, and the one at fault is named.
  model.plain_shaping_peak_rad = {{3, c.plain_peak_rad}};
  EXPECT_EQ(model.AcceptedPeakRad(3), c.accepted_peak_rad);
  const std::optional<std::string> rejection = model.RatioRejection({{3, c.switch_peak_rad}});
  ASSERT_EQ(rejection.has_value(), c.refused) << rejection.value_or("");
  if (rejection) {
    char expected[160];
    std::snprintf(expected, sizeof(expected), "axis 3 leaves %.3g rad against plain shaping's %.3g rad (ratio %.3g)",
                  c.switch_peak_rad, c.plain_peak_rad, c.ratio);
    EXPECT_EQ(*rejection, expected);
  }
}

const double kInfinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchAcceptance,
    ::testing::Values(
        // Plain shaping at rest to rounding: the switch may leave up to twice a micro-radian.
        AcceptanceCase{"PlainAtRestSwitchWithinTheFloor", 3e-13, 1.9e-6, 2.0, 2e-6, false},
        AcceptanceCase{"PlainAtRestSwitchBeyondTheFloor", 3e-13, 2.1e-6, 2.0, 2e-6, true},
        AcceptanceCase{"PlainWithoutResidual", 0.0, 0.5e-6, 1.0, 1e-6, false},
        AcceptanceCase{"PlainJustBelowTheFloor", 0.9e-6, 1.9e-6, 2.0, 2e-6, false},
        // Above the floor plain shaping's own residual counts.
        AcceptanceCase{"WithinTheRatio", 1e-3, 1.9e-3, 2.0, 2e-3, false},
        AcceptanceCase{"BeyondTheRatio", 1e-3, 2.1e-3, 2.0, 2e-3, true},
        AcceptanceCase{"AtTheRatio", 4e-4, 2e-4, 0.5, 2e-4, false},
        AcceptanceCase{"InfiniteRatio", 1e-3, 1e3, kInfinity, kInfinity, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::shaper::detail
