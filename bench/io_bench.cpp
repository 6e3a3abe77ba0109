// SPDX-License-Identifier: MIT
// The input cycle and the tag entry points against the bare tool runs and memory loads
// they stand for, on the simulated GPIO tools.
//
// The tag table is filled directly, as the configuration step would: 600 input tags on
// gpiochip0, spread over N blocks of sixteen lines. The peers run exactly the commands the
// adapter runs (the setup checks this against the simulated tools' own log).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpio/tool_run.h"
#include "io/io.h"
#include "logging/logger.h"
#include "support/sim_gpio.h"
#include "tags/tags.h"

extern char** environ;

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
        runMeasured([&] { return timed(dido); }, [&] { return timed(peer); });
    }
    // The same, for work that measures itself (in another process) and returns its seconds.
    template <class Dido, class Peer>
    void runMeasured(Dido&& dido, Peer&& peer) {
        double didoSeconds = 0;
        if (driverFirst_) didoSeconds = dido();
        const double peerSeconds = peer();
        if (!driverFirst_) didoSeconds = dido();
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

// ---- Tool start against the host's size ---------------------------------------------------

// Two copies of this binary stand for hosts: one with its small heap, one with a large heap
// made resident. Each times one tool run on request, so that the request's round trip stays
// out of the figure. Requests (one byte each) and their answers (seconds, or -1 on failure):
constexpr char SIGCHLD_DEFAULT = 'D';
constexpr char SIGCHLD_IGNORED = 'I';
constexpr char TOOL_RUN = 'T';   // the driver's tool run of "true", found on PATH
constexpr char HOST_COPY = 'F';  // fork and reap a child that exits at once: a copy of the host

double residentMib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double serveRequest(char request) {
    const auto start = std::chrono::steady_clock::now();
    switch (request) {
        case SIGCHLD_DEFAULT:
            signal(SIGCHLD, SIG_DFL);
            return 0;
        case SIGCHLD_IGNORED:
            signal(SIGCHLD, SIG_IGN);
            return 0;
        case TOOL_RUN:
            return gpio::runTool({"true"}, gpio::Capture::Nothing, 5000).succeeded()
                       ? secondsSince(start)
                       : -1;
        case HOST_COPY: {
            const pid_t pid = fork();
            if (pid == 0) _exit(0);
            if (pid < 0) return -1;
            waitpid(pid, nullptr, 0);
            return secondsSince(start);
        }
        default:
            return -1;
    }
}

// Where the machine has it to spare, 2 GiB; else the most that leaves others their room, and
// never less than 1 GiB. Other builds and test suites share the machine.
long largeHeapMib() {
    constexpr long WANTED = 2048;
    constexpr long LEAST = 1024;
    constexpr long ROOM = 4096;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long kib = 0;
    while (meminfo >> key >> kib && key != "MemAvailable:") meminfo.ignore(64, '\n');
    return std::clamp(kib / 1024 - ROOM, LEAST, WANTED);
}

class HostProcess {
public:
    explicit HostProcess(long heapMib) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("socketpair failed");
        fd_ = ends[0];
        fcntl(fd_, F_SETFD, FD_CLOEXEC);
        std::string fd = std::to_string(ends[1]);
        std::string mib = std::to_string(heapMib);
        char worker[] = "--tool-start-worker";
        char* argv[] = {worker, worker, fd.data(), mib.data(), nullptr};
        if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
            fail("cannot start a host process");
        }
        close(ends[1]);
        // The worker answers once its heap is resident.
        if (!answer(resident_) || resident_ < static_cast<double>(heapMib)) {
            fail("the host process's heap is not resident");
        }
        // The first run also settles how tools start on this system: not timed.
        ask(TOOL_RUN);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        close(fd_);
        waitpid(pid_, nullptr, 0);
    }

    double ask(char request) {
        double seconds = -1;
        if (write(fd_, &request, 1) != 1 || !answer(seconds) || seconds < 0) {
            fail("a host process's request failed");
        }
        return seconds;
    }
    double resident() const { return resident_; }

private:
    bool answer(double& value) {
        return recv(fd_, &value, sizeof value, MSG_WAITALL) == sizeof value;
    }

    int fd_ = -1;
    pid_t pid_ = -1;
    double resident_ = 0;
};

struct Hosts {
    HostProcess small{0};
    HostProcess large{largeHeapMib()};
};

// Made once and kept for the whole run, so that the large heap is paid for once.
Hosts& hosts() {
    static Hosts both;
    return both;
}

// Times `request` in the large host against the small one, pair by pair.
void pairedHosts(benchmark::State& state, char disposition, char request) {
    Hosts& both = hosts();
    both.small.ask(disposition);
    both.large.ask(disposition);
    PairedTimer timer;
    for (auto _ : state) {
        timer.runMeasured([&] { return both.large.ask(request); },
                          [&] { return both.small.ask(request); });
    }
    timer.report(state);
    state.counters["large_mib"] = both.large.resident();
    state.counters["small_mib"] = both.small.resident();
    state.SetLabel(gpio::toolStartDescription());
}

void BM_ToolStart(benchmark::State& state, char disposition) {
    pairedHosts(state, disposition, TOOL_RUN);
}

// The control: a start that copies the host grows with it, and this figure shows it.
void BM_HostCopy(benchmark::State& state) {
    pairedHosts(state, SIGCHLD_DEFAULT, HOST_COPY);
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
    // A few seconds in all: a tool run takes a few ms here, a copy of the large host a few
    // hundred.
    for (const auto& [name, disposition] :
         {std::pair{"ToolStart/SigchldDefault", SIGCHLD_DEFAULT},
          std::pair{"ToolStart/SigchldIgnored", SIGCHLD_IGNORED}}) {
        benchmark::RegisterBenchmark(name, BM_ToolStart, disposition)
            ->Iterations(10)
            ->Repetitions(20)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("ToolStart/HostCopy", BM_HostCopy)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

// A host process for the tool start benchmarks (main.cpp starts it for a "--tool-start-worker"
// argument): its heap made resident, then requests served until the socket closes.
int toolStartWorker(const char* fdText, const char* heapMibText) {
    const int fd = std::atoi(fdText);
    const std::size_t bytes = std::strtoull(heapMibText, nullptr, 10) << 20;
    if (bytes > 0) {
        void* heap =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (heap == MAP_FAILED) return 1;
        // Small pages, as most of a host's heap is: a copy of the host costs per page.
        madvise(heap, bytes, MADV_NOHUGEPAGE);
        for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(heap)[at] = 1;
    }
    const double resident = residentMib();
    if (write(fd, &resident, sizeof resident) != sizeof resident) return 1;
    char request;
    while (read(fd, &request, 1) == 1) {
        const double seconds = serveRequest(request);
        if (write(fd, &seconds, sizeof seconds) != sizeof seconds) return 1;
    }
    return 0;
}
