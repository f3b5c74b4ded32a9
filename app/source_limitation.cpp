#include "app/source_limitation.h"

std::atomic<int> _SourceLimitationIndex{2};
std::atomic<int> _SourceLimitationSide{1024};
