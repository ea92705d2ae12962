#pragma once

// Results whose Python class a later registration step registers.
//
// The binding library writes a callable's docstring signature when the
// callable is registered, and names a result class it does not know yet by
// its C++ type (vantrel::control::window::TrajectoryWindowHandle). The
// backend's window members return classes of `control.window`, which step
// 12 registers after the backend's step 10, and that order stays. Wrapping
// such a member with ReturningLaterRegistered<Name> gives its signature the
// Python name `Name::name` instead; the result converts exactly as before
// (same caster, same return value policy), so nothing else changes.

#include <pybind11/pybind11.h>

#include <utility>

namespace vantrel::bindings {

/// A result of type `T` whose signature text is `PythonName::name` (a
/// pybind11::detail::const_name descriptor).
template <typename T, typename PythonName>
struct LaterRegistered {
  T value;
};

namespace detail {

template <typename PythonName, typename Function, typename Result, typename Class, typename... Args>
auto WrapResult(Function function, Result (Class::*)(Args...) const) {
  return [function = std::move(function)](Args... args) -> LaterRegistered<Result, PythonName> {
    return {function(std::forward<Args>(args)...)};
  };
}

}  // namespace detail

/// `function` (a lambda) with the same arguments, its result wrapped in
/// LaterRegistered<..., PythonName>.
template <typename PythonName, typename Function>
auto ReturningLaterRegistered(Function function) {
  return detail::WrapResult<PythonName>(std::move(function), &Function::operator());
}

}  // namespace vantrel::bindings

namespace pybind11::detail {

// Return-only: converts the wrapped value with its own caster.
template <typename T, typename PythonName>
struct type_caster<vantrel::bindings::LaterRegistered<T, PythonName>> {
  static constexpr auto name = PythonName::name;

  static handle cast(vantrel::bindings::LaterRegistered<T, PythonName>&& result, return_value_policy policy,
                     handle parent) {
    return make_caster<T>::cast(std::move(result.value), policy, parent);
  }
};

}  // namespace pybind11::detail
