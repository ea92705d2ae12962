#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/residual_switch_request.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::detail {

/// What a switch search predicts of the vibration an output leaves once it
/// rests, and what it holds a candidate's output to: every modelled axis's
/// cascade (the modal switch's own model) started at rest, driven by the
/// whole output sample by sample with the modes of the pose each sample
/// passes, and watched over the hold of the modal horizon.
///
/// The modes of a sample come from the request's schedules: the raw
/// command's before the switch, the target branch's (the shaped branch
/// advanced and blended as the output takes it) after the attach sample,
/// and over the segment, whose poses neither branch passes at the same
/// sample, those of the nearest pose either branch passes. Without
/// schedules every sample has the axis's modes.
///
/// Built once per search and read by every candidate evaluation, from any
/// thread.
struct SwitchVibrationModel {
  /// Per modelled axis (an axis whose modes a cascade takes), [rows, 2m]
  /// (ωn, ζ) pairs: one row per raw sample, or a single row for every
  /// sample.
  std::map<std::size_t, native::RowMajorMatrixXd> raw_schedules;
  /// Per modelled axis, the target branch's modes at every raw sample, or a
  /// single row.
  std::map<std::size_t, native::RowMajorMatrixXd> target_schedules;
  /// The poses the two schedules belong to, one row per raw sample (empty
  /// without schedules).
  native::RowMajorMatrixXd raw_positions;
  native::RowMajorMatrixXd target_positions;
  double sample_time_s = 0.0;
  Eigen::Index hold_samples = 1;
  /// The largest |residual| plain shaping of the same command leaves, per
  /// modelled axis.
  std::map<std::size_t, double> plain_shaping_peak_rad;
  /// max_residual_ratio_to_plain_shaping of the request.
  double ratio_to_plain_shaping = 2.0;

  /// Where the modes of each row of a segment's `positions` come from: the
  /// nearest pose of the raw (false) or the target (true) branch, and its
  /// sample. Empty without schedules.
  using PoseSources = std::vector<std::pair<bool, Eigen::Index>>;
  PoseSources LocatePoses(const native::RowMajorMatrixXd& positions, std::size_t first_sample) const;

  /// The modes of the output rows 0 … `output_stop` − 1 of a switch from
  /// `switch_start` to `attach` whose segment rows take theirs from
  /// `segment` (LocatePoses), preceded by `held` rows of the first raw
  /// sample's modes; without schedules every row holds the axis's modes.
  native::RowMajorMatrixXd OutputSchedule(std::size_t axis, std::size_t held, std::size_t switch_start,
                                          std::size_t attach, std::size_t output_stop,
                                          const PoseSources& segment) const;
  /// The largest |residual| each modelled axis is left with by `output`, the
  /// whole output of a switch from `switch_start` to `attach`.
  std::map<std::size_t, double> PredictPeaks(const util::timing::JointTrajectory& output, std::size_t switch_start,
                                             std::size_t attach) const;
  /// Plain shaping's peak on `axis`, at least 1e-6 rad (below it neither
  /// output vibrates visibly, and the two are not told apart).
  double PlainPeakRad(std::size_t axis) const;
  /// The largest residual accepted on `axis`: the ratio times
  /// `PlainPeakRad`; +∞ for an infinite ratio.
  double AcceptedPeakRad(std::size_t axis) const;
  /// Why `peaks` are not acceptable: the first axis whose peak exceeds its
  /// `AcceptedPeakRad`, with both figures; nothing when none does.
  std::optional<std::string> RatioRejection(const std::map<std::size_t, double>& peaks) const;
  /// How far `peaks` lie from acceptance: the largest peak / `AcceptedPeakRad`
  /// over the axes (above 1 when refused; 0 for an infinite ratio).
  double WorstExcess(const std::map<std::size_t, double>& peaks) const;

  /// What the raw command before its final move leaves by itself over the
  /// hold of every output (its last `hold_samples` samples): per modelled
  /// axis, the largest |residual| of an output that follows `raw_positions`
  /// up to `lead_in_end` and rests at that sample's pose up to
  /// `output_stop`, each row with the modes of the raw pose it holds.
  /// Requires 0 < `lead_in_end` < `output_stop` <= raw rows.
  std::map<std::size_t, double> LeadInHoldPeaks(const native::RowMajorMatrixXd& raw_positions,
                                                std::size_t lead_in_end, std::size_t output_stop) const;
};

/// Whether a cascade takes `modes`: one to `MAX_SERIES_CASCADE_MODES` finite
/// (ωn > 0, 0 < ζ < 1) rows.
bool ModelledModes(const native::RowMajorMatrixXd& modes);

/// The model of `request`'s search; nothing when it models no axis. The
/// plain shaping it compares with is what a trajectory gives without the
/// aligned tail: every row the shaped branch blended with the raw command
/// by `shaping_weight`, the two index-aligned and each held at its last
/// row past its end. Without `follow_schedules`, or without schedules in the
/// request, every sample has the axis's modes.
/// @throws the errors of sampling the shaped branch.
std::optional<SwitchVibrationModel> BuildSwitchVibrationModel(const ResidualSwitchRequest& request,
                                                              double shaping_weight, double sample_time_s,
                                                              bool follow_schedules = true);

}  // namespace vantrel::control::shaper::detail
