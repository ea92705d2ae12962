/*
 * Checks the two timing rules for sampled trajectories: steps must agree with the first one, and
 * two instants must lie one period apart. The trajectories carry zero positions, so the time
 * vector alone decides the outcome. Cases sit on both sides of the tolerance, near time zero and
 * far from it.
 */
#include "switch_timing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper::detail {
namespace {

using testing::Vec;
using util::timing::JointTrajectory;

JointTrajectory AtTimes(const Eigen::VectorXd& time) {
  return JointTrajectory(Eigen::MatrixXd::Zero(time.size(), 1), std::nullopt, std::nullopt, time);
}

struct PeriodCase {
  // Becomes part of the test name, so it must be unique in the list and hold letters, digits and
  // underscores only.
  std::string name;
  Eigen::VectorXd time;
  bool uniform;
};

class UniformPeriod : public ::testing::TestWithParam<PeriodCase> {};

// The comparison is exact on purpose: the returned period must be the first step itself, not an
// average over all steps.
TEST_P(UniformPeriod, AcceptsStepsWithinTheToleranceOfTheFirst) {
  const JointTrajectory trajectory = AtTimes(GetParam().time);
  if (GetParam().uniform) {
    EXPECT_EQ(UniformSamplePeriod(trajectory, "native_reference"), GetParam().time[1] - GetParam().time[0]);
  } else {
    vantrel::testing::ExpectStdError<std::invalid_argument>(
        [&] { UniformSamplePeriod(trajectory, "native_reference"); },
        "native_reference must be uniformly sampled with at least two samples");
  }
}

// In late_step_off the first three steps are 0.5 and the last is 0.7, so checking the first steps
// alone would miss it. In far_from_zero the rounding of times near 1e4 is about 2e-12, far below
// the tolerance.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniformPeriod,
    ::testing::Values(PeriodCase{"one_sample", Vec({0.0}), false},
                      PeriodCase{"two_samples_any_step", Vec({0.0, 0.37}), true},
                      // tolerance 1e-5·0.01 + 1e-8 = 1.1e-7
                      PeriodCase{"step_off_by_a_tenth_micro", Vec({0.0, 0.01, 0.02 + 1e-7}), true},
                      PeriodCase{"step_off_by_two_tenths_micro", Vec({0.0, 0.01, 0.02 + 2e-7}), false},
                      PeriodCase{"late_step_off", Vec({5.0, 5.5, 6.0, 6.5, 7.2}), false},
                      PeriodCase{"far_from_zero", Vec({1e4, 1e4 + 0.001, 1e4 + 0.002, 1e4 + 0.003}), true}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

// The caller's label must head the message, so that a request holding several trajectories shows
// which one is at fault.
TEST(UniformPeriod, NamesTheTrajectoryInTheMessage) {
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [] { UniformSamplePeriod(AtTimes(Vec({1.0})), "fixed_tail"); },
      "fixed_tail must be uniformly sampled with at least two samples");
}

// An offset of 5e-9 passes at each of the three times, while equal instants and a gap of two
// periods fail.
TEST(OnePeriodApart, ToleranceFollowsThePeriodNotTheTime) {
  const double dt = 0.001;
  for (double t : {0.0, 1.0, 1e4}) {
    EXPECT_TRUE(OnePeriodApart(t, t + dt, dt)) << t;
    EXPECT_TRUE(OnePeriodApart(t, t + dt + 5e-9, dt)) << t;
    EXPECT_FALSE(OnePeriodApart(t, t + 2.0 * dt, dt)) << t;
    EXPECT_FALSE(OnePeriodApart(t, t, dt)) << t;
  }
  // Far from zero a tolerance scaled with |t| (1e-5·1e4 = 0.1 s) would take
  // a start 25 samples late for one sample later.
  EXPECT_FALSE(OnePeriodApart(1e4, 1e4 + 26.0 * dt, dt));
}

}  // namespace
}  // namespace vantrel::control::shaper::detail
