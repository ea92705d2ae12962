#pragma once

#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::detail {

/// How far two sample periods, or a sample time and where one period puts
/// it, may disagree: 1e-5 of the period plus 1e-8 s for rounding.
///
/// Always relative to the period, never to the time value: a tolerance that
/// grew with |t| would, at t = 1e4 s, accept a history tens of samples off
/// and start the cascade from the wrong state.
double PeriodTolerance(double period_s);

/// The sample period of `trajectory`: time[1] − time[0], every later step
/// matching it within PeriodTolerance.
/// @throws std::invalid_argument "<name> must be uniformly sampled with at
///   least two samples".
double UniformSamplePeriod(const util::timing::JointTrajectory& trajectory, const char* name);

/// Whether `later_s` lies one period `period_s` after `earlier_s`.
bool OnePeriodApart(double earlier_s, double later_s, double period_s);

/// H = max(1, ceil(horizon_s / period_s)): the samples of the settling
/// window after the last command.
/// @throws std::invalid_argument "terminal_horizon_s is too long for the
///   native sample period" when H would not fit a 32-bit sparse index.
Eigen::Index TerminalSampleCount(double horizon_s, double period_s);

}  // namespace vantrel::control::shaper::detail
