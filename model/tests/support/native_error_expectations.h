#pragma once

// Checks that a call throws exactly the native error a reader promises:
// class, message, field and artifact context.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::testing {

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

namespace vantrel::testing {

/// The operator's instruction that missing or malformed bundle files carry.
inline const std::string kRemediationHint =
    " rerun calibration/cloud identification and install the regenerated bundle.";

}  // namespace vantrel::testing
