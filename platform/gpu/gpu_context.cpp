/*
 * Owns the pipeline's single EGL context, which lives in a GpuState that is never freed and whose
 * serial queue runs every GL call. Each public entry point syncs onto that queue and calls
 * EnsureContext. On its first run EnsureContext tries each candidate display in turn and records
 * success, the failure cause, the size limit and the renderer name. Every later call only reports
 * that first outcome. RunOnGpuQueue wraps caller tasks and turns a throw into a false return with
 * one trace line. ReleaseOnGpuQueue runs cleanup only when a context already exists.
 */
#include "platform/gpu/gpu_context.h"

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

namespace platform {

namespace {

struct GpuState {
    SerialQueue queue{"gpu pipeline"};
    // Touched only on the queue.
    bool attempted = false;
    // When ready is true, attempted is always true. failure is filled only on an attempt that did
    // not succeed.
    bool ready = false;
    std::string failure;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    // The smallest of the texture, viewport and renderbuffer limits. It stays 0 until a context is
    // made.
    int maxImageSide = 0;
    std::string renderer;
};

// Never destroyed: drivers tear down their own displays at exit, and a context destroyed
// after that would crash.
GpuState& State() {
    static GpuState* state = new GpuState();
    return *state;
}

// Matches whole space-separated words, so a name that is only a prefix of a listed extension does
// not count. A null list, meaning the query failed, counts as having no extensions.
bool HasExtension(const char* list, const char* name) {
    if (!list) return false;
    std::istringstream words(list);
    std::string word;
    while (words >> word)
        if (word == name) return true;
    return false;
}

std::string EglFailure(const char* step) {
    char text[128];
    std::snprintf(text, sizeof text, "%s failed (EGL error 0x%04x)", step, static_cast<unsigned>(eglGetError()));
    return text;
}

// Candidate displays: Mesa's surfaceless platform first (headless), then the default one.
std::vector<EGLDisplay> CandidateDisplays() {
    std::vector<EGLDisplay> displays;
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (HasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay) {
            EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (display != EGL_NO_DISPLAY) displays.push_back(display);
        }
    }
    EGLDisplay fallback = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    // The find skips the default display when it is the same handle as the surfaceless one already
    // listed, so that display is not tried twice.
    if (fallback != EGL_NO_DISPLAY && std::find(displays.begin(), displays.end(), fallback) == displays.end())
        displays.push_back(fallback);
    return displays;
}

bool ChooseConfig(EGLDisplay display, EGLint surfaceType, EGLConfig* config) {
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, surfaceType,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                 EGL_NONE};
    EGLint count = 0;
    // Asks for at most one config. count > 0 catches a call that succeeded but matched nothing.
    return eglChooseConfig(display, attributes, config, 1, &count) && count > 0;
}

// Makes a context on one display; on failure leaves the cause in *failure and cleans up.
bool CreateOnDisplay(GpuState& state, EGLDisplay display, std::string* failure) {
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        *failure = EglFailure("eglInitialize");
        return false;
    }
    // Every failure after eglInitialize terminates the display, so a rejected display is not left
    // initialized while the next candidate is tried.
    auto giveUp = [&](std::string cause) {
        *failure = std::move(cause);
        eglTerminate(display);
        return false;
    };
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return giveUp(EglFailure("eglBindAPI(OpenGL ES)"));
    const bool surfaceless = HasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
    EGLConfig config = nullptr;
    bool pbuffer = ChooseConfig(display, EGL_PBUFFER_BIT, &config);
    // A pbuffer-capable config is preferred. Otherwise a config of any surface type is accepted
    // only when surfaceless contexts are supported, because no surface will be made for it.
    if (!pbuffer && !(surfaceless && ChooseConfig(display, EGL_DONT_CARE, &config)))
        return giveUp("no EGL config for OpenGL ES 2.0 with 8-bit RGBA");
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    if (context == EGL_NO_CONTEXT) return giveUp(EglFailure("eglCreateContext(OpenGL ES 2.0)"));
    EGLSurface surface = EGL_NO_SURFACE;
    // With surfaceless support the context is made current with EGL_NO_SURFACE. Otherwise a 1x1
    // pbuffer exists only so that eglMakeCurrent has something to bind.
    if (!surfaceless) {
        const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
        if (surface == EGL_NO_SURFACE) {
            std::string cause = EglFailure("eglCreatePbufferSurface");
            eglDestroyContext(display, context);
            return giveUp(cause);
        }
    }
    // Cleanup runs in reverse order of creation: the surface, then the context, and finally the
    // display through giveUp.
    if (!eglMakeCurrent(display, surface, surface, context)) {
        std::string cause = EglFailure("eglMakeCurrent");
        if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
        eglDestroyContext(display, context);
        return giveUp(cause);
    }
    GLint maxTexture = 0;
    GLint maxViewport[2] = {0, 0};
    GLint maxRenderbuffer = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    // For example, texture 16384, viewport 16384x16384 and renderbuffer 8192 give 8192.
    state.maxImageSide = std::min({maxTexture, maxViewport[0], maxViewport[1], maxRenderbuffer});
    const GLubyte* renderer = glGetString(GL_RENDERER);
    state.renderer = renderer ? reinterpret_cast<const char*>(renderer) : "";
    state.display = display;
    state.context = context;
    state.surface = surface;
    return true;
}

// On the queue: makes the context on first call; later calls report the first outcome.
bool EnsureContext(GpuState& state) {
    // attempted is set before trying, so a failed setup is never retried while the program runs.
    if (state.attempted) return state.ready;
    state.attempted = true;
    std::vector<EGLDisplay> displays = CandidateDisplays();
    if (displays.empty()) {
        state.failure = "no EGL display";
        return false;
    }
    std::string failure;
    // Each failed display overwrites failure, so only the last candidate's cause is kept.
    for (EGLDisplay display : displays) {
        if (CreateOnDisplay(state, display, &failure)) {
            state.ready = true;
            return true;
        }
    }
    state.failure = failure;
    return false;
}

}  // namespace

bool RunOnGpuQueue(const std::function<void()>& task) {
    GpuState& state = State();
    bool ran = false;
    // sync waits for the task, so the references captured by the lambdas here stay valid until it
    // finishes.
    state.queue.sync([&] {
        if (!EnsureContext(state)) {
            Log("GPU pipeline unavailable: " + state.failure);
            return;
        }
        try {
            task();
            // ran is set only after the task returns normally. A throw leaves it false.
            ran = true;
        } catch (const std::exception& e) {
            Log(std::string("GPU pipeline: request failed: ") + e.what());
        } catch (...) {
            Log("GPU pipeline: request failed");
        }
    });
    return ran;
}

void ReleaseOnGpuQueue(const std::function<void()>& task) {
    GpuState& state = State();
    state.queue.sync([&] {
        // Reads ready directly instead of calling EnsureContext, so a release never creates a
        // context and never logs.
        if (!state.ready) return;
        try {
            task();
        } catch (...) {
            Log("GPU pipeline: releasing GL objects failed");
        }
    });
}

bool GpuAvailable(std::string* cause) {
    GpuState& state = State();
    bool ready = false;
    state.queue.sync([&] {
        ready = EnsureContext(state);
        // *cause is left untouched when the context is ready.
        if (!ready && cause) *cause = state.failure;
    });
    return ready;
}

int GpuMaxImageSide() {
    GpuState& state = State();
    int side = 0;
    state.queue.sync([&] {
        if (EnsureContext(state)) side = state.maxImageSide;
    });
    return side;
}

std::string GpuRendererName() {
    GpuState& state = State();
    std::string name;
    state.queue.sync([&] {
        if (EnsureContext(state)) name = state.renderer;
    });
    return name;
}

bool IsSoftwareRendererName(const std::string& name) {
    std::string lower(name);
    // The match ignores case and looks for substrings. For example, "llvmpipe (LLVM 15.0.6, 256
    // bits)" contains "llvmpipe" and gives true. Any name containing "software" also matches.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"llvmpipe", "softpipe", "swrast", "swiftshader", "software"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

bool GpuIsSoftwareRenderer() {
    // Computed on the first call only. Without a context the name is empty, so the answer stays
    // false for the rest of the run.
    static const bool software = [] {
        const std::string name = GpuRendererName();
        return !name.empty() && IsSoftwareRendererName(name);
    }();
    return software;
}

bool IsGpuQueue() { return State().queue.isCurrent(); }

bool GpuCheckError(const std::string& what) {
    GLenum error = glGetError();
    if (error == GL_NO_ERROR) return true;
    // GL can hold several error flags at once. All of them are drained so the next check starts
    // clean, and only the first one is reported.
    while (glGetError() != GL_NO_ERROR) {
    }
    LogF("GPU pipeline: %s failed (GL error 0x%04x)", what.c_str(), static_cast<unsigned>(error));
    return false;
}

}  // namespace platform
