#include "segmentation/object_detection.h"

namespace {
// Constructs the list empty among the static initialisers; it is destroyed at exit.
std::vector<Detection> InitDetectionList() { return {}; }
}  // namespace

std::vector<Detection> _Detections = InitDetectionList();
