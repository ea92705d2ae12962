#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sparse_impulse.h"
#include "sparse_zvd_impulse.h"
#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime::detail {

// The damped phase each mode of a shaper has accrued sample by sample, and
// the ZVD taps it gives the next sample (the accrued-phase timing).
//
// Sample i, shaped with modes M(i), advances mode row m by the step
// δ_m(i) = ω_d,m(i)·T. For sample k, mode m's second and third impulses
// sit at the delays s where the phase accrued over the samples behind k,
// φ(k) − φ(k − s), reaches π and 2π, φ interpolated linearly within a
// sample; the impulses are split between neighbouring taps as the
// instantaneous timing splits them, and the amplitudes are ZVD's for the
// damping ratio at k. Before the first recorded sample the first sample's
// steps continue.
//
// Several modes combine as a cascade of one-mode shapers: the first mode's
// taps are counted back from k, and each later mode's taps from the tap of
// the earlier modes it is convolved with. An input step then meets each
// later mode's impulses where that mode's phase, counted from the moment
// the earlier mode released it, reaches π and 2π: the same condition that
// makes the first mode's impulses cancel, applied to each mode in turn.
// With steps that do not change these are the instantaneous taps.
//
// Mode rows keep their identity by index. A sample whose matrix has another
// number of rows than the recorded ones starts the history afresh, as the
// first sample does.
//
// The phase is kept as the running sum φ at every sample still in reach:
// the delay of a sample grows by at most one sample over the delay of the
// sample before it, so a sample never reaches further back than the one
// before it, and what lies behind the newest sample's reach is dropped.
class AccruedPhase {
 public:
  // Forgets every sample.
  void Reset();

  // Samples recorded since the history last started.
  std::size_t recorded() const { return recorded_; }
  // The matrix of the newest recorded sample; null when none.
  const ModalParameterMatrix* last_modes() const { return last_modes_ ? &*last_modes_ : nullptr; }

  // Whether a sample of `modes` starts the history afresh: none is
  // recorded, or `modes` has another number of rows.
  bool StartsAfresh(const ModalParameterMatrix& modes) const {
    return recorded_ == 0 || static_cast<std::size_t>(modes.rows()) != rows_;
  }
  // Whether the newest sample's matrix was every sample's within `reach`
  // samples behind the next one, counting the time before the history
  // started as the first sample's. For a next sample of that same matrix,
  // its accrued taps are then the instantaneous ones.
  bool LastHeldOver(std::int64_t reach) const {
    return run_from_start_ || static_cast<std::int64_t>(run_) >= reach;
  }
  // Whether `modes` equals the newest sample's matrix, element by element.
  bool SameAsLast(const ModalParameterMatrix& modes) const;

  // The accrued taps of the next sample, shaped with `modes` (already
  // validated, and not starting the history afresh: a fresh start has the
  // instantaneous impulse), into `out`: the phase steps it sums were
  // recorded with the period. Changes nothing.
  // @throws native::InvalidArgumentError "Natural frequency is too low for
  //   the sample time: the ZVD delay cannot be represented" (field
  //   "modal_parameters"), std::length_error when the impulse cannot be
  //   addressed, std::bad_alloc; `out` is then unspecified.
  void BuildTaps(const ModalParameterMatrix& modes, SparseImpulse& out);

  // Room to record one sample of `modes`, so that Record of one sample
  // cannot fail.
  void Reserve(const ModalParameterMatrix& modes);
  // Records `count` samples shaped with `modes` (validated), the newest of
  // which reached `delay_samples` back. After Reserve for the same modes,
  // one sample is recorded without allocating; more may allocate.
  void Record(const ModalParameterMatrix& modes, double sample_time_s, std::int64_t delay_samples,
              std::size_t count);

 private:
  // Where mode row `row`'s phase, accrued over the samples behind `start`
  // (an index into the recorded samples; at or below 0 lies before the
  // first), reaches `target`: a delay in samples counted back from `start`.
  double Crossing(std::size_t row, std::int64_t start, double target) const;
  void Start(const ModalParameterMatrix& modes, double sample_time_s);
  // Forgets the steps of samples before `index`; their memory is given
  // back a block at a time.
  void DropBefore(std::int64_t index);
  double Phase(std::size_t row, std::int64_t index) const {
    return phase_[row][static_cast<std::size_t>(index - stored_from_)];
  }
  double Step(std::size_t row, std::int64_t index) const {
    return steps_[row][static_cast<std::size_t>(index - stored_from_)];
  }

  std::size_t rows_ = 0;
  // Samples recorded since the start; the next sample has this index.
  std::size_t recorded_ = 0;
  // Index of the oldest step still in reach, and of the oldest one stored
  // (stored_from_ <= first_kept_).
  std::int64_t first_kept_ = 0;
  std::int64_t stored_from_ = 0;
  // Per mode row (of which the first rows_ are in use): φ at samples
  // stored_from_ … recorded_ (φ(0) = 0), the steps δ of samples
  // stored_from_ … recorded_ − 1, and the step of the first sample, which
  // continues before it.
  std::vector<std::vector<double>> phase_;
  std::vector<std::vector<double>> steps_;
  std::vector<double> first_steps_;
  // The newest sample's matrix, and how many samples in a row (ending with
  // the newest) had it; `run_from_start_` when all of them since the start.
  std::optional<ModalParameterMatrix> last_modes_;
  std::size_t run_ = 0;
  bool run_from_start_ = false;
  // A copy of the modes Reserve was given, ready to become last_modes_.
  ModalParameterMatrix reserved_modes_;

  // Scratch of BuildTaps.
  std::vector<TapContribution> contributions_;
  SparseImpulse current_;
  SparseImpulse next_;
};

}  // namespace vantrel::control::runtime::detail
