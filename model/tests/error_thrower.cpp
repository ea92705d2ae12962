/*
 * Throws the error class that an ErrorKind selects, as the source of exceptions for handlers in
 * another library.
 */
#include "error_thrower.h"

#include "vantrel/native/error_types.h"

namespace vantrel::testing {

void ThrowFromLibrary(ErrorKind kind, const std::string& message,
                      const std::optional<std::string>& field,
                      const std::optional<std::string>& artifact) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      throw native::InvalidArgumentError(message, field);
    case ErrorKind::InvalidShape:
      throw native::InvalidShapeError(message, field, artifact);
    case ErrorKind::NotFound:
      throw native::NotFoundError(message, field, artifact);
    case ErrorKind::Unsupported:
      throw native::UnsupportedError(message, field, artifact);
    case ErrorKind::Artifact:
      throw native::ArtifactError(message, field, artifact);
  }
  // Reached only if `kind` holds none of the enumerators. A [[noreturn]] function must not run off
  // its end, so this case throws too.
  throw native::Error(native::ErrorCode::ModelState, "unknown kind");
}

}  // namespace vantrel::testing
