// SPDX-License-Identifier: MIT
// The driver object's states and lines, as a host that loaded the plug-in sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "support/capture.h"
#include "support/host.h"
#include "support/plugin.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char* const STARTED = " di do driver started \r";
const char* const STOPPED = "[DI DO Driver] DI DO Driver stopped Final. Now you will start again";
const char* const HOT_RELOAD = "[DI DO Driver] DI DO Driver hot reload";
const char* const GLOBALS_RESET = "[DI DO Driver] DI DO Driver globals reset";

class Lifecycle : public ::testing::Test {
protected:
    Lifecycle() {
        sim.addChip(0, 32);
        // Sanitizer runtimes start a helper thread with the first thread of the process;
        // have it exist, and the warm-up thread gone, before a test counts threads.
        std::thread([] {}).join();
        baseline = settledThreadCount();
    }
    bool threadsSettleAt(int count) const {
        return waitFor([&] { return threadCount() == count; }) && settledThreadCount() == count;
    }

    std::string goodConfig() {
        return dir.write("good.xml", configXml("", "",
                                               "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" "
                                               "interface=\"gpiochip0\"/>\n"));
    }
    std::vector<std::string> lines() const { return lifecycleLines(out.text()); }
    std::string runState() const {
        auto state = reinterpret_cast<DidoRunStateFn>(plugin.symbol("DigitalInputOutput_RunState"));
        return state ? state() : "no DigitalInputOutput_RunState";
    }
    bool pollThreadCycled() const {
        for (const std::string& run : sim.invocations()) {
            if (run.rfind("gpioget", 0) == 0) return true;
        }
        return false;
    }

    TempDir dir;
    SimGpio sim;
    Plugin plugin;
    FdCapture out;
    int baseline = 0;
};

TEST_F(Lifecycle, NullPointersAreIgnoredSilently) {
    plugin.destroy(nullptr);
    plugin.resetDriver(nullptr);
    EXPECT_EQ(out.text(), "");
}

TEST_F(Lifecycle, ANewObjectIsStoppedAndRunningRightAfterStart) {
    IDDriver* driver = plugin.create();
    EXPECT_EQ(driver->status(), "Stopped");
    EXPECT_EQ(out.text(), "") << "construction prints nothing";
    EXPECT_TRUE(driver->start(goodConfig()));
    EXPECT_EQ(driver->status(), "Running");
    driver->stop();
    EXPECT_EQ(driver->status(), "Stopped");
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STOPPED));
}

TEST_F(Lifecycle, ASecondStartOnARunningObjectOnlyPrintsTheStartedLine) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(goodConfig()));
    ASSERT_TRUE(waitFor([&] { return pollThreadCycled(); }));
    const int threads = settledThreadCount();
    EXPECT_TRUE(driver->start(dir.write("other.xml", "not even XML")));
    EXPECT_TRUE(threadsSettleAt(threads)) << "no second worker";
    EXPECT_EQ(driver->status(), "Running");
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STARTED, STOPPED));
    EXPECT_THAT(linesWith(out.text(), "other.xml"), IsEmpty()) << "the second path is not used";
}

TEST_F(Lifecycle, StopWithoutARunPrintsNothing) {
    IDDriver* driver = plugin.create();
    driver->stop();
    EXPECT_TRUE(driver->restart());
    ASSERT_TRUE(driver->start(goodConfig()));
    driver->stop();
    driver->stop();
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STOPPED));
}

TEST_F(Lifecycle, RestartStopsTheDriverAndDoesNotStartItAgain) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(goodConfig()));
    EXPECT_TRUE(driver->restart());
    EXPECT_EQ(driver->status(), "Stopped");
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STOPPED));
}

TEST_F(Lifecycle, ResetDriverStopsFirstThenReloadsAndResets) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(goodConfig()));
    plugin.resetDriver(driver);
    EXPECT_EQ(driver->status(), "Stopped");
    plugin.resetDriver(driver);
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STOPPED, HOT_RELOAD, GLOBALS_RESET, HOT_RELOAD,
                                     GLOBALS_RESET));
}

TEST_F(Lifecycle, HotReloadLeavesTheRunAlone) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(goodConfig()));
    EXPECT_TRUE(driver->onHotReload());
    EXPECT_EQ(driver->status(), "Running");
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, HOT_RELOAD, GLOBALS_RESET, STOPPED));
}

TEST_F(Lifecycle, DestroyOfARunningObjectStopsItAndJoinsEveryThread) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(goodConfig()));
    ASSERT_TRUE(waitFor([&] { return pollThreadCycled(); }));
    EXPECT_TRUE(threadsSettleAt(baseline + 3)) << "worker, poll thread and logging thread";
    plugin.destroy(driver);
    // A thread that was joined may take a moment to leave the list; one that was not would
    // still be in its 300 ms pause.
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseline; }, std::chrono::milliseconds(100)))
        << "destroy returns after every thread has ended";
    EXPECT_THAT(lines(), ElementsAre(STARTED, STOPPED));
}

TEST_F(Lifecycle, ARunThatEndsByItselfStillCountsAsRunningUntilStop) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(dir.write("bad.xml", "<Settings/>")));
    ASSERT_TRUE(threadsSettleAt(baseline)) << "the run has ended";
    EXPECT_EQ(driver->status(), "Running");
    EXPECT_TRUE(driver->start(goodConfig()));
    EXPECT_FALSE(pollThreadCycled()) << "the second start launched nothing";
    driver->stop();
    EXPECT_EQ(driver->status(), "Stopped");
    plugin.destroy(driver);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STARTED, STOPPED));
}

TEST_F(Lifecycle, ANewRunUsesTheNewPathAndItsOwnCopyOfIt) {
    IDDriver* driver = plugin.create();
    {
        auto first = std::make_unique<std::string>(goodConfig());
        ASSERT_TRUE(driver->start(*first));
    }  // the caller's string is gone while the worker starts
    driver->stop();
    const std::string second = dir.write("second.xml", configXml("", "", ""));
    ASSERT_TRUE(driver->start(second));
    driver->stop();
    plugin.destroy(driver);
    const std::string text = out.text();
    EXPECT_EQ(linesWith(text, "Config file = " + dir.file("good.xml")).size(), 1u);
    EXPECT_EQ(linesWith(text, "Config file = " + second).size(), 1u);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STOPPED, STARTED, STOPPED));
}

TEST_F(Lifecycle, ASecondObjectCannotStartWhileAnotherRuns) {
    IDDriver* first = plugin.create();
    IDDriver* second = plugin.create();
    ASSERT_TRUE(first->start(goodConfig()));
    {
        FdCapture err(2);
        EXPECT_FALSE(second->start(goodConfig()));
        EXPECT_THAT(linesWith(err.text(), "another driver object is running").size(), 1u);
    }
    EXPECT_EQ(second->status(), "Stopped");
    EXPECT_EQ(first->status(), "Running");
    plugin.destroy(second);  // stopped: prints nothing, leaves the first run alone
    EXPECT_EQ(first->status(), "Running");
    first->stop();
    ASSERT_TRUE(second = plugin.create());
    EXPECT_TRUE(second->start(goodConfig())) << "free again once the first has stopped";
    plugin.destroy(second);
    plugin.destroy(first);
    EXPECT_THAT(lines(), ElementsAre(STARTED, STARTED, STOPPED, STARTED, STOPPED));
}

// The first object's run exists until its worker has been joined: a start of another
// object during that stop is refused, and so never runs a second poll thread beside the
// first one's.
TEST_F(Lifecycle, AnotherObjectsStartDuringAStopIsRefusedEveryTime) {
    sim.setDelayMs(0, 150);  // a stop that lands in a tool run waits for it
    IDDriver* first = plugin.create();
    IDDriver* second = plugin.create();
    const std::string config = goodConfig();
    FdCapture err(2);
    int duringStop = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        sim.clearInvocations();
        ASSERT_TRUE(first->start(config));
        ASSERT_TRUE(waitFor([&] { return pollThreadCycled(); }));
        // Into the next tool run: the pause after a cycle is 300 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(320));
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            first->stop();
            stopped = true;
        });
        // A refusal means the first run still existed: the second object runs nothing. The
        // stop releases the run before it prints its line and returns, so a start can rightly
        // succeed before `stopped` is set.
        bool startedAgain = false;
        while (!startedAgain) {
            const bool stopHadReturned = stopped;
            startedAgain = second->start(config);
            if (startedAgain) break;
            if (stopHadReturned) {
                ADD_FAILURE() << "refused after the first stop had returned";
                break;
            }
            ++duringStop;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stopper.join();
        // The release sets the state to "stopped"; a start set it after that, unless it came
        // while the first run was still being joined.
        if (startedAgain) {
            EXPECT_NE(runState(), "stopped") << "started while the first run was being joined";
        }
        second->stop();
    }
    err.stop();
    EXPECT_GT(duringStop, 0) << "no start came while a stop was joining";
    EXPECT_TRUE(second->start(config)) << "free again once the first has stopped";
    plugin.destroy(second);
    plugin.destroy(first);
}

// The poll thread waits for the stop request, not for the end of its pause.
TEST_F(Lifecycle, AStopWhileThePollThreadPausesReturnsWithoutWaitingOutThePause) {
    IDDriver* driver = plugin.create();
    ASSERT_TRUE(driver->start(goodConfig()));
    ASSERT_TRUE(waitFor([&] { return pollThreadCycled(); }));
    const auto before = std::chrono::steady_clock::now();
    driver->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // The cycle has just ended, so the old pause would have held the stop for most of
    // 300 ms; the join of three threads and the log drain take a few.
    EXPECT_LT(took, std::chrono::milliseconds(200));
    plugin.destroy(driver);
}

// In a child without the right to create threads: the start fails cleanly, and a later one
// (with the limit lifted) runs and writes the queued ERROR line.
enum StartChild {
    START_REFUSED_CLEANLY = 0,
    NO_THREAD_LIMIT = 10,
    SETUP_FAILED,
    WORKER_STARTED,
    NOT_STOPPED,
    LATER_START_FAILED
};

int startWithoutThreads(Plugin& plugin, const std::string& config) {
    rlimit limit{};
    switch (denyNewThreads(limit)) {
        case ThreadDenial::Denied:
            break;
        case ThreadDenial::NotBinding:
            return NO_THREAD_LIMIT;
        case ThreadDenial::SetupFailed:
            return SETUP_FAILED;
    }
    IDDriver* driver = plugin.create();
    if (driver->start(config)) return WORKER_STARTED;
    if (driver->status() != "Stopped") return NOT_STOPPED;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return SETUP_FAILED;
    if (!driver->start(config)) return LATER_START_FAILED;
    plugin.destroy(driver);
    std::fflush(nullptr);
    return START_REFUSED_CLEANLY;
}

TEST_F(Lifecycle, AStartThatCannotCreateItsWorkerReturnsFalseAndStaysStopped) {
    const std::string config = goodConfig();
    const std::string outPath = dir.file("child.out");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
            _exit(SETUP_FAILED);
        _exit(startWithoutThreads(plugin, config));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == NO_THREAD_LIMIT) {
        GTEST_SKIP() << "the process limit does not stop thread creation here";
    }
    std::ifstream in(outPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(WEXITSTATUS(status), START_REFUSED_CLEANLY) << text;
    const std::string what = "The driver's worker thread could not be created";
    ASSERT_NE(text.find(what), std::string::npos) << text;
    EXPECT_EQ(text.find(what, text.find(what) + 1), std::string::npos) << "one line: " << text;
}

// A host that returns from main, or calls exit, with a run still active: the driver's
// threads end with the process instead of aborting it.
TEST_F(Lifecycle, AHostThatExitsWithARunActiveEndsNormally) {
    const std::string config = goodConfig();
    out.stop();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Plugin own;
        IDDriver* driver = own.create();
        driver->start(config);
        waitFor([&] { return pollThreadCycled(); });
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
