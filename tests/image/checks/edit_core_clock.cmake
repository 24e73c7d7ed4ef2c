# main.cpp as a user might change it: port B's clock switched on with a compound
# assignment to the register, and the core clock the platform believes in looked at.
string(REPLACE "    MX_SPI1_Init();\n" "    MX_SPI1_Init();
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    if (SystemCoreClock != 9U * HSE_VALUE) Error_Handler();
" content "${content}")
