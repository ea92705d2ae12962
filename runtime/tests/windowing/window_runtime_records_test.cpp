// The records through which window streams reach a backend: their defaults,
// deep copies, the residual shaping strategy's text, and the state boxes a
// residual switch is planned under.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantrel/control/shaper/residual_switch_state_limits.h"
#include "vantrel/control/shaper/shaper_window_qualification_result.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/control/shaper/task_space_window_request.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::Rows;
using testing::Vec;

// Pins the value types that carry a window stream's settings and results. The request types are
// read as freshly constructed, and one is then copied to show that the copy shares no storage with
// its source. After that, a strategy goes to text and back, and optional per-joint limits become
// lower and upper state boxes, an unset limit leaving its box unset. The last test joins a window
// length to a qualification.
TEST(ShaperWindowRequest, DefaultAsksForTheAlignedTailAndNoWindowLength) {
  const ShaperWindowRequest request;
  EXPECT_EQ(request.command.size(), 0);
  EXPECT_FALSE(request.command_dot || request.command_ddot || request.time_vector);
  EXPECT_EQ(request.vibration_shaping_weight, 1.0);
  EXPECT_FALSE(request.vibration_shaping_weight_profile);
  EXPECT_EQ(request.residual_shaping_strategy, ResidualShapingStrategy::ALIGNED_TAIL);
  EXPECT_EQ(request.residual_transition_margin_s, 0.0);
  EXPECT_FALSE(request.residual_switch_limits);
  // Zero stands for a length not yet chosen: the windowing service refuses it, so a caller must
  // set window_s before opening a stream.
  EXPECT_EQ(request.window_s, 0.0);
  EXPECT_EQ(request.prefill_windows, 1u);
  EXPECT_TRUE(request.finalize_tail);
  EXPECT_TRUE(request.reset_on_start);
  EXPECT_EQ(request.modal_inference_strategy, ModalInferenceStrategy::FIXED);
}

// Writes into a copy at several depths and then reads the source: a matrix, a vector in an
// optional, a vector in an optional struct, and a vector held by a variant inside that. Storage
// shared at one of these depths would let the write show in the request.
TEST(ShaperWindowRequest, CopiesOwnTheirMatricesAndLimits) {
  ShaperWindowRequest request;
  request.command = Rows({{1.0, 2.0}});
  request.time_vector = Vec({0.0});
  ResidualSwitchLimits limits;
  limits.max_jerk_rad_s3 = Vec({3.0, 4.0});
  // The residual goes in as a vector because the std::get calls below throw
  // std::bad_variant_access if the variant holds another type.
  limits.modal_config = ResidualSwitchModalConfig(1.0, 0.5, std::nullopt, std::vector<double>{0.1, 0.2});
  request.residual_switch_limits = limits;

  ShaperWindowRequest copy = request;
  copy.command(0, 0) = -1.0;
  (*copy.time_vector)[0] = 9.0;
  (*copy.residual_switch_limits->max_jerk_rad_s3)[0] = -3.0;
  std::get<std::vector<double>>(*copy.residual_switch_limits->modal_config->max_terminal_residual_rad)[0] = 7.0;

  EXPECT_EQ(request.command(0, 0), 1.0);
  EXPECT_EQ((*request.time_vector)[0], 0.0);
  EXPECT_EQ((*request.residual_switch_limits->max_jerk_rad_s3)[0], 3.0);
  EXPECT_EQ(std::get<std::vector<double>>(*request.residual_switch_limits->modal_config->max_terminal_residual_rad)[0],
            0.1);
}

TEST(TaskSpaceWindowRequest, DefaultMakesOneWindowWithTheAlignedTail) {
  const TaskSpaceWindowRequest request;
  EXPECT_EQ(request.window_s, 0.0);
  EXPECT_EQ(request.prefill_windows, 1u);
  EXPECT_EQ(request.residual_shaping_strategy, ResidualShapingStrategy::ALIGNED_TAIL);
  EXPECT_EQ(request.vibration_shaping_weight, 1.0);
  EXPECT_TRUE(request.finalize_tail && request.reset_on_start);
  EXPECT_EQ(request.modal_inference_strategy, ModalInferenceStrategy::FIXED);
  EXPECT_FALSE(request.time_vector || request.vibration_shaping_weight_profile);
}

TEST(ResidualShapingStrategy, TextRoundTripsAndOthersAreRefused) {
  EXPECT_EQ(ToString(ResidualShapingStrategy::ALIGNED_TAIL), "aligned_tail");
  EXPECT_EQ(ParseResidualShapingStrategy("aligned_tail"), ResidualShapingStrategy::ALIGNED_TAIL);
  // The cast makes a value that has no text, and ToString answers with an empty string instead of
  // throwing. Parsing refuses that empty string below.
  EXPECT_EQ(ToString(static_cast<ResidualShapingStrategy>(1)), "");
  // Matching is exact: a capital letter or a trailing space is enough for refusal.
  for (const char* text : {"Aligned_tail", "aligned_tail ", ""}) {
    testing::ExpectInvalidArgument([&] { ParseResidualShapingStrategy(text); },
                                   "unsupported residual shaping strategy", "residual_shaping_strategy");
  }
}

TEST(SymmetricStateBox, MirrorsTheMagnitudeWithSignedZeros) {
  // No magnitude gives no box, which keeps an unlimited quantity distinct from one limited to
  // zero.
  EXPECT_FALSE(SymmetricStateBox(std::nullopt));
  const auto box = SymmetricStateBox(Vec({0.0, 2.5}));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->upper, Vec({0.0, 2.5}));
  EXPECT_EQ(box->lower[1], -2.5);
  // -0.0 compares equal to 0.0, so this line accepts either sign; the signbit checks below tell
  // them apart.
  EXPECT_EQ(box->lower[0], 0.0);
  EXPECT_TRUE(std::signbit(box->lower[0]));
  EXPECT_FALSE(std::signbit(box->upper[0]));
}

TEST(ResidualSwitchStateLimits, EachBoxFollowsItsField) {
  ResidualSwitchLimits limits;
  EXPECT_FALSE(ResidualSwitchStateLimits(limits).q || ResidualSwitchStateLimits(limits).qd ||
               ResidualSwitchStateLimits(limits).qdd || ResidualSwitchStateLimits(limits).qddd);
  // Position bounds arrive as a lower and upper pair and need not be symmetric: the second joint's
  // -2.0 to 0.5 must reach q unmirrored.
  limits.position_bounds_rad = std::make_pair(Vec({-1.0, -2.0}), Vec({1.0, 0.5}));
  // A single magnitude per joint is mirrored instead, so 3.0 becomes -3.0 to 3.0.
  limits.max_acceleration_rad_s2 = Vec({3.0, 4.0});
  const util::timing::JointStateLimits state = ResidualSwitchStateLimits(limits);
  ASSERT_TRUE(state.q && state.qdd);
  EXPECT_FALSE(state.qd || state.qddd);
  EXPECT_EQ(state.q->lower, Vec({-1.0, -2.0}));
  EXPECT_EQ(state.q->upper, Vec({1.0, 0.5}));
  EXPECT_EQ(state.qdd->lower, Vec({-3.0, -4.0}));
  EXPECT_EQ(state.qdd->upper, Vec({3.0, 4.0}));
}

TEST(ShaperWindowQualificationResult, PutsTheWindowLengthInFrontOfEveryField) {
  window::WindowQualificationResult qualification;
  // The numbers differ from field to field, so two fields swapped in the conversion would show.
  qualification.passed = false;
  qualification.compute_fraction_limit = 0.5;
  qualification.prefill_windows = 3;
  qualification.max_window_s = 0.25;
  qualification.p99_window_s = 0.2;
  qualification.min_buffer_margin_s = -0.125;
  qualification.underruns = 2;
  qualification.measured_windows = 7;
  qualification.qualification_elapsed_s = 1.5;
  const ShaperWindowQualificationResult result = MakeShaperWindowQualificationResult(0.4, qualification);
  EXPECT_EQ(result.window_s, 0.4);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.compute_fraction_limit, 0.5);
  EXPECT_EQ(result.prefill_windows, 3u);
  EXPECT_EQ(result.max_window_s, 0.25);
  EXPECT_EQ(result.p99_window_s, 0.2);
  EXPECT_EQ(result.min_buffer_margin_s, -0.125);
  EXPECT_EQ(result.underruns, 2u);
  EXPECT_EQ(result.measured_windows, 7u);
  EXPECT_EQ(result.qualification_elapsed_s, 1.5);
}

}  // namespace
}  // namespace vantrel::control::shaper
