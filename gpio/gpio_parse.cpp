#include "gpio/gpio_parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace gpio_parse {
namespace {

constexpr size_t CHIP_NAME_MAX = 35;

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

BlockLine parseBlockValues(const char* line, int count, int* values, int* found) {
    if (std::strstr(line, "error") != nullptr) return BlockLine::ErrorText;
    if (count < 1 || count > BLOCK_LINES) {
        *found = 0;
        return BlockLine::ParseError;
    }
    // Same results as sscanf with one "%d" per value, without its undefined behaviour on
    // numbers out of range (they are clamped here).
    int scanned = 0;
    const char* p = line;
    while (scanned < count) {
        while (isSpace(*p)) ++p;
        if (*p == '\0') {
            if (scanned == 0) scanned = -1;
            break;
        }
        char* end = nullptr;
        const long number = std::strtol(p, &end, 10);
        if (end == p) break;
        values[scanned++] = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : number;
        p = end;
    }
    *found = scanned;
    return scanned == count ? BlockLine::Good : BlockLine::ParseError;
}

std::uint16_t blockMask(std::uint16_t wanted, const int* values) {
    std::uint16_t mask = 0;
    int next = 0;
    for (int k = 0; k < BLOCK_LINES; ++k) {
        if ((wanted & (1u << k)) == 0) continue;
        if (values[next++] == 0) mask |= static_cast<std::uint16_t>(1u << k);
    }
    return mask;
}

std::optional<DetectedChip> parseDetectLine(const char* line) {
    if (std::strncmp(line, "gpiochip", 8) != 0) return std::nullopt;
    const char* digits = line + 8;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    errno = 0;
    const long number = std::strtol(digits, nullptr, 10);
    if (errno == ERANGE || number > INT_MAX) return std::nullopt;
    size_t length = 0;
    while (line[length] != '\0' && !isSpace(line[length]) && length < CHIP_NAME_MAX) ++length;
    return DetectedChip{std::string(line, length), static_cast<int>(number)};
}

}  // namespace gpio_parse
