// SPDX-License-Identifier: MIT
// dido-host run --no-input: the driver as a service. There is no view and no command
// input; the driver's own lines go to standard output, where a service manager's journal
// keeps them, and SIGTERM, SIGINT or SIGHUP stops the driver cleanly.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

// How often the run's state is looked at: the driver's own poll period.
constexpr long STATE_POLL_NS = 300L * 1000 * 1000;

const char* signalName(int number) {
    switch (number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace

bool openForRun(const std::string& pluginPath, const std::string& configPath,
                PluginLibrary& plugin) {
    // Line by line, also into a pipe or the journal: each line is there as soon as it is
    // written. The driver's lines share this stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (std::FILE* config = std::fopen(configPath.c_str(), "rb")) {
        std::fclose(config);
    } else {
        std::fprintf(stderr, "dido-host: cannot read %s: %s\n", configPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string error;
    if (!plugin.open(pluginPath, error)) {
        std::fprintf(stderr, "dido-host: cannot load the plug-in %s: %s\n", pluginPath.c_str(),
                     error.c_str());
        return false;
    }
    return true;
}

int runService(const std::string& pluginPath, const std::string& configPath) {
    PluginLibrary plugin;
    if (!openForRun(pluginPath, configPath, plugin)) return 2;

    // Blocked before the driver starts its threads, which inherit the mask (and so do the
    // GPIO tools they run): the signals reach only the wait below, and a stop never cuts a
    // tool run short.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, number);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A shell starts a background job with SIGINT ignored; this mode still stops on it.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) signal(number, SIG_DFL);

    IDDriver* driver = plugin.create();
    if (!driver) {
        std::fprintf(stderr, "dido-host: the plug-in could not create a driver object\n");
        return 2;
    }
    driver->start(configPath);
    std::printf(
        "dido-host: driver started with %s (plug-in %s), no input; stop it with "
        "SIGTERM, SIGINT or SIGHUP\n",
        configPath.c_str(), plugin.path().c_str());

    // The run's state is printed on every change, for the journal; a run that fails ends
    // the program at once, so that a service manager sees the failure.
    std::string shown;
    int received = 0;
    for (;;) {
        const std::string state = plugin.runState();
        if (state != shown) {
            std::printf("dido-host: run state: %s\n", state.c_str());
            shown = state;
        }
        if (state == "failed") {
            std::fprintf(stderr,
                         "dido-host: the run failed: %s loaded no tag (see the driver's lines); "
                         "exiting with status 2\n",
                         configPath.c_str());
            plugin.destroy(driver);
            return 2;
        }
        const timespec period{0, STATE_POLL_NS};
        received = sigtimedwait(&stopSignals, nullptr, &period);
        if (received > 0) break;
    }
    std::printf("dido-host: %s received, stopping the driver\n", signalName(received));
    plugin.destroy(driver);  // stops it first: the stopped line
    return 0;
}
