#include "engine/foreground_filter.h"

float _PowTableExponent = -1.0f;
