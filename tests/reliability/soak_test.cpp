// SPDX-License-Identifier: MIT
// Soak of the input cycle and the tag entry points while the GPIO tools fail in turn. The
// test is the poll thread: it runs the cycles back to back (the 300 ms pause belongs to the
// driver's loop, which plugin_soak_test runs) and after every cycle compares each status
// record and input with what the simulated tool recorded that it answered. Host threads
// read and write throughout.
//
// DIDO_SOAK_CYCLES (default 2000) and DIDO_SOAK_SECONDS (default 0) set the length: the
// run ends when both are reached. DIDO_SOAK_SEED picks another fault sequence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "reliability/soak_support.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"
#include "tags/tags.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer runtimes hold freed memory back and shadow what is used, and an emulator's
// resident memory is its own: no flat figure there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DIDO_UNDER_EMULATOR)
constexpr bool RSS_IS_INFLATED = true;
#elif defined(__has_feature)
constexpr bool RSS_IS_INFLATED =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool RSS_IS_INFLATED = false;
#endif

// What a cycle must make of a block, from the simulator's record of the run: a reading when
// the tool exited 0, wrote nothing to standard error and printed one value for every line.
std::optional<std::vector<int>> answered(const SimGpio::Invocation* run, size_t count) {
    if (!run || run->status != 0 || !run->err.empty()) return std::nullopt;
    std::istringstream first(run->out.substr(0, run->out.find('\n')));
    std::vector<int> values;
    for (int value; values.size() < count && first >> value;) values.push_back(value);
    int extra = 0;
    if (values.size() < count || first >> extra) return std::nullopt;
    return values;
}

// True once a marker logged now has gone through the queue into the ring of recent lines;
// a marker dropped by a full queue is logged again.
bool logQueueMoves(long n, std::chrono::milliseconds* waited) {
    const auto start = Clock::now();
    const std::string marker = "soak marker " + std::to_string(n) + "\n";
    const bool seen = waitFor(
        [&] {
            Logger::log(Logger::WARN, "soak marker %ld\n", n);
            for (const std::string& line : Logger::recentLines()) {
                if (line.size() >= marker.size() &&
                    line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(20));
    *waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return seen;
}

struct Figures {
    long cycles = 0;
    long goodReads = 0, failedReads = 0;
    int fdBefore = 0, fdEnd = 0;
    long rssWarm = 0, rssEnd = 0;
    std::chrono::milliseconds longestLogWait{0};
    double seconds = 0;
};

void printSummary(const Figures& f, const FaultInjector& faults, const HostLoad& hosts,
                  const Findings& findings) {
    std::printf("==== soak summary\n");
    std::printf("cycles run           %ld in %.1f s\n", f.cycles, f.seconds);
    std::printf("block reads          %ld good, %ld failed\n", f.goodReads, f.failedReads);
    std::printf("faults injected      (cycles with the fault on a chip or on PATH)\n");
    for (const auto& [fault, count] : faults.injected()) {
        std::printf("  %-20s %ld\n", faultName(fault), count);
    }
    std::printf("host reads           %ld\n", hosts.reads.load());
    std::printf("host writes          %ld done, %ld failed\n", hosts.writesDone.load(),
                hosts.writesFailed.load());
    std::printf("open descriptors     %d before the host threads, %d after them\n", f.fdBefore,
                f.fdEnd);
    std::printf("resident memory      %ld kB after warm-up, %ld kB at the end\n", f.rssWarm,
                f.rssEnd);
    std::printf("longest log wait     %lld ms\n", static_cast<long long>(f.longestLogWait.count()));
    std::printf("findings             %ld\n", findings.count());
}

TEST(Soak, EveryCycleReportsWhatTheToolsAnsweredWhileTheyFailInTurn) {
    const long minCycles = envNumber("DIDO_SOAK_CYCLES", 2000);
    const long minSeconds = envNumber("DIDO_SOAK_SECONDS", 0);
    const auto seed = static_cast<unsigned>(envNumber("DIDO_SOAK_SEED", 20240611));
    // The allocator and the logger's ring of recent lines settle within a few hundred cycles.
    const long warmUp = std::min(500L, std::max(1L, minCycles / 4));

    SimGpio sim;
    Plant plant;
    FaultInjector faults(sim, plant, seed);
    TempDir dir;
    Findings findings;
    Figures figures;

    Logger::init();
    Logger::setLevel(Logger::INFO);
    ASSERT_TRUE(runConfigurationStep(dir.write("soak.xml", plant.configXml("LogLevel=\"2\""))));
    ASSERT_EQ(filledTagCount(), 600);
    ASSERT_EQ(gpio_detect(), 0);
    bindToChips();
    for (size_t i = 0; i < plant.tags().size(); ++i) {
        if (plant.tags()[i].role == Role::SkippedStatus) storeValue(Tag[i], Plant::SKIPPED_STATUS);
    }

    // The input records that each line of each block feeds.
    std::vector<std::vector<std::vector<int>>> readers(plant.blocks().size());
    for (size_t b = 0; b < plant.blocks().size(); ++b) {
        const PlantBlock& block = plant.blocks()[b];
        readers[b].resize(block.lines.size());
        for (size_t i = 0; i < plant.tags().size(); ++i) {
            const PlantTag& tag = plant.tags()[i];
            if (tag.role != Role::Input || tag.chip != block.chip) continue;
            for (size_t k = 0; k < block.lines.size(); ++k) {
                if (block.lines[k] == tag.line) readers[b][k].push_back(static_cast<int>(i));
            }
        }
    }
    std::vector<double> kept(plant.tags().size(), 0.0);

    // At DEBUG every cycle logs two lines per input.
    FdRedirect console(1, "/dev/null");
    // Counted while no host thread is in a tool run: a write in flight holds its pipe.
    figures.fdBefore = openDescriptors();
    HostLoad hosts(plant, findings, DigitalInputOutput_TagRead, DigitalInputOutput_TagWrite);
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    for (long cycle = 0; cycle < minCycles || elapsed() < minSeconds; ++cycle) {
        const bool last = !(cycle + 1 < minCycles || elapsed() < minSeconds);
        faults.apply(last ? FaultPlan{} : faults.randomPlan(100));
        faults.changeLevels(6);
        sim.clearInvocations();
        runInputCycle();
        const std::vector<SimGpio::Invocation> runs = sim.records();
        const FaultPlan& plan = faults.current();
        const std::string where = "cycle " + std::to_string(cycle) + ": ";

        for (size_t b = 0; b < plant.blocks().size(); ++b) {
            const PlantBlock& block = plant.blocks()[b];
            const SimGpio::Invocation* run = nullptr;
            int matching = 0;
            for (const auto& record : runs) {
                if (record.command == block.command) {
                    run = &record;
                    ++matching;
                }
            }
            if (matching != (plan.noGetter ? 0 : 1)) {
                findings.add(where + std::to_string(matching) + " runs of " + block.command);
            }
            const auto values = answered(run, block.lines.size());
            const Fault fault = plan.chip[block.chip];
            if (values.has_value() != (!plan.noGetter && readsThrough(fault))) {
                findings.add(where + "the fault '" + faultName(fault) + "' did not show in " +
                             block.command);
            }
            (values ? figures.goodReads : figures.failedReads) += 1;
            for (size_t k = 0; k < block.lines.size(); ++k) {
                if (values && (*values)[k] != faults.level(block.chip, block.lines[k])) {
                    findings.add(where + "the simulator answered a level that was not set");
                }
                for (const int input : readers[b][k]) {
                    const double expected = values ? ((*values)[k] == 0 ? 1.0 : 0.0) : kept[input];
                    const double status = values ? 1.0 : 0.0;
                    if (loadValue(Tag[input]) != expected || loadValue(Tag[input + 1]) != status) {
                        findings.add(where + Tag[input].name + " reads " +
                                     std::to_string(loadValue(Tag[input])) + " status " +
                                     std::to_string(loadValue(Tag[input + 1])) + " after " +
                                     (values ? "a good" : "a failed") + " read of " +
                                     block.command);
                    }
                    kept[input] = loadValue(Tag[input]);
                }
            }
        }
        for (size_t i = 0; i < plant.tags().size(); ++i) {
            if (plant.tags()[i].role != Role::Skipped) continue;
            if (loadValue(Tag[i]) != 0.0 || loadValue(Tag[i + 1]) != Plant::SKIPPED_STATUS) {
                findings.add(where + "a skipped input or its status record was written");
            }
        }

        if (cycle % 50 == 0 || last) {
            std::chrono::milliseconds waited;
            if (!logQueueMoves(cycle, &waited)) findings.add(where + "the log queue is stuck");
            figures.longestLogWait = std::max(figures.longestLogWait, waited);
        }
        if (cycle + 1 == warmUp) figures.rssWarm = residentKb();
        figures.cycles = cycle + 1;
    }
    figures.rssEnd = residentKb();
    figures.seconds = elapsed();
    hosts.stop();
    figures.fdEnd = openDescriptors();
    Logger::shutdown();
    Logger::disableFileLogging();
    console.restore();

    // With every fault gone, each output holds its last write, on the line too (chip 2,
    // which disappears now and then, starts again from level 0 when it comes back).
    for (const auto& [index, value] : hosts.written()) {
        EXPECT_EQ(DigitalInputOutput_TagRead(index), value) << Tag[index].name;
        const PlantTag& tag = plant.tags()[index];
        if (tag.chip != 2) {
            EXPECT_EQ(sim.level(tag.chip, tag.line), value) << Tag[index].name;
        }
    }

    printSummary(figures, faults, hosts, findings);
    EXPECT_EQ(findings.count(), 0) << findings.text();
    EXPECT_GE(figures.cycles, minCycles);
    EXPECT_EQ(figures.fdEnd, figures.fdBefore) << "descriptors leaked";
    if (!RSS_IS_INFLATED) {
        EXPECT_LE(figures.rssEnd - figures.rssWarm, 512) << "resident memory grew";
    }
    EXPECT_GT(hosts.writesDone, 0);
    EXPECT_GT(hosts.writesFailed, 0) << "the faults reached the writers";
    for (int kind = 1; kind < static_cast<int>(Fault::Count); ++kind) {
        if (figures.cycles >= 1000) {
            EXPECT_GT(faults.injected().count(static_cast<Fault>(kind)), 0u)
                << faultName(static_cast<Fault>(kind)) << " never injected";
        }
    }
}

}  // namespace
