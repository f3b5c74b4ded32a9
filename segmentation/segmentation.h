#pragma once
// Subject segmentation: detection, box post-processing, GrabCut and the mask functions.
#include "segmentation/gcgraph.h"
#include "segmentation/gpu_median.h"
#include "segmentation/box_postprocess.h"
#include "segmentation/object_detection.h"
#include "segmentation/grabcut.h"
#include "segmentation/grabcut_manager.h"
