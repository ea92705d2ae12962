/*
 * Predicts how much each axis still vibrates under a candidate switch and judges it against plain
 * shaping of the same command. Building the model gathers a raw and a target table of modes per
 * modelled axis and then the plain-shaping peaks, which the acceptance limits are scaled from. A
 * candidate's output is turned into one command and one mode schedule per axis; the modal
 * predictor returns residuals, which are reduced to peaks and compared with those limits. When
 * modes vary along the motion, each segment row takes them from the nearest pose on the raw or
 * target branch; otherwise one row per axis serves throughout.
 */
#include "switch_vibration_model.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "switch_output.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/modal_rest_residual.h"
#include "vantrel/control/shaper/seconds_to_samples.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// Below this neither output vibrates visibly (a micrometre at a metre's
// reach), and the model does not tell two such residuals apart.
constexpr double kResidualFloorRad = 1e-6;
// How far past the nearest pose found so far a segment's pose is looked for
// along a branch, samples: farther than the branch's one-sample steps wander.
constexpr Eigen::Index kPoseLookahead = 64;

// Holds a table at its last row for indices past its end; the table must have at least one row, or
// the result is −1.
Eigen::Index Clamped(std::size_t row, Eigen::Index rows) {
  return std::min(static_cast<Eigen::Index>(row), rows - 1);
}

// [m, 2] modes as the one schedule row [ωn₁, ζ₁, …].
RowMajorMatrixXd ConstantSchedule(const RowMajorMatrixXd& modes) {
  // Modes [30, 0.05] and [80, 0.1] become the single row [30, 0.05, 80, 0.1]. A schedule of one
  // row stands for modes that stay constant, which `OutputSchedule` and `LeadInHoldPeaks` test
  // for.
  RowMajorMatrixXd row(1, modes.size());
  for (Eigen::Index mode = 0; mode < modes.rows(); ++mode) row.block(0, 2 * mode, 1, 2) = modes.row(mode);
  return row;
}

// The shaped schedule's modes at `time_s`, linear in time between its rows
// (held past the last).
Eigen::RowVectorXd ShapedModesAt(const RowMajorMatrixXd& schedule, const Eigen::VectorXd& shaped_time, double time_s,
                                 Eigen::Index& cursor) {
  // The cursor only moves forward and is kept by the caller between calls, so successive times
  // must not decrease. Limiting it to the shorter of schedule and time stamps keeps both lookups
  // in range.
  const Eigen::Index last = std::min(schedule.rows(), shaped_time.size()) - 1;
  while (cursor < last && shaped_time[cursor + 1] <= time_s) ++cursor;
  if (cursor >= last || time_s <= shaped_time[cursor]) return schedule.row(cursor);
  // The loop and the return above leave `time_s` strictly between two stamps, so the divisor is
  // positive. Stamps 0.010 and 0.012 with a time of 0.0105 give 0.25: three quarters of the
  // earlier row and one quarter of the later.
  const double fraction = (time_s - shaped_time[cursor]) / (shaped_time[cursor + 1] - shaped_time[cursor]);
  return (1.0 - fraction) * schedule.row(cursor) + fraction * schedule.row(cursor + 1);
}

RowMajorMatrixXd TargetSchedule(const ResidualSwitchRequest& request, std::size_t axis, double weight) {
  const RowMajorMatrixXd& raw = request.raw_modes_schedule_by_axis[axis];
  const RowMajorMatrixXd& shaped = request.shaped_modes_schedule_by_axis[axis];
  const Eigen::VectorXd& raw_time = request.raw_trajectory.time;
  const Eigen::VectorXd& shaped_time = request.shaped_trajectory.time;
  RowMajorMatrixXd target(raw.rows(), raw.cols());
  Eigen::Index cursor = 0;
  for (Eigen::Index k = 0; k < raw.rows(); ++k) {
    // Same time mapping as `TargetPositions`, so row k of the target modes and row k of the target
    // poses describe the same point of the branch.
    const double time_s = std::min(raw_time[k] + request.advance_s, shaped_time[shaped_time.size() - 1]);
    target.row(k) = weight * ShapedModesAt(shaped, shaped_time, time_s, cursor) + (1.0 - weight) * raw.row(k);
  }
  return target;
}

// The target branch's poses at every raw sample: the shaped branch advanced
// and blended with the raw command, as the output takes it after the
// attach sample.
RowMajorMatrixXd TargetPositions(const ResidualSwitchRequest& request, double weight) {
  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  const double shaped_end_s = shaped.time[shaped.time.size() - 1];
  const Eigen::VectorXd queries = (raw.time.array() + request.advance_s).cwiseMin(shaped_end_s);
  return weight * SampleShapedBranch(shaped, queries).positions + (1.0 - weight) * raw.positions;
}

// The sample of `table` nearest `pose` from `cursor` on, following the
// branch forward (equal distances move on, so a rest is crossed).
Eigen::Index NearestAhead(const RowMajorMatrixXd& table, Eigen::Index cursor, const Eigen::RowVectorXd& pose) {
  Eigen::Index found = cursor;
  double best = (table.row(cursor) - pose).squaredNorm();
  // The window is counted from the best row so far, not from the start, so it slides on while
  // closer rows keep turning up. From cursor 100 the search reaches row 164; a closer pose at 150
  // extends it to 214.
  for (Eigen::Index k = cursor + 1; k < table.rows() && k <= found + kPoseLookahead; ++k) {
    const double distance = (table.row(k) - pose).squaredNorm();
    if (distance <= best) {
      best = distance;
      found = k;
    }
  }
  return found;
}

// The largest residual of each modelled axis, in the model's axis order,
// over the last `watched` samples of its prediction (all when 0).
std::map<std::size_t, double> PeaksByAxis(const SwitchVibrationModel& model,
                                          const std::vector<Eigen::VectorXd>& residuals, Eigen::Index watched) {
  std::map<std::size_t, double> peaks;
  // The residuals carry no axis of their own: they are matched by position, so commands must have
  // been built by walking `raw_schedules` in its map order, as the callers here do.
  auto residual = residuals.begin();
  for (const auto& entry : model.raw_schedules) {
    const Eigen::VectorXd& values = *residual++;
    peaks[entry.first] = values.tail(watched > 0 ? watched : values.size()).cwiseAbs().maxCoeff();
  }
  return peaks;
}

// Plain shaping of the request's command: the shaped branch blended with
// the raw command row by row, each held at its last row past its end.
std::map<std::size_t, double> PlainShapingPeaks(const ResidualSwitchRequest& request, double weight,
                                                const SwitchVibrationModel& model) {
  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  const Eigen::Index rows = std::max(raw.sample_count(), shaped.sample_count());
  // The pose tables are filled only for a model that follows schedules, so their being empty marks
  // constant modes.
  const bool scheduled = model.raw_positions.rows() > 0;
  std::vector<RowMajorMatrixXd> schedules;
  std::vector<Eigen::VectorXd> commands;
  for (const auto& [axis, raw_schedule] : model.raw_schedules) {
    const auto joint = static_cast<Eigen::Index>(axis);
    Eigen::VectorXd& command = commands.emplace_back(rows);
    RowMajorMatrixXd& schedule = schedules.emplace_back(raw_schedule);
    // Resizing drops the copied values, and the loop below writes every row anew. With constant
    // modes the copied single row is kept as it is.
    if (scheduled) schedule.resize(rows, schedule.cols());
    for (Eigen::Index j = 0; j < rows; ++j) {
      // With 100 raw and 130 shaped samples the command has 130 rows, and row 120 blends shaped
      // row 120 with raw row 99.
      const Eigen::Index r = Clamped(static_cast<std::size_t>(j), raw.sample_count());
      const Eigen::Index s = Clamped(static_cast<std::size_t>(j), shaped.sample_count());
      command[j] = weight * shaped.positions(s, joint) + (1.0 - weight) * raw.positions(r, joint);
      if (scheduled) {
        const RowMajorMatrixXd& raw_modes = request.raw_modes_schedule_by_axis[axis];
        const RowMajorMatrixXd& shaped_modes = request.shaped_modes_schedule_by_axis[axis];
        schedule.row(j) = weight * shaped_modes.row(Clamped(static_cast<std::size_t>(j), shaped_modes.rows())) +
                          (1.0 - weight) * raw_modes.row(Clamped(static_cast<std::size_t>(j), raw_modes.rows()));
      }
    }
  }
  return PeaksByAxis(model, PredictModalRestResiduals(schedules, commands, model.sample_time_s, model.hold_samples),
                     0);
}

}  // namespace

SwitchVibrationModel::PoseSources SwitchVibrationModel::LocatePoses(const RowMajorMatrixXd& positions,
                                                                    std::size_t first_sample) const {
  PoseSources sources;
  if (raw_positions.rows() == 0) return sources;
  sources.reserve(static_cast<std::size_t>(positions.rows()));
  // Both searches start at the switch's own sample, since a segment leaves the raw command there.
  // The target table has one row per raw sample, so the same start index is valid in it.
  Eigen::Index raw_cursor = Clamped(first_sample, raw_positions.rows());
  Eigen::Index target_cursor = raw_cursor;
  for (Eigen::Index row = 0; row < positions.rows(); ++row) {
    const Eigen::RowVectorXd pose = positions.row(row);
    // Each branch keeps its own cursor, which never moves back, so successive segment rows read
    // modes in the order of motion even where a path crosses itself.
    raw_cursor = NearestAhead(raw_positions, raw_cursor, pose);
    target_cursor = NearestAhead(target_positions, target_cursor, pose);
    // The target must be strictly nearer; on a tie the modes come from the raw branch.
    const bool target = (target_positions.row(target_cursor) - pose).squaredNorm() <
                        (raw_positions.row(raw_cursor) - pose).squaredNorm();
    sources.emplace_back(target, target ? target_cursor : raw_cursor);
  }
  return sources;
}

RowMajorMatrixXd SwitchVibrationModel::OutputSchedule(std::size_t axis, std::size_t held, std::size_t switch_start,
                                                      std::size_t attach, std::size_t output_stop,
                                                      const PoseSources& segment) const {
  const RowMajorMatrixXd& raw = raw_schedules.at(axis);
  const RowMajorMatrixXd& target = target_schedules.at(axis);
  RowMajorMatrixXd schedule(static_cast<Eigen::Index>(held + output_stop), raw.cols());
  // Returns before `segment` is read, because `LocatePoses` gives an empty list for a model with
  // constant modes.
  if (raw.rows() == 1) {
    schedule.rowwise() = raw.row(0);
    return schedule;
  }
  Eigen::Index row = 0;
  // The first `held` rows stand for a rest at the first raw pose ahead of the output. With `held`
  // 3, switch start 4, attach 6 and stop 10 there are 13 rows: 0–2 held, 3–6 raw, 7–9 from the
  // segment's sources and 10–12 target.
  for (std::size_t i = 0; i < held; ++i) schedule.row(row++) = raw.row(0);
  for (std::size_t k = 0; k < output_stop; ++k) {
    if (k < switch_start) {
      schedule.row(row++) = raw.row(Clamped(k, raw.rows()));
    } else if (k <= attach) {
      const auto& [from_target, sample] = segment[k - switch_start];
      schedule.row(row++) = from_target ? target.row(sample) : raw.row(sample);
    } else {
      schedule.row(row++) = target.row(Clamped(k, target.rows()));
    }
  }
  return schedule;
}

std::map<std::size_t, double> SwitchVibrationModel::PredictPeaks(const JointTrajectory& output,
                                                                 std::size_t switch_start, std::size_t attach) const {
  const auto first = static_cast<Eigen::Index>(switch_start);
  // Poses are located once for all axes, because the nearest row is judged on the whole joint
  // vector. The range includes the attach sample, which `OutputSchedule` also reads from this
  // list.
  const PoseSources segment =
      LocatePoses(output.positions.middleRows(first, static_cast<Eigen::Index>(attach) + 1 - first), switch_start);
  const auto rows = static_cast<std::size_t>(output.sample_count());
  std::vector<RowMajorMatrixXd> schedules;
  std::vector<Eigen::VectorXd> commands;
  for (const auto& entry : raw_schedules) {
    schedules.push_back(OutputSchedule(entry.first, 0, switch_start, attach, rows, segment));
    commands.emplace_back(output.positions.col(static_cast<Eigen::Index>(entry.first)));
  }
  return PeaksByAxis(*this, PredictModalRestResiduals(schedules, commands, sample_time_s, hold_samples), 0);
}

// The floor keeps a nearly still plain shaping from setting an unreachable limit and keeps the
// divisor in `WorstExcess` from vanishing. A plain peak of 2e-7 rad counts as 1e-6, so a ratio of
// 1.1 accepts up to 1.1e-6 rad.
double SwitchVibrationModel::PlainPeakRad(std::size_t axis) const {
  return std::max(plain_shaping_peak_rad.at(axis), kResidualFloorRad);
}

double SwitchVibrationModel::AcceptedPeakRad(std::size_t axis) const {
  return ratio_to_plain_shaping * PlainPeakRad(axis);
}

std::optional<std::string> SwitchVibrationModel::RatioRejection(const std::map<std::size_t, double>& peaks) const {
  for (const auto& [axis, peak] : peaks) {
    const double plain = plain_shaping_peak_rad.at(axis);
    // Written as a pass test, so a NaN peak fails it and is rejected. The first axis over its
    // limit, in ascending order, gives the message, which quotes the plain peak without the floor.
    if (peak <= AcceptedPeakRad(axis)) continue;
    char text[160];
    std::snprintf(text, sizeof(text), "axis %zu leaves %.3g rad against plain shaping's %.3g rad (ratio %.3g)",
                  axis, peak, plain, ratio_to_plain_shaping);
    return std::string(text);
  }
  return std::nullopt;
}

double SwitchVibrationModel::WorstExcess(const std::map<std::size_t, double>& peaks) const {
  double worst = 0.0;
  // A value above 1 means some axis exceeds its limit: a peak of 2.2e-3 rad against an accepted
  // 1.1e-3 gives 2. Without peaks the result is 0.
  for (const auto& [axis, peak] : peaks) worst = std::max(worst, peak / AcceptedPeakRad(axis));
  return worst;
}

std::map<std::size_t, double> SwitchVibrationModel::LeadInHoldPeaks(const RowMajorMatrixXd& raw_positions,
                                                                  std::size_t lead_in_end,
                                                                  std::size_t output_stop) const {
  const auto rows = static_cast<Eigen::Index>(output_stop);
  const auto held = static_cast<Eigen::Index>(lead_in_end);
  std::vector<RowMajorMatrixXd> schedules;
  std::vector<Eigen::VectorXd> commands;
  for (const auto& [axis, raw_schedule] : raw_schedules) {
    Eigen::VectorXd& command = commands.emplace_back(rows);
    // The command follows the raw one for `lead_in_end` samples and then stands at raw sample
    // `lead_in_end`, which must therefore exist and not lie past `output_stop`. The positions come
    // from the parameter, which hides the member of the same name; the member is empty when modes
    // are constant.
    command.head(held) = raw_positions.col(static_cast<Eigen::Index>(axis)).head(held);
    command.tail(rows - held).setConstant(raw_positions(held, static_cast<Eigen::Index>(axis)));
    RowMajorMatrixXd& schedule = schedules.emplace_back(raw_schedule);
    if (raw_schedule.rows() > 1) {
      schedule.resize(rows, raw_schedule.cols());
      schedule.topRows(held) = raw_schedule.topRows(held);
      schedule.bottomRows(rows - held).rowwise() = raw_schedule.row(held);
    }
  }
  // Only the last `hold_samples` of the prediction count here, unlike in `PredictPeaks`, so
  // vibration during the lead-in's own motion does not enter the verdict.
  return PeaksByAxis(*this, PredictModalRestResiduals(schedules, commands, sample_time_s, hold_samples),
                     hold_samples);
}

bool ModelledModes(const RowMajorMatrixXd& modes) {
  if (modes.cols() != 2 || modes.rows() < 1 || modes.rows() > MAX_SERIES_CASCADE_MODES || !modes.allFinite()) {
    return false;
  }
  // Both bounds on the second column are strict, so 0 and 1 themselves are refused; NaN and
  // infinity have already failed above.
  return (modes.col(0).array() > 0.0).all() && (modes.col(1).array() > 0.0).all() &&
         (modes.col(1).array() < 1.0).all();
}

std::optional<SwitchVibrationModel> BuildSwitchVibrationModel(const ResidualSwitchRequest& request,
                                                              double shaping_weight, double sample_time_s,
                                                              bool follow_schedules) {
  SwitchVibrationModel model;
  model.sample_time_s = sample_time_s;
  model.ratio_to_plain_shaping = request.max_residual_ratio_to_plain_shaping;
  const double horizon_s = request.modal_config ? request.modal_config->terminal_horizon_s
                                                : ResidualSwitchModalConfig().terminal_horizon_s;
  // Rounding up keeps the hold from being shorter than the horizon: 0.5 s at 0.008 s per sample is
  // 62.5 and becomes 63. At least one sample is kept, since a `hold_samples` of 0 would make
  // `PeaksByAxis` watch the whole prediction.
  model.hold_samples = static_cast<Eigen::Index>(std::max<std::size_t>(
      1, SecondsToSamples(horizon_s, sample_time_s, SampleRounding::UP,
                          static_cast<std::size_t>(std::numeric_limits<int>::max()), "terminal_horizon_s")));
  const bool scheduled = follow_schedules && !request.raw_modes_schedule_by_axis.empty();
  for (std::size_t axis = 0; axis < request.modal_params_by_axis.size(); ++axis) {
    // An axis whose modes no cascade takes is modelled by no candidate
    // either: its modal-aware solves fail on them.
    if (!ModelledModes(request.modal_params_by_axis[axis])) continue;
    if (scheduled) {
      // The pose tables are shared by all axes, so the first modelled axis fills them and later
      // ones find them present.
      if (model.raw_positions.rows() == 0) {
        model.raw_positions = request.raw_trajectory.positions;
        model.target_positions = TargetPositions(request, shaping_weight);
      }
      model.raw_schedules.emplace(axis, request.raw_modes_schedule_by_axis[axis]);
      model.target_schedules.emplace(axis, TargetSchedule(request, axis, shaping_weight));
    } else {
      model.raw_schedules.emplace(axis, ConstantSchedule(request.modal_params_by_axis[axis]));
      // With constant modes the target schedule equals the raw one, so it does not matter which
      // branch a row is taken from.
      model.target_schedules.emplace(axis, model.raw_schedules.at(axis));
    }
  }
  if (model.raw_schedules.empty()) return std::nullopt;
  // Comes last because it reads the schedules, the pose tables, the sample time and the hold
  // length set above.
  model.plain_shaping_peak_rad = PlainShapingPeaks(request, shaping_weight, model);
  return model;
}

}  // namespace vantrel::control::shaper::detail
