#include "shaper_window_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "command/steady_timer.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/sample_gradient.h"
#include "vantrel/control/shaper/seconds_to_samples.h"
#include "vantrel/control/window/window_validation.h"
#include "window_rows.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using runtime::detail::SteadyTimer;
using window::ShapedTrajectoryWindow;

// Candidate workers of a buffer's residual switch planner.
constexpr std::size_t kPlannerWorkers = 4;
// Share of a window length released per aligned output window (the Python
// module publishes it as DEFAULT_WINDOW_APPLY_FRACTION).
constexpr double kApplyFraction = 0.9;

const std::optional<Eigen::VectorXd> kNoProfile;

}  // namespace

void LastDiagnosticsSlot::Write(std::optional<ResidualSwitchSearchDiagnostics> value) {
  diagnostics = std::move(value);
  ++revision;
}

std::size_t WindowSampleCount(double window_s, double sample_time_s) {
  const auto most = static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max());
  return std::max<std::size_t>(1, SecondsToSamples(window_s, sample_time_s, SampleRounding::NEAREST, most, "window_s"));
}

std::size_t ApplyWindowSampleCount(std::size_t window_samples) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(window_samples) * kApplyFraction));
}

ShaperWindowBuffer::ShaperWindowBuffer(ShaperWindowRuntime& runtime, std::deque<window::TrajectoryWindow> pending,
                                       ShaperWindowRequest request,
                                       std::vector<runtime::ModalParameterMatrix> modal_snapshot,
                                       std::optional<ResidualAlignmentPlan> plan,
                                       std::shared_ptr<LastDiagnosticsSlot> slot)
    : runtime_(&runtime),
      pending_windows_(std::move(pending)),
      request_(std::move(request)),
      modal_snapshot_(std::move(modal_snapshot)),
      alignment_plan_(std::move(plan)),
      diagnostics_slot_(std::move(slot)),
      sample_time_s_(runtime.SampleTimeS()),
      window_samples_(WindowSampleCount(request_.window_s, sample_time_s_)),
      apply_window_samples_(ApplyWindowSampleCount(window_samples_)) {
  if (alignment_plan_) planner_.emplace(runtime.SampleTimeS(), kPlannerWorkers);
}

// --- Failure -------------------------------------------------------------------

void ShaperWindowBuffer::RequireNotFailed() const {
  if (failure_) throw std::runtime_error(*failure_);
}

void ShaperWindowBuffer::MarkFailed(std::size_t first, std::size_t last, const char* what) {
  // The window has left the queue and the runtime's shapers may have
  // advanced past it: going on would leave a gap in the stream and in the
  // shapers' history, so the stream ends here and says what was lost.
  failure_ = "window stream failed: samples [" + std::to_string(first) + ", " + std::to_string(last) +
             ") were lost and the stream cannot continue: " + what;
}

// --- Handle operations ------------------------------------------------------------

std::size_t ShaperWindowBuffer::PrefillWindows() { return PrefillWindows(request_.prefill_windows); }

std::size_t ShaperWindowBuffer::PrefillWindows(std::optional<std::size_t> max_windows) {
  if (closed_) return 0;
  RequireNotFailed();
  const auto reached = [&max_windows](std::size_t count) { return max_windows && count >= *max_windows; };
  std::size_t count = 0;
  if (Aligned()) {
    if (!produced_) ProduceAlignedWindows();
    while (!reached(count)) {
      if (produced_windows_.empty() && !CutAlignedWindow()) break;
      ready_windows_.push_back(std::move(produced_windows_.front()));
      produced_windows_.pop_front();
      ++count;
    }
    return count;
  }
  while (!pending_windows_.empty()) {
    if (reached(count)) return count;
    const window::TrajectoryWindow& next = pending_windows_.front();
    const std::size_t first = next.start_index;
    const std::size_t last = next.stop_index;
    ready_windows_.push_back(FailingOnError(first, last, [this] { return ShapeNextPendingWindow(); }));
    ++count;
  }
  while (request_.finalize_tail && !tail_done_ && !reached(count)) {
    if (!ShapeTailWindow()) return count;
    ++count;
  }
  return count;
}

std::optional<ShapedTrajectoryWindow> ShaperWindowBuffer::PopWindow() {
  if (closed_ || ready_windows_.empty()) return std::nullopt;
  ShapedTrajectoryWindow window = std::move(ready_windows_.front());
  ready_windows_.pop_front();
  if (Aligned()) {
    // Windows leave in the order they were produced.
    handed_out_raw_rows_ = handed_out_raw_rows_ || produced_window_is_raw_[aligned_windows_popped_];
    ++aligned_windows_popped_;
  }
  return window;
}

bool ShaperWindowBuffer::HasNext() const {
  if (closed_) return false;
  if (!ready_windows_.empty()) return true;
  if (failure_) return false;
  if (Aligned()) return !produced_windows_.empty() || !produced_ || cut_rows_ < aligned_output_.count;
  return !pending_windows_.empty() || (request_.finalize_tail && !tail_done_);
}

std::optional<ShapedTrajectoryWindow> ShaperWindowBuffer::FinishTail() {
  if (closed_) {
    tail_done_ = true;
    return std::nullopt;
  }
  RequireNotFailed();
  // The tail continues from the last shaped command window: taken before
  // the command is shaped it would flush the shapers with a held position
  // and claim indices the remaining command windows still own.
  if (!pending_windows_.empty()) {
    // Streams are driven from Python: the message names the handle's members.
    throw std::runtime_error("finalize_tail() cannot run while command windows remain (" +
                             std::to_string(pending_windows_.size()) +
                             " not shaped yet): the tail follows the last command window; produce them with "
                             "prefill() or fill_available() first.");
  }
  if (Aligned() || !request_.finalize_tail) {
    tail_done_ = true;
    return std::nullopt;
  }
  if (tail_done_ || !ShapeTailWindow()) return std::nullopt;
  return ready_windows_.back();
}

void ShaperWindowBuffer::Close() {
  closed_ = true;
  if (switch_worker_) {
    // A plan cannot be interrupted: its outcome is recorded all the same.
    try {
      CollectSwitch();
    } catch (...) {
      // Only what the planner threw other than a standard exception gets
      // here, and a closed stream has no caller left to hand it to.
    }
  }
  pending_windows_.clear();
  ready_windows_.clear();
  produced_windows_.clear();
}

// --- Shaping -------------------------------------------------------------------

ShaperWindowBuffer::ShapedEnd ShaperWindowBuffer::EndOf(const ShapedTrajectoryWindow& window) {
  const RowMajorMatrixXd& positions = window.positions;
  const Eigen::VectorXd& times = window.time_s;
  return ShapedEnd{window.stop_index, positions.row(positions.rows() - 1).transpose(), times[times.size() - 1]};
}

ShapedTrajectoryWindow ShaperWindowBuffer::ShapeNextPendingWindow() {
  // The window leaves the queue before it is shaped: it is never offered
  // again, whatever happens to it.
  const window::TrajectoryWindow source = std::move(pending_windows_.front());
  pending_windows_.pop_front();
  const SteadyTimer timer;
  const bool aligned = Aligned();
  const double weight = aligned ? 1.0 : request_.vibration_shaping_weight;
  const std::optional<Eigen::VectorXd>& profile = aligned ? kNoProfile : source.vibration_shaping_weight_profile;
  native::ShapedTrajectory shaped =
      runtime_->ProcessWindow(source, weight, profile, modal_snapshot_, request_.modal_inference_strategy);
  ShapedTrajectoryWindow window;
  window.positions = std::move(shaped.positions);
  window.velocities = std::move(shaped.velocities);
  window.accelerations = std::move(shaped.accelerations);
  window.time_s = std::move(shaped.time);
  window.start_index = source.start_index;
  window.stop_index = source.stop_index;
  window.is_tail = false;
  window.compute_time_s = timer.ElapsedS();
  window::ValidateShapedTrajectoryWindow(window);
  // Only a plain stream continues with a tail of its own.
  if (!aligned) {
    last_shaped_end_ = EndOf(window);
    last_command_row_ = source.command.row(source.command.rows() - 1).transpose();
  }
  return window;
}

bool ShaperWindowBuffer::ShapeTailWindow() {
  if (!last_shaped_end_) {
    tail_done_ = true;
    return false;
  }
  if (!tail_delays_) {
    tail_delays_ = runtime_->TailSupportSamples();
    tail_origin_ = last_shaped_end_;
  }
  const std::size_t longest = tail_delays_->empty() ? 0 : *std::max_element(tail_delays_->begin(), tail_delays_->end());
  if (longest == 0) {
    tail_done_ = true;
    return false;
  }
  const std::size_t chunk = std::min(longest, window_samples_);
  const std::size_t first = last_shaped_end_->stop_index;
  std::optional<ShapedTrajectoryWindow> shaped =
      FailingOnError(first, first + chunk, [&]() -> std::optional<ShapedTrajectoryWindow> {
        const SteadyTimer timer;
        const Eigen::VectorXd start = runtime_->LastShapedPosition(last_shaped_end_->position);
        native::ShapedTrajectory tail =
            runtime_->ShapeTailChunk(start, last_shaped_end_->time_s, first, chunk, *tail_delays_);
        const double compute_s = timer.ElapsedS();
        if (tail.positions.rows() == 0) return std::nullopt;
        if (last_command_row_) {
          tail = BlendTailWithHeldRawEndpoint(*last_command_row_, tail, runtime_->CurrentVibrationShapingWeight());
        }
        ShapedTrajectoryWindow window;
        window.positions = std::move(tail.positions);
        window.velocities = std::move(tail.velocities);
        window.accelerations = std::move(tail.accelerations);
        // Stamped k samples after the command's last row, as the whole
        // trajectory stamps its tail: stepping on from each chunk's last
        // stamp would round differently.
        const double dt = runtime_->SampleTimeS();
        window.time_s.resize(tail.time.size());
        for (Eigen::Index k = 0; k < window.time_s.size(); ++k) {
          const std::size_t after_command = first - tail_origin_->stop_index + static_cast<std::size_t>(k) + 1;
          window.time_s[k] = tail_origin_->time_s + static_cast<double>(after_command) * dt;
        }
        window.start_index = first;
        window.stop_index = first + static_cast<std::size_t>(window.positions.rows());
        window.is_tail = true;
        window.compute_time_s = compute_s;
        return window;
      });
  if (!shaped) {
    tail_done_ = true;
    return false;
  }
  const std::size_t rows = shaped->stop_index - first;
  for (std::size_t& delay : *tail_delays_) delay = delay > rows ? delay - rows : 0;
  // Shapers whose taps move during the tail may still reach before it.
  if (*std::max_element(tail_delays_->begin(), tail_delays_->end()) == 0) {
    tail_delays_ = runtime_->RemainingTailSamples();
  }
  tail_done_ = tail_delays_->empty() || *std::max_element(tail_delays_->begin(), tail_delays_->end()) == 0;
  last_shaped_end_ = EndOf(*shaped);
  ready_windows_.push_back(std::move(*shaped));
  return true;
}

// --- Aligned production -----------------------------------------------------------

void ShaperWindowBuffer::ProduceAlignedWindows() {
  produced_ = true;
  if (pending_windows_.empty()) return;
  const std::size_t first = pending_windows_.front().start_index;
  const std::size_t last = pending_windows_.back().stop_index;
  FailingOnError(first, last, [this] { ShapeAlignedOutput(); });
  tail_done_ = true;
}

void ShaperWindowBuffer::ShapeAlignedOutput() {
  const SteadyTimer production;
  std::vector<RowMajorMatrixXd> positions, velocities, accelerations;
  std::vector<Eigen::VectorXd> times;
  for (auto* parts : {&positions, &velocities, &accelerations}) parts->reserve(pending_windows_.size() + 1);
  times.reserve(pending_windows_.size() + 1);
  double compute_s = 0.0;
  while (!pending_windows_.empty()) {
    ShapedTrajectoryWindow window = ShapeNextPendingWindow();
    positions.push_back(std::move(window.positions));
    velocities.push_back(std::move(window.velocities));
    accelerations.push_back(std::move(window.accelerations));
    times.push_back(std::move(window.time_s));
    compute_s += window.compute_time_s;
  }
  if (request_.finalize_tail) {
    const SteadyTimer timer;
    std::size_t rows = 0;
    for (const auto& part : positions) rows += static_cast<std::size_t>(part.rows());
    const RowMajorMatrixXd& end = positions.back();
    native::ShapedTrajectory tail = runtime_->FinalizeTail(end.row(end.rows() - 1).transpose(),
                                                           times.back()[times.back().size() - 1], rows);
    compute_s += timer.ElapsedS();
    if (tail.positions.rows() > 0) {
      positions.push_back(std::move(tail.positions));
      velocities.push_back(std::move(tail.velocities));
      accelerations.push_back(std::move(tail.accelerations));
      times.push_back(std::move(tail.time));
    }
  }
  const Eigen::Index joints = alignment_plan_->raw_positions_rad.cols();
  native::ShapedTrajectory shaper_output{StackWindowRows(positions, joints), StackWindowRows(velocities, joints),
                                         StackWindowRows(accelerations, joints), ConcatenateWindowTimes(times)};
  positions.clear();
  velocities.clear();
  accelerations.clear();
  // The branch's states are the centred differences of its own positions,
  // not the shapers' backward differences (see `SampleGradient`): the switch
  // segment is pinned to them where it attaches.
  const double dt = runtime_->SampleTimeS();
  RowMajorMatrixXd centred_velocities = SampleGradient(shaper_output.positions, dt);
  RowMajorMatrixXd centred_accelerations = SampleGradient(centred_velocities, dt);
  const util::timing::JointTrajectory shaped(shaper_output.positions, std::move(centred_velocities),
                                             std::move(centred_accelerations), shaper_output.time);
  aligned_output_ = AlignShapedBranch(shaped, shaper_output, compute_s);
  // With the switch on the worker the first window owns all that its
  // production took, and no planning.
  carried_compute_s_ = request_.plan_switch_on_worker ? production.ElapsedS() : compute_s;
}

double ShaperWindowBuffer::AskTimeS(std::size_t window) const {
  // A consumer holds `ahead` windows ready and asks for the next one when
  // the oldest starts to play; the first ones it asks for at once.
  const std::size_t ahead = std::max<std::size_t>(1, request_.prefill_windows);
  if (window <= ahead) return 0.0;
  return static_cast<double>((window - ahead) * apply_window_samples_) * sample_time_s_;
}

bool ShaperWindowBuffer::CutAlignedWindow() {
  const std::size_t index = produced_window_is_raw_.size();
  if (switch_worker_) {
    bool done = switch_worker_->WaitUntil(0.0);
    if (!done && cut_rows_ < aligned_output_.count) {
      const double ask_s = AskTimeS(index);
      waited_for_switch_ = waited_for_switch_ || switch_worker_->ElapsedS() < ask_s;
      done = switch_worker_->WaitUntil(ask_s);
    }
    if (done) FailingOnError(cut_rows_, aligned_output_.count, [this] { CollectSwitch(); });
  }
  if (cut_rows_ >= aligned_output_.count) return false;
  const SteadyTimer timer;
  const std::size_t start = cut_rows_;
  const std::size_t stop = std::min(start + apply_window_samples_, aligned_output_.count);
  ShapedTrajectoryWindow window;
  window.positions = RowRange(aligned_output_.positions, start, stop);
  window.velocities = RowRange(aligned_output_.velocities, start, stop);
  window.accelerations = RowRange(aligned_output_.accelerations, start, stop);
  window.time_s = VectorRange(alignment_plan_->time_s, start, stop);
  window.start_index = start;
  window.stop_index = stop;
  window.is_tail = false;
  // Inline, the first window carries the whole production and the others
  // nothing; on the worker every window its own cut too.
  window.compute_time_s = carried_compute_s_ + (request_.plan_switch_on_worker ? timer.ElapsedS() : 0.0);
  carried_compute_s_ = 0.0;
  cut_rows_ = stop;
  produced_windows_.push_back(std::move(window));
  // Raw rows cut while the switch is planned are the output's own rows
  // unless the plan turns out late.
  produced_window_is_raw_.push_back(aligned_output_.raw_passthrough && !switch_worker_);
  return true;
}

void ShaperWindowBuffer::MarkCutWindowsRaw() {
  aligned_output_.raw_passthrough = true;
  std::fill(produced_window_is_raw_.begin(), produced_window_is_raw_.end(), true);
  handed_out_raw_rows_ = handed_out_raw_rows_ || aligned_windows_popped_ > 0;
}

}  // namespace vantrel::control::shaper::detail
