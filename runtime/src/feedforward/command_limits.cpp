/*
 * Checks sampled joint commands and torques against limits. Velocity, acceleration and jerk are
 * backward differences of order 1 to 3, and that order number also selects the limit, its name and
 * the root used for stretching. Violations are either collected as a list of excesses, turned into
 * a time stretch, or raised as an InvalidArgumentError. Limits that are not set are skipped, and a
 * value exactly on its limit passes.
 */
#include "feedforward/command_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime::feedforward {
namespace {

using native::RowMajorMatrixXd;

// The largest magnitude found and the row where it first occurs; the row becomes a time when an
// excess is reported.
struct Peak {
  double value = 0.0;
  Eigen::Index row = 0;
};

// Starts at row `order` because the difference reaches that many rows back; a command too short
// for it yields a zero peak. The strict comparison keeps the earliest of equal peaks.
Peak PeakOf(const RowMajorMatrixXd& x, Eigen::Index j, int order, double t) {
  Peak peak;
  for (Eigen::Index k = order; k < x.rows(); ++k) {
    const double value = std::abs(Difference(x, k, j, order, t));
    if (value > peak.value) peak = {value, k};
  }
  return peak;
}

// Indexed by order − 1, in the same numbering as LimitOf and FieldOf.
const char* const kQuantities[] = {"velocity", "acceleration", "jerk"};

// Returns a reference into `limits`, which must outlive its use; an unset optional means that this
// order is unlimited.
const std::optional<Eigen::VectorXd>& LimitOf(const shaper::ResidualSwitchLimits& limits, int order) {
  return order == 1 ? limits.max_velocity_rad_s : order == 2 ? limits.max_acceleration_rad_s2 : limits.max_jerk_rad_s3;
}

const char* FieldOf(int order) {
  return order == 1 ? "max_velocity_rad_s" : order == 2 ? "max_acceleration_rad_s2" : "max_jerk_rad_s3";
}

}  // namespace

// Needs k >= order. The differences are nested rather than expanded: for 0, 1, 4, 10 with t = 1
// the last row gives velocity 6, acceleration 6 − 3 = 3 and jerk 3 − (3 − 1) = 1.
double Difference(const RowMajorMatrixXd& x, Eigen::Index k, Eigen::Index j, int order, double t) {
  switch (order) {
    case 1:
      return (x(k, j) - x(k - 1, j)) / t;
    case 2:
      return ((x(k, j) - x(k - 1, j)) - (x(k - 1, j) - x(k - 2, j))) / (t * t);
    default:
      return (((x(k, j) - x(k - 1, j)) - (x(k - 1, j) - x(k - 2, j))) -
              ((x(k - 1, j) - x(k - 2, j)) - (x(k - 2, j) - x(k - 3, j)))) /
             (t * t * t);
  }
}

CommandPeaks MeasurePeaks(const RowMajorMatrixXd& command_rad, double sample_time_s) {
  const Eigen::Index n = command_rad.cols();
  CommandPeaks peaks{Eigen::VectorXd::Zero(n), Eigen::VectorXd::Zero(n), Eigen::VectorXd::Zero(n)};
  for (Eigen::Index j = 0; j < n; ++j) {
    peaks.velocity_rad_s[j] = PeakOf(command_rad, j, 1, sample_time_s).value;
    peaks.acceleration_rad_s2[j] = PeakOf(command_rad, j, 2, sample_time_s).value;
    peaks.jerk_rad_s3[j] = PeakOf(command_rad, j, 3, sample_time_s).value;
  }
  return peaks;
}

// Lists excesses by quantity first and joint second, with positions last. Each entry carries the
// peak, the limit and the time of the peak, counted from row 0, not the time at which the limit
// was first crossed.
std::vector<LimitExcess> FindExcesses(const RowMajorMatrixXd& command_rad, double sample_time_s,
                                      const shaper::ResidualSwitchLimits& limits) {
  std::vector<LimitExcess> excesses;
  for (int order = 1; order <= 3; ++order) {
    const auto& limit = LimitOf(limits, order);
    if (!limit) continue;
    for (Eigen::Index j = 0; j < command_rad.cols(); ++j) {
      const Peak peak = PeakOf(command_rad, j, order, sample_time_s);
      if (peak.value > (*limit)[j]) {
        excesses.push_back({kQuantities[order - 1], j, peak.value, (*limit)[j],
                            static_cast<double>(peak.row) * sample_time_s});
      }
    }
  }
  // The two sides are tested separately, so one joint can add two entries, one below its lower
  // bound and one above its upper bound.
  if (limits.position_bounds_rad) {
    const auto& [lower, upper] = *limits.position_bounds_rad;
    for (Eigen::Index j = 0; j < command_rad.cols(); ++j) {
      Eigen::Index low_row = 0, high_row = 0;
      const double low = command_rad.col(j).minCoeff(&low_row);
      const double high = command_rad.col(j).maxCoeff(&high_row);
      if (low < lower[j]) excesses.push_back({"position", j, low, lower[j], static_cast<double>(low_row) * sample_time_s});
      if (high > upper[j]) {
        excesses.push_back({"position", j, high, upper[j], static_cast<double>(high_row) * sample_time_s});
      }
    }
  }
  return excesses;
}

// Returns the factor by which to lengthen the command's duration, 1 when nothing is exceeded.
// Position bounds play no part, since slowing a path down does not change where it goes.
double StretchForLimits(const RowMajorMatrixXd& command_rad, double sample_time_s,
                        const shaper::ResidualSwitchLimits& limits) {
  double stretch = 1.0;
  for (int order = 1; order <= 3; ++order) {
    const auto& limit = LimitOf(limits, order);
    if (!limit) continue;
    for (Eigen::Index j = 0; j < command_rad.cols(); ++j) {
      const double peak = PeakOf(command_rad, j, order, sample_time_s).value;
      // Stretching time by s divides the derivative of order n by sⁿ, hence the n-th root. An
      // acceleration peak of 8 against a limit of 2 needs 4^(1/2) = 2. The largest need over
      // joints and orders wins. A zero limit would make the stretch infinite.
      if (peak > (*limit)[j]) stretch = std::max(stretch, std::pow(peak / (*limit)[j], 1.0 / order));
    }
  }
  return stretch;
}

// Limits given in the options take precedence; the URDF fills only the position, velocity and
// effort limits left unset. Acceleration and jerk come from the options alone.
DriveLimits EffectiveLimits(const ModelFeedforwardOptions& options, const shaper::ResidualSwitchLimits& urdf,
                            const Eigen::VectorXd& urdf_effort_nm, std::size_t joint_count) {
  DriveLimits drive{options.limits, options.max_effort_nm};
  // Limits are matched to joints by index, so the URDF values are used only when its effort vector
  // has one entry per joint.
  if (!options.urdf_limits || joint_count != static_cast<std::size_t>(urdf_effort_nm.size())) return drive;
  // Creates an empty set for the fills below to write into; what they leave unset stays unlimited.
  if (!drive.limits) drive.limits.emplace();
  if (!drive.limits->position_bounds_rad) drive.limits->position_bounds_rad = urdf.position_bounds_rad;
  if (!drive.limits->max_velocity_rad_s) drive.limits->max_velocity_rad_s = urdf.max_velocity_rad_s;
  if (!drive.effort_nm) drive.effort_nm = urdf_effort_nm;
  return drive;
}

// Reports at most one excess per joint, judged by the torque's magnitude so that both directions
// count. Joints beyond the end of `effort_nm` are not checked.
std::vector<LimitExcess> FindEffortExcesses(const RowMajorMatrixXd& torque_nm, double sample_time_s,
                                            const Eigen::VectorXd& effort_nm) {
  std::vector<LimitExcess> excesses;
  for (Eigen::Index j = 0; j < torque_nm.cols() && j < effort_nm.size(); ++j) {
    // maxCoeff needs at least one row.
    if (torque_nm.rows() == 0) break;
    Eigen::Index row = 0;
    const double peak = torque_nm.col(j).cwiseAbs().maxCoeff(&row);
    if (peak > effort_nm[j]) {
      excesses.push_back({"effort", j, peak, effort_nm[j], static_cast<double>(row) * sample_time_s});
    }
  }
  return excesses;
}

// Always throws. The joint's name joins its index in the message only when `joint_names` reaches
// that far.
void RefuseExcess(const LimitExcess& excess, const std::vector<std::string>& joint_names) {
  const auto j = static_cast<std::size_t>(excess.joint);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%g against %g at %g s", excess.peak, excess.limit, excess.time_s);
  throw native::InvalidArgumentError("the command passes the " + excess.quantity + " limit of joint " +
                                         std::to_string(excess.joint) +
                                         (j < joint_names.size() ? " (" + joint_names[j] + ")" : std::string()) +
                                         ": " + numbers + " (limit_policy 'refuse')",
                                     "limits");
}

// Scans row by row, so the error names the earliest row outside the bounds and, within it, the
// lowest joint index.
void RefuseOutsideJointLimits(const RowMajorMatrixXd& reference_rad,
                              const std::pair<Eigen::VectorXd, Eigen::VectorXd>& bounds_rad,
                              const std::vector<std::string>& joint_names) {
  const auto& [lower, upper] = bounds_rad;
  for (Eigen::Index k = 0; k < reference_rad.rows(); ++k) {
    for (Eigen::Index j = 0; j < reference_rad.cols() && j < lower.size(); ++j) {
      const double q = reference_rad(k, j);
      // Bounds are inclusive. Testing for inside rather than outside makes a NaN position fail as
      // well.
      if (q >= lower[j] && q <= upper[j]) continue;
      const auto name = static_cast<std::size_t>(j) < joint_names.size() ? " (" + joint_names[j] + ")" : std::string();
      char numbers[160];
      std::snprintf(numbers, sizeof numbers, "%g rad, outside its limits [%g, %g] rad", q, lower[j], upper[j]);
      throw native::InvalidArgumentError("reference_rad row " + std::to_string(k) + " puts joint " +
                                             std::to_string(j) + name + " at " + numbers + " (the URDF's)",
                                         "reference_rad");
    }
  }
}

// Catches limits that no command could meet, whatever its timing: a zero derivative limit on a
// joint that has to move, or position bounds that exclude the static command at either end.
void RefuseUnholdableLimits(const shaper::ResidualSwitchLimits& limits, const RowMajorMatrixXd& reference_rad,
                            const Eigen::VectorXd& start_command_rad, const Eigen::VectorXd& end_command_rad) {
  for (int order = 1; order <= 3; ++order) {
    const auto& limit = LimitOf(limits, order);
    if (!limit) continue;
    for (Eigen::Index j = 0; j < reference_rad.cols(); ++j) {
      // A joint whose reference column is constant may keep a zero limit, because it can stay at
      // rest.
      const bool moves = reference_rad.col(j).maxCoeff() != reference_rad.col(j).minCoeff();
      if (moves && (*limit)[j] == 0.0) {
        const std::string field = std::string("limits.") + FieldOf(order);
        throw native::InvalidArgumentError(field + " is 0 on joint " + std::to_string(j) +
                                               ", which the reference moves: no command can hold it",
                                           field);
      }
    }
  }
  if (!limits.position_bounds_rad) return;
  const auto& [lower, upper] = *limits.position_bounds_rad;
  // Iterates over addresses so that the message can tell the first row's command from the last
  // row's by comparing pointers.
  for (const auto* command : {&start_command_rad, &end_command_rad}) {
    for (Eigen::Index j = 0; j < command->size(); ++j) {
      if ((*command)[j] < lower[j] || (*command)[j] > upper[j]) {
        throw native::InvalidArgumentError(
            "limits.position_bounds_rad exclude joint " + std::to_string(j) + "'s static command " +
                std::to_string((*command)[j]) + " rad at the reference's " +
                (command == &start_command_rad ? "first" : "last") + " row: no command can hold them",
            "limits.position_bounds_rad");
      }
    }
  }
}

}  // namespace vantrel::control::runtime::feedforward
