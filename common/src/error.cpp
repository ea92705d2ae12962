#include "vantrel/native/error.h"

#include <utility>

namespace vantrel::native {

Error::Error(ErrorCode code_in, std::string message, std::optional<std::string> field_in,
             std::optional<std::string> artifact_in)
    : std::runtime_error(std::move(message)),
      code(code_in),
      field(std::move(field_in)),
      artifact(std::move(artifact_in)) {}

// Key function: anchors the vtable and type information in this library.
Error::~Error() = default;

}  // namespace vantrel::native
