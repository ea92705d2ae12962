/*
 * Checks the version comparison against a table of built and interpreter pairs, and the mismatch
 * message against its full text. No Python interpreter is needed, since both functions take plain
 * strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/interpreter_version.h"

namespace control {
namespace {

struct VersionCase {
  const char* built;
  const char* interpreter;
  bool accepted;
};

class InterpreterVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterpreterVersion, AcceptsOnlyTheBuiltMinorVersion) {
  EXPECT_EQ(interpreterVersionMatches(GetParam().built, GetParam().interpreter), GetParam().accepted)
      << GetParam().built << " vs " << GetParam().interpreter;
}

// The character after the prefix decides the close cases: "3.12+" passes because '+' is no digit,
// while "3.121" and "3.1" against "3.11.2" fail on a following '1'. An interpreter text shorter
// than the built version, the empty one included, fails the prefix comparison.
INSTANTIATE_TEST_SUITE_P(Cases, InterpreterVersion,
                         ::testing::Values(VersionCase{"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
                                           VersionCase{"3.12", "3.12.4", true}, VersionCase{"3.12", "3.12+", true},
                                           VersionCase{"3.12", "3.12", true}, VersionCase{"3.12", "3.121", false},
                                           VersionCase{"3.12", "3.120", false}, VersionCase{"3.12", "3.11.9", false},
                                           VersionCase{"3.12", "3.13.0", false}, VersionCase{"3.1", "3.11.2", false},
                                           VersionCase{"3.11", "3.1", false}, VersionCase{"3.11", "", false},
                                           VersionCase{"3.11", "2.11.0", false}));

// The interpreter text appears whole, suffix included, with the closing period after it.
TEST(InterpreterVersion, MismatchMessageNamesBothVersions) {
  EXPECT_EQ(interpreterVersionMismatchMessage("3.12", "3.13.1 (main)"),
            "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
            "incompatible: 3.13.1 (main).");
}

}  // namespace
}  // namespace control
