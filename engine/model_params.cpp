/*
 * Loads effect presets into the shared effect parameters and keeps each model's settings behind a
 * mutex. A JSON preset is found by the model's preset name in the bundle's Presets folder, read as
 * bytes, checked as strict UTF-8 and parsed without exceptions. ApplyPreset then walks a fixed
 * list of keys through PresetKeys, converting values leniently (numbers, booleans, numeric text)
 * and throwing PresetValueError for a wrong type, which loadPresetJSON turns into false. A text
 * preset (.eng3pst) is read line by line, and only its Version lines have an effect, setting
 * _TextPresetVersion. CopyFrom and swapModels move the sharpness, size and preset between models,
 * locking both objects.
 */
#include "engine/model_params.h"

#include "engine/editor_link.h"
#include "engine/effect_params.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

using nlohmann::json;
using platform::Log;
using platform::LogF;
using platform::Warn;
using platform::WarnF;

// Set by ParseVersionLine, which accepts only 1 or 2; any other version number leaves it as it
// was.
int32_t _TextPresetVersion = 2;

namespace {

// A value of a type its key cannot take.
class PresetValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Carries the key and the JSON type name up to loadPresetJSON, which logs it and returns false;
// for example, an array under "Angle" gives: value of "Angle" is array, not a number.
[[noreturn]] void WrongType(const char* key, const char* wanted, const json& value) {
    throw PresetValueError(std::string("value of \"") + key + "\" is " + value.type_name() + ", not " + wanted);
}

// The same six characters as isspace in the C locale, without depending on the current locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The leading decimal number of a text (after blanks), 0 when it has none; overflow gives infinity.
float LeadingFloat(const std::string& text) {
    // Takes the prefix strtof would accept: an optional sign, digits with an optional fraction,
    // then an exponent only when a digit follows it. For example, " -2.5e3px" gives -2500, "1e"
    // gives 1 and ".x" gives 0. The sign is cut off before from_chars, which sees only the
    // unsigned prefix.
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t start = i;
    size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // A lone sign or decimal point has no digits, so it counts as no number.
    if (digits == 0) return 0.0f;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < n && text[j] >= '0' && text[j] <= '9') {
            while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
            i = j;
        }
    }
    const std::string number = text.substr(start, i - start);
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    // On out-of-range input from_chars leaves value untouched, so it is set here: "1e999" gives
    // infinity (bounded later by ClampedFloat) and "1e-999" gives 0.
    if (error == std::errc::result_out_of_range) {
        // Either far too large or far too small: tell them apart by the exponent's sign.
        const size_t e = number.find_first_of("eE");
        const bool tiny = e != std::string::npos && e + 1 < number.size() && number[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    const float f = static_cast<float>(value);
    return negative ? -f : f;
}

// The leading integer of a text (after blanks), 0 when it has none, saturated to 32 bits.
int32_t LeadingInt(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        // The running value is capped at INT32_MAX + 1 so it cannot overflow int64 yet still
        // reaches INT32_MIN after negation. For example, "-2147483648" gives INT32_MIN,
        // "99999999999" gives INT32_MAX and "12abc" gives 12.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

// Every float field of a preset stays within this bound (the presets use a few hundred at most),
// so no later step turns a huge or infinite value into an integer that overflows.
constexpr double kPresetFloatLimit = 10000.0;

// NaN becomes 0, and infinities and other large values stop at the bound, so 1e6 gives 10000 and
// -inf gives -10000.
float ClampedFloat(double value) {
    if (std::isnan(value)) return 0.0f;
    return static_cast<float>(std::clamp(value, -kPresetFloatLimit, kPresetFloatLimit));
}

// Accepts any number, a boolean as 1 or 0, or text read by its leading number ("12.5%" gives
// 12.5). Null, arrays and objects throw.
float FloatValue(const json& value, const char* key) {
    if (value.is_number_float()) return ClampedFloat(value.get<double>());
    // Unsigned is tested before integer because nlohmann's is_number_integer also holds for
    // unsigned values, and reading one above INT64_MAX as int64 would misread it.
    if (value.is_number_unsigned()) return ClampedFloat(static_cast<double>(value.get<uint64_t>()));
    if (value.is_number_integer()) return ClampedFloat(static_cast<double>(value.get<int64_t>()));
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (value.is_string()) return ClampedFloat(LeadingFloat(value.get_ref<const std::string&>()));
    WrongType(key, "a number", value);
}

// Saturates to 32 bits instead of wrapping. Unsigned values go first for the same reason as in
// FloatValue.
int32_t IntValue(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v > INT32_MAX) return INT32_MAX;
        if (v < INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(v);
    }
    if (value.is_number_float()) {
        // Floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. The negated
        // comparisons send NaN to INT32_MAX.
        const double v = std::trunc(value.get<double>());
        if (!(v < static_cast<double>(INT32_MAX))) return INT32_MAX;
        if (!(v > static_cast<double>(INT32_MIN))) return INT32_MIN;
        return static_cast<int32_t>(v);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) return LeadingInt(value.get_ref<const std::string&>());
    WrongType(key, "a number", value);
}

// No conversion from other types. The reference points into the document and stays valid only as
// long as the json does.
const std::string& StringValue(const json& value, const char* key) {
    if (!value.is_string()) WrongType(key, "a string", value);
    return value.get_ref<const std::string&>();
}

// Returns the same value, only checked, so callers can index it.
const json& ArrayValue(const json& value, const char* key) {
    if (!value.is_array()) WrongType(key, "an array", value);
    return value;
}

// Applies the keys of one preset object in the reader's fixed order.
class PresetKeys {
public:
    // Keeps a reference, so the json must outlive this object. loadPresetJSON lets arrays through,
    // and they are refused here with PresetValueError.
    explicit PresetKeys(const json& root) : root_(root) {
        if (!root_.is_object()) throw PresetValueError(std::string("the preset is ") + root_.type_name() + ", not an object");
    }

    // Exact, case-sensitive lookup; null for a missing key, so every apply step leaves its field
    // untouched.
    const json* find(const char* key) const {
        auto it = root_.find(key);
        return it == root_.end() ? nullptr : &*it;
    }

    // The divisor is applied after the ±10000 clamp, so a preset's 50 with divisor 100 gives 0.5.
    void number(const char* key, float& field, float divisor = 1.0f) const {
        if (const json* v = find(key)) field = FloatValue(*v, key) / divisor;
    }

    // With onlyNonNegative, a negative value is dropped rather than stored; for example,
    // back_effect -1 keeps the previous value.
    void integer(const char* key, int32_t& field, bool onlyNonNegative) const {
        if (const json* v = find(key)) {
            const int32_t i = IntValue(*v, key);
            if (!onlyNonNegative || i >= 0) field = i;
        }
    }

    // Sets field to the value of the first name that matches the key's string exactly.
    template <typename Field>
    void enumeration(const char* key, Field& field, std::initializer_list<std::pair<const char*, int>> names) const {
        // An unknown name, such as "blur" in lower case, leaves the field unchanged; a value that
        // is not a string throws.
        if (const json* v = find(key)) {
            const std::string& s = StringValue(*v, key);
            for (const auto& [name, number] : names) {
                if (s == name) {
                    field = static_cast<Field>(number);
                    return;
                }
            }
        }
    }

private:
    const json& root_;
};

// Strict UTF-8: rejects stray continuation bytes, lead bytes F8 to FF, truncated sequences,
// overlong forms, code points above U+10FFFF and surrogates.
bool IsValidUtf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t code;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // The smallest code point each length may encode, indexed by length 2 to 4. For example,
        // C0 80 decodes to 0, which is below 0x80, so it is overlong and refused.
        static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Reads the whole file in binary mode; nullopt when it cannot be opened, a read fails or the bytes
// are not valid UTF-8.
std::optional<std::string> ReadUtf8File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !IsValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

// Writes into the shared parameters _CurrentParams points to, not into model, except for Model
// Size. Keys are applied in this order, and a wrong-typed value throws midway, so the keys before
// it remain applied.
void ApplyPreset(const json& root, ModelParams& model) {
    const PresetKeys keys(root);
    EffectParams& p = *_CurrentParams;

    // Only BlurType is logged when absent; every other missing key is skipped silently.
    if (keys.find("BlurType")) {
        keys.enumeration("BlurType", p.blurType,
                         {{"None", BLUR_NONE}, {"Blur", BLUR_GAUSS}, {"Radial", BLUR_RADIAL},
                          {"Zoom", BLUR_ZOOM}, {"Motion", BLUR_MOTION}, {"Random", BLUR_RANDOM}});
    } else {
        Log("BlurType is nil!!!");
    }
    keys.number("Angle", p.angle);
    keys.number("Aberration", p.aberration);
    keys.enumeration("TurbulenceType", p.turbulenceType,
                     {{"None", TURBULENCE_NONE}, {"Turbulence", TURBULENCE_TURBULENCE}, {"Smooth", TURBULENCE_SMOOTH},
                      {"Turbulence 2", TURBULENCE_TURBULENCE2}, {"Radial", TURBULENCE_RADIAL},
                      {"Radial Smooth", TURBULENCE_RADIAL_SMOOTH}, {"Swirl", TURBULENCE_SWIRL}});
    keys.number("Turbulence Size", p.turbulenceSize);
    keys.number("Turbulence Proportion", p.turbulenceProportion);
    keys.number("Random Seed", p.randomSeed);
    // Only "YES" matches, setting useBW to 1; any other string leaves it as it was, so a preset
    // cannot clear it here.
    keys.enumeration("Use B&W", p.useBW, {{"YES", 1}});
    keys.enumeration("Bokeh Type", p.bokehType,
                     {{"Bokeh GPU", BOKEH_GPU}, {"Bokeh SOFT", BOKEH_SOFT}, {"Bokeh AMP", BOKEH_AMP}});
    // Needs an array of at least two items: a shorter one is ignored and a longer one uses only
    // its first two. Item errors name the array's key.
    if (const json* v = keys.find("Bokeh Direction")) {
        const json& items = ArrayValue(*v, "Bokeh Direction");
        if (items.size() >= 2) {
            Log("loadPresetJSON 2");
            p.bokehDirection[0] = FloatValue(items[0], "Bokeh Direction");
            Log("loadPresetJSON 3");
            p.bokehDirection[1] = FloatValue(items[1], "Bokeh Direction");
        }
    }
    keys.number("Bokeh Samples", p.bokehSamples);
    keys.number("Bokeh Blend", p.bokehBlend);
    // The names map in order to 0 through 11, the six bokeh shapes following the five stars.
    keys.enumeration("Star Type", p.starType,
                     {{"None", 0}, {"Star 1", 1}, {"Star 2", 2}, {"Star 3", 3}, {"Star 4", 4}, {"Star 5", 5},
                      {"Bokeh 1", 6}, {"Bokeh 2", 7}, {"Bokeh 3", 8}, {"Bokeh 4", 9}, {"Bokeh 5", 10},
                      {"Bokeh 6", 11}});
    keys.enumeration("Star Mask Type", p.starMaskType,
                     {{"Whole", STARMASK_WHOLE}, {"Light", STARMASK_LIGHT}, {"Color", STARMASK_COLOR}});
    // Stored as fractions: 50 in the preset gives 0.5.
    keys.number("Star Mask Fade", p.starMaskFade, 100.0f);
    keys.number("Star Mask Tension", p.starMaskTension, 100.0f);
    keys.number("Star Density", p.starDensity);
    keys.number("Star Place Jitter", p.starPlaceJitter);
    keys.number("Star Sizes", p.starSizes);
    keys.number("Star Angles", p.starAngles);
    keys.number("Star Values", p.starValues);
    keys.number("Sizes Jitter", p.sizesJitter);
    keys.number("Angles Jitter", p.anglesJitter);
    keys.number("Values Jitter", p.valuesJitter);
    keys.number("Color Jitter", p.colorJitter);
    // The three channels are read as integers (127.9 gives 127) and stored as floats, with no
    // clamp to a colour range.
    if (const json* v = keys.find("Star Color")) {
        const json& items = ArrayValue(*v, "Star Color");
        if (items.size() >= 3) {
            static const char* const kItemLogs[3] = {"loadPresetJSON 4", "loadPresetJSON 5", "loadPresetJSON 6"};
            for (size_t i = 0; i < 3; ++i) {
                Log(kItemLogs[i]);
                p.starColor[i] = static_cast<float>(IntValue(items[i], "Star Color"));
            }
        }
    }
    keys.number("Star Aberation", p.starAberration);
    // Sets the size on the given model and, when an editor is linked, on the editor too. The
    // atomic pointer is loaded once, so the pointer checked is the one used.
    if (const json* v = keys.find("Model Size")) {
        const std::string& size = StringValue(*v, "Model Size");
        model.setSize(size);
        if (EditorLink* editor = _EditorInstance.load()) editor->setCurSize(size);
    }
    // back_effect and useCurves ignore negative values, while NLayers takes any value.
    keys.integer("back_effect", p.backEffect, true);
    keys.number("back_saturation", p.backSaturation);
    keys.number("back_brightness", p.backBrightness);
    keys.integer("NLayers", p.nLayers, false);
    keys.number("fore_alpha", p.foreAlpha);
    keys.number("fore_sigma", p.foreSigma);
    keys.number("fore_saturation", p.foreSaturation);
    keys.number("fore_brightness", p.foreBrightness);
    keys.integer("useCurves", p.useCurves, true);
}

}  // namespace

ModelParams::ModelParams() : wasChanged_(true), sharpness_("Normal"), size_("Medium") {}

// Copies only sharpness, size and preset; maskBlur_ and wasChanged_ are kept. A self-copy returns
// early, since scoped_lock would otherwise lock the same mutex twice. Taking both mutexes together
// avoids deadlock when two threads copy in opposite directions.
void ModelParams::CopyFrom(const ModelParams& other) {
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    sharpness_ = other.sharpness_;
    size_ = other.size_;
    preset_ = other.preset_;
}

// Each getter returns a copy made under the lock, so the caller holds no reference into the model
// after it is released.
std::string ModelParams::maskBlur() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maskBlur_;
}

void ModelParams::setMaskBlur(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    maskBlur_ = value;
}

std::string ModelParams::sharpness() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sharpness_;
}

void ModelParams::setSharpness(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    sharpness_ = value;
}

std::string ModelParams::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

void ModelParams::setSize(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = value;
}

std::optional<std::string> ModelParams::preset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return preset_;
}

void ModelParams::setPreset(const std::optional<std::string>& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    preset_ = value;
}

// False without a preset name, before anything is reset. SetDefaultBackgroundParams runs first,
// and the JSON then overwrites only the keys it has.
bool ModelParams::loadPreset() {
    const std::optional<std::string> name = preset();
    if (!name) return false;
    LogF("loadPreset: %s", name->c_str());
    SetDefaultBackgroundParams();
    Log("will process json preset");
    return loadPresetJSON();
}

bool ModelParams::loadPresetJSON() {
    const std::optional<std::string> name = preset();
    if (!name) return false;
    LogF("loadPresetJSON: %s", name->c_str());
    // Looks up <name>.json in the bundle's Presets folder; false when it is not there.
    const std::optional<std::string> path = platform::Bundle::PathForResource(*name, "json", "Presets");
    LogF("path=%s", path ? path->c_str() : "(null)");
    if (!path) return false;
    const std::optional<std::string> text = ReadUtf8File(*path);
    if (!text) {
        Log("jsonString=nil");
        return false;
    }
    // Parsed with exceptions off, so bad text yields a discarded value instead of throwing.
    json root = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Only an object or an array is a document; a bare value is refused like bad text.
    if (root.is_discarded() || !(root.is_object() || root.is_array())) {
        Log("jsonObject=nil!!!");
        return false;
    }
    // Any std::exception from applying is logged and gives false; parameters already written are
    // not rolled back.
    try {
        ApplyPreset(root, *this);
    } catch (const std::exception& e) {
        WarnF("cannot read preset, exception: %s", e.what());
        return false;
    }
    return true;
}

// Reads <name>.eng3pst from the Presets folder through ReadFileParams. A missing path or a failed
// open logs "not found" and gives false.
bool ModelParams::loadPresetEng() {
    const std::optional<std::string> name = preset();
    if (!name) return false;
    LogF("loadPresetEng: %s", name->c_str());
    try {
        const std::optional<std::string> path = platform::Bundle::PathForResource(*name, "eng3pst", "Presets");
        std::FILE* file = path ? std::fopen(path->c_str(), "rb") : nullptr;
        if (!file) {
            LogF("%s not found", path ? path->c_str() : "(null)");
            return false;
        }
        Log("before ReadFileParams");
        ReadFileParams(file);
        Log("after ReadFileParams");
        std::fclose(file);
    } catch (const std::exception& e) {
        WarnF("cannot read preset, exception: %s", e.what());
        return false;
    }
    return true;
}

// Four independent models with default settings, each in shared ownership.
std::vector<std::shared_ptr<ModelParams>> ModelParams::CreateModel() {
    std::vector<std::shared_ptr<ModelParams>> models;
    for (int i = 0; i < 4; ++i) models.push_back(std::make_shared<ModelParams>());
    return models;
}

// Swaps through a default-built temporary, so only the fields CopyFrom moves are exchanged. Each
// CopyFrom locks its two models in turn, so the swap as a whole is not atomic.
void ModelParams::swapModels(ModelParams& model1, ModelParams& Model2) {
    ModelParams temporary;
    temporary.CopyFrom(model1);
    model1.CopyFrom(Model2);
    Model2.CopyFrom(temporary);
}

// Reads lines until end of file, passing each to ParseVersionLine. The trace lines print only when
// tracing is on.
void ReadFileParams(std::FILE* file) {
    char line[kParamLineBufferSize];
    while (ReadParamLine(file, line, sizeof line)) ParseVersionLine(line);
    if (!platform::TraceOn()) return;
    std::printf("not read str\n");
    std::printf("after while\n");
    std::printf("End readParams<<<\n");
    std::fflush(stdout);
}

// Stops at CR or LF, so CRLF leaves an empty line next. Tabs become spaces. It also ends after
// storing any byte at or below 13, or any byte from 0x80 up, since those are negative as signed
// char. Returns 0 at end of file even with bytes read, so a last line without a newline is
// dropped. For example, "Version 2\r\n" gives "Version 2" and then an empty line.
int ReadParamLine(std::FILE* file, char* buffer, size_t size) {
    if (size == 0) return 0;
    size_t length = 0;
    for (;;) {
        const int c = std::fgetc(file);
        if (c == EOF) {
            buffer[0] = '\0';
            return 0;
        }
        if (c == '\r' || c == '\n') break;
        const char byte = c == '\t' ? ' ' : static_cast<char>(c);
        const bool endsLine = c != '\t' && static_cast<signed char>(c) <= 13;
        // A line longer than the buffer is cut there; its other bytes are skipped.
        if (length + 1 < size) buffer[length++] = byte;
        if (endsLine) break;
    }
    while (length > 0 && buffer[length - 1] == ' ') --length;
    buffer[length] = '\0';
    return 1;
}

void ParseVersionLine(const char* line) {
    // Needs a leading 'V' and at least nine characters. One character after "Version" is skipped
    // as the separator, so "Version 2" and "Version:2" both give 2.
    if (line[0] != 'V' || std::strlen(line) < 9) return;
    const char* found = std::strstr(line, "Version");
    if (!found) return;
    const char* number = found + 7;
    if (*number != '\0') ++number;  // the separator after the word
    const int version = ParseNumberField(number);
    if (version == 1 || version == 2) _TextPresetVersion = version;
}

// Copies up to 64 leading characters from the digits and ",-.Ee", then reads them with strtol in
// base 10. For example, "2.5" gives 2, "-3,1" gives -3, and "+5" or text without a digit gives 0.
// The long result is clamped to int.
int ParseNumberField(const char* text) {
    while (*text == ' ') ++text;
    char copy[65];
    size_t n = 0;
    while (n < 64 && text[n] != '\0' &&
           ((text[n] >= '0' && text[n] <= '9') || std::strchr(",-.Ee", text[n]) != nullptr))
        copy[n] = text[n], ++n;
    copy[n] = '\0';
    const long value = std::strtol(copy, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
