/*
 * Checks ImpulseShaper::shapeTrajectory, which shapes a whole move at once, with one modal matrix
 * for all samples or one for each. With reset, outputs are convolved from the full input array,
 * possibly by several worker threads, and the hold tail is added; without reset, samples go
 * through the same ring as shapeSample. Results are compared with a plain convolution or with a
 * second shaper, and some tests then feed both shapers more samples to show that the state left
 * behind matches. Bad arguments must be refused with the shaper's state unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "control/impulse_shaper.h"
#include "modal_matrix.h"

namespace control {
namespace {

using testing::Mode;

// A move whose modes stiffen and soften: the delay jumps by many samples at
// once, up and down, as when the inferred mode switches.
struct JumpingModes {
  Eigen::VectorXd x;
  std::vector<Eigen::MatrixXd> params;
};

JumpingModes MakeJumpingModes(Eigen::Index samples) {
  JumpingModes move;
  move.x.resize(samples);
  for (Eigen::Index i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(samples);
    move.x[i] = std::sin(7.0 * t) + 0.3 * t * t + (i > samples / 3 ? 0.5 : 0.0);
    // Integer division makes stretches of 40 samples: 0 to 39 lie between 35 and 45 rad/s, 40 to
    // 79 at 12, and so on in threes. A damped period then goes from about 0.16 s to 0.52 s, which
    // lengthens a single-mode impulse about threefold.
    const double natural_frequency_rad_s = (i / 40) % 3 == 1 ? 12.0 : 40.0 + 5.0 * std::sin(0.05 * i);
    // Every seventh matrix has a second row, so the impulse also changes with the number of modes.
    if (i % 7 == 0) {
      Eigen::MatrixXd two(2, 2);
      two << natural_frequency_rad_s, 0.05, 90.0, 0.1;
      move.params.push_back(two);
    } else {
      move.params.push_back(Mode(natural_frequency_rad_s, 0.08));
    }
  }
  return move;
}

// Each position as the convolution of its own impulse with the true earlier
// inputs, the first input held before the start, then the hold tail.
Eigen::VectorXd DirectConvolution(const JumpingModes& move, double Ts) {
  // The taps come from the class under test, so this reference checks which inputs are combined
  // and how, not the taps themselves.
  ImpulseShaper impulses(Ts);
  const Eigen::Index n = move.x.size();
  // Clamps the index at both ends: input(-3) is x[0], input(n + 2) is x[n - 1].
  auto input = [&](Eigen::Index j) { return j < 0 ? move.x[0] : j >= n ? move.x[n - 1] : move.x[j]; };
  const auto [last_taps, last_delay] = impulses.compute_zvd_shaper(move.params.back());
  // The tail is as long as the last delay: at index n + last_delay - 1 the oldest tap has just
  // reached input n - 1, so one more sample could only repeat the settled value.
  Eigen::VectorXd y(n + last_delay);
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const auto [taps, delay] =
        impulses.compute_zvd_shaper(i < n ? move.params[static_cast<std::size_t>(i)] : move.params.back());
    y[i] = 0.0;
    for (int k = 0; k <= delay; ++k) {
      y[i] += taps[k] * input(i - k);
    }
  }
  return y;
}

struct ThreadCountCase {
  std::size_t samples;
  unsigned hardware_threads;
  unsigned expected;
};

class WorkerThreadCount : public ::testing::TestWithParam<ThreadCountCase> {};

TEST_P(WorkerThreadCount, GivesEachThreadAtLeastAChunk) {
  EXPECT_EQ(ImpulseShaper::workerThreadCount(GetParam().samples, GetParam().hardware_threads), GetParam().expected);
}

// These counts follow samples / 64 rounded up, capped by the hardware threads and at least 1: 129
// samples get 3, while 65 samples with 0 hardware threads, the value the standard library gives
// when it cannot tell, still get 1.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerThreadCount,
                         ::testing::Values(ThreadCountCase{1, 8, 1}, ThreadCountCase{64, 8, 1},
                                           ThreadCountCase{65, 8, 2}, ThreadCountCase{129, 8, 3},
                                           ThreadCountCase{65, 1, 1}, ThreadCountCase{65, 0, 1},
                                           ThreadCountCase{1000000, 8, 8}, ThreadCountCase{1000000, 64, 64}));

TEST(TrajectoryShaping, SerialAndParallelPathsAgreeBitForBit) {
  const JumpingModes move = MakeJumpingModes(1500);
  ImpulseShaper serial(0.01);
  ImpulseShaper parallel(0.01);
  // Equality is exact below, so each output must add its products in the same order whatever the
  // number of threads.
  const auto [y1, v1, a1] = serial.shapeTrajectory(move.x, move.params, true, 1);
  const auto [y8, v8, a8] = parallel.shapeTrajectory(move.x, move.params, true, 8);
  EXPECT_TRUE(y1 == y8);
  EXPECT_TRUE(v1 == v8);
  EXPECT_TRUE(a1 == a8);
  // Both leave the shaper in the same state.
  EXPECT_EQ(serial.delay_samples(), parallel.delay_samples());
  for (const double x : {0.2, 0.4, 0.4}) {
    EXPECT_EQ(serial.shapeSample(x, Mode(25.0, 0.1)), parallel.shapeSample(x, Mode(25.0, 0.1)));
  }
}

// When the delay jumps up, a ring has already dropped inputs and must repeat its oldest one; this
// path has the whole array and has to use the real values.
TEST(TrajectoryShaping, FromResetConvolvesTheTrueEarlierInputsOnAnyThreadCount) {
  const JumpingModes move = MakeJumpingModes(700);
  const Eigen::VectorXd expected = DirectConvolution(move, 0.01);
  for (const int threads : {1, 2, 3, 8}) {
    ImpulseShaper shaper(0.01);
    const Eigen::VectorXd positions = std::get<0>(shaper.shapeTrajectory(move.x, move.params, true, threads));
    ASSERT_EQ(positions.size(), expected.size()) << threads << " threads";
    EXPECT_LT((positions - expected).cwiseAbs().maxCoeff(), 1e-12) << threads << " threads";
  }
}

TEST(TrajectoryShaping, LongChangingModesSpanSeveralImpulseBatches) {
  // ~200 taps per sample, a new impulse every sample: more taps than one
  // batch holds.
  const Eigen::Index n = 30000;
  JumpingModes move;
  move.x = Eigen::VectorXd::LinSpaced(n, 0.0, 1.0).array().sin();
  for (Eigen::Index i = 0; i < n; ++i) {
    // Frequencies run from 30 to 33 rad/s in 30000 different steps. At Ts = 0.001 s a period of
    // about 0.2 s spans some 200 samples, so about 6 million taps are needed in all.
    move.params.push_back(Mode(30.0 + 1e-4 * static_cast<double>(i), 0.05));
  }
  ImpulseShaper shaper(0.001);
  const Eigen::VectorXd positions = std::get<0>(shaper.shapeTrajectory(move.x, move.params, true, 8));
  const Eigen::VectorXd expected = DirectConvolution(move, 0.001);
  ASSERT_EQ(positions.size(), expected.size());
  EXPECT_LT((positions - expected).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LE(shaper.impulse_cache_size(), ImpulseShaper::kImpulseCacheCapacity);
}

TEST(TrajectoryShaping, FromResetMatchesSampleBySampleWhenDelaysGrowSlowly) {
  // Delays that grow by at most one sample per step: the per-sample ring then
  // holds every input the convolution reaches, rates and tail included.
  const Eigen::Index n = 400;
  Eigen::VectorXd x(n);
  std::vector<Eigen::MatrixXd> params;
  for (Eigen::Index i = 0; i < n; ++i) {
    x[i] = std::tanh(0.02 * (i - 150));
    // Falling from 60 to about 40 rad/s over 400 samples stretches the period from 0.105 s to
    // 0.157 s, some five samples in all, which keeps the growth per step small.
    params.push_back(Mode(60.0 - 0.05 * static_cast<double>(i), 0.05));
  }
  ImpulseShaper trajectory(0.01);
  const auto [y, v, a] = trajectory.shapeTrajectory(x, params, true, 4);
  ImpulseShaper sampled(0.01);
  std::vector<ImpulseShaper::Sample> expected;
  for (Eigen::Index i = 0; i < n; ++i) {
    expected.push_back(sampled.shapeSample(x[i], params[static_cast<std::size_t>(i)]));
  }
  for (const auto& sample : sampled.finalize()) {
    expected.push_back(sample);
  }
  ASSERT_EQ(static_cast<std::size_t>(y.size()), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Eigen::Index r = static_cast<Eigen::Index>(i);
    // Each rate divides once more by Ts = 0.01, which enlarges rounding errors about a hundredfold
    // each time, so the tolerances widen from position to acceleration.
    EXPECT_NEAR(y[r], std::get<0>(expected[i]), 1e-12) << "sample " << i;
    EXPECT_NEAR(v[r], std::get<1>(expected[i]), 1e-9) << "sample " << i;
    EXPECT_NEAR(a[r], std::get<2>(expected[i]), 1e-6) << "sample " << i;
  }
  // Both shapers carry on alike, histories and ring included.
  for (const double x_next : {0.7, 0.9, 1.4, 1.4}) {
    // 20 rad/s needs about twice the delay of the last matrix, so the ring must grow and its
    // oldest entry is used too.
    const auto [yt, vt, at] = trajectory.shapeSample(x_next, Mode(20.0, 0.05));
    const auto [ys, vs, as] = sampled.shapeSample(x_next, Mode(20.0, 0.05));
    EXPECT_NEAR(yt, ys, 1e-12);
    EXPECT_NEAR(vt, vs, 1e-9);
    EXPECT_NEAR(at, as, 1e-6);
  }
}

TEST(TrajectoryShaping, WithoutResetContinuesThroughTheRing) {
  const JumpingModes move = MakeJumpingModes(300);
  ImpulseShaper trajectory(0.01);
  ImpulseShaper sampled(0.01);
  for (const double x : {0.5, -0.5}) {
    trajectory.shapeSample(x, Mode(50.0, 0.1));
    sampled.shapeSample(x, Mode(50.0, 0.1));
  }
  // Eight threads are allowed, but without reset each sample depends on the ring left by the one
  // before, so results must equal those of shapeSample exactly.
  const auto [y, v, a] = trajectory.shapeTrajectory(move.x, move.params, false, 8);
  for (Eigen::Index i = 0; i < move.x.size(); ++i) {
    const auto [ys, vs, as] = sampled.shapeSample(move.x[i], move.params[static_cast<std::size_t>(i)]);
    ASSERT_EQ(y[i], ys) << "sample " << i;
    ASSERT_EQ(v[i], vs) << "sample " << i;
    ASSERT_EQ(a[i], as) << "sample " << i;
  }
}

TEST(TrajectoryShaping, NoticeOnlyWhenWorkersStart) {
  const JumpingModes move = MakeJumpingModes(65);
  const JumpingModes short_move = MakeJumpingModes(64);
  ImpulseShaper shaper(0.01);
  auto notice = [&](const JumpingModes& m, bool reset, std::optional<int> threads) {
    ::testing::internal::CaptureStdout();
    shaper.shapeTrajectory(m.x, m.params, reset, threads);
    return ::testing::internal::GetCapturedStdout();
  };
  // 65 samples are one more than a chunk of 64, which makes 2 threads even though 8 are allowed.
  EXPECT_EQ(notice(move, true, 8), "[ImpulseShaper] Parallel shaping across 2 threads (chunk threshold=64 samples).\n");
  EXPECT_EQ(notice(move, true, 1), "");
  EXPECT_EQ(notice(move, false, 8), "");
  EXPECT_EQ(notice(short_move, true, 8), "");
}

TEST(TrajectoryShaping, ResultCarriesTheFinalDelayAsTail) {
  ImpulseShaper shaper(0.1);
  const Eigen::VectorXd x = Eigen::VectorXd::Ones(20);
  EXPECT_EQ(std::get<0>(shaper.shapeTrajectory(x, Mode(10.0, 0.1), true)).size(), 27);
  // An infinite frequency has a period of zero, so the impulse has no delay and no tail follows.
  const Eigen::MatrixXd instant = Mode(std::numeric_limits<double>::infinity(), 0.1);
  EXPECT_EQ(std::get<0>(shaper.shapeTrajectory(x, std::vector<Eigen::MatrixXd>(20, instant), true)).size(), 20);
}

TEST(TrajectoryShaping, OneMatrixEqualsTheSameMatrixEverySample) {
  const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(200, -1.0, 2.0);
  ImpulseShaper fixed(0.01);
  ImpulseShaper varying(0.01);
  const auto [yf, vf, af] = fixed.shapeTrajectory(x, Mode(30.0, 0.05), true);
  const auto [yv, vv, av] = varying.shapeTrajectory(x, std::vector<Eigen::MatrixXd>(200, Mode(30.0, 0.05)), true);
  ASSERT_EQ(yf.size(), yv.size());
  EXPECT_LT((yf - yv).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((vf - vv).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((af - av).cwiseAbs().maxCoeff(), 1e-6);
}

struct BadTrajectory {
  std::string name;
  Eigen::Index samples;
  std::vector<Eigen::MatrixXd> params;
  std::optional<int> max_threads;
  std::string message;
};

class TrajectoryShapingRefuses : public ::testing::TestWithParam<BadTrajectory> {};

TEST_P(TrajectoryShapingRefuses, BeforeChangingTheShaper) {
  const BadTrajectory& bad = GetParam();
  for (const int threads : {1, 8}) {
    ImpulseShaper shaper(0.01);
    ImpulseShaper twin(0.01);
    for (const double x : {1.0, 2.0, 3.0}) {
      shaper.shapeSample(x, Mode(50.0, 0.1));
      twin.shapeSample(x, Mode(50.0, 0.1));
    }
    try {
      // The condition tests whether max_threads is set, not its value, so the 0 of ZeroThreads is
      // passed on; unset cases run with 1 and then 8 threads.
      shaper.shapeTrajectory(Eigen::VectorXd::Ones(bad.samples), bad.params, true,
                             bad.max_threads ? bad.max_threads : threads);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), bad.message);
    }
    // The refused call asked for a reset. Had it reset first, shaper would start anew at 4.0 with
    // zero rates, while twin continues from 1, 2, 3.
    EXPECT_EQ(shaper.shapeSample(4.0, Mode(50.0, 0.1)), twin.shapeSample(4.0, Mode(50.0, 0.1)));
  }
}

std::vector<Eigen::MatrixXd> WithBadAt(std::size_t samples, std::size_t at, const Eigen::MatrixXd& bad) {
  std::vector<Eigen::MatrixXd> params(samples, Mode(40.0, 0.1));
  params[at] = bad;
  return params;
}

// The same fault gives different texts by position: a first matrix with three columns is reported
// as "each params", a later one as "params_array".
INSTANTIATE_TEST_SUITE_P(
    Cases, TrajectoryShapingRefuses,
    ::testing::Values(
        BadTrajectory{"EmptyInput", 0, {}, std::nullopt, "x must be non-empty"},
        BadTrajectory{"ShortList", 100, std::vector<Eigen::MatrixXd>(99, Mode(40.0, 0.1)), std::nullopt,
                      "varying_params must have length N. Expected length 100; got 99."},
        BadTrajectory{"FirstMatrixThreeColumns", 100, WithBadAt(100, 0, Eigen::MatrixXd::Ones(1, 3)), std::nullopt,
                      "each params must have 2 columns. Expected shape (m, 2); got (1, 3)."},
        BadTrajectory{"LaterMatrixThreeColumns", 100, WithBadAt(100, 80, Eigen::MatrixXd::Ones(1, 3)),
                      std::nullopt, "params_array must have exactly 2 columns. Expected shape (m, 2); got (1, 3)."},
        BadTrajectory{"FirstMatrixNoRows", 100, WithBadAt(100, 0, Eigen::MatrixXd(0, 2)), std::nullopt,
                      "params_array cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."},
        BadTrajectory{"LastMatrixBadDamping", 100, WithBadAt(100, 99, Mode(40.0, 1.0)), std::nullopt,
                      "Damping ratio must be between 0 and 1"},
        BadTrajectory{"ZeroThreads", 100, std::vector<Eigen::MatrixXd>(100, Mode(40.0, 0.1)), 0,
                      "max_threads must be positive"}),
    [](const ::testing::TestParamInfo<BadTrajectory>& info) { return info.param.name; });

TEST(TrajectoryShaping, WithoutResetRefusesBeforeShapingAnySample) {
  const std::vector<std::pair<Eigen::MatrixXd, std::string>> bad{
      {Eigen::MatrixXd::Ones(1, 3), "frf_params must have shape (m,2). Expected shape (m, 2); got (1, 3)."},
      {Eigen::MatrixXd(0, 2), "frf_params cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."},
      {Mode(0.0, 0.1), "Natural frequency must be positive"}};
  for (const auto& [matrix, message] : bad) {
    ImpulseShaper shaper(0.01);
    ImpulseShaper twin(0.01);
    shaper.shapeSample(1.0, Mode(50.0, 0.1));
    twin.shapeSample(1.0, Mode(50.0, 0.1));
    try {
      // Matrix 70 is the bad one and the 70 before it are valid, so checking while shaping would
      // already have changed the state.
      shaper.shapeTrajectory(Eigen::VectorXd::Ones(100), WithBadAt(100, 70, matrix), false);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    EXPECT_EQ(shaper.shapeSample(2.0, Mode(50.0, 0.1)), twin.shapeSample(2.0, Mode(50.0, 0.1))) << message;
  }
}

TEST(TrajectoryShaping, OneMatrixOverloadRefusesBadMatrices) {
  ImpulseShaper shaper(0.01);
  const Eigen::VectorXd x = Eigen::VectorXd::Ones(10);
  // Ones() returns an Eigen expression, so it is converted to MatrixXd to give both list entries
  // one type.
  for (const Eigen::MatrixXd& bad : {Eigen::MatrixXd(Eigen::MatrixXd::Ones(1, 3)), Eigen::MatrixXd(0, 2)}) {
    try {
      shaper.shapeTrajectory(x, bad, true);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "fixed_params must be non-empty (m,2)");
    }
  }
  EXPECT_THROW(shaper.shapeTrajectory(Eigen::VectorXd(), Mode(40.0, 0.1), true), std::invalid_argument);
}

}  // namespace
}  // namespace control
