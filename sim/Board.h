// The virtual board: an STM32F103C8T6 with the ST7565 module wired to port A as on the
// real board, all on one clock. Load the real image, run it, and read what every part
// of the board did.
#pragma once

#include <cstdint>
#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/Afio.h"
#include "chip/Dbgmcu.h"
#include "chip/FlashInterface.h"
#include "chip/Gpio.h"
#include "chip/Pwr.h"
#include "chip/Rcc.h"
#include "chip/Spi.h"
#include "chip/Usart.h"
#include "core/CallStack.h"
#include "core/Clock.h"
#include "core/Diagnostics.h"
#include "core/ElfImage.h"
#include "core/Machine.h"
#include "parts/Panel.h"
#include "parts/St7565.h"
#include "record/ItmLog.h"
#include "record/LinkRecorder.h"
#include "record/RecordBudget.h"
#include "record/SenderTap.h"
#include "record/UartLog.h"

namespace vboard {

// Faults the board can inject into a run.
struct BoardFaults {
    bool noOscIn = false;               // no clock signal on OSC_IN: HSE never ready
    bool pllNeverLocks = false;
    bool switchNeverConfirmed = false;  // SWS never shows the PLL
    uint64_t spiBsyStuckFrame = 0;      // 1-based SPI frame whose BSY sticks; 0 for none
    std::optional<Picos> nmiAt;
    std::optional<Picos> strayIrqAt;    // a device interrupt nothing enabled
    int strayIrq = 0;                   // its IRQ number (0: WWDG)
};

struct BoardSettings {
    bool fastForward = true;
    bool translation = true;  // hot code in flash translated into host code
    // The shadow call stack, for the sender of each link byte; off, a byte names only
    // the PC of its store.
    bool callStack = true;
    RccSettings rcc;
    St7565Settings display;
    PanelSettings panel;
    BoardFaults faults;
    // Levels the module sees on a line the MCU does not drive (pin not an output yet).
    bool undrivenRst = false;
    bool undrivenA0 = false;
    bool undrivenCs = true;  // chip select idles deselected
    // The baud rate the terminal on USART1, 2, 3 expects; 0: not checked.
    std::array<uint32_t, 3> uartBaud{115200, 115200, 115200};
};

// Why a run stopped.
enum class Stop {
    Idle,         // the core spins in place with nothing on the link
    TimeReached,  // the device-time limit
    Breakpoint,   // about to execute the symbol asked for
    Fault,        // a fault handler was entered and the core stopped there
    Lockup,       // a fault inside a fault handler
    Guard,        // the guard limit passed without any other stop
    Byte,         // the byte asked for (RunOptions::untilByte) is on the link
    Exit,         // the firmware ended the run (a semihosting exit)
    Halted,       // a halt request from outside (a debugger's, Ctrl-C)
};

const char* toString(Stop stop);

struct RunOptions {
    std::optional<Picos> until;         // stop at this device time
    std::optional<std::string> breakAt;  // stop before executing this symbol
    // An idle core with an injected fault still to come within the guard runs on to it.
    bool stopOnIdle = true;
    // With `until`: idling before it does not end the run; it goes on to `until` (a core
    // idle in a fault handler still stops it).
    bool runToUntil = false;
    Picos guard = 120 * kPicosPerSecond;
    // Stop right after the next byte has completed on the link: at the end of the
    // instruction under way when it completes, so that a stop is exactly one byte on.
    bool untilByte = false;
};

struct RunOutcome {
    Stop stop;
    Picos time;        // device time at the stop
    uint32_t pc;
    std::string what;  // one line for people: the fault and its cause, or the stop
};

class Board {
public:
    explicit Board(BoardSettings settings = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads an ELF image into flash and RAM and resets the board. Throws LoadError.
    void load(const std::filesystem::path& elf);
    // Power-on reset of every part; the link record starts afresh.
    void reset();

    RunOutcome run(const RunOptions& options = {});
    // What a run of the core that ended with `r` comes to for the board.
    RunOutcome outcome(const RunResult& r);
    // Runs the image's function `name` with up to four word arguments and returns r0;
    // interrupts go on being taken. Throws CallError when it does not return in `guard`.
    uint32_t call(const std::string& name, std::initializer_list<uint32_t> args = {},
                  Picos guard = 60 * kPicosPerSecond);
    // From the entry of a function (as a breakpoint at its symbol leaves the core), runs
    // until it returns to its caller.
    RunOutcome finish(Picos guard = 60 * kPicosPerSecond);

    // Parts.
    Clock& clock() { return clock_; }
    Diagnostics& diagnostics() { return diag_; }
    Machine& machine() { return *machine_; }
    Rcc& rcc() { return *rcc_; }
    FlashInterface& flash() { return *flash_; }
    Gpio& gpio(char name) { return *port(name); }
    Afio& afio() { return *afio_; }
    Spi& spi1() { return *spi1_; }
    Pwr& pwr() { return *pwr_; }
    Dbgmcu& dbgmcu() { return *dbgmcu_; }
    // USART1, 2, 3 (n = 1, 2, 3) and what went out on their TX pins, and came in on RX.
    Usart& usart(int n);
    const UartRecorder& uartRecord(int n) const;
    const UartRecorder& uartRxRecord(int n) const;
    // Characters arriving on USARTn's RX pin from now on; returns how many it took (see
    // Usart::receive).
    size_t uartReceive(int n, const std::vector<uint8_t>& bytes) { return usart(n).receive(bytes); }
    // What the ITM's stimulus ports sent, with device times.
    const ItmRecorder& itmRecord() const { return *itmRecord_; }
    St7565& display() { return *display_; }
    const Panel& panel() const { return *panel_; }
    LinkRecorder& link() { return *link_; }
    const LinkRecorder& link() const { return *link_; }
    UartRecorder& uartRecord(int n);
    ItmRecorder& itmRecord() { return *itmRecord_; }
    // The memory the records above take together, and its limit.
    RecordBudget& records() { return records_; }
    // Every change on the wires before this device time has reached the records: a frame
    // still on a wire (SPI1, a USART's TX) reaches them only when it ends.
    Picos recordedUntil() const;
    // The calls the core is in now (empty with BoardSettings::callStack off).
    const CallStack& callStack() const { return calls_; }
    // A byte's sender in words (see describeSender), "" when it has none.
    std::string senderText(uint32_t sender) const;
    // The function chain the core is in now, in the same words.
    std::string callsText() const;
    const BoardSettings& settings() const { return settings_; }

    // What the glass shows now.
    Bitmap screen() const { return panel_->image(); }

    // Memory and symbols of the loaded image.
    // Address of a symbol of the image (functions without the Thumb bit); throws LoadError.
    uint32_t symbol(const std::string& name) const;
    uint32_t read32(uint32_t address) { return machine_->read32(address); }
    uint8_t read8(uint32_t address) { return machine_->read8(address); }
    void write32(uint32_t address, uint32_t value) { machine_->write32(address, value); }
    uint32_t read32(const std::string& symbolName, uint32_t offset = 0) { return read32(symbol(symbolName) + offset); }
    uint32_t pc() const { return machine_->reg(Reg::PC); }
    // The symbol holding the PC, or "" when none does.
    std::string where() const;

    // Called on every link event after the display and the recorder have seen it.
    void setLinkObserver(LinkListener* observer) { observer_ = observer; }
    // Called with each frame that went out on a USART's TX pin, once it is complete.
    void setUartObserver(std::function<void(int n, const UartFrame&)> observer) { uartObserver_ = std::move(observer); }
    // Called with each packet the ITM takes, as it is written.
    void setItmObserver(std::function<void(const ItmPacket&)> observer) { itmObserver_ = std::move(observer); }

private:
    void wire();
    void scheduleAt(Picos t, std::function<void()> action);
    void updateLines(Cycles when);
    void sendLine(Line line, bool level, Cycles when);
    void sendByte(uint8_t value, Cycles start, Cycles end, uint32_t sckHz, bool cpol, bool cpha);
    bool driven(int pin, bool& level) const;
    void wireUsarts();
    // USARTn's TX pin where AFIO MAPR puts it.
    std::pair<Gpio*, int> txPin(int n) const;
    Gpio* port(char name) const;
    void uartFrameStarts(int n, const UartFrame& frame);
    void uartFrameEnds(int n, const UartFrame& frame);
    // The earliest injected fault not yet delivered.
    std::optional<Picos> nextInjection() const;

    BoardSettings settings_;
    Clock clock_;
    Diagnostics diag_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<FlashInterface> flash_;
    std::unique_ptr<Gpio> gpioa_, gpiob_, gpioc_, gpiod_;
    std::unique_ptr<Afio> afio_;
    std::unique_ptr<Spi> spi1_;
    std::unique_ptr<Pwr> pwr_;
    std::unique_ptr<Dbgmcu> dbgmcu_;
    std::array<std::unique_ptr<Usart>, 3> usarts_;
    std::array<std::unique_ptr<UartRecorder>, 3> uartRecords_, uartRxRecords_;
    struct UartCheck {
        bool onPin = false;        // the frame under way reaches the TX pin
        bool warnedPin = false;
        uint64_t warnedRate = 0;   // BRR and PCLK of the last baud warning
    };
    std::array<UartCheck, 3> uartChecks_{};
    std::function<void(int, const UartFrame&)> uartObserver_;
    std::unique_ptr<ItmRecorder> itmRecord_;
    std::function<void(const ItmPacket&)> itmObserver_;
    std::unique_ptr<St7565> display_;
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<LinkRecorder> link_;
    std::unique_ptr<SenderTap> spiTap_;  // on the bus in SPI1's place
    RecordBudget records_;
    CallStack calls_;
    bool stopAtByte_ = false;
    std::vector<Peripheral*> devices_;  // the STM32 peripherals, in bus order
    LinkListener* observer_ = nullptr;
    bool rst_, a0_, cs_;
    bool warnedUnrouted_ = false;
    std::optional<Picos> nmiDue_, irqDue_;  // injections scheduled and not yet delivered
};

}  // namespace vboard
