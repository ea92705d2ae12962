/*
 * Stores modes either per sample or as one repeated list, telling the forms apart by comparing the
 * list count with the sample count.
 */
#include "effective_modal_params.h"

#include <utility>

namespace vantrel::control::shaper::backend::detail {

void EffectiveModalParams::AssignSequence(std::vector<AxisModalParams> sequence) {
  samples_ = sequence.size();
  lists_ = std::move(sequence);
}

void EffectiveModalParams::AssignRepeated(AxisModalParams params, std::size_t samples) {
  lists_.clear();
  samples_ = samples;
  // Storing nothing for zero samples keeps both counts equal, so Sequence never calls front() on
  // an empty vector.
  if (samples > 0) lists_.push_back(std::move(params));
}

void EffectiveModalParams::Clear() { AssignSequence({}); }

std::vector<AxisModalParams> EffectiveModalParams::Sequence() const {
  if (lists_.size() == samples_) return lists_;
  return std::vector<AxisModalParams>(samples_, lists_.front());
}

std::optional<AxisModalParams> EffectiveModalParams::Last() const {
  if (lists_.empty()) return std::nullopt;
  return lists_.back();
}

}  // namespace vantrel::control::shaper::backend::detail
