#pragma once
// Shader programs of the pipeline, compiled once per pair of sources and kept for the life of
// the process. On the pipeline's queue only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class GpuProgram {
public:
    // Attribute slots bound before linking.
    static constexpr unsigned kPositionAttribute = 0;
    static constexpr unsigned kTextureCoordinateAttribute = 1;

    // The linked program of the two sources, or nullptr after one log line with the
    // compiler's or linker's message.
    static std::shared_ptr<GpuProgram> forSources(const std::string& vertexSource, const std::string& fragmentSource);

    ~GpuProgram();
    GpuProgram(const GpuProgram&) = delete;
    GpuProgram& operator=(const GpuProgram&) = delete;

    unsigned id() const { return id_; }
    // Makes the program current for a filter. A program is shared by the filters made from the
    // same sources; when another filter used it last, its plain uniforms are reset to zero
    // first, so no filter sees another's values.
    void useFor(uint64_t filterSerial);

    // The uniform's location, -1 when the program has no active uniform of that name.
    int32_t uniformIndex(const std::string& name) const;

private:
    struct Uniform {
        int32_t location;
        unsigned type;
        int32_t count;
    };
    explicit GpuProgram(unsigned id);
    unsigned id_;
    std::vector<Uniform> plainUniforms_;
    uint64_t lastFilter_ = 0;
};

}  // namespace platform
