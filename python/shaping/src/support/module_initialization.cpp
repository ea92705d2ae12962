#include "vantrel/bindings/module_initialization.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::bindings {
namespace {

// Names in sys.modules that belong to the module `name`: its submodules at
// any depth.
std::vector<std::string> SubmoduleNames(const std::string& name) {
  std::vector<std::string> names;
  const std::string prefix = name + ".";
  for (const auto& entry : py::module_::import("sys").attr("modules").cast<py::dict>()) {
    if (!py::isinstance<py::str>(entry.first)) continue;
    auto key = entry.first.cast<std::string>();
    if (key.compare(0, prefix.size(), prefix) == 0) names.push_back(std::move(key));
  }
  return names;
}

// Removes the submodules of `name` that were not in sys.modules before the
// attempt. Runs while no Python error is pending; its own failures are
// dropped, since the import already fails with a better error.
void ForgetNewSubmodules(const std::string& name, const std::optional<std::vector<std::string>>& before) {
  if (!before) return;  // failed before anything could be created
  try {
    const auto modules = py::module_::import("sys").attr("modules").cast<py::dict>();
    for (const auto& key : SubmoduleNames(name)) {
      if (std::find(before->begin(), before->end(), key) == before->end()) {
        PyDict_DelItemString(modules.ptr(), key.c_str());
      }
    }
  } catch (...) {
  }
  PyErr_Clear();
}

}  // namespace

PyObject* InitializeExtensionModule(py::module_::module_def& definition, const char* name,
                                    const std::function<void(py::module_&)>& populate) noexcept {
  std::optional<std::vector<std::string>> submodules_before;
  try {
    py::detail::get_internals();
    submodules_before = SubmoduleNames(name);
    auto module = py::module_::create_extension_module(name, nullptr, &definition);
    populate(module);
    return module.release().ptr();
  } catch (py::error_already_set& error) {
    ForgetNewSubmodules(name, submodules_before);
    py::raise_from(error, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& error) {
    ForgetNewSubmodules(name, submodules_before);
    py::set_error(PyExc_ImportError, error.what());
  } catch (...) {
    ForgetNewSubmodules(name, submodules_before);
    py::set_error(PyExc_ImportError, "initialization failed: unknown native exception");
  }
  return nullptr;
}

py::module_ CreateSubmodule(py::module_& parent, const char* name, const char* doc) {
  return parent.def_submodule(name, doc);
}

py::module_ Submodule(py::handle parent, const char* name) {
  py::object attribute = parent.attr(name);
  if (!PyModule_Check(attribute.ptr())) {
    throw py::type_error(std::string("attribute ") + name + " is not a module");
  }
  return py::reinterpret_borrow<py::module_>(attribute);
}

}  // namespace vantrel::bindings
