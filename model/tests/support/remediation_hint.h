#pragma once

#include <string>

#include "vantrel/testing/expect_error.h"

namespace vantrel::testing {

/// The operator's instruction that missing or malformed bundle files carry.
inline const std::string kRemediationHint =
    " rerun calibration/cloud identification and install the regenerated bundle.";

}  // namespace vantrel::testing
