#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sparse_impulse.h"
#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime::detail {

// Builds ZVD impulses straight into their non-zero taps: the taps and the
// length that BuildZvdImpulse gives, bit for bit, without ever laying out
// the zeros. Keeps its scratch between builds, so that modes that change
// every sample cost no allocation once the sizes have been seen.
class SparseZvdBuilder {
 public:
  // Validates and builds as BuildZvdImpulse does (same checks, same
  // messages, same order); `out` is only written on success.
  void Build(const ModalParameterMatrix& params, const std::string& name, double sample_time_s, SparseImpulse& out);

 private:
  struct Contribution {
    std::size_t position;
    std::size_t order;  // place in the dense build's order of additions
    double value;
  };
  std::vector<Contribution> contributions_;
  SparseImpulse current_;
  SparseImpulse next_;
};

}  // namespace vantrel::control::runtime::detail
