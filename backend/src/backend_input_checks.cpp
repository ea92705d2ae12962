/*
 * Holds the argument checks for the session's calls: each returns quietly or throws an error, most
 * of them naming the offending argument. Shape is tested before content, so a wrongly sized input
 * is reported as such even if it also holds NaN. The last function differs: it reports by its
 * return value whether two sample vectors agree within a tolerance.
 */
#include "vantrel/control/shaper/backend/backend_input_checks.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::control::shaper::backend {

void EnsureOpen(bool closed) {
  if (closed) throw native::Error(native::ErrorCode::SessionClosed, "shaper core session is closed");
}

void ValidateTcpPayloadMass(double mass_kg) {
  // −0.0 >= 0.0 holds, so a negative zero passes; NaN fails.
  if (!(std::isfinite(mass_kg) && mass_kg >= 0.0)) {
    throw native::InvalidArgumentError("tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg");
  }
}

namespace {

// The shortest decimal that reads back as `value`: "4" for 4.0, "0.1" for 0.1.
std::string ShortestText(double value) {
  char text[32];
  // The shortest form of a double needs at most 24 characters, so the buffer suffices. to_chars
  // writes no terminating null, hence the string is built from the pointer range.
  const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);
  return written.ec == std::errc() ? std::string(text, written.ptr) : std::to_string(value);
}

}  // namespace

void ValidateTcpPayloadInDomain(double mass_kg, const std::optional<control::model::ModelBundleDomain>& domain) {
  if (!domain || domain->ContainsPayloadKg(mass_kg)) return;
  // Only a failed containment test leads here, so the dereference relies on ContainsPayloadKg
  // accepting any mass when the domain has no payload range.
  const auto& [lower_kg, upper_kg] = *domain->payload_kg;
  throw native::InvalidArgumentError("tcp_payload_mass_kg " + ShortestText(mass_kg) +
                                         " kg lies outside the payload range the bundle was calibrated for, [" +
                                         ShortestText(lower_kg) + ", " + ShortestText(upper_kg) + "] kg",
                                     "tcp_payload_mass_kg");
}

void ValidateJointVector(const Eigen::VectorXd& values, std::size_t num_joints, const std::string& name) {
  if (static_cast<std::size_t>(values.size()) != num_joints) {
    throw native::InvalidShapeError(native::ShapeRefusal(name + " length must match num_joints",
                                                         native::ShapeText({static_cast<std::ptrdiff_t>(num_joints)}),
                                                         {values.size()}),
                                    name);
  }
  if (!values.allFinite()) throw native::InvalidArgumentError(name + " must contain only finite values", name);
}

void ValidateJointMatrix(const native::RowMajorMatrixXd& values, std::size_t num_joints, const std::string& name,
                         bool require_rows) {
  // Zero rows pass unless require_rows is set; the column count must match even then.
  if (static_cast<std::size_t>(values.cols()) != num_joints || (require_rows && values.rows() == 0)) {
    const std::string expected = "(N, " + std::to_string(num_joints) + ")" + (require_rows ? " with N >= 1" : "");
    throw native::InvalidShapeError(
        native::ShapeRefusal(name + " must be shaped [N, num_joints]", expected, {values.rows(), values.cols()}), name);
  }
  if (!values.allFinite()) throw native::InvalidArgumentError(name + " must contain only finite values", name);
}

// The size test comes first and short-circuits the rest. The bounds are inclusive, and an empty
// profile passes when sample_count is 0.
Eigen::VectorXd ValidateWeightProfile(const Eigen::VectorXd& profile, std::size_t sample_count) {
  const bool valid = static_cast<std::size_t>(profile.size()) == sample_count && profile.allFinite() &&
                     (profile.array() >= 0.0).all() && (profile.array() <= 1.0).all();
  if (!valid) {
    throw native::InvalidArgumentError("vibration_shaping_weight_profile must be finite, aligned, and in [0.0, 1.0]",
                                       "vibration_shaping_weight_profile");
  }
  return profile;
}

// The tolerance scales with the candidate, not the stored value, so swapping the arguments can
// change a borderline result. For a candidate of 2.0 it is 2.01e-8; for 0.0 only the absolute
// 1e-10 remains. Two empty vectors match.
bool SamplesMatch(const Eigen::VectorXd& stored, const Eigen::VectorXd& candidate) {
  if (stored.size() != candidate.size()) return false;
  for (Eigen::Index i = 0; i < stored.size(); ++i) {
    // Written so that NaN never matches.
    if (!(std::abs(stored[i] - candidate[i]) <= 1e-8 * std::abs(candidate[i]) + 1e-10)) return false;
  }
  return true;
}

}  // namespace vantrel::control::shaper::backend
