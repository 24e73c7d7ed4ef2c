/*
 * Word access to DEMCR, the one register kept here: a write merges under its mask and then drops
 * the bits outside kDemcrWritable, while any other offset reads as 0 and is reported, for reads
 * and writes alike.
 */
#include "core/CoreDebug.h"

namespace vboard {

const RegisterTable& CoreDebug::registers() {
    static const RegisterTable table("CoreDebug", {{"DEMCR", coredebug::DEMCR, 0}});
    return table;
}

CoreDebug::CoreDebug(Diagnostics& diag) : Peripheral("CoreDebug", coredebug::kBase, coredebug::kSize), diag_(diag) {}

uint32_t CoreDebug::readWord(uint32_t offset) {
    if (offset == coredebug::DEMCR) return demcr_;
    registers().reportUnmodelled(diag_, offset, false);
    return 0;
}

void CoreDebug::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    if (offset == coredebug::DEMCR)
        demcr_ = merge(demcr_, value, mask) & coredebug::kDemcrWritable;
    else
        registers().reportUnmodelled(diag_, offset, true);
}

}  // namespace vboard
