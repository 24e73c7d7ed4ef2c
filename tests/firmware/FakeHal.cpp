/*
 * Takes the application's HAL calls on the host and records them in one shared Hal object: a log
 * of events, the levels of two pins and a picture of the display's memory. The level of A0 at a
 * transfer marks its bytes as commands or data, both in the log and for decode, so the pin must be
 * written before the bytes are sent. State lasts from test to test until reset is called.
 */
#include "FakeHal.h"

#include <cstdio>

namespace fake {

Hal& Hal::get() {
    static Hal hal;
    return hal;
}

// Register blocks are zeroed in place, not removed, so pointers already handed out stay valid. The
// cleared hspi1 is back in the HAL's reset state, so the next HAL_SPI_Init calls HAL_SPI_MspInit
// again.
void Hal::reset() {
    log.clear();
    a0 = rst = false;
    mspInitCalls = 0;
    page = column = 0;
    for (auto& p : ram) p.fill(0xA5);  // not zero, so a clear is seen
    for (auto& [base, b] : blocks_) b->bytes.fill(0);
    hspi1 = {};
    aTxBuffer[0] = 0;
    uwTick = 0;
    // One past the highest valid priority, so it reads as not yet set: with 4 bits, 16 where 0 to
    // 15 are valid.
    uwTickPrio = 1U << NVIC_PRIO_BITS;
    uwTickFreq = HAL_TICK_FREQ_DEFAULT;
}

// Creates the block on first request. Later requests for the same base get the same memory, which
// does not move when other blocks are added.
void* Hal::block(uint32_t base) {
    auto& b = blocks_[base];
    if (!b) b = std::make_unique<Block>();
    return b->bytes.data();
}

// Empties the log, so the next call returns only newer events; bytes() leaves it as it is.
std::vector<Event> Hal::take() {
    std::vector<Event> out;
    out.swap(log);
    return out;
}

std::vector<SentByte> Hal::bytes() const {
    std::vector<SentByte> out;
    for (const auto& e : log)
        if (e.kind == Event::Kind::SpiByte) out.push_back({static_cast<uint8_t>(e.value), e.level});
    return out;
}

// A column is set in two halves, each keeping the other: 0x12 then 0x04 gives 0x24, column 36.
// Commands outside these three ranges change nothing here.
void Hal::decode(uint8_t b, bool isData) {
    if (isData) {
        if (page < ram.size() && column < ram[page].size()) ram[page][column] = b;
        // The column stops at 131 and does not wrap, so further data overwrites that column.
        if (column < 131) column++;
        return;
    }
    if ((b & 0xF0) == 0xB0)
        page = b & 0x0F;
    else if ((b & 0xF0) == 0x10)
        column = static_cast<uint8_t>((column & 0x0F) | ((b & 0x0F) << 4));
    else if ((b & 0xF0) == 0x00)
        column = static_cast<uint8_t>((column & 0xF0) | (b & 0x0F));
}

std::string describe(const Event& e) {
    char buf[96];
    switch (e.kind) {
        case Event::Kind::PinWrite:
            std::snprintf(buf, sizeof buf, "pins 0x%04X %s", e.pins, e.level ? "set" : "reset");
            break;
        case Event::Kind::Delay:
            std::snprintf(buf, sizeof buf, "delay %u", e.value);
            break;
        case Event::Kind::SpiByte:
            std::snprintf(buf, sizeof buf, "byte 0x%02X A0 %s", e.value, e.level ? "high" : "low");
            break;
        case Event::Kind::GpioInit:
            std::snprintf(buf, sizeof buf, "gpio init pins 0x%04X mode %u speed %u", e.pins, e.value, e.speed);
            break;
    }
    return buf;
}

}  // namespace fake

using fake::Event;
using fake::Hal;

extern "C" {

void* platform_host_peripheral(uint32_t base) { return Hal::get().block(base); }

volatile uint32_t uwTick;
uint32_t uwTickPrio = 1U << NVIC_PRIO_BITS;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state) {
    Hal& h = Hal::get();
    if (port == GPIOA) {
        if (pins & fake::A0) h.a0 = state == GPIO_PIN_SET;
        if (pins & fake::RST) h.rst = state == GPIO_PIN_SET;
    }
    // Writes to any port are logged, without the port; only those to GPIOA move A0 and RST.
    h.log.push_back(fake::pin(pins, state == GPIO_PIN_SET));
}

void HAL_GPIO_Init(GPIO_TypeDef*, GPIO_InitTypeDef* init) {
    Hal::get().log.push_back({Event::Kind::GpioInit, static_cast<uint16_t>(init->Pin), false, init->Mode, init->Speed});
}

// Weak as on the chip, so that the application may replace them. The tick stands still
// but for delays, which pass at once.
[[gnu::weak]] void HAL_Delay(uint32_t ms) {
    Hal::get().log.push_back(fake::delay(ms));
    uwTick = uwTick + ms;
}
[[gnu::weak]] HAL_StatusTypeDef HAL_InitTick(uint32_t priority) {
    uwTickPrio = priority;
    return HAL_OK;
}
[[gnu::weak]] void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }
[[gnu::weak]] uint32_t HAL_GetTick(void) { return uwTick; }

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    // Only a handle in the reset state gets its MspInit, so a repeated init is not counted twice.
    if (hspi->State == HAL_SPI_STATE_RESET) {
        Hal::get().mspInitCalls++;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef*, const uint8_t* data, uint16_t size, uint32_t) {
    Hal& h = Hal::get();
    for (uint16_t i = 0; i < size; i++) {
        h.log.push_back(fake::byte(data[i], h.a0));
        h.decode(data[i], h.a0);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_Init(void) { return HAL_OK; }
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef*, uint32_t) { return HAL_OK; }

}  // extern "C"
