// SPDX-License-Identifier: MIT
// Parsing of the GPIO tools' output, apart from running them, so that it can be tested
// and fuzzed on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gpio/gpio.h"

namespace gpio_parse {

constexpr int BLOCK_LINES = 16;

// The first output line of "gpioget gpiochipN o1 o2 ..." for `count` requested offsets
// (1 to BLOCK_LINES). The numbers are scanned like "%d %d ...": white space between them,
// text after the last one ignored. `values` receives them; `found` receives the number of
// values the scan delivered (-1 for a line of nothing but white space), or is left alone
// when the line is an error message (it holds "error").
enum class BlockLine { Good, ErrorText, ParseError };
BlockLine parseBlockValues(const char* line, int count, int* values, int* found);

// As parseBlockValues, but the line must hold exactly `count` numbers: one more is a
// ParseError too, and `found` then counts every number of the line.
BlockLine parseExactBlockValues(const char* line, int count, int* values, int* found);

// The raw levels of the lines named in `wanted`, given their values in ascending order of
// k: bit k is set when that line read non-zero.
std::uint16_t blockLevels(std::uint16_t wanted, const int* values);

// The block mask for the lines named in `wanted` (bit k for line first + k), given their
// values in ascending order of k: bit k is set when that line read 0. Bits of lines not
// wanted are 0.
std::uint16_t blockMask(std::uint16_t wanted, const int* values);

// One line of gpiodetect output: the chip's name (first word, at most 35 characters)
// and number when the line begins with "gpiochip" immediately followed by a number; its
// label and line count when the rest reads " [label] (L lines)".
using DetectedChip = gpio::DetectedChip;
std::optional<DetectedChip> parseDetectLine(const char* line);

// The version a tool's `--version` line names: the first "v<N>." gives the major number N,
// and the word it begins (up to a blank or a parenthesis) is the version text.
struct ToolVersion {
    int major = 0;
    std::string text;  // "v2.2.4"
};
std::optional<ToolVersion> parseVersionLine(std::string_view line);

// The first line of a tool's output without its line end.
std::string firstLine(std::string_view output);
// A tool's text for a log line: its own final line end dropped. The logger writes the
// control characters left inside it escaped.
std::string withoutLineEnd(std::string_view text);

// The lines of a gpioinfo listing that a consumer holds, with the consumer's name ("kernel"
// for a line in use that names none), in the 1.x or the 2.x form.
std::map<int, std::string> parseHeldLines(const std::string& gpioinfoOutput, bool v2);

// The named lines of a gpioinfo listing, by offset: the quoted first field after "line N:",
// which both generations print ("unnamed" for a line without a name).
std::map<int, std::string> parseLineNames(const std::string& gpioinfoOutput);

}  // namespace gpio_parse
