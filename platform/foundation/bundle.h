#pragma once
// Resource lookup in the application bundle: the resources/ tree beside the executable
// (or the installed share folder), then the user's data folder
// ($XDG_DATA_HOME/lumetto, else ~/.local/share/lumetto). Tests may point it elsewhere.
#include <optional>
#include <string>

namespace platform {

class Bundle {
public:
    // Full path of "name.type" (type may be empty) in folder (may be empty), if the file exists.
    static std::optional<std::string> PathForResource(const std::string& name, const std::string& type,
                                                      const std::string& folder = {});
    // The bundle's resources folder.
    static std::string ResourceRoot();
    // Points the bundle at another folder (tests); an empty string restores the default.
    static void SetResourceRoot(const std::string& root);
    // The user's data folder searched after the bundle; tests may override it.
    static std::string UserDataFolder();
    static void SetUserDataFolder(const std::string& folder);
};

}  // namespace platform
