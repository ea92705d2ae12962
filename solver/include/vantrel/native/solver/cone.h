#pragma once

#include <cstdint>

namespace vantrel::native::solver {

/// One block of consecutive constraint rows of A x + s = b, s in the cone.
/// The cones of a problem cover the rows of A in order.
struct Cone {
  static constexpr std::int32_t kZero = 0;         ///< equality rows: A x = b
  static constexpr std::int32_t kNonnegative = 1;  ///< inequality rows: A x <= b

  /// 0 for the zero cone; any other value is the nonnegative cone.
  std::int32_t kind = kZero;
  /// Number of rows covered; must be positive.
  std::uint64_t dim = 0;

  friend bool operator==(const Cone& a, const Cone& b) { return a.kind == b.kind && a.dim == b.dim; }
  friend bool operator!=(const Cone& a, const Cone& b) { return !(a == b); }
};

}  // namespace vantrel::native::solver
