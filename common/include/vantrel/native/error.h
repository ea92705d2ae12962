#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::native {

/// Kind of a failure, stable across libraries and the Python boundary.
///
/// The Python module maps codes to exception types: 0 and 1 to ValueError,
/// 2 to IndexError, 3 to FileNotFoundError (KeyError for a missing link),
/// everything else to RuntimeError. Values 7, 8 and 10 are reserved.
enum class ErrorCode : std::int32_t {
  InvalidArgument = 0,  ///< an argument out of its domain or in conflict with another
  InvalidShape = 1,     ///< an array or list of the wrong shape, or a foreign workspace
  IndexOutOfRange = 2,  ///< an index past the end, e.g. a joint index
  NotFound = 3,         ///< a file, link or artifact that does not exist
  Unsupported = 4,      ///< a well-formed input this system does not support
  Artifact = 5,         ///< an artifact that is not valid JSON or is inconsistent
  NotConverged = 6,     ///< an iterative solve that ended without converging
  SessionClosed = 9,    ///< a closed session used again
  ModelState = 11,      ///< an unusable robot model or modal latch state
};

/// Base of every error the shaping libraries throw.
///
/// `what()` is exactly the message. `field` names the offending argument or
/// the JSON pointer of an artifact value; `artifact` carries context such as
/// "artifact=" and a path. Thrown by value, caught by reference; the
/// destructor is defined out of line so that the vtable and type information
/// live in libvantrel_shaper_common and an error thrown in one library is
/// caught by class in any other.
class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, std::string message, std::optional<std::string> field = std::nullopt,
        std::optional<std::string> artifact = std::nullopt);
  ~Error() override;

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  ErrorCode code;
  std::optional<std::string> field;
  std::optional<std::string> artifact;
};

}  // namespace vantrel::native
