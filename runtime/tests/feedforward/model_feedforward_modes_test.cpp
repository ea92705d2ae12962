// The modes the model feedforward shapes its reference for, and the model
// check its fallbacks: a model whose motors follow their commands through
// servos rings at the links' modes of links and rotors together, as the
// arm model's own modes (`util::ArmModelModes`) give them.

#include <gtest/gtest.h>

#include "feedforward_stream_scene.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/util/arm_model_modes.h"

namespace vantrel::testing {
namespace {

using control::runtime::ModalParameterMatrix;
using control::runtime::ModelFeedforward;
constexpr double kTwoPi = 6.28318530717958647692;

// The fault: the feedforward's and the check's modes held the motors on
// their commands while the shaping session's followed the servos: a 30 Hz
// loop as stiff as ten gears puts the rigid motors' modes 4-5 % above the
// arm's, enough to leave a ZVD a tenth of the vibration it should cancel.
TEST(ModelFeedforwardModes, AModelWithServosHasTheLinksModesOfLinksAndRotors) {
  util::ArmModel model = Ur5Model();
  const double omega = kTwoPi * 30.0;
  model.joints.servo = util::MotorServos{Eigen::VectorXd::Constant(6, 30.0), Eigen::VectorXd::Constant(6, 0.7),
                                         10.0 * model.joints.stiffness_nm_rad / (omega * omega),
                                         (Eigen::VectorXd(6) << 0, 0, 0, 0.05, 0.05, 0).finished()};
  const ModelFeedforward with_servos(model, 1.5);
  const ModelFeedforward rigid_motors(Ur5Model(), 1.5);
  const util::ArmModelModes arm_modes(model, 1.5);
  util::ArmModelModesWorkspace ws(arm_modes);
  for (const Eigen::VectorXd& command : {Ur5Start(), Ur5Goal()}) {
    const ModalParameterMatrix modes = with_servos.ModesAt(command);
    const native::RowMajorMatrixXd expected = arm_modes.ModesAt(command, ws);
    ASSERT_EQ(modes.rows(), expected.rows());
    EXPECT_LT(((modes - expected).array() / expected.array()).abs().maxCoeff(), 1e-12);
    const ModalParameterMatrix rigid = rigid_motors.ModesAt(command);
    EXPECT_LT((modes.col(0).array() / rigid.col(0).array()).maxCoeff(), 0.98);
  }
}

}  // namespace
}  // namespace vantrel::testing
