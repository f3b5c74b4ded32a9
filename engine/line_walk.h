#pragma once
// The digital line walk of the motion and noise blurs: the Bresenham line from a pixel and the
// mean of the bytes on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kernels {

// The Bresenham line from (x0, y0) with direction (dx, dy): calls visit(x, y) for at most `limit`
// positions and ends early at the first position for which inside(x, y) is false. Returns the
// number of positions visited.
template <typename Inside, typename Visit>
inline int32_t WalkLine(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit, const Inside& inside,
                        const Visit& visit) {
    const int32_t sx = (dx > 0) - (dx < 0);
    const int32_t sy = (dy > 0) - (dy < 0);
    const int32_t adx = std::abs(dx);
    const int32_t ady = std::abs(dy);
    const bool majorIsX = adx >= ady;
    const int64_t major = majorIsX ? adx : ady;
    const int64_t minor = majorIsX ? ady : adx;
    int64_t err = 2 * minor - major;
    int32_t x = x0;
    int32_t y = y0;
    int32_t count = 0;
    while (count < limit) {
        if (err >= 0 && major != 0) {
            while (err >= 0) {
                if (majorIsX)
                    y += sy;
                else
                    x += sx;
                err -= 2 * major;
            }
            // The minor step may leave the plane too (at its edge rows or columns).
            if (!inside(x, y)) break;
        }
        visit(x, y);
        ++count;
        if (majorIsX)
            x += sx;
        else
            y += sy;
        if (!inside(x, y)) break;
        err += 2 * minor;
    }
    return count;
}

// Mean of at most `limit` bytes sample(x, y) on the line from (x0, y0); false when no sample was
// taken.
template <typename Sample>
inline bool WalkMean(int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit,
              const Sample& sample, uint8_t& mean) {
    int64_t sum = 0;
    const int32_t count = WalkLine(
        x0, y0, dx, dy, limit, [&](int32_t x, int32_t y) { return x >= 0 && x < width && y >= 0 && y < height; },
        [&](int32_t x, int32_t y) { sum += sample(x, y); });
    if (count < 1) return false;
    mean = static_cast<uint8_t>(sum / count);
    return true;
}

// Mean of at most `limit` copy bytes on the line from (x0, y0); false when no sample was taken.
inline bool LineWalkMean(const uint8_t* copy, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t dx,
                  int32_t dy, int32_t limit, uint8_t& mean) {
    return WalkMean(
        width, height, x0, y0, dx, dy, limit,
        [&](int32_t x, int32_t y) { return copy[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; },
        mean);
}

}  // namespace kernels
