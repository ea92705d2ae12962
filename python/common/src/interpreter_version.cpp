/*
 * Decides by plain string comparison whether a running interpreter's version text belongs to a
 * built minor version, and words the refusal.
 */
#include "control/interpreter_version.h"

namespace control {

bool interpreterVersionMatches(std::string_view built_version, std::string_view interpreter_version) {
  if (interpreter_version.substr(0, built_version.size()) != built_version) {
    return false;
  }
  // The prefix matched, so the interpreter text is at least as long; equal lengths leave no next
  // character to index.
  if (interpreter_version.size() == built_version.size()) {
    return true;
  }
  const char next = interpreter_version[built_version.size()];
  return next < '0' || next > '9';
}

std::string interpreterVersionMismatchMessage(std::string_view built_version, std::string_view interpreter_version) {
  std::string message = "Python version mismatch: module was compiled for Python ";
  message.append(built_version);
  message.append(", but the interpreter version is incompatible: ");
  message.append(interpreter_version);
  message.append(".");
  return message;
}

}  // namespace control
