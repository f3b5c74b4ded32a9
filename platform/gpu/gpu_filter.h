#pragma once
// A filter of the pipeline built from fragment-shader source. It renders when each of its
// input slots has a frame, into a frame of its first input's size, and hands that frame to
// its own targets.
//
// The shader sees:
//   varying vec2 textureCoordinate;        the output pixel's coordinate, 0..1 on both axes
//   uniform sampler2D inputTexture;        input slot 0
//   uniform sampler2D secondInputTexture;  input slot 1 (two-input filters)
//   uniform vec2 texelSize;                1 / the first input's width and height
// Textures clamp at their edges; sampling is linear unless set to nearest.
#include "platform/gpu/gpu_frame_chain.h"
#include "platform/gpu/gpu_program.h"
#include "platform/image/platform_image.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class GpuFilter : public GpuFrameOutput, public GpuFrameInput {
public:
    static const char* const kVertexShader;

    // A one-input filter; nullptr with one log line when there is no context or the shader
    // does not compile or link. Any thread.
    static std::shared_ptr<GpuFilter> create(const std::string& fragmentSource);
    ~GpuFilter() override;

    int inputCount() const override { return inputCount_; }
    bool receiveFrame(const std::shared_ptr<GpuTexture>& frame, int index) override;

    // Nearest-texel sampling of the inputs instead of linear.
    void setNearestSampling(bool nearest);

    // The location of a uniform of the filter's program, -1 when it has none of that name.
    int32_t uniformIndex(const std::string& name) const;
    // Values kept by the filter and set on its program before each render; a location of -1
    // is ignored.
    void setFloatUniform(int32_t index, float value);
    void setPointUniform(int32_t index, float x, float y);

    // The next frame this filter renders is kept for currentFrameImage().
    void holdNextFrameForReadBack();
    // The held frame as an image, after which it is released; nil with a log line when no
    // frame is held or the read-back fails. Any thread.
    PlatformImage currentFrameImage();

protected:
    explicit GpuFilter(int inputCount);
    // Compiles the shader; false after one log line. Any thread.
    bool initWithFragmentShader(const std::string& fragmentSource);

private:
    bool render();

    const int inputCount_;
    const uint64_t serial_;
    std::shared_ptr<GpuProgram> program_;
    std::vector<int32_t> samplerIndices_;
    int32_t texelSizeIndex_ = -1;
    std::vector<std::shared_ptr<GpuTexture>> inputs_;
    std::map<int32_t, std::vector<float>> uniforms_;
    bool nearest_ = false;
    bool holdNextFrame_ = false;
    std::shared_ptr<GpuFramebuffer> heldFrame_;
};

}  // namespace platform
