// SPDX-License-Identifier: MIT
// The seam of the character-device backend, for tests.
#pragma once

#include "gpio/chardev.h"

namespace gpio {

// The kernel the character-device backend requests lines from at the next beginRun;
// null for the running system's.
void setKernel(chardev::Kernel* kernel);

// Back to the tools, as the library starts, with whatever was held released.
void resetBackend();

}  // namespace gpio
