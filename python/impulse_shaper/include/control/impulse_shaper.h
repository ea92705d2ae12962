#pragma once

// A single-signal ZVD input shaper with its own impulse cache, for one axis
// sampled at a fixed period.

#include <Eigen/Dense>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/modal_schedule.h"
#include "control/zvd_impulse.h"

namespace control {

/// Shapes one signal, sample by sample or a whole trajectory at a time, by
/// convolving its recent inputs with the ZVD impulse of the modal parameters
/// that hold for each sample, and estimates velocity and acceleration from the
/// shaped positions by finite differences.
///
/// Modal parameters are an m x 2 matrix, one mode per row: natural frequency
/// in rad/s, damping ratio. Impulses are cached per exact modal matrix; the
/// cache keeps at most kImpulseCacheCapacity entries (the oldest goes first),
/// so parameters that change every sample cost bounded memory, and it survives
/// resetState().
///
/// Guarantees: every argument error is a std::invalid_argument raised before
/// the shaper changes; after a trajectory call the shaper is seeded with the
/// delay, impulse, input ring and histories of the last sample, ready for
/// finalize() and further samples. Not synchronised: one thread at a time.
class ImpulseShaper {
 public:
  /// Cache key: the modal matrix flattened row by row (w0, z0, w1, z1, ...).
  using ModalKey = std::vector<double>;
  /// Hash of a ModalKey that treats 0.0 and -0.0 alike, as == does.
  struct ModalKeyHash {
    std::size_t operator()(const ModalKey& key) const noexcept;
  };
  /// Tap weights h[0..M] (tap k weighs the input k samples back) and delay M.
  using Impulse = std::pair<Eigen::VectorXd, int>;
  /// Shaped position, velocity (per second) and acceleration (per second squared).
  using Sample = std::tuple<double, double, double>;
  /// Positions, velocities and accelerations of a shaped trajectory with its tail.
  using Trajectory = std::tuple<Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd>;

  /// Most distinct modal matrices the cache holds at once.
  static constexpr std::size_t kImpulseCacheCapacity = 1024;
  /// Fewest samples a trajectory worker thread is given.
  static constexpr unsigned kChunkThresholdSamples = 64;
  /// Receives the one-line notice of a trajectory shaped on several threads
  /// (the line without its newline), on the calling thread, before any
  /// worker starts.
  using NoticeSink = std::function<void(const std::string& line)>;

  /// Throws std::invalid_argument "Sampling time must be positive" unless Ts > 0 (seconds), then
  /// "Sampling time must be finite, with a normal sample rate 1/Ts" (check_sample_time).
  explicit ImpulseShaper(double Ts);

  /// Impulse and delay of `params_array` at the shaper's sample time, from
  /// the cache when this exact matrix was computed before. Throws the
  /// messages of compute_multi_mode_impulse; nothing is cached on failure.
  Impulse compute_zvd_shaper(const Eigen::Ref<const Eigen::MatrixXd>& params_array);

  /// Impulse of one mode (rad/s, damping ratio) at the shaper's sample time,
  /// bypassing the cache. Throws on a non-positive frequency or a damping
  /// ratio outside (0, 1).
  Impulse compute_single_mode(double natural_frequency_rad_s, double damping_ratio) const;

  /// Shapes input `x` under the modal matrix `frf_params` and returns
  /// (position, velocity, acceleration). The first sample after construction
  /// or reset stands for every earlier input. When the delay changes, the
  /// input ring keeps its newest inputs and repeats its oldest one into new
  /// places. Throws "frf_params must have shape (m,2)" or "frf_params
  /// cannot be empty", each followed by "Expected shape (m, 2); got (<rows>,
  /// <cols>).", or an impulse error, leaving the shaper unchanged.
  Sample shapeSample(double x, const Eigen::Ref<const Eigen::MatrixXd>& frf_params);

  /// Pushes shaped position `y` into the histories and returns (y, v, a):
  /// v the backward difference, a the second difference
  /// (y0 - 2 y1 + y2) / Ts^2. The previous sample's history entry gets the
  /// central-difference velocity. The first sample seeds all histories with y
  /// and returns zero rates.
  Sample updateOutputHistory(double y);

  /// Re-lays the input ring and the histories out for delay `new_M`; `x`
  /// fills them when they hold nothing yet. No-op when the delay is unchanged.
  void ensureInputBufferSizeOnChange(int new_M, double x);

  /// Input k samples back (0 is the newest).
  double xAtOffset(std::size_t k) const;

  /// Feeds the newest input again for `sample_count` samples (-1: the current
  /// delay) and returns their (position, velocity, acceleration). Returns
  /// nothing before the first sample or while the delay is 0. Throws
  /// "sample_count must be non-negative or -1" for counts below -1.
  std::vector<Sample> finalize(int sample_count = -1);

  /// Back to the constructed state; the impulse cache is kept.
  void resetState();

  /// Where the notice of a parallel trajectory goes: `sink`, or standard
  /// output (written and flushed) while no sink is set. An exception the
  /// sink throws propagates before any worker starts, the shaper reset.
  void setNoticeSink(NoticeSink sink) { notice_sink = std::move(sink); }

  /// Shapes every sample of `x` under one modal matrix, serially, and appends
  /// the tail of finalize(-1). Throws "x must be non-empty" or "fixed_params
  /// must be non-empty (m,2)" before anything changes.
  Trajectory shapeTrajectory(const Eigen::VectorXd& x, const Eigen::MatrixXd& fixed_params, bool reset);

  /// Shapes every sample i of `x` under `varying_params[i]` and appends the
  /// tail of finalize(-1).
  ///
  /// With `reset`, each shaped position is the convolution of the sample's
  /// impulse with the true earlier inputs, x[0] standing for every input
  /// before the start; the convolutions fan out to
  /// min(max_threads (default: the hardware threads), ceil(N / 64)) worker
  /// threads when that exceeds 1, with the same result as on one thread, and
  /// a one-line notice goes to the notice sink. Each worker also takes the
  /// two differences of its samples in the same pass. The impulses of this
  /// path are built straight into their non-zero taps, once per run of equal
  /// matrices, and do not enter the impulse cache. Without `reset` the
  /// shaper continues from its state, serially, through its input ring.
  ///
  /// Every position is the sum over its impulse's taps from 0.0 in
  /// increasing tap order; it runs over the non-zero taps only while the
  /// window holds finite inputs, and over every tap otherwise, so a NaN or
  /// an infinity reaches the positions the full sum makes NaN.
  ///
  /// Throws std::invalid_argument ("x must be non-empty", "varying_params
  /// must have length N. Expected length <N>; got <n>.", "each params must
  /// have 2 columns. Expected shape (m, 2); got (<rows>, <cols>).",
  /// "max_threads must be positive", or for a later matrix the messages of
  /// shapeSample (without `reset`) or of compute_zvd_shaper (with it)),
  /// always before the shaper changes.
  Trajectory shapeTrajectory(const Eigen::VectorXd& x, const std::vector<Eigen::MatrixXd>& varying_params,
                             bool reset, std::optional<int> max_threads = std::nullopt);

  /// The same with the per-sample matrices as runs of equal matrices: each
  /// run is checked and its impulse built once.
  Trajectory shapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x, const ModalSchedule& varying_params, bool reset,
                             std::optional<int> max_threads = std::nullopt);

  /// Worker threads for an N-sample trajectory given `hardware_threads`
  /// (0 when the platform cannot tell): min(max(hardware_threads, 1), ceil(N / 64)).
  static unsigned workerThreadCount(std::size_t sample_count, unsigned hardware_threads);

  /// Sample time in seconds.
  double sample_time_s() const { return Ts; }
  /// Current delay M in samples (impulse length minus 1).
  int delay_samples() const { return M; }
  /// Current impulse taps.
  const Eigen::VectorXd& current_impulse() const;
  /// Entries in the impulse cache (at most kImpulseCacheCapacity).
  std::size_t impulse_cache_size() const { return impulse_cache.size(); }
  /// Values each history holds: max(M + 1, 3).
  std::size_t history_length() const { return y_history.size(); }
  /// Entries of the input ring: M + 1.
  std::size_t input_ring_size() const { return input_buffer.size(); }

 private:
  // The cached impulse of `params_array`; the reference holds until the next
  // cache miss.
  const SparseImpulse& cachedImpulse(const Eigen::Ref<const Eigen::MatrixXd>& params_array);
  Trajectory shapeTrajectoryFromReset(const Eigen::Ref<const Eigen::VectorXd>& x, const ModalSchedule& varying_params,
                                      unsigned thread_count, int last_delay);
  void insertInput(double x);
  double convolveRing() const;
  void setImpulse(const SparseImpulse& taps);

  double Ts;
  int M = 0;
  // The impulse in use as its non-zero taps; the dense taps are laid out
  // only when current_impulse() asks for them.
  SparseImpulse impulse;
  mutable Eigen::VectorXd dense_impulse;
  mutable bool dense_impulse_current = false;
  // The modal matrix whose impulse `impulse` holds (empty while it holds the
  // reset impulse), so that a sample under the previous sample's modes needs
  // no cache lookup and no copy of the taps.
  Eigen::MatrixXd impulse_params;
  std::vector<double> input_buffer;
  std::size_t input_head = 0;
  // Age of the newest non-finite input in the ring (kNoNonFinite: none).
  // While there is one, the convolution sums over every tap, so that it
  // reaches the outputs as in the dense sum.
  static constexpr std::size_t kNoNonFinite = static_cast<std::size_t>(-1);
  std::size_t non_finite_age = kNoNonFinite;
  std::deque<double> y_history;
  std::deque<double> v_history;
  std::deque<double> a_history;
  bool buffers_seeded = false;
  std::unordered_map<ModalKey, SparseImpulse, ModalKeyHash> impulse_cache;
  // Entries in insertion order, for evicting the oldest.
  std::deque<std::unordered_map<ModalKey, SparseImpulse, ModalKeyHash>::iterator> cache_order;
  // Storage for the key of a lookup; a hit leaves it here for the next one.
  ModalKey lookup_key;
  SparseImpulseBuilder builder;
  // Storage of the trajectory path (impulses of a batch, counts of
  // non-finite inputs), kept between calls so that its pages are reused
  // rather than mapped afresh on every call.
  struct TrajectoryScratch;
  std::shared_ptr<TrajectoryScratch> trajectory_scratch;
  NoticeSink notice_sink;
};

}  // namespace control
