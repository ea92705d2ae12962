// Registration step 6 of `_shaper_core`: creates `util` with smootherstep.

#include "docs/control_docs.h"
#include "registration_steps.h"
#include "vantrel/bindings/module_initialization.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::bindings {

// Creates the util submodule that register_trajopt_bindings later looks up, so this step has to
// run first. The argument stays a py::object so that ScalarFromObject, not pybind11's float cast,
// decides what is accepted.
void register_util_bindings(py::module_& module) {
  py::module_ util = CreateSubmodule(module, "util", "Native counterparts for vantrel_core.util.");
  util.def(
      "smootherstep", [](py::object unit_progress) { return util::Smootherstep(ScalarFromObject(unit_progress)); },
      py::arg("unit_progress"), docs::util::kSmootherstep);
}

}  // namespace vantrel::bindings
