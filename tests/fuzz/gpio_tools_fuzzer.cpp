// SPDX-License-Identifier: MIT
// Arbitrary bytes as what gpioget and gpiodetect print, through the adapter's real tool
// runs: the tools are scripts that print the input file. The first two bytes choose the lines a
// block read requests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gpio/gpio.h"
#include "tags/tags.h"

namespace {

std::string g_scratch;
std::string g_output;

// Aborts rather than returns, so a broken rule ends the process as a crash. std::abort runs no
// atexit handlers, so the scratch folder then stays behind.
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "gpio_tools_fuzzer: %s\n", what);
    std::abort();
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

// Mode "wb" empties the file first, so a zero-size input leaves an empty file and not the bytes of
// the previous run.
void writeFile(const std::string& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
}

// g_output must be set before this runs, because its path is written into the script. cat is named
// by its full path since PATH will hold only the scratch folder.
void writeTool(const char* name) {
    const std::string script = "#!/bin/sh\nexec /bin/cat '" + g_output + "'\n";
    const std::string path = g_scratch + "/" + name;
    writeFile(path, script.data(), script.size());
    if (chmod(path.c_str(), 0755) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/dido-tools-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    g_scratch = pattern;
    g_output = g_scratch + "/output";
    std::atexit(removeScratch);
    writeTool("gpioget");
    writeTool("gpiodetect");
    // Only the scripts: no real GPIO tool may answer in their place.
    setenv("PATH", g_scratch.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Low byte first: bytes 0x05 0x80 give 0x8005, which requests bits 0, 2 and 15.
    const std::uint16_t wanted = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    writeFile(g_output, data + 2, size - 2);

    // An empty result is accepted for any input; only a returned mask is checked. With wanted
    // 0x0005, a mask of 0x0007 leaves 0x0002 and fails.
    if (const auto mask = gpioget_value16(0, 16, wanted)) {
        check(wanted != 0, "a block read without lines succeeded");
        check((*mask & ~wanted) == 0, "the mask names a line that was not requested");
    }
    const int line = gpioget_value(0, 3);
    check(line >= -1 && line <= 1, "a line read out of range");

    for (const gpio::DetectedChip& chip : gpio::detectChips().chips) {
        check(chip.label.find('\n') == std::string::npos, "a line end in a label");
        check(chip.lines >= -1, "a negative line count");
        check(chip.lines >= 0 || chip.label.empty(), "a label without its line count");
    }
    // The map is global and outlives a run, so names from the previous input would otherwise be
    // checked again.
    GPIOChip.clear();
    gpio_detect();
    for (const auto& [name, number] : GPIOChip) {
        check(name.size() >= 9 && name.size() <= 35, "a chip name of bad length");
        check(name.compare(0, 8, "gpiochip") == 0, "a chip name not starting gpiochip");
        check(number >= 0, "a negative chip number");
        check(name.find_first_of(" \t\n") == std::string::npos, "blank in a chip name");
    }
    return 0;
}
