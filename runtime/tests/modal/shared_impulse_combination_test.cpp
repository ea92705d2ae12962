// One modal parameter matrix for axes that share an impulse: the policies,
// the combination of operational modes, and the latch that keeps shared rows
// by source and freezes them once they leave the operational band.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "shaping_test_support.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using native::ErrorCode;
using vantrel::testing::ExpectedNativeError;
using vantrel::testing::ExpectNativeError;
using testing::Modes;
using testing::SameModalMatrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The lowest operational frequency in rad/s, about 12.57 or 2 Hz. Expected values use this same
// constant because a clamped row lands exactly on it.
constexpr double k4Pi = 4.0 * M_PI;

// The delays the backend ranks axes by: those of the ZVD impulses at 2 ms.
ModalInferenceService::DelayEvaluator ZvdDelayAt2Ms() {
  // The shaper sits behind a shared_ptr because std::function needs a copyable callable; copies of
  // the evaluator then use one shaper.
  return [shaper = std::make_shared<ImpulseShaper>(0.002)](const ModalParameterMatrix& params) {
    return static_cast<std::size_t>(shaper->ComputeZvdShaper(params).delay_samples);
  };
}

// --- Combining operational modes -----------------------------------------

struct CombineCase {
  std::string name;
  // The input, one matrix per axis with rows of frequency and damping ratio.
  AxisModalParams axis_params;
  ModalParameterMatrix params;
  // One row per row of params, giving the axis and the row within that axis it was taken from: (1,
  // 0) is the first mode of axis 1.
  ModalParameterMatrix sources;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the case.
void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class CombineOperationalModes : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombineOperationalModes, TakesOperationalRowsAndRepresentsEveryAxis) {
  // Combining is static and has no memory: it neither clamps nor freezes. Both of those happen in
  // the latch tested further down.
  const auto [params, sources] = ModalInferenceService::CombineOperationalModes(GetParam().axis_params);
  EXPECT_TRUE(SameModalMatrix(params, GetParam().params));
  EXPECT_TRUE(SameModalMatrix(sources, GetParam().sources));
}

// A row is operational from 4π rad/s upward with damping up to 0.3, both edges included. In
// every_operational_row_in_order, {5, 0.1} is too slow and drops out, while {30, 0.3} sits on the
// damping edge and stays with source (1, 1). In band_edges_qualify the two rows of axis 1 each
// miss one edge by a single floating-point step, so the axis is represented by its first row,
// unclamped. Comparisons with NaN are false, so nan_never_qualifies also ends at the first-row
// fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineOperationalModes,
    ::testing::Values(
        CombineCase{"no_axes", {}, ModalParameterMatrix(0, 2), ModalParameterMatrix(0, 2)},
        // Axis 1 has no operational mode (10 < 4π, 0.5 > 0.3): its first row.
        CombineCase{"axis_without_operational_mode",
                    {Modes({{20, 0.1}}), Modes({{10, 0.1}, {40, 0.5}})},
                    Modes({{20, 0.1}, {10, 0.1}}),
                    Modes({{0, 0}, {1, 0}})},
        CombineCase{"every_operational_row_in_order",
                    {Modes({{20, 0.1}, {50, 0.02}}), Modes({{5, 0.1}, {30, 0.3}})},
                    Modes({{20, 0.1}, {50, 0.02}, {30, 0.3}}),
                    Modes({{0, 0}, {0, 1}, {1, 1}})},
        CombineCase{"band_edges_qualify",
                    {Modes({{k4Pi, 0.3}}), Modes({{std::nextafter(k4Pi, 0.0), 0.1}, {20, std::nextafter(0.3, 1.0)}})},
                    Modes({{k4Pi, 0.3}, {std::nextafter(k4Pi, 0.0), 0.1}}),
                    Modes({{0, 0}, {1, 0}})},
        CombineCase{"nan_never_qualifies",
                    {Modes({{kNaN, 0.1}, {20, kNaN}})},
                    Modes({{kNaN, 0.1}}),
                    Modes({{0, 0}})}),
    [](const auto& info) { return info.param.name; });

// A good axis comes first, so the check has to reach beyond axis 0. The bad ones are a matrix
// without rows and one with three columns.
TEST(CombineOperationalModes, RefusesTheFirstMalformedAxis) {
  // Ones() yields an Eigen expression, so it is wrapped in a matrix to give both elements of the
  // braced list one type.
  for (const auto& bad : {ModalParameterMatrix(0, 2), ModalParameterMatrix(ModalParameterMatrix::Ones(1, 3))}) {
    ExpectNativeError([&] { ModalInferenceService::CombineOperationalModes({Modes({{20, 0.1}}), bad}); },
                      {ErrorCode::InvalidShape, "axis modal parameters must be nonempty [modes, 2]", {}, {}});
  }
}

// --- Policies and the shared-row latch, call after call --------------------

struct SharedCall {
  AxisModalParams axis_params;
  // The rows expected back, after clamping and freezing; a frozen row differs from what the axes
  // gave in this call.
  ModalParameterMatrix params;
  ModalParameterMatrix sources;
};

struct LatchCase {
  std::string name;
  SharedImpulsePolicy policy;
  // These run in order on one service, so each expectation builds on the rows latched by the calls
  // before it. The list must not be empty, and each call must give as many axes as the first.
  std::vector<SharedCall> calls;
};

void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.name; }

class SharedLatch : public ::testing::TestWithParam<LatchCase> {};

// The first call fixes the number of shared rows and their sources. Later calls refresh a row from
// its own source, until that row leaves the band or its source is no longer offered; from then on
// it holds its value. Returned damping is clamped to 0.05 to 0.3 and frequency to at least 4π.
TEST_P(SharedLatch, SharedRowsKeepTheirSourceAndFreezeOutsideTheBand) {
  const LatchCase& c = GetParam();
  ModalInferenceService service(c.calls.front().axis_params.size(), 0.5, c.policy);
  // Only MAX_DELAY_AXIS needs the evaluator; setting it for the other policies as well lets one
  // test body serve all cases.
  service.SetDelayEvaluator(ZvdDelayAt2Ms());
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    const SharedCall& call = c.calls[i];
    const auto [params, sources] = service.SharedParamsWithSourcesForAxes(call.axis_params);
    EXPECT_TRUE(SameModalMatrix(params, call.params)) << "call " << i;
    EXPECT_TRUE(SameModalMatrix(sources, call.sources)) << "call " << i;
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(service.last_valid_shared_params().has_value());
    EXPECT_TRUE(SameModalMatrix(*service.last_valid_shared_params(), call.params)) << "call " << i;
  }
}

using P = SharedImpulsePolicy;

// Damping of 0.02 is operational when combining, yet the latch raises it to 0.05 and freezes the
// row at once: in the first case {50, 0.05} ignores the later {60, 0.1}. A row that leaves the
// band freezes at the clamped new value, so {20, 0.5} becomes {20, 0.3} and stays there when {25,
// 0.1} follows. A vanished source instead leaves the last value: 15 rad/s holds although axis 1
// now gives 16. A NaN row does not freeze, so the next call can still replace it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedLatch,
    ::testing::Values(
        LatchCase{"axis0_takes_axis0_and_clamps_light_damping",
                  P::AXIS0,
                  {{{Modes({{20, 0.1}, {50, 0.02}}), Modes({{90, 0.1}})}, Modes({{20, 0.1}, {50, 0.05}}),
                    Modes({{0, 0}, {0, 1}})},
                   // Row 1 froze at its clamped value; row 0 follows axis 0.
                   {{Modes({{25, 0.12}, {60, 0.1}}), Modes({{90, 0.1}})}, Modes({{25, 0.12}, {50, 0.05}}),
                    Modes({{0, 0}, {0, 1}})}}},
        LatchCase{"axis0_keeps_its_first_row_count",
                  P::AXIS0,
                  {{{Modes({{20, 0.1}}), Modes({{90, 0.1}})}, Modes({{20, 0.1}}), Modes({{0, 0}})},
                   {{Modes({{21, 0.1}, {60, 0.1}}), Modes({{90, 0.1}})}, Modes({{21, 0.1}}), Modes({{0, 0}})}}},
        LatchCase{"row_leaving_the_band_freezes_clamped",
                  P::AXIS0,
                  {{{Modes({{20, 0.1}})}, Modes({{20, 0.1}}), Modes({{0, 0}})},
                   {{Modes({{20, 0.5}})}, Modes({{20, 0.3}}), Modes({{0, 0}})},
                   {{Modes({{25, 0.1}})}, Modes({{20, 0.3}}), Modes({{0, 0}})}}},
        LatchCase{"nan_is_neither_tested_nor_clamped",
                  P::AXIS0,
                  {{{Modes({{kNaN, 0.1}})}, Modes({{kNaN, 0.1}}), Modes({{0, 0}})},
                   {{Modes({{20, 0.1}})}, Modes({{20, 0.1}}), Modes({{0, 0}})}}},
        // 15 rad/s has the longest ZVD impulse of the three.
        LatchCase{"max_delay_axis_takes_the_slowest_axis",
                  P::MAX_DELAY_AXIS,
                  {{{Modes({{30, 0.1}}), Modes({{15, 0.1}}), Modes({{60, 0.1}})}, Modes({{15, 0.1}}), Modes({{1, 0}})},
                   // Axis 0 becomes the slowest: the latched source (1, 0)
                   // is gone, so the row freezes.
                   {{Modes({{13, 0.1}}), Modes({{16, 0.1}}), Modes({{60, 0.1}})}, Modes({{15, 0.1}}), Modes({{1, 0}})}}},
        LatchCase{"max_delay_axis_ties_keep_the_lowest_axis",
                  P::MAX_DELAY_AXIS,
                  {{{Modes({{30, 0.1}}), Modes({{30, 0.1}})}, Modes({{30, 0.1}}), Modes({{0, 0}})}}},
        LatchCase{"combine_freezes_a_non_operational_axis_at_the_band_edge",
                  P::COMBINE_ALL_MODES,
                  {{{Modes({{20, 0.1}}), Modes({{10, 0.1}, {40, 0.5}})}, Modes({{20, 0.1}, {k4Pi, 0.1}}),
                    Modes({{0, 0}, {1, 0}})},
                   {{Modes({{22, 0.1}}), Modes({{11, 0.2}})}, Modes({{22, 0.1}, {k4Pi, 0.1}}), Modes({{0, 0}, {1, 0}})}}},
        LatchCase{"combine_freezes_a_vanished_source_and_ignores_new_ones",
                  P::COMBINE_ALL_MODES,
                  {{{Modes({{20, 0.1}, {30, 0.1}}), Modes({{25, 0.1}})}, Modes({{20, 0.1}, {30, 0.1}, {25, 0.1}}),
                    Modes({{0, 0}, {0, 1}, {1, 0}})},
                   // (0, 1) is no longer operational: it keeps 30.
                   {{Modes({{21, 0.1}, {9, 0.1}}), Modes({{26, 0.1}})}, Modes({{21, 0.1}, {30, 0.1}, {26, 0.1}}),
                    Modes({{0, 0}, {0, 1}, {1, 0}})},
                   // It stays frozen; the new source (1, 1) is ignored.
                   {{Modes({{22, 0.1}, {35, 0.1}}), Modes({{27, 0.1}, {40, 0.1}})},
                    Modes({{22, 0.1}, {30, 0.1}, {27, 0.1}}), Modes({{0, 0}, {0, 1}, {1, 0}})}}}),
    [](const auto& info) { return info.param.name; });

TEST(SharedParamsForAxes, RepeatsTheSharedRowsForEveryAxis) {
  // No delay evaluator is set, since combining does not rank the axes.
  ModalInferenceService service(3, 0.5, SharedImpulsePolicy::COMBINE_ALL_MODES);
  const AxisModalParams axes = {Modes({{20, 0.1}}), Modes({{30, 0.1}}), Modes({{40, 0.1}})};
  const AxisModalParams shared = service.SharedParamsForAxes(axes);
  ASSERT_EQ(shared.size(), 3u);
  // Each axis gets the full matrix of three rows, not just the row it contributed, since one
  // impulse has to serve them all.
  for (const auto& params : shared) EXPECT_TRUE(SameModalMatrix(params, Modes({{20, 0.1}, {30, 0.1}, {40, 0.1}})));
}

TEST(SharedParamsForAxes, PerAxisPolicyPassesTheAxesThroughAndLatchesNothing) {
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  // {5, 0.9} lies outside the band on both counts and 0.02 is below the damping clamp, so any
  // clamping would show in the output.
  const AxisModalParams axes = {Modes({{5, 0.9}}), Modes({{30, 0.1}, {70, 0.02}})};
  const AxisModalParams out = service.SharedParamsForAxes(axes);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(SameModalMatrix(out[0], axes[0]));
  EXPECT_TRUE(SameModalMatrix(out[1], axes[1]));
  EXPECT_FALSE(service.last_valid_shared_params().has_value());
}

TEST(SharedLatch, ResetForgetsTheSharedRows) {
  ModalInferenceService service(1, 0.5, SharedImpulsePolicy::AXIS0);
  service.SharedParamsForAxes({Modes({{5, 0.1}})});  // freezes at 4π
  // Two good modes are offered, but the only row is frozen at the edge and the row count is fixed
  // at one, so neither gets in.
  EXPECT_TRUE(SameModalMatrix(service.SharedParamsForAxes({Modes({{20, 0.1}, {30, 0.1}})})[0], Modes({{k4Pi, 0.1}})));
  service.Reset();
  EXPECT_FALSE(service.last_valid_shared_params().has_value());
  // The same input as before the reset now passes whole: the frozen value, the row count and the
  // sources are all gone.
  EXPECT_TRUE(SameModalMatrix(service.SharedParamsForAxes({Modes({{20, 0.1}, {30, 0.1}})})[0], Modes({{20, 0.1}, {30, 0.1}})));
  EXPECT_TRUE(SameModalMatrix(*service.last_valid_shared_params(), Modes({{20, 0.1}, {30, 0.1}})));
}

// --- Refusals ----------------------------------------------------------------

struct SharedRefusal {
  std::string name;
  SharedImpulsePolicy policy;
  // When false, the service has no delay evaluator, which is itself the fault in
  // max_delay_without_evaluator.
  bool with_evaluator;
  // Takes the service by reference so that the test can inspect the same latch after the refusal.
  std::function<void(ModalInferenceService&)> call;
  ExpectedNativeError error;
};

void PrintTo(const SharedRefusal& c, std::ostream* os) { *os << c.name; }

class SharedRefusals : public ::testing::TestWithParam<SharedRefusal> {};

TEST_P(SharedRefusals, LeaveTheLatchAsItWas) {
  ModalInferenceService service(2, 0.5, GetParam().policy);
  if (GetParam().with_evaluator) service.SetDelayEvaluator(ZvdDelayAt2Ms());
  ExpectNativeError([&] { GetParam().call(service); }, GetParam().error);
  // The refused call is the first this service sees, so any stored rows could only have come from
  // it.
  EXPECT_FALSE(service.last_valid_shared_params().has_value());
  // The first successful stabilisation still fixes the rows.
  EXPECT_TRUE(SameModalMatrix(service.StabilizeSharedModes(Modes({{20, 0.1}}), Modes({{1, 0}})).first, Modes({{20, 0.1}})));
}

const AxisModalParams kTwoAxes = {Modes({{20, 0.1}}), Modes({{30, 0.1}})};
// The expected length of 2 in the text is the axis count of the service built in
// LeaveTheLatchAsItWas; the two must change together.
ExpectedNativeError LengthError(std::size_t given) {
  return {ErrorCode::InvalidShape, "axis_params length must match num_axes. Expected length 2; got " + std::to_string(given) + ".",
          {}, {}};
}
const ExpectedNativeError kNoEvaluator{ErrorCode::InvalidArgument, "max_delay_axis requires a delay evaluator", {}, {}};
// One message covers several faults: no rows, a wrong column count, and sources that do not match
// the parameters. Under AXIS0 a malformed axis 0 is reported this way, whereas COMBINE_ALL_MODES
// reports a malformed axis with its own message.
const ExpectedNativeError kShapes{
    ErrorCode::InvalidShape, "shared parameters and sources must match nonempty [modes, 2]", {}, {}};

// The first case has two faults, one axis instead of two and no evaluator, and expects the length
// error, which pins the order of the checks. PER_AXIS checks the length too, although it would
// only pass the axes through. It can return parameters but not sources, so only the call that asks
// for sources is refused under that policy. In the last case the evaluator is present and fails on
// the frequency of -1 while the axes are being ranked.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedRefusals,
    ::testing::Values(
        SharedRefusal{"length_before_policy", P::MAX_DELAY_AXIS, false,
                      [](auto& s) { s.SharedParamsWithSourcesForAxes({kTwoAxes[0]}); }, LengthError(1)},
        SharedRefusal{"length_per_axis", P::PER_AXIS, false, [](auto& s) { s.SharedParamsForAxes({}); },
                      LengthError(0)},
        SharedRefusal{"max_delay_without_evaluator", P::MAX_DELAY_AXIS, false,
                      [](auto& s) { s.SharedParamsForAxes(kTwoAxes); }, kNoEvaluator},
        SharedRefusal{"per_axis_has_no_sources", P::PER_AXIS, false,
                      [](auto& s) { s.SharedParamsWithSourcesForAxes(kTwoAxes); },
                      {ErrorCode::InvalidArgument, "shared provenance is unavailable for per_axis policy", {}, {}}},
        SharedRefusal{"axis0_without_modes", P::AXIS0, false,
                      [](auto& s) { s.SharedParamsForAxes({ModalParameterMatrix(0, 2), kTwoAxes[1]}); }, kShapes},
        SharedRefusal{"axis0_three_columns", P::AXIS0, false,
                      [](auto& s) { s.SharedParamsForAxes({ModalParameterMatrix::Ones(1, 3), kTwoAxes[1]}); },
                      kShapes},
        SharedRefusal{"combine_malformed_axis", P::COMBINE_ALL_MODES, false,
                      [](auto& s) { s.SharedParamsForAxes({kTwoAxes[0], ModalParameterMatrix(0, 2)}); },
                      {ErrorCode::InvalidShape, "axis modal parameters must be nonempty [modes, 2]", {}, {}}},
        SharedRefusal{"sources_row_count", P::AXIS0, false,
                      [](auto& s) { s.StabilizeSharedModes(Modes({{20, 0.1}, {30, 0.1}}), Modes({{0, 0}})); }, kShapes},
        SharedRefusal{"sources_columns", P::AXIS0, false,
                      [](auto& s) { s.StabilizeSharedModes(Modes({{20, 0.1}}), ModalParameterMatrix::Zero(1, 3)); },
                      kShapes},
        // What the evaluator throws passes through: here the ZVD impulse's
        // own check of an axis's modes.
        SharedRefusal{"evaluator_errors_pass_through", P::MAX_DELAY_AXIS, true,
                      [](auto& s) { s.SharedParamsForAxes({kTwoAxes[0], Modes({{-1, 0.1}})}); },
                      {ErrorCode::InvalidArgument, "Natural frequency must be positive", "modal_parameters", {}}}),
    [](const auto& info) { return info.param.name; });

// With one axis there is nothing to rank, yet the policy still demands the evaluator, so a missing
// one shows up whatever the axis count.
TEST(SharedLatch, MaxDelayWithoutEvaluatorFailsEvenForOneAxis) {
  ModalInferenceService service(1, 0.5, SharedImpulsePolicy::MAX_DELAY_AXIS);
  ExpectNativeError([&] { service.SharedParamsForAxes({Modes({{20, 0.1}})}); }, kNoEvaluator);
}

}  // namespace
}  // namespace vantrel::control::runtime
