#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime {

/// Shaped rows of a shared-axis session: one row per sample, one column per
/// axis, and the delay in use when each row was shaped.
struct SharedAxisShapingResult {
  native::RowMajorMatrixXd positions;
  native::RowMajorMatrixXd velocities;     ///< per second
  native::RowMajorMatrixXd accelerations;  ///< per second squared
  SampleCountVector delay_samples;
};

/// Shapes the commands of several axes with one ZVD impulse that all axes
/// share, row by row, with modes that may change per row.
///
/// Per axis the result is exactly that of an ImpulseShaper given the same
/// inputs and modes: the same seeding, impulse cache, history rules, tail and
/// derivative rule (velocity the backward difference, acceleration the second
/// difference (P0 − 2·P1 + P2)/T²), the same sums over the non-zero taps.
/// One impulse build serves every axis of a row, and the input history keeps
/// its rows in time order with room to push, so pushing a row copies only
/// that row.
///
/// The impulse timing is that of ImpulseShaper, with the shared modes of
/// each row: under `ACCRUED_PHASE` the phase of shared mode row m accrues
/// over the modes row m had at every sample behind the newest one, whatever
/// axis they came from.
///
/// Not thread-safe: one thread at a time. Movable, not copyable; a moved-from
/// session may only be destroyed or assigned to.
class SharedAxisShaperSession {
 public:
  /// @param axis_count number of command columns, ≥ 1.
  /// @param sample_time_s period T in seconds.
  /// @param max_delay_samples fixed ring capacity: the largest accepted delay
  ///   in samples; unset lets the ring grow (it never shrinks).
  /// @param impulse_timing where the impulses of each mode sit.
  /// @throws native::InvalidArgumentError, tested in this order: "axis_count
  ///   must be positive" (field "axis_count"), "Sampling time must be
  ///   positive" (field "sample_time_s", also for non-finite T),
  ///   "max_delay_samples must be non-negative" (field "max_delay_samples"),
  ///   "axis_count and max_delay_samples are too large to hold the
  ///   history" (field "max_delay_samples") when the ring could not be
  ///   addressed, and "impulse_timing must be 'instantaneous' or
  ///   'accrued_phase'" (field "impulse_timing").
  SharedAxisShaperSession(std::int64_t axis_count, double sample_time_s,
                          std::optional<std::int64_t> max_delay_samples = std::nullopt,
                          ImpulseTiming impulse_timing = ImpulseTiming::INSTANTANEOUS);
  ~SharedAxisShaperSession();
  SharedAxisShaperSession(SharedAxisShaperSession&&) noexcept;
  SharedAxisShaperSession& operator=(SharedAxisShaperSession&&) noexcept;
  SharedAxisShaperSession(const SharedAxisShaperSession&) = delete;
  SharedAxisShaperSession& operator=(const SharedAxisShaperSession&) = delete;

  /// Shapes every row of `command` (rows = samples, columns = axes),
  /// continuing from the current state, with `shared_modal_parameters_by_sample[i]`
  /// the modes of row i. Command values are not checked: a non-finite value
  /// reaches only its own axis.
  /// @throws native::InvalidShapeError "command axis count must match
  ///   axis_count" (field "command"); native::InvalidArgumentError "shared
  ///   modal parameter count must match command samples" (field
  ///   "shared_modal_parameters_by_sample"); both before anything changes.
  ///   Per row: the errors of BuildZvdImpulse under the name "params_array",
  ///   and "computed ZVD delay exceeds fixed shaper history capacity" (field
  ///   "shared_modal_parameters_by_sample"). A failing row leaves the state
  ///   the rows before it reached; a capacity failure keeps the cache.
  SharedAxisShapingResult ShapeTrajectory(const Eigen::Ref<const native::RowMajorMatrixXd>& command,
                                          const std::vector<ModalParameterMatrix>& shared_modal_parameters_by_sample);

  /// `ShapeTrajectory` with the same modes for every row: the result, the
  /// state and the diagnostics are those of a list of `command.rows()`
  /// copies of `shared_modal_parameters`, without making the copies.
  /// @throws as `ShapeTrajectory`, less the count check.
  SharedAxisShapingResult ShapeTrajectoryWithFixedModes(const Eigen::Ref<const native::RowMajorMatrixXd>& command,
                                                        const ModalParameterMatrix& shared_modal_parameters);

  /// Flushes the tail: feeds the newest row again `sample_count` times
  /// (default: the delay in use). Zero rows when not seeded, when the delay
  /// is 0 or when the count is 0. Shaping may continue afterwards. Under
  /// `ACCRUED_PHASE` the tail rows are shaped as rows of the newest modes,
  /// and the default count runs on until the newest row's taps reach only
  /// the held row (see `ImpulseShaper::Finalize`).
  /// @throws native::InvalidArgumentError "sample_count must be
  ///   non-negative" (field "sample_count"), before anything changes.
  SharedAxisShapingResult Finalize(std::optional<std::int64_t> sample_count = std::nullopt);

  /// One tail row per matrix of `tail_modes`: the newest row fed again and
  /// shaped as a row of that matrix's modes, under either timing. Counted
  /// as tail samples. Zero rows when not seeded.
  /// @throws the per-row errors of `ShapeTrajectory`; the rows before the
  ///   failing one have been fed.
  SharedAxisShapingResult FinalizeWithModes(const std::vector<ModalParameterMatrix>& tail_modes);

  /// Back to the state after construction (the accrued phase included); the
  /// impulse cache, the ring's allocation and the diagnostics are kept.
  void ResetState();

  std::int64_t axis_count() const;
  ImpulseTiming impulse_timing() const;
  /// The delay in use, repeated for every axis.
  SampleCountVector delay_samples_by_axis() const;
  /// The newest input row once seeded; empty before.
  Eigen::VectorXd held_inputs() const;
  /// Counts are per axis: a shaped row adds axis_count to shaped_samples.
  ImpulseShaperDiagnostics diagnostics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::runtime
