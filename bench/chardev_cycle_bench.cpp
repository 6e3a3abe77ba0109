// SPDX-License-Identifier: MIT
// The poll thread's work per cycle with the character device, against the fake kernel of
// the unit tests: its ioctls cost next to nothing, so the figure is the driver's own work.
//
// 600 inputs on one chip, tag i on line i and each followed by the next as its status
// record, through the character device with edge events on: the configuration the
// end-to-end guests time. A cycle is what the poll thread does from the end of one pause to
// the start of the next. The peer is the cycle's ioctls alone: as many bare
// GPIO_V2_LINE_GET_VALUES_IOCTL calls on requests of the same lines, on a second fake.
#include <linux/gpio.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "gpio/backend.h"
#include "gpio/chardev.h"
#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "support/temp_dir.h"
#include "tags/tags.h"
#include "unit/fake_kernel.h"

namespace {

constexpr int CHIP = 0;
constexpr int INPUTS = TAG_TABLE_SIZE;  // 600
constexpr int READS = (INPUTS + GPIO_V2_LINES_MAX - 1) / GPIO_V2_LINES_MAX;
// The fakes record every call; their records are emptied now and then, so that they do not
// grow without end. They also allocate once per call, on either side.
constexpr std::size_t RECORDED_READS = 1 << 16;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::exit(1);
}

void addLevels(FakeKernel& kernel) {
    kernel.addChip(CHIP, INPUTS, "bench");
    for (int line = 0; line < INPUTS; line += 3) kernel.line(CHIP, line).level = 1;
}

std::string cycleConfig() {
    std::string xml =
        "<Options><Drv LogLevel=\"4\" GpioBackend=\"chardev\" PollMs=\"20\"/>"
        "<settings/><Tags>";
    for (int line = 0; line < INPUTS; ++line) {
        xml += "<Tag Name=\"in" + std::to_string(line) + "\" Type=\"DI\" Pin=\"" +
               std::to_string(line) + "\" interface=\"gpiochip0\"/>";
    }
    return xml + "</Tags></Options>";
}

// The run, bound as a start binds it, with the poll thread's steps left to the benchmark.
struct ChardevRun {
    FakeKernel kernel;
    TempDir dir;
    std::vector<pollfd> waits;

    ChardevRun() {
        addLevels(kernel);
        resetTagState();
        gpio::setKernel(&kernel);
        Logger::setLevel(Logger::ERROR);
        Logger::init();
        if (!runConfigurationStep(dir.write("cycle.xml", cycleConfig())))
            fail("the configuration did not load");
        gpio::beginRun(configuredGpioTools());
        gpio::detectRunChips();
        bindToChips();
        kernel.reads.reserve(RECORDED_READS);
        kernel.reads.clear();
        turn();
        if (kernel.reads.size() != READS) fail("a cycle does not read each request once");
        if (waits.size() != READS) fail("not every request watches edges");
        for (int i = 0; i + 1 < INPUTS; ++i) {
            const double expected = i % 3 == 0 ? 0.0 : 1.0;
            if (DigitalInputOutput_TagRead(i) != expected) fail("an input reads a wrong value");
        }
    }
    ~ChardevRun() {
        gpio::endRun();
        gpio::resetBackend();
        gpio::setKernel(nullptr);
        Logger::shutdown();
        resetTagState();
    }

    // From the end of one pause to the start of the next (the driver's run loop).
    void turn() {
        if (kernel.reads.size() > RECORDED_READS - READS) kernel.forgetCalls();
        watchHost();
        benchmark::DoNotOptimize(runInputCycle());
        inputEdgeWaits(waits);
        watchHost();
        benchmark::DoNotOptimize(endDuePulses());
    }
};

// The bare reads: the same lines in requests of GPIO_V2_LINES_MAX, read back to back.
struct BareReads {
    FakeKernel kernel;
    std::vector<chardev::LineRequest> held;

    BareReads() {
        addLevels(kernel);
        const int chipFd = kernel.open("/dev/gpiochip0");
        if (chipFd < 0) fail("cannot open the fake chip");
        for (int first = 0; first < INPUTS; first += GPIO_V2_LINES_MAX) {
            std::vector<chardev::LineConfig> lines;
            for (int line = first; line < std::min(INPUTS, first + GPIO_V2_LINES_MAX); ++line)
                lines.push_back({line, {}});
            chardev::RequestResult result = chardev::requestLines(kernel, chipFd, lines);
            if (result.refusal.error != 0) fail("the fake refused a bare request");
            held.push_back(std::move(result.request));
        }
        kernel.close(chipFd);
        kernel.reads.reserve(RECORDED_READS);
    }

    void read() {
        if (kernel.reads.size() > RECORDED_READS - READS) kernel.forgetCalls();
        for (chardev::LineRequest& request : held) {
            gpio_v2_line_values values{};
            values.mask = ~std::uint64_t{0} >> (GPIO_V2_LINES_MAX - request.offsets().size());
            if (kernel.ioctl(request.fd(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0)
                fail("a bare read failed");
            benchmark::DoNotOptimize(values.bits);
        }
    }
};

// Made at the first use and kept: the tag table and the run's backend are the library's own.
ChardevRun& chardevRun() {
    static ChardevRun run;
    return run;
}

// Heap allocations per call of `work` in the steady state, on this thread (the poll thread's
// part), counted apart from the timed calls.
template <typename Work>
double allocationsPerCall(Work&& work) {
    constexpr int COUNTED = 100;
    const std::uint64_t before = bench::allocationsOnThisThread();
    for (int k = 0; k < COUNTED; ++k) work();
    return static_cast<double>(bench::allocationsOnThisThread() - before) / COUNTED;
}

void BM_ChardevCycle(benchmark::State& state) {
    ChardevRun& run = chardevRun();
    for (auto _ : state) run.turn();
    state.counters["allocs_per_cycle"] = allocationsPerCall([&] { run.turn(); });
}

void BM_ChardevCycle_BareReads(benchmark::State& state) {
    static BareReads bare;
    for (auto _ : state) bare.read();
    state.counters["allocs_per_cycle"] = allocationsPerCall([&] { bare.read(); });
}

const bool registered = [] {
    benchmark::RegisterBenchmark("ChardevCycle/Dido", BM_ChardevCycle)
        ->MinTime(0.2)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ChardevCycle/BareReads", BM_ChardevCycle_BareReads)
        ->MinTime(0.2)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
