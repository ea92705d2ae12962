/*
 * Checks that native errors keep their class, code, message, field and artifact when thrown in one
 * library and caught in another or in the test executable. Each ErrorCase row drives three
 * parameterized tests: catching by the exact class, catching by the base class, and catching as a
 * standard exception. The helpers take the kind and the optional parts and either throw or report
 * what their handler saw. Two plain tests then look at the error classes directly, with no throw
 * involved.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "error_thrower.h"
#include "vantrel/native/error_types.h"

namespace vantrel::testing {
namespace {

// kind, field and artifact go into the helpers; class_name, code and expected_artifact are what
// must come back. There is no expected field, because field has to return as it was passed in.
struct ErrorCase {
  ErrorKind kind;
  const char* class_name;
  native::ErrorCode code;
  std::optional<std::string> field;
  std::optional<std::string> artifact;
  // InvalidArgumentError has no artifact slot: whatever is passed is dropped.
  std::optional<std::string> expected_artifact;
};

class ErrorAcrossLibraries : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorAcrossLibraries, CaughtByClassInAnotherLibraryWithPartsUnchanged) {
  const ErrorCase& c = GetParam();
  const CaughtError caught =
      CatchByClassInOtherLibrary(c.kind, "sample_time_s must be finite and positive", c.field, c.artifact);
  EXPECT_EQ(caught.handler, c.class_name);
  EXPECT_EQ(caught.code, c.code);
  EXPECT_EQ(caught.message, "sample_time_s must be finite and positive");
  EXPECT_EQ(caught.field, c.field);
  EXPECT_EQ(caught.artifact, c.expected_artifact);
}

TEST_P(ErrorAcrossLibraries, CaughtAsBaseInAnotherLibrary) {
  const ErrorCase& c = GetParam();
  const CaughtError caught = CatchAsBaseInOtherLibrary(c.kind, "message", c.field, c.artifact);
  // The handler name is the same for each kind here, so the code is what still tells the kinds
  // apart after a catch by base.
  EXPECT_EQ(caught.handler, "Error");
  EXPECT_EQ(caught.code, c.code);
  EXPECT_EQ(caught.field, c.field);
  EXPECT_EQ(caught.artifact, c.expected_artifact);
}

TEST_P(ErrorAcrossLibraries, CaughtAsStandardExceptionsInTheExecutable) {
  const ErrorCase& c = GetParam();
  // If nothing were thrown, this block would end without running a check; the EXPECT_THROW below
  // fails in that case.
  try {
    ThrowFromLibrary(c.kind, "text", c.field, c.artifact);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "text");
    // The cast succeeds only if the executable and the library agree on the type information of
    // native::Error. The ASSERT guards the dereference that follows.
    const auto* as_native = dynamic_cast<const native::Error*>(&e);
    ASSERT_NE(as_native, nullptr);
    EXPECT_EQ(as_native->code, c.code);
  }
  EXPECT_THROW(ThrowFromLibrary(c.kind, "text", c.field, c.artifact), std::exception);
}

INSTANTIATE_TEST_SUITE_P(
    FiveClasses, ErrorAcrossLibraries,
    ::testing::Values(
        ErrorCase{ErrorKind::InvalidArgument, "InvalidArgumentError", native::ErrorCode::InvalidArgument,
                  "sample_time_s", "artifact=ignored", std::nullopt},
        ErrorCase{ErrorKind::InvalidArgument, "InvalidArgumentError", native::ErrorCode::InvalidArgument,
                  std::nullopt, std::nullopt, std::nullopt},
        ErrorCase{ErrorKind::InvalidShape, "InvalidShapeError", native::ErrorCode::InvalidShape, "features",
                  "layer=2", "layer=2"},
        ErrorCase{ErrorKind::NotFound, "NotFoundError", native::ErrorCode::NotFound, "model_bundle.json",
                  "artifact=/tmp/bundle/model_bundle.json", "artifact=/tmp/bundle/model_bundle.json"},
        ErrorCase{ErrorKind::Unsupported, "UnsupportedError", native::ErrorCode::Unsupported, "/schema_version",
                  std::nullopt, std::nullopt},
        ErrorCase{ErrorKind::Artifact, "ArtifactError", native::ErrorCode::Artifact, "/axes/0/layers",
                  "artifact=w.json", "artifact=w.json"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      // Test names must be unique within a suite. The two InvalidArgument rows share a class name,
      // so the suffix separates them: InvalidArgumentErrorWithField and
      // InvalidArgumentErrorWithoutField.
      return std::string(info.param.class_name) + (info.param.field ? "WithField" : "WithoutField");
    });

TEST(ErrorTypes, AreExactlyANativeErrorWithNoExtraState) {
  // Checked while compiling, so a subclass that grows beyond its base stops the build instead of
  // failing a test.
  static_assert(sizeof(native::InvalidArgumentError) == sizeof(native::Error));
  static_assert(sizeof(native::ArtifactError) == sizeof(native::Error));
  const native::InvalidShapeError error("bad", std::nullopt, std::nullopt);
  EXPECT_EQ(error.code, native::ErrorCode::InvalidShape);
  EXPECT_FALSE(error.field.has_value());
  EXPECT_FALSE(error.artifact.has_value());
}

TEST(ErrorTypes, BaseErrorCarriesCodesWithoutSubclass) {
  const native::Error error(native::ErrorCode::SessionClosed, "shaper core session is closed");
  // Pins the number itself: an enumerator inserted ahead of SessionClosed would shift it and fail
  // here.
  EXPECT_EQ(static_cast<int>(error.code), 9);
  EXPECT_STREQ(error.what(), "shaper core session is closed");
  EXPECT_FALSE(error.field.has_value());
}

}  // namespace
}  // namespace vantrel::testing
