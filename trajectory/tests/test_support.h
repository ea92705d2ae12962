#pragma once

#include <nlohmann/json.hpp>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/json_reference.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::testing {

/// The values written at test time by reference/make_trajectory_reference.py.
inline const nlohmann::json& TrajectoryReference() {
  static const nlohmann::json reference = ReadReferenceJson(VANTREL_TRAJECTORY_REFERENCE_JSON);
  return reference;
}

}  // namespace vantrel::testing
