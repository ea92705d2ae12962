#include "accrued_phase.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "history_limits.h"
#include "impulse_cache.h"
#include "sparse_zvd_impulse.h"

namespace vantrel::control::runtime::detail {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Steps kept behind the newest sample's reach. A sample reaches at most one
// sample further back than the sample before it, up to the rounding of its
// interpolation, which these absorb.
constexpr std::int64_t kReachMargin = 4;
// Dropped steps are given back once this many have gathered, and at least
// as many as are still in use, so that dropping costs O(1) per sample.
constexpr std::int64_t kDropBlock = 256;

// ω_d·T with the arithmetic of the ZVD build.
double StepOf(const ModalParameterMatrix& modes, Eigen::Index row, double sample_time_s) {
  return DampedFrequency(modes(row, 0), modes(row, 1)) * sample_time_s;
}

// Room for `extra` more values, growing geometrically.
void MakeRoom(std::vector<double>& values, std::size_t extra) {
  if (values.capacity() < values.size() + extra) values.reserve(std::max(2 * values.capacity(), values.size() + extra));
}

}  // namespace

void AccruedPhase::Reset() {
  rows_ = 0;
  recorded_ = 0;
  first_kept_ = 0;
  stored_from_ = 0;
  for (auto& values : phase_) values.clear();
  for (auto& values : steps_) values.clear();
  last_modes_.reset();
  run_ = 0;
  run_from_start_ = false;
}

bool AccruedPhase::SameAsLast(const ModalParameterMatrix& modes) const {
  return last_modes_ && SameModes(*last_modes_, modes);
}

double AccruedPhase::Crossing(std::size_t row, std::int64_t start, double target) const {
  // Behind the oldest step kept the phase accrues at the first sample's
  // step; the reach margin keeps any later start from needing more.
  const double fill = first_kept_ == 0 ? first_steps_[row] : Step(row, first_kept_);
  if (start <= first_kept_) return target / fill;
  const double top = Phase(row, start);
  const double reached = top - Phase(row, first_kept_);
  if (reached < target) return static_cast<double>(start - first_kept_) + (target - reached) / fill;
  // The accrued phase φ(start) − φ(start − j) never decreases with j (each
  // rounded sum and difference is monotone), so the first j where it
  // reaches the target is unique. The search brackets it from where the
  // newest step alone would put it (modes change little within an impulse)
  // and then bisects.
  const std::int64_t most = start - first_kept_;
  const auto reaches = [&](std::int64_t j) { return top - Phase(row, start - j) >= target; };
  const double guess_samples = target / Step(row, start - 1);
  std::int64_t guess = guess_samples < static_cast<double>(most) ? static_cast<std::int64_t>(guess_samples) : most;
  guess = std::max<std::int64_t>(guess, 1);
  std::int64_t low = 0;  // 0 or a j that does not reach
  std::int64_t high = most;  // a j that reaches
  if (reaches(guess)) {
    high = guess;
    for (std::int64_t reach = 1; high - reach >= 1; reach *= 2) {
      if (!reaches(high - reach)) {
        low = high - reach;
        break;
      }
      high -= reach;
    }
  } else {
    low = guess;
    for (std::int64_t reach = 1; low + reach < most; reach *= 2) {
      if (reaches(low + reach)) {
        high = low + reach;
        break;
      }
      low += reach;
    }
  }
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    if (reaches(middle)) {
      high = middle;
    } else {
      low = middle;
    }
  }
  const double before = top - Phase(row, start - (high - 1));
  // Rounding may put the remainder a hair beyond the step; the impulse then
  // sits on the sample rather than past it.
  const double fraction = std::min(1.0, (target - before) / Step(row, start - high));
  return static_cast<double>(high - 1) + fraction;
}

void AccruedPhase::BuildTaps(const ModalParameterMatrix& modes, SparseImpulse& out) {
  current_.positions.assign(1, 0);
  current_.weights.assign(1, 1.0);
  current_.length = 1;
  for (Eigen::Index row = 0; row < modes.rows(); ++row) {
    const ZvdMode zvd = ZvdModeOf(modes(row, 0), modes(row, 1));
    contributions_.clear();
    std::size_t last_position = 0;
    for (std::size_t t = 0; t < current_.positions.size(); ++t) {
      const std::size_t from = current_.positions[t];
      const double weight = current_.weights[t];
      const std::int64_t start = static_cast<std::int64_t>(recorded_) - static_cast<std::int64_t>(from);
      double times[3] = {0.0, 0.0, 0.0};
      for (int j = 1; j < 3; ++j) {
        const double target = j == 1 ? kPi : kTwoPi;
        times[j] = Crossing(static_cast<std::size_t>(row), start, target);
      }
      RequireRepresentableDelay(times[2]);
      for (int j = 0; j < 3; ++j) {
        const double whole = std::floor(times[j]);
        const auto index = static_cast<std::int64_t>(whole);
        const double fraction = times[j] - whole;
        if (index + 1 > kMaxHistoryLength - 1 - static_cast<std::int64_t>(from)) {
          throw std::length_error("ZVD impulse is too long to allocate");
        }
        const std::size_t position = from + static_cast<std::size_t>(index);
        contributions_.push_back({position, contributions_.size(), weight * ((1.0 - fraction) * zvd.amplitudes[j])});
        last_position = std::max(last_position, position);
        if (fraction > 0.0) {
          contributions_.push_back({position + 1, contributions_.size(), weight * (fraction * zvd.amplitudes[j])});
          last_position = std::max(last_position, position + 1);
        }
      }
    }
    SumTapContributions(contributions_, next_);
    next_.length = last_position + 1;
    std::swap(current_, next_);
  }
  out.positions.assign(current_.positions.begin(), current_.positions.end());
  out.weights.assign(current_.weights.begin(), current_.weights.end());
  out.length = current_.length;
  out.delay_samples = static_cast<std::int64_t>(current_.length) - 1;
}

void AccruedPhase::Reserve(const ModalParameterMatrix& modes) {
  const auto rows = static_cast<std::size_t>(modes.rows());
  if (phase_.size() < rows) {
    phase_.resize(rows);
    steps_.resize(rows);
    first_steps_.resize(rows);
  }
  for (std::size_t row = 0; row < rows; ++row) {
    MakeRoom(phase_[row], 2);
    MakeRoom(steps_[row], 1);
  }
  if (!last_modes_ || last_modes_->rows() != modes.rows() || last_modes_->cols() != modes.cols()) {
    reserved_modes_ = modes;
  }
}

void AccruedPhase::Start(const ModalParameterMatrix& modes, double sample_time_s) {
  rows_ = static_cast<std::size_t>(modes.rows());
  recorded_ = 0;
  first_kept_ = 0;
  stored_from_ = 0;
  for (std::size_t row = 0; row < rows_; ++row) {
    phase_[row].assign(1, 0.0);
    steps_[row].clear();
    first_steps_[row] = StepOf(modes, static_cast<Eigen::Index>(row), sample_time_s);
  }
}

void AccruedPhase::Record(const ModalParameterMatrix& modes, double sample_time_s, std::int64_t delay_samples,
                          std::size_t count) {
  if (count == 0) return;
  const bool fresh = StartsAfresh(modes);
  const bool same = !fresh && SameModes(*last_modes_, modes);
  if (fresh) {
    // Reserve has sized the rows' storage; Start fits in it.
    if (phase_.size() < static_cast<std::size_t>(modes.rows())) Reserve(modes);
    Start(modes, sample_time_s);
  }
  // Written into room made first: a held tail records thousands of samples
  // of many modes at once, and growing by one push at a time cost more than
  // the sums.
  for (std::size_t row = 0; row < rows_; ++row) {
    const double step = StepOf(modes, static_cast<Eigen::Index>(row), sample_time_s);
    std::vector<double>& phase = phase_[row];
    std::vector<double>& steps = steps_[row];
    MakeRoom(phase, count);
    MakeRoom(steps, count);
    const std::size_t first = phase.size();
    phase.resize(first + count);
    steps.resize(steps.size() + count, step);
    double* values = phase.data() + first;
    double accrued = values[-1];
    for (std::size_t c = 0; c < count; ++c) {
      accrued = accrued + step;
      values[c] = accrued;
    }
  }
  recorded_ += count;
  if (same) {
    run_ += count;
  } else {
    run_ = count;
    run_from_start_ = fresh;
    if (!last_modes_) last_modes_.emplace();
    if (last_modes_->rows() == modes.rows() && last_modes_->cols() == modes.cols()) {
      *last_modes_ = modes;
    } else {
      // Reserve shaped the spare copy: assigning it allocates nothing.
      reserved_modes_ = modes;
      last_modes_->swap(reserved_modes_);
    }
  }
  DropBefore(static_cast<std::int64_t>(recorded_) - 1 - delay_samples - kReachMargin);
}

void AccruedPhase::DropBefore(std::int64_t index) {
  if (index <= first_kept_) return;
  first_kept_ = std::min<std::int64_t>(index, static_cast<std::int64_t>(recorded_));
  const std::int64_t unused = first_kept_ - stored_from_;
  if (unused < kDropBlock || unused < static_cast<std::int64_t>(recorded_) - first_kept_) return;
  for (std::size_t row = 0; row < rows_; ++row) {
    phase_[row].erase(phase_[row].begin(), phase_[row].begin() + unused);
    steps_[row].erase(steps_[row].begin(), steps_[row].begin() + unused);
  }
  stored_from_ = first_kept_;
}

}  // namespace vantrel::control::runtime::detail
