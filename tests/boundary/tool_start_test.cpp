// SPDX-License-Identifier: MIT
// How the plug-in starts its tools, seen from hosts that are hard on child processes: hosts
// that reap every child, that ignore SIGCHLD and hold descriptors, that send Ctrl-C to
// their process group, tools behind a wrapper script, and a stop while every tool hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/host.h"
#include "support/path_override.h"
#include "support/plugin.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class ToolStart : public ::testing::Test {
protected:
    ToolStart() { sim.addChip(0, 32); }
    ~ToolStart() override {
        if (driver) plugin.destroy(driver);
    }

    // A run with one output, relay on line 9 of chip 0, and the tools' deadline given.
    void startRelayRun(int timeoutMs, const std::string& tools = "GpioTools=\"1\" ") {
        driver = plugin.create();
        const std::string drv = tools + "ToolTimeoutMs=\"" + std::to_string(timeoutMs) + "\"";
        ASSERT_TRUE(driver->start(
            dir.write("run.xml", configXml(drv, "", tagXml("relay", "DO", 9, "gpiochip0")))));
    }
    // The dialect line says how tools start: from the helper, or as ordinary children
    // where clone3 is refused (user-mode emulation), whose status a reaping host may take.
    bool startedByHelper() {
        waitFor([&] { return !linesWith(out.text(), "GPIO tools: ").empty(); });
        return !linesWith(out.text(), "from a clone3 helper").empty();
    }
    // A start returns while the chips are still being detected: gpiodetect may be the
    // running tool for a while, and a write's gpioset only follows it.
    bool toolRunning(const std::string& tool = "") {
        return waitFor([&] { return sim.runningTools(tool) > 0; });
    }

    TempDir dir;
    SimGpio sim;
    Plugin plugin;
    FdCapture out;
    IDDriver* driver = nullptr;
};

// ---- Hosts that reap every child ----------------------------------------------------------

std::atomic<int> reapedByHandler{0};
void reapEverything(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) reapedByHandler.fetch_add(1);
    errno = saved;
}

enum class Reaper { Thread, Handler };

class ReapingHost : public ToolStart, public ::testing::WithParamInterface<Reaper> {};

// Before, the host took the status first, and a gpioset that ended after 20 ms was "killed"
// at the deadline, as a pid that might by then have been another process's.
TEST_P(ReapingHost, AToolThatEndsSoonIsToldAsGoodAndNothingIsKilled) {
    struct sigaction handler {
    }, saved{};
    handler.sa_handler = reapEverything;
    handler.sa_flags = SA_RESTART;
    if (GetParam() == Reaper::Handler) sigaction(SIGCHLD, &handler, &saved);
    std::atomic<bool> stop{false};
    std::thread reaper;
    if (GetParam() == Reaper::Thread) {
        reaper = std::thread([&] {
            while (!stop) {
                if (waitpid(-1, nullptr, 0) < 0) usleep(1000);
            }
        });
    }
    sim.setDelayMs(0, 20);
    startRelayRun(5000);
    if (!startedByHelper()) {
        stop = true;
        if (reaper.joinable()) reaper.join();
        if (GetParam() == Reaper::Handler) sigaction(SIGCHLD, &saved, nullptr);
        GTEST_SKIP() << "tools start as ordinary children here (clone3 refused)";
    }
    for (int value : {1, 0, 1}) {
        EXPECT_TRUE(driver->writeTag(0, value));
        EXPECT_EQ(sim.level(0, 9), value);
    }
    driver->stop();
    stop = true;
    if (reaper.joinable()) reaper.join();
    if (GetParam() == Reaper::Handler) sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_THAT(linesWith(out.text(), "was killed"), IsEmpty());
    EXPECT_THAT(linesWith(out.text(), "[ERROR]"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReapingHost, ::testing::Values(Reaper::Thread, Reaper::Handler),
                         [](const auto& info) {
                             return info.param == Reaper::Thread ? "ReapsOnAThread"
                                                                 : "ReapsFromAHandler";
                         });

// ---- A host that ignores SIGCHLD and holds descriptors --------------------------------------

// Before, the tool was started by a copy of the host, which held every descriptor of the
// host for as long as the tool ran. Neither close-on-exec nor its absence may matter.
TEST_F(ToolStart, ADescriptorTheHostClosesDuringAToolRunReachesItsPeerAtOnce) {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    std::vector<char> heap(256u << 20, 1);  // a host of some size: nothing of it is copied
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sim.setDelayMs(0, 3000);
    startRelayRun(30000);
    if (!startedByHelper()) {
        sigaction(SIGCHLD, &saved, nullptr);
        close(fds[0]);
        close(fds[1]);
        GTEST_SKIP() << "tools start as ordinary children here (clone3 refused)";
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(driver->writeTag(0, 1.0));
        written = true;
    });
    ASSERT_TRUE(toolRunning("gpioset"));
    close(fds[1]);
    pollfd peer{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&peer, 1, 10000), 1);
    EXPECT_TRUE(peer.revents & POLLHUP);
    EXPECT_GT(sim.runningTools("gpioset"), 0)
        << "the peer saw the end only once the tool had ended";
    EXPECT_FALSE(written) << "the peer saw the end only once the write was done";
    writer.join();
    close(fds[0]);
    EXPECT_EQ(sim.level(0, 9), 1);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(heap[heap.size() / 2], 1);
}

// ---- Ctrl-C to the host's process group ---------------------------------------------------

std::atomic<int> interrupts{0};
void countInterrupt(int) {
    interrupts.fetch_add(1);
}

TEST_F(ToolStart, ACtrlCToTheHostsProcessGroupDoesNotReachATool) {
    // A group of this test alone, so that the signal reaches nothing else on the machine.
    if (setpgid(0, 0) != 0 && getpgrp() != getpid()) GTEST_SKIP() << "no group of its own";
    struct sigaction handler {
    }, saved{};
    handler.sa_handler = countInterrupt;
    sigaction(SIGINT, &handler, &saved);
    interrupts = 0;
    sim.setDelayMs(0, 3000);  // long enough to be seen running on a loaded machine
    startRelayRun(20000);
    std::thread interrupter([&] {
        if (toolRunning("gpioset")) killpg(getpgrp(), SIGINT);
    });
    EXPECT_TRUE(driver->writeTag(0, 1.0)) << "the tool ran to its end";
    interrupter.join();
    EXPECT_EQ(sim.level(0, 9), 1);
    EXPECT_EQ(interrupts.load(), 1) << "the host had its Ctrl-C";
    sigaction(SIGINT, &saved, nullptr);
}

// ---- A tool behind a wrapper --------------------------------------------------------------

TEST_F(ToolStart, AWrapperToolAtTheDeadlineLeavesNoProcessBehind) {
    // The wrapper starts the real tool as a child of its own and waits for it.
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    const std::string wrapper = dir.write(
        "bin/gpioset", "#!/bin/sh\n\"" + SimGpio::binDir() + "/gpioset\" \"$@\"\necho ended\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    const PathOverride path(dir.file("bin"), PathOverride::Prepend);
    sim.setFault(0, "hang");
    startRelayRun(500);
    EXPECT_FALSE(driver->writeTag(0, 1.0));
    EXPECT_TRUE(waitFor([&] {
        return linesWith(out.text(), "did not end within 500 ms and was killed").size() == 1;
    }));
    EXPECT_TRUE(waitFor([&] { return sim.runningTools() == 0; }))
        << "the wrapper and its tool are both gone";
}

// ---- A stop while loading -----------------------------------------------------------------

// Before, the stop waited for the version query's deadline and then for detection's.
TEST_F(ToolStart, AStopWhileEveryToolHangsEndsWithinOneDeadline) {
    constexpr int DEADLINE_MS = 4000;
    sim.setVersionFault("hang");
    sim.setDetectFault("hang");
    startRelayRun(DEADLINE_MS, "");
    ASSERT_TRUE(toolRunning()) << "the version query hangs";
    const auto began = std::chrono::steady_clock::now();
    driver->stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::milliseconds(DEADLINE_MS * 3 / 2));
    EXPECT_TRUE(waitFor([&] { return sim.runningTools() == 0; }));
    EXPECT_THAT(linesWith(out.text(), "gpiodetect did not end"), IsEmpty())
        << "detection did not start after the stop";
}

}  // namespace
