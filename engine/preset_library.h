#pragma once
// The preset library as the screens offer it: the "No Effects" thumb, the thumbs of the Presets
// panel and the rows of the effect-type picker, each with its preset file, title key and picture.
// The strip, the pickers, the picture generator, the contact sheet and the benchmark read these.
#include <string>
#include <vector>

struct PresetEntry {
    const char* file;     // preset file in Presets/, without ".json"
    const char* title;    // title key of the thumb or picker row (localized for display)
    const char* picture;  // picture name in Presets/, without ".png"
};

// The "No Effects" thumb: renders "new_preset00" with the picture "NoEffect".
const PresetEntry& NoEffectsPreset();
// The 22 thumbs of the Presets panel, left to right.
const std::vector<PresetEntry>& PanelPresets();
// The 16 rows of the effect-type picker, row 0 first.
const std::vector<PresetEntry>& EffectTypeRows();
// The thumbs with preset pictures: "No Effects", then the Presets panel's.
std::vector<PresetEntry> ThumbPresets();
// Every preset file the screens name: "No Effects", the panel's, then the picker's.
std::vector<PresetEntry> AllPresets();
