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

/// A native error as a reader promises it: class (the one that fixes
/// `code`), message, field and artifact context.
struct ExpectedNativeError {
  native::ErrorCode code;
  std::string message;
  std::optional<std::string> field;
  std::optional<std::string> artifact;
};

/// True when `error` is of the subclass that fixes `code`.
inline bool IsOfClassFor(const native::Error& error, native::ErrorCode code) {
  switch (code) {
    case native::ErrorCode::InvalidArgument:
      return dynamic_cast<const native::InvalidArgumentError*>(&error) != nullptr;
    case native::ErrorCode::InvalidShape:
      return dynamic_cast<const native::InvalidShapeError*>(&error) != nullptr;
    case native::ErrorCode::NotFound:
      return dynamic_cast<const native::NotFoundError*>(&error) != nullptr;
    case native::ErrorCode::Unsupported:
      return dynamic_cast<const native::UnsupportedError*>(&error) != nullptr;
    case native::ErrorCode::Artifact:
      return dynamic_cast<const native::ArtifactError*>(&error) != nullptr;
    default:
      return false;
  }
}

/// Runs `call` and expects exactly `expected`.
template <typename Call>
void ExpectNativeError(Call&& call, const ExpectedNativeError& expected) {
  try {
    call();
    ADD_FAILURE() << "expected a native error: " << expected.message;
  } catch (const native::Error& error) {
    EXPECT_EQ(static_cast<int>(error.code), static_cast<int>(expected.code));
    EXPECT_TRUE(IsOfClassFor(error, expected.code)) << "thrown as another class than its code names";
    EXPECT_EQ(std::string(error.what()), expected.message);
    EXPECT_EQ(error.field, expected.field);
    EXPECT_EQ(error.artifact, expected.artifact);
  }
}

}  // namespace vantrel::testing
