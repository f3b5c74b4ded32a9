/*
 * Keeps three preset tables as function-local constants, each built on first call, and hands out
 * references to them. ThumbPresets and AllPresets build new vectors from those tables in a fixed
 * order: the No Effects entry first, then the panel's 22, and for AllPresets the picker's 16 after
 * them. Every entry holds three string literals, so copying an entry copies only pointers.
 */
#include "engine/preset_library.h"

const PresetEntry& NoEffectsPreset() {
    // Built once on first call; the returned reference stays valid for the whole program.
    static const PresetEntry entry{"new_preset00", "No Effects", "NoEffect"};
    return entry;
}

const std::vector<PresetEntry>& PanelPresets() {
    static const std::vector<PresetEntry> list = {
        {"new_flat01", "Unfocused", "FlatBlur"},
        {"new_radial01", "Radial", "RadialBlur"},
        {"new_zoom01", "Rays", "Zoom"},
        {"new_straus01", "Ostrich", "Straus01"},
        {"new_zoomAbr01", "Zoom", "ZoomAmp"},
        {"new_iris01", "Smoothie", "Iris"},
        {"new_turb08", "Clouds", "Turbul08"},
        {"new_bokehSoft01", "Bokeh Soft", "BokehSoft"},
        {"new_bokehTrue01", "Bokeh True", "Bokeh"},
        {"new_pentaon01", "Pentagons", "Pentagon"},
        {"new_turb02", "Turbulence", "Turbul02"},
        {"new_turb04", "Smocked", "Turbul04"},
        {"new_rainbow01", "Rainbow", "Randbow"},
        {"new_motion03", "Motion", "Motion03"},
        {"new_100_100", "Full Colored", "new_100_100"},
        {"new_50_100", "Pale Back", "new_50_100"},
        {"new_0_100", "B&W Back", "new_0_100"},
        {"new_50_50", "Pale Both", "new_50_50"},
        {"new_0_50", "B&W & Pale", "new_0_50"},
        {"new_0_0", "B&W Both", "new_0_0"},
        {"new_white01", "White", "White"},
        {"new_black01", "Black", "Black"},
    };
    return list;
}

const std::vector<PresetEntry>& EffectTypeRows() {
    static const std::vector<PresetEntry> list = {
        {"preset00", "No effect", "NoEffect60"},    {"preset01", "Flat", "FlatBlur60"},
        {"preset02", "Radial", "RadialBlur60"},     {"preset07", "Iris", "Iris60"},
        {"preset06", "Random", "Random60"},         {"preset10", "Rainbow", "Randbow60"},
        {"preset_bokeh00", "Bokeh", "Bokeh60"},     {"preset_turb02", "Turbul", "Turbul0260"},
        {"preset_bokeh01", "Lights", "BokehAmp60"}, {"preset_bokeh02", "Soft", "BokehSoft60"},
        {"preset_bokeh03", "Round", "Round60"},     {"preset_bokeh04", "Pentas", "Pentagon60"},
        {"preset_bokeh06", "Hearts", "Heard60"},    {"preset_turb04", "Zoom", "Turbul0460"},
        {"preset_turb08", "Swirp", "Turbul0860"},   {"preset_turb13", "Gurgl", "Turbul1360"},
    };
    return list;
}

std::vector<PresetEntry> ThumbPresets() {
    // No Effects sits at index 0, so panel entry i lands at index i + 1, 23 entries in all.
    std::vector<PresetEntry> thumbs{NoEffectsPreset()};
    // Both calls return the same static vector, so begin and end belong to one container.
    thumbs.insert(thumbs.end(), PanelPresets().begin(), PanelPresets().end());
    return thumbs;
}

std::vector<PresetEntry> AllPresets() {
    std::vector<PresetEntry> all = ThumbPresets();
    // The picker's rows follow, giving 23 + 16 = 39 entries.
    all.insert(all.end(), EffectTypeRows().begin(), EffectTypeRows().end());
    return all;
}
