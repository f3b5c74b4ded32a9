#pragma once
// The working and export size: an index into the longest-side table and the side it gives.
#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> _SourceLimitationIndex;
// Always the table entry of the index, in points.
extern std::atomic<float> _SourceLimitationSide;

// Longest sides of the six working sizes.
constexpr float kSourceLimitationSides[6] = {640, 860, 1024, 2048, 3072, 3584};
