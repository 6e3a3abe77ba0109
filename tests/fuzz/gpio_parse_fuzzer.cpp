// SPDX-License-Identifier: MIT
// Arbitrary bytes as the output of gpioget and gpiodetect, cut into lines as the adapter's
// fgets calls cut them. The first two bytes choose the lines a block read requests.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpio/gpio_parse.h"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "gpio_parse_fuzzer: %s\n", what);
    std::abort();
}

// What fgets(buffer, size, stream) stores from `data` at `offset`; returns the bytes taken.
size_t fgetsPiece(const std::uint8_t* data, size_t size, size_t offset, char* buffer,
                  size_t capacity) {
    size_t taken = 0;
    while (offset + taken < size && taken < capacity - 1) {
        buffer[taken] = static_cast<char>(data[offset + taken]);
        if (data[offset + taken++] == '\n') break;
    }
    buffer[taken] = '\0';
    return taken;
}

// The block read's scan must count exactly as sscanf with one "%d" per value does, and
// agree with it on every number that fits an int.
void checkAgainstScanf(const char* line, int count, const int* values, int found) {
    std::string format;
    for (int k = 0; k < count; ++k) format += k == 0 ? "%d" : " %d";
    int reference[gpio_parse::BLOCK_LINES] = {};
    int* r = reference;
    const int scanned =
        std::sscanf(line, format.c_str(), r, r + 1, r + 2, r + 3, r + 4, r + 5, r + 6, r + 7, r + 8,
                    r + 9, r + 10, r + 11, r + 12, r + 13, r + 14, r + 15);
    check(scanned == found, "the count of values differs from sscanf's");
    for (int k = 0; k < found; ++k) {
        if (values[k] == INT_MAX || values[k] == INT_MIN)
            continue;  // clamped, sscanf's is undefined
        check(values[k] == reference[k], "a value differs from sscanf's");
    }
}

void checkBlockLine(const char* line, std::uint16_t wanted) {
    const int count = std::popcount(wanted);
    int values[gpio_parse::BLOCK_LINES];
    int found = INT_MIN;
    const auto result = gpio_parse::parseBlockValues(line, count, values, &found);
    const bool errorText = std::strstr(line, "error") != nullptr;
    check((result == gpio_parse::BlockLine::ErrorText) == errorText, "error text not told apart");
    if (errorText) return;
    check(found >= -1 && found <= count, "found out of range");
    check((result == gpio_parse::BlockLine::Good) == (count > 0 && found == count),
          "good only with every value");
    if (count > 0) checkAgainstScanf(line, count, values, found);
    if (result != gpio_parse::BlockLine::Good) return;
    const std::uint16_t mask = gpio_parse::blockMask(wanted, values);
    check((mask & ~wanted) == 0, "the mask names a line that was not requested");
}

void checkDetectPiece(const char* piece) {
    const auto chip = gpio_parse::parseDetectLine(piece);
    if (!chip) return;
    check(std::strncmp(piece, "gpiochip", 8) == 0, "a chip from a line not starting gpiochip");
    check(chip->number >= 0, "a negative chip number");
    check(chip->name.size() <= 35, "a chip name longer than 35 characters");
    check(chip->name.size() >= 9 && chip->name.compare(0, 8, "gpiochip") == 0,
          "a chip name without its number");
    check(std::strncmp(piece, chip->name.c_str(), chip->name.size()) == 0,
          "the name is not the first word");
    for (const char c : chip->name) check(c != ' ' && c != '\t' && c != '\n', "blank in a name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::uint16_t wanted = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;

    char line[256];
    fgetsPiece(data, size, 0, line, sizeof line);
    checkBlockLine(line, wanted);

    char piece[100];
    for (size_t offset = 0; offset < size;) {
        offset += fgetsPiece(data, size, offset, piece, sizeof piece);
        checkDetectPiece(piece);
    }
    return 0;
}
