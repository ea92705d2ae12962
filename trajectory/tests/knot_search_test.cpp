#include "knot_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vantrel::util::timing::detail {
namespace {

// The hinted search must answer exactly as std::upper_bound whatever the
// hint: ascending grids move it forward, other query orders move it back.
TEST(UpperBoundFrom, AgreesWithUpperBoundForEveryHint) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> gap(0.01, 1.0);
  for (int count : {1, 2, 3, 5, 17, 64}) {
    std::vector<double> knots(static_cast<std::size_t>(count));
    double t = -3.0;
    for (double& k : knots) k = (t += gap(rng));
    std::vector<double> queries = {knots.front() - 1.0, knots.back() + 1.0};
    for (double k : knots) {
      queries.push_back(k);
      queries.push_back(k + 1e-9);
      queries.push_back(k - 1e-9);
    }
    for (double x : queries) {
      const auto expected = std::upper_bound(knots.begin(), knots.end(), x) - knots.begin();
      for (Eigen::Index hint = 0; hint <= count + 1; ++hint) {
        EXPECT_EQ(UpperBoundFrom(knots.data(), count, x, hint), expected)
            << "count " << count << " x " << x << " hint " << hint;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::util::timing::detail
