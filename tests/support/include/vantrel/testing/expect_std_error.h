#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vantrel::testing {

/// Runs `call` and expects an exception of type `Exception` (for instance
/// std::invalid_argument, as the solver library throws) with exactly this
/// message.
template <typename Exception, typename Call>
void ExpectStdError(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected \"" << message << "\"";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace vantrel::testing
