#pragma once
// The GPU form of one bokeh line pass: a two-input filter (input 0 the image, input 1 the
// subject mask) that mixes the average and the maximum of the image along a short line,
// weighted by the mask's red channel.
#include "platform/gpu/gpu_two_input_filter.h"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>

class BokehShaderFilter : public platform::GpuTwoInputFilter {
public:
    // At most 1024 samples are taken along the line (the shader's loop bound).
    static const char* const kFragmentShader;

    // The filter with its defaults, or nullptr (one log line) when the pipeline fails.
    static std::shared_ptr<BokehShaderFilter> create();

    // The line's full extent in texture coordinates.
    cv::Point2d direction() const { return _direction; }
    void setDirection(cv::Point2d direction);
    // The number of samples along the line.
    double samples() const { return _samples; }
    void setSamples(double samples);
    // The weight of the maximum at a mask value of 1.
    double bokeh() const { return _bokeh; }
    void setBokeh(double bokeh);
    // The factor on the maximum.
    double amplify() const { return _amplify; }
    void setAmplify(double amplify);

protected:
    BokehShaderFilter() = default;
    // The shader, the uniform indices, then the defaults; false when the shader fails.
    bool init();

private:
    int32_t directionUniform = -1;
    int32_t samplesUniform = -1;
    int32_t bokehUniform = -1;
    int32_t amplifyUniform = -1;
    double _samples = 0;
    double _bokeh = 0;
    double _amplify = 0;
    cv::Point2d _direction;
};
