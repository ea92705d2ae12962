#include "vantrel/bindings/enum_members.h"

namespace vantrel::bindings {

bool IsRegisteredMemberValue(py::handle enum_type, long long value) {
  const auto members = enum_type.attr("__members__").cast<py::dict>();
  for (const auto& member : members) {
    if (py::int_(py::reinterpret_borrow<py::object>(member.second)).cast<long long>() == value) return true;
  }
  return false;
}

}  // namespace vantrel::bindings
