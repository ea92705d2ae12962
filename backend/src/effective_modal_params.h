#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::shaper::backend {

/// One modal parameter matrix per axis.
using AxisModalParams = std::vector<runtime::ModalParameterMatrix>;

namespace detail {

/// The effective modes of the last shaped trajectory: one per-axis list per
/// sample. A trajectory shaped with one set of modes throughout (every fixed
/// request) is held as that set and its sample count, and spelled out per
/// sample only when read, so that shaping never copies the modes once per
/// sample. What `Sequence` and `Last` return does not depend on the form it
/// is held in. Not thread-safe: the session's turn guards it.
class EffectiveModalParams {
 public:
  /// One list per sample, as given.
  void AssignSequence(std::vector<AxisModalParams> sequence);
  /// `params` for each of `samples` samples; none when `samples` is 0.
  void AssignRepeated(AxisModalParams params, std::size_t samples);
  void Clear();

  /// One list per sample; empty when nothing was shaped.
  std::vector<AxisModalParams> Sequence() const;
  /// The last sample's list; absent when there is no sample.
  std::optional<AxisModalParams> Last() const;

 private:
  // Either one list per sample, or one list standing for `samples_`.
  std::vector<AxisModalParams> lists_;
  std::size_t samples_ = 0;
};

}  // namespace detail
}  // namespace vantrel::control::shaper::backend
