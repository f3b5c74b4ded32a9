#pragma once
// Where the tests of the real detector find the network the build converted and the model package
// it came from, and what such a test does when they are missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path FolderFromEnvironment(const char* variable, const char* otherwise) {
    const char* value = std::getenv(variable);
    return value && *value ? value : otherwise;
}

// The build's bundle folder and the unpacked package, unless LUMETTO_TEST_DETECTOR_BUNDLE or
// LUMETTO_TEST_DETECTOR_PACKAGE name others (an empty folder stands for a machine without them).
inline std::filesystem::path DetectorBundleDir() {
    return FolderFromEnvironment("LUMETTO_TEST_DETECTOR_BUNDLE", LUMETTO_BUNDLE_DIR);
}
inline std::filesystem::path DetectorPackageDir() {
    return FolderFromEnvironment("LUMETTO_TEST_DETECTOR_PACKAGE", LUMETTO_DETECTOR_PACKAGE_DIR);
}

// Set by CI (.ci/run): there a missing network is a broken fetch or conversion, not a machine
// without the package.
inline bool DetectorNetworkRequired() {
    const char* value = std::getenv("LUMETTO_REQUIRE_DETECTOR_NETWORK");
    return value && *value && std::string(value) != "0";
}

}  // namespace testing_support

// Ends the test when the network is missing: a skip, or a failure where the network is required.
#define LUMETTO_END_WITHOUT_DETECTOR_NETWORK(why)                                          \
    if (testing_support::DetectorNetworkRequired())                                        \
        GTEST_FAIL() << why << " (LUMETTO_REQUIRE_DETECTOR_NETWORK is set)";               \
    else                                                                                   \
        GTEST_SKIP() << why
