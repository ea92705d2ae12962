/*
 * Drives an ImpulseShaper one sample at a time and checks the position, velocity and acceleration
 * it returns. Each accepted shapeSample call stores the input in a ring as long as the current
 * impulse, convolves the ring with the taps and differences the positions, so results depend on
 * the calls before. The first call fills the past with its own value, finalize() plays out the
 * delay on the held input, and resetState() returns to the start. Refused calls must leave this
 * state alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <vector>

#include "control/impulse_shaper.h"
#include "modal_matrix.h"

namespace control {
namespace {

// One mode at 10 rad/s, damping 0.1: at Ts = 0.1 s its impulse has 8 taps.
Eigen::MatrixXd SlowMode() { return testing::Mode(10.0, 0.1); }

// At Ts = 0.1 s this mode's impulse has 5 taps.
Eigen::MatrixXd FastMode() { return testing::Mode(20.0, 0.05); }

TEST(PerSampleShaper, FirstSampleStandsForAllEarlierInputs) {
  ImpulseShaper shaper(0.1);
  const auto [y, v, a] = shaper.shapeSample(2.0, SlowMode());
  EXPECT_NEAR(y, 2.0, 1e-12);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(shaper.delay_samples(), 7);
  EXPECT_EQ(shaper.history_length(), 8U);
}

TEST(PerSampleShaper, StepResponseMatchesTheWorkedExample) {
  const double Ts = 0.1;
  // A unit step reads back the running sums of the taps: sample 1 shows the first tap, 0.334415,
  // and the flat stretches are taps of zero. Velocity is the backward difference, so sample 4
  // gives (0.745377 - 0.334415) / 0.1 = 4.1096.
  const std::array<double, 9> inputs{0, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::array<double, 9> positions{0, 0.334415, 0.334415, 0.334415, 0.745377, 0.822157, 0.822157, 0.944008, 1.0};
  const std::array<double, 9> velocities{0, 3.344149, 0, 0, 4.109624, 0.767801, 0, 1.218508, 0.559917};
  ImpulseShaper shaper(Ts);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto [y, v, a] = shaper.shapeSample(inputs[i], SlowMode());
    EXPECT_NEAR(y, positions[i], 1e-6) << "sample " << i;
    EXPECT_NEAR(v, velocities[i], 1e-5) << "sample " << i;
    // The second difference of the positions, the history seeded with the first.
    const double y1 = i >= 1 ? positions[i - 1] : positions[0];
    const double y2 = i >= 2 ? positions[i - 2] : positions[0];
    // The table rounds positions to six decimals, and dividing by Ts * Ts = 0.01 magnifies that
    // error to as much as 2e-4, hence the wide tolerance.
    EXPECT_NEAR(a, (positions[i] - 2.0 * y1 + y2) / (Ts * Ts), 1e-3) << "sample " << i;
  }
}

TEST(PerSampleShaper, AccelerationOfAParabolaIsItsSecondDerivative) {
  ImpulseShaper shaper(1.0);
  const std::array<std::tuple<double, double, double>, 4> expected{
      std::tuple{0.0, 0.0, 0.0}, std::tuple{1.0, 1.0, 1.0}, std::tuple{4.0, 3.0, 2.0}, std::tuple{9.0, 5.0, 2.0}};
  for (int t = 0; t < 4; ++t) {
    // At t = 1 the missing older position counts as 0, giving 1 - 2 * 0 + 0 = 1; from t = 2 on
    // three real positions exist, giving 4 - 2 * 1 + 0 = 2.
    EXPECT_EQ(shaper.updateOutputHistory(t * t), expected[static_cast<std::size_t>(t)]) << "t = " << t;
  }
}

TEST(PerSampleShaper, FinalizeFlushesTheDelayOntoTheHeldInput) {
  ImpulseShaper shaper(0.1);
  for (const double x : {0.0, 1.0, 1.0}) {
    shaper.shapeSample(x, SlowMode());
  }
  const std::vector<ImpulseShaper::Sample> tail = shaper.finalize();
  // After inputs 0, 1, 1 the delay is 7, so seven held samples follow; they continue the step
  // response above from its sample 3.
  const std::array<double, 7> positions{0.334415, 0.745377, 0.822157, 0.822157, 0.944008, 1.0, 1.0};
  ASSERT_EQ(tail.size(), positions.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    EXPECT_NEAR(std::get<0>(tail[i]), positions[i], 1e-6) << "tail sample " << i;
  }
  EXPECT_EQ(shaper.finalize(2).size(), 2U) << "a further tail keeps emitting hold samples";
}

TEST(PerSampleShaper, FinalizeCounts) {
  ImpulseShaper shaper(0.1);
  EXPECT_TRUE(shaper.finalize().empty()) << "nothing shaped yet";
  EXPECT_TRUE(shaper.finalize(5).empty()) << "nothing shaped yet, explicit count ignored";
  shaper.shapeSample(1.0, SlowMode());
  EXPECT_TRUE(shaper.finalize(0).empty());
  EXPECT_EQ(shaper.finalize(-1).size(), 7U);
  EXPECT_THROW(shaper.finalize(-2), std::invalid_argument);
}

TEST(PerSampleShaper, RefusedSamplesLeaveNoTrace) {
  ImpulseShaper plain(0.1);
  ImpulseShaper refused(0.1);
  const std::vector<std::pair<Eigen::MatrixXd, std::string>> bad{
      {Eigen::MatrixXd::Ones(2, 3), "frf_params must have shape (m,2). Expected shape (m, 2); got (2, 3)."},
      {Eigen::MatrixXd(0, 2), "frf_params cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."},
      {testing::Mode(10.0, 1.0), "Damping ratio must be between 0 and 1"}};
  for (int i = 0; i < 12; ++i) {
    const double x = 0.1 * i * i;
    for (const auto& [params, message] : bad) {
      try {
        refused.shapeSample(x + 5.0, params);
        FAIL() << "no exception";
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), message);
      }
    }
    // Samples 3 and 8 switch to the short impulse, so the comparison also covers the ring
    // shrinking to 5 and growing back to 8.
    const Eigen::MatrixXd& mode = i % 5 == 3 ? FastMode() : SlowMode();
    EXPECT_EQ(refused.shapeSample(x, mode), plain.shapeSample(x, mode)) << "sample " << i;
  }
}

TEST(PerSampleShaper, RingKeepsNewestInputsAcrossDelayChanges) {
  ImpulseShaper shaper(0.1);
  for (int x = 1; x <= 6; ++x) {
    shaper.shapeSample(x, FastMode());
  }
  ASSERT_EQ(shaper.delay_samples(), 4);
  shaper.shapeSample(7.0, SlowMode());
  ASSERT_EQ(shaper.input_ring_size(), 8U);
  // The ring of 5 held 6 down to 2, so input 1 is gone and the places added behind 2 repeat that
  // oldest value.
  const std::array<double, 8> grown{7, 6, 5, 4, 3, 2, 2, 2};
  for (std::size_t k = 0; k < grown.size(); ++k) {
    EXPECT_EQ(shaper.xAtOffset(k), grown[k]) << "offset " << k;
  }
  EXPECT_EQ(shaper.history_length(), 8U);

  shaper.shapeSample(8.0, FastMode());
  ASSERT_EQ(shaper.input_ring_size(), 5U);
  const std::array<double, 5> shrunk{8, 7, 6, 5, 4};
  for (std::size_t k = 0; k < shrunk.size(); ++k) {
    EXPECT_EQ(shaper.xAtOffset(k), shrunk[k]) << "offset " << k;
  }
  EXPECT_EQ(shaper.history_length(), 5U);
}

TEST(PerSampleShaper, ResetBehavesLikeANewShaper) {
  ImpulseShaper used(0.1);
  for (const double x : {0.3, 4.0, -1.0}) {
    used.shapeSample(x, SlowMode());
  }
  used.resetState();
  EXPECT_EQ(used.delay_samples(), 0);
  ImpulseShaper fresh(0.1);
  for (const double x : {2.0, 2.5, 3.0}) {
    EXPECT_EQ(used.shapeSample(x, SlowMode()), fresh.shapeSample(x, SlowMode()));
  }
}

TEST(PerSampleShaper, RefusesANonPositiveSampleTime) {
  // NaN compares false with everything, so a check written as Ts <= 0 would let it pass.
  for (const double Ts : {0.0, -0.01, std::nan("")}) {
    try {
      ImpulseShaper shaper(Ts);
      FAIL() << "Ts = " << Ts;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Sampling time must be positive");
    }
  }
}

}  // namespace
}  // namespace control
