#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::control::model {

/// Kind of a persisted model, named in a bundle manifest by its text form.
///
/// The numbering is fixed and is the reverse of `ModelLoader::LoadedKind`;
/// the two are never converted into each other by number.
enum class ModelType : std::int32_t {
  JOINT_CONTROLLER = 0,  ///< "joint_controller_tf_v1": per-axis controller transfer functions
  SHAPER = 1,            ///< "shaper_nn_v1": per-axis modal shaper networks
};

/// The manifest text of `type`, pointing to static storage; an empty view for
/// a value that names no enumerator. Never throws, never allocates.
std::string_view ToString(ModelType type) noexcept;

/// The enumerator whose text equals `text` byte for byte (case-sensitive, no
/// trimming).
///
/// @throws native::InvalidArgumentError "'<text>' is not a valid ModelType",
///   field "model_type", for any other text.
ModelType ParseModelType(std::string_view text);

}  // namespace vantrel::control::model
