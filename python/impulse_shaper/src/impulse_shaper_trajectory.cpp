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
#include "difference_history.h"

namespace control {
namespace {

// Distinct impulses held at once while a trajectory is shaped from a reset,
// in taps (32 MiB). Modal parameters that change every sample would otherwise
// keep a copy of an impulse per sample for the whole call.
constexpr std::size_t kBatchTapBudget = std::size_t{1} << 22;

bool SameModalMatrix(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && (a.array() == b.array()).all();
}

// The impulses of one run of consecutive samples: sample i of the run uses
// impulses[impulse_of_sample[i]].
struct ImpulseBatch {
  std::vector<ImpulseShaper::Impulse> impulses;
  std::vector<std::uint32_t> impulse_of_sample;
  std::size_t taps = 0;

  void clear() {
    impulses.clear();
    impulse_of_sample.clear();
    taps = 0;
  }
};

// Positions [begin, end) of the batch starting at `batch_begin`, each the
// convolution of its impulse with the inputs, x[0] standing for every input
// before the start. Taps are summed in increasing order.
void ConvolveRange(const Eigen::VectorXd& x, const ImpulseBatch& batch, std::size_t batch_begin, std::size_t begin,
                   std::size_t end, Eigen::VectorXd& positions) {
  const double* input = x.data();
  const double first_input = input[0];
  for (std::size_t i = begin; i < end; ++i) {
    const ImpulseShaper::Impulse& impulse = batch.impulses[batch.impulse_of_sample[i - batch_begin]];
    const double* taps = impulse.first.data();
    const std::size_t delay = static_cast<std::size_t>(impulse.second);
    double y = 0.0;
    if (i >= delay) {
      const double* newest = input + i;
      for (std::size_t k = 0; k <= delay; ++k) {
        y += newest[-static_cast<std::ptrdiff_t>(k)] * taps[k];
      }
    } else {
      for (std::size_t k = 0; k <= i; ++k) {
        y += input[i - k] * taps[k];
      }
      for (std::size_t k = i + 1; k <= delay; ++k) {
        y += first_input * taps[k];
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

}  // namespace

unsigned ImpulseShaper::workerThreadCount(std::size_t sample_count, unsigned hardware_threads) {
  const std::uint32_t chunks = (static_cast<std::uint32_t>(sample_count) + (kChunkThresholdSamples - 1)) /
                               kChunkThresholdSamples;
  return std::min(std::max(hardware_threads, 1U), static_cast<unsigned>(chunks));
}

ImpulseShaper::Trajectory ImpulseShaper::appendTail(Eigen::VectorXd positions, Eigen::VectorXd velocities,
                                                    Eigen::VectorXd accelerations) {
  const std::vector<Sample> tail = finalize(-1);
  if (tail.empty()) {
    return {std::move(positions), std::move(velocities), std::move(accelerations)};
  }
  const Eigen::Index shaped = positions.size();
  const Eigen::Index total = shaped + static_cast<Eigen::Index>(tail.size());
  positions.conservativeResize(total);
  velocities.conservativeResize(total);
  accelerations.conservativeResize(total);
  for (std::size_t j = 0; j < tail.size(); ++j) {
    const Eigen::Index i = shaped + static_cast<Eigen::Index>(j);
    std::tie(positions[i], velocities[i], accelerations[i]) = tail[j];
  }
  return {std::move(positions), std::move(velocities), std::move(accelerations)};
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectory(const Eigen::VectorXd& x,
                                                         const Eigen::MatrixXd& fixed_params, bool reset) {
  if (x.size() == 0) {
    throw std::invalid_argument("x must be non-empty");
  }
  if (fixed_params.cols() != 2 || fixed_params.rows() == 0) {
    throw std::invalid_argument("fixed_params must be non-empty (m,2)");
  }
  validate_modal_matrix(fixed_params, Ts);
  if (reset) {
    resetState();
  }
  const Eigen::Index n = x.size();
  Eigen::VectorXd positions(n);
  Eigen::VectorXd velocities(n);
  Eigen::VectorXd accelerations(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    std::tie(positions[i], velocities[i], accelerations[i]) = shapeSample(x[i], fixed_params);
  }
  return appendTail(std::move(positions), std::move(velocities), std::move(accelerations));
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

  if (!reset) {
    const Eigen::Index n = x.size();
    Eigen::VectorXd positions(n);
    Eigen::VectorXd velocities(n);
    Eigen::VectorXd accelerations(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      std::tie(positions[i], velocities[i], accelerations[i]) =
          shapeSample(x[i], varying_params[static_cast<std::size_t>(i)]);
    }
    return appendTail(std::move(positions), std::move(velocities), std::move(accelerations));
  }

  for (std::size_t i = 0; i < varying_params.size(); ++i) {
    if (i == 0 || !SameModalMatrix(varying_params[i], varying_params[i - 1])) {
      validate_modal_matrix(varying_params[i], Ts);
    }
  }
  const unsigned hardware_threads =
      max_threads ? static_cast<unsigned>(*max_threads) : std::thread::hardware_concurrency();
  const unsigned thread_count = workerThreadCount(varying_params.size(), hardware_threads);
  resetState();
  if (thread_count > 1) {
    std::cout << "[ImpulseShaper] Parallel shaping across " << thread_count
              << " threads (chunk threshold=" << kChunkThresholdSamples << " samples)." << std::endl;
  }
  return shapeTrajectoryFromReset(x, varying_params, thread_count);
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectoryFromReset(const Eigen::VectorXd& x,
                                                                  const std::vector<Eigen::MatrixXd>& varying_params,
                                                                  unsigned thread_count) {
  const std::size_t n = varying_params.size();
  Eigen::VectorXd positions = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  ImpulseBatch batch;
  int max_delay = 0;
  Impulse last;
  // Impulses come from the cache on this thread, a batch at a time; the
  // workers only read them.
  for (std::size_t begin = 0; begin < n;) {
    batch.clear();
    std::size_t end = begin;
    while (end < n && (end == begin || batch.taps < kBatchTapBudget)) {
      if (end == begin || !SameModalMatrix(varying_params[end], varying_params[end - 1])) {
        batch.impulses.push_back(compute_zvd_shaper(varying_params[end]));
        batch.taps += static_cast<std::size_t>(batch.impulses.back().first.size());
        max_delay = std::max(max_delay, batch.impulses.back().second);
      }
      batch.impulse_of_sample.push_back(static_cast<std::uint32_t>(batch.impulses.size() - 1));
      ++end;
    }
    ConvolveBatch(x, batch, begin, end, thread_count, positions);
    begin = end;
    if (begin == n) {
      last = std::move(batch.impulses.back());
    }
  }

  // Rates follow from the positions by the per-sample rules, serially.
  Eigen::VectorXd velocities = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  Eigen::VectorXd accelerations = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  const std::size_t span = std::max<std::size_t>(static_cast<std::size_t>(max_delay) + 1, 3);
  std::deque<double> y_local(span, positions[0]);
  std::deque<double> v_local(span, 0.0);
  std::deque<double> a_local(span, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    const Eigen::Index row = static_cast<Eigen::Index>(i);
    std::tie(velocities[row], accelerations[row]) =
        detail::PushShapedPosition(y_local, v_local, a_local, span, positions[row], Ts);
  }

  // Leave the shaper as if it had shaped every sample itself.
  M = last.second;
  impulse = std::move(last.first);
  input_buffer.assign(static_cast<std::size_t>(M) + 1, x[0]);
  for (std::size_t k = 0; k < input_buffer.size() && k < n; ++k) {
    input_buffer[k] = x[static_cast<Eigen::Index>(n - 1 - k)];
  }
  input_head = 0;
  const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(M) + 1, 3);
  detail::FitHistory(y_local, length, 0.0);
  detail::FitHistory(v_local, length, 0.0);
  detail::FitHistory(a_local, length, 0.0);
  y_history = std::move(y_local);
  v_history = std::move(v_local);
  a_history = std::move(a_local);
  buffers_seeded = true;
  return appendTail(std::move(positions), std::move(velocities), std::move(accelerations));
}

}  // namespace control
