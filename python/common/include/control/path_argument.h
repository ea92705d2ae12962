#pragma once

// A file or directory argument of the extension modules, taken as os.fspath
// takes it: str, bytes or any os.PathLike.
//
// The binding library's own path conversion swallows every Python exception
// on the way: an os.PathLike whose __fspath__ raises, or a path with an
// embedded NUL, becomes "incompatible function arguments" and the caller
// never sees what went wrong. This conversion lets such an exception reach
// the caller as it was raised. A value of no path type at all (an int, None)
// is still refused as incompatible, so overload resolution and the
// TypeError the caller gets for it stay the binding library's.

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>

namespace control {

/// A path argument, converted as described above.
struct PathArgument {
  std::filesystem::path value;
};

}  // namespace control

namespace pybind11::detail {

template <>
struct type_caster<control::PathArgument> {
  PYBIND11_TYPE_CASTER(control::PathArgument, const_name("os.PathLike"));

  bool load(handle source, bool /*convert*/) {
    // os.fspath's own test of what it takes.
    if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
        !hasattr(reinterpret_borrow<object>(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr()))), "__fspath__")) {
      return false;
    }
    const object text = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
    if (!text) throw error_already_set();
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(text.ptr(), &encoded) == 0) throw error_already_set();
    const object bytes = reinterpret_steal<object>(encoded);
    const char* native = PyBytes_AsString(bytes.ptr());
    if (native == nullptr) throw error_already_set();
    value.value = native;
    return true;
  }

  static handle cast(const control::PathArgument& path, return_value_policy policy, handle parent) {
    return make_caster<std::filesystem::path>::cast(path.value, policy, parent);
  }
};

}  // namespace pybind11::detail
