// SPDX-License-Identifier: MIT
// A fake of the kernel's GPIO character device for tests, at the ioctl boundary.
#pragma once

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpio/chardev.h"

// A kernel with simulated chips. It refuses what the real one refuses (lines in use, offsets
// the chip lacks, non-zero padding, flags that contradict each other, too many attributes),
// records every structure handed to it, and counts descriptors. Its descriptors are real
// ones, so that poll() works on them: an eventfd behind each chip, and behind each line
// request the read end of a non-blocking pipe, readable when edge events are queued.
class FakeKernel final : public chardev::Kernel {
public:
    struct Line {
        int level = 0;         // what an input reads; what an output drives
        std::string consumer;  // empty when free
        bool output = false;
        std::string name;
        std::uint64_t flags = 0;       // as the held request sets them
        std::uint32_t debounceUs = 0;  // as the held request sets it
        std::vector<int> driven;       // every level a request drove it to, in order
    };
    struct Chip {
        std::string name;
        std::string label;
        std::vector<Line> lines;
        int openError = 0;
        int infoError = 0;
        int edgeError = 0;  // errno of a request that asks edge detection: no interrupt
        // errno of a request that asks a debounce period: a chip with neither hardware debounce
        // nor an interrupt for gpiolib's software one (ENXIO). Otherwise the period is kept.
        int debounceError = 0;
        // errno of a request that asks a bias, from a chip driver that refuses it. A chip that
        // merely cannot set it grants the request, and its line info shows the bias anyway.
        int biasError = 0;
        // Flags that the line info leaves out although the request set them.
        std::uint64_t flagsNotShown = 0;
    };

    std::vector<std::string> entries;  // of /dev, besides the chips
    std::map<int, Chip> chips;
    std::map<int, int> lineErrors;          // offset -> errno of any request that names it
    std::map<unsigned long, int> failNext;  // ioctl -> errno of its next call

    std::vector<gpio_v2_line_request> requests;  // every GET_LINE, as handed in
    std::vector<gpio_v2_line_values> reads;      // every GET_VALUES, as handed in
    std::vector<gpio_v2_line_values> writes;     // every SET_VALUES
    std::vector<gpio_v2_line_config> configs;    // every SET_CONFIG
    int opens = 0;
    int closes = 0;
    int badCloses = 0;
    std::atomic<int> outputCallsInFlight{0};
    std::atomic<bool> outputCallsOverlapped{false};

    FakeKernel() = default;
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;
    ~FakeKernel() override {
        for (const auto& [fd, descriptor] : fds_) release(fd, descriptor);
    }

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
    // A copy of a line, for a test thread while another thread works through the kernel.
    Line lineNow(int chip, int offset) {
        std::lock_guard lock(mutex_);
        return line(chip, offset);
    }
    std::uint64_t flagsOf(int chip, int offset) {
        std::lock_guard lock(mutex_);
        return line(chip, offset).flags;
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
    // Empties the records of calls, for a user that makes calls without end (a benchmark).
    void forgetCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        requests.clear();
        reads.clear();
        writes.clear();
        configs.clear();
    }
    int callsOf(unsigned long request) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
            return call.request == request;
        }));
    }
    // The ioctls that named `offset` of `chip` (GET_LINE among the lines it asks for, the
    // others on a request that holds it), in order.
    std::vector<unsigned long> callsNaming(int chip, int offset) {
        std::lock_guard lock(mutex_);
        std::vector<unsigned long> found;
        for (const Call& call : calls_) {
            if (call.chip == chip && std::count(call.offsets.begin(), call.offsets.end(),
                                                static_cast<std::uint32_t>(offset)) > 0)
                found.push_back(call.request);
        }
        return found;
    }
    std::vector<int> drivenLevels(int chip, int offset) {
        std::lock_guard lock(mutex_);
        return line(chip, offset).driven;
    }
    // An edge on a line: it takes the level the edge leads to, and the request that holds it
    // gets an event when it watches that edge. False when no request watches it. `lostBefore`:
    // that many watched edges came just before it and were dropped, as the kernel drops events
    // from a full buffer: they leave a gap in the line's sequence numbers.
    bool edge(int chip, int offset, bool rising, std::uint32_t lostBefore = 0) {
        std::lock_guard lock(mutex_);
        Line& changed = line(chip, offset);
        changed.level = rising ? 1 : 0;
        const std::uint64_t watched =
            rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
        if (!(changed.flags & watched)) return false;
        for (auto& [fd, descriptor] : fds_) {
            if (!descriptor.isRequest || descriptor.chip != chip) continue;
            for (std::uint32_t offsetOf : descriptor.offsets) {
                if (offsetOf != static_cast<std::uint32_t>(offset)) continue;
                gpio_v2_line_event event{};
                event.timestamp_ns = static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count());
                event.id =
                    rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
                event.offset = offsetOf;
                descriptor.seqno += lostBefore;
                descriptor.lineSeqno[offsetOf] += lostBefore;
                event.seqno = ++descriptor.seqno;
                event.line_seqno = ++descriptor.lineSeqno[offsetOf];
                return ::write(descriptor.eventWriter, &event, sizeof event) ==
                       static_cast<ssize_t>(sizeof event);
            }
        }
        return false;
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
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return -errno;
        ++opens;
        fds_[fd].chip = *number;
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
                held.flags = 0;
                held.debounceUs = 0;
            }
        }
        release(fd, found->second);
        fds_.erase(found);
        ++closes;
        return 0;
    }

    // As the kernel reads a request's descriptor: whole events only.
    ssize_t read(int fd, void* buffer, std::size_t size) override {
        {
            std::lock_guard lock(mutex_);
            const auto found = fds_.find(fd);
            if (found == fds_.end()) return -EBADF;
            if (!found->second.isRequest) return -EINVAL;
        }
        if (size < sizeof(gpio_v2_line_event)) return -EINVAL;
        const ssize_t got = ::read(fd, buffer, size - size % sizeof(gpio_v2_line_event));
        return got >= 0 ? got : -errno;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        const bool outputCall =
            request == GPIO_V2_LINE_SET_VALUES_IOCTL || request == GPIO_V2_LINE_SET_CONFIG_IOCTL ||
            (request == GPIO_V2_GET_LINE_IOCTL &&
             (static_cast<gpio_v2_line_request*>(arg)->config.flags & GPIO_V2_LINE_FLAG_OUTPUT));
        if (outputCall && outputCallsInFlight.fetch_add(1) > 0) outputCallsOverlapped = true;
        if (outputCall) std::this_thread::yield();
        const int result = dispatch(fd, request, arg);
        if (outputCall) outputCallsInFlight.fetch_sub(1);
        return result;
    }

private:
    struct Call {
        unsigned long request = 0;
        int chip = -1;
        std::vector<std::uint32_t> offsets;
    };
    struct Descriptor {
        int chip = 0;
        bool isRequest = false;
        std::vector<std::uint32_t> offsets;
        int eventWriter = -1;  // a request's pipe end that events are written into
        std::uint32_t seqno = 0;
        std::map<std::uint32_t, std::uint32_t> lineSeqno;
    };

    static void release(int fd, const Descriptor& descriptor) {
        ::close(fd);
        if (descriptor.eventWriter >= 0) ::close(descriptor.eventWriter);
    }

    // The kernel's rules for one line's flags.
    static bool validFlags(std::uint64_t flags) {
        const bool input = flags & GPIO_V2_LINE_FLAG_INPUT;
        const bool output = flags & GPIO_V2_LINE_FLAG_OUTPUT;
        const bool edges = flags & (GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING);
        const int biases = !!(flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) +
                           !!(flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) +
                           !!(flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED);
        if (input && output) return false;
        if (edges && !input) return false;
        if (biases > 1 || (biases == 1 && !input && !output)) return false;
        return true;
    }

    // The first attribute of `id` whose mask names line k, as the kernel looks them up.
    static const gpio_v2_line_attribute* attributeOf(const gpio_v2_line_config& config,
                                                     std::uint32_t id, std::uint32_t k) {
        for (std::uint32_t a = 0; a < config.num_attrs; ++a) {
            if (config.attrs[a].attr.id == id && (config.attrs[a].mask >> k & 1u))
                return &config.attrs[a].attr;
        }
        return nullptr;
    }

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
        const auto found = fds_.find(fd);
        if (found == fds_.end()) {
            calls_.push_back({request, -1, {}});
            return -EBADF;
        }
        Descriptor& descriptor = found->second;
        Call& call = calls_.emplace_back(Call{request, descriptor.chip, descriptor.offsets});
        if (request == GPIO_V2_GET_LINE_IOCTL && !descriptor.isRequest) {
            const auto* asked = static_cast<const gpio_v2_line_request*>(arg);
            call.offsets.assign(
                asked->offsets,
                asked->offsets + std::min<std::uint32_t>(asked->num_lines, GPIO_V2_LINES_MAX));
        }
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
                // As gpiolib shows a line: the flags its request set, whether the chip could
                // apply them or not, and the debounce period in effect.
                info->flags = asked.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
                info->flags |= asked.flags & ~(GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT) &
                               ~chip.flagsNotShown;
                if (!asked.consumer.empty()) info->flags |= GPIO_V2_LINE_FLAG_USED;
                if (asked.debounceUs != 0) {
                    info->attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
                    info->attrs[0].debounce_period_us = asked.debounceUs;
                    info->num_attrs = 1;
                }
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
                        drive(held, static_cast<int>(values->bits >> k & 1u));
                    else
                        values->bits |= static_cast<std::uint64_t>(held.level & 1) << k;
                }
                return 0;
            }
            case GPIO_V2_LINE_SET_CONFIG_IOCTL: {
                if (!descriptor.isRequest) return -ENOTTY;
                auto* config = static_cast<gpio_v2_line_config*>(arg);
                configs.push_back(*config);
                return setConfig(chip, descriptor, *config);
            }
            default:
                return -ENOTTY;
        }
    }

    static void drive(Line& line, int level) {
        line.level = level;
        line.driven.push_back(level);
    }

    // A line's flags and its direction, by the kernel's rules: neither direction leaves the
    // line as it is, an output goes to its value (0 when none is given).
    static void configure(Line& line, const gpio_v2_line_config& config, std::uint32_t k) {
        const auto* flags = attributeOf(config, GPIO_V2_LINE_ATTR_ID_FLAGS, k);
        const auto* debounce = attributeOf(config, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, k);
        const auto* value = attributeOf(config, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, k);
        line.flags = flags ? flags->flags : config.flags;
        line.debounceUs = debounce ? debounce->debounce_period_us : 0;
        if (line.flags & GPIO_V2_LINE_FLAG_INPUT) line.output = false;
        if (line.flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            line.output = true;
            drive(line, value ? static_cast<int>(value->values >> k & 1u) : 0);
        }
    }

    // The checks the kernel makes of a configuration, for `count` lines.
    static int validConfig(const gpio_v2_line_config& config, std::uint32_t count) {
        if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !zero(config.padding)) return EINVAL;
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto* flags = attributeOf(config, GPIO_V2_LINE_ATTR_ID_FLAGS, k);
            const std::uint64_t lineFlags = flags ? flags->flags : config.flags;
            if (!validFlags(lineFlags)) return EINVAL;
            if (attributeOf(config, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, k) &&
                !(lineFlags & GPIO_V2_LINE_FLAG_INPUT))
                return EINVAL;
        }
        return 0;
    }

    int setConfig(Chip& chip, const Descriptor& descriptor, const gpio_v2_line_config& config) {
        const auto count = static_cast<std::uint32_t>(descriptor.offsets.size());
        if (const int error = validConfig(config, count)) return -error;
        for (std::uint32_t k = 0; k < count; ++k)
            configure(chip.lines[descriptor.offsets[k]], config, k);
        return 0;
    }

    int requestLines(int chipNumber, gpio_v2_line_request& asked) {
        Chip& chip = chips.at(chipNumber);
        if (asked.num_lines == 0 || asked.num_lines > GPIO_V2_LINES_MAX) return -EINVAL;
        if (!zero(asked.padding) || !zero(asked.config.padding)) return -EINVAL;
        const gpio_v2_line_config& config = asked.config;
        if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return -EINVAL;
        std::set<std::uint32_t> distinct;
        for (std::uint32_t k = 0; k < asked.num_lines; ++k) {
            const std::uint32_t offset = asked.offsets[k];
            if (const auto error = lineErrors.find(static_cast<int>(offset));
                error != lineErrors.end())
                return -error->second;
            if (offset >= chip.lines.size()) return -EINVAL;
            const auto* flags = attributeOf(config, GPIO_V2_LINE_ATTR_ID_FLAGS, k);
            const std::uint64_t lineFlags = flags ? flags->flags : config.flags;
            if (!validFlags(lineFlags)) return -EINVAL;
            if (chip.edgeError != 0 &&
                (lineFlags & (GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING)))
                return -chip.edgeError;
            const bool debounced = attributeOf(config, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, k) != nullptr;
            if (debounced && !(lineFlags & GPIO_V2_LINE_FLAG_INPUT)) return -EINVAL;
            if (debounced && chip.debounceError != 0) return -chip.debounceError;
            if (chip.biasError != 0 &&
                (lineFlags & (GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                              GPIO_V2_LINE_FLAG_BIAS_DISABLED)))
                return -chip.biasError;
            if (!chip.lines[offset].consumer.empty() || !distinct.insert(offset).second)
                return -EBUSY;
        }
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
        Descriptor descriptor;
        descriptor.chip = chipNumber;
        descriptor.isRequest = true;
        descriptor.offsets.assign(asked.offsets, asked.offsets + asked.num_lines);
        descriptor.eventWriter = pipeFds[1];
        for (std::uint32_t k = 0; k < asked.num_lines; ++k) {
            Line& held = chip.lines[asked.offsets[k]];
            held.consumer = asked.consumer;
            configure(held, config, k);
        }
        ++opens;
        asked.fd = pipeFds[0];
        fds_[asked.fd] = std::move(descriptor);
        return 0;
    }

    std::mutex mutex_;
    std::map<int, Descriptor> fds_;
    std::vector<Call> calls_;
};
