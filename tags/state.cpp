// SPDX-License-Identifier: MIT
// The driver's tag state, in one place, with the one reset that tests call.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "logging/logger.h"
#include "tags/tags.h"

// Holds the exported tag table and its count, and beside them what a load configures: load
// boundaries, tool and driver settings, the input plan and the settings of each record. The
// configuration is stored through setters and read back by const reference without a lock, so it
// relies on staying with one thread. Host threads meet a load through the loading flag instead:
// beginLoading raises it, endLoading lowers it and wakes them, and waitUntilLoaded blocks in
// between.
static_assert(std::is_standard_layout_v<TagRecord> && std::is_trivial_v<TagRecord>,
              "the exported table must stay a plain array of plain records");
static_assert(alignof(TagRecord) == alignof(double) &&
                  offsetof(TagRecord, value) % std::atomic_ref<double>::required_alignment == 0,
              "value must allow single 64-bit loads and stores");

TagRecord Tag[TAG_TABLE_SIZE];
std::int32_t Tagcount = 0;

std::map<std::string, int> GPIOChip;
char g_logLevel[16];

namespace {
// Only the poll thread reads and writes these.
std::vector<int> lastRecordOfEachLoad;
int currentLoadFirst = 0;
InputPlan currentInputs;
GpioToolConfig currentTools;
Settings<Element::Drv> currentDrv;
std::vector<Settings<Element::Tag>> settingsOfRecord;  // by record index

// Host threads wait on this while the poll thread loads; `loading` lets a write that
// comes at any other time pass without taking the lock.
std::atomic<bool> loading{false};
std::mutex loadingMutex;
std::condition_variable loadingDone;
}  // namespace

const std::vector<int>& loadEnds() {
    return lastRecordOfEachLoad;
}

void noteLoadEnd(int index) {
    lastRecordOfEachLoad.push_back(index);
}

void noteLoadStart(int index) {
    currentLoadFirst = index;
}

int currentLoadStart() {
    return currentLoadFirst;
}

const GpioToolConfig& configuredGpioTools() {
    return currentTools;
}

void setConfiguredGpioTools(GpioToolConfig tools) {
    currentTools = std::move(tools);
}

const Settings<Element::Drv>& configuredDrvSettings() {
    return currentDrv;
}

void setConfiguredDrvSettings(Settings<Element::Drv> settings) {
    currentDrv = std::move(settings);
}

// The reference points into the vector, so a later noteTagSettings that grows it can leave the
// reference dangling.
const Settings<Element::Tag>& tagSettings(int index) {
    // A record no load appended (a test's table) has every attribute absent.
    static const Settings<Element::Tag> absent{WrittenAttributes<Element::Tag>{}};
    // A negative index wraps to a huge unsigned value, fails the size check and gets `absent`.
    const std::size_t at = static_cast<std::size_t>(index);
    return at < settingsOfRecord.size() ? settingsOfRecord[at] : absent;
}

// Unlike tagSettings, this tells a missing entry apart by returning null.
const Settings<Element::Tag>* findTagSettings(int index) {
    const std::size_t at = static_cast<std::size_t>(index);
    return index >= 0 && at < settingsOfRecord.size() ? &settingsOfRecord[at] : nullptr;
}

void noteTagSettings(int index, Settings<Element::Tag> settings) {
    const std::size_t at = static_cast<std::size_t>(index);
    // Records may be noted out of order: with 2 entries, index 5 grows the vector to 6 and leaves
    // 2 to 4 default-constructed.
    if (settingsOfRecord.size() <= at) settingsOfRecord.resize(at + 1);
    settingsOfRecord[at] = std::move(settings);
}

const InputPlan& inputPlan() {
    return currentInputs;
}

void setInputPlan(InputPlan plan) {
    // This must run before the move below, which leaves `plan` unspecified.
    const std::vector<YieldedInput> yielded =
        yieldLinesToOutputs(plan, Tag, currentLoadFirst, filledTagCount(), GPIOChip);
    for (const YieldedInput& input : yielded) {
        Logger::log(Logger::WARN,
                    "Tag \"%s\" (record %d, an input of an earlier load) is no longer read: "
                    "tag \"%s\" (record %d) drives its line, pin %d of chip %d, as an output; "
                    "its status record reads 0.0\n",
                    Tag[input.input].name, input.input, Tag[input.output].name, input.output,
                    input.pin, input.chip);
    }
    currentInputs = std::move(plan);
}

void beginLoading() {
    std::lock_guard<std::mutex> lock(loadingMutex);
    loading = true;
}

void endLoading() {
    {
        // Changing the flag under the mutex keeps it from falling between a waiter's check and its
        // sleep, where the wake-up would be missed.
        std::lock_guard<std::mutex> lock(loadingMutex);
        loading = false;
    }
    loadingDone.notify_all();
}

bool waitUntilLoaded(std::chrono::milliseconds limit) {
    if (!loading) return true;
    std::unique_lock<std::mutex> lock(loadingMutex);
    // The predicate is tested before sleeping and after each wake-up, so a load that has just
    // ended returns true at once; false means the limit passed while still loading.
    return loadingDone.wait_for(lock, limit, [] { return !loading; });
}

void resetTagState() {
    std::atomic_ref<std::int32_t>(Tagcount).store(0, std::memory_order_release);
    std::memset(static_cast<void*>(Tag), 0, sizeof Tag);
    GPIOChip.clear();
    std::memset(g_logLevel, 0, sizeof g_logLevel);
    lastRecordOfEachLoad.clear();
    currentLoadFirst = 0;
    currentInputs = {};
    currentTools = {};
    currentDrv = {};
    settingsOfRecord.clear();
    // Releases any thread still waiting on a load that was cut short.
    endLoading();
}
