/*
 * Checks the small building blocks of the network against arithmetic done in the test. Weights are
 * written to safetensors bytes in memory, read back through a WeightStore and loaded into a layer,
 * whose forward result is compared with a hand-worked formula or a plain matrix product. Inputs of
 * the wrong width, rank or row count must come back as an error value, not as a result.
 */
#include "nembra_embed/layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

using testing::random_tensor;

WeightStore store_of(const std::map<std::string, TensorToWrite>& tensors) {
    return WeightStore(*SafeTensorsFile::from_bytes(safetensors_bytes(tensors)));
}

// The effective scale is 1 + weight, so stored zeros leave the plain normalisation and stored -1
// wipes the output. In the first row the mean square is 30/4 = 7.5, so 1 becomes about 1/2.739 =
// 0.365.
TEST(NembraLayers, RmsNormAppliesTheOneOffsetScale) {
    Tensor x = Tensor::from({2, 4}, {1, 2, 3, 4, -1, 0, 0, 1});
    auto plain = RmsNorm::load(4, store_of({{"weight", {DType::F32, {4}, {0, 0, 0, 0}}}}), 1e-6);
    ASSERT_TRUE(plain.has_value());
    Tensor y = *plain->forward(x);
    double rms0 = std::sqrt((1 + 4 + 9 + 16) / 4.0 + 1e-6);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], (i + 1) / rms0, 1e-6);
    EXPECT_NEAR(y[4], -1 / std::sqrt(0.5 + 1e-6), 1e-6);

    auto minus_one = RmsNorm::load(4, store_of({{"weight", {DType::F32, {4}, {-1, -1, -1, -1}}}}), 1e-6);
    Tensor zeroed = *minus_one->forward(x);
    for (float v : zeroed.span()) EXPECT_EQ(v, 0.0f);

    auto bad = plain->forward(Tensor::zeros({2, 3}));
    EXPECT_FALSE(bad.has_value());
}

// The row (3, 4) has length 5 and becomes (0.6, 0.8). The zero row must stay zero, where a bare
// 0/0 would give NaN.
TEST(NembraLayers, L2NormDividesByTheLength) {
    L2Norm norm = L2Norm::make(2, Device::cpu(), 1e-6);
    Tensor y = *norm.forward(Tensor::from({2, 2}, {3, 4, 0, 0}));
    EXPECT_NEAR(y[0], 0.6f, 1e-6);
    EXPECT_NEAR(y[1], 0.8f, 1e-6);
    EXPECT_EQ(y[2], 0.0f);
    EXPECT_EQ(y[3], 0.0f);
}

// Computing log(1 + e^x) directly overflows a float near x = 89, so large inputs must return x
// itself. NaN still has to pass through and not be hidden by a branch.
TEST(NembraLayers, SoftplusIsFiniteOnTheWholeLine) {
    EXPECT_NEAR(softplus(0.0f), 0.6931472f, 1e-7);
    EXPECT_EQ(softplus(100.0f), 100.0f);
    EXPECT_NEAR(softplus(-100.0f), 0.0f, 1e-30f);
    EXPECT_NEAR(softplus(2.0f), std::log1p(std::exp(2.0f)), 1e-6);
    for (float x : {-1e30f, -88.0f, 88.0f, 1e30f, std::numeric_limits<float>::max()}) {
        EXPECT_TRUE(std::isfinite(softplus(x))) << x;
    }
    EXPECT_TRUE(std::isnan(softplus(NAN)));
    Tensor t = softplus(Tensor::from({3}, {0, 100, -100}));
    EXPECT_EQ(t.shape(), Shape{3});
    EXPECT_EQ(t[1], 100.0f);
}

TEST(NembraLayers, LinearProjectsEveryTokenAndChecksRank) {
    Tensor w = random_tensor({5, 3}, 1);
    auto lin = Linear::load(3, 5, store_of({{"weight", {DType::F32, {5, 3}, w.to_vector()}}}));
    ASSERT_TRUE(lin.has_value());
    Tensor x = random_tensor({2, 3, 3}, 2);
    Tensor y = *lin->forward(x);
    ASSERT_EQ(y.shape(), (Shape{2, 3, 5}));
    // The two leading dimensions are walked as 2·3 = 6 flat token rows. The weight is stored as
    // outputs by inputs, so output o reads row o of w.
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t o = 0; o < 5; ++o) {
            double s = 0;
            for (std::size_t i = 0; i < 3; ++i) s += x[r * 3 + i] * w[o * 3 + i];
            EXPECT_NEAR(y[r * 5 + o], s, 1e-5);
        }
    EXPECT_FALSE(lin->forward(Tensor::zeros({2, 3})).has_value());
    EXPECT_FALSE(lin->forward(Tensor::zeros({1, 2, 3, 3})).has_value());
    EXPECT_FALSE(lin->forward(Tensor::zeros({1, 2, 4})).has_value());
    // A large product takes the threaded path and must agree with one plain product.
    Tensor wl = random_tensor({300, 64}, 3);
    Linear big{MatmulWeight::make(wl, MatmulPath::F32), 64, 300};
    Tensor xl = random_tensor({1, 200, 64}, 4);
    Tensor yl = *big.forward(xl);
    Tensor ref = Tensor::empty({200, 300});
    // The reference multiplies by the transposed weight, since wl is stored as 300 outputs by 64
    // inputs. The factor 0.0 on the destination keeps the earlier contents of ref out of the sum.
    gemm(false, true, 200, 300, 64, 1.0f, xl.data(), 64, wl.data(), 64, 0.0f, ref.data(), 300);
    EXPECT_CLOSE(*yl.reshape({200, 300}), ref, 1e-6);
}

TEST(NembraLayers, MlpLoadStopsAtTheFirstMissingTensor) {
    auto r = Mlp::load(4, 6,
                       store_of({{"mlp.gate_proj.weight", {DType::F32, {6, 4}, {}}},
                                 {"mlp.down_proj.weight", {DType::F32, {4, 6}, {}}}})
                           .pp("mlp"));
    ASSERT_FALSE(r.has_value());
    // The message holds the full name including the prefix added by pp, so the absent tensor can
    // be found in the weight file.
    EXPECT_EQ(r.error().message, "cannot find tensor mlp.up_proj.weight");
}

// Here the weight is the scale itself, without the offset of 1 that RmsNorm adds. For the second
// value the mean square is 12.5, so 4/3.536 = 1.131, times weight 1 and silu(1) = 0.731, gives
// about 0.827.
TEST(NembraLayers, GatedNormMultipliesBySiluOfTheGate) {
    auto norm = RmsNormGated::load(2, store_of({{"weight", {DType::F32, {2}, {2, 1}}}}), 0.0);
    ASSERT_TRUE(norm.has_value());
    Tensor y = *norm->forward(Tensor::from({1, 2}, {3, 4}), Tensor::from({1, 2}, {0, 1}));
    double r = std::sqrt(12.5);
    EXPECT_NEAR(y[0], 0.0, 1e-7);  // silu(0) = 0
    EXPECT_NEAR(y[1], 4 / r * 1 * (1 / (1 + std::exp(-1.0))), 1e-6);
    EXPECT_FALSE(norm->forward(Tensor::zeros({1, 2}), Tensor::zeros({2, 2})).has_value());
}

}  // namespace
}  // namespace quillo::nembra_embed
