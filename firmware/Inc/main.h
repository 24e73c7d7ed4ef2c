// The application: display driver, text output, framebuffer graphics and start-up.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

extern "C" {

// Display link.
extern SPI_HandleTypeDef hspi1;
extern uint8_t aTxBuffer[1];

void lcd_reset(void);
void lcd_dc(uint8_t date);
void doSPI(uint8_t d);
void sendCmd(unsigned char cmd);
void sendData(unsigned char data);

// Controller commands.
void lcdClr(void);
void gotoXy(unsigned char x, unsigned char y);  // x: page, y: display RAM column
void goHome(void);
void lcdRow(unsigned char r);
void lcdCol(unsigned char c);

// Text output in the 6 x 8 font, at the controller's current position.
extern const uint8_t font6x8[95][6];
void printc(uint8_t r);
void prints(const char* s);

// Framebuffer graphics on a caller-owned, page-organised 128 x 64 image.
constexpr unsigned FRAMEBUFFER_SIZE = 1056;
void setpixel(uint8_t* buff, uint8_t x, uint8_t y);
void clearpixel(uint8_t* buff, uint8_t x, uint8_t y);
void fillrect(uint8_t* buff, uint8_t x, uint8_t y, uint8_t w, uint8_t h);
void drawrect(uint8_t* buff, uint8_t x, uint8_t y, uint8_t w, uint8_t h);
void clearBuffer(uint8_t* buff);
void write_buffer(const uint8_t* buffer);

// Board set-up.
void SystemClock_Config(void);
void Error_Handler(void);
}
