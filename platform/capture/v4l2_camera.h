#pragma once
// The machine's cameras: the V4L2 video-capture nodes (/dev/video*), read through OpenCV's
// videoio. V4L2 tells no position or lens type: every camera is a wide-angle camera, the first
// one at the back, the second at the front, any further ones at no position. None delivers a
// portrait effects matte.
#include "platform/capture/capture_device.h"

#include <QString>
#include <memory>

namespace capture {

// The capture nodes of the folder (normally /dev), in node-number order, as cameras.
std::vector<DevicePtr> ScanV4l2Devices(const QString& deviceFolder = "/dev");
// Denied when there are capture nodes and every one refuses to open for permission reasons.
AuthorizationStatus V4l2AuthorizationStatus(const QString& deviceFolder = "/dev");
// An open error's errno as the result the session acts on.
OpenResult OpenResultForErrno(int error);

}  // namespace capture
