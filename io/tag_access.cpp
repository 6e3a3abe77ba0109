// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace {

// Writes to one record are serialised, so that its stored value is always the value of
// the last write that set the line.
std::mutex writeMutexes[TAG_TABLE_SIZE];

// Set by every call from the host, taken by the poll thread's watch on the host: a relaxed
// load and at most one relaxed store, so that counting calls costs a read next to nothing.
std::atomic<bool> hostCalled{false};

// Stores only when the poll thread has taken the last call: host threads that read in a
// loop then share the line without writing it.
inline void noteHostCall() {
    if (!hostCalled.load(std::memory_order_relaxed))
        hostCalled.store(true, std::memory_order_relaxed);
}

// The pulses of the current run's outputs: each output's pulse length (0: none), and when
// the pulse under way ends, in nanoseconds of the wait clock (0: none). A write arms a pulse
// and wakes the poll thread, whose wait ends it.
std::atomic<int> pulseLength[TAG_TABLE_SIZE];
std::atomic<std::int64_t> pulseEnd[TAG_TABLE_SIZE];
std::atomic<void (*)()> wakePollThread{nullptr};

std::int64_t clockNs(gpio::WaitClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Under the record's write mutex.
void armPulse(int index, int ms) {
    pulseEnd[index].store(ms > 0 ? clockNs(gpio::WaitClock::now()) + ms * 1'000'000LL : 0);
    if (void (*wake)() = wakePollThread.load(); ms > 0 && wake) wake();
}

bool insideTable(int index) {
    return index >= 0 && index < TAG_TABLE_SIZE;
}

// Truncation toward zero, limited to the int range. Not for NaN.
int toLineValue(double value) {
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

// A host may call this in a tight loop: aligned to a cache line, its few instructions never
// straddle two, wherever the linker places it.
extern "C" [[gnu::aligned(64)]] double DigitalInputOutput_TagRead(int index) {
    noteHostCall();
    if (!insideTable(index)) [[unlikely]]
        return std::numeric_limits<double>::quiet_NaN();
    return loadValue(Tag[index]);
}

namespace {

// A counter's count becomes `value`, a whole number from 0 to MAX_COUNT (a host resets a
// meter with 0); no line is touched.
bool setCount(int index, double value) {
    if (!(value >= 0 && value <= MAX_COUNT && std::trunc(value) == value)) {
        Logger::log(Logger::ERROR,
                    "Tag %s: %g is no count (a whole number from 0 to 2^53), writing not "
                    "allowed\r\n",
                    Tag[index].name, value);
        return false;
    }
    storeValue(Tag[index], value + 0.0);  // -0.0 is stored as 0
    return true;
}

bool writeTag(int index, double value) {
    Logger::log(Logger::DEBUG, "**********Tag Write**********\r\n");
    if (!insideTable(index)) {
        Logger::log(Logger::ERROR,
                    "Tag index %d is outside the tag table (0..%d), writing not allowed\r\n", index,
                    TAG_TABLE_SIZE - 1);
        return false;
    }
    // NaN is also what a read returns for no tag: it is no value to drive a line to.
    if (std::isnan(value)) {
        Logger::log(Logger::ERROR, "Tag index %d: NaN is no line value, writing not allowed\r\n",
                    index);
        return false;
    }
    // A write right after start would find the table not yet loaded or its chips not yet
    // known: it waits for them, a bounded time, and is then judged as any other.
    if (!waitUntilLoaded(gpio::loadingWait())) {
        Logger::log(Logger::ERROR,
                    "Tag index %d: the chips are still being detected, writing not allowed\r\n",
                    index);
        return false;
    }
    // A record past the filled ones may be being filled by the poll thread: it is not an
    // output yet, so its fields are not looked at.
    TagRecord& record = Tag[index];
    if (index < filledTagCount() && isCountType(record.type)) return setCount(index, value);
    if (index >= filledTagCount() || !isWrittenType(record.type)) {
        Logger::log(Logger::ERROR,
                    "This is not Digital_outPut tag so writing not allowed Here..\r\n");
        return false;
    }
    const int chip = loadChip(record);
    if (chip == CHIP_UNRESOLVED) {
        Logger::log(Logger::ERROR,
                    "Tag %s: interface %s is not a known GPIO chip, writing not allowed\r\n",
                    record.name, record.interface);
        return false;
    }
    std::lock_guard lock(writeMutexes[index]);
    // A pulse output: any nonzero value starts a pulse, or starts it again; 0 ends it.
    const int pulse = pulseLength[index].load();
    const int level = pulse > 0 ? value != 0 : toLineValue(value);
    if (!gpio::writeLine(chip, record.pin, level)) return false;
    storeValue(record, pulse > 0 ? level : value);
    if (pulse > 0) armPulse(index, level ? pulse : 0);
    return true;
}

}  // namespace

// A host's write must not see an exception (a tool run that finds no memory, say): it is
// a refused write.
extern "C" bool DigitalInputOutput_TagWrite(int index, double value) {
    noteHostCall();
    try {
        return writeTag(index, value);
    } catch (const std::exception& error) {
        Logger::log(Logger::ERROR, "Tag index %d: the write failed: %s\r\n", index, error.what());
        return false;
    }
}

namespace {

// Whether the current run has bound its outputs to chips, so that its safe levels can be
// set. Set and cleared by the run's own thread.
std::atomic<bool> outputsBound{false};

// What the current load asks of one output besides the host's writes: -1 where it asks
// nothing.
struct OutputLevels {
    int index = 0;
    int onStart = -1;  // driven to before the first cycle
    int safe = -1;     // driven to when the run ends
    int pulseMs = 0;   // a nonzero write is a pulse of this length; 0: none
};

// The run's view of its load's settings, taken once by driveStartLevels: the outputs with a
// start or safe level or a pulse, and the watchdog's limit (0: off). Read by the poll thread
// and, once it has ended, by the run's worker.
std::vector<OutputLevels> runOutputs;
int runHostWatchdogMs = 0;

std::vector<OutputLevels> outputsOfTheLoad() {
    const auto level = [](const Setting& setting) { return setting.set ? setting.number : -1; };
    std::vector<OutputLevels> outputs;
    for (int index = currentLoadStart(); index < filledTagCount(); ++index) {
        const Settings<Element::Tag>& settings = tagSettings(index);
        const OutputLevels output{index, level(settings["OnStart"]), level(settings["Safe"]),
                                  settings["PulseMs"].set ? settings["PulseMs"].number : 0};
        if (output.onStart >= 0 || output.safe >= 0 || output.pulseMs > 0)
            outputs.push_back(output);
    }
    return outputs;
}

// The poll thread's watch on the host: when a call was last seen, and whether the watchdog
// has fired since.
gpio::WaitClock::time_point lastHostCall;
bool hostWatchFired = false;

// Drives the output in `index` to `level` and stores it as the record's value, as a host's
// write does; false with `why` when the line could not be set.
bool driveOutput(int index, int level, std::string& why) {
    TagRecord& record = Tag[index];
    const int chip = loadChip(record);
    if (chip == CHIP_UNRESOLVED) {
        why = std::string("interface ") + record.interface + " is not a known GPIO chip";
        return false;
    }
    std::lock_guard lock(writeMutexes[index]);
    if (!gpio::driveLine(chip, record.pin, level, why)) return false;
    storeValue(record, level);
    return true;
}

// Takes hold of the line of an output that has a safe level but no start level, so that
// the safe level can be set on it at the end; the line keeps its level meanwhile.
void holdForSafeLevel(int index, int safe) {
    const TagRecord& record = Tag[index];
    const int chip = loadChip(record);
    std::string why = std::string("interface ") + record.interface + " is not a known GPIO chip";
    if (chip != CHIP_UNRESOLVED && gpio::holdLine(chip, record.pin, why)) return;
    Logger::log(Logger::ERROR, "Tag %s: the line could not be held for its safe level %d: %s\n",
                record.name, safe, why.c_str());
}

// Ends the pulse of `index` that was to end at `end`, unless a write has since started it
// again or ended it. `force`: whatever its end.
void endPulse(int index, std::int64_t end, bool force) {
    {
        std::lock_guard lock(writeMutexes[index]);
        if (pulseEnd[index].load() != end && !force) return;
        pulseEnd[index].store(0);
    }
    std::string why;
    if (!driveOutput(index, 0, why)) {
        Logger::log(Logger::ERROR, "Tag %s: the pulse could not be ended: %s\n", Tag[index].name,
                    why.c_str());
    }
}

// Drives every output with a safe level to it, one ERROR per output that could not be set;
// `outputs` receives how many have one. Returns the number set.
int setSafeLevels(int& outputs) {
    int set = 0;
    outputs = 0;
    for (const OutputLevels& output : runOutputs) {
        if (output.safe < 0) continue;
        ++outputs;
        std::string why;
        if (driveOutput(output.index, output.safe, why)) {
            ++set;
        } else {
            Logger::log(Logger::ERROR, "Tag %s: the safe level %d could not be set: %s\n",
                        Tag[output.index].name, output.safe, why.c_str());
        }
    }
    return set;
}

}  // namespace

void setPulseWake(void (*wake)()) {
    wakePollThread = wake;
}

gpio::WaitClock::time_point endDuePulses() {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const OutputLevels& output : runOutputs) {
        if (output.pulseMs == 0) continue;
        const std::int64_t end = pulseEnd[output.index].load();
        if (end == 0) continue;
        if (end <= clockNs(gpio::WaitClock::now())) {
            endPulse(output.index, end, false);
        } else {
            next = std::min(next, end);
        }
    }
    if (next == std::numeric_limits<std::int64_t>::max()) return gpio::WaitClock::time_point::max();
    return gpio::WaitClock::time_point(std::chrono::nanoseconds(next));
}

void driveStartLevels() {
    runOutputs = outputsOfTheLoad();
    runHostWatchdogMs = configuredDrvSettings()["HostWatchdogMs"].number;
    for (const OutputLevels& output : runOutputs) {
        pulseEnd[output.index].store(0);
        pulseLength[output.index].store(output.pulseMs);
        if (output.onStart < 0) {
            if (output.safe >= 0) holdForSafeLevel(output.index, output.safe);
            continue;
        }
        std::string why;
        if (!driveOutput(output.index, output.onStart, why)) {
            Logger::log(Logger::ERROR, "Tag %s: the start level %d could not be set: %s\n",
                        Tag[output.index].name, output.onStart, why.c_str());
        }
    }
    hostCalled.store(false, std::memory_order_relaxed);
    lastHostCall = gpio::WaitClock::now();  // the watch counts from the start of the run
    hostWatchFired = false;
    outputsBound = true;
}

int driveSafeLevels() {
    if (!outputsBound.exchange(false)) return 0;
    // Pulses first: no write pulses after this, and one under way ends at 0 or at its safe
    // level, which wins.
    for (const OutputLevels& output : runOutputs) {
        if (output.pulseMs == 0) continue;
        pulseLength[output.index].store(0);
        if (pulseEnd[output.index].load() == 0) continue;
        if (output.safe < 0) {
            endPulse(output.index, 0, true);
        } else {
            std::lock_guard lock(writeMutexes[output.index]);
            pulseEnd[output.index].store(0);
        }
    }
    int outputs = 0;
    const int set = setSafeLevels(outputs);
    if (outputs > 0) Logger::log(Logger::INFO, "%d outputs set to their safe levels\n", set);
    return set;
}

gpio::WaitClock::time_point watchHost() {
    const int limit = runHostWatchdogMs;
    if (limit == 0 || !outputsBound) return gpio::WaitClock::time_point::max();
    const gpio::WaitClock::time_point now = gpio::WaitClock::now();
    const std::chrono::milliseconds period(limit);
    // A call is dated by the look that sees it: never before it was made, so the watch never
    // fires early, and late by no more than the time since the previous look.
    if (hostCalled.exchange(false, std::memory_order_relaxed)) {
        lastHostCall = now;
        if (hostWatchFired) {
            hostWatchFired = false;
            Logger::log(Logger::INFO,
                        "the host calls again: the host watchdog is cleared; outputs keep their "
                        "safe levels until the host writes them\n");
        }
        return now + period;
    }
    // Fired: look every period for the call that clears it.
    if (hostWatchFired) return now + period;
    if (now - lastHostCall < period) return lastHostCall + period;
    hostWatchFired = true;
    int outputs = 0;
    setSafeLevels(outputs);
    Logger::log(Logger::WARN, "no call from the host for %d ms: outputs set to their safe levels\n",
                limit);
    return now + period;
}
