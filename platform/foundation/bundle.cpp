/*
 * Finds resource files by path: a resources folder beside the executable, else one in
 * ../share/lumetto/resources, and after it the user's data folder. Either root can be overridden,
 * and an empty override means the default. The overrides sit behind one mutex. PathForResource
 * checks the name, builds the file name, then asks FindIn for each root in turn and returns the
 * first regular file found.
 */
#include "platform/foundation/bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace platform {

namespace {

std::mutex g_bundleMutex;
std::string g_rootOverride;
std::string g_userDataOverride;

std::string ExecutableDir() {
    std::error_code ec;
    // The link names the running executable; when it cannot be read, the working directory stands
    // in.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path().string();
    return exe.parent_path().string();
}

std::string DefaultRoot() {
    namespace fs = std::filesystem;
    fs::path exeDir = ExecutableDir();
    // The first candidate that is a directory wins, with its ".." steps resolved.
    for (const fs::path& candidate : {exeDir / "resources", exeDir / ".." / "share" / "lumetto" / "resources"}) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
    }
    // With neither folder present, the beside path is still returned, and lookups there simply
    // find nothing.
    return (exeDir / "resources").string();
}

std::optional<std::string> FindIn(const std::string& root, const std::string& folder, const std::string& file) {
    if (root.empty()) return std::nullopt;
    std::filesystem::path path(root);
    if (!folder.empty()) path /= folder;
    path /= file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path.string();
    return std::nullopt;
}

}  // namespace

std::string Bundle::ResourceRoot() {
    std::lock_guard<std::mutex> lock(g_bundleMutex);
    if (!g_rootOverride.empty()) return g_rootOverride;
    // Computed once, at the first call made without an override.
    static const std::string root = DefaultRoot();
    return root;
}

void Bundle::SetResourceRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_bundleMutex);
    g_rootOverride = root;
}

std::string Bundle::UserDataFolder() {
    {
        std::lock_guard<std::mutex> lock(g_bundleMutex);
        if (!g_userDataOverride.empty()) return g_userDataOverride;
    }
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/lumetto";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/lumetto";
    // With neither variable set the folder is empty, and FindIn then finds nothing.
    return {};
}

void Bundle::SetUserDataFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_bundleMutex);
    g_userDataOverride = folder;
}

std::optional<std::string> Bundle::PathForResource(const std::string& name, const std::string& type,
                                                   const std::string& folder) {
    // Any "..", even inside a name such as "a..b", is refused, so no lookup leaves its root.
    if (name.empty() || name.find("..") != std::string::npos || folder.find("..") != std::string::npos)
        return std::nullopt;
    // For example, "icon" and "png" give "icon.png"; an empty type leaves "icon".
    const std::string file = type.empty() ? name : name + "." + type;
    if (auto found = FindIn(ResourceRoot(), folder, file)) return found;
    return FindIn(UserDataFolder(), folder, file);
}

}  // namespace platform
