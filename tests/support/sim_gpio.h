// SPDX-License-Identifier: MIT
// The simulated GPIO device for tests: a state folder for the simulated gpiodetect,
// gpioget, gpioset and gpioinfo, which this object puts first on PATH for its lifetime.
// The folder's layout is in tools/gpio-sim/state.cpp, and every tool's --help prints it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/path_override.h"

class SimGpio {
public:
    SimGpio();
    ~SimGpio();
    SimGpio(const SimGpio&) = delete;
    SimGpio& operator=(const SimGpio&) = delete;

    const std::string& dir() const { return dir_; }
    // The folder with the simulated tools.
    static std::string binDir();

    void addChip(int number, int lines = 32, const std::string& label = "");
    void removeChip(int number);
    // Level of a line as gpioget reads it; gpioset changes it too.
    void setLevel(int chip, int line, int level);
    int level(int chip, int line) const;
    // A busy line makes any request that includes it fail as "Device or resource busy".
    void setBusy(int chip, int line, bool busy = true);
    // Busy, held by a consumer of that name, which gpioinfo shows.
    void setHolder(int chip, int line, const std::string& consumer);
    // The line's name, which gpioinfo shows; "" makes it unnamed.
    void setLineName(int chip, int line, const std::string& name);
    // The bias the last tool run with a bias option set on the line, in the kernel's words
    // ("pull-up", "pull-down", "disabled"); "" when none has.
    std::string bias(int chip, int line) const;
    // Which generation the tools are: 1 (libgpiod 1.6.3, the default) or 2 (2.2.4), with
    // that generation's command forms, messages and exit statuses.
    void setDialect(int generation);
    // Text that every tool's --version prints verbatim, until cleared; "hang" as the fault
    // makes --version never end.
    void setVersionOutput(const std::string& text);
    void clearVersionOutput();
    void setVersionFault(const std::string& fault);
    // How every gpioget on the chip fails: "" (it does not), "error", "short" (one value
    // too few), "long" (one value too many), "silent" (no output), "garbage", "hang" (never
    // ends). "error", "silent" and "hang" fail gpioset on the chip as well.
    void setFault(int chip, const std::string& fault);
    // Delay before a tool on the chip answers.
    void setDelayMs(int chip, int ms);
    // Text that gpiodetect prints verbatim in place of the chip list, until cleared.
    void setDetectOutput(const std::string& text);
    void clearDetectOutput();
    // "error": gpiodetect fails (exit status 1); "hang": it never ends; "": neither.
    void setDetectFault(const std::string& fault);

    // One line per tool run, its command line as the tool received it, e.g.
    // "gpioget gpiochip0 3 12" or "gpioset gpiochip0 17=1". A run's "gpioget --version"
    // query is left out here, so that counting gpioget runs counts reads; records() has it.
    std::vector<std::string> invocations() const;
    // The same runs with what each answered.
    struct Invocation {
        std::string command;
        int status = 0;
        std::string out;
        std::string err;
    };
    std::vector<Invocation> records() const;
    void clearInvocations();

    // Processes anywhere that run with this state folder and have not ended (zombies are
    // left out): the simulated tools of this object, and whatever they or a wrapper started.
    // With `tool` (e.g. "gpioset"), only the processes of that program.
    int runningTools(const std::string& tool = "") const;

private:
    std::string chipDir(int chip) const;
    void writeState(const std::string& relative, const std::string& text) const;
    void removeState(const std::string& relative) const;

    std::string dir_;
    std::unique_ptr<PathOverride> path_;
    bool hadOldDir_ = false;
    std::string oldDir_;
};
