// SPDX-License-Identifier: MIT
// Simulated libgpiod command-line tools, for machines without GPIO hardware. One program
// acts as gpiodetect, gpioget, gpioset or gpioinfo by the name it runs under, with the
// command forms, output, messages and exit statuses of the real tools of release 1.6.3 or
// 2.2.4, over a state folder (its layout: state.cpp).
//
// This file: one tool run from its arguments to its answer, the messages all tools share,
// and main. The tools themselves: tools_v1.cpp and tools_v2.cpp.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim.h"

namespace gpio_sim {
namespace {

constexpr const char* VERSION_1 = "1.6.3";
constexpr const char* VERSION_2 = "2.2.4";

}  // namespace

std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

void fail(Run& run, const std::string& message) {
    run.err += run.progName + ": " + message + "\n";
    run.status = 1;
}
void failWith(Run& run, const char* what, int error) {
    fail(run, std::string(what) + ": " + std::strerror(error));
}

void failOption(Run& run, int result, char** argv) {
    const char* arg = argv[optind - 1];
    const bool isLong = std::strncmp(arg, "--", 2) == 0;
    std::string text;
    if (result == ':') {
        text = isLong ? format("option '%s' requires an argument", arg)
                      : format("option requires an argument -- '%c'", optopt);
    } else {
        text = optopt != 0 ? format("invalid option -- '%c'", optopt)
                           : format("unrecognized option '%s'", arg);
    }
    run.err += run.progName + ": " + text + "\n";
    fail(run, "try " + run.progName + " --help");
}

bool isBias(const char* text) {
    for (const char* bias : {"as-is", "disable", "pull-down", "pull-up"}) {
        if (std::strcmp(text, bias) == 0) return true;
    }
    return false;
}

[[noreturn]] void hangForever() {
    for (;;) ::pause();
}

bool isDrive(const char* text) {
    for (const char* drive : {"push-pull", "open-drain", "open-source"}) {
        if (std::strcmp(text, drive) == 0) return true;
    }
    return false;
}

void printVersion(Run& run) {
    if (firstLine(statePath("version_fault")) == "hang") hangForever();
    if (const auto verbatim = readText(statePath("version_output"))) {
        run.out += *verbatim;
        return;
    }
    run.out += format("%s (libgpiod) v%s\n", run.progName.c_str(), g_v2 ? VERSION_2 : VERSION_1);
    run.out += "Simulated GPIO tool: state in the folder named by DIDO_GPIO_SIM_DIR.\n";
}

}  // namespace gpio_sim

int main(int argc, char** argv) {
    using namespace gpio_sim;
    Run run;
    run.progName = argc > 0 && argv[0] ? argv[0] : "gpio-sim";
    const size_t slash = run.progName.rfind('/');
    const std::string tool =
        slash == std::string::npos ? run.progName : run.progName.substr(slash + 1);

    const char* dir = std::getenv("DIDO_GPIO_SIM_DIR");
    struct stat info;
    if (!dir || *dir == '\0') {
        std::fprintf(stderr, "%s: DIDO_GPIO_SIM_DIR names no state folder (simulated tool)\n",
                     run.progName.c_str());
        return 1;
    }
    const bool found = ::stat(dir, &info) == 0;
    if (!found || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "%s: state folder %s: %s (simulated tool)\n", run.progName.c_str(),
                     dir, found ? "not a folder" : std::strerror(errno));
        return 1;
    }
    g_stateDir = dir;
    g_v2 = firstLine(statePath("dialect")) == "2";

    std::string command = tool;
    for (int i = 1; i < argc; ++i) command += " " + escape(argv[i], true);

    opterr = 0;
    StateLock lock;
    if (tool == "gpiodetect") {
        gpiodetect(run, argc, argv, lock);
    } else if (tool == "gpioget") {
        g_v2 ? gpioget2(run, argc, argv, lock) : gpioget(run, argc, argv, lock);
    } else if (tool == "gpioset") {
        g_v2 ? gpioset2(run, argc, argv, lock) : gpioset(run, argc, argv, lock);
    } else if (tool == "gpioinfo") {
        g_v2 ? gpioinfo2(run, argc, argv, lock) : gpioinfo(run, argc, argv, lock);
    } else {
        std::fprintf(stderr, "%s: run me as gpiodetect, gpioget, gpioset or gpioinfo\n",
                     run.progName.c_str());
        return 1;
    }
    lock.acquire();
    appendRecord(command, run);
    lock.release();

    std::fputs(run.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(run.err.c_str(), stderr);
    if (run.afterwards) run.afterwards();
    return run.status;
}
