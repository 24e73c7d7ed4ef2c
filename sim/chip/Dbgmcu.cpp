/*
 * Answers reads of the device identity with a constant and keeps CR as firmware writes it.
 */
#include "chip/Dbgmcu.h"

namespace vboard {

using namespace dbgmcu;

const RegisterTable& Dbgmcu::registers() {
    static const RegisterTable table("DBGMCU", {{"IDCODE", IDCODE, kIdcode, Access::ReadOnly}, {"CR", CR, 0}});
    return table;
}

Dbgmcu::Dbgmcu(Diagnostics& diag) : Peripheral("DBGMCU", kBase, kSize), diag_(diag) {}

uint32_t Dbgmcu::readWord(uint32_t offset) {
    switch (offset) {
        case IDCODE: return kIdcode;
        case CR: return cr_;
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Dbgmcu::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
        case IDCODE: break;  // read-only
        // Masked after the merge, so a partial write keeps CR's other bytes, while bits 3, 4 and
        // 17 upwards stay 0.
        case CR: cr_ = merge(cr_, value, mask) & kCrWritable; break;
        default: registers().reportUnmodelled(diag_, offset, true); break;
    }
}

}  // namespace vboard
