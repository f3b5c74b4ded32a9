/*
 * Builds a one-input median filter from the shader below and switches its sampling to nearest once
 * the program has linked.
 */
#include "platform/gpu/gpu_median_filter.h"

namespace platform {

// Nearest sampling at texel centres reads the 9 neighbours exactly; the 19 compare-exchanges
// below leave the median of the 9 values in p4, channel by channel.
const char* const GpuMedianFilter::kFragmentShader = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 textureCoordinate;
uniform sampler2D inputTexture;
uniform vec2 texelSize;

#define SORT2(a, b) { vec3 low = min(a, b); b = max(a, b); a = low; }

void main() {
    vec2 dx = vec2(texelSize.x, 0.0);
    vec2 dy = vec2(0.0, texelSize.y);
    vec2 t = textureCoordinate;
    vec3 p0 = texture2D(inputTexture, t - dx - dy).rgb;
    vec3 p1 = texture2D(inputTexture, t - dy).rgb;
    vec3 p2 = texture2D(inputTexture, t + dx - dy).rgb;
    vec3 p3 = texture2D(inputTexture, t - dx).rgb;
    vec3 p4 = texture2D(inputTexture, t).rgb;
    vec3 p5 = texture2D(inputTexture, t + dx).rgb;
    vec3 p6 = texture2D(inputTexture, t - dx + dy).rgb;
    vec3 p7 = texture2D(inputTexture, t + dy).rgb;
    vec3 p8 = texture2D(inputTexture, t + dx + dy).rgb;
    SORT2(p1, p2) SORT2(p4, p5) SORT2(p7, p8)
    SORT2(p0, p1) SORT2(p3, p4) SORT2(p6, p7)
    SORT2(p1, p2) SORT2(p4, p5) SORT2(p7, p8)
    SORT2(p0, p3) SORT2(p5, p8) SORT2(p4, p7)
    SORT2(p3, p6) SORT2(p1, p4) SORT2(p2, p5)
    SORT2(p4, p7) SORT2(p4, p2) SORT2(p6, p4)
    SORT2(p4, p2)
    gl_FragColor = vec4(p4, 1.0);
}
)";

// The result is opaque because the shader keeps only the red, green and blue channels and writes
// an alpha of 1.0.
std::shared_ptr<GpuMedianFilter> GpuMedianFilter::create() {
    // The private constructor can be called here because create is a member, which
    // std::make_shared would not allow.
    std::shared_ptr<GpuMedianFilter> filter(new GpuMedianFilter());
    if (!filter->initWithFragmentShader(kFragmentShader)) return nullptr;
    // Set only after a successful init. The shader offsets each read by texelSize, which render
    // sets from the input's width and height, so each offset lands exactly one texel away.
    filter->setNearestSampling(true);
    return filter;
}

}  // namespace platform
