// Plans a six-joint rest-to-rest move as a quadratic programme through the
// conic solver bridge, twice: the second plan, with a shifted reference,
// reuses the cached solver. Prints what a robotics engineer checks first.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "joint_move_qp.h"

int main() {
  using namespace vantrel;
  const int joints = 6;
  const int samples = 1000;
  native::solver::SolverCache cache;
  for (double phase : {0.0, 0.05}) {
    bench::JointMoveQp qp = bench::MakeJointMoveQp(joints, samples, phase);
    const native::solver::Result result =
        native::solver::Solve(cache, std::move(qp.P), qp.q, std::move(qp.A), qp.b, std::move(qp.cones));
    std::printf("plan (reference shifted by %.2f rad): status %s, %u iterations, %s, setup %.1f ms, update %.2f ms, "
                "solve %.1f ms\n",
                phase, result.status.c_str(), result.iterations, result.cache_hit ? "cached solver" : "new solver",
                1e3 * result.setup_time_s, 1e3 * result.update_time_s, 1e3 * result.solve_wall_time_s);
    for (int j = 0; j < joints; ++j) {
      double peak_velocity_rad_s = 0.0;
      for (int k = 0; k + 1 < samples; ++k) {
        const double v = (result.solution[j * samples + k + 1] - result.solution[j * samples + k]) / qp.dt_s;
        peak_velocity_rad_s = std::max(peak_velocity_rad_s, std::abs(v));
      }
      std::printf("  joint %d: moves %.3f rad, peak velocity %.3f rad/s of %.3f allowed\n", j,
                  result.solution[j * samples + samples - 1] - result.solution[j * samples], peak_velocity_rad_s,
                  qp.max_velocity_rad_s[j]);
    }
    if (!result.solved) {
      return 1;
    }
  }
  return 0;
}
