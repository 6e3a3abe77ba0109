// SPDX-License-Identifier: MIT
// The digital I/O engine: the input poll cycle and the host's tag read and write.
#pragma once

#include <vector>

#include "dido_driver/IDDriver.h"
#include "gpio/detected_chip.h"

extern "C" {
// The record's value; a quiet NaN for an index outside the table (0..599).
DIDO_API double DigitalInputOutput_TagRead(int index);
// Drives an output tag's line and stores the value. True only when the tool set the line.
DIDO_API bool DigitalInputOutput_TagWrite(int index, double value);
}

// Binds each tag with a Line name to the line of that name on `chips`, searched in their
// order: its record's chip and pin become the line's. A name no chip has leaves the tag
// unresolved, and a name on several lines binds the first; one WARN line each. Run after
// chip detection and before bindToChips, which keeps these bindings.
void resolveLineNames(const std::vector<gpio::DetectedChip>& chips);

// Binds the table to the chips the interface map holds: each output's chip number, and
// each input's block and status record. Run after chip detection and before the first
// cycle.
void bindToChips();

// One input cycle over the bound inputs: one tool run per block of sixteen lines in use.
// A block's failing and its recovery are logged once each, on the change. Returns the
// number of inputs that were not read: their read failed or their interface leads to no
// chip.
int runInputCycle();

// The number of input and output tags whose interface leads to none of `chips`.
int tagsOnMissingChips(const std::vector<gpio::DetectedChip>& chips);

// Marks every input's status record as failed, for a run that stops polling by itself.
void markInputsUnpolled();
