#pragma once

// The five error classes every shaper library throws. Each is a
// native::Error whose code the class fixes and which adds nothing else, so a
// caller in any library (above all the Python module's exception translator)
// tells the kind of failure from the code alone.
//
// Defined completely here: each library that throws them carries its own
// inline copy, and with default visibility their type identity is shared, so
// an error thrown in one library is caught by class in another.

#include <optional>
#include <string>
#include <utility>

#include "vantrel/native/error.h"

namespace vantrel::native {

/// An argument, option or combination the operation cannot accept. Never
/// carries an artifact.
class InvalidArgumentError : public Error {
 public:
  explicit InvalidArgumentError(std::string message, std::optional<std::string> field = std::nullopt)
      : Error(ErrorCode::InvalidArgument, std::move(message), std::move(field), std::nullopt) {}
};

/// An array, matrix or list whose shape does not fit, or a workspace built
/// for another object.
class InvalidShapeError : public Error {
 public:
  explicit InvalidShapeError(std::string message, std::optional<std::string> field = std::nullopt,
                             std::optional<std::string> artifact = std::nullopt)
      : Error(ErrorCode::InvalidShape, std::move(message), std::move(field), std::move(artifact)) {}
};

/// An artifact file that does not exist or cannot be opened.
class NotFoundError : public Error {
 public:
  explicit NotFoundError(std::string message, std::optional<std::string> field = std::nullopt,
                         std::optional<std::string> artifact = std::nullopt)
      : Error(ErrorCode::NotFound, std::move(message), std::move(field), std::move(artifact)) {}
};

/// A well-formed artifact using a schema, version, encoding, model type or
/// operator this system does not support.
class UnsupportedError : public Error {
 public:
  explicit UnsupportedError(std::string message, std::optional<std::string> field = std::nullopt,
                            std::optional<std::string> artifact = std::nullopt)
      : Error(ErrorCode::Unsupported, std::move(message), std::move(field), std::move(artifact)) {}
};

/// An artifact that is not valid JSON or whose content is malformed or
/// inconsistent.
class ArtifactError : public Error {
 public:
  explicit ArtifactError(std::string message, std::optional<std::string> field = std::nullopt,
                         std::optional<std::string> artifact = std::nullopt)
      : Error(ErrorCode::Artifact, std::move(message), std::move(field), std::move(artifact)) {}
};

}  // namespace vantrel::native
