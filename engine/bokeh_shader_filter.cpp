/*
 * The fragment shader for one bokeh line pass, and the filter methods that compile it and keep
 * each parameter twice: as a double for its getter and as a float in the shader's uniform. create
 * makes the filter and runs init, which compiles the shader, looks up the uniform indices and only
 * then applies the defaults through the setters.
 */
#include "engine/bokeh_shader_filter.h"

// Per output pixel at t: the average of the image along t + direction * s for s from -0.5 in
// steps of 1 / (samples - 1) while s < 0.501, mixed with the channel-wise maximum (times
// amplify) by w = mask.red^4 * bokeh. With samples <= 1 one sample is taken, at s = -0.5.
const char* const BokehShaderFilter::kFragmentShader = R"(
precision highp float;
varying highp vec2 textureCoordinate;
uniform sampler2D inputTexture;
uniform sampler2D secondInputTexture;
uniform highp vec2 direction;
uniform highp float samples;
uniform highp float bokeh;
uniform highp float amplify;

const int kMaxSamples = 1024;

void main() {
    highp vec4 sum = vec4(0.0);
    highp vec4 maximum = vec4(0.0);
    highp float delta = 1.0 / samples;
    highp float stride = samples > 1.0 ? 1.0 / (samples - 1.0) : 2.0;
    highp vec4 m = texture2D(secondInputTexture, textureCoordinate);
    highp float s = -0.5;
    for (int i = 0; i < kMaxSamples; ++i) {
        if (s >= 0.501) break;
        highp vec4 c = texture2D(inputTexture, textureCoordinate + direction * s);
        sum += c * delta;
        maximum = max(c, maximum);
        s += stride;
    }
    highp float r2 = m.r * m.r;
    highp float w = r2 * r2 * bokeh;
    if (amplify != 1.0) maximum *= amplify;
    gl_FragColor = sum * (1.0 - w) + maximum * w;
}
)";

// The constructor is protected, so this is how a filter is made; a failed init gives nullptr.
std::shared_ptr<BokehShaderFilter> BokehShaderFilter::create() {
    std::shared_ptr<BokehShaderFilter> filter(new BokehShaderFilter());
    if (!filter->init()) return nullptr;
    return filter;
}

bool BokehShaderFilter::init() {
    if (!initWithFragmentShader(kFragmentShader)) return false;
    // The indices must be looked up before the setters below, which write through them.
    directionUniform = uniformIndex("direction");
    samplesUniform = uniformIndex("samples");
    bokehUniform = uniformIndex("bokeh");
    amplifyUniform = uniformIndex("amplify");
    setBokeh(0.8);
    // One sample: the shader's stride is 2, so it reads only s = -0.5 and then stops at s = 1.5.
    setSamples(1.0);
    setDirection(cv::Point2d(0.00866, -0.005));
    setAmplify(1.0);
    return true;
}

void BokehShaderFilter::setDirection(cv::Point2d direction) {
    _direction = direction;
    setPointUniform(directionUniform, static_cast<float>(direction.x), static_cast<float>(direction.y));
}

void BokehShaderFilter::setSamples(double samples) {
    // With samples 3 the shader's stride is 0.5: it reads s = -0.5, 0 and 0.5, each weighted 1/3.
    _samples = samples;
    setFloatUniform(samplesUniform, static_cast<float>(samples));
}

void BokehShaderFilter::setBokeh(double bokeh) {
    _bokeh = bokeh;
    setFloatUniform(bokehUniform, static_cast<float>(bokeh));
}

void BokehShaderFilter::setAmplify(double amplify) {
    _amplify = amplify;
    setFloatUniform(amplifyUniform, static_cast<float>(amplify));
}
