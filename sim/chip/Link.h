// What crosses the wires between the microcontroller and the display module.
#pragma once

#include <cstdint>

#include "core/Clock.h"

namespace vboard {

enum class Line : uint8_t { RST, A0, CS, SCK, MOSI };

// Something on the far side of the wires: the display module, the recorder.
class LinkListener {
public:
    virtual ~LinkListener() = default;
    // A control line (RST, A0, CS) took a new level at `when`.
    virtual void lineChanged(Line line, bool level, Cycles when) = 0;
    // One SPI frame shifted out, MSB first, reported once it is complete: it began at
    // `start` (BSY set; the first SCK edge half a period later in mode 0) and lasted eight
    // SCK periods to `end`. `sckHz` is the serial clock rate; `cpol`/`cpha` the SPI mode.
    virtual void byteSent(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha) = 0;
};

}  // namespace vboard
