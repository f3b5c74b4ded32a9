#include "platform/gpu/gpu_frame_chain.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_context.h"

namespace platform {

GpuFrameOutput::~GpuFrameOutput() {
    // Targets may hold the last references to filters, whose GL objects go on the queue.
    ReleaseOnGpuQueue([this] { targets_.clear(); });
    targets_.clear();
}

bool GpuFrameOutput::addTarget(std::shared_ptr<GpuFrameInput> target, int index) {
    if (!target) {
        Log("GPU pipeline: no target to chain");
        return false;
    }
    if (index < 0 || index >= target->inputCount()) {
        LogF("GPU pipeline: target has no input %d", index);
        return false;
    }
    return RunOnGpuQueue([&] { targets_.emplace_back(std::move(target), index); });
}

void GpuFrameOutput::removeAllTargets() {
    ReleaseOnGpuQueue([this] { targets_.clear(); });
}

bool GpuFrameOutput::passFrame(const std::shared_ptr<GpuTexture>& frame) {
    bool ok = true;
    // A copy: a target may change this output's targets while it runs.
    auto targets = targets_;
    for (auto& [target, index] : targets)
        if (!target->receiveFrame(frame, index)) ok = false;
    return ok;
}

}  // namespace platform
