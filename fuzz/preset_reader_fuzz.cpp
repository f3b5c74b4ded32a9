// The two preset readers (JSON and the old text form) on arbitrary file contents.
#include "engine/effect_params.h"
#include "engine/model_params.h"
#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::WritePreset("fuzz.json", data, size);
    fuzzing::WritePreset("fuzz.eng3pst", data, size);
    SetDefaultEffectParams();
    ModelParams model;
    model.setPreset(std::string("fuzz"));
    model.loadPreset();
    model.loadPresetEng();
    return 0;
}
