/*
 * Checks how an ImpulseShaper reuses the impulses it has computed, by watching
 * impulse_cache_size() after calls to compute_zvd_shaper and shapeSample. Both calls go through
 * one cache, whose key is the modal matrix as given, so equal matrices share an entry and the
 * slightest change adds one. The tests also hold the cache to a fixed capacity and keep failed
 * computations out of it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "control/impulse_shaper.h"
#include "modal_matrix.h"

namespace control {
namespace {

using testing::Mode;

TEST(ImpulseCache, RepeatedMatrixIsComputedOnceAndSurvivesReset) {
  ImpulseShaper shaper(0.01);
  const auto first = shaper.compute_zvd_shaper(Mode(30.0, 0.05));
  EXPECT_EQ(shaper.impulse_cache_size(), 1U);
  shaper.shapeSample(1.0, Mode(30.0, 0.05));
  shaper.resetState();
  const auto again = shaper.compute_zvd_shaper(Mode(30.0, 0.05));
  EXPECT_EQ(shaper.impulse_cache_size(), 1U);
  EXPECT_EQ(again.second, first.second);
  EXPECT_TRUE(again.first == first.first);
}

TEST(ImpulseCache, KeysCompareExactly) {
  ImpulseShaper shaper(0.01);
  Eigen::MatrixXd two_modes(2, 2);
  two_modes << 30.0, 0.05, 80.0, 0.1;
  shaper.compute_zvd_shaper(two_modes);
  shaper.compute_zvd_shaper(two_modes.colwise().reverse());
  EXPECT_EQ(shaper.impulse_cache_size(), 2U) << "row order makes another key";
  shaper.compute_zvd_shaper(Mode(30.0, 0.05));
  // nextafter gives the double right next to 30.0, so this key differs in the last bit only and
  // still counts as the fourth entry.
  shaper.compute_zvd_shaper(Mode(std::nextafter(30.0, 31.0), 0.05));
  EXPECT_EQ(shaper.impulse_cache_size(), 4U);
}

TEST(ImpulseCache, SignedZerosHashAlike) {
  const ImpulseShaper::ModalKeyHash hash;
  // 0.0 == -0.0 holds although their bits differ, so keys that compare equal must also hash equal,
  // or a lookup could miss its entry.
  EXPECT_EQ(hash({0.0, 0.5}), hash({-0.0, 0.5}));
  EXPECT_NE(hash({1.0, 0.5}), hash({0.5, 1.0}));
}

TEST(ImpulseCache, FailedComputationCachesNothing) {
  ImpulseShaper shaper(0.01);
  Eigen::MatrixXd bad_second_row(2, 2);
  bad_second_row << 30.0, 0.05, 30.0, 1.5;
  EXPECT_THROW(shaper.compute_zvd_shaper(bad_second_row), std::invalid_argument);
  EXPECT_EQ(shaper.impulse_cache_size(), 0U);
}

TEST(ImpulseCache, StaysBoundedWhenModesChangeEverySampleAndStillHits) {
  ImpulseShaper shaper(0.001);
  // Every sample brings a new frequency, so without eviction the cache would grow to more than
  // three times its capacity.
  const std::size_t samples = 3 * ImpulseShaper::kImpulseCacheCapacity + 17;
  for (std::size_t i = 0; i < samples; ++i) {
    shaper.shapeSample(1.0, Mode(60.0 + 1e-3 * static_cast<double>(i), 0.05));
    ASSERT_LE(shaper.impulse_cache_size(), ImpulseShaper::kImpulseCacheCapacity);
  }
  EXPECT_EQ(shaper.impulse_cache_size(), ImpulseShaper::kImpulseCacheCapacity);

  // Evicted and kept entries alike still give the impulse a fresh shaper computes.
  for (const double natural_frequency_rad_s : {60.0, 60.0 + 1e-3 * static_cast<double>(samples - 1)}) {
    const Eigen::MatrixXd params = Mode(natural_frequency_rad_s, 0.05);
    EXPECT_TRUE(shaper.compute_zvd_shaper(params).first == ImpulseShaper(0.001).compute_zvd_shaper(params).first);
  }
}

}  // namespace
}  // namespace control
