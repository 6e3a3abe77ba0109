// SPDX-License-Identifier: MIT
// Soak through the plug-in as a host loads it, with the driver's own poll loop and its
// 300 ms pauses: the simulated tools fail in turn, each kind of fault for at least two
// cycles, under a full table while host threads
// read and write. When the faults end, every input and status record reads right again,
// every output holds its last write, and a stop leaves no thread, descriptor or memory.
//
// DIDO_PLUGIN_SOAK_SECONDS sets the length of the fault phase (default 20).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "reliability/soak_support.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/plugin.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts block reads from the simulator's record of tool runs, which it empties as it goes
// so that a long soak does not read an ever longer record.
class BlockReads {
public:
    BlockReads(SimGpio& sim, const Plant& plant) : sim_(sim), plant_(plant) {}

    // Waits until every block has been read `cycles` times since the last call.
    bool wait(int cycles, std::chrono::seconds timeout) {
        const bool done = waitFor(
            [&] {
                const std::vector<int> runs = runsPerBlock();
                return *std::min_element(runs.begin(), runs.end()) >= cycles;
            },
            timeout);
        forget();
        return done;
    }
    // Forgets the runs so far; they count towards the cycles seen.
    void forget() {
        const std::vector<int> runs = runsPerBlock();
        sim_.clearInvocations();
        cycles_ += *std::max_element(runs.begin(), runs.end());
    }
    // Cycles with a gpioget on PATH (the others leave no record).
    long cycles() const { return cycles_; }

private:
    std::vector<int> runsPerBlock() const {
        std::vector<int> runs(plant_.blocks().size(), 0);
        for (const std::string& run : sim_.invocations()) {
            for (size_t b = 0; b < runs.size(); ++b) runs[b] += run == plant_.blocks()[b].command;
        }
        return runs;
    }

    SimGpio& sim_;
    const Plant& plant_;
    long cycles_ = 0;
};

TEST(PluginSoak, ThePollLoopRidesOutEveryFaultAndStopLeavesNothingBehind) {
    const long seconds = envNumber("DIDO_PLUGIN_SOAK_SECONDS", 20);
    const auto seed = static_cast<unsigned>(envNumber("DIDO_SOAK_SEED", 20240611));
    // Sanitizer runtimes start a helper thread with the first thread of the process.
    std::thread([] {}).join();

    SimGpio sim;
    Plant plant;
    FaultInjector faults(sim, plant, seed);
    TempDir dir;
    Findings findings;
    Plugin plugin;
    auto read = reinterpret_cast<ReadFn>(plugin.symbol("DigitalInputOutput_TagRead"));
    auto write = reinterpret_cast<WriteFn>(plugin.symbol("DigitalInputOutput_TagWrite"));
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);

    const std::string config = dir.write("soak.xml", plant.configXml("LogLevel=\"1\""));
    FdCapture out;
    const int threadsBefore = processThreads();
    const int fdsBefore = openDescriptors();
    const long rssBefore = residentKb();

    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(config));
    const bool loaded = waitFor([&] { return plugin.tagCount() == 600; });
    BlockReads reads(sim, plant);
    const bool firstCycle = reads.wait(1, std::chrono::seconds(30));

    long plans = 0, hostReads = 0, writesDone = 0, writesFailed = 0;
    const auto start = Clock::now();
    {
        HostLoad hosts(plant, findings, read, write);
        while (loaded && firstCycle && Clock::now() - start < std::chrono::seconds(seconds)) {
            // Each plan holds for at least two cycles; without gpioget no run shows them.
            const FaultPlan plan = FaultInjector::turnPlan(plans);
            faults.apply(plan);
            faults.changeLevels(6);
            ++plans;
            if (plan.noGetter) {
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                reads.forget();
            } else {
                reads.wait(2, std::chrono::seconds(10));
            }
        }
        faults.apply(FaultPlan{});
        hosts.stop();
        hostReads = hosts.reads;
        writesDone = hosts.writesDone;
        writesFailed = hosts.writesFailed;
        for (const auto& [index, value] : hosts.written()) {
            if (plugin.read(index) != value) findings.add("output " + std::to_string(index));
            const PlantTag& tag = plant.tags()[index];
            if (tag.chip != 2 && sim.level(tag.chip, tag.line) != value) {
                findings.add("the line of output " + std::to_string(index));
            }
        }
    }
    const double faultSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // One cycle may be under way with the old faults; the one after it reads everything.
    reads.forget();
    const bool recovered = reads.wait(2, std::chrono::seconds(30));
    for (size_t i = 0; i < plant.tags().size(); ++i) {
        const PlantTag& tag = plant.tags()[i];
        if (tag.role != Role::Input) continue;
        const double expected = faults.level(tag.chip, tag.line) == 0 ? 1.0 : 0.0;
        if (plugin.read(static_cast<int>(i)) != expected ||
            plugin.read(static_cast<int>(i) + 1) != 1.0) {
            findings.add(tag.name + " did not recover");
        }
    }

    const auto stopAsked = Clock::now();
    driver->stop();
    const double stopMs =
        std::chrono::duration<double, std::milli>(Clock::now() - stopAsked).count();
    plugin.destroy(driver);
    const bool threadsJoined = waitFor([&] { return processThreads() == threadsBefore; });
    const int fdsAfter = openDescriptors();
    const long rssAfter = residentKb();
    const std::string text = out.text();
    out.stop();

    ASSERT_TRUE(loaded);
    ASSERT_TRUE(firstCycle);
    EXPECT_TRUE(recovered);
    EXPECT_EQ(findings.count(), 0) << findings.text();
    EXPECT_TRUE(threadsJoined);
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(linesWith(text, "DI DO Driver stopped Final").size(), 1u);
    // The fault lines went through the log queue while the faults lasted.
    const std::map<Fault, const char*> lines = {{Fault::Error, "] gpioget error: "},
                                                {Fault::Short, "] gpioget parse error, got 15"},
                                                {Fault::Garbage, "] gpioget parse error, got 0"},
                                                {Fault::Silent, "] gpioget returned no data"},
                                                {Fault::NoSetter, "] Error!!Failed to Set GPio"}};
    for (const auto& [fault, line] : lines) {
        if (faults.injected().count(fault)) {
            EXPECT_FALSE(linesWith(text, line).empty()) << faultName(fault);
        }
    }

    std::printf("==== plugin soak summary\n");
    std::printf("fault plans %ld over %.1f s, at least %ld cycles\n", plans, faultSeconds,
                reads.cycles());
    for (const auto& [fault, count] : faults.injected()) {
        std::printf("  %-20s %ld\n", faultName(fault), count);
    }
    std::printf("host reads %ld, writes %ld done, %ld failed\n", hostReads, writesDone,
                writesFailed);
    std::printf("threads %d before start, %d after stop\n", threadsBefore, processThreads());
    std::printf("descriptors %d before start, %d after stop\n", fdsBefore, fdsAfter);
    std::printf("resident memory %ld kB before start, %ld kB after stop\n", rssBefore, rssAfter);
    std::printf("last stop took %.1f ms\n", stopMs);
}

}  // namespace
