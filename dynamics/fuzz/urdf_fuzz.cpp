// libFuzzer target over the URDF reader: an input is the text of one URDF
// file. It is written to a private file and loaded; a model that loads is
// asked every kinematic and dynamic query at its zero and a mid-range joint
// vector, for the TCP and for every link. Refusals are the expected outcome
// of most inputs: only crashes, hangs, leaks and undefined behaviour are
// findings.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel/testing/temporary_directory.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/dynamics_workspace.h"

namespace {

namespace fs = std::filesystem;
using vantrel::util::Dynamics;
using vantrel::util::DynamicsWorkspace;

void Query(const Dynamics& dynamics, const Eigen::VectorXd& q) {
  DynamicsWorkspace ws(dynamics.model());
  dynamics.GetForwardKinematics(q, ws);
  dynamics.GetJacobianMatrix(q, ws);
  dynamics.GetJointAxes(q, ws);
  dynamics.GetMassMatrix(q, ws);
  dynamics.GetGravityTorque(q, ws, Eigen::Vector3d(0.0, 0.0, -9.81));
  dynamics.GetLinkTransforms(q, ws);
  for (const std::string& link : dynamics.link_names()) {
    dynamics.GetJacobianMatrix(q, ws, link);
  }
  vantrel::util::RowMajorMatrixXd batch(2, q.size());
  batch.row(0) = q.transpose();
  batch.row(1).setZero();
  dynamics.GetJacobianMatricesBatch(batch, ws);
  dynamics.GetMassMatricesBatch(batch, ws);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vantrel::testing::TemporaryDirectory scratch;
  static const fs::path file = scratch.path() / "robot.urdf";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  try {
    const Dynamics dynamics(file.string());
    const auto [lower, upper] = dynamics.joint_limits();
    Query(dynamics, Eigen::VectorXd::Zero(lower.size()));
    Query(dynamics, 0.5 * (lower + upper) + 0.25 * (upper - lower));
  } catch (const std::exception&) {
    // A refused robot, or a refused query: what the reader is for.
  }
  return 0;
}
