#include "engine/image_bridge.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(SeparableGaussianBlur, KernelOfThreeWeights) {
    GaussianKernel kernel;
    ASSERT_TRUE(MakeGaussianKernel(kernel, 3));
    const double side = std::exp(-4.5);
    EXPECT_NEAR(kernel.weights[1], 1.0 / (1.0 + 2 * side), 1e-6);
    EXPECT_NEAR(kernel.weights[0], side / (1.0 + 2 * side), 1e-6);
    EXPECT_FLOAT_EQ(kernel.weights[0], kernel.weights[2]);
}

TEST(SeparableGaussianBlur, ConstantPlaneStaysConstant) {
    std::vector<uint8_t> plane(40 * 30, 77);
    ASSERT_TRUE(SeparableGaussianBlur(plane.data(), nullptr, 40, 30, 11));
    for (uint8_t v : plane) ASSERT_EQ(v, 77);
}
