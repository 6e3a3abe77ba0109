// SPDX-License-Identifier: MIT
#include "gpio/gpio_parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

namespace gpio_parse {
namespace {

// Turns the text that the GPIO tools print into numbers, bit masks and chip or line descriptions,
// without running a tool or keeping state between calls. For block reads, one line of output
// becomes an array holding one value per wanted line, and blockLevels or blockMask then spreads
// that array over the bits of the wanted mask. Chip, version and line listings are picked apart by
// fixed markers in the text, and a line that doesn't match is skipped or gives an empty result.
constexpr size_t CHIP_NAME_MAX = 35;

// The cast matters: isspace is undefined for negative values, which a plain char above 127 can be.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Scans up to `limit` numbers like sscanf with one "%d" per value, without its undefined
// behaviour on numbers out of range (they are clamped here); the first `count` are stored.
// The number scanned, -1 for a line of nothing but white space.
int scanNumbers(const char* line, int limit, int count, int* values) {
    // Stops at the first text that is no number, so "1 0 x" gives 2. Numbers past `count` are
    // counted but not stored, which keeps writes inside `values` when `limit` is larger.
    int scanned = 0;
    const char* p = line;
    while (scanned < limit) {
        while (isSpace(*p)) ++p;
        if (*p == '\0') {
            if (scanned == 0) scanned = -1;
            break;
        }
        char* end = nullptr;
        const long number = std::strtol(p, &end, 10);
        if (end == p) break;
        if (scanned < count) {
            values[scanned] = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : number;
        }
        ++scanned;
        p = end;
    }
    return scanned;
}

}  // namespace

// Scans no further than `count`, so surplus values go unnoticed: for a count of 2, "1 0 1" is
// Good. With ErrorText, `found` is left untouched.
BlockLine parseBlockValues(const char* line, int count, int* values, int* found) {
    if (std::strstr(line, "error") != nullptr) return BlockLine::ErrorText;
    if (count < 1 || count > BLOCK_LINES) {
        *found = 0;
        return BlockLine::ParseError;
    }
    *found = scanNumbers(line, count, count, values);
    return *found == count ? BlockLine::Good : BlockLine::ParseError;
}

// Differs from parseBlockValues only in the scan limit: surplus numbers are counted too, so for a
// count of 2, "1 0 1" is a ParseError with `found` at 3.
BlockLine parseExactBlockValues(const char* line, int count, int* values, int* found) {
    if (std::strstr(line, "error") != nullptr) return BlockLine::ErrorText;
    if (count < 1 || count > BLOCK_LINES) {
        *found = 0;
        return BlockLine::ParseError;
    }
    *found = scanNumbers(line, INT_MAX, count, values);
    return *found == count ? BlockLine::Good : BlockLine::ParseError;
}

// `values` is packed and needs one entry per set bit of `wanted`. With wanted 0b1010 and values
// {0, 1}, bit 1 takes the 0 and bit 3 the 1, giving 0b1000.
std::uint16_t blockLevels(std::uint16_t wanted, const int* values) {
    std::uint16_t levels = 0;
    int next = 0;
    for (int k = 0; k < BLOCK_LINES; ++k) {
        if ((wanted & (1u << k)) == 0) continue;
        if (values[next++] != 0) levels |= static_cast<std::uint16_t>(1u << k);
    }
    return levels;
}

// The wanted lines that read 0: the example of 0b1010 with {0, 1} gives 0b0010. Masking with
// `wanted` keeps unrequested lines from showing up as zeros.
std::uint16_t blockMask(std::uint16_t wanted, const int* values) {
    return wanted & static_cast<std::uint16_t>(~blockLevels(wanted, values));
}

std::optional<DetectedChip> parseDetectLine(const char* line) {
    if (std::strncmp(line, "gpiochip", 8) != 0) return std::nullopt;
    const char* digits = line + 8;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    errno = 0;
    const long number = std::strtol(digits, nullptr, 10);
    // ERANGE catches what overflows long, the comparison what fits long but not int.
    if (errno == ERANGE || number > INT_MAX) return std::nullopt;
    size_t word = 0;
    while (line[word] != '\0' && !isSpace(line[word])) ++word;
    DetectedChip chip;
    chip.name.assign(line, std::min(word, CHIP_NAME_MAX));
    chip.number = static_cast<int>(number);

    // " [label] (L lines)": the label is what stands between the first '[' and the "] ("
    // before the count, so a label may hold brackets of its own.
    std::string_view rest(line + word);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    constexpr std::string_view tail = " lines)";
    const size_t open = rest.find(" [");
    const size_t close = rest.rfind("] (");
    // From here on a mismatch costs only the label and count; the chip is still returned with its
    // name and number.
    if (open != 0 || close == std::string_view::npos || close < 2 || !rest.ends_with(tail)) {
        return chip;
    }
    // The tail holds no '(', so it can't overlap the "] (" and the length can't go below zero. "
    // [abc] (58 lines)" has close at 5 and yields "58".
    const std::string_view count = rest.substr(close + 3, rest.size() - close - 3 - tail.size());
    // At most nine digits, so the value fits an int.
    if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != count.npos) {
        return chip;
    }
    chip.label.assign(rest.substr(2, close - 2));
    chip.lines = std::atoi(std::string(count).c_str());
    return chip;
}

// Tries each 'v' until one is followed by one to six digits and a dot, so a 'v' inside a word is
// passed over. "tool (lib) v2.1.3" gives major 2 and text "v2.1.3".
std::optional<ToolVersion> parseVersionLine(std::string_view line) {
    for (size_t v = line.find('v'); v != std::string_view::npos; v = line.find('v', v + 1)) {
        size_t end = v + 1;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        if (end == v + 1 || end >= line.size() || line[end] != '.' || end - v - 1 > 6) continue;
        ToolVersion version;
        version.major = std::atoi(std::string(line.substr(v + 1, end - v - 1)).c_str());
        size_t wordEnd = end;
        while (wordEnd < line.size() && !isSpace(line[wordEnd]) && line[wordEnd] != ')') ++wordEnd;
        version.text.assign(line.substr(v, wordEnd - v));
        return version;
    }
    return std::nullopt;
}

std::string firstLine(std::string_view output) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

// Removes one line ending at most, "\n", "\r\n" or a lone "\r"; earlier blank lines stay.
std::string withoutLineEnd(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return std::string(text);
}

namespace {

// The next word of `rest`: a quoted text whole, quotes dropped, or up to white space.
std::string nextWord(std::istringstream& rest) {
    rest >> std::ws;
    if (rest.peek() != '"') {
        std::string word;
        rest >> word;
        return word;
    }
    rest.get();
    std::string word;
    std::getline(rest, word, '"');
    // The quotes are put back so that callers can tell a quoted text from a bare keyword;
    // unquoted() strips them. At the end of the input the result is an empty word.
    return "\"" + word + "\"";
}

std::string unquoted(const std::string& word) {
    return word.size() >= 2 && word.front() == '"' ? word.substr(1, word.size() - 2) : word;
}

// A gpioinfo line "\tline  N:..." split into N and what follows the colon.
std::optional<std::pair<int, std::string>> infoLine(const std::string& line) {
    const std::size_t at = line.find("line ");
    // When "line " is absent, `at` is npos and this search finds nothing either, so a heading such
    // as "gpiochip0 - 58 lines:" is rejected below.
    const std::size_t colon = line.find(':', at);
    if (at == std::string::npos || colon == std::string::npos) return std::nullopt;
    try {
        // stoi skips the padding before the number and throws when there is none or it overflows;
        // the catch turns both into an empty result.
        return std::pair{std::stoi(line.substr(at + 5, colon - at - 5)), line.substr(colon + 1)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::map<int, std::string> parseLineNames(const std::string& gpioinfoOutput) {
    std::map<int, std::string> names;
    std::istringstream lines(gpioinfoOutput);
    for (std::string line; std::getline(lines, line);) {
        const auto fields = infoLine(line);
        if (!fields) continue;
        std::istringstream rest(fields->second);
        const std::string name = nextWord(rest);
        // Only a quoted word is a name; a bare one such as unnamed is left out.
        if (name.size() >= 2 && name.front() == '"') names[fields->first] = unquoted(name);
    }
    return names;
}

std::map<int, std::string> parseHeldLines(const std::string& gpioinfoOutput, bool v2) {
    std::map<int, std::string> held;
    std::istringstream lines(gpioinfoOutput);
    for (std::string line; std::getline(lines, line);) {
        const auto fields = infoLine(line);
        if (!fields) continue;
        const int offset = fields->first;
        const std::string& rest = fields->second;
        if (v2) {
            // "\tunnamed         \toutput consumer="gpioset"": the consumer comes last, and
            // only for a line in use.
            const std::size_t consumer = rest.find(" consumer=");
            if (consumer == std::string::npos) continue;
            std::istringstream value(rest.substr(consumer + 10));
            held[offset] = unquoted(nextWord(value));
            continue;
        }
        // 1.x: name, consumer or "unused", direction, active state, then "[used ...]".
        std::istringstream words(rest);
        nextWord(words);
        const std::string user = nextWord(words);
        const bool flagged = rest.find("[used") != std::string::npos;
        // The quotes are still on `user` here, so a consumer that is itself called "unused"
        // differs from the bare keyword and counts as holding the line.
        if (user != "unused" && !user.empty()) {
            // A bare unused together with "[used" falls to the branch below: the line is taken,
            // but no consumer is named.
            held[offset] = unquoted(user);
        } else if (flagged) {
            held[offset] = "kernel";
        }
    }
    return held;
}

}  // namespace gpio_parse
