// The GPIO tools run through /bin/sh. Command texts are built only from integers, into
// fixed buffers long enough for any int, so nothing can be cut off or injected.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio/gpio.h"
#include "gpio/gpio_parse.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace {

// A pipe from a tool that is closed, and its tool waited for, on every path.
class ToolPipe {
public:
    explicit ToolPipe(const char* command) : stream_(popen(command, "r")) {}
    ~ToolPipe() { close(); }
    ToolPipe(const ToolPipe&) = delete;
    ToolPipe& operator=(const ToolPipe&) = delete;

    bool isOpen() const { return stream_ != nullptr; }
    // The next line of output, or a piece of it when it is longer than `size` - 1.
    bool readLine(char* buffer, int size) {
        return stream_ != nullptr && std::fgets(buffer, size, stream_) != nullptr;
    }
    // The tool's termination status as pclose reports it.
    int close() {
        if (stream_ == nullptr) return -1;
        const int status = pclose(stream_);
        stream_ = nullptr;
        return status;
    }

private:
    FILE* stream_;
};

// Appends to a fixed buffer; the buffers are sized so that this never truncates.
template <size_t N>
void append(char (&buffer)[N], size_t& length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
template <size_t N>
void append(char (&buffer)[N], size_t& length, const char* format, ...) {
    if (length >= N - 1) return;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer + length, N - length, format, args);
    va_end(args);
    if (written > 0) length = std::min(N - 1, length + static_cast<size_t>(written));
}

int countBits(std::uint16_t bits) {
    int count = 0;
    for (; bits != 0; bits &= static_cast<std::uint16_t>(bits - 1)) ++count;
    return count;
}

}  // namespace

int gpioget_value(int chip, int line) {
    char command[128];
    std::snprintf(command, sizeof command, "gpioget gpiochip%d %d 2>&1", chip, line);
    ToolPipe pipe(command);
    if (!pipe.isOpen()) {
        std::perror("popen failed");
        return -1;
    }
    char output[64] = {};
    if (!pipe.readLine(output, sizeof output)) return -1;
    pipe.close();
    Logger::log(Logger::DEBUG, "Output: %s", output);

    int value = 0;
    int found = 0;
    // A first line without a number (a shell's "not found", say) is no reading.
    if (gpio_parse::parseBlockValues(output, 1, &value, &found) != gpio_parse::BlockLine::Good) {
        return -1;
    }
    return value == 0 ? 1 : 0;
}

std::optional<std::uint16_t> gpioget_value16(int chip, int first, std::uint16_t wanted) {
    // Only the lines asked for are requested: the tool would switch every other line of the
    // block to input, and one line held elsewhere would fail the whole read.
    const int count = countBits(wanted);
    if (count == 0) return std::nullopt;

    char command[256];
    size_t length = 0;
    append(command, length, "gpioget gpiochip%d", chip);
    for (int k = 0; k < gpio_parse::BLOCK_LINES; ++k) {
        if (wanted & (1u << k)) append(command, length, " %lld", static_cast<long long>(first) + k);
    }
    append(command, length, " 2>&1");

    ToolPipe pipe(command);
    if (!pipe.isOpen()) {
        std::perror("popen failed");
        return std::nullopt;
    }
    char output[256] = {};
    if (!pipe.readLine(output, sizeof output)) {
        pipe.close();
        Logger::log(Logger::INFO, "gpioget returned no data\r\n");
        return std::nullopt;
    }
    pipe.close();

    int values[gpio_parse::BLOCK_LINES];
    int found = 0;
    switch (gpio_parse::parseBlockValues(output, count, values, &found)) {
        case gpio_parse::BlockLine::ErrorText:
            Logger::log(Logger::INFO, "gpioget error: %s\r\n", output);
            return std::nullopt;
        case gpio_parse::BlockLine::ParseError:
            Logger::log(Logger::INFO, "gpioget parse error, got %d values: %s\r\n", found, output);
            return std::nullopt;
        case gpio_parse::BlockLine::Good:
            break;
    }
    return gpio_parse::blockMask(wanted, values);
}

bool gpioset_value(int chip, int line, int value) {
    char command[64];
    std::snprintf(command, sizeof command, "gpioset gpiochip%d %d=%d", chip, line, value);
    if (std::system(command) != 0) {
        Logger::log(Logger::ERROR, "Error!!Failed to Set GPio % d\n", line);
        return false;
    }
    return true;
}

int gpio_detect() {
    ToolPipe pipe("gpiodetect");
    if (!pipe.isOpen()) {
        Logger::log(Logger::ERROR, "Command Excution Failed..\r\n");
        return -1;
    }
    Logger::log(Logger::DEBUG, "Command Excution Done SuccessFully..\r\n");

    char piece[100];
    bool atLineStart = true;
    while (pipe.readLine(piece, sizeof piece)) {
        // The rest of a line longer than the buffer is no line of its own.
        const bool startsLine = atLineStart;
        atLineStart = std::strchr(piece, '\n') != nullptr;
        if (!startsLine) continue;
        const auto detected = gpio_parse::parseDetectLine(piece);
        if (!detected) continue;
        Logger::log(Logger::DEBUG, "*****Detected Chips:gpiochip%d", detected->number);
        GPIOChip[detected->name] = detected->number;
    }
    return pipe.close();
}
