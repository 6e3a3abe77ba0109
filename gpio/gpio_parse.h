// Parsing of the GPIO tools' output, apart from running them, so that it can be tested
// and fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gpio_parse {

// The first output line of "gpioget gpiochipN o1 o2 ..." for `count` requested offsets.
// `found` receives the number of values the scan delivered (-1 for an empty line), or is
// left alone when the line is an error message.
enum class BlockLine { Good, ErrorText, ParseError };
BlockLine parseBlockValues(const char* line, int count, int* values, int* found);

// One piece of gpiodetect output: the chip's name (first word, at most 35 characters)
// and number when the line begins with "gpiochip" and a number.
struct DetectedChip {
    std::string name;
    int number;
};
std::optional<DetectedChip> parseDetectLine(const char* line);

}  // namespace gpio_parse
