/*
 * Implements filters that draw one full-screen quad with their fragment shader into a new
 * framebuffer sized from input slot 0, then pass its texture to their targets. Setters and getters
 * go through RunOnGpuQueue, so filter state is touched only on that queue. receiveFrame and render
 * run there when an upstream output calls passFrame. Each slot stores one frame. Rendering happens
 * only when every slot is filled, and afterwards all slots are emptied, so each render needs fresh
 * frames.
 */
#include "platform/gpu/gpu_filter.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_context.h"
#include "platform/gpu/gpu_read_back.h"

#include <GLES2/gl2.h>

#include <atomic>

namespace platform {

namespace {

// Indexed by input slot, so kMaxInputs must not exceed this array's length.
const char* const kInputTextureNames[] = {"inputTexture", "secondInputTexture"};
constexpr int kMaxInputs = 2;

// Starts at 1 and is atomic, so filters made on different threads still get distinct serials.
uint64_t NextSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

}  // namespace

const char* const GpuFilter::kVertexShader = R"(
attribute vec4 position;
attribute vec2 inputTextureCoordinate;
varying vec2 textureCoordinate;
void main() {
    gl_Position = position;
    textureCoordinate = inputTextureCoordinate;
}
)";

std::shared_ptr<GpuFilter> GpuFilter::create(const std::string& fragmentSource) {
    std::shared_ptr<GpuFilter> filter(new GpuFilter(1));
    if (!filter->initWithFragmentShader(fragmentSource)) return nullptr;
    return filter;
}

// The slot count is clamped to 1..kMaxInputs, so 0 gives 1 and 5 gives 2. inputs_ is sized from
// inputCount_, which works because inputCount_ is declared first.
GpuFilter::GpuFilter(int inputCount)
    : inputCount_(inputCount < 1 ? 1 : (inputCount > kMaxInputs ? kMaxInputs : inputCount)),
      serial_(NextSerial()),
      inputs_(static_cast<size_t>(inputCount_)) {}

GpuFilter::~GpuFilter() {
    // The GL-owning members are released on the queue. When no context ever existed, the task is
    // skipped and the members go with the object.
    ReleaseOnGpuQueue([this] {
        heldFrame_.reset();
        inputs_.clear();
        program_.reset();
    });
}

bool GpuFilter::initWithFragmentShader(const std::string& fragmentSource) {
    bool linked = false;
    const bool ran = RunOnGpuQueue([&] {
        program_ = GpuProgram::forSources(kVertexShader, fragmentSource);
        if (!program_) return;
        samplerIndices_.clear();
        // A sampler name missing from the shader gets -1, and render skips it.
        for (int i = 0; i < inputCount_; ++i) samplerIndices_.push_back(program_->uniformIndex(kInputTextureNames[i]));
        texelSizeIndex_ = program_->uniformIndex("texelSize");
        linked = true;
    });
    // ran is false when there was no context or the task threw. linked is false when compiling or
    // linking failed.
    return ran && linked;
}

void GpuFilter::setNearestSampling(bool nearest) {
    RunOnGpuQueue([&] { nearest_ = nearest; });
}

int32_t GpuFilter::uniformIndex(const std::string& name) const {
    int32_t index = -1;
    RunOnGpuQueue([&] {
        if (program_) index = program_->uniformIndex(name);
    });
    return index;
}

void GpuFilter::setFloatUniform(int32_t index, float value) {
    if (index < 0) return;
    // A later call for the same location replaces the value. The vector's size, 1 or 2, picks
    // glUniform1f or glUniform2f at render.
    RunOnGpuQueue([&] { uniforms_[index] = {value}; });
}

void GpuFilter::setPointUniform(int32_t index, float x, float y) {
    if (index < 0) return;
    RunOnGpuQueue([&] { uniforms_[index] = {x, y}; });
}

void GpuFilter::holdNextFrameForReadBack() {
    RunOnGpuQueue([&] { holdNextFrame_ = true; });
}

PlatformImage GpuFilter::currentFrameImage() {
    PlatformImage image;
    RunOnGpuQueue([&] {
        if (!heldFrame_) {
            Log("GPU pipeline: the filter holds no frame for read-back");
            return;
        }
        image = ReadBackFramebuffer(*heldFrame_);
        // The frame is read back once and then released. A second call without a new hold and
        // render finds nothing.
        heldFrame_.reset();
    });
    return image;
}

bool GpuFilter::receiveFrame(const std::shared_ptr<GpuTexture>& frame, int index) {
    if (index < 0 || index >= inputCount_ || !frame) {
        LogF("GPU pipeline: filter has no input %d", index);
        return false;
    }
    inputs_[static_cast<size_t>(index)] = frame;
    // Returns true while any slot is empty, so a two-input filter renders only after both frames
    // have arrived.
    for (const auto& input : inputs_)
        if (!input) return true;  // waits for its other inputs
    return render();
}

bool GpuFilter::render() {
    const std::shared_ptr<GpuTexture> first = inputs_[0];
    std::shared_ptr<GpuFramebuffer> output = GpuFramebuffer::create(first->width(), first->height(), first->scale());
    if (!output) {
        // Inputs are dropped even on failure, so a stale frame never pairs with the next one.
        for (auto& input : inputs_) input.reset();
        return false;
    }
    // Clears any pending error so that GpuCheckError below reports only this render's calls.
    glGetError();
    glBindFramebuffer(GL_FRAMEBUFFER, output->id());
    glViewport(0, 0, output->width(), output->height());
    program_->useFor(serial_);
    const GLint sampling = nearest_ ? GL_NEAREST : GL_LINEAR;
    for (int i = 0; i < inputCount_; ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, inputs_[static_cast<size_t>(i)]->id());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, sampling);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, sampling);
        if (samplerIndices_[static_cast<size_t>(i)] >= 0) glUniform1i(samplerIndices_[static_cast<size_t>(i)], i);
    }
    // For example, a 400x200 input gives a texelSize of (0.0025, 0.005).
    if (texelSizeIndex_ >= 0) glUniform2f(texelSizeIndex_, 1.0f / first->width(), 1.0f / first->height());
    for (const auto& [location, value] : uniforms_) {
        if (value.size() == 1)
            glUniform1f(location, value[0]);
        else
            glUniform2f(location, value[0], value[1]);
    }
    // Four corners in triangle-strip order cover all of clip space. coordinates maps the same
    // corners to 0..1 in texture space.
    static const GLfloat positions[] = {-1.f, -1.f, 1.f, -1.f, -1.f, 1.f, 1.f, 1.f};
    static const GLfloat coordinates[] = {0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 1.f};
    // Unbinding the array buffer makes the attribute pointers read the client-side arrays above.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(GpuProgram::kPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, positions);
    glEnableVertexAttribArray(GpuProgram::kPositionAttribute);
    glVertexAttribPointer(GpuProgram::kTextureCoordinateAttribute, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
    glEnableVertexAttribArray(GpuProgram::kTextureCoordinateAttribute);
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(GpuProgram::kPositionAttribute);
    glDisableVertexAttribArray(GpuProgram::kTextureCoordinateAttribute);
    for (int i = inputCount_ - 1; i >= 0; --i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (auto& input : inputs_) input.reset();
    if (!GpuCheckError("filter render of " + std::to_string(output->width()) + "x" + std::to_string(output->height())))
        return false;
    // A frame is held only after a render succeeds, so after a failure the request stays pending
    // for the next render.
    if (holdNextFrame_) {
        heldFrame_ = output;
        holdNextFrame_ = false;
    }
    return passFrame(output->texture());
}

}  // namespace platform
