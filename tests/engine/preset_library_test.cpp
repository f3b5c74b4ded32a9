// The bundle's preset library: every file the screens name loads with known keys and accepted
// values, does what its title says, and has its picture; rendered on a small portrait, every
// preset changes the background and differs from the others of its list.
#include "engine/effect_params.h"
#include "engine/model_params.h"
#include "engine/preset_library.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tests/engine/preset_test_folder.h"
#include "tools/preset_scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Points the bundle at the source tree's resources and resets the global effect parameters before
// and after each test, so one test's loaded preset cannot carry into the next.
class PresetLibrary : public testing::Test {
protected:
    void SetUp() override {
        platform::Bundle::SetResourceRoot(resources);
        SetDefaultEffectParams();
    }
    void TearDown() override {
        platform::Bundle::SetResourceRoot("");
        SetDefaultEffectParams();
    }
    // Resets the block as the editing screen does at load, then loads the preset.
    bool Load(const std::string& file) {
        // setPreset only names the file and loadPreset reads it. The load also fails the test if
        // the captured log reports an unreadable file or a missing BlurType, even when loadPreset
        // returns true.
        model.setPreset(file);
        bool loaded = false;
        const std::string log = CaptureLog([&] { loaded = model.loadPreset(); });
        EXPECT_EQ(log.find("cannot read preset"), std::string::npos) << file << ": " << log;
        EXPECT_EQ(log.find("BlurType is nil"), std::string::npos) << file;
        return loaded;
    }

    const std::string resources = testing_support::SourceDir() + "/resources";
    ModelParams model;
    // A reference to the block that loading writes, so the checks read the values the last Load
    // set.
    EffectParams& p = *_CurrentParams;
};

// Parses with exceptions off: a missing or malformed file yields a discarded value, which is not
// an object, so the caller's assertion names the path instead of the test aborting on an
// exception.
nlohmann::json ReadJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// Each key must be in exactly one table. The words table limits a key to the listed strings, and
// the values table gives a key's kind; any other key fails as unknown.
TEST_F(PresetLibrary, EveryFileLoadsWithKnownKeysAndAcceptedValues) {
    enum Kind { Number, Integer, Pair, Triple };
    const std::map<std::string, std::set<std::string>> words = {
        {"BlurType", {"None", "Blur", "Radial", "Zoom", "Motion", "Random"}},
        {"TurbulenceType", {"None", "Turbulence", "Smooth", "Turbulence 2", "Radial", "Radial Smooth", "Swirl"}},
        {"Bokeh Type", {"Bokeh GPU", "Bokeh SOFT", "Bokeh AMP"}},
        {"Star Type", {"None", "Star 1", "Star 2", "Star 3", "Star 4", "Star 5", "Bokeh 1", "Bokeh 2", "Bokeh 3",
                       "Bokeh 4", "Bokeh 5", "Bokeh 6"}},
        {"Star Mask Type", {"Whole", "Light", "Color"}},
        {"Model Size", {"Small", "Medium", "Large", "Giant"}},
        {"Use B&W", {"YES"}},
    };
    // The kind decides the check: any number, a non-negative integer, or an array with at least 2
    // or 3 elements.
    std::map<std::string, Kind> values;
    for (const char* key : {"Angle", "Aberration", "Turbulence Size", "Turbulence Proportion", "Random Seed",
                            "Bokeh Samples", "Bokeh Blend", "Star Mask Fade", "Star Mask Tension", "Star Density",
                            "Star Place Jitter", "Star Sizes", "Star Angles", "Star Values", "Sizes Jitter",
                            "Angles Jitter", "Values Jitter", "Color Jitter", "Star Aberation", "back_saturation",
                            "back_brightness", "fore_alpha", "fore_sigma", "fore_saturation", "fore_brightness"})
        values[key] = Number;
    for (const char* key : {"back_effect", "NLayers", "useCurves"}) values[key] = Integer;
    values["Bokeh Direction"] = Pair;
    values["Star Color"] = Triple;

    std::set<std::string> named;
    for (const PresetEntry& entry : AllPresets()) {
        named.insert(entry.file);
        const std::string path = resources + "/Presets/" + entry.file + ".json";
        const nlohmann::json json = ReadJson(path);
        ASSERT_TRUE(json.is_object()) << path;
        EXPECT_TRUE(json.contains("BlurType")) << entry.file;
        for (const auto& [key, value] : json.items()) {
            SCOPED_TRACE(std::string(entry.file) + " \"" + key + "\"");
            if (const auto word = words.find(key); word != words.end()) {
                ASSERT_TRUE(value.is_string());
                EXPECT_TRUE(word->second.count(value.get<std::string>())) << value;
                continue;
            }
            const auto kind = values.find(key);
            ASSERT_NE(kind, values.end()) << "unknown key";
            switch (kind->second) {
                case Number: EXPECT_TRUE(value.is_number()); break;
                case Integer: EXPECT_TRUE(value.is_number_integer() && value.get<int>() >= 0); break;
                case Pair:
                case Triple:
                    // Longer arrays pass; only the minimum length is checked.
                    EXPECT_TRUE(value.is_array() && value.size() >= (kind->second == Pair ? 2u : 3u));
                    break;
            }
        }
        // The load starts from defaults, so its success cannot depend on the preset loaded before
        // it.
        SetDefaultEffectParams();
        EXPECT_TRUE(Load(entry.file)) << entry.file;
    }
    // No stray files: the folder holds exactly the presets the screens name.
    for (const auto& file : std::filesystem::directory_iterator(resources + "/Presets"))
        if (file.path().extension() == ".json") {
            // Only .json files are matched, by stem, against the names the screens use; other
            // files in the folder are ignored.
            EXPECT_TRUE(named.count(file.path().stem().string())) << file.path();
        }
}

// Each check reads only the fields tied to the preset's name, so a preset may set its other fields
// freely.
TEST_F(PresetLibrary, PresetsDoWhatTheirTitlesSay) {
    using Check = std::function<bool(const EffectParams&)>;
    const std::vector<std::pair<const char*, Check>> cases = {
        {"new_preset00", [](const EffectParams& e) { return e.blurType == 0 && e.turbulenceType == 0 && e.bokehType == 0 && e.starType == 0 && e.foreAlpha == 100; }},
        {"new_flat01", [](const EffectParams& e) { return e.blurType == 1 && e.turbulenceType == 0; }},
        {"new_radial01", [](const EffectParams& e) { return e.blurType == 2; }},
        {"new_zoom01", [](const EffectParams& e) { return e.blurType == 3 && e.aberration == 0; }},
        {"new_zoomAbr01", [](const EffectParams& e) { return e.blurType == 3 && e.aberration >= 40; }},
        {"new_rainbow01", [](const EffectParams& e) { return e.aberration >= 80; }},
        {"new_motion03", [](const EffectParams& e) { return e.blurType == 4; }},
        {"new_turb02", [](const EffectParams& e) { return e.turbulenceType == 1; }},
        {"new_bokehSoft01", [](const EffectParams& e) { return e.bokehType == 2; }},
        {"new_bokehTrue01", [](const EffectParams& e) { return e.bokehType == 1; }},
        {"new_pentaon01", [](const EffectParams& e) { return e.starType == 8; }},  // the pentagon sprite
        {"new_100_100", [](const EffectParams& e) { return e.backSaturation == 100 && e.foreSaturation == 100; }},
        {"new_50_100", [](const EffectParams& e) { return e.backSaturation == 50 && e.foreSaturation == 100; }},
        {"new_0_100", [](const EffectParams& e) { return e.backSaturation == 0 && e.foreSaturation == 100; }},
        {"new_50_50", [](const EffectParams& e) { return e.backSaturation == 50 && e.foreSaturation == 50; }},
        {"new_0_50", [](const EffectParams& e) { return e.backSaturation == 0 && e.foreSaturation == 50; }},
        {"new_0_0", [](const EffectParams& e) { return e.backSaturation == 0 && e.foreSaturation == 0; }},
        {"new_white01", [](const EffectParams& e) { return e.backBrightness >= 50; }},
        {"new_black01", [](const EffectParams& e) { return e.backBrightness <= -50; }},
        {"preset00", [](const EffectParams& e) { return e.blurType == 0 && e.turbulenceType == 0 && e.bokehType == 0; }},
        {"preset_bokeh01", [](const EffectParams& e) { return e.bokehType == 3; }},  // "Lights"
        {"preset_bokeh02", [](const EffectParams& e) { return e.bokehType == 2; }},
        {"preset_bokeh04", [](const EffectParams& e) { return e.starType == 8; }},
        {"preset_bokeh06", [](const EffectParams& e) { return e.starType == 10; }},  // the heart sprite
        {"preset_turb08", [](const EffectParams& e) { return e.turbulenceType == 6; }},
    };
    // Resetting first means a checked field holds either the file's value or the default, never a
    // value left by the previous case.
    for (const auto& [file, check] : cases) {
        SetDefaultEffectParams();
        ASSERT_TRUE(Load(file));
        EXPECT_TRUE(check(p)) << file;
    }
}

// 7 and 3 serve as markers. A thumb preset must overwrite all four colour fields and set useCurves
// to 0, while an effect-type row must leave them as they were.
TEST_F(PresetLibrary, PanelPresetsSetTheirColoursAndPickerRowsKeepThem) {
    // The editing screen's pickers have set odd colours.
    auto pickOddColours = [&] {
        p.backSaturation = 7;
        p.backBrightness = 7;
        p.foreSaturation = 7;
        p.foreBrightness = 7;
        p.useCurves = 3;
    };
    for (const PresetEntry& entry : ThumbPresets()) {
        pickOddColours();
        ASSERT_TRUE(Load(entry.file));
        EXPECT_TRUE(p.backSaturation != 7 && p.backBrightness != 7 && p.foreSaturation != 7 && p.foreBrightness != 7 &&
                    p.useCurves == 0)
            << entry.file << ": a thumb's look must not depend on the previous choice";
    }
    const auto& rows = EffectTypeRows();
    for (size_t row = 0; row < rows.size(); ++row) {
        pickOddColours();
        // -5 is no row index, so the check below fails unless the file sets backEffect.
        p.backEffect = -5;
        ASSERT_TRUE(Load(rows[row].file));
        // Row r's file must set backEffect to r, so the order of EffectTypeRows must match the
        // values its files write.
        EXPECT_EQ(p.backEffect, static_cast<int32_t>(row)) << rows[row].file;
        EXPECT_TRUE(p.backSaturation == 7 && p.backBrightness == 7 && p.foreSaturation == 7 && p.foreBrightness == 7 &&
                    p.useCurves == 3)
            << rows[row].file << ": an effect type keeps the picked colours";
    }
}

TEST_F(PresetLibrary, EveryPictureExistsAtTwiceItsSize) {
    auto expectPicture = [&](const PresetEntry& entry, int width, int height) {
        // Only the @2x file is read, and it must be 120 x 100 pixels for both lists.
        const std::string path = resources + "/Presets/" + entry.picture + "@2x.png";
        const platform::ImageReadResult read = platform::ReadImageFile(QString::fromStdString(path));
        ASSERT_FALSE(read.image.isNull()) << path << ": " << read.error;
        const cv::Mat pixels = MatFromUIImage(read.image);
        EXPECT_EQ(pixels.size(), cv::Size(width, height)) << path;
    };
    for (const PresetEntry& entry : ThumbPresets()) expectPicture(entry, 120, 100);
    for (const PresetEntry& entry : EffectTypeRows()) expectPicture(entry, 120, 100);
}

TEST_F(PresetLibrary, EveryPresetChangesTheBackgroundAndDiffersFromTheOthers) {
    const platform::ImageReadResult read =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const cv::Mat photo = preset_scene::ScaledToLongSide(MatFromUIImage(read.image), 200);
    const preset_scene::Scene scene = preset_scene::MakeScene(photo);
    cv::Mat background;
    // Channel 0 of the mask reads 255 on the background and 0 on the subject.
    cv::extractChannel(MatFromUIImage(scene.mask), background, 0);
    // Away from the feathered edge, where only one side shows.
    cv::Mat backgroundCore, subjectCore;
    // Twelve erosions with the default 3 x 3 kernel peel a 12-pixel band off the background and
    // four off the subject, so only pixels far from the feathered edge are compared.
    cv::erode(background == 255, backgroundCore, cv::Mat(), cv::Point(-1, -1), 12);
    cv::erode(background == 0, subjectCore, cv::Mat(), cv::Point(-1, -1), 4);

    // Mean absolute difference over the pixels of a region.
    auto difference = [](const cv::Mat& a, const cv::Mat& b, const cv::Mat& region) {
        cv::Mat d;
        cv::absdiff(a, b, d);
        const cv::Scalar sum = cv::mean(d, region);
        return (sum[0] + sum[1] + sum[2]) / 3;
    };
    const std::vector<PresetEntry> thumbs = ThumbPresets();
    // ThumbPresets' result is kept in a local so its address stays valid for the loop, while
    // EffectTypeRows yields an lvalue whose address is taken directly.
    for (const auto* list : {&thumbs, &EffectTypeRows()}) {
        std::vector<std::pair<std::string, cv::Mat>> renders;
        for (const PresetEntry& entry : *list) {
            const cv::Mat render = preset_scene::RenderPreset(scene, entry.file);
            ASSERT_EQ(render.size(), photo.size()) << entry.file;
            // Only the two empty presets must leave the background almost untouched (below 0.5);
            // every other preset must move it by more than 4.
            const bool none = std::string(entry.file) == "new_preset00" || std::string(entry.file) == "preset00";
            if (none) {
                EXPECT_LT(difference(render, photo, backgroundCore), 0.5) << entry.file;
            } else {
                EXPECT_GT(difference(render, photo, backgroundCore), 4.0) << entry.file << ": background barely changed";
            }
            // Every render is compared with each earlier render of the same list. Background and
            // subject differences are added, so presets that differ only on the subject still pass
            // the 2.0 bar.
            for (const auto& [other, otherRender] : renders)
                EXPECT_GT(difference(render, otherRender, backgroundCore) + difference(render, otherRender, subjectCore), 2.0)
                    << entry.file << " looks like " << other;
            // The render is stored only after the comparisons, so it is never compared with
            // itself.
            renders.emplace_back(entry.file, render);
        }
    }
}

}  // namespace
