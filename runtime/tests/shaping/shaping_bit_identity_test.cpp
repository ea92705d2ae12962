// The shapers sum over the non-zero taps of their impulses and shape runs of
// samples in blocks. These seeded sweeps hold them to the plain rules, bit
// for bit: every output is the dense sum over every tap, from +0.0 in
// increasing tap order, of the input history that the history rules give,
// and the derivatives are the backward differences of those sums. Inputs
// include NaN and infinities, which a zero tap turns into NaN in the dense
// sum; modes repeat (cache hits, blocks) and change (builds, delay changes);
// resets, tails and fixed capacities are mixed in.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shaping_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"
#include "vantrel/control/runtime/zvd_impulse.h"

namespace vantrel::control::runtime::testing {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Every bit, except that any NaN matches any NaN: IEEE 754 leaves the sign
// and payload of a NaN result open, and a compiler may swap the operands of
// an addition of two NaNs (infinity times a zero tap gives the negative
// default NaN, a NaN input keeps its own), so those bits depend on code
// generation, not on the arithmetic.
::testing::AssertionResult SameBits(double actual, double expected) {
  if (std::isnan(actual) && std::isnan(expected)) return ::testing::AssertionSuccess();
  if (Bits(actual) == Bits(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << actual << " (0x" << std::hex << Bits(actual)
                                       << ") instead of " << expected << " (0x" << Bits(expected) << ")";
}

// The ZVD impulse by the rule written out: three impulses per mode split
// between neighbouring samples, the modes convolved densely in row order,
// next[k + i] += current[i]·w for each tap (k, w) in order and each i.
Eigen::VectorXd ReferenceImpulse(const ModalParameterMatrix& modes, double sample_time_s) {
  Eigen::VectorXd current = Eigen::VectorXd::Ones(1);
  for (Eigen::Index row = 0; row < modes.rows(); ++row) {
    const double zeta = modes(row, 1);
    const double d = std::sqrt(1.0 - zeta * zeta);
    const double omega_d = modes(row, 0) * d;
    const double k = std::exp((-zeta * kPi) / d);
    const double s = (1.0 + (k + k)) + k * k;
    const double amplitudes[3] = {1.0 / s, (k + k) / s, (k * k) / s};
    const double times[3] = {0.0 / sample_time_s, (kPi / omega_d) / sample_time_s, (kTwoPi / omega_d) / sample_time_s};
    std::vector<std::pair<Eigen::Index, double>> taps;
    for (int j = 0; j < 3; ++j) {
      const auto index = static_cast<Eigen::Index>(std::floor(times[j]));
      const double f = times[j] - std::floor(times[j]);
      taps.emplace_back(index, (1.0 - f) * amplitudes[j]);
      if (f > 0.0) taps.emplace_back(index + 1, f * amplitudes[j]);
    }
    Eigen::Index last = 0;
    for (const auto& tap : taps) last = std::max(last, tap.first);
    Eigen::VectorXd next = Eigen::VectorXd::Zero(current.size() + last);
    for (const auto& [index, weight] : taps) {
      for (Eigen::Index i = 0; i < current.size(); ++i) next[index + i] += current[i] * weight;
    }
    current = next;
  }
  return current;
}

// One axis shaped by the rules, densely: the input history newest first,
// the dense sum over every tap, the last three positions for the
// derivatives, and the one-entry cache's counts.
class ReferenceShaper {
 public:
  ReferenceShaper(double sample_time_s, std::optional<std::int64_t> capacity)
      : t_(sample_time_s), capacity_(capacity) {
    Reset();
  }

  void Reset() {
    taps_ = Eigen::VectorXd::Ones(1);
    delay_ = 0;
    history_.assign(static_cast<std::size_t>(capacity_.value_or(0)) + 1, 0.0);
    positions_ = {0.0, 0.0, 0.0};
    seeded_ = false;
  }

  // The impulse of `modes` through the one-entry cache, counted.
  Eigen::VectorXd ImpulseFor(const ModalParameterMatrix& modes) {
    if (cached_modes_ && cached_modes_->rows() == modes.rows() && cached_modes_->cols() == modes.cols() &&
        (cached_modes_->array() == modes.array()).all()) {
      ++reuse_hits_;
      return cached_taps_;
    }
    ++computations_;
    cached_modes_ = modes;
    cached_taps_ = ReferenceImpulse(modes, t_);
    return cached_taps_;
  }

  ShapedSample Shape(double x, const Eigen::VectorXd& taps, std::int64_t delay) {
    if (!capacity_ && delay != delay_) {
      const std::size_t length = static_cast<std::size_t>(delay) + 1;
      const std::size_t kept = std::min(length, history_.size());
      std::vector<double> resized(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(kept));
      resized.resize(length, resized.back());
      history_ = resized;
    }
    taps_ = taps;
    delay_ = delay;
    if (seeded_) {
      history_.insert(history_.begin(), x);
      history_.pop_back();
    } else {
      std::fill(history_.begin(), history_.end(), x);
    }
    ++shaped_;
    return Output(DenseSum());
  }

  std::vector<ShapedSample> Finalize(std::optional<std::int64_t> count) {
    std::vector<ShapedSample> tail;
    const std::int64_t n = count.value_or(delay_);
    if (n <= 0 || !seeded_ || delay_ == 0) return tail;
    const double held = history_.front();
    for (std::int64_t i = 0; i < n; ++i) {
      history_.insert(history_.begin(), held);
      history_.pop_back();
      tail.push_back(Output(DenseSum()));
    }
    return tail;
  }

  std::int64_t delay() const { return delay_; }
  const Eigen::VectorXd& taps() const { return taps_; }
  std::optional<double> held() const { return seeded_ ? std::optional<double>(history_.front()) : std::nullopt; }
  std::int64_t computations() const { return computations_; }
  std::int64_t reuse_hits() const { return reuse_hits_; }
  std::int64_t shaped() const { return shaped_; }

 private:
  double DenseSum() const {
    double y = 0.0;
    for (Eigen::Index k = 0; k < taps_.size(); ++k) y += history_[static_cast<std::size_t>(k)] * taps_[k];
    return y;
  }

  ShapedSample Output(double y) {
    if (!seeded_) {
      positions_ = {y, y, y};
      seeded_ = true;
      return ShapedSample{y, 0.0, 0.0};
    }
    positions_ = {y, positions_[0], positions_[1]};
    const double velocity = (positions_[0] - positions_[1]) / t_;
    const double previous_velocity = (positions_[1] - positions_[2]) / t_;
    return ShapedSample{y, velocity, (velocity - previous_velocity) / t_};
  }

  double t_;
  std::optional<std::int64_t> capacity_;
  Eigen::VectorXd taps_;
  std::int64_t delay_ = 0;
  std::vector<double> history_;
  std::array<double, 3> positions_{};
  bool seeded_ = false;
  std::optional<ModalParameterMatrix> cached_modes_;
  Eigen::VectorXd cached_taps_;
  std::int64_t computations_ = 0;
  std::int64_t reuse_hits_ = 0;
  std::int64_t shaped_ = 0;
};

// Draws inputs, modes and operations from one seed.
class Sweep {
 public:
  explicit Sweep(std::uint64_t seed) : random_(seed) {
    for (int i = 0; i < 6; ++i) pool_.push_back(RandomModes());
  }

  double Uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
  int Integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool Chance(double p) { return Uniform(0.0, 1.0) < p; }

  // Mostly smooth finite values, with NaN, ±inf, huge values and signed
  // zeros now and then, and rests: runs of one value (a signed zero, a NaN
  // too), whose windows the shapers sum partly once for the whole run.
  double Input() {
    if (rest_ > 0) {
      --rest_;
      return last_;
    }
    if (Chance(0.03)) rest_ = Integer(1, 300);
    last_ = Fresh();
    return last_;
  }

  // A pooled matrix most of the time, so that samples share impulses; a
  // fresh one otherwise.
  ModalParameterMatrix Modes() { return Chance(0.8) ? pool_[static_cast<std::size_t>(Integer(0, 5))] : RandomModes(); }

  // Per-sample modes in runs of equal matrices.
  std::vector<ModalParameterMatrix> ModesFor(std::size_t samples) {
    std::vector<ModalParameterMatrix> modes;
    while (modes.size() < samples) {
      const ModalParameterMatrix m = Modes();
      const std::size_t run = Chance(0.5) ? 1 : static_cast<std::size_t>(Integer(1, 400));
      for (std::size_t i = 0; i < run && modes.size() < samples; ++i) modes.push_back(m);
    }
    return modes;
  }

 private:
  // A value that is not a rest's repeat.
  double Fresh() {
    if (Chance(0.02)) {
      switch (Integer(0, 5)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return 1e308;
        case 4: return -0.0;
        default: return 0.0;
      }
    }
    value_ += Uniform(-0.1, 0.1);
    return value_;
  }

  // One or two modes with delays up to about 100 samples at 0.004 s; now
  // and then one faster than two samples a period, whose split impulses
  // land out of order and on shared taps.
  ModalParameterMatrix RandomModes() {
    const int count = Chance(0.7) ? 1 : 2;
    ModalParameterMatrix m(count, 2);
    for (int r = 0; r < count; ++r) {
      m(r, 0) = Chance(0.1) ? Uniform(500.0, 3000.0) : Uniform(20.0, 200.0);
      m(r, 1) = Uniform(0.01, 0.4);
    }
    return m;
  }

  std::mt19937_64 random_;
  std::vector<ModalParameterMatrix> pool_;
  double value_ = 0.0;
  double last_ = 0.0;
  int rest_ = 0;
};

constexpr double kT = 0.004;
// Above the longest delay the sweep's modes give (two slow modes).
constexpr std::int64_t kRoomyCapacity = 200;

void ExpectSameSample(const ShapedSample& actual, const ShapedSample& expected, const std::string& where) {
  EXPECT_TRUE(SameBits(actual.position, expected.position)) << where << " position";
  EXPECT_TRUE(SameBits(actual.velocity, expected.velocity)) << where << " velocity";
  EXPECT_TRUE(SameBits(actual.acceleration, expected.acceleration)) << where << " acceleration";
}

void ExpectSameState(const ImpulseShaper& shaper, const ReferenceShaper& reference, const std::string& where) {
  EXPECT_EQ(shaper.delay_samples(), reference.delay()) << where;
  EXPECT_EQ(shaper.held_input().has_value(), reference.held().has_value()) << where;
  if (shaper.held_input() && reference.held()) {
    EXPECT_TRUE(SameBits(*shaper.held_input(), *reference.held())) << where;
  }
  const Eigen::VectorXd taps = shaper.impulse();
  ASSERT_EQ(taps.size(), reference.taps().size()) << where;
  for (Eigen::Index k = 0; k < taps.size(); ++k) EXPECT_TRUE(SameBits(taps[k], reference.taps()[k])) << where;
  const ImpulseShaperDiagnostics d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations, reference.computations()) << where;
  EXPECT_EQ(d.impulse_reuse_hits, reference.reuse_hits()) << where;
  EXPECT_EQ(d.shaped_samples, reference.shaped()) << where;
}

class SweptSeed : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SweptSeed, BuiltImpulsesAreTheDenseRuleBitForBit) {
  Sweep sweep(GetParam());
  for (int i = 0; i < 200; ++i) {
    const ModalParameterMatrix modes = sweep.Modes();
    const double sample_time_s = sweep.Chance(0.5) ? kT : sweep.Uniform(1e-4, 0.02);
    const Eigen::VectorXd expected = ReferenceImpulse(modes, sample_time_s);
    const ZvdImpulse built = ImpulseShaper(sample_time_s).ComputeZvdShaper(modes);
    ASSERT_EQ(built.impulse.size(), expected.size());
    EXPECT_EQ(built.delay_samples, expected.size() - 1);
    for (Eigen::Index k = 0; k < expected.size(); ++k) EXPECT_TRUE(SameBits(built.impulse[k], expected[k])) << k;
  }
}

// The fault: a large impulse served again for modes or a period a bit
// apart from those it was built for. A session's axes shaped with the same
// many modes (a fallback covering every band along a move) build their
// impulse once and copy it; each build here must still be its own modes'.
TEST(LargeImpulses, EachBuildIsItsOwnModesDenseRuleBitForBit) {
  ModalParameterMatrix many(12, 2);
  for (Eigen::Index row = 0; row < many.rows(); ++row) {
    many(row, 0) = 15.0 + 6.5 * static_cast<double>(row);
    many(row, 1) = 0.03 + 0.002 * static_cast<double>(row);
  }
  ModalParameterMatrix faster = many;
  faster(5, 0) = std::nextafter(faster(5, 0), 100.0);
  ModalParameterMatrix damper = many;
  damper(11, 1) = std::nextafter(damper(11, 1), 1.0);
  const struct {
    const char* name;
    const ModalParameterMatrix* modes;
    double sample_time_s;
  } builds[] = {{"first", &many, kT},           {"again", &many, kT},         {"one frequency an ulp up", &faster, kT},
                {"back", &many, kT},            {"one damping an ulp up", &damper, kT},
                {"another period", &many, 0.00125}, {"the first period again", &many, kT}};
  Eigen::Index most_taps = 0;
  for (const auto& build : builds) {
    const Eigen::VectorXd expected = ReferenceImpulse(*build.modes, build.sample_time_s);
    const Eigen::VectorXd built = BuildZvdImpulse(*build.modes, "params_array", build.sample_time_s);
    ASSERT_EQ(built.size(), expected.size()) << build.name;
    for (Eigen::Index k = 0; k < expected.size(); ++k) ASSERT_TRUE(SameBits(built[k], expected[k])) << build.name << k;
    most_taps = std::max(most_taps, static_cast<Eigen::Index>((built.array() != 0.0).count()));
  }
  // Thousands of taps, as a fallback's impulse has.
  EXPECT_GT(most_taps, 1000);
}

TEST_P(SweptSeed, ImpulseShaperEqualsTheDenseRulesBitForBit) {
  Sweep sweep(GetParam());
  for (const std::optional<std::int64_t> capacity : {std::optional<std::int64_t>(), std::optional(kRoomyCapacity)}) {
    ImpulseShaper shaper(kT, capacity);
    ReferenceShaper reference(kT, capacity);
    for (int op = 0; op < 300; ++op) {
      const std::string where = "op " + std::to_string(op);
      const int kind = sweep.Integer(0, 9);
      if (kind <= 3) {
        const double x = sweep.Input();
        const ModalParameterMatrix modes = sweep.Modes();
        const ShapedSample s = shaper.ShapeSample(x, modes);
        const Eigen::VectorXd taps = reference.ImpulseFor(modes);
        ExpectSameSample(s, reference.Shape(x, taps, taps.size() - 1), where);
      } else if (kind <= 6) {
        const auto n = static_cast<std::size_t>(sweep.Integer(1, 700));
        Eigen::VectorXd x(static_cast<Eigen::Index>(n));
        for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = sweep.Input();
        const bool reset = sweep.Chance(0.3);
        const std::vector<ModalParameterMatrix> modes =
            sweep.Chance(0.3) ? std::vector<ModalParameterMatrix>{sweep.Modes()} : sweep.ModesFor(n);
        const ShapedSignal shaped = shaper.ShapeTrajectory(x, modes, reset);
        if (reset) reference.Reset();
        for (std::size_t i = 0; i < n; ++i) {
          const Eigen::VectorXd taps = reference.ImpulseFor(modes[modes.size() == 1 ? 0 : i]);
          const ShapedSample expected = reference.Shape(x[static_cast<Eigen::Index>(i)], taps, taps.size() - 1);
          const auto e = static_cast<Eigen::Index>(i);
          ExpectSameSample({shaped.positions[e], shaped.velocities[e], shaped.accelerations[e]}, expected,
                           where + " sample " + std::to_string(i));
        }
      } else if (kind == 7) {
        const std::optional<std::int64_t> count =
            sweep.Chance(0.5) ? std::nullopt : std::optional<std::int64_t>(sweep.Integer(0, 600));
        const std::vector<ShapedSample> tail = shaper.Finalize(count);
        const std::vector<ShapedSample> expected = reference.Finalize(count);
        ASSERT_EQ(tail.size(), expected.size()) << where;
        for (std::size_t i = 0; i < tail.size(); ++i) ExpectSameSample(tail[i], expected[i], where + " tail");
      } else if (kind == 8) {
        // A caller's impulse with zero taps inside and at its end.
        ZvdImpulse prepared = shaper.ComputeZvdShaper(sweep.Modes());
        prepared.impulse[prepared.impulse.size() / 2] = 0.0;
        prepared.impulse[prepared.impulse.size() - 1] = -0.0;
        const double x = sweep.Input();
        ExpectSameSample(shaper.ShapePreparedSample(x, prepared),
                         reference.Shape(x, prepared.impulse, prepared.delay_samples), where + " prepared");
      } else {
        shaper.ResetState();
        reference.Reset();
      }
      ExpectSameState(shaper, reference, where);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_P(SweptSeed, SharedAxisSessionEqualsTheDenseRulesPerAxisBitForBit) {
  Sweep sweep(GetParam());
  constexpr std::int64_t kAxes = 5;
  for (const std::optional<std::int64_t> capacity : {std::optional<std::int64_t>(), std::optional(kRoomyCapacity)}) {
    SharedAxisShaperSession session(kAxes, kT, capacity);
    std::vector<ReferenceShaper> axes(kAxes, ReferenceShaper(kT, capacity));
    for (int op = 0; op < 120; ++op) {
      const std::string where = "op " + std::to_string(op);
      const int kind = sweep.Integer(0, 7);
      if (kind <= 5) {
        const auto n = static_cast<std::size_t>(kind == 0 ? 1 : sweep.Integer(1, 700));
        native::RowMajorMatrixXd command(static_cast<Eigen::Index>(n), kAxes);
        for (Eigen::Index i = 0; i < command.size(); ++i) command.data()[i] = sweep.Input();
        const std::vector<ModalParameterMatrix> modes = sweep.ModesFor(n);
        const SharedAxisShapingResult shaped = session.ShapeTrajectory(command, modes);
        for (std::size_t i = 0; i < n; ++i) {
          const auto r = static_cast<Eigen::Index>(i);
          for (Eigen::Index a = 0; a < kAxes; ++a) {
            ReferenceShaper& axis = axes[static_cast<std::size_t>(a)];
            const Eigen::VectorXd taps = axis.ImpulseFor(modes[i]);
            const ShapedSample expected = axis.Shape(command(r, a), taps, taps.size() - 1);
            ExpectSameSample({shaped.positions(r, a), shaped.velocities(r, a), shaped.accelerations(r, a)}, expected,
                             where + " row " + std::to_string(i) + " axis " + std::to_string(a));
          }
          EXPECT_EQ(shaped.delay_samples[r], axes[0].delay()) << where;
        }
      } else if (kind == 6) {
        const std::optional<std::int64_t> count =
            sweep.Chance(0.5) ? std::nullopt : std::optional<std::int64_t>(sweep.Integer(0, 600));
        const SharedAxisShapingResult tail = session.Finalize(count);
        for (Eigen::Index a = 0; a < kAxes; ++a) {
          const std::vector<ShapedSample> expected = axes[static_cast<std::size_t>(a)].Finalize(count);
          ASSERT_EQ(tail.positions.rows(), static_cast<Eigen::Index>(expected.size())) << where;
          for (std::size_t j = 0; j < expected.size(); ++j) {
            const auto r = static_cast<Eigen::Index>(j);
            ExpectSameSample({tail.positions(r, a), tail.velocities(r, a), tail.accelerations(r, a)}, expected[j],
                             where + " tail");
          }
        }
      } else {
        session.ResetState();
        for (ReferenceShaper& axis : axes) axis.Reset();
      }
      EXPECT_EQ(session.delay_samples_by_axis()[0], axes[0].delay()) << where;
      const Eigen::VectorXd held = session.held_inputs();
      EXPECT_EQ(held.size() != 0, axes[0].held().has_value()) << where;
      for (Eigen::Index a = 0; a < held.size(); ++a) {
        EXPECT_TRUE(SameBits(held[a], *axes[static_cast<std::size_t>(a)].held())) << where;
      }
      const ImpulseShaperDiagnostics d = session.diagnostics();
      EXPECT_EQ(d.impulse_computations, axes[0].computations()) << where;
      EXPECT_EQ(d.impulse_reuse_hits, axes[0].reuse_hits()) << where;
      EXPECT_EQ(d.shaped_samples, axes[0].shaped() * kAxes) << where;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SweptSeed, ::testing::Values(1u, 2u, 3u, 20240607u));

}  // namespace
}  // namespace vantrel::control::runtime::testing
