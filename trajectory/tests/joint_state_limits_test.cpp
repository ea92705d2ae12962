/*
 * Tests the construction rules of the limit types: a JointStateBox pairs lower and upper bounds
 * per joint, and JointStateLimits holds up to four optional boxes whose joint counts must agree.
 * Since a broken rule throws from the constructor, the refusal tests build the object inside the
 * callable given to ExpectInvalidArgument. Several table rows break two rules at once and so fix
 * the order of the checks.
 */
#include "vantrel/util/timing/joint_state_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "test_support.h"

namespace vantrel::util::timing {
namespace {

using testing::ExpectInvalidArgument;
using testing::Vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JointStateBox, EqualAndEmptyBoundsAreAccepted) {
  // The first joint has equal bounds, which pins it to 1.0.
  const JointStateBox pinned(Vec({1.0, -2.0}), Vec({1.0, 3.0}));
  EXPECT_EQ(pinned.lower, Vec({1.0, -2.0}));
  EXPECT_EQ(pinned.upper, Vec({1.0, 3.0}));
  // Zero joints form a valid box.
  EXPECT_EQ(JointStateBox(Eigen::VectorXd(0), Eigen::VectorXd(0)).lower.size(), 0);
}

struct RejectedBox {
  std::string name;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::string message;
};

class RejectedBoxes : public ::testing::TestWithParam<RejectedBox> {};

TEST_P(RejectedBoxes, FailWithTheFirstBrokenRule) {
  const RejectedBox& p = GetParam();
  ExpectInvalidArgument([&] { JointStateBox(p.lower, p.upper); }, p.message);
}

// The checks run in the order lengths, finiteness, then lower against upper. NonFiniteBeforeOrder
// has 2 above 1 in its first joint, yet the infinite bound in its second is what gets reported.
// The last row exceeds its upper bound by the smallest possible step above 1.0, so the comparison
// has no tolerance.
INSTANTIATE_TEST_SUITE_P(
    Construction, RejectedBoxes,
    ::testing::Values(
        RejectedBox{"Lengths", Vec({0, 0}), Vec({1, 1, 1}), "Lower and upper limits must have matching shapes."},
        RejectedBox{"LengthsBeforeNaN", Vec({0, kNaN}), Vec({1, 1, 1}),
                    "Lower and upper limits must have matching shapes."},
        RejectedBox{"InfiniteUpper", Vec({0, 0}), Vec({1, kInf}), "Joint-state limits must contain only finite values."},
        RejectedBox{"NaNLower", Vec({kNaN}), Vec({1}), "Joint-state limits must contain only finite values."},
        RejectedBox{"NonFiniteBeforeOrder", Vec({2, -kInf}), Vec({1, 1}),
                    "Joint-state limits must contain only finite values."},
        RejectedBox{"LowerAboveUpperByOneUlp", Vec({0.0, std::nextafter(1.0, 2.0)}), Vec({0.0, 1.0}),
                    "Lower limits cannot exceed upper limits."}),
    [](const auto& info) { return info.param.name; });

// An absent box is distinct from a box without joints: the optional itself is unset.
TEST(JointStateLimits, AnySubsetOfBoxesIsAccepted) {
  const JointStateLimits none;
  EXPECT_FALSE(none.q || none.qd || none.qdd || none.qddd);
  const JointStateLimits only_acceleration(std::nullopt, std::nullopt, JointStateBox(Vec({-1}), Vec({1})));
  EXPECT_FALSE(only_acceleration.q);
  ASSERT_TRUE(only_acceleration.qdd);
  EXPECT_EQ(only_acceleration.qdd->upper, Vec({1}));
}

// A box of two joints and one of three in every pair of slots.
class MismatchedLimitSlots : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(MismatchedLimitSlots, AreRejected) {
  std::optional<JointStateBox> slots[4];
  // Slots follow the constructor's order: position, velocity, acceleration, jerk. The pair {3, 2}
  // gives jerk two joints and acceleration three, with the other two slots unset, so the
  // comparison must skip gaps.
  slots[GetParam().first] = JointStateBox(Vec({-1, -1}), Vec({1, 1}));
  slots[GetParam().second] = JointStateBox(Vec({-1, -1, -1}), Vec({1, 1, 1}));
  ExpectInvalidArgument([&] { JointStateLimits(slots[0], slots[1], slots[2], slots[3]); },
                        "Position, velocity, acceleration, and jerk limits must have matching shapes.");
}

INSTANTIATE_TEST_SUITE_P(Pairs, MismatchedLimitSlots,
                         ::testing::Values(std::pair{0, 1}, std::pair{0, 3}, std::pair{1, 2}, std::pair{3, 2},
                                           std::pair{2, 0}));

}  // namespace
}  // namespace vantrel::util::timing
