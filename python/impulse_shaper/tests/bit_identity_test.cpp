// The shaper sums over the non-zero taps of its impulses and shapes whole
// trajectories a tap at a time across samples. These seeded sweeps hold it
// to the plain rules, bit for bit: every output is the dense sum over every
// tap, from 0.0 in increasing tap order, of the inputs the ring (or, from a
// reset, the true earlier inputs) gives, with NaN and infinities among them,
// which a zero tap turns into NaN in the dense sum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "control/impulse_shaper.h"
#include "modal_matrix.h"

namespace control {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Every bit, except that any NaN matches any NaN: IEEE 754 leaves the sign
// and payload of a NaN result open, and a compiler may swap the operands of
// an addition of two NaNs (infinity times a zero tap gives the negative
// default NaN, a NaN input keeps its own), so those bits depend on code
// generation, not on the arithmetic.
::testing::AssertionResult SameBits(double actual, double expected) {
  if (std::isnan(actual) && std::isnan(expected)) return ::testing::AssertionSuccess();
  std::uint64_t a;
  std::uint64_t e;
  std::memcpy(&a, &actual, sizeof a);
  std::memcpy(&e, &expected, sizeof e);
  if (a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << actual << " instead of " << expected;
}

// The impulse by the rule written out: each mode's three impulses split
// between neighbouring samples, convolved into a zeroed vector with, for
// every entry x = h[k] in increasing k and each tap (p, w) in placement
// order, out[p + k] = w·x + out[p + k].
Eigen::VectorXd ReferenceImpulse(const Eigen::MatrixXd& modes, double Ts) {
  std::vector<double> h{1.0};
  for (Eigen::Index row = 0; row < modes.rows(); ++row) {
    const double zeta = modes(row, 1);
    const double s = std::sqrt(1.0 - zeta * zeta);
    const double k = std::exp((-zeta * kPi) / s);
    const double damped = modes(row, 0) * s;
    const double sum = (1.0 + (k + k)) + k * k;
    const double amplitudes[3] = {1.0 / sum, (k + k) / sum, (k * k) / sum};
    const double times[3] = {0.0 / Ts, (kPi / damped) / Ts, (kTwoPi / damped) / Ts};
    std::vector<std::pair<int, double>> taps;
    int last = 0;
    for (int j = 0; j < 3; ++j) {
      const int whole = static_cast<int>(std::floor(times[j]));
      const double f = times[j] - std::floor(times[j]);
      taps.emplace_back(whole, (1.0 - f) * amplitudes[j]);
      last = std::max(last, whole);
      if (f > 0.0) {
        taps.emplace_back(whole + 1, f * amplitudes[j]);
        last = std::max(last, whole + 1);
      }
    }
    std::vector<double> out(h.size() + static_cast<std::size_t>(last), 0.0);
    for (std::size_t i = 0; i < h.size(); ++i) {
      for (const auto& [p, w] : taps) out[static_cast<std::size_t>(p) + i] = w * h[i] + out[static_cast<std::size_t>(p) + i];
    }
    h = out;
  }
  return Eigen::Map<const Eigen::VectorXd>(h.data(), static_cast<Eigen::Index>(h.size()));
}

// The per-sample rules with a plain ring (newest first) and the dense sum.
class ReferenceRing {
 public:
  explicit ReferenceRing(double Ts) : Ts_(Ts) {}

  ImpulseShaper::Sample Shape(double x, const Eigen::VectorXd& h) {
    const std::size_t length = static_cast<std::size_t>(h.size());
    if (length != ring_.size()) {
      std::vector<double> resized(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(std::min(length, ring_.size())));
      resized.resize(length, resized.back());
      ring_ = resized;
    }
    h_ = h;
    Insert(x);
    return Output();
  }

  std::vector<ImpulseShaper::Sample> Finalize() {
    std::vector<ImpulseShaper::Sample> tail;
    if (!seeded_ || h_.size() <= 1) return tail;
    const double held = ring_.front();
    for (Eigen::Index i = 0; i + 1 < h_.size(); ++i) {
      Insert(held);
      tail.push_back(Output());
    }
    return tail;
  }

  // The state a trajectory from a reset leaves: the last inputs, the last
  // two positions, the last impulse.
  void Assume(const Eigen::VectorXd& x, double last_position, double position_before, const Eigen::VectorXd& h) {
    h_ = h;
    ring_.assign(static_cast<std::size_t>(h.size()), x[0]);
    for (std::size_t k = 0; k < ring_.size() && static_cast<Eigen::Index>(k) < x.size(); ++k) {
      ring_[k] = x[x.size() - 1 - static_cast<Eigen::Index>(k)];
    }
    p1_ = last_position;
    p2_ = position_before;
    seeded_ = true;
  }

 private:
  void Insert(double x) {
    if (seeded_) {
      ring_.insert(ring_.begin(), x);
      ring_.pop_back();
    } else {
      std::fill(ring_.begin(), ring_.end(), x);
    }
  }

  ImpulseShaper::Sample Output() {
    double y = 0.0;
    for (Eigen::Index k = 0; k < h_.size(); ++k) y += h_[k] * ring_[static_cast<std::size_t>(k)];
    if (!seeded_) {
      seeded_ = true;
      p1_ = p2_ = y;
      return {y, 0.0, 0.0};
    }
    const double v = (y - p1_) / Ts_;
    const double a = ((y - (p1_ + p1_)) + p2_) / (Ts_ * Ts_);
    p2_ = p1_;
    p1_ = y;
    return {y, v, a};
  }

  double Ts_;
  std::vector<double> ring_{0.0};
  Eigen::VectorXd h_ = Eigen::VectorXd::Ones(1);
  double p1_ = 0.0;
  double p2_ = 0.0;
  bool seeded_ = false;
};

class Draws {
 public:
  explicit Draws(unsigned seed) : random_(seed) {
    for (int i = 0; i < 5; ++i) pool_.push_back(Fresh());
  }
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }
  bool Chance(double p) { return Uniform(0.0, 1.0) < p; }
  double Input() {
    if (Chance(0.02)) {
      const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -0.0};
      return specials[static_cast<int>(Uniform(0.0, 4.0))];
    }
    return value_ += Uniform(-0.1, 0.1);
  }
  Eigen::MatrixXd Modes() { return Chance(0.7) ? pool_[static_cast<std::size_t>(Uniform(0.0, 5.0))] : Fresh(); }

 private:
  Eigen::MatrixXd Fresh() {
    Eigen::MatrixXd m(Chance(0.7) ? 1 : 2, 2);
    // Now and then a mode faster than two samples a period, whose split
    // impulses land out of order and on shared taps.
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
      m.row(r) << (Chance(0.1) ? Uniform(500.0, 3000.0) : Uniform(20.0, 150.0)), Uniform(0.01, 0.4);
    }
    return m;
  }
  std::mt19937 random_;
  std::vector<Eigen::MatrixXd> pool_;
  double value_ = 0.0;
};

void ExpectSame(const ImpulseShaper::Sample& actual, const ImpulseShaper::Sample& expected, const std::string& where) {
  EXPECT_TRUE(SameBits(std::get<0>(actual), std::get<0>(expected))) << where << " position";
  EXPECT_TRUE(SameBits(std::get<1>(actual), std::get<1>(expected))) << where << " velocity";
  EXPECT_TRUE(SameBits(std::get<2>(actual), std::get<2>(expected))) << where << " acceleration";
}

constexpr double kTs = 0.004;

class Seed : public ::testing::TestWithParam<unsigned> {};

TEST_P(Seed, ImpulsesAreTheDenseRule) {
  Draws draws(GetParam());
  ImpulseShaper shaper(kTs);
  for (int i = 0; i < 200; ++i) {
    const Eigen::MatrixXd modes = draws.Modes();
    const Eigen::VectorXd expected = ReferenceImpulse(modes, kTs);
    const auto [taps, delay] = shaper.compute_zvd_shaper(modes);
    ASSERT_EQ(taps.size(), expected.size());
    EXPECT_EQ(delay, expected.size() - 1);
    for (Eigen::Index k = 0; k < taps.size(); ++k) EXPECT_TRUE(SameBits(taps[k], expected[k])) << k;
  }
}

TEST_P(Seed, SampleBySampleAndTailAreTheDenseRules) {
  Draws draws(GetParam());
  ImpulseShaper shaper(kTs);
  ReferenceRing reference(kTs);
  for (int i = 0; i < 3000; ++i) {
    const std::string where = "sample " + std::to_string(i);
    if (draws.Chance(0.005)) {
      const std::vector<ImpulseShaper::Sample> tail = shaper.finalize();
      const std::vector<ImpulseShaper::Sample> expected = reference.Finalize();
      ASSERT_EQ(tail.size(), expected.size()) << where;
      for (std::size_t j = 0; j < tail.size(); ++j) ExpectSame(tail[j], expected[j], where + " tail");
    }
    const Eigen::MatrixXd modes = draws.Modes();
    const double x = draws.Input();
    ExpectSame(shaper.shapeSample(x, modes), reference.Shape(x, ReferenceImpulse(modes, kTs)), where);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_P(Seed, TrajectoryFromResetIsTheDenseSumOfTheTrueInputs) {
  Draws draws(GetParam());
  for (const int threads : {1, 3}) {
    for (int call = 0; call < 4; ++call) {
      const auto n = static_cast<Eigen::Index>(draws.Uniform(1.0, 3000.0));
      Eigen::VectorXd x(n);
      std::vector<Eigen::MatrixXd> modes;
      for (Eigen::Index i = 0; i < n; ++i) {
        x[i] = draws.Input();
        modes.push_back(i == 0 || draws.Chance(0.02) ? draws.Modes() : modes.back());
      }
      ImpulseShaper shaper(kTs);
      const auto [y, v, a] = shaper.shapeTrajectory(x, modes, true, threads);
      Eigen::VectorXd expected(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::VectorXd h = ReferenceImpulse(modes[static_cast<std::size_t>(i)], kTs);
        double sum = 0.0;
        for (Eigen::Index k = 0; k < h.size(); ++k) sum += (i - k >= 0 ? x[i - k] : x[0]) * h[k];
        expected[i] = sum;
        const std::string where = std::to_string(threads) + " threads, sample " + std::to_string(i);
        ASSERT_TRUE(SameBits(y[i], sum)) << where;
        const double p1 = i >= 1 ? expected[i - 1] : sum;
        const double p2 = i >= 2 ? expected[i - 2] : p1;
        EXPECT_TRUE(SameBits(v[i], i == 0 ? 0.0 : (sum - p1) / kTs)) << where;
        EXPECT_TRUE(SameBits(a[i], i == 0 ? 0.0 : ((sum - (p1 + p1)) + p2) / (kTs * kTs))) << where;
      }
      ReferenceRing state(kTs);
      state.Assume(x, expected[n - 1], n >= 2 ? expected[n - 2] : expected[n - 1], ReferenceImpulse(modes.back(), kTs));
      const std::vector<ImpulseShaper::Sample> tail = state.Finalize();
      ASSERT_EQ(y.size(), n + static_cast<Eigen::Index>(tail.size()));
      for (std::size_t j = 0; j < tail.size(); ++j) {
        const auto r = n + static_cast<Eigen::Index>(j);
        ExpectSame({y[r], v[r], a[r]}, tail[j], "tail " + std::to_string(j));
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, Seed, ::testing::Values(1u, 7u, 20240607u));

// Four modes drifting every sample hold dozens of non-zero taps per impulse,
// so the impulses of 36 000 samples span two batches: the workers of the
// second read the last positions of the first. Every sample still gets its
// dense sum and its differences, on one thread and on eight.
TEST(TrajectoryFromReset, SpansBatchesWithoutLosingASample) {
  const Eigen::Index n = 36000;
  Eigen::VectorXd x(n);
  std::vector<Eigen::MatrixXd> modes;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double drift = 1e-4 * static_cast<double>(i);
    x[i] = std::sin(0.01 * static_cast<double>(i)) + (i == 30000 ? std::numeric_limits<double>::infinity() : 0.0);
    modes.push_back(
        testing::Modes({{40.0 + drift, 0.05}, {90.0 - drift, 0.1}, {150.0, 0.02 + 1e-7 * drift}, {230.0, 0.3}}));
  }
  Eigen::VectorXd expected(n);
  std::size_t taps = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::VectorXd h = ReferenceImpulse(modes[static_cast<std::size_t>(i)], kTs);
    taps += static_cast<std::size_t>((h.array() != 0.0).count());
    double sum = 0.0;
    for (Eigen::Index k = 0; k < h.size(); ++k) sum += (i - k >= 0 ? x[i - k] : x[0]) * h[k];
    expected[i] = sum;
  }
  ASSERT_GT(taps, std::size_t{1} << 21) << "one batch would hold every impulse";
  for (const int threads : {1, 8}) {
    ImpulseShaper shaper(kTs);
    const auto [y, v, a] = shaper.shapeTrajectory(x, modes, true, threads);
    for (Eigen::Index i = 0; i < n; ++i) {
      ASSERT_TRUE(SameBits(y[i], expected[i])) << threads << " threads, sample " << i;
      if (i >= 2) {
        ASSERT_TRUE(SameBits(v[i], (y[i] - y[i - 1]) / kTs)) << i;
        ASSERT_TRUE(SameBits(a[i], ((y[i] - (y[i - 1] + y[i - 1])) + y[i - 2]) / (kTs * kTs))) << i;
      }
    }
  }
}

}  // namespace
}  // namespace control
