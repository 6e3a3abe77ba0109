// SPDX-License-Identifier: MIT
// The GPIO character device through its line uAPI v2. Every structure handed to the kernel
// starts zeroed: the kernel refuses requests whose padding is not zero.
#include "gpio/chardev.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace chardev {
namespace {

class SystemKernel final : public Kernel {
public:
    std::vector<std::string> deviceNames() override {
        std::vector<std::string> names;
        DIR* dev = ::opendir("/dev");
        if (dev == nullptr) return names;
        while (const dirent* entry = ::readdir(dev)) names.emplace_back(entry->d_name);
        ::closedir(dev);
        return names;
    }
    int open(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    int close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int result;
        do {
            result = ::ioctl(fd, request, arg);
        } while (result < 0 && errno == EINTR);
        return result >= 0 ? result : -errno;
    }
};

std::string chipPath(int chip) {
    return "/dev/gpiochip" + std::to_string(chip);
}

// A name field of the uAPI, which need not end in a terminator.
std::string nameField(const char (&field)[GPIO_MAX_NAME_SIZE]) {
    return std::string(field, strnlen(field, GPIO_MAX_NAME_SIZE));
}

// Errors that concern the chip or the process, not one line: asking for fewer lines at once
// cannot help.
bool failsEveryLine(int error) {
    switch (error) {
        case ENODEV:
        case ENXIO:
        case ENOENT:
        case EACCES:
        case EPERM:
        case ENOTTY:
        case EBADF:
        case EFAULT:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

void failAll(std::vector<LineError>& failures, const std::vector<int>& offsets, int error) {
    for (int offset : offsets) failures.push_back({offset, error});
}

constexpr auto byOffset = [](const auto& a, const auto& b) { return a.offset < b.offset; };

}  // namespace

Kernel& systemKernel() {
    // Never destroyed: a run that a host leaves active at exit may still call it.
    static SystemKernel& kernel = *new SystemKernel;
    return kernel;
}

std::optional<int> chipNumberOf(const std::string& deviceName) {
    constexpr std::string_view prefix = "gpiochip";
    const std::string_view name = deviceName;
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    // Digits only: "gpiochip01" is not the device of chip 1, nor "gpiochip-1" of any chip.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    int number = 0;
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (status != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

Detection detectChips(Kernel& kernel) {
    std::vector<int> numbers;
    for (const std::string& name : kernel.deviceNames()) {
        if (const auto number = chipNumberOf(name)) numbers.push_back(*number);
    }
    std::sort(numbers.begin(), numbers.end());

    Detection detection;
    for (int number : numbers) {
        const int fd = kernel.open(chipPath(number));
        if (fd < 0) {
            detection.failed.push_back({number, -fd});
            continue;
        }
        gpiochip_info info{};
        const int result = kernel.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
        kernel.close(fd);
        if (result < 0) {
            detection.failed.push_back({number, -result});
            continue;
        }
        detection.chips.push_back(
            {nameField(info.name), number, nameField(info.label), static_cast<int>(info.lines)});
    }
    return detection;
}

std::vector<LineInfo> lineInfo(Kernel& kernel, int chip, const std::vector<int>& offsets) {
    std::vector<LineInfo> lines;
    const int fd = kernel.open(chipPath(chip));
    for (int offset : offsets) {
        LineInfo& line = lines.emplace_back();
        line.offset = offset;
        if (fd < 0) {
            line.error = -fd;
            continue;
        }
        if (offset < 0) {
            line.error = EINVAL;
            continue;
        }
        gpio_v2_line_info info{};
        info.offset = static_cast<std::uint32_t>(offset);
        if (const int result = kernel.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info); result < 0) {
            line.error = -result;
            continue;
        }
        line.used = (info.flags & GPIO_V2_LINE_FLAG_USED) != 0;
        line.output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
        line.consumer = nameField(info.consumer);
        line.name = nameField(info.name);
    }
    if (fd >= 0) kernel.close(fd);
    return lines;
}

const LineLevel* InputSample::find(int offset) const {
    const auto at = std::lower_bound(lines.begin(), lines.end(), LineLevel{offset, 0, 0}, byOffset);
    return at != lines.end() && at->offset == offset ? &*at : nullptr;
}

LineRequests::LineRequests(Kernel& kernel) : kernel_(kernel) {}

LineRequests::~LineRequests() {
    close();
}

int LineRequests::chipFd(int chip) {
    std::lock_guard lock(chipsMutex_);
    if (const auto held = chipFds_.find(chip); held != chipFds_.end()) return held->second;
    const int fd = kernel_.open(chipPath(chip));
    if (fd >= 0) chipFds_.emplace(chip, fd);
    return fd;
}

std::vector<LineError> LineRequests::requestAsInputs(int chip, ChipInputs& inputs,
                                                     const std::vector<int>& offsets) {
    std::vector<LineError> refused;
    if (offsets.empty()) return refused;
    const int fd = chipFd(chip);
    if (fd < 0) {
        failAll(refused, offsets, -fd);
        return refused;
    }

    // A request holds at most GPIO_V2_LINES_MAX lines. One the kernel refuses is split in
    // halves until each refused line stands alone, so a busy line fails only itself.
    std::vector<std::vector<int>> pending;
    for (size_t first = 0; first < offsets.size(); first += GPIO_V2_LINES_MAX) {
        const size_t last = std::min(offsets.size(), first + GPIO_V2_LINES_MAX);
        pending.emplace_back(offsets.begin() + first, offsets.begin() + last);
    }
    while (!pending.empty()) {
        std::vector<int> lines = std::move(pending.back());
        pending.pop_back();

        gpio_v2_line_request request{};
        for (size_t k = 0; k < lines.size(); ++k) {
            request.offsets[k] = static_cast<std::uint32_t>(lines[k]);
        }
        std::memcpy(request.consumer, CONSUMER, sizeof CONSUMER);
        request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
        request.num_lines = static_cast<std::uint32_t>(lines.size());
        const int result = kernel_.ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request);
        if (result >= 0 && request.fd >= 0) {
            inputs.held.push_back({request.fd, std::move(lines)});
            continue;
        }
        const int error = result < 0 ? -result : EIO;
        if (lines.size() == 1 || failsEveryLine(error)) {
            failAll(refused, lines, error);
            continue;
        }
        const auto middle = lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2);
        pending.emplace_back(middle, lines.end());
        pending.emplace_back(lines.begin(), middle);
    }
    std::sort(refused.begin(), refused.end(), byOffset);
    return refused;
}

std::vector<LineError> LineRequests::requestInputs(int chip, const std::vector<int>& inputs,
                                                   const std::vector<int>& outputs) {
    std::lock_guard lock(inputsMutex_);
    std::vector<int> wanted(inputs);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (closed_) {
        std::vector<LineError> failures;
        failAll(failures, wanted, ECANCELED);
        return failures;
    }

    ChipInputs& chipInputs = inputs_[chip];
    std::vector<LineError> failures;
    std::vector<int> toRequest;
    for (int offset : wanted) {
        if (!chipInputs.asked.insert(offset).second) continue;
        if (offset < 0) {
            chipInputs.standing.push_back({offset, EINVAL});
            failures.push_back({offset, EINVAL});
        } else if (std::find(outputs.begin(), outputs.end(), offset) != outputs.end()) {
            // The output owns the line; requesting it here would make its writes fail.
            chipInputs.standing.push_back({offset, EBUSY});
            failures.push_back({offset, EBUSY});
        } else {
            toRequest.push_back(offset);
        }
    }
    const std::vector<LineError> refused = requestAsInputs(chip, chipInputs, toRequest);
    chipInputs.refused.insert(chipInputs.refused.end(), refused.begin(), refused.end());
    failures.insert(failures.end(), refused.begin(), refused.end());
    std::sort(failures.begin(), failures.end(), byOffset);
    return failures;
}

InputSample LineRequests::readInputs(int chip) {
    std::lock_guard lock(inputsMutex_);
    InputSample sample;
    const auto found = inputs_.find(chip);
    if (closed_ || found == inputs_.end()) return sample;
    ChipInputs& inputs = found->second;

    // A line that was busy may have been released since.
    if (!inputs.refused.empty()) {
        std::vector<int> again;
        for (const LineError& line : inputs.refused) again.push_back(line.offset);
        inputs.refused = requestAsInputs(chip, inputs, again);
    }

    for (const HeldRequest& held : inputs.held) {
        const size_t count = held.offsets.size();
        gpio_v2_line_values values{};
        values.mask = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
        const int result = kernel_.ioctl(held.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values);
        for (size_t k = 0; k < count; ++k) {
            if (result < 0) {
                sample.lines.push_back({held.offsets[k], 0, -result});
            } else {
                sample.lines.push_back(
                    {held.offsets[k], static_cast<int>((values.bits >> k) & 1u), 0});
            }
        }
    }
    for (const auto* failed : {&inputs.refused, &inputs.standing}) {
        for (const LineError& line : *failed) sample.lines.push_back({line.offset, 0, line.error});
    }
    std::sort(sample.lines.begin(), sample.lines.end(), byOffset);
    return sample;
}

bool LineRequests::write(int chip, int offset, int value, int* error) {
    const auto fail = [error](int code) {
        if (error != nullptr) *error = code;
        return false;
    };
    if (offset < 0 || (value != 0 && value != 1)) return fail(EINVAL);

    std::lock_guard lock(outputsMutex_);
    if (closed_) return fail(ECANCELED);

    if (const auto held = outputs_.find({chip, offset}); held != outputs_.end()) {
        gpio_v2_line_values values{};
        values.bits = static_cast<std::uint64_t>(value);
        values.mask = 1;
        const int result = kernel_.ioctl(held->second, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
        return result < 0 ? fail(-result) : true;
    }

    const int fd = chipFd(chip);
    if (fd < 0) return fail(-fd);
    gpio_v2_line_request request{};
    request.offsets[0] = static_cast<std::uint32_t>(offset);
    std::memcpy(request.consumer, CONSUMER, sizeof CONSUMER);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    // The line starts out at the value written, with no glitch through another level.
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = static_cast<std::uint64_t>(value);
    request.config.attrs[0].mask = 1;
    request.num_lines = 1;
    const int result = kernel_.ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request);
    if (result < 0) return fail(-result);
    if (request.fd < 0) return fail(EIO);
    outputs_.emplace(std::pair{chip, offset}, request.fd);
    return true;
}

void LineRequests::close() {
    std::scoped_lock lock(inputsMutex_, outputsMutex_);
    closed_ = true;
    for (const auto& [chip, inputs] : inputs_) {
        for (const HeldRequest& held : inputs.held) kernel_.close(held.fd);
    }
    inputs_.clear();
    for (const auto& [line, fd] : outputs_) kernel_.close(fd);
    outputs_.clear();
    std::lock_guard chipsLock(chipsMutex_);
    for (const auto& [chip, fd] : chipFds_) kernel_.close(fd);
    chipFds_.clear();
}

}  // namespace chardev
