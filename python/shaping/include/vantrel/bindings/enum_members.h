#pragma once

// Bound enumerations enter native code only as one of their members.
//
// The binding library lets Python build an enumeration instance from any
// integer (`ModalInferenceStrategy(7)`); such a value names no member, and a
// native switch over it would take an arbitrary branch. Every binding that
// passes a bound enumeration to native code loads it through LoadEnumMember
// and refuses the rest with its own message.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>

#include "vantrel/native/error_types.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// True when `value` is the value of one of the members registered for the
/// bound enumeration type `enum_type`.
bool IsRegisteredMemberValue(py::handle enum_type, long long value);

/// Makes the docstring of the bound enumeration `enum_type` (its text and
/// the "Members:" list the binding library composes) a plain str attribute
/// of the class. The binding library serves it through a static property,
/// which help() skips, so the enumeration would show no description there.
/// Call once every member is registered.
void PublishEnumDocstring(py::handle enum_type);

/// The native value of `object` when it is an instance of the bound
/// enumeration `Enum` (or a subclass) whose value names one of its members;
/// empty for anything else, without raising.
template <typename Enum>
std::optional<Enum> LoadEnumMember(py::handle object) {
  static_assert(std::is_enum_v<Enum>, "LoadEnumMember needs a bound enumeration");
  py::detail::make_caster<Enum> caster;
  if (!caster.load(object, /*convert=*/false)) return std::nullopt;
  const Enum value = py::detail::cast_op<Enum>(caster);
  const auto underlying = static_cast<long long>(static_cast<std::underlying_type_t<Enum>>(value));
  if (!IsRegisteredMemberValue(py::type::of<Enum>(), underlying)) return std::nullopt;
  return value;
}

/// `value` itself when it names a member of its bound enumeration: for an
/// argument the binding library already loaded as an `Enum` (so that any
/// other type stays an argument mismatch) but that Python may have built
/// from an integer naming no member (`ResidualSwitchSearchPolicy(7)`).
/// @throws native::InvalidArgumentError "<field> must be a <Enum's Python
///   name>" with the field `field`.
template <typename Enum>
Enum RequireEnumMember(Enum value, const char* field) {
  static_assert(std::is_enum_v<Enum>, "RequireEnumMember needs a bound enumeration");
  const py::handle type = py::type::of<Enum>();
  const auto underlying = static_cast<long long>(static_cast<std::underlying_type_t<Enum>>(value));
  if (IsRegisteredMemberValue(type, underlying)) return value;
  throw native::InvalidArgumentError(std::string(field) + " must be a " + type.attr("__name__").cast<std::string>(),
                                     std::string(field));
}

}  // namespace vantrel::bindings
