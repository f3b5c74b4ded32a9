#pragma once
// Paths and small helpers shared by the tests.
#include <string>

namespace testing_support {

// The source tree and the build tree of this build.
std::string SourceDir();
std::string BinaryDir();
// The public-domain portrait photo that Debian ships with matplotlib.
std::string PortraitPhotoPath();
// A fresh empty folder under the system's temporary folder, removed at exit.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testing_support
