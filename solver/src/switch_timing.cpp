/*
 * Checks sample spacing against one shared tolerance and turns a settling time into a whole number
 * of samples.
 */
#include "switch_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vantrel::control::shaper::detail {

// A 4 ms period allows 4e-8 + 1e-8 = 5e-8 s; the absolute value keeps the bound positive for a
// negative period.
double PeriodTolerance(double period_s) { return 1e-5 * std::abs(period_s) + 1e-8; }

double UniformSamplePeriod(const util::timing::JointTrajectory& trajectory, const char* name) {
  const Eigen::VectorXd& time = trajectory.time;
  if (trajectory.sample_count() < 2) {
    throw std::invalid_argument(std::string(name) + " must be uniformly sampled with at least two samples");
  }
  const double period_s = time[1] - time[0];
  const double tolerance = PeriodTolerance(period_s);
  for (Eigen::Index i = 2; i < time.size(); ++i) {
    // Written so that a NaN step passes, as the record's own checks refuse it.
    if (std::abs((time[i] - time[i - 1]) - period_s) > tolerance) {
      throw std::invalid_argument(std::string(name) + " must be uniformly sampled with at least two samples");
    }
  }
  return period_s;
}

bool OnePeriodApart(double earlier_s, double later_s, double period_s) {
  return std::abs(earlier_s + period_s - later_s) <= PeriodTolerance(period_s);
}

Eigen::Index TerminalSampleCount(double horizon_s, double period_s) {
  // A 10 ms horizon at 4 ms is 2.5 periods and gives 3 samples; a zero horizon still gives 1.
  const double samples = std::max(1.0, std::ceil(horizon_s / period_s));
  // Tested while still a double, because converting an out-of-range double to an integer is
  // undefined.
  if (!(samples < static_cast<double>(std::numeric_limits<int>::max()))) {
    throw std::invalid_argument("terminal_horizon_s is too long for the native sample period");
  }
  return static_cast<Eigen::Index>(samples);
}

}  // namespace vantrel::control::shaper::detail
