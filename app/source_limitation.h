#pragma once
// The working and export size: an index into the longest-side table and the side it gives.
#include <atomic>

extern std::atomic<int> _SourceLimitationIndex;
extern std::atomic<int> _SourceLimitationSide;

// Longest sides of the six working sizes.
constexpr int kSourceLimitationSides[6] = {640, 860, 1024, 2048, 3072, 3584};
