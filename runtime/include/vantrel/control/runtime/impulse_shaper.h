#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/tap_schedule_smoothing.h"
#include "vantrel/control/runtime/zvd_impulse.h"

namespace vantrel::control::runtime {

/// One shaped sample: position and its finite-difference derivatives.
struct ShapedSample {
  double position = 0.0;
  double velocity = 0.0;      ///< per second
  double acceleration = 0.0;  ///< per second squared
};

/// A shaped signal, one entry per input sample.
struct ShapedSignal {
  Eigen::VectorXd positions;
  Eigen::VectorXd velocities;
  Eigen::VectorXd accelerations;
};

/// Version of the ImpulseShaper contract (behaviour of shaping, tails and
/// diagnostics); 1.
std::int32_t ImpulseShaperContractVersion();

/// Shapes one scalar command, sample by sample, with ZVD impulses whose modes
/// may change from sample to sample.
///
/// Each sample is pushed into an input history and convolved with the impulse
/// of its modes; the shaped position's velocity is its backward difference
/// and its acceleration the second difference (P0 − 2·P1 + P2)/T² of the last
/// three shaped positions. The first sample after construction or a reset
/// seeds the shaper: the input is taken to have rested at that value forever,
/// so whole-trajectory shaping equals the convolution of the command with its
/// first value held before the start, and the seeded sample reports zero
/// derivatives. `Finalize` flushes the delay tail by feeding the last input
/// again.
///
/// Each output is the sum over the impulse's taps, from 0.0 in increasing tap
/// order. The impulse is kept as its non-zero taps and the sum runs over
/// those while the window holds finite inputs only (a zero tap adds ±0.0,
/// which changes no such sum); a window with a NaN or an infinity is summed
/// over every tap, so the non-finite input reaches exactly the outputs the
/// full sum makes NaN.
///
/// The impulse of the last modes built is cached, so a run of samples with
/// equal modes costs one build. With `max_delay_samples` the input history has
/// that fixed capacity and never reallocates; impulses with a longer delay are
/// refused. Without it the history follows the delay in use.
///
/// The impulse timing places each mode's second and third impulse (see
/// `ImpulseTiming`). Under `ACCRUED_PHASE` the shaper keeps the damped phase
/// its modes accrued over the samples behind the newest one: a sample is
/// shaped with the taps where that phase reaches π and 2π, built afresh
/// whenever the modes changed within the impulse's reach; a sample whose
/// modes stayed the same over that reach gets the cached instantaneous
/// impulse, which is what its accrued taps are, so constant modes shape
/// exactly as under `INSTANTANEOUS`. A matrix with another number of rows
/// than the sample before starts the phase afresh, as the first sample after
/// a reset does; rows keep their identity by index. A sample shaped with a
/// prepared impulse (and each tail sample of `Finalize`) lets the newest
/// modes go on accruing.
///
/// With `tap_schedule_smoothing` (opt-in) each sample is convolved with a
/// blend that follows the impulse of its modes at fixed delays, and holds
/// it where the modes drift too fast (see `TapScheduleSmoothing`, which
/// states the bound on the shaped command's derivatives). Samples are then
/// shaped one at a time, and `Finalize` flushes until the taps of the blend
/// no longer reach back before the tail. Without it the shaper is exactly
/// what it was.
///
/// Not thread-safe: one thread at a time. Movable, not copyable; a moved-from
/// shaper may only be destroyed or assigned to.
class ImpulseShaper {
 public:
  /// @param sample_time_s period T of the command in seconds.
  /// @param max_delay_samples fixed history capacity: the largest impulse
  ///   delay, in samples, the shaper accepts; unset lets the history grow.
  /// @param impulse_timing where the impulses of each mode sit.
  /// @throws native::InvalidArgumentError "Sampling time must be positive"
  ///   (field "sample_time_s") when T is not finite or ≤ 0;
  ///   "max_delay_samples must be non-negative" (field "max_delay_samples");
  ///   "max_delay_samples is too large to hold its history" when the history
  ///   could not be addressed; "impulse_timing must be 'instantaneous' or
  ///   'accrued_phase'" (field "impulse_timing") for a value outside the
  ///   enumeration; the errors of ValidateTapScheduleSmoothing.
  /// @param tap_schedule_smoothing the blend of the taps; unset shapes with
  ///   each sample's own impulse, as before.
  explicit ImpulseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples = std::nullopt,
                         ImpulseTiming impulse_timing = ImpulseTiming::INSTANTANEOUS,
                         std::optional<TapScheduleSmoothing> tap_schedule_smoothing = std::nullopt);
  ~ImpulseShaper();
  ImpulseShaper(ImpulseShaper&&) noexcept;
  ImpulseShaper& operator=(ImpulseShaper&&) noexcept;
  ImpulseShaper(const ImpulseShaper&) = delete;
  ImpulseShaper& operator=(const ImpulseShaper&) = delete;

  /// Shapes input `x` with the modes of `frf_params` (rows of ω_n in rad/s
  /// and ζ). The impulse comes from the cache when `frf_params` equals the
  /// last matrix built, element by element (under `ACCRUED_PHASE`, and the
  /// modes did not change within its reach); otherwise it is built (counted
  /// and timed even when the build fails).
  ///
  /// Input values are not checked: a non-finite input reaches the outputs for
  /// as long as it stays within the impulse's reach.
  /// @throws the errors of BuildZvdImpulse under the name "frf_params";
  ///   native::InvalidArgumentError "computed ZVD delay exceeds fixed shaper
  ///   history capacity: <delay> > <capacity> samples" (field
  ///   "modal_parameters"). On any error the histories, the delay in use and
  ///   the cache are unchanged.
  ShapedSample ShapeSample(double x, const ModalParameterMatrix& frf_params);

  /// Shapes every sample of `x` with the one matrix `varying_params`.
  /// @param reset start from the reset state (after the arguments passed
  ///   their checks).
  /// @throws native::InvalidArgumentError "x must be a non-empty 1D numpy
  ///   array" (field "input") for an empty `x`, before anything else; the
  ///   shape errors of ValidateModalParameterMatrix under "varying_params";
  ///   then any error of ShapeSample, which leaves the shaper as the samples
  ///   before the failing one left it.
  ShapedSignal ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x, const ModalParameterMatrix& varying_params,
                               bool reset);

  /// Shapes `x` with one matrix per sample, or a list of one matrix used for
  /// every sample.
  /// @throws as the single-matrix overload, and native::InvalidArgumentError
  ///   "varying_params list must have length 1 or N" (field "varying_params")
  ///   after the empty-input check; only the first matrix's shape is checked
  ///   up front, the others fail in their sample's build.
  ShapedSignal ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                               const std::vector<ModalParameterMatrix>& varying_params, bool reset);

  /// Shapes `x` with an impulse computed beforehand: no cache lookup, no
  /// build, and the build counters do not move.
  /// @throws native::InvalidArgumentError (field "impulse") when the impulse
  ///   has no taps, more taps than `delay_samples` + 1, a non-finite tap, or a
  ///   delay too large to address; the capacity error of ShapeSample when the
  ///   delay exceeds the fixed capacity. Nothing changes on an error.
  ShapedSample ShapePreparedSample(double x, const ZvdImpulse& impulse);

  /// Flushes the tail: feeds the newest input again `sample_count` times
  /// (default: the delay in use) and returns the shaped samples. Returns
  /// nothing when the shaper is not seeded, the delay is 0 or the count is 0.
  /// Shaping may continue afterwards from the flushed state.
  ///
  /// Under `ACCRUED_PHASE`, once modes were given, each tail sample is shaped
  /// as a sample of the newest modes, whose phase goes on accruing; the
  /// default count is then the delay in use and, while the newest tail
  /// sample's taps still reach back before the tail, as many more samples as
  /// they reach, so that the last sample holds the input on every tap.
  /// Otherwise the impulse in use is held.
  /// @throws native::InvalidArgumentError "sample_count must be
  ///   non-negative" (field "sample_count"), before anything is changed.
  std::vector<ShapedSample> Finalize(std::optional<std::int64_t> sample_count = std::nullopt);

  /// One tail sample per matrix of `tail_params`: the newest input fed again
  /// and shaped as a sample of that matrix's modes, under either timing
  /// (for a caller that knows the modes along the tail, such as those at
  /// the poses the shaped output reaches). Counted as tail samples. Returns
  /// nothing when the shaper is not seeded.
  /// @throws the errors of ShapeSample for the failing matrix; the samples
  ///   before it have been fed.
  std::vector<ShapedSample> FinalizeWithModes(const std::vector<ModalParameterMatrix>& tail_params);

  /// Back to the state after construction (the accrued phase included); the
  /// impulse cache and the diagnostics are kept.
  void ResetState();

  /// As a new shaper of the same arguments: the state, the impulse cache
  /// and the diagnostics. The history's, the accrued phase's and the
  /// cache's storage is kept, so that a session restarted for every
  /// command does not allocate and fill it again.
  void Restart();

  /// The impulse of `params_array` at this shaper's period, without touching
  /// the shaper (no cache, no counters, no capacity check): the
  /// instantaneous impulse, whatever the shaper's timing (the accrued one
  /// depends on the samples behind it).
  /// @throws the errors of BuildZvdImpulse under the name "params_array".
  ZvdImpulse ComputeZvdShaper(const ModalParameterMatrix& params_array) const;

  double sample_time_s() const;
  std::optional<std::int64_t> max_delay_samples() const;
  ImpulseTiming impulse_timing() const;
  /// Delay, in samples, of the impulse in use; 0 after a reset.
  std::int64_t delay_samples() const;
  /// Taps of the impulse in use; [1.0] after a reset.
  Eigen::VectorXd impulse() const;
  /// The newest input once seeded; empty after construction and reset.
  std::optional<double> held_input() const;
  ImpulseShaperDiagnostics diagnostics() const;
  /// The smoothing settings, unset when the shaper has none.
  std::optional<TapScheduleSmoothing> tap_schedule_smoothing() const;
  /// What the smoothing did; all zero without it.
  TapScheduleDiagnostics tap_schedule_diagnostics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::runtime
