// A recording stand-in of the platform for the host build of the application. It logs
// every pin write, SPI byte (with the A0 level it went out with), delay and GPIO set-up,
// and tracks the controller's page, column and display RAM from the byte stream. It
// defines every function and variable of the platform's API, and host memory for every
// register block, so that whatever the application uses of them links and runs here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main.h"

namespace fake {

struct Event {
    enum class Kind { PinWrite, Delay, SpiByte, GpioInit };
    Kind kind;
    uint16_t pins = 0;   // PinWrite, GpioInit
    bool level = false;  // PinWrite: set; SpiByte: the A0 level
    uint32_t value = 0;  // Delay: argument; SpiByte: the byte; GpioInit: mode
    uint32_t speed = 0;  // GpioInit
    bool operator==(const Event&) const = default;
};

std::string describe(const Event& e);

// Builders for expected lists.
inline Event pin(uint16_t pins, bool set) { return {Event::Kind::PinWrite, pins, set, 0, 0}; }
inline Event delay(uint32_t ms) { return {Event::Kind::Delay, 0, false, ms, 0}; }
inline Event byte(uint8_t b, bool a0) { return {Event::Kind::SpiByte, 0, a0, b, 0}; }

constexpr uint16_t RST = GPIO_PIN_3;
constexpr uint16_t A0 = GPIO_PIN_6;

struct SentByte {
    uint8_t value;
    bool a0;
    bool operator==(const SentByte&) const = default;
};

class Hal {
public:
    static Hal& get();
    // Forgets the log and puts the lines, registers and display state back to power-on.
    void reset();

    std::vector<Event> log;
    bool a0 = false;
    bool rst = false;
    unsigned mspInitCalls = 0;

    // Takes the events logged so far, leaving the log empty.
    std::vector<Event> take();
    std::vector<SentByte> bytes() const;

    // What the controller would hold: page and column registers and display RAM.
    uint8_t page = 0;
    uint8_t column = 0;
    std::array<std::array<uint8_t, 132>, 9> ram{};
    void decode(uint8_t b, bool isData);

    // Host memory standing in for the register block at a base address (RCC and the other
    // instances of the register map reach it), zero at first and after reset().
    void* block(uint32_t base);

private:
    // Peripherals take 1 KB of the address space each, the core's system control space 4 KB.
    struct alignas(8) Block {
        std::array<unsigned char, 0x1000> bytes{};
    };
    static_assert(sizeof(NVIC_Type) <= sizeof(Block) && sizeof(SCB_Type) <= sizeof(Block));
    std::map<uint32_t, std::unique_ptr<Block>> blocks_;
};

}  // namespace fake
