// SPDX-License-Identifier: MIT
// dido-host check --device: the configuration against the chips that detection finds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gpio/gpio.h"
#include "tags/config_file.h"

struct DeviceReport {
    std::vector<gpio::DetectedChip> chips;  // as detection lists them
    std::vector<PlanWarning> findings;      // by the tags' XML lines, 0 for the device
};

// Runs the detection the driver would run for `plan` (its tool settings, then gpiodetect,
// then the chip labels) and reports the tags whose chip is missing, whose label no chip
// carries, whose pin lies beyond the chip's lines, or whose line another consumer holds
// (gpioinfo in the tools' dialect, or the character device's line info). With the
// character device it then makes a trial request of the other inputs with the settings a
// run asks for and reports each setting the kernel did not apply; it releases them before
// it returns.
DeviceReport checkAgainstDevice(const LoadPlan& plan);
