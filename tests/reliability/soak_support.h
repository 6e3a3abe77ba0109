// SPDX-License-Identifier: MIT
// What the soak tests share: a plant of 600 tags on three simulated chips, the faults they
// inject through the simulated GPIO tools, and the figures of the process they watch.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/path_override.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

// ---- The plant ---------------------------------------------------------------------------

enum class Role { Input, Status, Output, Skipped, SkippedStatus };

struct PlantTag {
    std::string name;
    Role role;
    int chip = -1;  // -1 for the skipped ones
    int line = -1;
};

// One block read of a cycle: the command the cycle runs and the input lines it names.
struct PlantBlock {
    int chip;
    std::vector<int> lines;
    std::string command;
};

// Chip 0 has inputs on lines 0 to 31 (two blocks), chips 1 and 2 on lines 0 to 15; every
// input is read twice, through "gpiochipN" and through an interface "panelN" that maps to
// the same chip, and is followed by its status record. Outputs use lines 32 to 63 of every
// chip. Inputs on an interface that no chip answers to fill the rest; their status records
// hold SKIPPED_STATUS, which nothing may overwrite.
class Plant {
public:
    static constexpr int CHIPS = 3;
    static constexpr int LINES = 64;
    static constexpr double SKIPPED_STATUS = 7.0;

    Plant();
    const std::vector<PlantTag>& tags() const { return tags_; }
    const std::vector<PlantBlock>& blocks() const { return blocks_; }
    // Indexes of the output tags on `chip`, or on every chip when `chip` is -1.
    std::vector<int> outputs(int chip = -1) const;
    // The configuration file, with Drv attributes `drv`.
    std::string configXml(const std::string& drv) const;
    // Whether `value` may be read from tag `index` at any time.
    bool plausible(int index, double value) const;

private:
    std::vector<PlantTag> tags_;
    std::vector<PlantBlock> blocks_;
};

// ---- Faults ------------------------------------------------------------------------------

enum class Fault {
    None,
    Error,  // the tools fail with an I/O error
    Short,  // gpioget prints one value too few
    Long,   // gpioget prints one value too many: a failed read, as it must hold exactly one a line
    Garbage,   // gpioget prints text
    Silent,    // the tools print nothing and fail
    Hang,      // the tools answer after 350 ms, longer than a pause
    Gone,      // the chip disappears (and comes back when the fault ends)
    NoGetter,  // no gpioget on PATH: it cannot be started
    NoSetter,  // no gpioset on PATH
    Count
};
const char* faultName(Fault fault);
// True when a block read through a chip with this fault gives a reading.
bool readsThrough(Fault fault);

// The tools' state for one stretch of the soak: a fault per chip and for the PATH.
struct FaultPlan {
    std::array<Fault, Plant::CHIPS> chip{};
    bool noGetter = false;
    bool noSetter = false;
};

// Puts the simulated tools in their own folder, the only one on PATH while this object
// lives, and moves them between fault plans. Line levels survive a chip's disappearance.
class FaultInjector {
public:
    FaultInjector(SimGpio& sim, const Plant& plant, unsigned seed);
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // A random plan: mostly no fault, every kind now and then; a hang in about one plan of
    // `hangEvery`, and only chip 2 ever disappears (outputs on chips 0 and 1 keep their
    // levels for the final check).
    FaultPlan randomPlan(int hangEvery);
    // Plan `n` of a round in which every kind of fault comes in turn, each on one chip
    // (the next chip each round), followed by a plan without faults.
    static FaultPlan turnPlan(long n);
    void apply(const FaultPlan& plan);
    const FaultPlan& current() const { return current_; }
    // Sets `count` random input lines of the chips that are there to random levels.
    void changeLevels(int count);
    int level(int chip, int line) const { return levels_[chip][line]; }

    // How many plans had each kind of fault (per chip, or once for the PATH faults).
    const std::map<Fault, long>& injected() const { return injected_; }

private:
    void setPresent(const std::string& tool, bool present);

    SimGpio& sim_;
    const Plant& plant_;
    std::mt19937 random_;
    TempDir bin_;
    std::optional<PathOverride> path_;
    FaultPlan current_;
    std::array<std::array<int, Plant::LINES>, Plant::CHIPS> levels_{};
    std::map<Fault, long> injected_;
};

// ---- Host load ---------------------------------------------------------------------------

// Findings of any thread, kept for the report at the end.
class Findings {
public:
    void add(const std::string& what);
    long count() const;
    std::string text() const;  // the first twenty

private:
    mutable std::mutex mutex_;
    long count_ = 0;
    std::vector<std::string> first_;
};

using ReadFn = double (*)(int);
using WriteFn = bool (*)(int, double);

// Host threads on the tag entry points: two readers check that every value read is one its
// tag can hold (NaN outside the table); two writers own half of the outputs each, toggle
// them every 20 ms, and check that a successful write is what a read returns next and that
// a failed one changed nothing.
class HostLoad {
public:
    HostLoad(const Plant& plant, Findings& findings, ReadFn read, WriteFn write);
    ~HostLoad();
    HostLoad(const HostLoad&) = delete;
    HostLoad& operator=(const HostLoad&) = delete;
    void stop();
    // The last value written successfully to each output; read after stop().
    const std::map<int, double>& written() const { return written_; }

    std::atomic<long> reads{0}, writesDone{0}, writesFailed{0};

private:
    void readLoop();
    void writeLoop(const std::vector<int>& own, unsigned seed);

    const Plant& plant_;
    Findings& findings_;
    ReadFn read_;
    WriteFn write_;
    std::atomic<bool> stopping_{false};
    std::mutex writtenMutex_;
    std::map<int, double> written_;
    std::vector<std::thread> threads_;
};

// ---- Process figures ---------------------------------------------------------------------

long residentKb();
int processThreads();

// Environment numbers that stretch a soak run by hand; `fallback` when unset.
long envNumber(const char* name, long fallback);
