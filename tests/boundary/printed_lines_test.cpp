// SPDX-License-Identifier: MIT
// The driver's own printed lines (the lifecycle lines and the interface listing) with a
// host whose standard output is unusual: a pipe whose reader has left, or none at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "support/host.h"
#include "support/plugin.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

namespace {

constexpr int DONE = 0;
constexpr int NOT_LOADED = 78;
constexpr int DISPOSITION_CHANGED = 79;
constexpr int SIGNAL_LEFT = 80;

// Runs body in a forked child and returns its wait status; a child that hangs is killed.
int statusOfChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (!waitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                 std::chrono::seconds(60))) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return status;
}

// Starts a run on config, waits until its tags are loaded (after the listing), then resets
// and destroys the driver: every printed line of the driver is printed once.
int runOnce(const std::string& config) {
    Plugin plugin;
    IDDriver* driver = plugin.create();
    driver->start(config);
    const bool loaded = waitFor([&] { return plugin.tagCount() > 0; });
    plugin.resetDriver(driver);
    plugin.destroy(driver);
    return loaded ? DONE : NOT_LOADED;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) return "the host died by signal " + std::to_string(WTERMSIG(status));
    return "the host exited with " + std::to_string(WEXITSTATUS(status));
}

class PrintedLines : public ::testing::Test {
protected:
    PrintedLines() { sim.addChip(0, 32); }

    std::string config(const std::string& drv) {
        return dir.write("config.xml",
                         configXml(drv, "      <interface Name=\"panel\" GPIOChip=\"0\"/>\n",
                                   tagXml("lamp", "DO", 1, "panel")));
    }

    TempDir dir;
    SimGpio sim;
};

TEST_F(PrintedLines, AHostWhoseOutputReaderLeftLivesOnWithItsSignalSettings) {
    const std::string path = config("");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // the reader has left
    const int status = statusOfChild([&] {
        signal(SIGPIPE, SIG_DFL);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        const int result = runOnce(path);
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        if (action.sa_handler != SIG_DFL) return DISPOSITION_CHANGED;
        sigset_t set;
        sigpending(&set);
        if (sigismember(&set, SIGPIPE)) return SIGNAL_LEFT;
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        if (sigismember(&set, SIGPIPE)) return SIGNAL_LEFT;
        return result;
    });
    close(ends[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DONE) << describe(status);
}

// A host that closed descriptor 1 gets it back from the next open: the log file must not
// take it, or the printed lines and the console's lines would go into it.
TEST_F(PrintedLines, AHostWithoutStandardOutputDoesNotGetThemInTheLogFile) {
    const std::string path = config("LogLevel=\"2\" FileLogging=\"1\"");
    const int status = statusOfChild([&] {
        if (chdir(dir.path().c_str()) != 0) return NOT_LOADED;
        close(STDOUT_FILENO);
        return runOnce(path);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DONE) << describe(status);

    const std::string log = readFile(dir.file("dido_driver.log"));
    // Logged once the file is open, before the run can end, and there once: the console's
    // copy did not go there.
    EXPECT_EQ(linesWith(log, "] Tag Name:lamp,").size(), 1u) << log;
    EXPECT_TRUE(linesWith(log, "All interfaces stored in map1").empty()) << log;
    EXPECT_TRUE(linesWith(log, "Interface: panel").empty()) << log;
    EXPECT_TRUE(linesWith(log, "[DI DO Driver]").empty()) << log;
    EXPECT_TRUE(linesWith(log, "di do driver started").empty()) << log;
}

}  // namespace
