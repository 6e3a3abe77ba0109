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

[[noreturn]] void hangForever() {
    for (;;) ::pause();
}

bool isDrive(const char* text) {
    for (const char* drive : {"push-pull", "open-drain", "open-source"}) {
        if (std::strcmp(text, drive) == 0) return true;
    }
    return false;
}

void printHelp(Run& run, const std::string& usage, const std::string& summary) {
    run.out += "Usage: " + run.progName + " " + usage + "\n\n" + summary + "\n";
    run.out += simulatedDeviceHelp();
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

namespace {

using Tool = void (*)(gpio_sim::Run&, int, char**, gpio_sim::StateLock&);

// The tool of this name in the state's dialect; null for a name that is none of them.
Tool toolNamed(const std::string& name) {
    using namespace gpio_sim;
    if (name == "gpiodetect") return gpiodetect;
    if (name == "gpioget") return g_v2 ? gpioget2 : gpioget;
    if (name == "gpioset") return g_v2 ? gpioset2 : gpioset;
    if (name == "gpioinfo") return g_v2 ? gpioinfo2 : gpioinfo;
    return nullptr;
}

// Whether the leading options ask for --help before any that needs the state folder. An
// option that would take "--help" as its argument fails before the state is read.
bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return true;
        if (arg == "--" || arg == "-v" || arg == "--version") return false;
    }
    return false;
}

int answer(const gpio_sim::Run& run) {
    std::fputs(run.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(run.err.c_str(), stderr);
    if (run.afterwards) run.afterwards();
    return run.status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace gpio_sim;
    Run run;
    run.progName = argc > 0 && argv[0] ? argv[0] : "gpio-sim";
    const size_t slash = run.progName.rfind('/');
    const std::string name =
        slash == std::string::npos ? run.progName : run.progName.substr(slash + 1);
    opterr = 0;

    const char* dir = std::getenv("DIDO_GPIO_SIM_DIR");
    std::string noFolder;
    struct stat info;
    if (!dir || *dir == '\0') {
        noFolder = "DIDO_GPIO_SIM_DIR names no state folder";
    } else if (::stat(dir, &info) != 0) {
        noFolder = std::string("state folder ") + dir + ": " + std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        noFolder = std::string("state folder ") + dir + ": not a folder";
    }
    if (!noFolder.empty()) {
        // Help needs no folder: it tells how to make one (in the 1.6.3 forms, as no dialect
        // file says otherwise) and is recorded nowhere.
        if (const Tool tool = toolNamed(name); tool && asksForHelp(argc, argv)) {
            StateLock unused;
            tool(run, argc, argv, unused);
            return answer(run);
        }
        std::fprintf(stderr, "%s: %s (simulated tool)\n", run.progName.c_str(), noFolder.c_str());
        std::fprintf(stderr, "%s: %s --help tells how to make a simulated device\n",
                     run.progName.c_str(), name.c_str());
        return 1;
    }
    g_stateDir = dir;
    g_v2 = firstLine(statePath("dialect")) == "2";

    const Tool tool = toolNamed(name);
    if (!tool) {
        std::fprintf(stderr, "%s: run me as gpiodetect, gpioget, gpioset or gpioinfo\n",
                     run.progName.c_str());
        return 1;
    }
    std::string command = name;
    for (int i = 1; i < argc; ++i) {
        command += ' ';
        command += escape(argv[i], true);
    }
    StateLock lock;
    tool(run, argc, argv, lock);
    lock.acquire();
    appendRecord(command, run);
    lock.release();
    return answer(run);
}
