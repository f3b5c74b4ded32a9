/*
 * Links a vertex and fragment source pair into a GL program and caches it in a process-wide map
 * keyed by the exact source text, so filters built from the same sources share one GpuProgram. The
 * constructor records the active non-sampler uniforms. useFor makes the program current and, when
 * the caller's serial differs from the last one seen, zeroes those uniforms. Values set before a
 * switching useFor are therefore overwritten, so callers set uniforms after it. Failed compiles
 * and links are logged but not cached, so a failing pair is compiled again on each request.
 */
#include "platform/gpu/gpu_program.h"

#include "platform/foundation/log.h"
#include "platform/gpu/gpu_context.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Reads the shader or program info log as a single line. The reported length counts the
// terminating null, so a length of 1 or less means the log is empty.
std::string InfoLog(GLuint object, bool isShader) {
    GLint length = 0;
    if (isShader)
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 1) return "no message";
    std::vector<char> text(static_cast<size_t>(length));
    if (isShader)
        glGetShaderInfoLog(object, length, nullptr, text.data());
    else
        glGetProgramInfoLog(object, length, nullptr, text.data());
    std::string message(text.data());
    // One log line: fold the compiler's lines.
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message;
}

// The compiled shader, or 0 after a log line.
GLuint Compile(GLenum kind, const std::string& source) {
    // glCreateShader returns 0 on failure, and the failing call's name is passed to GpuCheckError.
    GLuint shader = glCreateShader(kind);
    if (!shader) {
        GpuCheckError("glCreateShader");
        return 0;
    }
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        Log(std::string("GPU pipeline: ") + (kind == GL_VERTEX_SHADER ? "vertex" : "fragment") +
            " shader does not compile: " + InfoLog(shader, true));
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

std::map<std::pair<std::string, std::string>, std::shared_ptr<GpuProgram>>& Cache() {
    // The map is allocated once and never destroyed, so the cached programs are not deleted during
    // static destruction at exit.
    static auto* cache = new std::map<std::pair<std::string, std::string>, std::shared_ptr<GpuProgram>>();
    return *cache;
}

}  // namespace

std::shared_ptr<GpuProgram> GpuProgram::forSources(const std::string& vertexSource, const std::string& fragmentSource) {
    auto key = std::make_pair(vertexSource, fragmentSource);
    auto found = Cache().find(key);
    if (found != Cache().end()) return found->second;

    GLuint vertex = Compile(GL_VERTEX_SHADER, vertexSource);
    if (!vertex) return nullptr;
    GLuint fragment = Compile(GL_FRAGMENT_SHADER, fragmentSource);
    if (!fragment) {
        glDeleteShader(vertex);
        return nullptr;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Attribute locations take effect only at link time, so they are bound before glLinkProgram.
    glBindAttribLocation(program, kPositionAttribute, "position");
    glBindAttribLocation(program, kTextureCoordinateAttribute, "inputTextureCoordinate");
    glLinkProgram(program);
    glDeleteShader(vertex);  // flagged; freed with the program
    glDeleteShader(fragment);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // On a link failure the program is deleted, which also frees the shaders flagged above, and
    // nothing is cached.
    if (!linked) {
        Log("GPU pipeline: shader program does not link: " + InfoLog(program, false));
        glDeleteProgram(program);
        return nullptr;
    }
    auto made = std::shared_ptr<GpuProgram>(new GpuProgram(program));
    Cache().emplace(std::move(key), made);
    return made;
}

// Collects the active uniforms once, for useFor to reset. The name buffer is the longest name (GL
// counts its null) plus one, and at least two bytes.
GpuProgram::GpuProgram(unsigned id) : id_(id) {
    GLint count = 0;
    GLint longest = 0;
    glGetProgramiv(id_, GL_ACTIVE_UNIFORMS, &count);
    glGetProgramiv(id_, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
    std::vector<char> name(static_cast<size_t>(longest > 0 ? longest : 1) + 1);
    for (GLint i = 0; i < count; ++i) {
        GLint size = 0;
        GLenum type = 0;
        // size is the array length, and 1 for a non-array uniform.
        glGetActiveUniform(id_, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()), nullptr, &size, &type,
                           name.data());
        // Samplers are left out, so useFor never rewrites their texture unit values.
        if (type == GL_SAMPLER_2D || type == GL_SAMPLER_CUBE) continue;
        const GLint location = glGetUniformLocation(id_, name.data());
        if (location >= 0) plainUniforms_.push_back({location, type, size});
    }
}

void GpuProgram::useFor(uint64_t filter) {
    // The program is bound on every call, because another program may be current even when this
    // filter used this one last.
    glUseProgram(id_);
    // lastFilter_ starts at 0, so a first call with serial 0 skips the reset; GL already sets
    // uniforms to zero at link.
    if (lastFilter_ == filter) return;
    lastFilter_ = filter;
    // Zero sources sized for 64 elements of the largest types: 64 mat4 of floats and 64 ivec4 of
    // ints.
    static const GLfloat zeros[16 * 64] = {};
    static const GLint intZeros[4 * 64] = {};
    for (const Uniform& u : plainUniforms_) {
        // Counts are capped at 64 so the reads stay within the zero arrays; a longer array has
        // only its first 64 elements reset.
        const GLsizei n = std::min<GLsizei>(u.count, 64);
        switch (u.type) {
            case GL_FLOAT: glUniform1fv(u.location, n, zeros); break;
            case GL_FLOAT_VEC2: glUniform2fv(u.location, n, zeros); break;
            case GL_FLOAT_VEC3: glUniform3fv(u.location, n, zeros); break;
            case GL_FLOAT_VEC4: glUniform4fv(u.location, n, zeros); break;
            case GL_FLOAT_MAT2: glUniformMatrix2fv(u.location, n, GL_FALSE, zeros); break;
            case GL_FLOAT_MAT3: glUniformMatrix3fv(u.location, n, GL_FALSE, zeros); break;
            case GL_FLOAT_MAT4: glUniformMatrix4fv(u.location, n, GL_FALSE, zeros); break;
            case GL_INT: case GL_BOOL: glUniform1iv(u.location, n, intZeros); break;
            case GL_INT_VEC2: case GL_BOOL_VEC2: glUniform2iv(u.location, n, intZeros); break;
            case GL_INT_VEC3: case GL_BOOL_VEC3: glUniform3iv(u.location, n, intZeros); break;
            case GL_INT_VEC4: case GL_BOOL_VEC4: glUniform4iv(u.location, n, intZeros); break;
            default: break;
        }
    }
}

GpuProgram::~GpuProgram() { glDeleteProgram(id_); }

int32_t GpuProgram::uniformIndex(const std::string& name) const { return glGetUniformLocation(id_, name.c_str()); }

}  // namespace platform
