// Parsing of the GPIO tools' output, apart from running them, so that it can be tested
// and fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gpio_parse {

constexpr int BLOCK_LINES = 16;

// The first output line of "gpioget gpiochipN o1 o2 ..." for `count` requested offsets
// (1 to BLOCK_LINES). The numbers are scanned like "%d %d ...": white space between them,
// text after the last one ignored. `values` receives them; `found` receives the number of
// values the scan delivered (-1 for a line of nothing but white space), or is left alone
// when the line is an error message (it holds "error").
enum class BlockLine { Good, ErrorText, ParseError };
BlockLine parseBlockValues(const char* line, int count, int* values, int* found);

// The block mask for the lines named in `wanted` (bit k for line first + k), given their
// values in ascending order of k: bit k is set when that line read 0. Bits of lines not
// wanted are 0.
std::uint16_t blockMask(std::uint16_t wanted, const int* values);

// One piece of gpiodetect output: the chip's name (first word, at most 35 characters)
// and number when the line begins with "gpiochip" immediately followed by a number.
struct DetectedChip {
    std::string name;
    int number;
};
std::optional<DetectedChip> parseDetectLine(const char* line);

}  // namespace gpio_parse
