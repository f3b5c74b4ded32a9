/*
 * Gives the source and build tree paths fixed at build time, a fixed photo path, and fresh
 * temporary folders; each folder's path goes into one list under a mutex, and an exit handler
 * removes every listed folder.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace testing_support {

std::string SourceDir() { return LUMETTO_SOURCE_DIR; }
std::string BinaryDir() { return LUMETTO_BINARY_DIR; }

std::string PortraitPhotoPath() { return "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"; }

namespace {
std::mutex g_tempMutex;
std::vector<std::string>& TempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}
void RemoveTempDirs() {
    std::error_code ec;
    for (const auto& dir : TempDirs()) std::filesystem::remove_all(dir, ec);
}
}  // namespace

std::string MakeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    if (!made) return {};
    std::lock_guard<std::mutex> lock(g_tempMutex);
    // Registered once, while the list is still empty, so each folder is removed a single time at
    // exit.
    if (TempDirs().empty()) std::atexit(RemoveTempDirs);
    TempDirs().push_back(made);
    return made;
}

}  // namespace testing_support
