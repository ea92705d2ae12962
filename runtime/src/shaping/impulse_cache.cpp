#include "impulse_cache.h"

#include <utility>

namespace vantrel::control::runtime::detail {

const SparseImpulse& ImpulseCache::Build(const ModalParameterMatrix& modes, const std::string& name,
                                         double sample_time_s) {
  builder_.Build(modes, name, sample_time_s, built_);
  return built_;
}

const SparseImpulse& ImpulseCache::Store(const ModalParameterMatrix& modes) {
  // Forget the old entry first: if copying the matrix fails, the cache is
  // empty rather than pairing new modes with the old impulse.
  holds_impulse_ = false;
  if (modes_ && modes_->rows() == modes.rows() && modes_->cols() == modes.cols()) {
    *modes_ = modes;  // same shape: no allocation, the usual case when modes drift
  } else {
    modes_.reset();
    modes_.emplace(modes);
  }
  std::swap(impulse_, built_);
  holds_impulse_ = true;
  ++generation_;
  return impulse_;
}

}  // namespace vantrel::control::runtime::detail
