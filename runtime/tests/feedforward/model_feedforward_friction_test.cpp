// Friction that grows with the payload: the model feedforward's arm, and
// with it the model check's and the modes', carries the friction of the
// payload the caller states; a model without the growth keeps its own.

#include <gtest/gtest.h>

#include <string>

#include "feedforward_stream_scene.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model.h"

namespace vantrel::testing {
namespace {

using control::runtime::ModelFeedforward;

util::ArmModel FrictionModel() {
  util::ArmModel model = Ur5Model();
  model.joints.friction = util::LinkFriction{(Eigen::VectorXd(6) << 0.0, 1.4, 0.4, 0.05, 0.01, 0.01).finished(),
                                             Eigen::VectorXd::Constant(6, 0.02)};
  return model;
}

// The fault: the arm built with the file's Coulomb friction at every
// payload (the growth read and dropped), or grown by another payload than
// the one stated; a model without the growth changed at all.
TEST(ModelFeedforwardFriction, TheArmCarriesTheFrictionOfThePayloadStated) {
  util::ArmModel model = FrictionModel();
  const Eigen::VectorXd coulomb = model.joints.friction->coulomb_nm;
  const Eigen::VectorXd growth = (Eigen::VectorXd(6) << 0.0, 0.2, 0.1, 0.0, 0.0, 0.0).finished();
  for (const double payload_kg : {0.0, 1.5, 3.0}) {
    EXPECT_EQ(ModelFeedforward(FrictionModel(), payload_kg).arm().joints().friction->coulomb_nm, coulomb);
  }
  model.coulomb_nm_per_kg = growth;
  for (const double payload_kg : {0.0, 1.5, 3.0}) {
    const Eigen::VectorXd expected = coulomb + payload_kg * growth;
    EXPECT_EQ(ModelFeedforward(model, payload_kg).arm().joints().friction->coulomb_nm, expected) << payload_kg;
    EXPECT_EQ(util::ArmModelJoints(model, payload_kg).friction->coulomb_nm, expected);
  }
}

// The fault: a growth of friction the model does not have, or a negative
// one, accepted and dropped (or inverted) far from its cause.
TEST(ModelFeedforwardFriction, AGrowthWithoutFrictionOrBelowZeroIsRefusedByName) {
  util::ArmModel without_friction = Ur5Model();
  without_friction.coulomb_nm_per_kg = Eigen::VectorXd::Constant(6, 0.1);
  util::ArmModel negative = FrictionModel();
  negative.coulomb_nm_per_kg = Eigen::VectorXd::Constant(6, -0.1);
  util::ArmModel five = FrictionModel();
  five.coulomb_nm_per_kg = Eigen::VectorXd::Constant(5, 0.1);
  for (const util::ArmModel* model : {&without_friction, &negative, &five}) {
    try {
      util::ValidateArmModel(*model, 6);
      ADD_FAILURE() << "accepted";
    } catch (const native::InvalidArgumentError& error) {
      EXPECT_EQ(error.field.value_or(""), "coulomb_nm_per_kg") << error.what();
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
