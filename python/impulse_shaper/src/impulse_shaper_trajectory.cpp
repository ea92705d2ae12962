// Whole-trajectory shaping: the serial loop over samples, and the path that
// starts from a reset and fans the convolutions out to worker threads.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "control/impulse_shaper.h"
#include "control/zvd_impulse.h"

namespace control {
namespace {

// Nonzero taps held at once while a trajectory is shaped from a reset (24 MiB
// of positions and weights). Modal parameters that change every sample would
// otherwise keep an impulse per sample for the whole call.
constexpr std::size_t kBatchTapBudget = std::size_t{1} << 21;

// The distinct impulses of a run of consecutive samples, each reduced to its
// nonzero taps in increasing position: a ZVD impulse of one mode has at most
// six among its hundreds, and leaving out the zeros changes no sum of finite
// inputs. Sample i of the run uses impulse impulse_of_sample[i].
struct ImpulseBatch {
  std::vector<std::uint32_t> first_tap{0};
  std::vector<int> tap_positions;
  std::vector<double> tap_weights;
  std::vector<int> delays;
  std::vector<std::uint32_t> impulse_of_sample;

  void clear() {
    first_tap.assign(1, 0);
    tap_positions.clear();
    tap_weights.clear();
    delays.clear();
    impulse_of_sample.clear();
  }

  void add(const ImpulseShaper::Impulse& impulse) {
    for (Eigen::Index k = 0; k < impulse.first.size(); ++k) {
      if (impulse.first[k] != 0.0) {
        tap_positions.push_back(static_cast<int>(k));
        tap_weights.push_back(impulse.first[k]);
      }
    }
    first_tap.push_back(static_cast<std::uint32_t>(tap_positions.size()));
    delays.push_back(impulse.second);
  }
};

// Positions [begin, end) of the batch starting at `batch_begin`, each the
// convolution of its impulse with the inputs, x[0] standing for every input
// before the start. Taps are summed in increasing position.
void ConvolveRange(const Eigen::VectorXd& x, const ImpulseBatch& batch, std::size_t batch_begin, std::size_t begin,
                   std::size_t end, Eigen::VectorXd& positions) {
  const double* input = x.data();
  const double first_input = input[0];
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t which = batch.impulse_of_sample[i - batch_begin];
    const std::uint32_t tap_begin = batch.first_tap[which];
    const std::uint32_t tap_end = batch.first_tap[which + 1];
    const int* taps = batch.tap_positions.data();
    const double* weights = batch.tap_weights.data();
    const std::ptrdiff_t newest = static_cast<std::ptrdiff_t>(i);
    double y = 0.0;
    if (newest >= batch.delays[which]) {
      for (std::uint32_t t = tap_begin; t < tap_end; ++t) {
        y += input[newest - taps[t]] * weights[t];
      }
    } else {
      for (std::uint32_t t = tap_begin; t < tap_end; ++t) {
        const std::ptrdiff_t j = newest - taps[t];
        y += (j >= 0 ? input[j] : first_input) * weights[t];
      }
    }
    positions[static_cast<Eigen::Index>(i)] = y;
  }
}

// Splits [begin, end) into `thread_count` contiguous chunks, one per worker;
// the calling thread only waits. A worker that cannot be started has its
// chunk computed here instead, which gives the same values.
void ConvolveBatch(const Eigen::VectorXd& x, const ImpulseBatch& batch, std::size_t begin, std::size_t end,
                   unsigned thread_count, Eigen::VectorXd& positions) {
  const std::size_t count = end - begin;
  if (thread_count <= 1) {
    ConvolveRange(x, batch, begin, begin, end, positions);
    return;
  }
  const std::size_t chunk = (count + thread_count - 1) / thread_count;
  std::vector<std::thread> workers;
  workers.reserve(thread_count);
  for (unsigned t = 0; t < thread_count; ++t) {
    const std::size_t lo = begin + t * chunk;
    if (lo >= end) {
      break;
    }
    const std::size_t hi = std::min(end, lo + chunk);
    try {
      workers.emplace_back(ConvolveRange, std::cref(x), std::cref(batch), begin, lo, hi, std::ref(positions));
    } catch (const std::system_error&) {
      ConvolveRange(x, batch, begin, lo, hi, positions);
    }
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

// The rates and histories a shaper fed the first `count` positions of y one
// by one would hold (the first one seeding every history), by the same
// difference expressions, without replaying the history queues sample by
// sample.
class DifferencedPositions {
 public:
  DifferencedPositions(const Eigen::VectorXd& y, Eigen::Index count, double Ts) : y_(y), count_(count), Ts_(Ts) {}

  // Backward difference at sample i >= 1.
  double Velocity(Eigen::Index i) const { return (y_[i] - y_[i - 1]) / Ts_; }
  // Second difference ending at sample i >= 1.
  double Acceleration(Eigen::Index i) const {
    return ((y_[i] - (y_[i - 1] + y_[i - 1])) + y_[std::max<Eigen::Index>(i - 2, 0)]) / (Ts_ * Ts_);
  }

  // Histories of `length` values, newest first, after the last sample. Each
  // older sample's velocity is the central difference written when its
  // successor arrived; places before the first sample keep their seeds.
  void Histories(std::size_t length, std::deque<double>& y, std::deque<double>& v, std::deque<double>& a) const {
    const Eigen::Index last = count_ - 1;
    y.assign(length, y_[0]);
    v.assign(length, 0.0);
    a.assign(length, 0.0);
    for (std::size_t k = 0; k < length && static_cast<Eigen::Index>(k) <= last; ++k) {
      const Eigen::Index j = last - static_cast<Eigen::Index>(k);
      y[k] = y_[j];
      if (k == 0) {
        if (last >= 1) {
          v[k] = Velocity(last);
          a[k] = Acceleration(last);
        }
      } else {
        v[k] = (y_[j + 1] - y_[std::max<Eigen::Index>(j - 1, 0)]) / (Ts_ + Ts_);
        a[k] = Acceleration(j + 1);
      }
    }
  }

 private:
  const Eigen::VectorXd& y_;
  Eigen::Index count_;
  double Ts_;
};

// Writes the hold samples of `tail` after the first `shaped` entries of the
// trajectory, which has room for them.
void WriteTail(const std::vector<ImpulseShaper::Sample>& tail, Eigen::Index shaped,
               ImpulseShaper::Trajectory& trajectory) {
  auto& [positions, velocities, accelerations] = trajectory;
  for (std::size_t j = 0; j < tail.size(); ++j) {
    const Eigen::Index i = shaped + static_cast<Eigen::Index>(j);
    std::tie(positions[i], velocities[i], accelerations[i]) = tail[j];
  }
}

// Shapes x[i] under params_of(i) one sample at a time, then the hold tail of
// finalize(-1), `last_delay` samples: the delay of the last matrix.
template <typename ParamsOf>
ImpulseShaper::Trajectory ShapeSampleBySample(ImpulseShaper& shaper, const Eigen::VectorXd& x, ParamsOf params_of,
                                              int last_delay) {
  const Eigen::Index n = x.size();
  const Eigen::Index total = n + last_delay;
  ImpulseShaper::Trajectory trajectory{Eigen::VectorXd(total), Eigen::VectorXd(total), Eigen::VectorXd(total)};
  auto& [positions, velocities, accelerations] = trajectory;
  for (Eigen::Index i = 0; i < n; ++i) {
    std::tie(positions[i], velocities[i], accelerations[i]) = shaper.shapeSample(x[i], params_of(i));
  }
  WriteTail(shaper.finalize(-1), n, trajectory);
  return trajectory;
}

}  // namespace

unsigned ImpulseShaper::workerThreadCount(std::size_t sample_count, unsigned hardware_threads) {
  const std::uint32_t chunks = (static_cast<std::uint32_t>(sample_count) + (kChunkThresholdSamples - 1)) /
                               kChunkThresholdSamples;
  return std::min(std::max(hardware_threads, 1U), static_cast<unsigned>(chunks));
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectory(const Eigen::VectorXd& x,
                                                         const Eigen::MatrixXd& fixed_params, bool reset) {
  if (x.size() == 0) {
    throw std::invalid_argument("x must be non-empty");
  }
  if (fixed_params.cols() != 2 || fixed_params.rows() == 0) {
    throw std::invalid_argument("fixed_params must be non-empty (m,2)");
  }
  const int delay = validate_modal_matrix(fixed_params, Ts);
  if (reset) {
    resetState();
  }
  return ShapeSampleBySample(*this, x, [&](Eigen::Index) -> const Eigen::MatrixXd& { return fixed_params; }, delay);
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectory(const Eigen::VectorXd& x,
                                                         const std::vector<Eigen::MatrixXd>& varying_params,
                                                         bool reset, std::optional<int> max_threads) {
  if (x.size() == 0) {
    throw std::invalid_argument("x must be non-empty");
  }
  if (varying_params.size() != static_cast<std::size_t>(x.size())) {
    throw std::invalid_argument("varying_params must have length N");
  }
  if (varying_params.front().cols() != 2) {
    throw std::invalid_argument("each params must have 2 columns");
  }
  if (max_threads && *max_threads <= 0) {
    throw std::invalid_argument("max_threads must be positive");
  }

  // Checked whole before the first sample, so that a bad matrix late in the
  // list leaves the shaper where it was rather than part-way through.
  int last_delay = 0;
  for (std::size_t i = 0; i < varying_params.size(); ++i) {
    const Eigen::MatrixXd& params = varying_params[i];
    if (i > 0 && same_modal_matrix(params, varying_params[i - 1])) {
      continue;
    }
    if (!reset) {
      // Sample by sample, a bad shape is refused in shapeSample's words.
      if (params.cols() != 2) {
        throw std::invalid_argument("frf_params must have shape (m,2)");
      }
      if (params.rows() == 0) {
        throw std::invalid_argument("frf_params cannot be empty");
      }
    }
    last_delay = validate_modal_matrix(params, Ts);
  }
  if (!reset) {
    return ShapeSampleBySample(
        *this, x, [&](Eigen::Index i) -> const Eigen::MatrixXd& { return varying_params[static_cast<std::size_t>(i)]; },
        last_delay);
  }

  const unsigned hardware_threads =
      max_threads ? static_cast<unsigned>(*max_threads) : std::thread::hardware_concurrency();
  const unsigned thread_count = workerThreadCount(varying_params.size(), hardware_threads);
  resetState();
  if (thread_count > 1) {
    std::cout << "[ImpulseShaper] Parallel shaping across " << thread_count
              << " threads (chunk threshold=" << kChunkThresholdSamples << " samples)." << std::endl;
  }
  return shapeTrajectoryFromReset(x, varying_params, thread_count, last_delay);
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectoryFromReset(const Eigen::VectorXd& x,
                                                                  const std::vector<Eigen::MatrixXd>& varying_params,
                                                                  unsigned thread_count, int last_delay) {
  const std::size_t n = varying_params.size();
  // Room for the tail from the start: finalize(-1) adds one hold sample per
  // sample of the last delay.
  const Eigen::Index total = static_cast<Eigen::Index>(n) + last_delay;
  Eigen::VectorXd positions(total);
  ImpulseBatch batch;
  // Impulses come from the cache on this thread, a batch at a time; the
  // workers only read them.
  for (std::size_t begin = 0; begin < n;) {
    batch.clear();
    std::size_t end = begin;
    while (end < n && (end == begin || batch.tap_positions.size() < kBatchTapBudget)) {
      if (end == begin || !same_modal_matrix(varying_params[end], varying_params[end - 1])) {
        batch.add(cachedImpulse(varying_params[end]));
      }
      batch.impulse_of_sample.push_back(static_cast<std::uint32_t>(batch.delays.size() - 1));
      ++end;
    }
    ConvolveBatch(x, batch, begin, end, thread_count, positions);
    begin = end;
  }

  // Rates follow from the positions by the per-sample rules, serially.
  const DifferencedPositions differenced(positions, static_cast<Eigen::Index>(n), Ts);
  Eigen::VectorXd velocities(total);
  Eigen::VectorXd accelerations(total);
  velocities[0] = 0.0;
  accelerations[0] = 0.0;
  for (Eigen::Index i = 1; i < static_cast<Eigen::Index>(n); ++i) {
    velocities[i] = differenced.Velocity(i);
    accelerations[i] = differenced.Acceleration(i);
  }

  // Leave the shaper as if it had shaped every sample itself.
  const Impulse& last = cachedImpulse(varying_params.back());
  M = last.second;
  impulse = last.first;
  impulse_params = varying_params.back();
  input_buffer.assign(static_cast<std::size_t>(M) + 1, x[0]);
  for (std::size_t k = 0; k < input_buffer.size() && k < n; ++k) {
    input_buffer[k] = x[static_cast<Eigen::Index>(n - 1 - k)];
  }
  input_head = 0;
  differenced.Histories(std::max<std::size_t>(static_cast<std::size_t>(M) + 1, 3), y_history, v_history, a_history);
  buffers_seeded = true;
  Trajectory trajectory{std::move(positions), std::move(velocities), std::move(accelerations)};
  WriteTail(finalize(-1), static_cast<Eigen::Index>(n), trajectory);
  return trajectory;
}

}  // namespace control
