// The residual switch records, the check of caller limits and the
// conversion of durations to sample counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <limits>
#include <string>

#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/control/shaper/seconds_to_samples.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using native::ErrorCode;
using vantrel::testing::ExpectInvalidArgument;
using vantrel::testing::ExpectNativeError;
using vantrel::testing::Vec;

// Checks the plain data around the switch search: the defaults and validation of caller limits,
// the fixed integers of the enumerations, the independence of copied diagnostics, and the
// conversion of seconds to sample counts. The table tests start from a valid record or a full set
// of arguments and compare one outcome per row, with the expected field name where a refusal is
// due. Validation rejects what has no meaning, such as NaN or a negative weight, but accepts
// extreme finite values. The conversion cases then show such values being clamped to a sample
// limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Below the smallest normal double, about 2.2e-308, yet still positive. It passes a sign check,
// but dividing by it can overflow to infinity.
constexpr double kSubnormal = 1e-310;
// With a 64-bit size this is 2^64 − 1, which a double cannot hold; it rounds up to 2^64.
// Converting that back would be out of range, so a clamp done in double has to treat this limit
// with care.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

TEST(ResidualSwitchLimits, DefaultsCarryTheModalConfigurationDefaults) {
  const ResidualSwitchLimits limits;
  // An optional in a condition tells whether it holds a value, so one false result proves that
  // none of these boxes is set by default.
  EXPECT_FALSE(limits.max_velocity_rad_s || limits.max_acceleration_rad_s2 || limits.max_jerk_rad_s3);
  EXPECT_FALSE(limits.max_extra_duration_fraction || limits.position_bounds_rad || limits.max_search_s ||
               limits.initial_duration_fraction);
  EXPECT_EQ(limits.window_target_margin_s, 0.0);
  EXPECT_EQ(limits.search_resolution_s, 0.1);
  EXPECT_EQ(limits.max_qp_attempts, 10u);
  EXPECT_EQ(limits.tracking_weight, 1.0);
  EXPECT_EQ(limits.acceleration_weight, 1.0);
  EXPECT_EQ(limits.jerk_weight, 0.01);
  // Unlike the optional boxes, the modal configuration is present by default. The ASSERT protects
  // the reads that follow.
  ASSERT_TRUE(limits.modal_config.has_value());
  EXPECT_EQ(limits.modal_config->objective_weight, 100000.0);
  EXPECT_EQ(limits.modal_config->terminal_horizon_s, 0.5);
  EXPECT_FALSE(limits.modal_config->optimization_frequency_hz || limits.modal_config->max_terminal_residual_rad);
  EXPECT_EQ(limits.search_policy, ResidualSwitchSearchPolicy::FIRST_FEASIBLE);
  // The defaults pass for three joints because the per-joint vectors are absent, which leaves no
  // length to compare with the joint count.
  EXPECT_NO_THROW(ValidateResidualSwitchLimits(limits, 3));
}

TEST(ResidualSwitchEnumerations, KeepTheirIntegerValues) {
  // Pins the numbers, since code that stores or casts them would change meaning without a compile
  // error if an enumerator were inserted or moved. The refusal tests depend on them as well: they
  // cast 3 and 7 as unknown policies, and 3 would become valid if a policy were added at the end.
  EXPECT_EQ(static_cast<int>(ResidualSwitchCandidateSource::COMMAND_SPACE), 0);
  EXPECT_EQ(static_cast<int>(ResidualSwitchCandidateSource::MODAL_AWARE), 1);
  EXPECT_EQ(static_cast<int>(ResidualSwitchSearchPolicy::FIRST_FEASIBLE), 0);
  EXPECT_EQ(static_cast<int>(ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE), 1);
  EXPECT_EQ(static_cast<int>(ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL), 2);
  EXPECT_EQ(static_cast<int>(ResidualPathScope::SHAPED_AXES), 0);
  EXPECT_EQ(static_cast<int>(ResidualPathScope::ALL_JOINTS), 1);
}

TEST(ResidualSwitchSearchDiagnostics, CopiesShareNothing) {
  // The record is filled so that it covers the different kinds of nesting: vectors, a map inside
  // an optional, a string inside an optional, and a vector of structs with vectors of their own.
  // Each is a place where a shared pointer would let an edit leak through.
  ResidualSwitchCandidateDiagnostics candidate;
  candidate.peak_jerk_rad_s3 = {1.0, 2.0};
  candidate.terminal_rms_residual_by_axis_rad = std::map<std::size_t, double>{{0, 0.5}};
  candidate.smoothness_rejection_reason = "jerk threshold was exceeded";
  ResidualSwitchSearchDiagnostics source;
  source.candidates = {candidate};
  source.selected_candidate = candidate;
  source.fallback_reasons = {"a"};
  source.attach_point_modes = {ResidualFallbackModalDiagnostics{0, 1.0, 0.2, 0.1, 5.0, {"flag"}}};

  // Edits go to the copy only and the source is read afterwards. A member that shared its storage
  // would show the 9.0, the added characters or "other" in the source.
  ResidualSwitchSearchDiagnostics copy = source;
  copy.candidates[0].peak_jerk_rad_s3[0] = 9.0;
  (*copy.candidates[0].terminal_rms_residual_by_axis_rad)[0] = 9.0;
  copy.selected_candidate->smoothness_rejection_reason->append("!");
  copy.fallback_reasons[0] += "b";
  copy.attach_point_modes[0].flags[0] = "other";

  EXPECT_EQ(source.candidates[0].peak_jerk_rad_s3[0], 1.0);
  EXPECT_EQ(source.candidates[0].terminal_rms_residual_by_axis_rad->at(0), 0.5);
  EXPECT_EQ(*source.selected_candidate->smoothness_rejection_reason, "jerk threshold was exceeded");
  EXPECT_EQ(source.fallback_reasons[0], "a");
  EXPECT_EQ(source.attach_point_modes[0].flags[0], "flag");
}

// ---------------------------------------------------------------- limits check

struct LimitsCase {
  // change spoils one field of a valid three-joint record; code, message and field describe the
  // refusal expected. The code separates a wrong length, InvalidShape, from a bad value,
  // InvalidArgument.
  std::string name;
  std::function<void(ResidualSwitchLimits&)> change;
  ErrorCode code;
  std::string message;
  std::string field;
};

std::ostream& operator<<(std::ostream& os, const LimitsCase& c) { return os << c.name; }

class LimitsRefusal : public ::testing::TestWithParam<LimitsCase> {};

// Every refused field is named; a record with one bad field is refused
// whatever the others hold.
TEST_P(LimitsRefusal, NamesTheFieldAndTheRule) {
  // The optional fields are filled first because several cases write through them, such as
  // (*l.max_jerk_rad_s3)[0], and need a value to be there. The modal configuration needs no line
  // here, since it is set by default.
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Vec({1.0, 2.0, 3.0});
  limits.max_acceleration_rad_s2 = Vec({10.0, 20.0, 30.0});
  limits.max_jerk_rad_s3 = Vec({100.0, 200.0, 300.0});
  limits.position_bounds_rad = std::make_pair(Vec({-1.0, -2.0, -3.0}), Vec({1.0, 2.0, 3.0}));
  // Proves that the record is valid before the change, so the refusal that follows can only come
  // from the changed field.
  ASSERT_NO_THROW(ValidateResidualSwitchLimits(limits, 3));
  GetParam().change(limits);
  ExpectNativeError([&] { ValidateResidualSwitchLimits(limits, 3); }, GetParam().code, GetParam().message,
                    GetParam().field);
}

// Shared text for magnitudes that may be zero. The initial duration fraction, the search
// resolution and the terminal horizon must be strictly positive and therefore have messages of
// their own.
const auto kMagnitudeMessage = [](const std::string& field) { return field + " must be finite and nonnegative"; };

// Vector cases spoil a single entry at differing positions, so a check of the first element alone
// would not pass. Lengths are reported as shapes: two entries for three joints read "Expected
// shape (3,); got (2,)". In BoundsCrossed the lower bound of joint 1 becomes 2.5 against an upper
// bound of 2.0. The modal horizon is changed after construction, so validation has to look into
// the configuration again and not rely on checks made when it was built.
INSTANTIATE_TEST_SUITE_P(
    Fields, LimitsRefusal,
    ::testing::Values(
        LimitsCase{"VelocityTooShort", [](auto& l) { l.max_velocity_rad_s = Vec({1.0, 2.0}); },
                   ErrorCode::InvalidShape, "max_velocity_rad_s length must match num_joints. Expected shape (3,); got (2,).", "max_velocity_rad_s"},
        LimitsCase{"VelocityNaN", [](auto& l) { (*l.max_velocity_rad_s)[1] = kNaN; }, ErrorCode::InvalidArgument,
                   kMagnitudeMessage("max_velocity_rad_s"), "max_velocity_rad_s"},
        LimitsCase{"AccelerationNegative", [](auto& l) { (*l.max_acceleration_rad_s2)[2] = -1.0; },
                   ErrorCode::InvalidArgument, kMagnitudeMessage("max_acceleration_rad_s2"),
                   "max_acceleration_rad_s2"},
        LimitsCase{"JerkInfinite", [](auto& l) { (*l.max_jerk_rad_s3)[0] = kInf; }, ErrorCode::InvalidArgument,
                   kMagnitudeMessage("max_jerk_rad_s3"), "max_jerk_rad_s3"},
        LimitsCase{"JerkTooLong", [](auto& l) { l.max_jerk_rad_s3 = Vec({1.0, 2.0, 3.0, 4.0}); },
                   ErrorCode::InvalidShape, "max_jerk_rad_s3 length must match num_joints. Expected shape (3,); got (4,).", "max_jerk_rad_s3"},
        LimitsCase{"ExtraDurationNegative", [](auto& l) { l.max_extra_duration_fraction = -0.1; },
                   ErrorCode::InvalidArgument, kMagnitudeMessage("max_extra_duration_fraction"),
                   "max_extra_duration_fraction"},
        LimitsCase{"BoundsUpperShort", [](auto& l) { l.position_bounds_rad->second = Vec({1.0}); },
                   ErrorCode::InvalidShape, "position_bounds_rad length must match num_joints. Expected shape (3,); got (1,).",
                   "position_bounds_rad"},
        LimitsCase{"BoundsNaN", [](auto& l) { l.position_bounds_rad->first[0] = kNaN; }, ErrorCode::InvalidArgument,
                   "position_bounds_rad must contain only finite values", "position_bounds_rad"},
        LimitsCase{"BoundsCrossed", [](auto& l) { l.position_bounds_rad->first[1] = 2.5; },
                   ErrorCode::InvalidArgument, "position_bounds_rad lower bounds cannot exceed upper bounds",
                   "position_bounds_rad"},
        LimitsCase{"MaxSearchNaN", [](auto& l) { l.max_search_s = kNaN; }, ErrorCode::InvalidArgument,
                   kMagnitudeMessage("max_search_s"), "max_search_s"},
        LimitsCase{"InitialFractionZero", [](auto& l) { l.initial_duration_fraction = 0.0; },
                   ErrorCode::InvalidArgument, "initial_duration_fraction must be finite and positive",
                   "initial_duration_fraction"},
        LimitsCase{"WindowMarginInfinite", [](auto& l) { l.window_target_margin_s = kInf; },
                   ErrorCode::InvalidArgument, kMagnitudeMessage("window_target_margin_s"), "window_target_margin_s"},
        LimitsCase{"ResolutionZero", [](auto& l) { l.search_resolution_s = 0.0; }, ErrorCode::InvalidArgument,
                   "search_resolution_s must be finite and positive", "search_resolution_s"},
        LimitsCase{"NoAttempts", [](auto& l) { l.max_qp_attempts = 0; }, ErrorCode::InvalidArgument,
                   "max_qp_attempts must be positive", "max_qp_attempts"},
        LimitsCase{"TrackingNegative", [](auto& l) { l.tracking_weight = -1.0; }, ErrorCode::InvalidArgument,
                   kMagnitudeMessage("tracking_weight"), "tracking_weight"},
        LimitsCase{"AccelerationWeightNaN", [](auto& l) { l.acceleration_weight = kNaN; },
                   ErrorCode::InvalidArgument, kMagnitudeMessage("acceleration_weight"), "acceleration_weight"},
        LimitsCase{"JerkWeightNegative", [](auto& l) { l.jerk_weight = -0.01; }, ErrorCode::InvalidArgument,
                   kMagnitudeMessage("jerk_weight"), "jerk_weight"},
        LimitsCase{"ModalHorizonChangedToZero", [](auto& l) { l.modal_config->terminal_horizon_s = 0.0; },
                   ErrorCode::InvalidArgument, "terminal_horizon_s must be finite and positive",
                   "terminal_horizon_s"},
        LimitsCase{"UnknownPolicy", [](auto& l) { l.search_policy = static_cast<ResidualSwitchSearchPolicy>(7); },
                   ErrorCode::InvalidArgument, "search_policy must be a residual switch search policy",
                   "search_policy"}),
    [](const auto& info) { return info.param.name; });

// Magnitudes that are finite and not negative pass, however extreme: the
// conversions downstream clamp what they make of them.
TEST(ResidualSwitchLimits, ExtremeButValidValuesPass) {
  // The vectors have two entries, hence the joint count of 2 in the call. Zero is allowed as a
  // velocity bound, while the search resolution has to stay above zero, which the subnormal still
  // does.
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Vec({kSubnormal, 0.0});
  limits.max_acceleration_rad_s2 = Vec({1e308, kSubnormal});
  limits.window_target_margin_s = 1e308;
  limits.max_search_s = 1e300;
  limits.search_resolution_s = kSubnormal;
  limits.max_qp_attempts = kHuge;
  // An absent modal configuration is valid as well; validation must not read through the empty
  // optional.
  limits.modal_config.reset();
  EXPECT_NO_THROW(ValidateResidualSwitchLimits(limits, 2));
}

// ---------------------------------------------------------------- seconds to samples

struct ConversionCase {
  // The count is duration_s / sample_time_s, rounded as asked and then clamped to 0 … max_samples.
  // For example, 0.31 s at 0.1 s is about 3.1, which UP turns into 4.
  std::string name;
  double duration_s;
  double sample_time_s;
  SampleRounding rounding;
  std::size_t max_samples;
  std::size_t expected;
};

std::ostream& operator<<(std::ostream& os, const ConversionCase& c) { return os << c.name; }

class SecondsToSampleCount : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(SecondsToSampleCount, RoundsAndClampsInDouble) {
  const ConversionCase& c = GetParam();
  // The last argument is only the name used for the duration in an error message, so it has no
  // effect on these results.
  EXPECT_EQ(SecondsToSamples(c.duration_s, c.sample_time_s, c.rounding, c.max_samples, "margin_s"), c.expected);
}

// A period of 0.25 s gives exact halves: 0.625 s is 2.5 samples, which NEAREST takes to 3 and
// NEAREST_EVEN to 2, while 0.875 s is 3.5 and goes to 4. Clamping must come before the conversion
// to an integer, because 1e300 or infinity fits no integer type. One second over a period of
// 5e-324 overflows to infinity and ends at the limit of 12. The value 1e15 is below 2^53, so it
// comes through a double exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondsToSampleCount,
    ::testing::Values(
        ConversionCase{"UpWhole", 0.3, 0.1, SampleRounding::UP, 100, 3},  // 2.9999999999999996 rounds up to 3
        ConversionCase{"UpFraction", 0.31, 0.1, SampleRounding::UP, 100, 4},
        ConversionCase{"NearestHalfAway", 0.625, 0.25, SampleRounding::NEAREST, 100, 3},
        ConversionCase{"NearestBelowHalf", 0.6, 0.25, SampleRounding::NEAREST, 100, 2},
        ConversionCase{"NearestEvenHalfDown", 0.625, 0.25, SampleRounding::NEAREST_EVEN, 100, 2},
        ConversionCase{"NearestEvenHalfUp", 0.875, 0.25, SampleRounding::NEAREST_EVEN, 100, 4},
        ConversionCase{"NearestEvenAboveHalf", 0.65, 0.25, SampleRounding::NEAREST_EVEN, 100, 3},
        ConversionCase{"Zero", 0.0, 0.1, SampleRounding::UP, 100, 0},
        ConversionCase{"NegativeClampsToZero", -5.0, 0.1, SampleRounding::UP, 100, 0},
        ConversionCase{"MinusInfinityClampsToZero", -kInf, 0.1, SampleRounding::NEAREST, 100, 0},
        ConversionCase{"HugeClampsToLimit", 1e300, 0.001, SampleRounding::UP, 100, 100},
        ConversionCase{"InfinityClampsToLimit", kInf, 0.001, SampleRounding::UP, 7, 7},
        ConversionCase{"SubnormalPeriodOverflows", 1.0, 5e-324, SampleRounding::UP, 12, 12},
        ConversionCase{"LargestSizeLimit", 1e300, 1.0, SampleRounding::NEAREST, kHuge, kHuge},
        ConversionCase{"BelowLargestSizeLimit", 1e15, 1.0, SampleRounding::UP, kHuge, 1000000000000000u}),
    [](const auto& info) { return info.param.name; });

TEST(SecondsToSampleCount, RefusesNaNAndABadPeriod) {
  // NaN lies on neither side of the range, so unlike infinity it cannot be clamped and has to be
  // refused. The message carries the caller's name for the value.
  ExpectInvalidArgument([] { SecondsToSamples(kNaN, 0.1, SampleRounding::UP, 10, "max_search_s"); },
                        "max_search_s must not be NaN", "max_search_s");
  // Infinity is accepted as a duration but not as a period: every finite duration divided by it
  // would give 0 samples without any error.
  for (const double period : {0.0, -0.1, kNaN, kInf}) {
    ExpectInvalidArgument([&] { SecondsToSamples(1.0, period, SampleRounding::UP, 10, "max_search_s"); },
                          "sample_time_s must be finite and positive", "sample_time_s");
  }
}

}  // namespace
}  // namespace vantrel::control::shaper
