/*
 * Starts at index 2, whose table entry is the 1024 side.
 */
#include "app/source_limitation.h"

std::atomic<int32_t> _SourceLimitationIndex{2};
std::atomic<float> _SourceLimitationSide{1024};
