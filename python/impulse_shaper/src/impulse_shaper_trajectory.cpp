// Whole-trajectory shaping: the serial loop over samples, and the path that
// starts from a reset and fans the convolutions out to worker threads.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "control/impulse_shaper.h"
#include "control/zvd_impulse.h"
#include "vantrel/native/shape_refusal.h"

namespace control {
namespace {

std::string VaryingParamsLengthMessage(Eigen::Index samples, std::size_t matrices) {
  return vantrel::native::LengthRefusal("varying_params must have length N", static_cast<std::size_t>(samples),
                                        matrices);
}

// Nonzero taps held at once while a trajectory is shaped from a reset (24 MiB
// of positions and weights). Modal parameters that change every sample would
// otherwise keep an impulse per sample for the whole call.
constexpr std::size_t kBatchTapBudget = std::size_t{1} << 21;

// The impulses of a run of consecutive samples, one per run of equal
// matrices, each as its nonzero taps in increasing position. Sample i of the
// batch uses impulse impulse_of_sample[i].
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

  // Element by element: most impulses hold a handful of taps and most runs
  // one sample, too few for a bulk copy to pay its call.
  void add(const SparseImpulse& impulse, std::size_t samples) {
    for (std::size_t t = 0; t < impulse.positions.size(); ++t) {
      tap_positions.push_back(impulse.positions[t]);
      tap_weights.push_back(impulse.weights[t]);
    }
    first_tap.push_back(static_cast<std::uint32_t>(tap_positions.size()));
    delays.push_back(impulse.length - 1);
    const auto which = static_cast<std::uint32_t>(delays.size() - 1);
    for (std::size_t i = 0; i < samples; ++i) {
      impulse_of_sample.push_back(which);
    }
  }
};

// What the workers read: the inputs, how many of the first i inputs are not
// finite, and the batch.
struct ConvolutionInputs {
  const Eigen::Ref<const Eigen::VectorXd>& x;
  // non_finite_before[i]: non-finite values among x[0 .. i - 1].
  const std::vector<std::uint32_t>& non_finite_before;
  const ImpulseBatch& batch;
  std::size_t batch_begin;
};

// Position i: the convolution of its impulse with the inputs, x[0] standing
// for every input before the start, summed from 0.0 in increasing tap
// position. Over the nonzero taps only while the window is finite; a window
// with a non-finite input is summed over every tap, as zero taps turn it
// into NaN in the dense sum.
double ConvolveAt(const ConvolutionInputs& in, std::size_t i) {
  const ImpulseBatch& batch = in.batch;
  const double* input = in.x.data();
  const std::uint32_t which = batch.impulse_of_sample[i - in.batch_begin];
  const std::uint32_t tap_begin = batch.first_tap[which];
  const std::uint32_t tap_end = batch.first_tap[which + 1];
  const int* taps = batch.tap_positions.data();
  const double* weights = batch.tap_weights.data();
  const auto newest = static_cast<std::ptrdiff_t>(i);
  const int delay = batch.delays[which];
  const std::ptrdiff_t oldest = std::max<std::ptrdiff_t>(newest - delay, 0);
  double y = 0.0;
  if (in.non_finite_before[i + 1] != in.non_finite_before[static_cast<std::size_t>(oldest)]) {
    std::uint32_t t = tap_begin;
    for (int k = 0; k <= delay; ++k) {
      double weight = 0.0;
      if (t < tap_end && taps[t] == k) {
        weight = weights[t++];
      }
      const std::ptrdiff_t j = newest - k;
      y += (j >= 0 ? input[j] : input[0]) * weight;
    }
    return y;
  }
  if (newest >= delay) {
    for (std::uint32_t t = tap_begin; t < tap_end; ++t) {
      y += input[newest - taps[t]] * weights[t];
    }
  } else {
    for (std::uint32_t t = tap_begin; t < tap_end; ++t) {
      const std::ptrdiff_t j = newest - taps[t];
      y += (j >= 0 ? input[j] : input[0]) * weights[t];
    }
  }
  return y;
}

// Positions [begin, end) into positions[begin ..]. Along a run of samples
// under one impulse whose windows all lie within x and hold finite inputs
// only, the sums are built a tap at a time for every sample at once, each
// sample's sum still from 0.0 in increasing tap position; the other samples
// go one by one through ConvolveAt.
void ConvolveRange(const ConvolutionInputs& in, std::size_t begin, std::size_t end, double* positions) {
  const ImpulseBatch& batch = in.batch;
  const double* input = in.x.data();
  for (std::size_t i = begin; i < end;) {
    const std::uint32_t which = batch.impulse_of_sample[i - in.batch_begin];
    std::size_t run_end = i + 1;
    while (run_end < end && batch.impulse_of_sample[run_end - in.batch_begin] == which) {
      ++run_end;
    }
    const auto delay = static_cast<std::size_t>(batch.delays[which]);
    const std::size_t inside = std::min(std::max(i, delay), run_end);
    for (std::size_t k = i; k < inside; ++k) {
      positions[k] = ConvolveAt(in, k);
    }
    if (inside < run_end && in.non_finite_before[run_end] == in.non_finite_before[inside - delay]) {
      const std::size_t count = run_end - inside;
      double* out = positions + inside;
      const std::uint32_t tap_end = batch.first_tap[which + 1];
      for (std::uint32_t t = batch.first_tap[which]; t < tap_end; ++t) {
        const double* source = input + inside - static_cast<std::size_t>(batch.tap_positions[t]);
        const double weight = batch.tap_weights[t];
        if (t == batch.first_tap[which]) {
          for (std::size_t j = 0; j < count; ++j) out[j] = 0.0 + source[j] * weight;
        } else {
          for (std::size_t j = 0; j < count; ++j) out[j] += source[j] * weight;
        }
      }
    } else {
      for (std::size_t k = inside; k < run_end; ++k) {
        positions[k] = ConvolveAt(in, k);
      }
    }
    i = run_end;
  }
}

// Positions [begin, end), with their velocities and accelerations by the
// per-sample rules (backward difference, second difference, the positions
// before the first standing at the first), in one pass over the chunk. The
// two positions before `begin` are read when an earlier batch wrote them
// and recomputed when they lie in this batch, where another worker may be
// writing them.
void ShapeRange(const ConvolutionInputs& in, std::size_t begin, std::size_t end, double Ts,
                ImpulseShaper::Trajectory& out) {
  auto& [positions, velocities, accelerations] = out;
  auto position_before = [&](std::size_t j) {
    return j >= in.batch_begin ? ConvolveAt(in, j) : positions[static_cast<Eigen::Index>(j)];
  };
  const double before_begin = begin >= 1 ? position_before(begin - 1) : 0.0;
  const double two_before_begin = begin >= 2 ? position_before(begin - 2) : before_begin;
  double* y = positions.data();
  ConvolveRange(in, begin, end, y);
  // Rolling: the two positions before sample i.
  double p2 = two_before_begin;
  double p1 = before_begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > 0) {
      const double before_previous = i >= 2 ? p2 : p1;
      velocities[static_cast<Eigen::Index>(i)] = (y[i] - p1) / Ts;
      accelerations[static_cast<Eigen::Index>(i)] = ((y[i] - (p1 + p1)) + before_previous) / (Ts * Ts);
    }
    p2 = p1;
    p1 = y[i];
  }
  if (begin == 0 && end > 0) {
    velocities[0] = 0.0;
    accelerations[0] = 0.0;
  }
}

// Splits [begin, end) into `thread_count` contiguous chunks, one per worker;
// the calling thread only waits. A worker that cannot be started has its
// chunk computed here instead, which gives the same values.
void ShapeBatch(const ConvolutionInputs& in, std::size_t end, unsigned thread_count, double Ts,
                ImpulseShaper::Trajectory& out) {
  const std::size_t begin = in.batch_begin;
  const std::size_t count = end - begin;
  if (thread_count <= 1) {
    ShapeRange(in, begin, end, Ts, out);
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
      workers.emplace_back(ShapeRange, std::cref(in), lo, hi, Ts, std::ref(out));
    } catch (const std::system_error&) {
      ShapeRange(in, lo, hi, Ts, out);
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

struct ImpulseShaper::TrajectoryScratch {
  ImpulseBatch batch;
  // Runs whose impulses `batch` holds from the checks, from the first on.
  std::size_t prebuilt_runs = 0;
  std::vector<std::uint32_t> non_finite_before;
  SparseImpulse impulse_of_run;
};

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
    throw std::invalid_argument(VaryingParamsLengthMessage(x.size(), varying_params.size()));
  }
  return shapeTrajectory(x, ModalSchedule::from(varying_params), reset, max_threads);
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                                                         const ModalSchedule& varying_params,
                                                         bool reset, std::optional<int> max_threads) {
  if (x.size() == 0) {
    throw std::invalid_argument("x must be non-empty");
  }
  if (varying_params.sample_count() != static_cast<std::size_t>(x.size())) {
    throw std::invalid_argument(VaryingParamsLengthMessage(x.size(), varying_params.sample_count()));
  }
  if (varying_params.matrix(0).cols() != 2) {
    const Eigen::Map<const Eigen::MatrixXd> first = varying_params.matrix(0);
    throw std::invalid_argument(shape_message("each params must have 2 columns", "(m, 2)", first.rows(), first.cols()));
  }
  if (max_threads && *max_threads <= 0) {
    throw std::invalid_argument("max_threads must be positive");
  }

  // Checked whole, once per run of equal matrices, before the first sample,
  // so that a bad matrix late in the list leaves the shaper where it was
  // rather than part-way through. From a reset, the runs of the first batch
  // of impulses are built as they are checked (building checks them).
  TrajectoryScratch* prebuild = nullptr;
  if (reset) {
    if (!trajectory_scratch) {
      trajectory_scratch = std::make_shared<TrajectoryScratch>();
    }
    prebuild = trajectory_scratch.get();
    prebuild->batch.clear();
    prebuild->prebuilt_runs = 0;
  }
  int last_delay = 0;
  for (std::size_t run = 0; run < varying_params.run_count(); ++run) {
    const Eigen::Map<const Eigen::MatrixXd> params = varying_params.matrix(run);
    if (!reset) {
      // Sample by sample, a bad shape is refused in shapeSample's words;
      // from a reset, in the impulse builder's.
      check_modal_matrix_shape(params, "frf_params", kFrfParamsColumnsMessage);
    }
    if (prebuild != nullptr && prebuild->prebuilt_runs == run &&
        prebuild->batch.tap_positions.size() < kBatchTapBudget) {
      last_delay = builder.build(params, Ts, prebuild->impulse_of_run) - 1;
      prebuild->batch.add(prebuild->impulse_of_run, varying_params.run_end(run) - varying_params.run_begin(run));
      ++prebuild->prebuilt_runs;
    } else {
      last_delay = validate_modal_matrix(params, Ts);
    }
  }
  if (!reset) {
    const Eigen::Index n = x.size();
    Trajectory trajectory{Eigen::VectorXd(n + last_delay), Eigen::VectorXd(n + last_delay),
                          Eigen::VectorXd(n + last_delay)};
    auto& [positions, velocities, accelerations] = trajectory;
    for (std::size_t run = 0; run < varying_params.run_count(); ++run) {
      const Eigen::Map<const Eigen::MatrixXd> params = varying_params.matrix(run);
      for (std::size_t i = varying_params.run_begin(run); i < varying_params.run_end(run); ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        std::tie(positions[r], velocities[r], accelerations[r]) = shapeSample(x[r], params);
      }
    }
    WriteTail(finalize(-1), n, trajectory);
    return trajectory;
  }

  const unsigned hardware_threads =
      max_threads ? static_cast<unsigned>(*max_threads) : std::thread::hardware_concurrency();
  const unsigned thread_count = workerThreadCount(varying_params.sample_count(), hardware_threads);
  resetState();
  if (thread_count > 1) {
    const std::string notice = "[ImpulseShaper] Parallel shaping across " + std::to_string(thread_count) +
                               " threads (chunk threshold=" + std::to_string(kChunkThresholdSamples) + " samples).";
    if (notice_sink) {
      notice_sink(notice);
    } else {
      std::cout << notice << std::endl;
    }
  }
  return shapeTrajectoryFromReset(x, varying_params, thread_count, last_delay);
}

ImpulseShaper::Trajectory ImpulseShaper::shapeTrajectoryFromReset(const Eigen::Ref<const Eigen::VectorXd>& x,
                                                                  const ModalSchedule& varying_params,
                                                                  unsigned thread_count, int last_delay) {
  const std::size_t n = varying_params.sample_count();
  // Room for the tail from the start: finalize(-1) adds one hold sample per
  // sample of the last delay.
  const Eigen::Index total = static_cast<Eigen::Index>(n) + last_delay;
  Trajectory trajectory{Eigen::VectorXd(total), Eigen::VectorXd(total), Eigen::VectorXd(total)};
  std::vector<std::uint32_t>& non_finite_before = trajectory_scratch->non_finite_before;
  non_finite_before.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    non_finite_before[i + 1] = non_finite_before[i] + (std::isfinite(x[static_cast<Eigen::Index>(i)]) ? 0 : 1);
  }
  // Impulses are built on this thread, a batch at a time, straight into
  // their nonzero taps; the workers only read them. The first batch was
  // built while the runs were checked.
  ImpulseBatch& batch = trajectory_scratch->batch;
  SparseImpulse& impulse_of_run = trajectory_scratch->impulse_of_run;
  std::size_t run = trajectory_scratch->prebuilt_runs;
  bool prebuilt = run > 0;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin;
    if (prebuilt) {
      end = varying_params.run_end(run - 1);
      prebuilt = false;
    } else {
      batch.clear();
      while (end < n && (end == begin || batch.tap_positions.size() < kBatchTapBudget)) {
        builder.build_checked(varying_params.matrix(run), Ts, impulse_of_run);
        batch.add(impulse_of_run, varying_params.run_end(run) - end);
        end = varying_params.run_end(run);
        ++run;
      }
    }
    const ConvolutionInputs inputs{x, non_finite_before, batch, begin};
    ShapeBatch(inputs, end, thread_count, Ts, trajectory);
    begin = end;
  }

  // Leave the shaper as if it had shaped every sample itself.
  const Eigen::Map<const Eigen::MatrixXd> last_params = varying_params.matrix(varying_params.run_count() - 1);
  builder.build_checked(last_params, Ts, impulse_of_run);
  setImpulse(impulse_of_run);
  M = impulse.length - 1;
  impulse_params = last_params;
  input_buffer.assign(static_cast<std::size_t>(M) + 1, x[0]);
  for (std::size_t k = 0; k < input_buffer.size() && k < n; ++k) {
    input_buffer[k] = x[static_cast<Eigen::Index>(n - 1 - k)];
  }
  input_head = 0;
  non_finite_age = kNoNonFinite;
  for (std::size_t k = input_buffer.size(); k-- > 0;) {
    if (!std::isfinite(input_buffer[k])) {
      non_finite_age = k;
    }
  }
  const DifferencedPositions differenced(std::get<0>(trajectory), static_cast<Eigen::Index>(n), Ts);
  differenced.Histories(std::max<std::size_t>(static_cast<std::size_t>(M) + 1, 3), y_history, v_history, a_history);
  buffers_seeded = true;
  WriteTail(finalize(-1), static_cast<Eigen::Index>(n), trajectory);
  return trajectory;
}

}  // namespace control
