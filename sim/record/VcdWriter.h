// The link record as a Value Change Dump (IEEE 1364) for GTKWave or PulseView:
// 1-bit wires RST, A0, CS, SCK and MOSI and the 8-bit vector "byte", in one scope
// "link", timescale 1 ps.
//
// SCK and MOSI are rebuilt from each frame: eight bits MSB first filling eight SCK
// periods from the frame's start (its `end` is the end of the eighth), period from the
// frame's rate, idle level from CPOL. Each bit goes on MOSI at the start of its period
// and is sampled in its middle: with CPHA 0 the leading SCK edge falls mid-period, with
// CPHA 1 it opens the period and the trailing edge falls mid-period. MOSI keeps the last
// bit after a frame; "byte" takes the frame's value at its start, written again even
// when it repeats, so back-to-back equal bytes stay apart.
// Initial values: the recorder's initial line levels, SCK at the first frame's idle
// level, MOSI 0, byte x.
//
// With USART traces, a second scope "uart" holds one wire per port, USARTn_TX, idle
// high, rebuilt from its frames: the start bit low, the data and parity bits LSB first,
// the stop bits high, each BRR bus clock cycles long; a break low for 10 (11) bits.
#pragma once

#include <ostream>
#include <vector>

#include "record/LinkRecorder.h"
#include "record/UartLog.h"

namespace vboard {

void writeVcd(const LinkRecorder& record, std::ostream& out);
void writeVcd(const LinkRecorder& record, const std::vector<const UartRecorder*>& uarts, std::ostream& out);

}  // namespace vboard
