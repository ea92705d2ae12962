#pragma once

// What a test expects a call to throw: a native error by its code, class,
// message, field and artifact context, or a standard exception by its type
// and message. Every form fails the test when the call returns normally.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::testing {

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

/// The field of the native error `call` throws: "(no field)" for one that
/// names none, "nothing thrown" when `call` returns; any other exception
/// propagates and fails the test.
inline std::string ThrownField(const std::function<void()>& call) {
  try {
    call();
  } catch (const native::Error& error) {
    return error.field.value_or("(no field)");
  }
  return "nothing thrown";
}

namespace detail {

template <typename Call>
void ExpectNativeError(Call&& call, const ExpectedNativeError& expected, bool of_its_class) {
  try {
    call();
    ADD_FAILURE() << "expected a native error: " << expected.message;
  } catch (const native::Error& error) {
    EXPECT_EQ(static_cast<int>(error.code), static_cast<int>(expected.code));
    if (of_its_class) {
      EXPECT_TRUE(IsOfClassFor(error, expected.code)) << "thrown as another class than its code names";
    }
    EXPECT_EQ(std::string(error.what()), expected.message);
    EXPECT_EQ(error.field, expected.field);
    EXPECT_EQ(error.artifact, expected.artifact);
  }
}

}  // namespace detail

/// Runs `call` and expects exactly `expected`, thrown as the subclass its
/// code names.
template <typename Call>
void ExpectNativeError(Call&& call, const ExpectedNativeError& expected) {
  detail::ExpectNativeError(std::forward<Call>(call), expected, true);
}

/// Runs `call` and expects a native::Error of any class with this code,
/// message and field, and no artifact.
template <typename Call>
void ExpectNativeError(Call&& call, native::ErrorCode code, const std::string& message,
                       const std::optional<std::string>& field = std::nullopt) {
  detail::ExpectNativeError(std::forward<Call>(call), ExpectedNativeError{code, message, field, std::nullopt}, false);
}

/// Runs `call` and expects native::InvalidArgumentError with this message and
/// field, and no artifact.
template <typename Call>
void ExpectInvalidArgument(Call&& call, const std::string& message,
                           const std::optional<std::string>& field = std::nullopt) {
  ExpectNativeError(std::forward<Call>(call),
                    ExpectedNativeError{native::ErrorCode::InvalidArgument, message, field, std::nullopt});
}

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
