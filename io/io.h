// SPDX-License-Identifier: MIT
// The digital I/O engine: the input poll cycle and the host's tag read and write.
#pragma once

#include <poll.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dido_driver/IDDriver.h"
#include "gpio/detected_chip.h"
#include "gpio/gpio.h"

extern "C" {
// The record's value; a quiet NaN for an index outside the table (0..599).
DIDO_API double DigitalInputOutput_TagRead(int index);
// Drives an output tag's line and stores the value. True only when the tool set the line.
// On a counter it sets the count instead: true for a whole number from 0 to MAX_COUNT.
DIDO_API bool DigitalInputOutput_TagWrite(int index, double value);
}

// Binds each tag with a Line name to the line of that name on `chips`, searched in their
// order: its record's chip and pin become the line's. A name no chip has leaves the tag
// unresolved, and a name on several lines binds the first; one WARN line each. Run after
// chip detection and before bindToChips, which keeps these bindings.
void resolveLineNames(const std::vector<gpio::DetectedChip>& chips);

// The lines that the inputs among the first `count` records have the backend request, and
// what the run asks of each; the one source of a run's request and of the trial request
// of `dido-host check --device`. `settingsOf(i)` gives record i's Tag settings, `drv` the
// load's Drv settings; `namedChips` holds the records bound by a Line name (see planInputs).
struct InputLines {
    InputPlan plan;                  // the bindings; each input's inversion is left as planned
    std::vector<gpio::Line> inputs;  // every line some input reads, with its bias
    bool watchEdges = false;         // Drv InputEvents: both edges of every input line
    std::map<std::pair<int, int>, int> debounceMs;  // by (chip, offset): its first DebounceMs
    std::map<std::pair<int, int>, gpio::CountedEdges> countedEdges;  // the lines counters count
    std::map<int, gpio::CountedEdges> counterEdges;  // by record: the edges each counter counts
};
InputLines planInputLines(const TagRecord* records, int count, const std::vector<int>& loadEnds,
                          const std::map<std::string, int>& chips,
                          const std::map<int, int>& namedChips,
                          const std::function<const Settings<Element::Tag>&(int)>& settingsOf,
                          const Settings<Element::Drv>& drv);

// Hands the edge, debounce and counting settings of `lines` to the run's backend, before its inputs
// are requested (gpio::prepareInputs) or tried (gpio::tryInputs).
void applyInputLineSettings(const InputLines& lines);

// Binds the table to the chips the interface map holds: each output's chip number, and
// each input's block and status record; every counter starts at 0. Run after chip
// detection and before the first cycle.
void bindToChips();

// One input cycle over the bound inputs: one tool run per block of sixteen lines in use.
// A block's failing and its recovery are logged once each, on the change. A counter keeps
// its count and gets a good status while its line's edges are detected and none were lost
// since the last cycle, which the cycle reports (one WARN per line). Returns the number of
// inputs that were not read: their read failed, their interface leads to no chip, or a
// counter did not count every edge.
int runInputCycle();

// What the poll thread waits on while it pauses, beside its wake-up: one entry per request
// that watches edges, readable when edges of inputs wait. Empty when no edges are watched.
std::vector<pollfd> inputEdgeWaits();
// The same into `fds`, whose storage is reused: the poll thread's pause allocates nothing.
void inputEdgeWaits(std::vector<pollfd>& fds);

// Stores the edges waiting on the entries of `fds` that polled readable into their inputs'
// values at once: a line that went to 0 gives 1.0, as a cycle reads it; and adds each edge
// a counter counts to its count, and the edges the kernel lost to the next cycle's report.
// An entry that polled an error instead has its fd set to -1, so that later waits pass
// over it.
void takeInputEdges(std::span<pollfd> fds);

// The number of input and output tags whose interface leads to none of `chips`.
int tagsOnMissingChips(const std::vector<gpio::DetectedChip>& chips);

// Marks every input's status record as failed, for a run that stops polling by itself.
void markInputsUnpolled();

// Drives every output of the current load that has a start level to it, and stores it as
// the record's value, and takes hold of the lines of those with only a safe level, at the
// level they have; one ERROR per output that could not be set or held. After bindToChips.
void driveStartLevels();

// Drives every output of the current load that has a safe level to it, for a run that
// gives up its lines: one INFO line with the count, one ERROR per output that could not be
// set. Nothing before driveStartLevels has run. Returns the number set.
int driveSafeLevels();

// The poll thread's watch on the host, a look at whether the host has called since the last
// look: with a HostWatchdogMs, when the host has made no tag read or write for that long,
// every output with a safe level is set to it, with one WARN line; the next call clears it
// with one INFO line. Returns when to look next, at the latest, for the watch to fire on
// time (time_point::max() without a watch); the poll thread looks at least then and around
// each cycle.
gpio::WaitClock::time_point watchHost();

// Pulses of outputs with a PulseMs. The poll thread's wait ends each pulse: it calls
// endDuePulses, which ends those due and returns when the next one is (time_point::max()
// for none), and a write that starts a pulse calls `wake` to cut that wait short.
void setPulseWake(void (*wake)());
gpio::WaitClock::time_point endDuePulses();
