// `arm_model_modes`: an arm model's own modes at given poses, registered
// with the dynamics in step 11 (the modes come from the model's elastic arm).

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "control/path_argument.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/arm_model_modes.h"

namespace vantrel::bindings {
namespace {

constexpr const char* kDoc = R"doc(The modes of an arm's model at each pose of `poses_rad`, as the shaping
stack computes them under `adaptive_mode_source="arm_model"`.

`payload_kg` must be stated, or the file must give a `default_payload_kg`:
a model that states none is refused naming payload_kg (a payload left out
is not 0 kg).

Each pose is a motor command held still ([poses, joints] rad). The model
(`arm_model_file`: the calibration's `arm_model.json`, read as strictly as
`process_model_feedforward` reads it; `urdf_path` replaces the file's URDF
by a copy of the same file) rests in static equilibrium under it with
`payload_kg` at the tool point, and is linearised there: M(q) and
K (1 + 3 c d^2) + dg/dq with the joints' dampers D. Its modes are the
eigenvalues s of that system, one per conjugate pair, ranked by |s|. A
model whose motors follow their commands through servos (`effects.servo`)
has the links' modes of links and rotors together: of that system's
eigenvalues, the joints' count that move the links most (by kinetic
energy), ranked by |s|.

Returns [poses, joints, 2]: per pose, mode r (rank r, the lowest first) as
(|s| rad/s, -Re s / |s|), the natural frequency and damping ratio, the
numbers `vantrel_calibration.ArmModel.modes` gives for the same model.

Raises ValueError naming the argument: `poses_rad` not [poses, joints] or
not finite, a payload outside the model's range ("payload_kg 4 kg lies
outside the payload range the arm model was identified for, [0, 3] kg"),
an arm-model file that cannot be used or names another URDF; all before
any mode is computed. ValueError naming the file and its key
"joints.stiffness_nm_rad" where the model's springs cannot hold the arm at
a pose, or its modes there are not finite.)doc";

// A pose the model has no equilibrium at, or modes that are not finite, are
// the model's fault: named by its file and key, never returned as NaN.
[[noreturn]] void RefusePose(const std::string& file, Eigen::Index pose, const std::string& why) {
  // `pose` is the zero-based row of `poses_rad`, and `why` must read on from "the arm model". For
  // the third pose the text runs "... the arm model gives modes that are not finite at
  // poses_rad[2]: ...".
  throw native::InvalidArgumentError(file + ": the arm model " + why + " at poses_rad[" + std::to_string(pose) +
                                         "]: its joints.stiffness_nm_rad cannot carry the arm there",
                                     "joints.stiffness_nm_rad");
}

// Works in three stages: Python arguments become native values under the interpreter lock, the
// model is read and solved with the lock released, and the result array is built once the lock is
// held again.
py::array_t<double> Modes(py::handle poses, py::handle arm_model_file, std::optional<double> payload_kg,
                          py::handle urdf_path) {
  const native::RowMajorMatrixXd poses_rad =
      CheckedMatrixFromObject(poses, "poses_rad must be two-dimensional", "poses_rad");
  const std::string file = arm_model_file.cast<::control::PathArgument>().value.string();
  // Left empty when `urdf_path` is None, so that the URDF named in the arm-model file applies.
  std::optional<std::string> urdf;
  if (!urdf_path.is_none()) urdf = urdf_path.cast<::control::PathArgument>().value.string();
  // Declared outside the block below because both outlive it: they carry the result past the point
  // where the lock is taken back.
  native::RowMajorMatrixXd modes;
  Eigen::Index joints = 0;
  {
    // Nothing in this block may touch a Python object. An exception leaving it unwinds `release`
    // first, so the lock is held again when pybind11 turns the error into a Python one.
    py::gil_scoped_release release;
    const util::ArmModel model = util::ReadArmModelFile(file, urdf);
    const double payload = util::ResolveArmModelPayload(model, payload_kg, file).kg;
    const util::ArmModelModes source(model, payload);
    joints = static_cast<Eigen::Index>(source.joint_count());
    // The joint count is known only once the model is loaded, so the shape check waits until here,
    // yet still precedes the first pose.
    if (poses_rad.cols() != joints || !poses_rad.allFinite()) {
      throw native::InvalidArgumentError("poses_rad must be a finite [poses, " + std::to_string(joints) + "] array",
                                         "poses_rad");
    }
    // One workspace serves all poses in turn, so the loop cannot be split over threads that share
    // it.
    util::ArmModelModesWorkspace workspace(source);
    // One row per pose, with each mode's two numbers side by side: mode r fills columns 2r and 2r
    // + 1. Six joints give 12 columns, and mode 2 sits in columns 4 and 5.
    modes.resize(poses_rad.rows(), 2 * joints);
    for (Eigen::Index p = 0; p < poses_rad.rows(); ++p) {
      native::RowMajorMatrixXd pose_modes;
      try {
        pose_modes = source.ModesAt(poses_rad.row(p).transpose(), workspace);
      } catch (const native::Error& error) {
        // Only a failed equilibrium search is reworded to name the file and pose; any other error
        // is rethrown with its type and message intact.
        if (error.code != native::ErrorCode::NotConverged) throw;
        RefusePose(file, p, std::string("has no static equilibrium (") + error.what() + ")");
      }
      if (!pose_modes.allFinite()) RefusePose(file, p, "gives modes that are not finite");
      // The map reads 2 * joints numbers without a check of its own, so it relies on ModesAt
      // returning one row of two values per joint, stored row by row.
      modes.row(p) = Eigen::Map<const Eigen::RowVectorXd>(pose_modes.data(), 2 * joints);
    }
  }
  // Allocated only after the block because creating a NumPy array needs the interpreter lock.
  py::array_t<double> result({static_cast<py::ssize_t>(modes.rows()), static_cast<py::ssize_t>(joints),
                              static_cast<py::ssize_t>(2)});
  // A flat copy is enough, since both sides are row-major and contiguous. With six joints,
  // `modes(1, 5)` is element 17, which is also where [1, 2, 1] lies in the array.
  std::copy(modes.data(), modes.data() + modes.size(), result.mutable_data());
  return result;
}

}  // namespace

// Everything after `poses_rad` is keyword-only. A `payload_kg` of None arrives as an empty
// optional through pybind11/stl.h and is left to ResolveArmModelPayload, so it is never read as 0.
void BindArmModelModes(py::module_& module) {
  module.def("arm_model_modes", &Modes, py::arg("poses_rad"), py::kw_only(), py::arg("arm_model_file"),
             py::arg("payload_kg") = py::none(), py::arg("urdf_path") = py::none(), kDoc);
}

}  // namespace vantrel::bindings
