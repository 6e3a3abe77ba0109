// The simulated GPIO device for tests: a state folder for the simulated gpiodetect,
// gpioget and gpioset, which this object puts first on PATH for its lifetime. The folder's
// layout is described at the top of tools/gpio-sim/main.cpp.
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
    // How every gpioget on the chip fails: "" (it does not), "error", "short" (one value
    // too few), "long" (one value too many), "silent" (no output), "garbage". "error" and
    // "silent" fail gpioset on the chip as well.
    void setFault(int chip, const std::string& fault);
    // Delay before a tool on the chip answers.
    void setDelayMs(int chip, int ms);
    // Text that gpiodetect prints verbatim in place of the chip list, until cleared.
    void setDetectOutput(const std::string& text);
    void clearDetectOutput();
    // "error": gpiodetect fails (exit status 1); "": it does not.
    void setDetectFault(const std::string& fault);

    // One line per tool run, its command line as the tool received it, e.g.
    // "gpioget gpiochip0 3 12" or "gpioset gpiochip0 17=1".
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

private:
    std::string chipDir(int chip) const;
    void writeState(const std::string& relative, const std::string& text) const;
    void removeState(const std::string& relative) const;

    std::string dir_;
    std::unique_ptr<PathOverride> path_;
    bool hadOldDir_ = false;
    std::string oldDir_;
};
