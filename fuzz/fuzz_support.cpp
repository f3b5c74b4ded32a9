/*
 * Sets up one environment per process for the fuzz targets: an offscreen Qt application, OpenCV on
 * a single thread, and a temporary bundle folder named after the process id that serves as both
 * resource root and user data folder. Initialize must run before BundleFolder or WritePreset,
 * because both read the path it fills in. The folder is deleted when the process exits.
 */
#include "fuzz/fuzz_support.h"

#include "engine/effect_params.h"
#include "platform/foundation/bundle.h"

#include <QGuiApplication>
#include <opencv2/core/utility.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fuzzing {

namespace {
std::string g_bundle;
}  // namespace

void Initialize() {
    // Later calls return at once, so targets may call Initialize more than once without a second
    // application or folder.
    static bool done = false;
    if (done) return;
    done = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "lumetto-fuzz";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);  // lives as long as the process
    cv::setNumThreads(1);

    namespace fs = std::filesystem;
    g_bundle = (fs::temp_directory_path() / ("lumetto-fuzz-" + std::to_string(getpid()))).string();
    fs::create_directories(fs::path(g_bundle) / "Presets");
    const fs::path resources = fs::path(LUMETTO_SOURCE_DIR) / "resources";
    for (const char* folder : {"STARS", "UI_ICONS"}) {
        std::error_code ignored;
        // Link errors are ignored, so a missing resource folder leaves the bundle without it
        // instead of stopping the target.
        fs::create_directory_symlink(resources / folder, fs::path(g_bundle) / folder, ignored);
    }
    platform::Bundle::SetResourceRoot(g_bundle);
    platform::Bundle::SetUserDataFolder(g_bundle);
    SetDefaultEffectParams();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_bundle, ignored);
    });
}

const std::string& BundleFolder() { return g_bundle; }

void WritePreset(const std::string& name, const uint8_t* data, size_t size) {
    // Truncating means each input fully replaces the previous preset of the same name.
    std::ofstream out(g_bundle + "/Presets/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace fuzzing
