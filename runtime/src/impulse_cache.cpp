#include "impulse_cache.h"

#include <utility>

namespace vantrel::control::runtime::detail {

const ZvdImpulse* ImpulseCache::Find(const ModalParameterMatrix& modes) const {
  if (!modes_ || !impulse_ || modes_->rows() != modes.rows() || modes_->cols() != modes.cols()) return nullptr;
  // Element-wise ==, not a memory comparison: NaN must miss, −0.0 must hit.
  for (Eigen::Index i = 0; i < modes.size(); ++i) {
    if (!(modes_->data()[i] == modes.data()[i])) return nullptr;
  }
  return &*impulse_;
}

const ZvdImpulse& ImpulseCache::Store(const ModalParameterMatrix& modes, ZvdImpulse impulse) {
  // Forget the old entry first: if copying the matrix fails, the cache is
  // empty rather than pairing new modes with the old impulse.
  impulse_.reset();
  if (modes_ && modes_->rows() == modes.rows() && modes_->cols() == modes.cols()) {
    *modes_ = modes;  // same shape: no allocation, the usual case when modes drift
  } else {
    modes_.reset();
    modes_.emplace(modes);
  }
  impulse_ = std::move(impulse);
  ++generation_;
  return *impulse_;
}

}  // namespace vantrel::control::runtime::detail
