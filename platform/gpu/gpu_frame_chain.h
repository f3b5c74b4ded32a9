#pragma once
// Chaining in the pipeline: an output (a source or a filter) hands each frame it makes to its
// targets, each at one of the target's input slots.
#include "platform/gpu/gpu_texture.h"

#include <memory>
#include <utility>
#include <vector>

namespace platform {

class GpuFrameInput {
public:
    virtual ~GpuFrameInput() = default;
    virtual int inputCount() const = 0;
    // On the pipeline's queue: takes a frame into input slot index; false after a log line
    // when the work it triggers fails.
    virtual bool receiveFrame(const std::shared_ptr<GpuTexture>& frame, int index) = 0;
};

class GpuFrameOutput {
public:
    virtual ~GpuFrameOutput();
    // Every later frame of this output goes to the target's input slot index. A slot outside
    // the target's inputs is refused: false after a log line.
    bool addTarget(std::shared_ptr<GpuFrameInput> target, int index = 0);
    void removeAllTargets();

protected:
    GpuFrameOutput() = default;
    // On the pipeline's queue: hands the frame to every target in the order they were added.
    bool passFrame(const std::shared_ptr<GpuTexture>& frame);

private:
    std::vector<std::pair<std::shared_ptr<GpuFrameInput>, int>> targets_;
};

}  // namespace platform
