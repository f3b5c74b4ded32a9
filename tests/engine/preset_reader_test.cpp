/*
 * Checks how presets load into the shared effect parameter block that _CurrentParams points at. It
 * covers the JSON reader reached through ModelParams::loadPreset, the text reader with its line,
 * number and version helpers, and the model's own copy and swap. Each load first resets the
 * background range to its defaults and then applies the keys it reads, so fields outside that
 * range carry over from one load to the next. Failures return false and leave a log line, which
 * the tests read back with CaptureLog. The fixture writes each preset into a PresetFolder under a
 * fixed name and loads it through a model that names it.
 */
#include "engine/editor_link.h"
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/model_params.h"
#include "tests/engine/preset_test_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

class RecordingEditor : public EditorLink {
public:
    void setCurSize(const std::string& size) override { sizes.push_back(size); }
    std::vector<std::string> sizes;
};

class PresetReader : public testing::Test {
protected:
    void SetUp() override {
        // Fills the whole block with a nonzero byte pattern before the defaults, so a field the
        // defaults skip would hold that pattern instead of passing by a lucky zero.
        std::memset(_CurrentParams, 0x5A, sizeof(EffectParams));
        SetDefaultEffectParams();
    }
    // A test may register a stack RecordingEditor; clearing the pointer keeps a later test from
    // reaching it after it is gone.
    void TearDown() override { _EditorInstance.store(nullptr); }

    // Writes the preset and loads it through a fresh model.
    bool load(const std::string& json, ModelParams* model = nullptr) {
        folder.write("test", json);
        // With no model given, a local one is used, so its size change and preset name end with
        // the call and only the shared parameter block keeps the result.
        ModelParams local;
        ModelParams& m = model ? *model : local;
        m.setPreset("test");
        return m.loadPreset();
    }

    PresetFolder folder;
    // Alias to the shared block the readers write; every expectation reads the live values through
    // it.
    EffectParams& p = *_CurrentParams;
};

TEST_F(PresetReader, DefaultsOfBothResetRanges) {
    // A nonzero exponent before the reset shows that SetDefaultEffectParams also puts
    // _PowTableExponent back to -1.
    _PowTableExponent = 3.0f;
    std::memset(_CurrentParams, 0x5A, sizeof(EffectParams));
    SetDefaultEffectParams();
    EXPECT_EQ(p.blurType, 1);
    EXPECT_EQ(p.useBW, 0);
    EXPECT_EQ(p.effectSize, 10.0f);
    EXPECT_EQ(p.maskFeather, 5.0f);
    EXPECT_EQ(p.turbulenceSize, 85.0f);
    EXPECT_EQ(p.turbulenceType, 0.0f);
    EXPECT_EQ(p.bokehType, 0);
    EXPECT_EQ(p.bokehDirection[0], 0.0f);
    EXPECT_EQ(p.bokehDirection[1], 1.0f);
    EXPECT_EQ(p.bokehSamples, 5.0f);
    EXPECT_FLOAT_EQ(p.bokehBlend, 0.8f);
    EXPECT_FLOAT_EQ(p.starMaskFade, 0.1f);
    EXPECT_FLOAT_EQ(p.starMaskTension, 0.2f);
    // Three channels of 255 each sum to 765; the second load below confirms the middle channel is
    // 255.
    EXPECT_EQ(p.starColor[0] + p.starColor[1] + p.starColor[2], 765.0f);
    EXPECT_EQ(p.starDensity, 50.0f);
    EXPECT_EQ(p.starPlaceJitter, 20.0f);
    EXPECT_EQ(p.starSizes, 20.0f);
    EXPECT_EQ(p.starValues, 80.0f);
    // The four jitters together give 100; colorJitter alone is 25, as the second load below shows.
    EXPECT_EQ(p.sizesJitter + p.anglesJitter + p.valuesJitter + p.colorJitter, 100.0f);
    EXPECT_EQ(p.backEffect, 1);
    EXPECT_EQ(p.backSaturation, 100.0f);
    EXPECT_EQ(p.backBrightness, 0.0f);
    EXPECT_EQ(p.nLayers, 5);
    EXPECT_EQ(p.layerSigmaGrowth, 1);
    EXPECT_EQ(p.foreSigma, 55.0f);
    EXPECT_EQ(p.foreAlpha, 160.0f);
    EXPECT_EQ(p.foreSaturation, 100.0f);
    EXPECT_EQ(p.foreBrightness, 0.0f);
    EXPECT_EQ(p.useCurves, 0);
    EXPECT_EQ(_PowTableExponent, -1.0f);

    // The background reset leaves the foreground and colour fields alone.
    p.foreAlpha = 120.0f;
    p.nLayers = 10;
    p.blurType = 4;
    // Only the background range is reset: blurType returns to 1 while foreAlpha and nLayers keep
    // the values just written.
    SetDefaultBackgroundParams();
    EXPECT_EQ(p.blurType, 1);
    EXPECT_EQ(p.foreAlpha, 120.0f);
    EXPECT_EQ(p.nLayers, 10);
}

TEST_F(PresetReader, EveryKeyThenAPresetWithOnlyBlurType) {
    // Sets every key the reader knows, with strings for the enumerations, so each field is shown
    // to move off its default; the unknown key with an object value must not fail the load.
    ASSERT_TRUE(load(R"({
        "BlurType": "Motion", "Angle": 30, "Aberration": 12, "TurbulenceType": "Swirl",
        "Turbulence Size": 40, "Turbulence Proportion": 60, "Random Seed": 3.5, "Use B&W": "YES",
        "Bokeh Type": "Bokeh SOFT", "Bokeh Direction": [0.25, 0.75], "Bokeh Samples": 9, "Bokeh Blend": 0.5,
        "Star Type": "Bokeh 2", "Star Mask Type": "Color", "Star Mask Fade": 30, "Star Mask Tension": 45,
        "Star Density": 11, "Star Place Jitter": 12, "Star Sizes": 13, "Star Angles": 14, "Star Values": 15,
        "Sizes Jitter": 16, "Angles Jitter": 17, "Values Jitter": 18, "Color Jitter": 19,
        "Star Color": [200, 100, 50], "Star Aberation": 2,
        "back_effect": 6, "back_saturation": 130, "back_brightness": -20, "NLayers": 2,
        "fore_alpha": 200, "fore_sigma": 75, "fore_saturation": 80, "fore_brightness": 10, "useCurves": 3,
        "unknown key": {"ignored": true}
    })"));
    // "Motion" maps to 4; on the same scale "Radial" is 2 and "Zoom" 3, with 1 the default.
    EXPECT_EQ(p.blurType, 4);
    EXPECT_EQ(p.angle, 30.0f);
    EXPECT_EQ(p.aberration, 12.0f);
    EXPECT_EQ(p.turbulenceType, 6.0f);
    EXPECT_EQ(p.turbulenceSize, 40.0f);
    EXPECT_EQ(p.turbulenceProportion, 60.0f);
    EXPECT_EQ(p.randomSeed, 3.5f);
    EXPECT_EQ(p.useBW, 1);
    EXPECT_EQ(p.bokehType, 2);
    EXPECT_EQ(p.bokehDirection[0], 0.25f);
    EXPECT_EQ(p.bokehDirection[1], 0.75f);
    EXPECT_EQ(p.bokehSamples, 9.0f);
    EXPECT_EQ(p.bokehBlend, 0.5f);
    // "Bokeh 2" gives 7 here and "Bokeh 6" gives 11 in the value cases: in both, the star type is
    // the bokeh number plus 5.
    EXPECT_EQ(p.starType, 7);
    EXPECT_EQ(p.starMaskType, 2);
    // The mask fade and tension are written in percent and stored divided by 100: 30 becomes 0.3
    // and 45 becomes 0.45.
    EXPECT_FLOAT_EQ(p.starMaskFade, 0.3f);
    EXPECT_FLOAT_EQ(p.starMaskTension, 0.45f);
    EXPECT_EQ(p.starDensity, 11.0f);
    EXPECT_EQ(p.starPlaceJitter, 12.0f);
    EXPECT_EQ(p.starSizes, 13.0f);
    EXPECT_EQ(p.starAngles, 14.0f);
    EXPECT_EQ(p.starValues, 15.0f);
    EXPECT_EQ(p.sizesJitter, 16.0f);
    EXPECT_EQ(p.anglesJitter, 17.0f);
    EXPECT_EQ(p.valuesJitter, 18.0f);
    EXPECT_EQ(p.colorJitter, 19.0f);
    EXPECT_EQ(p.starColor[0], 200.0f);
    EXPECT_EQ(p.starColor[1], 100.0f);
    EXPECT_EQ(p.starColor[2], 50.0f);
    EXPECT_EQ(p.starAberration, 2.0f);
    EXPECT_EQ(p.backEffect, 6);
    EXPECT_EQ(p.backSaturation, 130.0f);
    EXPECT_EQ(p.backBrightness, -20.0f);
    EXPECT_EQ(p.nLayers, 2);
    EXPECT_EQ(p.foreAlpha, 200.0f);
    EXPECT_EQ(p.foreSigma, 75.0f);
    EXPECT_EQ(p.foreSaturation, 80.0f);
    EXPECT_EQ(p.foreBrightness, 10.0f);
    EXPECT_EQ(p.useCurves, 3);

    // The second load starts the background range from its defaults; the rest carries over.
    ASSERT_TRUE(load(R"({"BlurType": "Zoom"})"));
    // The background range is back at its defaults before "Zoom" is applied, so angle, turbulence,
    // bokeh, star and B&W fields lose the first preset's values while back_effect, NLayers,
    // fore_alpha and useCurves keep theirs.
    EXPECT_EQ(p.blurType, 3);
    EXPECT_EQ(p.angle, 0.0f);
    EXPECT_EQ(p.turbulenceType, 0.0f);
    EXPECT_EQ(p.turbulenceSize, 85.0f);
    EXPECT_EQ(p.useBW, 0);
    EXPECT_EQ(p.bokehType, 0);
    EXPECT_EQ(p.bokehDirection[1], 1.0f);
    EXPECT_EQ(p.starType, 0);
    EXPECT_FLOAT_EQ(p.starMaskFade, 0.1f);
    EXPECT_EQ(p.starColor[1], 255.0f);
    EXPECT_EQ(p.colorJitter, 25.0f);
    EXPECT_EQ(p.backEffect, 6);
    EXPECT_EQ(p.backSaturation, 130.0f);
    EXPECT_EQ(p.nLayers, 2);
    EXPECT_EQ(p.foreAlpha, 200.0f);
    EXPECT_EQ(p.useCurves, 3);
}

// One value-form case: the preset text, an accessor that reads the field under test as a double,
// and the value it must then hold within 1e-5.
struct ValueCase {
    const char* json;
    std::function<double(const EffectParams&)> field;
    double expected;
};

TEST_F(PresetReader, ValueForms) {
    auto blur = [](const EffectParams& e) { return float(e.blurType); };
    auto turbulence = [](const EffectParams& e) { return e.turbulenceType; };
    auto bokeh = [](const EffectParams& e) { return float(e.bokehType); };
    auto angle = [](const EffectParams& e) { return e.angle; };
    auto layers = [](const EffectParams& e) { return float(e.nLayers); };
    // Packs the three channels into one number, three decimal digits each: 200, 100, 50 give
    // 200100050, and the default 255s give 255255255.
    auto color = [](const EffectParams& e) { return e.starColor[0] * 1e6 + e.starColor[1] * 1e3 + e.starColor[2]; };
    // Combines both components as ten times the first plus the second: the defaults 0 and 1 give
    // 1, and 0.5 with 2 gives 7.
    auto direction = [](const EffectParams& e) { return e.bokehDirection[0] * 10 + e.bokehDirection[1]; };
    // Matching is exact and case-sensitive, so "zoom" and "Zoom " keep the default 1. "Star Mask
    // Fade" is clamped before the division by 100, so 1e20 gives 10000 / 100 = 100. Both direction
    // items clamp, giving 10 * 10000 - 10000 = 90000. An NLayers of 1e30 ends at the largest int.
    const ValueCase cases[] = {
        // Enumerations match exactly; anything else leaves the field.
        {R"({"BlurType": "Radial"})", blur, 2},
        {R"({"BlurType": "zoom"})", blur, 1},
        {R"({"BlurType": "Zoom "})", blur, 1},
        {R"({"TurbulenceType": "turbulence"})", turbulence, 0},
        {R"({"TurbulenceType": "Turbulence 2"})", turbulence, 3},
        {R"({"TurbulenceType": "Radial Smooth"})", turbulence, 5},
        {R"({"Bokeh Type": "None"})", bokeh, 0},
        {R"({"Bokeh Type": "Bokeh AMP"})", bokeh, 3},
        {R"({"Star Type": "Bokeh 6"})", [](const EffectParams& e) { return float(e.starType); }, 11},
        {R"({"Star Type": "Star 6"})", [](const EffectParams& e) { return float(e.starType); }, 0},
        {R"({"Use B&W": "yes"})", [](const EffectParams& e) { return float(e.useBW); }, 0},
        {R"({"Star Mask Type": "Light"})", [](const EffectParams& e) { return float(e.starMaskType); }, 1},
        // Numbers: a JSON number, or the leading number of a string.
        {R"({"Angle": "45abc"})", angle, 45},
        {R"({"Angle": "abc"})", angle, 0},
        {R"({"Angle": "  -2.5e1x"})", angle, -25},
        {R"({"Angle": ".5"})", angle, 0.5f},
        {R"({"Angle": "7e"})", angle, 7},
        {R"({"Angle": true})", angle, 1},
        // Huge and infinite numbers are held to +-10000.
        {R"({"Angle": 1e300})", angle, 10000},
        {R"({"Angle": "-1e400"})", angle, -10000},
        {R"({"Angle": "3e38x"})", angle, 10000},
        {R"({"Angle": -18446744073709551615})", angle, -10000},
        {R"({"Aberration": 18446744073709551615})", [](const EffectParams& e) { return e.aberration; }, 10000},
        {R"({"Bokeh Direction": [1e300, "-1e999"]})", direction, 100000 - 10000},
        {R"({"Star Mask Fade": 1e20})", [](const EffectParams& e) { return e.starMaskFade; }, 100},
        {R"({"Star Mask Fade": 30})", [](const EffectParams& e) { return e.starMaskFade; }, 0.3f},
        // Integers truncate; "back_effect" and "useCurves" only take values >= 0.
        {R"({"NLayers": "7.9"})", layers, 7},
        {R"({"NLayers": 3.9})", layers, 3},
        {R"({"NLayers": -1})", layers, -1},
        {R"({"NLayers": "45abc"})", layers, 45},
        {R"({"NLayers": 1e30})", layers, 2147483647.0f},
        {R"({"back_effect": -1})", [](const EffectParams& e) { return float(e.backEffect); }, 1},
        {R"({"back_effect": 4})", [](const EffectParams& e) { return float(e.backEffect); }, 4},
        {R"({"useCurves": -1})", [](const EffectParams& e) { return float(e.useCurves); }, 0},
        // Arrays: too short is ignored, extra items are ignored.
        {R"({"Star Color": [200, 100]})", color, 255255255},
        {R"({"Star Color": ["200", "100", "50"]})", color, 200100050},
        {R"({"Star Color": [200.9, "100.7", 50, 9]})", color, 200100050},
        {R"({"Bokeh Direction": [0.5]})", direction, 1},
        {R"({"Bokeh Direction": [0.5, "2", 7]})", direction, 7},
    };
    // Each case starts from the full defaults because a load resets only the background range;
    // without this, a value such as NLayers or back_effect set by one case would be seen by the
    // next.
    for (const ValueCase& c : cases) {
        SetDefaultEffectParams();
        // Every form here must load successfully; the forms that fail are in the next test.
        EXPECT_TRUE(load(c.json)) << c.json;
        EXPECT_NEAR(c.field(p), c.expected, 1e-5) << c.json;
    }
}

// One bad-file case: the bytes written as the preset, and a fragment the log must contain.
struct FailureCase {
    const char* bytes;  // null: no file
    const char* log;
};

TEST_F(PresetReader, BadFilesReturnFalseWithTheirLog) {
    // The groups are a missing file, two byte strings logged as jsonString=nil, and text that is
    // not an object (an unclosed object, an empty file, a bare number) logged as
    // jsonObject=nil!!!. A top-level array and keys whose values have the wrong type end in an
    // exception.
    const FailureCase cases[] = {
        {nullptr, "path=(null)"},
        {"{\"BlurType\": \"Zoom\", \"Angle\": \"\xff\xfe\"}", "jsonString=nil"},
        {"{\"BlurType\": \"\xc0\xaf\"}", "jsonString=nil"},
        {"{\"BlurType\": \"Zoom\"", "jsonObject=nil!!!"},
        {"", "jsonObject=nil!!!"},
        {"5", "jsonObject=nil!!!"},
        {"[{\"BlurType\": \"Zoom\"}]", "cannot read preset, exception: "},
        {R"({"BlurType": 2})", "cannot read preset, exception: "},
        {R"({"BlurType": "Zoom", "Angle": null})", "cannot read preset, exception: "},
        {R"({"BlurType": "Zoom", "Angle": {}})", "cannot read preset, exception: "},
        {R"({"BlurType": "Zoom", "Star Color": "red"})", "cannot read preset, exception: "},
        {R"({"BlurType": "Zoom", "Bokeh Direction": 3})", "cannot read preset, exception: "},
        {R"({"BlurType": "Zoom", "Use B&W": 1})", "cannot read preset, exception: "},
        {R"({"BlurType": "Zoom", "Model Size": 3})", "cannot read preset, exception: "},
    };
    for (const FailureCase& c : cases) {
        SetDefaultEffectParams();
        ModelParams model;
        // A case without bytes names a preset that is never written, so the reader finds no file.
        model.setPreset(c.bytes ? "broken" : "absent");
        if (c.bytes) folder.write("broken", c.bytes);
        bool ok = true;
        const std::string log = CaptureLog([&] { ok = model.loadPreset(); });
        EXPECT_FALSE(ok) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << "wanted " << c.log << " in:\n" << log;
        // A failed load must not touch the model's size, which stays at the default "Medium".
        EXPECT_EQ(model.size(), "Medium");
    }
    // A model without a preset reads nothing and resets nothing.
    p.blurType = 4;
    ModelParams none;
    // A model with no preset name returns false from all three loaders without resetting anything,
    // so blurType keeps the 4 written above.
    EXPECT_FALSE(none.loadPreset());
    EXPECT_FALSE(none.loadPresetJSON());
    EXPECT_FALSE(none.loadPresetEng());
    EXPECT_EQ(p.blurType, 4);
}

TEST_F(PresetReader, KeysBeforeAWrongTypeStayApplied) {
    // "Aberration" as an array raises partway through the load: BlurType and Angle already hold
    // their new values, while Aberration and Turbulence Size stay at the reset defaults 0 and 85.
    std::string log = CaptureLog([&] {
        EXPECT_FALSE(load(R"({"BlurType": "Zoom", "Angle": 7, "Aberration": [1], "Turbulence Size": 3})"));
    });
    EXPECT_EQ(p.blurType, 3);
    EXPECT_EQ(p.angle, 7.0f);
    EXPECT_EQ(p.aberration, 0.0f);
    EXPECT_EQ(p.turbulenceSize, 85.0f);

    // The star colour is stored item by item: the first channel takes 10 before the null raises,
    // and the second keeps 255. The missing BlurType is only logged, and reading goes on to the
    // colour; the log's step markers reach 5 but not 6.
    log = CaptureLog([&] { EXPECT_FALSE(load(R"({"Star Color": [10, null, 30]})")); });
    EXPECT_EQ(p.starColor[0], 10.0f);
    EXPECT_EQ(p.starColor[1], 255.0f);
    EXPECT_NE(log.find("BlurType is nil!!!"), std::string::npos);
    EXPECT_NE(log.find("loadPresetJSON 5"), std::string::npos);
    EXPECT_EQ(log.find("loadPresetJSON 6"), std::string::npos);

    // "BlurType" as a number fails with the reset value kept.
    SetDefaultEffectParams();
    // Set after the reset so the check can tell a kept value from the reset one: the load puts 1
    // back before BlurType as a number fails.
    p.blurType = 5;
    EXPECT_FALSE(load(R"({"BlurType": 2})"));
    EXPECT_EQ(p.blurType, 1);
}

TEST_F(PresetReader, ModelSizeChangesTheModelAndTellsTheEditor) {
    ModelParams model;
    // Starting from "Small", the preset's "Model Size" must replace the size even when no editor
    // is registered.
    model.setSize("Small");
    ASSERT_TRUE(load(R"({"BlurType": "Blur", "Model Size": "Giant"})", &model));
    EXPECT_EQ(model.size(), "Giant");

    RecordingEditor editor;
    // With an editor registered, it gets setCurSize once, for the size the preset names; a later
    // preset without "Model Size" does not call it again.
    _EditorInstance.store(&editor);
    model.setSize("Small");
    ASSERT_TRUE(load(R"({"BlurType": "Blur", "Model Size": "Large"})", &model));
    EXPECT_EQ(model.size(), "Large");
    EXPECT_EQ(editor.sizes, std::vector<std::string>{"Large"});
    ASSERT_TRUE(load(R"({"BlurType": "Blur"})", &model));
    EXPECT_EQ(editor.sizes.size(), 1u);
}

TEST(ModelParamsTest, CopyAndSwapCarryTheRequestOnly) {
    // CreateModel gives four distinct models, each with sharpness "Normal", size "Medium", no
    // preset and marked changed.
    const auto models = ModelParams::CreateModel();
    ASSERT_EQ(models.size(), 4u);
    for (const auto& m : models) {
        EXPECT_EQ(m->sharpness(), "Normal");
        EXPECT_EQ(m->size(), "Medium");
        EXPECT_FALSE(m->preset().has_value());
        EXPECT_TRUE(m->wasChanged());
    }
    EXPECT_NE(models[0].get(), models[1].get());

    ModelParams& a = *models[0];
    ModelParams& b = *models[1];
    a.setSharpness("Sharp");
    a.setSize("Giant");
    a.setPreset("preset07");
    a.setMaskBlur("a");
    a.setWasChanged(false);
    b.setMaskBlur("b");
    // The swap exchanges sharpness, size and preset only; each model keeps its own wasChanged and
    // maskBlur, so a stays unchanged and b stays changed.
    ModelParams::swapModels(a, b);
    EXPECT_EQ(a.sharpness(), "Normal");
    EXPECT_EQ(a.size(), "Medium");
    EXPECT_FALSE(a.preset().has_value());
    EXPECT_FALSE(a.wasChanged());
    EXPECT_EQ(a.maskBlur(), "a");
    EXPECT_EQ(b.sharpness(), "Sharp");
    EXPECT_EQ(b.size(), "Giant");
    EXPECT_EQ(b.preset(), "preset07");
    EXPECT_TRUE(b.wasChanged());
    EXPECT_EQ(b.maskBlur(), "b");

    ModelParams c;
    c.setWasChanged(false);
    // CopyFrom takes the preset but not wasChanged or maskBlur: c stays unchanged and its mask
    // blur empty.
    c.CopyFrom(b);
    EXPECT_EQ(c.preset(), "preset07");
    EXPECT_FALSE(c.wasChanged());
    EXPECT_EQ(c.maskBlur(), "");
}

// Lines of the old text reader, read from an in-memory file.
std::vector<std::string> ReadLines(const std::string& bytes) {
    // fmemopen reads the string's bytes in place, so the string must outlive the file; lines are
    // collected until ReadParamLine returns zero.
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    std::vector<std::string> lines;
    char line[kParamLineBufferSize];
    while (ReadParamLine(file, line, sizeof line)) lines.emplace_back(line);
    std::fclose(file);
    return lines;
}

TEST(TextPresetReader, LinesAndTheirEnds) {
    using Lines = std::vector<std::string>;
    // A tab becomes a space and trailing spaces go. The "\r\n" and the unterminated "d" leave "c"
    // and one empty line. Input with no line end at all gives no lines.
    EXPECT_EQ(ReadLines("a\tb  \nc\r\nd"), (Lines{"a b", "c", ""}));
    // The 0x01 byte, and below it each of the two high bytes, ends a line and stays as its last
    // character.
    EXPECT_EQ(ReadLines("one\x01two\n"), (Lines{"one\x01", "two"}));
    EXPECT_EQ(ReadLines("x\xc3\xa9y\n"), (Lines{"x\xc3", "\xa9", "y"}));
    EXPECT_EQ(ReadLines("tail without end"), Lines{});
}

TEST(TextPresetReader, LongLineIsCutAtTheBuffer) {
    const std::string bytes = std::string(3000, 'x') + "\nVersion 1\n";
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    // The buffer is 64 bytes longer than the size passed in and filled with '#', so any write past
    // the stated size would show in the guard bytes.
    std::vector<char> buffer(kParamLineBufferSize + 64, '#');
    ASSERT_EQ(ReadParamLine(file, buffer.data(), kParamLineBufferSize), 1);
    // The 3000-byte line is cut to fit the buffer with its terminator, and the rest of it is
    // skipped: the next call returns the following line.
    EXPECT_EQ(std::strlen(buffer.data()), kParamLineBufferSize - 1);
    for (size_t i = kParamLineBufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
    ASSERT_EQ(ReadParamLine(file, buffer.data(), kParamLineBufferSize), 1);
    EXPECT_STREQ(buffer.data(), "Version 1");
    std::fclose(file);
}

TEST(TextPresetReader, NumbersAndVersionLines) {
    const std::pair<const char*, int> numbers[] = {{"2.5", 2}, {"-3", -3}, {"  12abc", 12}, {"1,5", 1}, {"x", 0}, {"", 0}};
    // The leading integer is taken and the rest ignored: "2.5" and "1,5" stop at the separator,
    // and text with no digits gives 0.
    for (const auto& [text, value] : numbers) EXPECT_EQ(ParseNumberField(text), value) << text;

    const std::pair<const char*, int> lines[] = {
        {"Version 1", 1}, {"Version  2", 2}, {"Version 3", 2}, {"version 1", 2}, {"Ver 1", 2},
        {"V Version", 2}, {"VVersion:1", 1}, {"Vx Version=1.9", 1},
    };
    for (const auto& [line, version] : lines) {
        // Each line starts from version 2, so an expected 2 cannot tell a skipped line from one
        // that set 2. Only the lines expecting 1 are shown to set the version; "version 1", "Ver
        // 1" and "V Version" are not.
        _TextPresetVersion = 2;
        ParseVersionLine(line);
        EXPECT_EQ(_TextPresetVersion, version) << line;
    }
}

TEST_F(PresetReader, TextPresetFile) {
    // The first line holds a tab and a carriage return. The second is a 2000-byte run of 'V',
    // longer than the line buffer. Only then comes the version line.
    folder.write("old", "Name\tsomething\r\n" + std::string(2000, 'V') + "\nVersion 1\n", "eng3pst");
    ModelParams model;
    model.setPreset("old");
    _TextPresetVersion = 2;
    const testing_support::ScopedTrace trace;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(model.loadPresetEng());
    const std::string out = testing::internal::GetCapturedStdout();
    // The version line after the cut long line is still read and sets 1.
    EXPECT_EQ(_TextPresetVersion, 1);
    EXPECT_NE(out.find("not read str\nafter while\nEnd readParams<<<\n"), std::string::npos);

    // A preset name with no file gives false and a log containing " not found".
    model.setPreset("missing");
    const std::string log = CaptureLog([&] { EXPECT_FALSE(model.loadPresetEng()); });
    EXPECT_NE(log.find(" not found"), std::string::npos);
}

}  // namespace
