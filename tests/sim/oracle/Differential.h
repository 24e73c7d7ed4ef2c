// One case of an encoding class on the board's core and on the oracle: the same RAM,
// registers and flags, one step each (an IT prefix and its instruction, or a short
// sequence, as one), then registers, flags, system registers and writes compared. A
// fault must be the same fault on both.
#pragma once

#include <memory>
#include <string>

#include "BoardTap.h"
#include "Encodings.h"
#include "UnicornCore.h"
#include "core/Machine.h"

namespace vboard::oracle {

struct CaseResult {
    enum Kind : uint8_t {
        Agree,        // the same registers, flags and writes
        BothFaulted,  // the same fault on both
        SpLowBits,    // only SP[1:0] differs after writing a value with them set: UNPREDICTABLE
        Differ,
    } kind = Agree;
    std::string what;  // for Differ: the first difference, board against oracle
};

class Differential {
public:
    Differential();
    ~Differential();
    bool available() const { return tap_ != nullptr; }
    CaseResult run(const Case& c);
    // The case on the oracle alone (for checking the generators without a board core).
    StepResult runOracle(const Case& c);

private:
    void prepare(const Case& c);

    Clock clock_{72000000U};
    Diagnostics diag_{clock_};
    Machine m_{clock_, diag_};
    UnicornCore oracle_;
    std::unique_ptr<BoardTap> tap_;
    Rng fill_{0x5EED0001U};
    unsigned sinceFill_ = ~0U;
};

// The case's input for a report: its code and registers.
std::string describeInput(const Case& c);

}  // namespace vboard::oracle
