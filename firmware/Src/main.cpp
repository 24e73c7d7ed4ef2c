// The application: the ST7565 display driver over SPI1, text in the 6 x 8 font, the
// framebuffer graphics, the clock configuration and the start-up sequence with its demo.
#include "main.h"

#include <cstring>

SPI_HandleTypeDef hspi1;
uint8_t aTxBuffer[1];

namespace {

// Wiring on port A.
constexpr uint16_t LCD_RST_Pin = GPIO_PIN_3;
constexpr uint16_t LCD_A0_Pin = GPIO_PIN_6;
GPIO_TypeDef* const LCD_GPIO_Port = GPIOA;

constexpr uint32_t SPI_TIMEOUT_MS = 5000;

// Controller commands.
constexpr uint8_t CMD_BIAS_1_9 = 0xA2;
constexpr uint8_t CMD_ADC_REVERSE = 0xA1;
constexpr uint8_t CMD_COM_NORMAL = 0xC0;
constexpr uint8_t CMD_START_LINE_0 = 0x40;
// Power control is 0x28 plus the circuits to switch on.
constexpr uint8_t CMD_POWER_CONTROL = 0x28;
constexpr uint8_t CMD_POWER_CONTROL_MASK = 0xF8;
constexpr uint8_t CMD_POWER_BOOSTER = 0x2C;
constexpr uint8_t CMD_POWER_ALL = 0x2F;
constexpr uint8_t CMD_DISPLAY_ON = 0xAF;
constexpr uint8_t CMD_ALL_POINTS_OFF = 0xA4;
constexpr uint8_t CMD_PAGE = 0xB0;
constexpr uint8_t CMD_COLUMN_HIGH = 0x10;
constexpr uint8_t CMD_COLUMN_LOW = 0x00;

constexpr uint8_t LCD_PAGES = 8;
constexpr uint8_t LCD_RAM_COLUMNS = 132;

constexpr uint8_t FONT_FIRST = 0x20;
constexpr uint8_t FONT_LAST = 0x7E;
constexpr uint8_t FONT_WIDTH = 6;
// Codes without a glyph still take one cell, drawn as a question mark.
constexpr uint8_t FONT_SUBSTITUTE = '?';

constexpr unsigned IMAGE_WIDTH = 128;
constexpr unsigned IMAGE_HEIGHT = 64;

// The demo screen, one text per page from the top, each from column 0: the texts back to
// back, each ending in its NUL.
constexpr char DEMO_TEXTS[] =
    "ST7565 Display\0"
    "SPI interface\0"
    "STM32F103C8T6\0"
    "CUBE MX\0"
    "HAL SPI1";

constexpr uint8_t countTexts(const char* text, unsigned size) {
    uint8_t n = 0;
    for (unsigned i = 0; i < size; i++) n += text[i] == '\0';
    return n;
}
constexpr uint8_t DEMO_LINES = countTexts(DEMO_TEXTS, sizeof DEMO_TEXTS);
static_assert(DEMO_LINES <= LCD_PAGES, "one text per page: the glass has eight");

// Functions of their own in the image, so a debugger can stop at each set-up step.
[[gnu::noinline]] void MX_GPIO_Init(void);
[[gnu::noinline]] void MX_SPI1_Init(void);

}  // namespace

const uint8_t font6x8[95][6] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0x20 space
    {0x00, 0x00, 0x00, 0x2F, 0x00, 0x00},  // 0x21 exclamation mark
    {0x00, 0x00, 0x07, 0x00, 0x07, 0x00},  // 0x22 quotation mark
    {0x00, 0x14, 0x7F, 0x14, 0x7F, 0x14},  // 0x23 number sign
    {0x00, 0x24, 0x2A, 0x7F, 0x2A, 0x12},  // 0x24 dollar sign
    {0x00, 0x62, 0x64, 0x08, 0x13, 0x23},  // 0x25 percent sign
    {0x00, 0x36, 0x49, 0x55, 0x22, 0x50},  // 0x26 ampersand
    {0x00, 0x00, 0x05, 0x03, 0x00, 0x00},  // 0x27 apostrophe
    {0x00, 0x00, 0x1C, 0x22, 0x41, 0x00},  // 0x28 left parenthesis
    {0x00, 0x00, 0x41, 0x22, 0x1C, 0x00},  // 0x29 right parenthesis
    {0x00, 0x14, 0x08, 0x3E, 0x08, 0x14},  // 0x2A asterisk
    {0x00, 0x08, 0x08, 0x3E, 0x08, 0x08},  // 0x2B plus sign
    {0x00, 0x00, 0x00, 0x50, 0x30, 0x00},  // 0x2C comma
    {0x00, 0x08, 0x08, 0x08, 0x08, 0x08},  // 0x2D hyphen-minus
    {0x00, 0x00, 0x60, 0x60, 0x00, 0x00},  // 0x2E full stop
    {0x00, 0x20, 0x10, 0x08, 0x04, 0x02},  // 0x2F solidus
    {0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E},  // 0x30 digit 0
    {0x00, 0x00, 0x42, 0x7F, 0x40, 0x00},  // 0x31 digit 1
    {0x00, 0x42, 0x61, 0x51, 0x49, 0x46},  // 0x32 digit 2
    {0x00, 0x21, 0x41, 0x45, 0x4B, 0x31},  // 0x33 digit 3
    {0x00, 0x18, 0x14, 0x12, 0x7F, 0x10},  // 0x34 digit 4
    {0x00, 0x27, 0x45, 0x45, 0x45, 0x39},  // 0x35 digit 5
    {0x00, 0x3C, 0x4A, 0x49, 0x49, 0x30},  // 0x36 digit 6
    {0x00, 0x01, 0x71, 0x09, 0x05, 0x03},  // 0x37 digit 7
    {0x00, 0x36, 0x49, 0x49, 0x49, 0x36},  // 0x38 digit 8
    {0x00, 0x06, 0x49, 0x49, 0x29, 0x1E},  // 0x39 digit 9
    {0x00, 0x00, 0x36, 0x36, 0x00, 0x00},  // 0x3A colon
    {0x00, 0x00, 0x56, 0x36, 0x00, 0x00},  // 0x3B semicolon
    {0x00, 0x08, 0x14, 0x22, 0x41, 0x00},  // 0x3C less-than sign
    {0x00, 0x14, 0x14, 0x14, 0x14, 0x14},  // 0x3D equals sign
    {0x00, 0x00, 0x41, 0x22, 0x14, 0x08},  // 0x3E greater-than sign
    {0x00, 0x02, 0x01, 0x51, 0x09, 0x06},  // 0x3F question mark
    {0x00, 0x32, 0x49, 0x59, 0x51, 0x3E},  // 0x40 commercial at
    {0x00, 0x7C, 0x12, 0x11, 0x12, 0x7C},  // 0x41 capital A
    {0x00, 0x7F, 0x49, 0x49, 0x49, 0x36},  // 0x42 capital B
    {0x00, 0x3E, 0x41, 0x41, 0x41, 0x22},  // 0x43 capital C
    {0x00, 0x7F, 0x41, 0x41, 0x22, 0x1C},  // 0x44 capital D
    {0x00, 0x7F, 0x49, 0x49, 0x49, 0x41},  // 0x45 capital E
    {0x00, 0x7F, 0x09, 0x09, 0x09, 0x01},  // 0x46 capital F
    {0x00, 0x3E, 0x41, 0x49, 0x49, 0x7A},  // 0x47 capital G
    {0x00, 0x7F, 0x08, 0x08, 0x08, 0x7F},  // 0x48 capital H
    {0x00, 0x00, 0x41, 0x7F, 0x41, 0x00},  // 0x49 capital I
    {0x00, 0x20, 0x40, 0x41, 0x3F, 0x01},  // 0x4A capital J
    {0x00, 0x7F, 0x08, 0x14, 0x22, 0x41},  // 0x4B capital K
    {0x00, 0x7F, 0x40, 0x40, 0x40, 0x40},  // 0x4C capital L
    {0x00, 0x7F, 0x02, 0x0C, 0x02, 0x7F},  // 0x4D capital M
    {0x00, 0x7F, 0x04, 0x08, 0x10, 0x7F},  // 0x4E capital N
    {0x00, 0x3E, 0x41, 0x41, 0x41, 0x3E},  // 0x4F capital O
    {0x00, 0x7F, 0x09, 0x09, 0x09, 0x06},  // 0x50 capital P
    {0x00, 0x3E, 0x41, 0x51, 0x21, 0x5E},  // 0x51 capital Q
    {0x00, 0x7F, 0x09, 0x19, 0x29, 0x46},  // 0x52 capital R
    {0x00, 0x46, 0x49, 0x49, 0x49, 0x31},  // 0x53 capital S
    {0x00, 0x01, 0x01, 0x7F, 0x01, 0x01},  // 0x54 capital T
    {0x00, 0x3F, 0x40, 0x40, 0x40, 0x3F},  // 0x55 capital U
    {0x00, 0x1F, 0x20, 0x40, 0x20, 0x1F},  // 0x56 capital V
    {0x00, 0x3F, 0x40, 0x38, 0x40, 0x3F},  // 0x57 capital W
    {0x00, 0x63, 0x14, 0x08, 0x14, 0x63},  // 0x58 capital X
    {0x00, 0x07, 0x08, 0x70, 0x08, 0x07},  // 0x59 capital Y
    {0x00, 0x61, 0x51, 0x49, 0x45, 0x43},  // 0x5A capital Z
    {0x00, 0x00, 0x7F, 0x41, 0x41, 0x00},  // 0x5B left square bracket
    {0x00, 0x04, 0x08, 0x10, 0x20, 0x40},  // 0x5C reverse solidus
    {0x00, 0x00, 0x41, 0x41, 0x7F, 0x00},  // 0x5D right square bracket
    {0x00, 0x04, 0x02, 0x01, 0x02, 0x04},  // 0x5E circumflex accent
    {0x00, 0x40, 0x40, 0x40, 0x40, 0x40},  // 0x5F low line
    {0x00, 0x00, 0x01, 0x02, 0x04, 0x00},  // 0x60 grave accent
    {0x00, 0x20, 0x54, 0x54, 0x54, 0x78},  // 0x61 small a
    {0x00, 0x7F, 0x48, 0x44, 0x44, 0x38},  // 0x62 small b
    {0x00, 0x38, 0x44, 0x44, 0x44, 0x20},  // 0x63 small c
    {0x00, 0x38, 0x44, 0x44, 0x48, 0x7F},  // 0x64 small d
    {0x00, 0x38, 0x54, 0x54, 0x54, 0x18},  // 0x65 small e
    {0x00, 0x08, 0x7E, 0x09, 0x01, 0x02},  // 0x66 small f
    {0x00, 0x18, 0xA4, 0xA4, 0xA4, 0x7C},  // 0x67 small g
    {0x00, 0x7F, 0x08, 0x04, 0x04, 0x78},  // 0x68 small h
    {0x00, 0x00, 0x44, 0x7D, 0x40, 0x00},  // 0x69 small i
    {0x00, 0x40, 0x80, 0x84, 0x7D, 0x00},  // 0x6A small j
    {0x00, 0x7F, 0x10, 0x28, 0x44, 0x00},  // 0x6B small k
    {0x00, 0x00, 0x41, 0x7F, 0x40, 0x00},  // 0x6C small l
    {0x00, 0x7C, 0x04, 0x18, 0x04, 0x78},  // 0x6D small m
    {0x00, 0x7C, 0x08, 0x04, 0x04, 0x78},  // 0x6E small n
    {0x00, 0x38, 0x44, 0x44, 0x44, 0x38},  // 0x6F small o
    {0x00, 0xFC, 0x24, 0x24, 0x24, 0x18},  // 0x70 small p
    {0x00, 0x18, 0x24, 0x24, 0x18, 0xFC},  // 0x71 small q
    {0x00, 0x7C, 0x08, 0x04, 0x04, 0x08},  // 0x72 small r
    {0x00, 0x48, 0x54, 0x54, 0x54, 0x20},  // 0x73 small s
    {0x00, 0x04, 0x3F, 0x44, 0x40, 0x20},  // 0x74 small t
    {0x00, 0x3C, 0x40, 0x40, 0x20, 0x7C},  // 0x75 small u
    {0x00, 0x1C, 0x20, 0x40, 0x20, 0x1C},  // 0x76 small v
    {0x00, 0x3C, 0x40, 0x30, 0x40, 0x3C},  // 0x77 small w
    {0x00, 0x44, 0x28, 0x10, 0x28, 0x44},  // 0x78 small x
    {0x00, 0x1C, 0xA0, 0xA0, 0xA0, 0x7C},  // 0x79 small y
    {0x00, 0x44, 0x64, 0x54, 0x4C, 0x44},  // 0x7A small z
    {0x00, 0x08, 0x36, 0x41, 0x41, 0x00},  // 0x7B left curly bracket
    {0x00, 0x00, 0x00, 0x7F, 0x00, 0x00},  // 0x7C vertical line
    {0x00, 0x41, 0x41, 0x36, 0x08, 0x00},  // 0x7D right curly bracket
    {0x00, 0x02, 0x04, 0x02, 0x01, 0x02},  // 0x7E tilde
};

// ---- Display link ------------------------------------------------------------------------

namespace {
// Both lines are on one port, so each write is a jump with the port filled in.
[[gnu::noinline]] void setLine(uint16_t pin, GPIO_PinState state) { HAL_GPIO_WritePin(LCD_GPIO_Port, pin, state); }
}  // namespace

void lcd_reset(void) {
    setLine(LCD_RST_Pin, GPIO_PIN_RESET);
    HAL_Delay(1);
    setLine(LCD_RST_Pin, GPIO_PIN_SET);
}

void lcd_dc(uint8_t date) {
    setLine(LCD_A0_Pin, date != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET);
    HAL_Delay(1);
}

// Leaves A0 as it is: the initialisation sequence and lcdCol rely on the level before.
void doSPI(uint8_t d) {
    aTxBuffer[0] = d;
    (void)HAL_SPI_Transmit(&hspi1, aTxBuffer, 1, SPI_TIMEOUT_MS);
    HAL_Delay(1);
}

namespace {
// One framing for both kinds of byte, so that each writer is a jump.
[[gnu::noinline]] void sendFramed(uint8_t date, uint8_t d) {
    lcd_dc(date);
    doSPI(d);
}
}  // namespace

void sendCmd(unsigned char cmd) { sendFramed(0, cmd); }

void sendData(unsigned char data) { sendFramed(1, data); }

// ---- Controller commands -----------------------------------------------------------------

// Each page from column 0: page, column high nibble 0, column low nibble 0, then the data.
void lcdClr(void) {
    for (uint8_t p = 0; p < LCD_PAGES; p++) {
        gotoXy(p, 0);
        for (unsigned c = 0; c < LCD_RAM_COLUMNS; c++) sendData(0x00);
    }
}

void gotoXy(unsigned char x, unsigned char y) {
    sendCmd(CMD_PAGE | (x & 0x0F));
    sendCmd(CMD_COLUMN_HIGH | (y >> 4));
    sendCmd(CMD_COLUMN_LOW | (y & 0x0F));
}

void goHome(void) {
    sendCmd(CMD_PAGE);
    sendCmd(CMD_COLUMN_HIGH);
    sendCmd(CMD_COLUMN_LOW);
}

void lcdRow(unsigned char r) { sendCmd(CMD_PAGE | (r & 0x0F)); }

// The lower nibble goes out with A0 still low from the command before it.
void lcdCol(unsigned char c) {
    sendCmd(CMD_COLUMN_HIGH | (c >> 4));
    doSPI(CMD_COLUMN_LOW | (c & 0x0F));
}

// ---- Text output -------------------------------------------------------------------------

void printc(uint8_t r) {
    // One unsigned comparison finds the codes on either side of the table.
    unsigned index = r - FONT_FIRST;
    if (index > FONT_LAST - FONT_FIRST) index = FONT_SUBSTITUTE - FONT_FIRST;
    const uint8_t* glyph = font6x8[index];
    for (uint8_t k = 0; k < FONT_WIDTH; k++) sendData(glyph[k]);
}

void prints(const char* s) {
    for (; *s != '\0'; s++) printc(static_cast<uint8_t>(*s));
}

// ---- Framebuffer graphics ----------------------------------------------------------------
// Pixels outside the 128 x 64 image are dropped, so no call writes outside the buffer
// and no rectangle loop runs past the image, whatever the arguments.

void setpixel(uint8_t* buff, uint8_t x, uint8_t y) {
    if (x >= IMAGE_WIDTH || y >= IMAGE_HEIGHT) return;
    buff[x + IMAGE_WIDTH * (y >> 3)] |= static_cast<uint8_t>(1U << (y & 7));
}

void clearpixel(uint8_t* buff, uint8_t x, uint8_t y) {
    if (x >= IMAGE_WIDTH || y >= IMAGE_HEIGHT) return;
    buff[x + IMAGE_WIDTH * (y >> 3)] &= static_cast<uint8_t>(~(1U << (y & 7)));
}

namespace {
// End of a span, taken at full width and cut at the image edge.
unsigned spanEnd(uint8_t start, uint8_t length, unsigned limit) {
    const unsigned end = static_cast<unsigned>(start) + length;
    return end < limit ? end : limit;
}

// The far edge of a rectangle. An empty extent puts it one before the near edge, as the
// 8-bit sum does; an edge past 255 must not wrap back into the image, so it becomes 255,
// which setpixel drops.
uint8_t farEdge(uint8_t start, uint8_t length) {
    const int edge = start + length - 1;
    return edge > 0xFF ? 0xFF : static_cast<uint8_t>(edge);
}
}  // namespace

void fillrect(uint8_t* buff, uint8_t x, uint8_t y, uint8_t w, uint8_t h) {
    const unsigned right = spanEnd(x, w, IMAGE_WIDTH);
    const unsigned bottom = spanEnd(y, h, IMAGE_HEIGHT);
    for (unsigned i = x; i < right; i++)
        for (unsigned j = y; j < bottom; j++) setpixel(buff, static_cast<uint8_t>(i), static_cast<uint8_t>(j));
}

void drawrect(uint8_t* buff, uint8_t x, uint8_t y, uint8_t w, uint8_t h) {
    const uint8_t lastRow = farEdge(y, h);
    for (unsigned i = x; i < spanEnd(x, w, IMAGE_WIDTH); i++) {
        setpixel(buff, static_cast<uint8_t>(i), y);
        setpixel(buff, static_cast<uint8_t>(i), lastRow);
    }
    const uint8_t lastColumn = farEdge(x, w);
    for (unsigned i = y; i < spanEnd(y, h, IMAGE_HEIGHT); i++) {
        setpixel(buff, x, static_cast<uint8_t>(i));
        setpixel(buff, lastColumn, static_cast<uint8_t>(i));
    }
}

// Byte stores rather than a call of memset, whatever flags the source is built with.
[[gnu::optimize("no-tree-loop-distribute-patterns")]] void clearBuffer(uint8_t* buff) {
    for (unsigned i = 0; i < FRAMEBUFFER_SIZE; i++) buff[i] = 0;
}

// Sends all 132 columns of each page from the 128-byte page stride, so columns 128-131
// show the first bytes of the next page (for page 7, the buffer's tail).
void write_buffer(const uint8_t* buffer) {
    for (uint8_t p = 0; p < LCD_PAGES; p++) {
        gotoXy(p, 0);
        for (uint8_t c = 0; c < LCD_RAM_COLUMNS; c++) sendData(buffer[IMAGE_WIDTH * p + c]);
    }
}

// ---- Board set-up ------------------------------------------------------------------------

// 72 MHz from an external 8 MHz clock signal on OSC_IN through the PLL (x9);
// APB1 at 36 MHz, APB2 at 72 MHz, two flash wait states. Each record is zeroed right before
// its members are set, so that the compiler drops the fill where every member is set.
void SystemClock_Config(void) {
    RCC_OscInitTypeDef RCC_OscInitStruct;
    RCC_ClkInitTypeDef RCC_ClkInitStruct;
    std::memset(&RCC_OscInitStruct, 0, sizeof RCC_OscInitStruct);

    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    RCC_OscInitStruct.HSEState = RCC_HSE_BYPASS;
    RCC_OscInitStruct.HSIState = RCC_HSI_ON;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
    RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL9;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) Error_Handler();

    std::memset(&RCC_ClkInitStruct, 0, sizeof RCC_ClkInitStruct);
    RCC_ClkInitStruct.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
    RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_2) != HAL_OK) Error_Handler();
}

// Nothing is reported or retried: start-up goes on after a failed set-up step. Kept as a
// function of its own with every call to it, so a breakpoint here catches a failed step.
[[gnu::noipa]] void Error_Handler(void) {}

namespace {

void MX_GPIO_Init(void) {
    __HAL_RCC_GPIOD_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();

    // Latches low before the pins become outputs, so neither line is ever driven high here.
    HAL_GPIO_WritePin(LCD_GPIO_Port, LCD_RST_Pin | LCD_A0_Pin, GPIO_PIN_RESET);

    GPIO_InitTypeDef GPIO_InitStruct;
    std::memset(&GPIO_InitStruct, 0, sizeof GPIO_InitStruct);
    GPIO_InitStruct.Pin = LCD_RST_Pin | LCD_A0_Pin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(LCD_GPIO_Port, &GPIO_InitStruct);
}

// Master, mode 0, 8-bit, MSB first, SCK = PCLK2 / 2; hardware NSS output as chip select.
// Two-line mode, 8-bit frames, clock low, first edge, PCLK2 / 2, MSB first, no TI mode and
// no CRC are all 0, which hspi1 holds from its zero-initialised static storage.
static_assert((SPI_DIRECTION_2LINES | SPI_DATASIZE_8BIT | SPI_POLARITY_LOW | SPI_PHASE_1EDGE |
               SPI_BAUDRATEPRESCALER_2 | SPI_FIRSTBIT_MSB | SPI_TIMODE_DISABLE | SPI_CRCCALCULATION_DISABLE) == 0);

void MX_SPI1_Init(void) {
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.NSS = SPI_NSS_HARD_OUTPUT;
    hspi1.Init.CRCPolynomial = 10;
    if (HAL_SPI_Init(&hspi1) != HAL_OK) Error_Handler();
}

// Controller initialisation after the reset pulse: A0 set low once, then eight bare
// commands; the power circuits come up in two steps with an extra delay after each.
constexpr uint8_t INIT_SEQUENCE[] = {
    CMD_BIAS_1_9,      CMD_ADC_REVERSE, CMD_COM_NORMAL, CMD_START_LINE_0,
    CMD_POWER_BOOSTER, CMD_POWER_ALL,   CMD_DISPLAY_ON, CMD_ALL_POINTS_OFF,
};

void lcd_init(void) {
    lcd_reset();
    lcd_dc(0);
    HAL_Delay(1);
    for (const uint8_t cmd : INIT_SEQUENCE) {
        doSPI(cmd);
        if ((cmd & CMD_POWER_CONTROL_MASK) == CMD_POWER_CONTROL) HAL_Delay(1);
    }
}

}  // namespace

int main(void) {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_SPI1_Init();

    lcd_init();
    lcdClr();
    const char* text = DEMO_TEXTS;
    for (uint8_t page = 0; page < DEMO_LINES; page++) {
        gotoXy(page, 0);
        prints(text);
        while (*text++ != '\0') {
        }
    }

    // Idle for ever; only SysTick keeps running. The asm keeps the loop a side effect
    // the compiler must not assume away.
    for (;;) {
        __asm__ volatile("");
    }
}
