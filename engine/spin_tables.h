#pragma once
// The spin blur's table of cosines and sines by tenths of a degree.
#include <array>
#include <cmath>

namespace kernels {

// Cosine and sine of k tenths of a degree, k = 0 .. 3599.
struct SpinTables {
    std::array<float, 3600> cosine;
    std::array<float, 3600> sine;
    SpinTables() {
        for (int k = 0; k < 3600; ++k) {
            const double angle = static_cast<double>(k) * 3.141592 / 1800.0;
            cosine[k] = static_cast<float>(std::cos(angle));
            sine[k] = static_cast<float>(std::sin(angle));
        }
    }
};

const SpinTables& GetSpinTables();

}  // namespace kernels
