// SPDX-License-Identifier: MIT
// A fake of the kernel's GPIO character device for tests, at the ioctl boundary.
#pragma once

#include <linux/gpio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpio/chardev.h"

// A kernel with simulated chips. It refuses what the real one refuses (lines in use, offsets
// the chip lacks, non-zero padding), records every structure handed to it, and counts
// descriptors.
class FakeKernel final : public chardev::Kernel {
public:
    struct Line {
        int level = 0;         // what an input reads; what an output drives
        std::string consumer;  // empty when free
        bool output = false;
        std::string name;
    };
    struct Chip {
        std::string name;
        std::string label;
        std::vector<Line> lines;
        int openError = 0;
        int infoError = 0;
    };

    std::vector<std::string> entries;  // of /dev, besides the chips
    std::map<int, Chip> chips;
    std::map<int, int> lineErrors;          // offset -> errno of any request that names it
    std::map<unsigned long, int> failNext;  // ioctl -> errno of its next call

    std::vector<gpio_v2_line_request> requests;  // every GET_LINE, as handed in
    std::vector<gpio_v2_line_values> reads;      // every GET_VALUES, as handed in
    std::vector<gpio_v2_line_values> writes;     // every SET_VALUES
    int opens = 0;
    int closes = 0;
    int badCloses = 0;
    std::atomic<int> outputCallsInFlight{0};
    std::atomic<bool> outputCallsOverlapped{false};

    Chip& addChip(int number, int lines, std::string label = "sim") {
        Chip& chip = chips[number];
        chip.name = "gpiochip" + std::to_string(number);
        chip.label = std::move(label);
        chip.lines.resize(static_cast<size_t>(lines));
        return chip;
    }
    Line& line(int chip, int offset) {
        return chips.at(chip).lines.at(static_cast<size_t>(offset));
    }
    // For a test thread while another thread works through the kernel.
    int levelOf(int chip, int offset) {
        std::lock_guard lock(mutex_);
        return line(chip, offset).level;
    }
    void setLevel(int chip, int offset, int level) {
        std::lock_guard lock(mutex_);
        line(chip, offset).level = level;
    }
    void holdElsewhere(int chip, int offset, const std::string& consumer) {
        std::lock_guard lock(mutex_);
        line(chip, offset).consumer = consumer;
    }
    int requestsNaming(int chip, int offset) {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [fd, descriptor] : fds_) {
            if (descriptor.isRequest && descriptor.chip == chip &&
                std::count(descriptor.offsets.begin(), descriptor.offsets.end(),
                           static_cast<std::uint32_t>(offset)) > 0)
                ++count;
        }
        return count;
    }
    int openDescriptors() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(fds_.size());
    }
    int callsOf(unsigned long request) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), request));
    }
    std::vector<std::uint32_t> requestedOffsets(size_t index) const {
        const gpio_v2_line_request& request = requests.at(index);
        return {request.offsets, request.offsets + request.num_lines};
    }

    std::vector<std::string> deviceNames() override {
        std::vector<std::string> names = entries;
        for (const auto& [number, chip] : chips)
            names.push_back("gpiochip" + std::to_string(number));
        return names;
    }

    int open(const std::string& path) override {
        std::lock_guard lock(mutex_);
        const std::string prefix = "/dev/";
        if (path.rfind(prefix, 0) != 0) return -ENOENT;
        const auto number = chardev::chipNumberOf(path.substr(prefix.size()));
        if (!number || !chips.contains(*number)) return -ENOENT;
        if (const int error = chips[*number].openError) return -error;
        ++opens;
        const int fd = nextFd_++;
        fds_[fd] = Descriptor{*number, false, {}};
        return fd;
    }

    int close(int fd) override {
        std::lock_guard lock(mutex_);
        const auto found = fds_.find(fd);
        if (found == fds_.end()) {
            ++badCloses;
            return -EBADF;
        }
        if (found->second.isRequest) {
            for (std::uint32_t offset : found->second.offsets) {
                Line& held = line(found->second.chip, static_cast<int>(offset));
                held.consumer.clear();
                held.output = false;
            }
        }
        fds_.erase(found);
        ++closes;
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        const bool outputCall =
            request == GPIO_V2_LINE_SET_VALUES_IOCTL ||
            (request == GPIO_V2_GET_LINE_IOCTL &&
             (static_cast<gpio_v2_line_request*>(arg)->config.flags & GPIO_V2_LINE_FLAG_OUTPUT));
        if (outputCall && outputCallsInFlight.fetch_add(1) > 0) outputCallsOverlapped = true;
        if (outputCall) std::this_thread::yield();
        const int result = dispatch(fd, request, arg);
        if (outputCall) outputCallsInFlight.fetch_sub(1);
        return result;
    }

private:
    struct Descriptor {
        int chip = 0;
        bool isRequest = false;
        std::vector<std::uint32_t> offsets;
    };

    // Fills a name field of the uAPI; a name of its full size has no terminator.
    template <size_t N>
    static void fill(char (&field)[N], const std::string& text) {
        std::memset(field, 0, N);
        std::memcpy(field, text.data(), std::min(N, text.size()));
    }

    template <typename T>
    static bool zero(const T& padding) {
        for (auto word : padding)
            if (word != 0) return false;
        return true;
    }

    int dispatch(int fd, unsigned long request, void* arg) {
        std::lock_guard lock(mutex_);
        calls_.push_back(request);
        const auto found = fds_.find(fd);
        if (found == fds_.end()) return -EBADF;
        Descriptor& descriptor = found->second;
        if (const auto fail = failNext.find(request); fail != failNext.end()) {
            const int error = fail->second;
            failNext.erase(fail);
            return -error;
        }
        Chip& chip = chips.at(descriptor.chip);
        switch (request) {
            case GPIO_GET_CHIPINFO_IOCTL: {
                if (descriptor.isRequest) return -ENOTTY;
                if (chip.infoError) return -chip.infoError;
                auto* info = static_cast<gpiochip_info*>(arg);
                fill(info->name, chip.name);
                fill(info->label, chip.label);
                info->lines = static_cast<std::uint32_t>(chip.lines.size());
                return 0;
            }
            case GPIO_V2_GET_LINEINFO_IOCTL: {
                if (descriptor.isRequest) return -ENOTTY;
                auto* info = static_cast<gpio_v2_line_info*>(arg);
                if (info->offset >= chip.lines.size() || !zero(info->padding)) return -EINVAL;
                const Line& asked = chip.lines[info->offset];
                fill(info->name, asked.name);
                fill(info->consumer, asked.consumer);
                info->flags = asked.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
                if (!asked.consumer.empty()) info->flags |= GPIO_V2_LINE_FLAG_USED;
                return 0;
            }
            case GPIO_V2_GET_LINE_IOCTL: {
                if (descriptor.isRequest) return -ENOTTY;
                auto* asked = static_cast<gpio_v2_line_request*>(arg);
                requests.push_back(*asked);
                return requestLines(descriptor.chip, *asked);
            }
            case GPIO_V2_LINE_GET_VALUES_IOCTL:
            case GPIO_V2_LINE_SET_VALUES_IOCTL: {
                if (!descriptor.isRequest) return -ENOTTY;
                auto* values = static_cast<gpio_v2_line_values*>(arg);
                const bool set = request == GPIO_V2_LINE_SET_VALUES_IOCTL;
                (set ? writes : reads).push_back(*values);
                if (values->mask == 0) return -EINVAL;
                if (!set) values->bits = 0;
                for (size_t k = 0; k < descriptor.offsets.size(); ++k) {
                    if (!(values->mask >> k & 1u)) continue;
                    Line& held = chip.lines[descriptor.offsets[k]];
                    if (set && !held.output) return -EPERM;
                    if (set)
                        held.level = static_cast<int>(values->bits >> k & 1u);
                    else
                        values->bits |= static_cast<std::uint64_t>(held.level & 1) << k;
                }
                return 0;
            }
            default:
                return -ENOTTY;
        }
    }

    int requestLines(int chipNumber, gpio_v2_line_request& asked) {
        Chip& chip = chips.at(chipNumber);
        if (asked.num_lines == 0 || asked.num_lines > GPIO_V2_LINES_MAX) return -EINVAL;
        if (!zero(asked.padding) || !zero(asked.config.padding)) return -EINVAL;
        std::set<std::uint32_t> distinct;
        for (std::uint32_t k = 0; k < asked.num_lines; ++k) {
            const std::uint32_t offset = asked.offsets[k];
            if (const auto error = lineErrors.find(static_cast<int>(offset));
                error != lineErrors.end())
                return -error->second;
            if (offset >= chip.lines.size()) return -EINVAL;
            if (!chip.lines[offset].consumer.empty() || !distinct.insert(offset).second)
                return -EBUSY;
        }
        const bool output = asked.config.flags & GPIO_V2_LINE_FLAG_OUTPUT;
        Descriptor descriptor{chipNumber, true, {asked.offsets, asked.offsets + asked.num_lines}};
        for (std::uint32_t k = 0; k < asked.num_lines; ++k) {
            Line& held = chip.lines[asked.offsets[k]];
            held.consumer = asked.consumer;
            held.output = output;
            for (std::uint32_t a = 0; a < asked.config.num_attrs; ++a) {
                const auto& attribute = asked.config.attrs[a];
                if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES &&
                    (attribute.mask >> k & 1u))
                    held.level = static_cast<int>(attribute.attr.values >> k & 1u);
            }
        }
        ++opens;
        asked.fd = nextFd_++;
        fds_[asked.fd] = std::move(descriptor);
        return 0;
    }

    std::mutex mutex_;
    int nextFd_ = 100;
    std::map<int, Descriptor> fds_;
    std::vector<unsigned long> calls_;
};
