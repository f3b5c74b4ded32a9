#pragma once
// One render request of the editing screen (preset, model size, sharpness, changed flag) and
// the readers of the preset files that fill the effect parameters.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Version found by the old text preset reader (1 or 2).
extern int32_t _TextPresetVersion;

// The screens set a model on the main thread while a render reads it and writes back the
// changed flag and a preset's size on its queue: the flag is atomic, the texts are read and
// written under a lock and handed out as copies.
class ModelParams {
public:
    // Sharpness "Normal", size "Medium", no preset, changed.
    ModelParams();

    // Copies sharpness, size and preset; not wasChanged, not maskBlur.
    void CopyFrom(const ModelParams& other);

    // Resets the background fields and reads the preset file; false without a preset or on failure.
    bool loadPreset();
    // The old plain-text preset reader (reads the version line only).
    bool loadPresetEng();
    // Reads "Presets/<preset>.json" of the bundle into the effect parameters.
    bool loadPresetJSON();

    std::string maskBlur() const;
    void setMaskBlur(const std::string& value);
    // "Sharp", "Normal" or "Smooth".
    std::string sharpness() const;
    void setSharpness(const std::string& value);
    // "Small", "Medium", "Large" or "Giant".
    std::string size() const;
    void setSize(const std::string& value);
    // File name of the preset without folder and extension; nullopt means no preset.
    std::optional<std::string> preset() const;
    void setPreset(const std::optional<std::string>& value);
    // Set when the preset must be reloaded and the background rendered again.
    bool wasChanged() const { return wasChanged_.load(); }
    void setWasChanged(bool value) { wasChanged_.store(value); }

    // The editing screen's four model slots.
    static std::vector<std::shared_ptr<ModelParams>> CreateModel();
    // Swaps sharpness, size and preset; each model keeps its wasChanged and maskBlur.
    static void swapModels(ModelParams& model1, ModelParams& Model2);

private:
    std::atomic<bool> wasChanged_{true};
    mutable std::mutex mutex_;  // guards the texts below
    std::string maskBlur_;
    std::string sharpness_;
    std::string size_;
    std::optional<std::string> preset_;
};

// The old text reader's pieces, for the file opened by loadPresetEng.
constexpr size_t kParamLineBufferSize = 1024;
// Reads every line of the file and looks for the version line.
void ReadFileParams(std::FILE* file);
// Reads one line into buffer (size bytes, always terminated; a longer line is cut and the
// rest of it skipped). Returns 1 for a line, 0 at the end of the file.
int ReadParamLine(std::FILE* file, char* buffer, size_t size);
// Stores the version of a line like "Version 2" in _TextPresetVersion.
void ParseVersionLine(const char* line);
// The integer value of the leading number of text.
int ParseNumberField(const char* text);
