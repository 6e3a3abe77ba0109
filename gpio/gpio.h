// SPDX-License-Identifier: MIT
// Access to GPIO lines through the libgpiod command-line tools, 1.x or 2.x. Every call
// starts one tool directly (no shell), with an argument vector built from integers, and
// waits for it until the run's deadline at most; a tool still running then is killed.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gpio/detected_chip.h"
#include "tags/tags.h"

#include "dido_driver/IDDriver.h"

// Reads one line: 1 when it reads 0, 0 when it reads any other number, -1 on failure.
DIDO_API int gpioget_value(int chip, int line);

// Reads the lines of one block of sixteen in a single tool run. `wanted` names the lines
// to request: bit k for line `first` + k. In the result bit k is set when that line reads
// 0; bits of lines not requested are 0. Empty on failure.
DIDO_API std::optional<std::uint16_t> gpioget_value16(int chip, int first, std::uint16_t wanted);

// Drives one line to `value`. True when the tool exited with status 0.
DIDO_API bool gpioset_value(int chip, int line, int value);

// Runs gpiodetect and enters each chip it lists into GPIOChip ("gpiochipN" -> N).
// Returns the tool's wait status, -1 if it could not start.
DIDO_API int gpio_detect();

namespace gpio {

// The command forms of a tool generation.
enum class Dialect { V1, V2 };

// The bias an input line is read with, in the order of the Bias row's choices. AsIs: the
// line keeps what it has, and nothing is asked for.
enum class LineBias { AsIs, Disabled, PullUp, PullDown };

// The run's settings; every tool run uses them. Set on the poll thread before detection.
void setDialect(Dialect dialect);
Dialect dialect();
void setToolTimeoutMs(int ms);
int toolTimeoutMs();

// Runs `gpioget --version` and picks the dialect from its first line; one INFO line names
// the version and the dialect, or one ERROR line says why 1.x is assumed. Returns it.
Dialect detectDialect();

// The raw levels of the wanted lines of a block: bit k set when line first + k reads
// non-zero (not inverted). Bits of lines not requested are 0. Empty on failure, which is
// logged. A bias other than AsIs is passed to gpioget in the dialect's words.
std::optional<std::uint16_t> readBlockLevels(int chip, int first, std::uint16_t wanted,
                                             LineBias bias = LineBias::AsIs);

struct Detection {
    int status = -1;  // the tool's wait status; -1 when it could not start
    std::vector<DetectedChip> chips;
};
// Runs gpiodetect and returns what it lists, without touching GPIOChip.
Detection detectChips();
// Enters each chip into GPIOChip under its name.
void enterDetectedChips(const std::vector<DetectedChip>& chips);

// The number of the first chip that carries `label`, if any.
std::optional<int> chipWithLabel(const std::vector<DetectedChip>& chips, const std::string& label);

// ---- Applying a configuration's tool settings to a run --------------------------------

// Before detection: the deadline, and the dialect (asked of the tools unless the
// configuration names one). The load plan has parsed and warned of the settings.
void applyToolSettings(const GpioToolConfig& config);

// After detection: each interface configured with a Label gets the number of the chip
// that carries it in GPIOChip; an interface whose label no chip carries is removed from
// GPIOChip (one WARN line), so that its tags stay unresolved.
void resolveInterfaceLabels(const GpioToolConfig& config, const std::vector<DetectedChip>& chips);

// ---- The run's lines, through the configured backend --------------------------------------
//
// A run reaches its lines either through the tools above or through the kernel's GPIO
// character device (gpio/chardev.h), as its configuration's GpioBackend says. The backend
// holds whatever the run requested until endRun.

// Before detection: picks the configured backend and, for the tools, applies their
// settings.
void beginRun(const GpioToolConfig& config);

// Lists the chips through the run's backend and enters them into GPIOChip, with the same
// log lines either way. The status is gpiodetect's; 0 for the character device.
Detection detectRunChips();

// The lines of `chip` (`lines` lines long) that a consumer holds, by offset, with the
// consumer's name ("kernel" for a line it reserves): gpioinfo's listing, or the character
// device's line info. Empty when that cannot be learnt.
std::optional<std::map<int, std::string>> heldLines(int chip, int lines);

// The named lines of `chip` (`lines` lines long), by offset: gpioinfo's listing in the
// dialect's form, or the character device's line info. Empty when that cannot be learnt.
std::optional<std::map<int, std::string>> lineNames(int chip, int lines);

// One line of a chip, as the run's tags name it.
struct Line {
    int chip = 0;
    int offset = 0;
    LineBias bias = LineBias::AsIs;  // of an input
};

// The lines that carry a name, on the detected chips in detection order: each chip's
// names are asked for (lineNames) at the first search, once.
class NamedLines {
public:
    explicit NamedLines(std::vector<DetectedChip> chips) : chips_(std::move(chips)) {}
    // Every line named exactly `name`, in detection order, then by offset.
    std::vector<Line> find(const std::string& name);

private:
    std::vector<DetectedChip> chips_;
    std::vector<std::optional<std::map<int, std::string>>> names_;  // by chip; empty: not asked
    bool asked_ = false;
};
// After binding: the input lines the cycle reads, and the output lines of the current
// load, which are never requested as inputs.
void prepareInputs(const std::vector<Line>& inputs, const std::vector<Line>& outputs);

// A setting of an input line that the kernel did not apply in a trial request.
enum class InputSetting { Edges, Bias, Debounce, Line };  // Line: refused for another reason
struct SettingNotApplied {
    Line line;
    InputSetting setting = InputSetting::Line;
    int error = 0;      // errno of the refusal; 0 when the line was granted without the setting
    bool held = false;  // refused with the setting, the line is held without it, as in a run
};

// For an operator's check, after watchInputEdges and debounceInputs: requests `inputs` as
// prepareInputs would, reads back what the kernel applied and releases every line before it
// returns. The settings it did not apply, by chip and offset. Nothing with the tools.
std::vector<SettingNotApplied> tryInputs(const std::vector<Line>& inputs);

// ---- Edge events (the character device) --------------------------------------------------
//
// With the character device an input line can be requested with edge detection: the kernel
// queues an event for each edge, and the poll thread takes them while it pauses. The tools
// see no edges: with them there are no descriptors to wait on.

// Before prepareInputs: whether the inputs are requested with edge detection on both edges.
void watchInputEdges(bool watch);

// Before prepareInputs: the debounce period of input lines, in milliseconds, by line; a
// line not named has none. The tools cannot debounce.
void debounceInputs(const std::map<std::pair<int, int>, int>& periods);

// Which edges of a line a counter counts, in the order of the Edge row's choices; named for
// the line's level itself, before any inversion.
enum class CountedEdges { Rising, Falling, Both };

// Before prepareInputs: the input lines whose edges are counted, by line, with the edges
// requested for them. Each is requested with detection of those edges alone, whatever
// watchInputEdges says, so that a gap in its events' sequence numbers is a number of counted
// edges lost.
void countInputEdges(const std::map<std::pair<int, int>, CountedEdges>& lines);

// Whether the run's backend sees edges, and so can count them: the character device.
bool countsEdges();

struct Edge {
    Line line;
    int level = 0;           // the line's level after the edge: 1 for a rising one
    std::uint32_t lost = 0;  // the line's edges the kernel dropped just before this one
};

// The descriptors that poll readable when edges wait, one per request that watches edges,
// into `fds` (its storage reused). Poll thread; valid until the next prepareInputs, cycle or
// endRun.
void edgeDescriptors(std::vector<int>& fds);

// Reads the edges waiting on `fd` (one of edgeDescriptors(), polled readable) in one batch
// into `edges`, in the kernel's order. False when fd is no longer the run's.
bool readEdges(int fd, std::vector<Edge>& edges);

// What one cycle read of a block of sixteen lines: bit k for line first + k.
struct BlockSample {
    std::uint16_t read = 0;   // the line was read
    std::uint16_t zero = 0;   // it was read and reads 0
    std::uint16_t edges = 0;  // it was read and its edges are detected, as requested
};
// Starts a cycle: every read after it is a fresh one, through the run's backend as it was
// at the start, until endCycle. Poll thread.
void beginCycle();
BlockSample readBlock(int chip, int first, std::uint16_t wanted, LineBias bias = LineBias::AsIs);
void endCycle();

// Drives a line to `value`. True when the backend set it; otherwise one ERROR line.
bool writeLine(int chip, int line, int value);

// Drives a line for the driver itself (a start or a safe level): true when the backend set
// it; otherwise false, nothing logged, and `why` says what failed.
bool driveLine(int chip, int line, int value, std::string& why);

// Takes hold of an output line for the driver to set later (a safe level) with nothing on
// the line changing: the character device keeps it requested as an output at the level it
// has now; the tools hold nothing between runs, so there it is true at once. Otherwise false,
// nothing logged, and `why` says what failed.
bool holdLine(int chip, int line, std::string& why);

// Releases every line request and descriptor of the run; writes after it fail until the
// next beginRun.
void endRun();

// How long a write waits for a run that is still detecting its chips.
std::chrono::milliseconds loadingWait();

}  // namespace gpio

// ---- Waiting on descriptors and deadlines -----------------------------------------------
//
// The one wait of every thread that waits on descriptors: the poll thread, tool runs and
// the reference host. poll() over the descriptors given, bounded by the earliest of a list of
// deadlines on the steady clock. A tool run, for instance:
//     pollfd fds[] = {{outputFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
//     const WaitResult result = waitFor(fds, {&deadline, 1});
//     if (result.timedOut()) ...;  // else look at fds[k].revents

namespace gpio {

using WaitClock = std::chrono::steady_clock;

// What ended a wait; more than one may hold. None of them: the earliest deadline passed.
struct WaitResult {
    int ready = 0;        // descriptors whose revents are set
    bool woken = false;   // Waiter::wake() was called since the last wait
    bool signal = false;  // a signal that the wait's mask let through was taken
    int error = 0;        // errno of poll itself (ENOMEM, EINVAL); then nothing else holds
    bool timedOut() const { return ready == 0 && !woken && !signal && error == 0; }
};

// Waits until one of `fds` has an event it asks for (revents are filled in as poll() does),
// or until the earliest of `deadlines` has passed: with none, for as long as it takes; with
// one already past, a look without waiting. An interrupting signal is handled here: without
// `signals` the wait goes on to the same deadlines; with `signals`, the mask the wait runs
// under (as ppoll takes it), the signal ends the wait, for a caller that takes its signals
// only while it waits. Any thread; nothing is allocated.
WaitResult waitFor(std::span<pollfd> fds, std::span<const WaitClock::time_point> deadlines,
                   const sigset_t* signals = nullptr);

// The same wait that another thread can cut short: an eventfd, owned here, polled beside
// the descriptors given. One thread waits on it at a time.
class Waiter {
public:
    Waiter();  // without an eventfd (no descriptors left), wake() does nothing
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Ends the current wait, or the next one if none is under way. Any thread, also a signal
    // handler; wake-ups before a wait count as one.
    void wake();
    // waitFor with the wake-up beside `fds`; `woken` says it was cut short. Allocates only
    // for more than 16 descriptors.
    WaitResult wait(std::span<pollfd> fds, std::span<const WaitClock::time_point> deadlines,
                    const sigset_t* signals = nullptr);

private:
    int eventFd_ = -1;
};

}  // namespace gpio
