#pragma once

// What a recorded residual switch fallback holds: its action, reason, stage
// and detail, the detail as the only reason, and nothing of a search. Include
// only from suites that link the shaping runtime.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/residual_switch_diagnostics.h"

namespace vantrel::testing {

inline void ExpectFallback(const std::optional<control::shaper::ResidualSwitchSearchDiagnostics>& diagnostics,
                           const std::string& action, const std::string& reason, const std::string& stage,
                           const std::string& detail) {
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->fallback_action, action);
  EXPECT_EQ(diagnostics->fallback_reason, reason);
  EXPECT_EQ(diagnostics->failure_stage, stage);
  EXPECT_EQ(diagnostics->fallback_detail, detail);
  EXPECT_EQ(diagnostics->fallback_reasons, std::vector<std::string>{detail});
  EXPECT_EQ(diagnostics->attempts, 0u);
  EXPECT_FALSE(diagnostics->selected_candidate);
}

}  // namespace vantrel::testing
