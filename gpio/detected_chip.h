// SPDX-License-Identifier: MIT
// A GPIO chip as detection finds it, through the tools or the character device.
#pragma once

#include <string>

namespace gpio {

struct DetectedChip {
    std::string name;   // "gpiochipN"; from the tools, their first word, at most 35 characters
    int number = 0;     // N of /dev/gpiochipN
    std::string label;  // empty when none is shown
    int lines = -1;     // -1 when no count is shown
};

}  // namespace gpio
