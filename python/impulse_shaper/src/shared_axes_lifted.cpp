/*
 * Shapes a multi-axis command with one impulse sequence shared by its axes, and derives velocity
 * and acceleration from the shaped positions by finite differences. After the argument checks,
 * each sample rebuilds the impulse if its modes changed, puts its index at the front of the input
 * schedule, sums the input rows its taps point at, and writes the result to three output rings.
 * The schedule must cover the impulse before taps are read, and the rings must have their size
 * before the head moves. Finally both are unrolled newest first, in the layout of the initial
 * histories.
 */
#include "control/shared_axes_lifted.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "control/zvd_impulse.h"
#include "vantrel/native/shape_refusal.h"

namespace control {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e9;
}

// The three output rings share one head: row `head` is the newest sample,
// row (head + t) mod rows the one t samples older.
struct OutputRings {
  RowMatrix y;
  RowMatrix v;
  RowMatrix a;
  Eigen::Index head = 0;

  Eigen::Index rows() const { return y.rows(); }

  // Re-lays every ring out to `rows` rows, newest in row 0. Seeded rings keep
  // their newest rows and grow by repeating the oldest kept one; unseeded
  // rings hold nothing real and become copies of the fill rows.
  void resize(Eigen::Index new_rows, const double* y_fill, bool seeded) {
    const Eigen::Index axes = y.cols();
    // Seeded rings of the right size stay as they are, head included; unseeded ones are refilled
    // even when the size already matches.
    if (seeded && new_rows == rows()) {
      return;
    }
    if (!seeded) {
      y = Eigen::Map<const Eigen::RowVectorXd>(y_fill, axes).replicate(new_rows, 1);
      v = RowMatrix::Zero(new_rows, axes);
      a = RowMatrix::Zero(new_rows, axes);
      head = 0;
      return;
    }
    const Eigen::Index old_rows = rows();
    const Eigen::Index kept = std::min(new_rows, old_rows);
    auto relay = [&](RowMatrix& ring, const double* fill) {
      RowMatrix out(new_rows, axes);
      // Unrolls from the head: with 4 old rows and head 3, the rows are taken in the order 3, 0,
      // 1, 2.
      for (Eigen::Index t = 0; t < kept; ++t) {
        out.row(t) = ring.row((head + t) % old_rows);
      }
      for (Eigen::Index t = kept; t < new_rows; ++t) {
        if (kept > 0) {
          out.row(t) = out.row(kept - 1);
        } else {
          out.row(t) = Eigen::Map<const Eigen::RowVectorXd>(fill, axes);
        }
      }
      ring = std::move(out);
    };
    const Eigen::RowVectorXd zeros = Eigen::RowVectorXd::Zero(axes);
    relay(y, y_fill);
    relay(v, zeros.data());
    relay(a, zeros.data());
    // Reset only after all three relays, because each of them still reads its ring through the old
    // head.
    head = 0;
  }
};

constexpr const char* kNonEmpty = "command and initial histories must be non-empty 2D arrays";

void CheckArguments(const Eigen::MatrixXd& command, const std::vector<Eigen::MatrixXd>& params_sequence,
                    const Eigen::MatrixXd& initial_input_history, const Eigen::MatrixXd& initial_y_history,
                    const Eigen::MatrixXd& initial_v_history, const Eigen::MatrixXd& initial_a_history,
                    int initial_M, double sample_time) {
  check_sample_time(sample_time, "sample_time");
  if (initial_M < 0) {
    throw std::invalid_argument("initial_M must be non-negative");
  }
  if (command.cols() == 0) {
    throw std::invalid_argument(shape_message(kNonEmpty, "(N, A) with A >= 1 for command", command.rows(), 0));
  }
  if (initial_input_history.rows() == 0) {
    throw std::invalid_argument(shape_message(kNonEmpty, "(H, A) with H >= 1 for initial_input_history", 0,
                                              initial_input_history.cols()));
  }
  // A command without rows passes together with an empty params_sequence; the sample loop then
  // does nothing and the initial state is carried to the result.
  if (params_sequence.size() != static_cast<std::size_t>(command.rows())) {
    throw std::invalid_argument(vantrel::native::LengthRefusal("params_sequence length must match command samples",
                                                               static_cast<std::size_t>(command.rows()),
                                                               params_sequence.size()));
  }
  const Eigen::Index axes = command.cols();
  const std::string columns = std::to_string(axes) + ") for ";
  for (const auto& [history, name] : {std::pair{&initial_input_history, "initial_input_history"},
                                      {&initial_y_history, "initial_y_history"},
                                      {&initial_v_history, "initial_v_history"},
                                      {&initial_a_history, "initial_a_history"}}) {
    if (history->cols() != axes) {
      throw std::invalid_argument(shape_message("history axis counts must match command axis count",
                                                "(H, " + columns + name, history->rows(), history->cols()));
    }
  }
  for (const auto& [history, name] : {std::pair{&initial_y_history, "initial_y_history"},
                                      {&initial_v_history, "initial_v_history"},
                                      {&initial_a_history, "initial_a_history"}}) {
    // Widths were matched above, so the message can give axes as the actual column count.
    if (history->rows() == 0) {
      throw std::invalid_argument(
          shape_message("output histories must be non-empty",
                        "(H, " + std::to_string(axes) + ") with H >= 1 for " + name, 0, axes));
    }
  }
  // The three output histories hold the same samples.
  const std::string rows = "(" + std::to_string(initial_y_history.rows()) + ", " + columns;
  for (const auto& [history, name] :
       {std::pair{&initial_v_history, "initial_v_history"}, {&initial_a_history, "initial_a_history"}}) {
    if (history->rows() != initial_y_history.rows()) {
      throw std::invalid_argument(
          shape_message("output history lengths must match", rows + name, history->rows(), history->cols()));
    }
  }
}

}  // namespace

SharedAxesLiftedResult shapeSharedAxesLifted(const Eigen::MatrixXd& command,
                                             const std::vector<Eigen::MatrixXd>& params_sequence,
                                             const Eigen::MatrixXd& initial_input_history,
                                             const Eigen::MatrixXd& initial_y_history,
                                             const Eigen::MatrixXd& initial_v_history,
                                             const Eigen::MatrixXd& initial_a_history, int initial_M,
                                             bool initial_buffers_seeded, double sample_time) {
  CheckArguments(command, params_sequence, initial_input_history, initial_y_history, initial_v_history,
                 initial_a_history, initial_M, sample_time);
  const double Ts = sample_time;
  const Eigen::Index samples = command.rows();
  const Eigen::Index axes = command.cols();
  const std::int64_t history_rows = initial_input_history.rows();

  SharedAxesLiftedResult result;
  result.positions.resize(samples, axes);
  result.velocities.resize(samples, axes);
  result.accelerations.resize(samples, axes);
  result.M_sequence.resize(samples);

  // Row-major copies keep the axes of one sample contiguous, which lets input_row hand out a plain
  // pointer to them. Both must outlive those pointers.
  const RowMatrix inputs_before = initial_input_history;
  const RowMatrix inputs = command;
  // Virtual sample v names row v of the history below H and row v - H of the
  // command above it; the history is a schedule of such indices, never copies.
  auto input_row = [&](std::int64_t v) -> const double* {
    // With 3 history rows, index 2 is history row 2 and index 4 is command row 1.
    return v < history_rows ? inputs_before.row(static_cast<Eigen::Index>(v)).data()
                            : inputs.row(static_cast<Eigen::Index>(v - history_rows)).data();
  };
  // Entry k is the input k samples back, so row 0 of the initial history is taken as the newest.
  std::vector<std::int64_t> schedule(static_cast<std::size_t>(history_rows));
  for (std::int64_t k = 0; k < history_rows; ++k) {
    schedule[static_cast<std::size_t>(k)] = k;
  }

  OutputRings rings{initial_y_history, initial_v_history, initial_a_history, 0};
  // Decides once per call whether the history follows the impulse length or keeps a fixed
  // capacity. With initial_M 4, a history of 5 rows follows it, while one of 8 rows stays at 8.
  // Widening before the addition keeps the largest int from overflowing.
  const bool tracks_delay = static_cast<std::int64_t>(initial_M) + 1 >= history_rows;
  bool seeded = initial_buffers_seeded;

  SparseImpulseBuilder builder;
  SparseImpulse impulse;
  int length = 1;
  std::vector<int> tap_positions;
  std::vector<double> tap_weights;
  Eigen::RowVectorXd acc(axes);
  const Eigen::RowVectorXd zeros = Eigen::RowVectorXd::Zero(axes);

  for (Eigen::Index i = 0; i < samples; ++i) {
    const std::size_t sample = static_cast<std::size_t>(i);
    // Under the previous sample's modes the impulse and its taps stand.
    const bool new_impulse = i == 0 || !same_modal_matrix(params_sequence[sample], params_sequence[sample - 1]);
    auto phase_start = Clock::now();
    if (new_impulse) {
      // Skipping the build also skips its mode checks, which an equal matrix has already passed at
      // the previous sample.
      length = builder.build(params_sequence[sample], Ts, impulse);
    }
    const int delay = length - 1;
    result.profile_impulse_seconds += SecondsSince(phase_start);

    phase_start = Clock::now();
    if (!tracks_delay) {
      // Taps reach position length - 1, so a longer impulse would index past the fixed schedule.
      // The throw abandons the whole call, including samples already shaped.
      if (length > history_rows) {
        throw std::invalid_argument("computed ZVD delay exceeds fixed shaper history capacity");
      }
    } else if (schedule.size() != static_cast<std::size_t>(length)) {
      // Brought to the impulse's length on every mismatch, not only when the
      // delay changes: a history shorter than initial_M + 1 would otherwise
      // leave taps past the schedule's end.
      const std::int64_t oldest = schedule.back();
      // Growing repeats the oldest index and shrinking drops the oldest ones: {7, 6, 5} becomes
      // {7, 6, 5, 5, 5} at length 5 and {7, 6} at length 2. Dropped indices do not come back if
      // the impulse grows again.
      schedule.resize(static_cast<std::size_t>(length), oldest);
    }
    const std::int64_t current = history_rows + i;
    if (seeded) {
      // Copying from the back moves each index before its slot is overwritten, so {4, 3, 2}
      // becomes {5, 4, 3} when 5 arrives. With a single entry the range is empty and just the
      // front is replaced.
      std::copy_backward(schedule.begin(), schedule.end() - 1, schedule.end());
      schedule.front() = current;
    } else {
      // The first input is treated as having been held forever. Since the impulse weights sum to 1
      // up to rounding, the output starts at that input without a transient.
      std::fill(schedule.begin(), schedule.end(), current);
    }
    result.profile_schedule_seconds += SecondsSince(phase_start);

    phase_start = Clock::now();
    if (new_impulse) {
      // The impulse is built as its non-zero taps already.
      tap_positions.assign(impulse.positions.begin(), impulse.positions.end());
      tap_weights.assign(impulse.weights.begin(), impulse.weights.end());
    }
    acc.setZero();
    // Positions without a tap are not read at all, so a NaN or infinity sitting there does not
    // enter this sum.
    for (std::size_t t = 0; t < tap_positions.size(); ++t) {
      const double* row = input_row(schedule[static_cast<std::size_t>(tap_positions[t])]);
      const double w = tap_weights[t];
      for (Eigen::Index c = 0; c < axes; ++c) {
        acc[c] += w * row[c];
      }
    }
    result.profile_tap_seconds += SecondsSince(phase_start);

    phase_start = Clock::now();
    if (tracks_delay) {
      // A second difference needs three positions, so an impulse of length 1 still gets three
      // rows.
      const Eigen::Index ring_rows = std::max(3, length);
      if (rings.rows() != ring_rows) {
        rings.resize(ring_rows, inputs.row(i).data(), seeded);
      }
    }
    const Eigen::Index rows = rings.rows();
    Eigen::Index& head = rings.head;
    if (seeded) {
      // Steps back onto the oldest row, which the new sample overwrites. Adding rows first keeps
      // the remainder non-negative: with 4 rows, head 0 moves to 3.
      head = (head + rows - 1) % rows;
      rings.y.row(head) = acc;
      // The slot still holds the oldest sample's derivatives; in a one-row ring these zeros are
      // what gets reported.
      rings.v.row(head).setZero();
      rings.a.row(head).setZero();
      if (rows > 1) {
        const Eigen::Index p1 = (head + 1) % rows;
        rings.v.row(head) = (rings.y.row(head) - rings.y.row(p1)) / Ts;
        if (rows > 2) {
          const Eigen::Index p2 = (head + 2) % rows;
          // Now that the previous sample has a newer neighbour, its stored velocity becomes a
          // central difference. The row already written to result.velocities keeps its backward
          // difference, so the two can differ.
          rings.v.row(p1) = (rings.y.row(head) - rings.y.row(p2)) / (Ts + Ts);
          // For positions 0, 1, 4 with Ts = 1, the head velocity is 3, the previous one becomes 2,
          // and both accelerations become 4 - 2 + 0 = 2.
          rings.a.row(p1) = ((rings.y.row(head) - (rings.y.row(p1) + rings.y.row(p1))) + rings.y.row(p2)) / (Ts * Ts);
          // The second difference itself: differencing the velocity just
          // replaced by a central one would report half of it.
          rings.a.row(head) = rings.a.row(p1);
        } else {
          // Two rows hold no third position, so acceleration comes from the stored velocities, and
          // the previous one is still a backward difference here.
          rings.a.row(head) = (rings.v.row(head) - rings.v.row(p1)) / Ts;
        }
      }
    } else {
      // Every row gets the first output, so the next sample is differenced against a system at
      // rest. This also replaces the raw input a resize may have filled in.
      rings.y = acc.replicate(rows, 1);
      rings.v.setZero();
      rings.a.setZero();
      head = 0;
    }
    result.positions.row(i) = rings.y.row(head);
    result.velocities.row(i) = rings.v.row(head);
    result.accelerations.row(i) = rings.a.row(head);
    result.profile_history_seconds += SecondsSince(phase_start);
    result.M_sequence[i] = delay;
    seeded = true;
  }

  const auto finalize_start = Clock::now();
  const Eigen::Index schedule_rows = static_cast<Eigen::Index>(schedule.size());
  result.final_input_history.resize(schedule_rows, axes);
  for (Eigen::Index k = 0; k < schedule_rows; ++k) {
    // Indices become real rows here, repeats included. When the delay is tracked and samples were
    // shaped, the row count equals final_M + 1, so passing both back in selects tracking again.
    result.final_input_history.row(k) =
        Eigen::Map<const Eigen::RowVectorXd>(input_row(schedule[static_cast<std::size_t>(k)]), axes);
  }
  const Eigen::Index final_rows = tracks_delay ? std::max(3, length) : initial_y_history.rows();
  // Reached when there were no samples, since the loop has otherwise sized the rings already.
  // Seeded rings then repeat their oldest row, and unseeded ones become zeros.
  if (rings.rows() < final_rows) {
    rings.resize(final_rows, zeros.data(), seeded);
  }
  result.final_y_history.resize(final_rows, axes);
  result.final_v_history.resize(final_rows, axes);
  result.final_a_history.resize(final_rows, axes);
  for (Eigen::Index t = 0; t < final_rows; ++t) {
    const Eigen::Index row = (rings.head + t) % rings.rows();
    result.final_y_history.row(t) = rings.y.row(row);
    result.final_v_history.row(t) = rings.v.row(row);
    result.final_a_history.row(t) = rings.a.row(row);
  }
  if (samples > 0) {
    result.final_impulse = impulse.dense();
    result.final_M = length - 1;
  } else {
    // No impulse was built, so the result carries the identity impulse and passes the caller's
    // delay through unchanged.
    result.final_impulse = Eigen::VectorXd::Ones(1);
    result.final_M = initial_M;
  }
  // Still false only if the caller passed false and there was no sample to seed the buffers.
  result.buffers_seeded = seeded;
  result.profile_finalize_seconds = SecondsSince(finalize_start);
  return result;
}

}  // namespace control
