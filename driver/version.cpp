// SPDX-License-Identifier: MIT
// The plug-in's release, so that a host can log or check which build it loaded.
#include "dido_driver/IDDriver.h"

extern "C" DIDO_API const char* DigitalInputOutput_Version() {
    return DIDO_VERSION;
}
