// Construction checks of the per-axis network: the dimensions must chain.

#include <gtest/gtest.h>

#include "vantrel/testing/expect_error.h"
#include "vantrel/control/model/shaper_net.h"

namespace vantrel::testing {
namespace {

using control::model::RowMajorMatrixXf;
using control::model::ShaperDenseLayer;
using control::model::ShaperLinearHead;
using control::model::ShaperNet;
using native::ErrorCode;

// The bias length is separate from the row count so that a case can make the two disagree: Head(1,
// 3, 2) has one row of three weights but two biases. The weight and bias values play no part in
// these checks, only the dimensions do.
ShaperLinearHead Head(Eigen::Index rows, Eigen::Index columns, Eigen::Index bias) {
  return {RowMajorMatrixXf::Ones(rows, columns), Eigen::VectorXf::Zero(bias)};
}

ShaperDenseLayer Layer(Eigen::Index rows, Eigen::Index columns, Eigen::Index bias) {
  ShaperLinearHead linear = Head(rows, columns, bias);
  return {control::model::ShaperLayerKind::LINEAR_RELU, linear.weight, linear.bias};
}

// One network with the error its construction must raise. Layers are listed from the input towards
// the heads, and an empty list lets the heads act on the input itself.
struct InvalidNet {
  const char* name;
  std::int64_t input_feature_count;
  std::vector<ShaperDenseLayer> layers;
  ShaperLinearHead order_head;
  ShaperLinearHead mode_head;
  ExpectedNativeError error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const InvalidNet& c, std::ostream* os) { *os << c.name; }

class ShaperNetChecks : public ::testing::TestWithParam<InvalidNet> {};

TEST_P(ShaperNetChecks, FirstBrokenLinkIsReported) {
  const InvalidNet& c = GetParam();
  ExpectNativeError([&] { ShaperNet(c.input_feature_count, c.layers, c.order_head, c.mode_head); }, c.error);
}

// The context holds the zero-based index of the failing layer, so a break at the second layer
// reads "layer=1".
const ExpectedNativeError kDisconnected0{ErrorCode::InvalidShape, "body layer dimensions are disconnected",
                                         "body_layers", "layer=0"};
// A head is named by its field alone, so no context is expected.
const ExpectedNativeError kOrderInvalid{ErrorCode::InvalidShape, "order_head dimensions are invalid", "order_head",
                                        std::nullopt};

// Each layer's columns must equal the previous layer's rows, or the input count for the first. In
// SecondLayerOffTheFirst, a 5x3 layer fits three inputs and yields five values, but the next layer
// takes four. The zero-row cases also have zero biases, so bias length and rows agree and the
// empty output alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Networks, ShaperNetChecks,
    ::testing::Values(
        // Checked before any layer, which is broken too.
        InvalidNet{"NoInputs", 0, {Layer(0, 5, 1)}, Head(1, 3, 1), Head(4, 3, 4),
                   {ErrorCode::InvalidArgument, "input_feature_count must be positive", "input_feature_count",
                    std::nullopt}},
        InvalidNet{"LayerWithNoRows", 3, {Layer(0, 3, 0)}, Head(1, 3, 1), Head(4, 3, 4), kDisconnected0},
        InvalidNet{"LayerColumnsOffTheInput", 3, {Layer(5, 2, 5)}, Head(1, 5, 1), Head(4, 5, 4), kDisconnected0},
        InvalidNet{"LayerBiasLength", 3, {Layer(5, 3, 4)}, Head(1, 5, 1), Head(4, 5, 4), kDisconnected0},
        InvalidNet{"SecondLayerOffTheFirst", 3, {Layer(5, 3, 5), Layer(2, 4, 2)}, Head(1, 2, 1), Head(4, 2, 4),
                   {ErrorCode::InvalidShape, "body layer dimensions are disconnected", "body_layers", "layer=1"}},
        // The mode head is broken too but not examined.
        InvalidNet{"OrderBiasLength", 3, {}, Head(1, 3, 2), Head(4, 2, 4), kOrderInvalid},
        InvalidNet{"OrderWithNoRows", 3, {}, Head(0, 3, 0), Head(4, 3, 4), kOrderInvalid},
        InvalidNet{"OrderOffTheLastLayer", 3, {Layer(5, 3, 5)}, Head(1, 3, 1), Head(4, 5, 4), kOrderInvalid},
        InvalidNet{"ModeOffTheLastLayer", 3, {Layer(5, 3, 5)}, Head(1, 5, 1), Head(4, 3, 4),
                   {ErrorCode::InvalidShape, "mode_head dimensions are invalid", "mode_head", std::nullopt}}),
    [](const ::testing::TestParamInfo<InvalidNet>& info) { return std::string(info.param.name); });

TEST(ShaperNet, HeadsMayActOnTheInputAndHaveAnyWidth) {
  // Without body layers both heads need three columns, the input count. Their rows, 2 and 3,
  // become the reported feature counts.
  ShaperNet net(3, {}, Head(2, 3, 2), Head(3, 3, 3));
  EXPECT_EQ(net.input_feature_count(), 3);
  EXPECT_EQ(net.order_feature_count(), 2);
  EXPECT_EQ(net.mode_feature_count(), 3);
  const ShaperNet moved(std::move(net));
  EXPECT_EQ(moved.mode_feature_count(), 3);
}

TEST(ShaperNet, HeadsTakeTheLastLayersWidth) {
  // The widths chain as 3 to 7 to 5, so both heads need five columns.
  const ShaperNet net(3, {Layer(7, 3, 7), Layer(5, 7, 5)}, Head(1, 5, 1), Head(4, 5, 4));
  EXPECT_EQ(net.order_feature_count(), 1);
  EXPECT_EQ(net.mode_feature_count(), 4);
}

}  // namespace
}  // namespace vantrel::testing
