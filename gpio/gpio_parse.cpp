// placeholder until the adapter lands
#include "gpio/gpio_parse.h"
