#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vantrel::control::runtime::detail {

// Longest impulse or history, in doubles, whose byte size still fits the
// address space. Every conversion of a computed delay to an integer, and
// every "delay + 1", is checked against it first so that it cannot overflow.
inline constexpr std::int64_t kMaxHistoryLength =
    static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double));

}  // namespace vantrel::control::runtime::detail
