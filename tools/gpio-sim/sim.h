// SPDX-License-Identifier: MIT
// What the files of the simulated GPIO tools share: one tool run and its answer (main.cpp),
// the state folder (state.cpp), and the tools of each generation (tools_v1.cpp,
// tools_v2.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gpio_sim {

// ---- One tool run (main.cpp) -------------------------------------------------------------

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What one tool run answers; written out only after its record is in the log.
struct Run {
    std::string progName;  // as invoked: the real tools start their messages with it
    std::string out;
    std::string err;
    int status = 0;
    std::function<void()> afterwards;  // gpioset's waiting modes, run outside the lock
};

// The tools' die(): one message on standard error and exit status 1.
void fail(Run& run, const std::string& message);
void failWith(Run& run, const char* what, int error);
// getopt's own complaint (its printing is switched off so that it lands in the record),
// followed by the tools' hint.
void failOption(Run& run, int result, char** argv);

bool isDrive(const char* text);
// Never returns: a tool that hangs. Its record is not written, as for a real tool killed.
[[noreturn]] void hangForever();
void printVersion(Run& run);
// --help: the tool's usage line and summary, then how to make a simulated device.
void printHelp(Run& run, const std::string& usage, const std::string& summary);

// ---- The state folder (state.cpp) --------------------------------------------------------

extern std::string g_stateDir;
extern bool g_v2;  // the 2.2.4 tools

// How to make a simulated device, with the state folder's layout: the end of every --help.
std::string simulatedDeviceHelp();

std::string statePath(const std::string& relative);
bool exists(const std::string& path);
std::optional<std::string> readText(const std::string& path);
std::string firstLine(const std::string& path);
// A number written in a state file; `fallback` when the file is missing or holds none.
long readNumber(const std::string& path, long fallback);
// Readers that take no lock (a shell script) see the old or the new file, never half of it.
void writeTextAtomically(const std::string& path, const std::string& text);
bool isUnsignedNumber(const char* text);

struct Chip {
    unsigned number = 0;
    std::string name;  // "gpiochipN"
    std::string dir;
    unsigned lines = 0;

    std::string file(const std::string& relative) const { return dir + "/" + relative; }
    std::string label() const;
    std::string fault() const;
    std::string consumer(unsigned line) const;
    long delayMs() const;
    int level(unsigned line) const;
    // Drives the level and makes the line an output.
    void drive(unsigned line, int level) const;
    bool isOutput(unsigned line) const;
    void makeInput(unsigned line) const;
    // The line's name; empty for an unnamed line.
    std::string lineName(unsigned line) const;
    // Records the bias a request set ("pull-up", "pull-down" or "disabled"); an empty one
    // leaves the line's bias as it is.
    void setBias(unsigned line, const std::string& bias) const;
    bool busy(unsigned line) const;
};

std::optional<Chip> chipNumbered(unsigned long number);
// The number of a chip named "gpiochipN" as a device would be, without leading zeros.
std::optional<unsigned long> numberInName(const std::string& name);
std::vector<Chip> allChips();
// The chip argument as libgpiod 1.6 looks it up: a number, a path under /dev, a name or a
// label.
std::optional<Chip> lookupChip(const std::string& described);

// Held by a tool run from the moment it reads the state until its record is written.
class StateLock {
public:
    StateLock() = default;
    ~StateLock() { release(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    void acquire();
    void release();

private:
    int fd_ = -1;
};

void waitBefore(const Chip& chip);

std::string escape(const std::string& text, bool escapeBlank);
void appendRecord(const std::string& command, const Run& run);

// ---- The tools of libgpiod 1.6.3 (tools_v1.cpp) and 2.2.4 (tools_v2.cpp) -----------------

void gpiodetect(Run& run, int argc, char** argv, StateLock& lock);
void gpioget(Run& run, int argc, char** argv, StateLock& lock);
void gpioset(Run& run, int argc, char** argv, StateLock& lock);
void gpioinfo(Run& run, int argc, char** argv, StateLock& lock);

void gpioget2(Run& run, int argc, char** argv, StateLock& lock);
void gpioset2(Run& run, int argc, char** argv, StateLock& lock);
void gpioinfo2(Run& run, int argc, char** argv, StateLock& lock);

}  // namespace gpio_sim
