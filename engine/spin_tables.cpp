// The spin blur's cosine and sine table, built once.
#include "engine/spin_tables.h"

namespace kernels {

const SpinTables& GetSpinTables() {
    static const SpinTables tables;
    return tables;
}

}  // namespace kernels
