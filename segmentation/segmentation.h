#pragma once
// Subject segmentation: detection, box post-processing, GrabCut and the mask functions.
#include "segmentation/gpu_median.h"
