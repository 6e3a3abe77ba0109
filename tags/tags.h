// SPDX-License-Identifier: MIT
// The driver's tag state: the exported table, the interface map, the stored level text,
// the bookkeeping of earlier loads and the bindings of the current run's inputs. The
// poll thread writes all of it before its first cycle; host threads only ever touch
// record values (see tags/tag_record.h).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tags/config_file.h"
#include "tags/tag_record.h"

extern std::map<std::string, int> GPIOChip;
extern char g_logLevel[16];

// Number of filled records, for any thread.
inline int filledTagCount() {
    return std::atomic_ref<std::int32_t>(Tagcount).load(std::memory_order_acquire);
}

// The last record of each load, ascending. An input in such a record has no status
// record: the record after it belongs to a later load.
const std::vector<int>& loadEnds();

// Records that a load's last record is `index`.
void noteLoadEnd(int index);

// The configuration step of a run: reads the file, plans it, applies the logging
// settings, enters the interfaces into GPIOChip, lists them on standard output and
// appends the tags. False when the file lacks Options, settings or Tags. `notFitted`, when
// given, receives the number of Tag elements the full table had no room for.
bool runConfigurationStep(const std::string& path, int* notFitted = nullptr);

// Every Drv setting of the plan that the last configuration step applied, as its row
// parsed it: configuredDrvSettings()["GpioBackend"].number.
const Settings<Element::Drv>& configuredDrvSettings();

// The Tag settings of record `index` as its load's plan parsed them: tagSettings(3)["Pin"].
// Written by the poll thread as it appends the record; for the poll thread only.
const Settings<Element::Tag>& tagSettings(int index);
void noteTagSettings(int index, Settings<Element::Tag> settings);
// The same, or null for a record that no load's plan filled.
const Settings<Element::Tag>* findTagSettings(int index);

// The GPIO tool settings of the plan that the last configuration step applied.
const GpioToolConfig& configuredGpioTools();
void setConfiguredGpioTools(GpioToolConfig tools);
void setConfiguredDrvSettings(Settings<Element::Drv> settings);

// Applies a plan made for this table (its firstIndex is Tagcount). Returns as
// runConfigurationStep does.
bool applyLoadPlan(const LoadPlan& plan);

// Logs the plan's findings that the step has no line of its own for, by XML line:
// "PATH:LINE: text", or "Drv (line LINE): text" for a setting.
void logPlanFindings(const LoadPlan& plan);

// Records that the current load's first record is `index` (Tagcount when it began).
void noteLoadStart(int index);

// The bindings the input cycle walks, set once chips are detected. Inputs of earlier loads
// on lines that the current load drives as outputs are left unread (yieldLinesToOutputs),
// with one WARN each.
const InputPlan& inputPlan();
void setInputPlan(InputPlan plan);

// The first record of the current load: its records are those from here to
// filledTagCount(), none when it stopped short of its tags. For the poll thread.
int currentLoadStart();

// Whether a run is still loading: from its start until its output chips are resolved,
// or until it ends. A write that comes meanwhile waits for it (io/tag_access.cpp).
void beginLoading();
void endLoading();
// True at once when no run is loading; else waits until it is done or `limit` passes.
bool waitUntilLoaded(std::chrono::milliseconds limit);

// Everything above back to how the library finds it when it is loaded: a zero table,
// an empty map and level text, no loads. For tests; no run may be active.
void resetTagState();
