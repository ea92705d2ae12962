#include "vantrel/bindings/enum_members.h"

namespace vantrel::bindings {

bool IsRegisteredMemberValue(py::handle enum_type, long long value) {
  const auto members = enum_type.attr("__members__").cast<py::dict>();
  for (const auto& member : members) {
    if (py::int_(py::reinterpret_borrow<py::object>(member.second)).cast<long long>() == value) return true;
  }
  return false;
}

void PublishEnumDocstring(py::handle enum_type) {
  const py::str doc = enum_type.attr("__doc__");
  // Assigned over the static property, the text would reach its setter,
  // which it has not: the property goes first.
  py::delattr(enum_type, "__doc__");
  py::setattr(enum_type, "__doc__", doc);
}

}  // namespace vantrel::bindings
