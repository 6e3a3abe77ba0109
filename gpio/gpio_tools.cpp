// placeholder until the adapter lands
#include "gpio/gpio.h"
int gpioget_value(int, int) { return -1; }
std::optional<std::uint16_t> gpioget_value16(int, int, std::uint16_t) { return std::nullopt; }
bool gpioset_value(int, int, int) { return false; }
int gpio_detect() { return -1; }
