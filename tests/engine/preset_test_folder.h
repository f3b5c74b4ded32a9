#pragma once
// A bundle folder of the test's own with a Presets/ folder, and a capture of the log.
#include "platform/foundation/bundle.h"
#include "tests/support/scoped_trace.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

class PresetFolder {
public:
    PresetFolder() : root_(testing_support::MakeTempDir("lumetto-presets")) {
        std::filesystem::create_directories(root_ + "/Presets");
        platform::Bundle::SetResourceRoot(root_);
        platform::Bundle::SetUserDataFolder(testing_support::MakeTempDir("lumetto-userdata"));
    }
    ~PresetFolder() {
        platform::Bundle::SetResourceRoot("");
        platform::Bundle::SetUserDataFolder("");
    }
    // Makes a folder of the project's own resources (sprites...) part of this bundle.
    void linkResources(const std::string& folder) const {
        std::filesystem::create_directory_symlink(testing_support::SourceDir() + "/resources/" + folder,
                                                  root_ + "/" + folder);
    }
    // Writes Presets/<name>.<type> with the given bytes.
    void write(const std::string& name, const std::string& bytes, const std::string& type = "json") const {
        std::ofstream out(root_ + "/Presets/" + name + "." + type, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    std::string root_;
};

// Runs f and returns what it wrote to standard error (the system log).
template <typename F>
std::string CaptureLog(F&& f) {
    const testing_support::ScopedTrace trace;
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
