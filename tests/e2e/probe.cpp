// SPDX-License-Identifier: MIT
// dido-e2e-probe: the end-to-end guests' measuring host. It loads the plug-in as a host
// does (dlopen, create, start, readTag) and makes real edges through gpio-sim's sysfs
// `pull` attribute:
//
//   latency PLUGIN CONFIG INDEX PULL EDGES GAP_MS
//                                            the time from each edge to readTag seeing it;
//                                            each edge comes 0 to GAP_MS ms after the last
//                                            was seen, so that edges fall anywhere in a cycle
//   pulses PLUGIN CONFIG INDEX PULL HIGH_MS LOW_MS COUNT
//                                            pulses of that shape; what readTag saw of them
//   cycle PLUGIN CHIP LINES CYCLES           the driver's input cycle over LINES inputs of
//                                            gpiochipCHIP against bare GET_VALUES calls
//   count PLUGIN CONFIG INDEX PULL PULSES PERIOD_US EDGES_PER_PULSE
//                                            PULSES pulses, one every PERIOD_US (0: as fast
//                                            as the pulls go), counted by a CNT; then a
//                                            count write of 0 and one more pulse
//   lost PLUGIN CONFIG INDEX PULL EDGES      EDGES edges on a CNT of Edge="both" while the
//                                            driver's poll thread is held in its pause
//
// Each prints one line of figures ("key value" pairs) on standard output and exits 0, or
// says why not on standard error and exits 1. INDEX is a DI (for latency and pulses) or a
// CNT whose status record follows it and PULL the sysfs file of its line; a DI must be
// inverted (the default), and the line is pulled down at the start.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dido_driver/IDDriver.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration span) {
    return std::chrono::duration<double, std::micro>(span).count();
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "dido-e2e-probe: %s\n", why.c_str());
    std::exit(1);
}

// The plug-in, loaded and started on one configuration; stopped and destroyed at the end.
class Driver {
public:
    Driver(const char* plugin, const std::string& config) {
        handle_ = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) fail(std::string("dlopen: ") + dlerror());
        const auto create = reinterpret_cast<DidoCreateFn>(dlsym(handle_, "create"));
        destroy_ = reinterpret_cast<DidoDestroyFn>(dlsym(handle_, "destroy"));
        if (create == nullptr || destroy_ == nullptr) fail("the plug-in exports no create/destroy");
        driver_ = create();
        if (driver_ == nullptr || !driver_->start(config)) fail("start(" + config + ") failed");
    }
    ~Driver() {
        destroy_(driver_);
        dlclose(handle_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    double read(int index) const { return driver_->readTag(index); }
    bool write(int index, double value) const { return driver_->writeTag(index, value); }

    // Waits for the input's status record to say a good read and for its value.
    void waitFor(int index, double value) const {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (read(index + 1) != 1.0 || read(index) != value) {
            if (Clock::now() > deadline)
                fail("tag " + std::to_string(index) + " never read " + std::to_string(value));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void* handle_ = nullptr;
    DidoDestroyFn destroy_ = nullptr;
    IDDriver* driver_ = nullptr;
};

// gpio-sim's pull of one line: the simulated outside world. A change is an edge.
class Pull {
public:
    explicit Pull(const char* path) : fd_(open(path, O_WRONLY | O_CLOEXEC)) {
        if (fd_ < 0) fail(std::string("open ") + path + ": " + std::strerror(errno));
    }
    ~Pull() { close(fd_); }
    Pull(const Pull&) = delete;
    Pull& operator=(const Pull&) = delete;

    void set(bool up) const {
        const char* text = up ? "pull-up" : "pull-down";
        if (pwrite(fd_, text, std::strlen(text), 0) < 0)
            fail(std::string("write ") + text + ": " + std::strerror(errno));
    }

private:
    int fd_;
};

// When a ppoll of the driver's last returned: set by the exported ppoll below.
std::atomic<Clock::duration::rep> lastWaitEnd{0};

// The kernel's timestamp (CLOCK_MONOTONIC, the steady clock's) of the last edge event the
// driver read: when the kernel's interrupt handler saw the edge. Set by the exported read
// below.
std::atomic<std::uint64_t> lastEventStamp{0};

// While true, the exported ppoll below holds its caller (the driver's poll thread) before
// its pause: no edge is read and no cycle runs. `parked` says a caller is held.
std::atomic<bool> holdPauses{false};
std::atomic<bool> parked{false};

// The value an inverted input reads with its line at `up`.
double inverted(bool up) {
    return up ? 0.0 : 1.0;
}

struct Spread {
    double median, p99, max;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double share) {
        const auto rank =
            static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
        return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
    };
    return {at(0.5), at(0.99), values.back()};
}

int latency(char** args) {
    const int index = std::stoi(args[2]);
    const int edges = std::stoi(args[4]);
    std::uniform_int_distribution<int> gapUs(0, std::stoi(args[5]) * 1000);
    std::minstd_rand random(23);  // the same gaps every run
    const Pull pull(args[3]);
    const Driver driver(args[0], args[1]);
    driver.waitFor(index, inverted(false));

    // One vCPU: the reader yields between reads so that the driver's thread can run. An edge
    // the poll thread was woken for splits into the wake (edge to ppoll's return) and the
    // driver's part (ppoll's return to the value in readTag); "awake": it was not asleep.
    // The kernel's timestamp of the edge event splits it again: gpio-sim's part (the sysfs
    // write until the interrupt handler ran) and everything after the kernel saw the edge.
    std::vector<double> seen, wakes, stores, stamped, fromStamp;
    int missed = 0, awake = 0;
    bool up = false;
    for (int k = 0; k < edges; ++k) {
        up = !up;
        const double wanted = inverted(up);
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        const auto edge = Clock::now();
        pull.set(up);
        const auto deadline = edge + std::chrono::seconds(5);
        auto now = Clock::now();
        while (driver.read(index) != wanted && now < deadline) {
            sched_yield();
            now = Clock::now();
        }
        if (driver.read(index) != wanted) {
            ++missed;
            driver.waitFor(index, wanted);
            continue;
        }
        seen.push_back(microseconds(now - edge));
        const Clock::time_point stamp{std::chrono::nanoseconds(lastEventStamp.load())};
        if (stamp > edge) {
            stamped.push_back(microseconds(stamp - edge));
            fromStamp.push_back(microseconds(now - stamp));
        }
        const Clock::time_point woke{Clock::duration{lastWaitEnd.load()}};
        if (woke > edge) {
            wakes.push_back(microseconds(woke - edge));
            stores.push_back(microseconds(now - woke));
        } else {
            ++awake;
        }
    }
    if (seen.empty()) fail("no edge was seen");
    const Spread s = spread(seen);
    const Spread w = wakes.empty() ? Spread{} : spread(wakes);
    const Spread d = stores.empty() ? Spread{} : spread(stores);
    const Spread k = stamped.empty() ? Spread{} : spread(stamped);
    const Spread f = fromStamp.empty() ? Spread{} : spread(fromStamp);
    std::printf(
        "edges %d seen %zu missed %d median_us %.0f p99_us %.0f max_us %.0f woken %zu "
        "wake_median_us %.0f wake_p99_us %.0f driver_median_us %.0f driver_p99_us %.0f awake %d "
        "stamped %zu to_stamp_median_us %.0f to_stamp_p99_us %.0f from_stamp_median_us %.0f "
        "from_stamp_p99_us %.0f from_stamp_max_us %.0f\n",
        edges, seen.size(), missed, s.median, s.p99, s.max, wakes.size(), w.median, w.p99, d.median,
        d.p99, awake, stamped.size(), k.median, k.p99, f.median, f.p99, f.max);
    return 0;
}

int pulses(char** args) {
    const int index = std::stoi(args[2]);
    const auto high = std::chrono::milliseconds(std::stoi(args[4]));
    const auto low = std::chrono::milliseconds(std::stoi(args[5]));
    const int count = std::stoi(args[6]);
    const Pull pull(args[3]);
    const Driver driver(args[0], args[1]);
    driver.waitFor(index, inverted(false));

    // Samples readTag every millisecond until `until`, counting the changes of its value.
    double last = driver.read(index);
    int changes = 0;
    const auto sampleUntil = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            const double now = driver.read(index);
            if (now != last) ++changes;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::vector<double> widths;
    for (int k = 0; k < count; ++k) {
        const auto rise = Clock::now();
        pull.set(true);
        sampleUntil(rise + high);
        const auto fall = Clock::now();
        pull.set(false);
        widths.push_back(microseconds(fall - rise) / 1000.0);
        sampleUntil(fall + low);
    }
    const Spread s = spread(widths);
    std::printf("pulses %d high_ms_min %.1f high_ms_max %.1f changes %d final %g\n", count,
                *std::min_element(widths.begin(), widths.end()), s.max, changes, last);
    return 0;
}

// Waits until `done` holds, failing with `what` after 30 s.
template <typename Done>
void waitUntil(Done done, const std::string& what) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > deadline) fail(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int countPulses(char** args) {
    const int index = std::stoi(args[2]);
    const int pulses = std::stoi(args[4]);
    const auto period = std::chrono::microseconds(std::stoi(args[5]));
    const int perPulse = std::stoi(args[6]);
    const double wanted = static_cast<double>(pulses) * perPulse;
    const Pull pull(args[3]);
    const Driver driver(args[0], args[1]);
    // Edges before the line is requested are not counted: start once it counts.
    driver.waitFor(index, 0.0);

    // Each pulse rises at its slot's start and falls half a period later; a late pull is
    // made at once, so the rate is the period's or what the pulls allow.
    const auto begin = Clock::now();
    for (int k = 0; k < pulses; ++k) {
        std::this_thread::sleep_until(begin + k * period);
        pull.set(true);
        std::this_thread::sleep_until(begin + k * period + period / 2);
        pull.set(false);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The count catches up with the events still queued; a good status all along.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (driver.read(index) < wanted && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double counted = driver.read(index);
    const double status = driver.read(index + 1);

    // A count write of 0 resets it, and the next pulse counts from there.
    const bool written = driver.write(index, 0.0);
    const double reset = driver.read(index);
    pull.set(true);
    pull.set(false);
    waitUntil([&] { return driver.read(index) >= perPulse; },
              "the pulse after the reset was not counted");
    std::printf(
        "counted %.0f of %.0f pulses %d seconds %.3f rate_hz %.0f status %g write0 %s reset %g "
        "after_pulse %g\n",
        counted, wanted, pulses, seconds, pulses / seconds, status, written ? "true" : "false",
        reset, driver.read(index));
    return 0;
}

int holdForLoss(char** args) {
    const int index = std::stoi(args[2]);
    const int edges = std::stoi(args[4]);
    const Pull pull(args[3]);
    const Driver driver(args[0], args[1]);
    driver.waitFor(index, 0.0);

    holdPauses = true;
    waitUntil([] { return parked.load(); }, "the poll thread never came to its pause");
    const double before = driver.read(index);
    for (int k = 0; k < edges; ++k) pull.set(k % 2 == 0);
    holdPauses = false;
    holdPauses.notify_all();

    // The cycle after the events with the gap reads 0.0 for the status, the next 1.0 again;
    // by then every queued event has been read.
    waitUntil([&] { return driver.read(index + 1) == 0.0; },
              "the status never read 0 after the loss");
    waitUntil([&] { return driver.read(index + 1) == 1.0; }, "the status never read 1 again");
    std::printf("held %d counted %.0f\n", edges, driver.read(index) - before);
    return 0;
}

// --- the driver's input cycle, seen from inside the host process --------------------------
// This program exports ppoll, ioctl and read, so the plug-in's calls of them come here first
// (the executable is first in the global lookup scope). The poll thread's cycle is the time
// from its pause's end (ppoll returns) to the next pause (ppoll is called), counted only when
// it made the expected number of GET_VALUES calls in between.

std::mutex cyclesMutex;
std::vector<double> driverCycles;
std::atomic<int> expectedReads{-1};
thread_local Clock::time_point pauseEnded;
thread_local int readsSincePause = -1;

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The descriptors of the line requests the process made, so that the exported read knows
// an edge event's record.
std::mutex requestsMutex;
std::vector<int> lineRequests;

void noteLineRequest(int fd) {
    std::lock_guard lock(requestsMutex);
    lineRequests.push_back(fd);
}

bool isLineRequest(int fd) {
    std::lock_guard lock(requestsMutex);
    return std::find(lineRequests.begin(), lineRequests.end(), fd) != lineRequests.end();
}

void pauseBegins() {
    const int wanted = expectedReads.load(std::memory_order_relaxed);
    if (wanted > 0 && readsSincePause == wanted) {
        const double span = microseconds(Clock::now() - pauseEnded);
        std::lock_guard lock(cyclesMutex);
        driverCycles.push_back(span);
    }
}

void pauseEnds() {
    readsSincePause = 0;
    pauseEnded = Clock::now();
    lastWaitEnd = pauseEnded.time_since_epoch().count();
}

}  // namespace

extern "C" {
int ioctl(int fd, unsigned long request, ...) {
    static const auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == GPIO_V2_LINE_GET_VALUES_IOCTL && readsSincePause >= 0) ++readsSincePause;
    const int result = real(fd, request, argument);
    if (request == GPIO_V2_GET_LINE_IOCTL && result == 0)
        noteLineRequest(static_cast<const gpio_v2_line_request*>(argument)->fd);
    return result;
}

// Edge events are read in whole records from a line request; the last one's timestamp is
// kept. Other reads pass through untouched.
ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = real(fd, buffer, size);
    constexpr size_t RECORD = sizeof(gpio_v2_line_event);
    if (got > 0 && size % RECORD == 0 && static_cast<size_t>(got) % RECORD == 0 &&
        isLineRequest(fd)) {
        const auto* events = static_cast<const gpio_v2_line_event*>(buffer);
        lastEventStamp = events[static_cast<size_t>(got) / RECORD - 1].timestamp_ns;
    }
    return got;
}

ssize_t __read_chk(int fd, void* buffer, size_t size, size_t) {
    return read(fd, buffer, size);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* signals) {
    static const auto real =
        next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    pauseBegins();
    if (holdPauses.load()) {
        parked = true;
        holdPauses.wait(true);
        parked = false;
    }
    const int result = real(fds, count, timeout, signals);
    pauseEnds();
    return result;
}

// The fortified name of the same call, in builds with _FORTIFY_SOURCE.
int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* signals,
                size_t) {
    return ppoll(fds, count, timeout, signals);
}
}

namespace {

std::string writeCycleConfig(int chip, int lines) {
    const std::string path = "/tmp/probe-cycle.xml";
    std::ofstream out(path);
    out << "<Options>\n  <Drv LogLevel=\"4\" GpioBackend=\"chardev\" PollMs=\"20\"/>\n"
        << "  <settings/>\n  <Tags>\n";
    for (int line = 0; line < lines; ++line)
        out << "    <Tag Name=\"in" << line << "\" Type=\"DI\" Pin=\"" << line
            << "\" interface=\"gpiochip" << chip << "\"/>\n";
    out << "  </Tags>\n</Options>\n";
    if (!out) fail("cannot write " + path);
    return path;
}

// The same lines as the driver holds them: requests of at most GPIO_V2_LINES_MAX inputs.
std::vector<int> requestInputs(int chip, int lines) {
    const std::string path = "/dev/gpiochip" + std::to_string(chip);
    const int chipFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (chipFd < 0) fail("open " + path + ": " + std::strerror(errno));
    std::vector<int> requests;
    for (int first = 0; first < lines; first += GPIO_V2_LINES_MAX) {
        gpio_v2_line_request request{};
        request.num_lines = static_cast<std::uint32_t>(std::min(GPIO_V2_LINES_MAX, lines - first));
        for (std::uint32_t k = 0; k < request.num_lines; ++k) request.offsets[k] = first + k;
        request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
        std::strcpy(request.consumer, "dido-e2e-probe");
        if (::ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) < 0)
            fail(std::string("line request: ") + std::strerror(errno));
        requests.push_back(request.fd);
    }
    close(chipFd);
    return requests;
}

int cycle(char** args) {
    const int chip = std::stoi(args[1]);
    const int lines = std::stoi(args[2]);
    const int cycles = std::stoi(args[3]);
    const int requests = (lines + GPIO_V2_LINES_MAX - 1) / GPIO_V2_LINES_MAX;
    expectedReads = requests;
    {
        const Driver driver(args[0], writeCycleConfig(chip, lines));
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (;;) {
            {
                std::lock_guard lock(cyclesMutex);
                // The first cycles also request the lines; they are left out.
                if (driverCycles.size() >= static_cast<std::size_t>(cycles) + 2) break;
            }
            if (Clock::now() > deadline) fail("the driver made too few whole cycles");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        expectedReads = -1;
    }
    std::vector<double> ours;
    {
        std::lock_guard lock(cyclesMutex);
        ours.assign(driverCycles.end() - cycles, driverCycles.end());
    }

    // The bare reads: the same number of GET_VALUES calls over the same lines, back to back,
    // with a pause between rounds as the driver has.
    const std::vector<int> held = requestInputs(chip, lines);
    std::vector<double> bare;
    for (int round = 0; round < cycles; ++round) {
        const auto begin = Clock::now();
        for (std::size_t k = 0; k < held.size(); ++k) {
            const int count =
                std::min(GPIO_V2_LINES_MAX, lines - static_cast<int>(k) * GPIO_V2_LINES_MAX);
            gpio_v2_line_values values{};
            values.mask = ~std::uint64_t{0} >> (GPIO_V2_LINES_MAX - count);
            if (::ioctl(held[k], GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0)
                fail(std::string("GET_VALUES: ") + std::strerror(errno));
        }
        bare.push_back(microseconds(Clock::now() - begin));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : held) close(fd);

    const Spread d = spread(ours), b = spread(bare);
    std::printf(
        "inputs %d reads %d cycles %d driver_median_us %.0f driver_p99_us %.0f "
        "bare_median_us %.0f bare_p99_us %.0f ratio %.2f\n",
        lines, requests, cycles, d.median, d.p99, b.median, b.p99, d.median / b.median);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "latency" && argc == 8) return latency(argv + 2);
        if (mode == "pulses" && argc == 9) return pulses(argv + 2);
        if (mode == "cycle" && argc == 6) return cycle(argv + 2);
        if (mode == "count" && argc == 9) return countPulses(argv + 2);
        if (mode == "lost" && argc == 7) return holdForLoss(argv + 2);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    std::fprintf(stderr,
                 "usage: dido-e2e-probe latency PLUGIN CONFIG INDEX PULL EDGES GAP_MS\n"
                 "       dido-e2e-probe pulses PLUGIN CONFIG INDEX PULL HIGH_MS LOW_MS COUNT\n"
                 "       dido-e2e-probe cycle PLUGIN CHIP LINES CYCLES\n"
                 "       dido-e2e-probe count PLUGIN CONFIG INDEX PULL PULSES PERIOD_US "
                 "EDGES_PER_PULSE\n"
                 "       dido-e2e-probe lost PLUGIN CONFIG INDEX PULL EDGES\n");
    return 2;
}
