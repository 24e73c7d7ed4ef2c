// The board's peripherals as a CMSIS-SVD file, for the register views of IDEs (VS Code's
// Cortex-Debug, Eclipse's embedded debugger): every model on the bus with its base
// address, window, and the registers of its own table with their offsets, access and
// reset values. The tables name whole registers; the file has no bit fields.
#pragma once

#include <ostream>
#include <vector>

#include "core/Peripheral.h"

namespace vboard::debug {

// Models without a register table are left out.
void writeSvd(const std::vector<Peripheral*>& peripherals, std::ostream& out);

}  // namespace vboard::debug
