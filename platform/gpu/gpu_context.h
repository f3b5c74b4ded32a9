#pragma once
// The pipeline's one OpenGL ES 2.0 context over EGL. It lives on the pipeline's own serial
// queue, is made on first use and stays current on that queue; every GL call of the
// pipeline runs there, so the pipeline may be used from any thread, one request at a time.
#include <functional>
#include <string>

namespace platform {

// Runs the task on the pipeline's queue with the context current and waits for it. When no
// context can be had, logs one line with the cause, skips the task and returns false.
// Exceptions thrown by the task are logged and reported as false.
bool RunOnGpuQueue(const std::function<void()>& task);

// Runs the task on the pipeline's queue when the context exists, silently skips it otherwise:
// for releasing GL objects from destructors on any thread.
void ReleaseOnGpuQueue(const std::function<void()>& task);

// True when the pipeline's context exists or can be made; otherwise the cause goes to *cause.
// Logs nothing (tests ask it to decide whether to skip).
bool GpuAvailable(std::string* cause = nullptr);

// The largest image side the pipeline accepts (texture and framebuffer); 0 without a context.
int GpuMaxImageSide();

// The GL renderer's name ("llvmpipe (LLVM 15.0.6, 256 bits)", ...); empty without a context.
std::string GpuRendererName();

// True for the names of renderers that rasterize on the processor (llvmpipe, softpipe,
// swrast, SwiftShader, ...).
bool IsSoftwareRendererName(const std::string& name);

// True when the pipeline's context exists and renders on the processor; asked once.
bool GpuIsSoftwareRenderer();

// True when called on the pipeline's queue.
bool IsGpuQueue();

// Logs "GPU pipeline: <what> failed (GL error 0x....)" and returns false when GL reports an
// error; returns true otherwise. Only on the pipeline's queue.
bool GpuCheckError(const std::string& what);

}  // namespace platform
