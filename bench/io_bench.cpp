// SPDX-License-Identifier: MIT
// The input cycle and the tag entry points against the bare tool runs and memory loads
// they stand for, on the simulated GPIO tools.
//
// The tag table is filled directly, as the configuration step would: 600 input tags on
// gpiochip0, spread over N blocks of sixteen lines. The peers run exactly the commands the
// adapter runs (the setup checks this against the simulated tools' own log).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/io.h"
#include "logging/logger.h"
#include "support/sim_gpio.h"
#include "tags/tags.h"

// The read as it was before it told the host watchdog of the call (read_baseline.cpp).
double readWithoutWatch(int index);

namespace {

constexpr int CHIP = 0;
constexpr int CHIP_LINES = 38 * 16;
constexpr int INPUT_TAGS = TAG_TABLE_SIZE;  // 600
constexpr int OUTPUT_PIN = 17;
constexpr int PAIRED_REPETITIONS = 40;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::exit(1);
}

// The simulated chip, made once; it puts the simulated tools first on PATH until exit.
SimGpio& sim() {
    static SimGpio device;
    static const bool ready = [] {
        device.addChip(CHIP, CHIP_LINES, "bench");
        for (int line = 0; line < CHIP_LINES; line += 3) device.setLevel(CHIP, line, 1);
        return true;
    }();
    (void)ready;
    return device;
}

void clearTable() {
    resetTagState();
}

void fillRecord(TagRecord& record, const char* type, int index, int pin) {
    std::snprintf(record.name, sizeof record.name, "%s_%d", type, index);
    std::snprintf(record.type, sizeof record.type, "%s", type);
    std::snprintf(record.interface, sizeof record.interface, "gpiochip%d", CHIP);
    record.pin = pin;
    record.chip = CHIP_UNRESOLVED;
}

// 600 inputs over `blocks` blocks: tag i reads line i modulo (16 x blocks).
void fillInputs(int blocks) {
    sim();
    clearTable();
    GPIOChip["gpiochip0"] = CHIP;
    for (int i = 0; i < INPUT_TAGS; ++i) fillRecord(Tag[i], "DI", i, i % (16 * blocks));
    Tagcount = INPUT_TAGS;
    bindToChips();
}

int distinctBlocks() {
    std::set<std::pair<int, int>> blocks;
    for (int i = 0; i < Tagcount; ++i) blocks.insert({CHIP, Tag[i].pin / 16 * 16});
    return static_cast<int>(blocks.size());
}

// The commands one cycle runs: per block, the lines that inputs name, in ascending order.
std::vector<std::string> blockCommands() {
    std::set<int> lines;
    for (int i = 0; i < Tagcount; ++i) lines.insert(Tag[i].pin);
    std::vector<std::string> commands;
    int base = -1;
    for (int line : lines) {
        if (line / 16 * 16 != base) {
            base = line / 16 * 16;
            commands.push_back("gpioget gpiochip" + std::to_string(CHIP));
        }
        commands.back().append(" ").append(std::to_string(line));
    }
    for (std::string& command : commands) command += " 2>&1";
    return commands;
}

int gpiogetRuns() {
    int runs = 0;
    for (const std::string& command : sim().invocations()) {
        if (command.rfind("gpioget ", 0) == 0) ++runs;
    }
    return runs;
}

std::vector<std::string> loggedCommands() {
    std::vector<std::string> commands = sim().invocations();
    for (std::string& command : commands) command += " 2>&1";
    return commands;
}

// The logger runs as in a driver run, at the level a run starts with.
void startLogger() {
    Logger::setLevel(Logger::INFO);
    Logger::init();
}

// Runs the driver's operation and its peer back to back, in alternating order, so that both
// see the same moment of a noisy machine. The ratio is the median over the pairs: a slow
// spell of the machine spoils a pair or two, not the figure. The benchmark's own time
// covers both and the bookkeeping around them.
class PairedTimer {
public:
    template <class Dido, class Peer>
    void run(Dido&& dido, Peer&& peer) {
        double didoSeconds = 0;
        if (driverFirst_) didoSeconds = timed(dido);
        const double peerSeconds = timed(peer);
        if (!driverFirst_) didoSeconds = timed(dido);
        driverFirst_ = !driverFirst_;
        dido_ += didoSeconds;
        peer_ += peerSeconds;
        ratios_.push_back(didoSeconds / peerSeconds);
    }
    void report(benchmark::State& state) {
        const double iterations = static_cast<double>(state.iterations());
        state.counters["dido_ms"] = dido_ * 1e3 / iterations;
        state.counters["peer_ms"] = peer_ * 1e3 / iterations;
        std::sort(ratios_.begin(), ratios_.end());
        const size_t n = ratios_.size();
        state.counters["ratio"] =
            n % 2 ? ratios_[n / 2] : (ratios_[n / 2 - 1] + ratios_[n / 2]) / 2;
    }

private:
    template <class Work>
    static double timed(Work&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Shared by all repetitions, so that the order also alternates when a repetition has
    // a single iteration.
    static inline bool driverFirst_ = true;
    double dido_ = 0;
    double peer_ = 0;
    std::vector<double> ratios_;
};

// ---- Input cycle --------------------------------------------------------------------------

std::vector<std::string> g_commands;

void inputCycleUp(const benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    fillInputs(blocks);
    startLogger();
    g_commands = blockCommands();
    // The peer must run what the driver runs; checked once for each size.
    static std::set<int> checked;
    if (checked.insert(blocks).second) {
        sim().clearInvocations();
        runInputCycle();
        if (loggedCommands() != g_commands) fail("the peer's commands differ from the cycle's");
    }
    sim().clearInvocations();
}

// What a cycle cannot avoid: one shell and one tool per block, their first line read.
void barePopenRuns() {
    char line[256];
    for (const std::string& command : g_commands) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) fail("popen failed");
        benchmark::DoNotOptimize(std::fgets(line, sizeof line, pipe));
        pclose(pipe);
    }
}

void BM_InputCycle(benchmark::State& state) {
    PairedTimer timer;
    int cycleRuns = 0;
    for (auto _ : state) {
        const int before = gpiogetRuns();
        timer.run(runInputCycle, barePopenRuns);
        // The peer runs one tool per command, as the set-up checked.
        cycleRuns += gpiogetRuns() - before - static_cast<int>(g_commands.size());
    }
    timer.report(state);
    state.counters["tool_runs_per_cycle"] =
        static_cast<double>(cycleRuns) / static_cast<double>(state.iterations());
    state.counters["distinct_blocks"] = distinctBlocks();
}

// ---- Tag read -----------------------------------------------------------------------------

void tagsUp(const benchmark::State&) {
    fillInputs(38);
    for (int i = 0; i < INPUT_TAGS; ++i) Tag[i].value = i % 2;
}

void BM_TagRead_Dido(benchmark::State& state) {
    int index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DigitalInputOutput_TagRead(index));
        index = index + 1 == INPUT_TAGS ? 0 : index + 1;
    }
}

// The same records, read in place, as a host holding the exported table could.
void BM_TagRead_PlainLoad(benchmark::State& state) {
    int index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Tag[index].value);
        index = index + 1 == INPUT_TAGS ? 0 : index + 1;
    }
}

// The same load behind a call that the compiler may not inline or look into, as every
// entry point of a plug-in is for its host: what a read costs at the least.
__attribute__((noipa)) double calledLoad(int index) {
    if (index < 0 || index >= TAG_TABLE_SIZE) return std::numeric_limits<double>::quiet_NaN();
    return Tag[index].value;
}

void BM_TagRead_WithoutWatch(benchmark::State& state) {
    int index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(readWithoutWatch(index));
        index = index + 1 == INPUT_TAGS ? 0 : index + 1;
    }
}

void BM_TagRead_CalledLoad(benchmark::State& state) {
    int index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calledLoad(index));
        index = index + 1 == INPUT_TAGS ? 0 : index + 1;
    }
}

// ---- Tag write ----------------------------------------------------------------------------

constexpr int OUTPUT_INDEX = 0;

void outputUp(const benchmark::State&) {
    sim();
    clearTable();
    GPIOChip["gpiochip0"] = CHIP;
    fillRecord(Tag[OUTPUT_INDEX], "DO", OUTPUT_INDEX, OUTPUT_PIN);
    Tagcount = 1;
    bindToChips();
    startLogger();
}

void BM_TagWrite(benchmark::State& state) {
    const std::string commands[2] = {
        "gpioset gpiochip0 " + std::to_string(OUTPUT_PIN) + "=0",
        "gpioset gpiochip0 " + std::to_string(OUTPUT_PIN) + "=1",
    };
    PairedTimer timer;
    int value = 0;
    for (auto _ : state) {
        timer.run(
            [&] {
                if (!DigitalInputOutput_TagWrite(OUTPUT_INDEX, value)) fail("the write failed");
            },
            [&] {
                if (std::system(commands[value].c_str()) != 0) fail("the tool failed");
            });
        value ^= 1;
    }
    timer.report(state);
}

void loggerDown(const benchmark::State&) {
    Logger::shutdown();
    Logger::disableFileLogging();
}

// ---- Registration ----------------------------------------------------------------------------

const bool registered = [] {
    // Iterations per repetition: about 100 ms of tool runs each.
    const std::pair<int, int> cycleSizes[] = {{1, 12}, {8, 2}, {38, 1}};
    for (const auto& [blocks, iterations] : cycleSizes) {
        benchmark::RegisterBenchmark("InputCycle", BM_InputCycle)
            ->Arg(blocks)
            ->Iterations(iterations)
            ->Setup(inputCycleUp)
            ->Teardown(loggerDown)
            ->Repetitions(PAIRED_REPETITIONS)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    for (auto* bench :
         {benchmark::RegisterBenchmark("TagRead/Dido", BM_TagRead_Dido),
          benchmark::RegisterBenchmark("TagRead/PlainLoad", BM_TagRead_PlainLoad),
          benchmark::RegisterBenchmark("TagRead/CalledLoad", BM_TagRead_CalledLoad),
          benchmark::RegisterBenchmark("TagRead/WithoutWatch", BM_TagRead_WithoutWatch)}) {
        bench->Setup(tagsUp)->MinTime(0.1)->Repetitions(10)->ReportAggregatesOnly(true);
    }
    benchmark::RegisterBenchmark("TagWrite", BM_TagWrite)
        ->Setup(outputUp)
        ->Teardown(loggerDown)
        ->Iterations(10)
        ->Repetitions(PAIRED_REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
