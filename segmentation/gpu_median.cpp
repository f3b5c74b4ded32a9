#include "segmentation/gpu_median.h"

// The GPU pipeline is not available yet: callers take their nil road.
platform::PlatformImage GPUMedian(const platform::PlatformImage&) { return platform::PlatformImage(); }
