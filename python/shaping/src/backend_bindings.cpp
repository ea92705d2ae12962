// Registration step 10 of `_shaper_core`: the top-level BackendConfiguration,
// BackendCapabilities and ShaperCore, their from_bundle, and
// ModalInferenceStrategy beside them, where a caller of ShaperCore looks
// for it.

#include "backend_bindings.h"

#include "docs/shaper_core_docs.h"
#include "registration_steps.h"

namespace vantrel::bindings {

void register_backend_bindings(py::module_& module) {
  BindBackendRecords(module);
  py::class_<ShaperCore> core(module, "ShaperCore", docs::shaper_core::kClass, py::is_final());
  BindShaperCore(core);
  BindShaperCoreWindows(core);
  BindFromBundle(module, core);
  BindModelCheck(module);
  module.attr("ModalInferenceStrategy") = module.attr("control").attr("shaper").attr("ModalInferenceStrategy");
}

}  // namespace vantrel::bindings
