// Access to GPIO lines through the libgpiod 1.x command-line tools, run through the shell.
// Every call runs one shell and one tool and waits for both. Commands are built from
// integers only, and every pipe is closed on every path.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/export.h"

// Reads one line: 1 when it reads 0, 0 when it reads any other number, -1 on failure.
DIDO_API int gpioget_value(int chip, int line);

// Reads the lines of one block of sixteen in a single tool run. `wanted` names the lines
// to request: bit k for line `first` + k. In the result bit k is set when that line reads
// 0; bits of lines not requested are 0. Empty on failure.
DIDO_API std::optional<std::uint16_t> gpioget_value16(int chip, int first, std::uint16_t wanted);

// Drives one line to `value`. True when the tool exited with status 0.
DIDO_API bool gpioset_value(int chip, int line, int value);

// Runs gpiodetect and enters each chip it lists into GPIOChip ("gpiochipN" -> N).
// Returns the tool's termination status as pclose reports it, -1 if it could not start.
DIDO_API int gpio_detect();
