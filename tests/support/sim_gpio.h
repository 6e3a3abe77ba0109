// The simulated GPIO device for tests: a state folder for the simulated gpiodetect,
// gpioget and gpioset, which this object puts first on PATH for its lifetime.
#pragma once

#include <string>
#include <vector>

class SimGpio {
public:
    SimGpio();
    ~SimGpio();
    SimGpio(const SimGpio&) = delete;
    SimGpio& operator=(const SimGpio&) = delete;

    const std::string& dir() const { return dir_; }

    void addChip(int number, int lines = 32, const std::string& label = "");
    void removeChip(int number);
    // Level of a line as gpioget reads it; gpioset changes it too.
    void setLevel(int chip, int line, int level);
    int level(int chip, int line) const;
    // A busy line makes any request that includes it fail as "Device or resource busy".
    void setBusy(int chip, int line, bool busy = true);
    // How every gpioget on the chip fails: "" (it does not), "error", "short" (one value
    // too few), "long" (one value too many), "silent" (no output), "garbage".
    void setFault(int chip, const std::string& fault);
    // Delay before a tool on the chip answers.
    void setDelayMs(int chip, int ms);

    // One line per tool run, its command line as the tool received it, e.g.
    // "gpioget gpiochip0 3 12" or "gpioset gpiochip0 17=1".
    std::vector<std::string> invocations() const;
    void clearInvocations();

private:
    std::string dir_;
    std::string oldPath_;
    bool hadOldDir_ = false;
    std::string oldDir_;
};
