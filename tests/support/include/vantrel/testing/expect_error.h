#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::testing {

/// Runs `call` and expects native::InvalidArgumentError with exactly this
/// message and field, and no artifact.
template <typename Call>
void ExpectInvalidArgument(Call&& call, const std::string& message,
                           const std::optional<std::string>& field = std::nullopt) {
  try {
    call();
    ADD_FAILURE() << "expected InvalidArgumentError \"" << message << "\"";
  } catch (const native::InvalidArgumentError& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.code, native::ErrorCode::InvalidArgument);
    EXPECT_EQ(e.field, field);
    EXPECT_EQ(e.artifact, std::nullopt);
  }
}

/// Runs `call` and expects a native::Error (of any class) with exactly this
/// code, message and field, and no artifact.
template <typename Call>
void ExpectNativeError(Call&& call, native::ErrorCode code, const std::string& message,
                       const std::optional<std::string>& field = std::nullopt) {
  try {
    call();
    ADD_FAILURE() << "expected a native::Error \"" << message << "\"";
  } catch (const native::Error& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.field, field);
    EXPECT_EQ(e.artifact, std::nullopt);
  }
}

}  // namespace vantrel::testing
