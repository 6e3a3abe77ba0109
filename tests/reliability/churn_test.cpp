// SPDX-License-Identifier: MIT
// Lifecycle churn through the plug-in as a host loads it: start and stop sequences, each
// stopping its run in one phase, with stop, restart, resetDriver or destroy, and the library
// closed and opened again between batches. The phases are pinned down with FIFOs: a reader
// of a FIFO waits until the test writes to it, so the configuration step waits inside its
// file, gpiodetect inside its output file, and gpioget inside the level file of a line.
//
// DIDO_CHURN_SEQUENCES sets the number of sequences (default 1000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "reliability/soak_support.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/plugin.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// A FIFO at `path` for as long as this object lives.
class Gate {
public:
    explicit Gate(std::string path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path_);
    }
    ~Gate() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // True once somebody has opened the FIFO for reading; that reader now waits for
    // release(). A FIFO without a reader refuses a writer that will not wait (ENXIO).
    bool waitForReader() {
        return waitFor(
            [&] {
                fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd_ >= 0;
            },
            std::chrono::seconds(30));
    }
    void release(const std::string& text) {
        if (fd_ < 0) return;
        const ssize_t written = write(fd_, text.data(), text.size());
        (void)written;
        close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

enum Phase { Immediately, Configuring, Detecting, Cycling, Pausing, PHASES };
// A configuration that is no regular file is refused at once: a FIFO there can no longer
// hold a run in its configuration step, so that phase ends its run by itself.
const char* const PHASE_NAMES[PHASES] = {"right after start", "after a refused configuration",
                                         "during detection", "during a cycle", "during the pause"};

enum Ending { Stop, Restart, Reset, Destroy, ENDINGS };

// Phases in a repeating pattern of 25 sequences: the two that wait for a cycle and a pause
// cost 300 ms or more each, the others a few milliseconds.
Phase phaseOf(long sequence) {
    const long slot = sequence % 25;
    if (slot == 0) return Cycling;
    if (slot == 1) return Pausing;
    if (slot < 8) return Configuring;
    if (slot < 15) return Detecting;
    return Immediately;
}

struct Latency {
    long count = 0;
    double maxMs = 0;
    double totalMs = 0;
    void add(double ms) {
        ++count;
        maxMs = std::max(maxMs, ms);
        totalMs += ms;
    }
};

class Churn : public ::testing::Test {
protected:
    Churn() {
        sim.addChip(0, 32);
        // Sanitizer runtimes start a helper thread with the first thread of the process.
        std::thread([] {}).join();
    }

    int gpiogetRuns() const {
        int count = 0;
        for (const std::string& run : sim.invocations()) count += run.rfind("gpioget", 0) == 0;
        return count;
    }
    int detectRuns() const {
        int count = 0;
        for (const std::string& run : sim.invocations()) count += run == "gpiodetect";
        return count;
    }

    // Ends the run as `ending` says, on a thread of its own; returns that thread.
    std::thread end(IDDriver*& driver, Ending ending) {
        IDDriver* target = driver;
        if (ending == Destroy) driver = nullptr;
        return std::thread([this, target, ending] {
            switch (ending) {
                case Stop:
                    target->stop();
                    break;
                case Restart:
                    target->restart();
                    break;
                case Reset:
                    plugin->resetDriver(target);
                    break;
                case Destroy:
                    plugin->destroy(target);
                    break;
                case ENDINGS:
                    break;
            }
            ended = Clock::now();
        });
    }

    // Waits until the ending thread has asked the run to stop. The driver clears its own
    // flag just before the run's; the short sleep covers the store in between.
    static bool stopRequested(IDDriver* driver) {
        const bool asked = waitFor([&] { return driver->status() == "Stopped"; });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return asked;
    }

    TempDir dir;
    SimGpio sim;
    std::optional<Plugin> plugin;
    std::atomic<Clock::time_point> ended{};
};

TEST_F(Churn, EveryStopEndsItsRunInAnyPhaseAndTheLibraryUnloadsCleanly) {
    const long sequences = envNumber("DIDO_CHURN_SEQUENCES", 1000);
    const long batch = std::max(1L, std::min(250L, sequences / 2));
    const std::string config =
        dir.write("churn.xml", configXml("", "",
                                         "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" "
                                         "interface=\"gpiochip0\"/>\n<Tag Name=\"in_ok\"/>\n"));
    const std::string gateConfig = dir.file("gate.xml");
    const std::string gateDetect = sim.dir() + "/detect_output";
    const std::string gateLevel = sim.dir() + "/gpiochip0/values/1";
    mkdir((sim.dir() + "/gpiochip0/values").c_str(), 0777);

    FdCapture out;
    std::array<Latency, PHASES> latency{};
    std::array<long, ENDINGS> endings{};
    long starts = 0, reopened = 0;
    int baseThreads = 0, baseDescriptors = 0;
    // Reported once standard output is no longer captured.
    std::vector<std::string> failures;
    auto fail = [&](long sequence, const std::string& what) {
        failures.push_back("sequence " + std::to_string(sequence) + ": " + what);
    };

    plugin.emplace();
    IDDriver* driver = nullptr;
    for (long sequence = 0; sequence < sequences; ++sequence) {
        if (sequence > 0 && sequence % batch == 0) {
            if (driver) plugin->destroy(driver);
            driver = nullptr;
            plugin->close();
            plugin.emplace();
            ++reopened;
            if (plugin->tagCount() != 0) fail(sequence, "the library was not unloaded");
        }
        if (!driver) driver = plugin->create();
        const Phase phase = phaseOf(sequence);
        const bool gated = phase == Detecting || phase == Cycling;
        // destroy frees the object, so its stop cannot be watched while a gate holds the run.
        const Ending ending =
            static_cast<Ending>((sequence + sequence / 25) % (gated ? ENDINGS - 1 : ENDINGS));
        sim.clearInvocations();
        ended = Clock::time_point{};
        const int base = plugin->tagCount();

        std::optional<Gate> fifoConfig;
        if (phase == Configuring) fifoConfig.emplace(gateConfig);
        std::optional<Gate> gate;
        if (phase == Detecting) gate.emplace(gateDetect);
        if (phase == Cycling) gate.emplace(gateLevel);

        if (!driver->start(phase == Configuring ? gateConfig : config)) {
            fail(sequence, "start refused");
        }
        ++starts;
        Clock::time_point from;
        std::thread ender;
        if (gate) {
            if (!gate->waitForReader()) fail(sequence, "the run never reached its gate");
            ender = end(driver, ending);
            if (!stopRequested(driver)) fail(sequence, "stop was not requested");
            from = Clock::now();
            gate->release(phase == Detecting ? "gpiochip0 [sim] (32 lines)\n" : "0\n");
        } else {
            if (phase == Pausing) {
                // The run's status record turns 1.0 at the end of its first cycle.
                const bool cycled = waitFor([&] {
                    return plugin->tagCount() == base + 2 && plugin->read(base + 1) == 1.0;
                });
                if (!cycled) fail(sequence, "no first cycle");
                if (!driver->start(config)) fail(sequence, "a second start refused");
                ++starts;
            }
            from = Clock::now();
            ender = end(driver, ending);
        }
        ender.join();
        gate.reset();
        fifoConfig.reset();
        latency[phase].add(Ms(ended.load() - from).count());
        ++endings[ending];

        const int cycles = gpiogetRuns();
        if ((phase == Configuring || phase == Detecting) && cycles != 0) {
            fail(sequence, std::string("a cycle ran after a stop ") + PHASE_NAMES[phase]);
        }
        if (phase == Configuring && detectRuns() != 0) {
            fail(sequence, "a failed configuration went on to detection");
        }
        if (phase == Cycling && (cycles != 1 || plugin->read(base + 1) != 1.0)) {
            fail(sequence, "the cycle under way did not run to its end, alone");
        }
        if (phase == Pausing && cycles > 2) fail(sequence, "cycles went on after the stop");
        if (sequence == 0) {
            baseThreads = settledThreadCount();
            baseDescriptors = openDescriptors();
        } else if (!waitFor([&] { return processThreads() == baseThreads; })) {
            // A joined thread may still be listed for a moment while the kernel reaps it.
            fail(sequence, "threads left: " + std::to_string(processThreads() - baseThreads));
        }
        if (sequence % batch == batch - 1 && openDescriptors() != baseDescriptors) {
            fail(sequence,
                 "descriptors left: " + std::to_string(openDescriptors() - baseDescriptors));
        }
    }
    if (driver) plugin->destroy(driver);
    plugin->close();

    // Loaded again after the last stop, the library starts from nothing and runs.
    plugin.emplace();
    EXPECT_EQ(plugin->tagCount(), 0);
    driver = plugin->create();
    ASSERT_TRUE(driver->start(config));
    EXPECT_TRUE(waitFor([&] { return plugin->read(1) == 1.0; }));
    plugin->destroy(driver);
    plugin->close();
    plugin.reset();

    const std::string text = out.text();
    out.stop();
    EXPECT_EQ(failures.size(), 0u);
    for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
    EXPECT_EQ(static_cast<long>(linesWith(text, " di do driver started").size()), starts + 1);
    EXPECT_EQ(
        static_cast<long>(linesWith(text,
                                    "[DI DO Driver] DI DO Driver stopped Final. Now you will start "
                                    "again")
                              .size()),
        sequences + 1)
        << "one stopped line for each run that a stop ended";
    EXPECT_EQ(static_cast<long>(linesWith(text, "[DI DO Driver] DI DO Driver hot reload").size()),
              endings[Reset]);
    for (int phase = 0; phase < PHASES && sequences >= 25; ++phase) {
        EXPECT_GT(latency[phase].count, 0) << PHASE_NAMES[phase];
    }

    std::printf("==== churn summary\n%ld sequences, library opened %ld times\n", sequences,
                reopened + 2);
    std::printf("%-22s %6s %10s %10s   (stop latency, from the stop or from the gate's release)\n",
                "stopped", "runs", "max ms", "mean ms");
    for (int phase = 0; phase < PHASES; ++phase) {
        const Latency& l = latency[phase];
        std::printf("%-22s %6ld %10.1f %10.1f\n", PHASE_NAMES[phase], l.count, l.maxMs,
                    l.count ? l.totalMs / l.count : 0.0);
    }
    std::printf("endings: stop %ld, restart %ld, resetDriver %ld, destroy %ld\n", endings[Stop],
                endings[Restart], endings[Reset], endings[Destroy]);
}

}  // namespace
