#pragma once
// Shared set-up of the fuzz targets: a Qt application on the offscreen platform, a bundle
// folder of the target's own (with the project's sprites) and quiet OpenCV threads.
#include <string>

namespace fuzzing {

// Once per process, before the first input.
void Initialize();
// The bundle folder of this process; presets go to its Presets/ folder.
const std::string& BundleFolder();
// Writes Presets/<name> in the bundle folder.
void WritePreset(const std::string& name, const uint8_t* data, size_t size);

}  // namespace fuzzing
