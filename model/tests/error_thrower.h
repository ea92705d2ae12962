#pragma once

#include <optional>
#include <string>

#include "vantrel/native/error.h"

namespace vantrel::testing {

/// Which of the five error classes a helper library throws.
enum class ErrorKind { InvalidArgument, InvalidShape, NotFound, Unsupported, Artifact };

/// Throws, from inside libvantrel_test_error_thrower, the class of `kind`
/// with the given parts (InvalidArgument ignores the artifact).
[[noreturn]] void ThrowFromLibrary(ErrorKind kind, const std::string& message,
                                   const std::optional<std::string>& field,
                                   const std::optional<std::string>& artifact);

/// What a handler in libvantrel_test_error_catcher saw.
struct CaughtError {
  std::string handler;  ///< name of the class whose handler ran first
  native::ErrorCode code{};
  std::string message;
  std::optional<std::string> field;
  std::optional<std::string> artifact;
};

/// Calls ThrowFromLibrary from a second library and catches by class.
CaughtError CatchByClassInOtherLibrary(ErrorKind kind, const std::string& message,
                                       const std::optional<std::string>& field,
                                       const std::optional<std::string>& artifact);

/// Same, but the only handler is for native::Error.
CaughtError CatchAsBaseInOtherLibrary(ErrorKind kind, const std::string& message,
                                      const std::optional<std::string>& field,
                                      const std::optional<std::string>& artifact);

}  // namespace vantrel::testing
