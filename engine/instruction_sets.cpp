// The processor's instruction sets, asked once; the switch to the plain forms.
#include "engine/instruction_sets.h"

// Atomic, so it can be set and read on different threads without a data race.
std::atomic<bool> _UseFastKernels{true};

namespace {

// All flags stay false unless the build is GCC-compatible on x86-64, so every CanUse check reports
// false elsewhere.
InstructionSets AskProcessor() {
    InstructionSets sets;
#if defined(__x86_64__) && defined(__GNUC__)
    // Required before __builtin_cpu_supports when it may run early, such as from static
    // initialisers.
    __builtin_cpu_init();
    sets.avx2 = __builtin_cpu_supports("avx2");
    sets.fma = __builtin_cpu_supports("fma");
    sets.avx512f = __builtin_cpu_supports("avx512f");
    sets.avx512bw = __builtin_cpu_supports("avx512bw");
    sets.avx512dq = __builtin_cpu_supports("avx512dq");
    sets.avx512vl = __builtin_cpu_supports("avx512vl");
    sets.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
#endif
    return sets;
}

}  // namespace

const InstructionSets& UsableInstructionSets() {
    // A function-local static: the processor is asked once, on the first call, with initialisation
    // safe across threads.
    static const InstructionSets sets = AskProcessor();
    return sets;
}
