/*
 * Calls ThrowFromLibrary and records which handler caught the exception and what it carried, to
 * show whether error classes thrown in one library are recognised in another.
 */
#include "error_thrower.h"
#include "vantrel/native/error_types.h"

namespace vantrel::testing {
namespace {

// Copies the parts out of the exception, which is destroyed when its handler ends.
CaughtError Describe(std::string handler, const native::Error& error) {
  return {std::move(handler), error.code, error.what(), error.field, error.artifact};
}

}  // namespace

CaughtError CatchByClassInOtherLibrary(ErrorKind kind, const std::string& message,
                                       const std::optional<std::string>& field,
                                       const std::optional<std::string>& artifact) {
  try {
    // Does not return, so the function needs no return statement after the handlers.
    ThrowFromLibrary(kind, message, field, artifact);
  } catch (const native::InvalidArgumentError& e) {
    return Describe("InvalidArgumentError", e);
  } catch (const native::InvalidShapeError& e) {
    return Describe("InvalidShapeError", e);
  } catch (const native::NotFoundError& e) {
    return Describe("NotFoundError", e);
  } catch (const native::UnsupportedError& e) {
    return Describe("UnsupportedError", e);
  } catch (const native::ArtifactError& e) {
    return Describe("ArtifactError", e);
  } catch (const native::Error& e) {
    // The base handler must stay last: handlers are tried in order, and it would catch every
    // derived class before its own.
    return Describe("Error", e);
  }
}

CaughtError CatchAsBaseInOtherLibrary(ErrorKind kind, const std::string& message,
                                      const std::optional<std::string>& field,
                                      const std::optional<std::string>& artifact) {
  try {
    ThrowFromLibrary(kind, message, field, artifact);
  } catch (const native::Error& e) {
    return Describe("Error", e);
  }
}

}  // namespace vantrel::testing
