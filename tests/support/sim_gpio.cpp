// placeholder until the simulated device lands
#include "support/sim_gpio.h"
SimGpio::SimGpio() {}
SimGpio::~SimGpio() {}
