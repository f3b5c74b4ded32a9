// Every block of the program's matrix allocator is aligned as OpenCV's own: its vector kernels
// (the dnn convolutions among them) assume at least 32 bytes.
#include "engine/image_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(ImageMemory, EveryBlockIsAlignedTo64Bytes) {
    ASSERT_EQ(cv::Mat::getDefaultAllocator(), ImageMatAllocator());
    std::vector<cv::Mat> kept;  // held, so that later blocks come from other places of the heap
    for (int round = 0; round < 4; ++round)
        for (const int bytes : {1, 3, 16, 17, 48, 100, 864, 4099, 65536 + 8, (1 << 20) - 1, 1 << 20, (3 << 20) + 5}) {
            cv::Mat m(1, bytes, CV_8UC1);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 64, 0u) << bytes << " bytes";
            kept.push_back(m);
        }
}
