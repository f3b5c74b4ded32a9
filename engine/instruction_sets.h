#pragma once
// Which instruction sets this process may use, asked of the processor once for every kernel, and
// the switch that sends the kernels to their plain forms.
#include <atomic>

struct InstructionSets {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512dq = false;
    bool avx512vl = false;
    bool avx512vbmi = false;
};

// The sets this processor has (none where the build cannot ask, off x86-64).
const InstructionSets& UsableInstructionSets();

inline bool CanUseAvx2() { return UsableInstructionSets().avx2; }
inline bool CanUseAvx2Fma() { return UsableInstructionSets().avx2 && UsableInstructionSets().fma; }
inline bool CanUseAvx512F() { return UsableInstructionSets().avx512f; }
// AVX-512 F and BW.
inline bool CanUseAvx512Bw() { return UsableInstructionSets().avx512f && UsableInstructionSets().avx512bw; }
// AVX-512 F, BW and VBMI.
inline bool CanUseAvx512Vbmi() { return CanUseAvx512Bw() && UsableInstructionSets().avx512vbmi; }
// AVX-512 F, DQ, BW, VL and VBMI.
inline bool CanUseAvx512DqVlVbmi() {
    const InstructionSets& sets = UsableInstructionSets();
    return CanUseAvx512Vbmi() && sets.avx512dq && sets.avx512vl;
}

// The engine's kernels take their fast paths when this is set (the default); cleared, they run
// their plain forms, which give the same bytes and serve as the reference.
extern std::atomic<bool> _UseFastKernels;

// Around the functions built on GCC's AVX-512 intrinsics: their headers start many results from a
// deliberately undefined vector, which GCC 12 reports as uninitialised once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#define LUMETTO_AVX512_HEADER_WARNINGS_OFF                                                                          \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")                          \
        _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define LUMETTO_AVX512_HEADER_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define LUMETTO_AVX512_HEADER_WARNINGS_OFF
#define LUMETTO_AVX512_HEADER_WARNINGS_ON
#endif
