/*
 * Finds a folder's V4L2 video-capture nodes and wraps each one as a Device that streams through
 * OpenCV. ListNodes opens every video* entry and keeps the capture-capable ones, sorted by number.
 * It counts capture nodes plus entries that would not open, and among those the ones refused for
 * permission. ScanV4l2Devices builds devices from the list, while V4l2AuthorizationStatus reads
 * only the counts. Each device probes its focus and exposure controls once, when built. A mutex
 * guards the OpenCV capture and the last frame that readFrame, close and takePhoto share.
 */
#include "platform/capture/v4l2_camera.h"

#include "platform/foundation/log.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace capture {

namespace {

// A capture node: its path, the number after "video" by which OpenCV opens it, and the driver's
// card name.
struct Node {
    QString path;
    int number = -1;
    std::string name;
};

bool IsCaptureNode(int fd, std::string* name) {
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
    // When the driver reports per-node capabilities, those describe this node alone. The plain
    // field covers the whole device, which can include capture on a sibling node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return false;
    *name = std::string(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    return true;
}

bool HasControl(int fd, uint32_t id) {
    v4l2_queryctrl query{};
    query.id = id;
    // A control that the driver lists but flags as disabled counts as absent.
    return ioctl(fd, VIDIOC_QUERYCTRL, &query) == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
}

// The capture nodes, with the errno of the nodes that would not open.
std::vector<Node> ListNodes(const QString& folder, int* deniedCount, int* nodeCount) {
    std::vector<Node> nodes;
    *deniedCount = *nodeCount = 0;
    const QStringList entries = QDir(folder).entryList({"video*"}, QDir::System | QDir::Files, QDir::NoSort);
    for (const QString& entry : entries) {
        bool ok = false;
        // Example: "video12" gives 12, while an entry whose rest is not a number is skipped.
        const int number = entry.mid(5).toInt(&ok);
        if (!ok) continue;
        const QString path = QDir(folder).filePath(entry);
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // An entry that will not open counts as a node of unknown kind. It also counts as denied
        // when its errno maps to NotAuthorized.
        if (fd < 0) {
            ++*nodeCount;
            if (OpenResultForErrno(errno) == OpenResult::NotAuthorized) ++*deniedCount;
            continue;
        }
        std::string name;
        const bool capture = IsCaptureNode(fd, &name);
        ::close(fd);
        if (!capture) continue;  // metadata and output nodes
        ++*nodeCount;
        nodes.push_back({path, number, name});
    }
    // Directory order is not numeric, so sorting puts video2 before video10. This gives the
    // positions handed out later a stable order.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });
    return nodes;
}

class V4l2Device : public Device {
public:
    V4l2Device(const Node& node, Position position)
        : Device(node.path.toStdString(), node.name, DeviceType::BuiltInWideAngleCamera, position), node_(node) {
        // If the node does not open here, both flags stay false, leaving only the locked modes
        // supported.
        const int fd = ::open(node.path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            autoFocus_ = HasControl(fd, V4L2_CID_FOCUS_AUTO);
            autoExposure_ = HasControl(fd, V4L2_CID_EXPOSURE_AUTO);
            ::close(fd);
        }
    }

    bool isFocusModeSupported(FocusMode mode) const override {
        return mode == FocusMode::Locked || (autoFocus_ && mode == FocusMode::ContinuousAutoFocus);
    }
    bool isExposureModeSupported(ExposureMode mode) const override {
        return mode == ExposureMode::Locked || (autoExposure_ && mode == ExposureMode::ContinuousAutoExposure);
    }

    OpenResult open(std::string* error) override {
        // A blocking open comes first, only to turn its errno into an OpenResult, since OpenCV's
        // open gives just true or false.
        const int fd = ::open(node_.path.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (error) *error = node_.path.toStdString() + ": " + std::strerror(e);
            return OpenResultForErrno(e);
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        capture_ = std::make_unique<cv::VideoCapture>();
        try {
            // The photo preset: ask for HD frames; the driver picks its nearest size.
            const std::vector<int> params = {cv::CAP_PROP_FRAME_WIDTH, 1280, cv::CAP_PROP_FRAME_HEIGHT, 720};
            // A node that opened for this process but will not stream is reported as in use.
            if (!capture_->open(node_.number, cv::CAP_V4L2, params)) {
                capture_.reset();
                if (error) *error = node_.path.toStdString() + " does not stream";
                return OpenResult::InUse;  // another program streams from it
            }
        } catch (const cv::Exception& e) {
            capture_.reset();
            if (error) *error = e.what();
            return OpenResult::Failed;
        }
        return OpenResult::Ok;
    }

    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        capture_.reset();
        last_ = QImage();
    }

    bool readFrame(QImage* frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!capture_) return false;
        cv::Mat bgr;
        try {
            if (!capture_->read(bgr) || bgr.empty()) return false;
        } catch (const cv::Exception&) {
            return false;
        }
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        // A QImage built over the Mat's buffer does not own that buffer, so copy() is needed
        // before rgb is freed. last_ keeps the frame for takePhoto.
        last_ = QImage(rgb.data, rgb.cols, rgb.rows, int(rgb.step), QImage::Format_RGB888).copy();
        *frame = last_;
        return true;
    }

    DevicePhoto takePhoto() override {
        DevicePhoto photo;
        QImage frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the handover of last_ happens under the lock, so JPEG encoding does not hold up
            // readFrame.
            frame = last_;
        }
        if (frame.isNull()) {
            photo.error = "the camera has delivered no picture yet";
            return photo;
        }
        QBuffer buffer(&photo.fileData);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(92);
        if (!writer.write(frame)) {
            // A failed encode leaves no partial bytes behind, only the error.
            photo.fileData.clear();
            photo.error = "cannot encode the photo: " + writer.errorString().toStdString();
        }
        return photo;
    }

protected:
    void applyFocusMode(FocusMode mode) override { setControl(V4L2_CID_FOCUS_AUTO, mode == FocusMode::ContinuousAutoFocus); }
    void applyExposureMode(ExposureMode mode) override {
        // Unlike focus, exposure is written only when its control was found at construction.
        if (autoExposure_)
            setControl(V4L2_CID_EXPOSURE_AUTO, mode == ExposureMode::ContinuousAutoExposure ? V4L2_EXPOSURE_AUTO
                                                                                            : V4L2_EXPOSURE_MANUAL);
    }

private:
    void setControl(uint32_t id, int value) {
        // Each control change opens the node afresh, and a node that will not open is skipped
        // without a log.
        const int fd = ::open(node_.path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        v4l2_control control{id, value};
        if (ioctl(fd, VIDIOC_S_CTRL, &control) != 0)
            platform::Log("cannot set control of " + node_.path.toStdString() + ": " + std::strerror(errno));
        ::close(fd);
    }

    const Node node_;
    bool autoFocus_ = false, autoExposure_ = false;
    std::mutex mutex_;
    std::unique_ptr<cv::VideoCapture> capture_;
    QImage last_;
};

}  // namespace

OpenResult OpenResultForErrno(int error) {
    switch (error) {
    // Example: EACCES or EPERM give NotAuthorized, EBUSY gives InUse, and ENOENT or any other
    // errno gives Failed.
    case 0: return OpenResult::Ok;
    case EACCES:
    case EPERM: return OpenResult::NotAuthorized;
    case EBUSY: return OpenResult::InUse;
    default: return OpenResult::Failed;
    }
}

std::vector<DevicePtr> ScanV4l2Devices(const QString& deviceFolder) {
    int denied = 0, count = 0;
    std::vector<DevicePtr> devices;
    const std::vector<Node> nodes = ListNodes(deviceFolder, &denied, &count);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Example: nodes video0, video2 and video4 become Back, Front and Unspecified. Position
        // follows rank in the sorted list, not node number.
        const Position position = i == 0 ? Position::Back : i == 1 ? Position::Front : Position::Unspecified;
        devices.push_back(std::make_shared<V4l2Device>(nodes[i], position));
    }
    return devices;
}

AuthorizationStatus V4l2AuthorizationStatus(const QString& deviceFolder) {
    int denied = 0, count = 0;
    ListNodes(deviceFolder, &denied, &count);
    // Example: two nodes both refused with EACCES give Denied. One refused and one opened give
    // Authorized, as does a folder with no nodes.
    return count > 0 && denied == count ? AuthorizationStatus::Denied : AuthorizationStatus::Authorized;
}

}  // namespace capture
