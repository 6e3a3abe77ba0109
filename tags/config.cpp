// SPDX-License-Identifier: MIT
// The configuration step: applies a load plan to the driver's state. Runs on the poll
// thread before chip detection; nothing else writes the records, Tagcount or GPIOChip.
#include <cstring>
#include <string>

#include "logging/logger.h"
#include "tags/tags.h"

namespace {}  // namespace

void logPlanFindings(const LoadPlan& plan) {
    for (const PlanWarning& finding : plan.warnings) {
        if (finding.stepLogsIt) continue;
        const Logger::Level level = finding.error ? Logger::ERROR : Logger::WARN;
        if (finding.element) {
            Logger::log(level, "%s (line %d): %s", finding.element, finding.line,
                        finding.text.c_str());
        } else if (finding.line > 0) {
            Logger::log(level, "%s:%d: %s\n", plan.path.c_str(), finding.line,
                        finding.text.c_str());
        } else {
            Logger::log(level, "%s: %s\n", plan.path.c_str(), finding.text.c_str());
        }
    }
}

namespace {

void applyDrvSettings(const DrvSettings& log) {
    if (log.levelGiven) std::strncpy(g_logLevel, log.levelText.c_str(), LOG_LEVEL_TEXT_SIZE);
    Logger::log(Logger::INFO, "LogLevel   = %s\n", g_logLevel);
    const int level = levelForText(g_logLevel);
    if (level >= 0) Logger::setLevel(static_cast<Logger::Level>(level));

    Logger::log(Logger::INFO, " File Logging   = %d \r\n", log.fileLogging);
    if (log.fileLogging == 1) Logger::enableFileLogging("dido_driver.log");
}

void listInterfaces() {
    std::string listing = "\nAll interfaces stored in map1:\n";
    // The names come from the file: shown as the log shows them, so they cannot drive a terminal.
    for (const auto& [name, chip] : GPIOChip) {
        listing +=
            "Interface: " + Logger::escaped(name) + ", GPIOChip: " + std::to_string(chip) + "\n";
    }
    Logger::writeStandardOutput(listing);
}

void appendTags(const LoadPlan& plan) {
    int count = plan.firstIndex;
    for (const PlannedTag& tag : plan.tags) {
        TagRecord& record = Tag[count];
        // Host threads may read any index, filled or not: value and chip are stored
        // atomically, the fixed fields before Tagcount publishes them.
        const double value = tag.record.value;
        const std::int32_t chip = tag.record.chip;
        std::memcpy(record.name, tag.record.name, sizeof record.name);
        std::memcpy(record.type, tag.record.type, sizeof record.type);
        record.pin = tag.record.pin;
        record.quality = tag.record.quality;
        record.retain = tag.record.retain;
        record.init = tag.record.init;
        record.log = tag.record.log;
        std::memcpy(record.interface, tag.record.interface, sizeof record.interface);
        storeValue(record, value);
        storeChip(record, chip);
        noteTagSettings(count, tag.settings);
        std::atomic_ref<std::int32_t>(Tagcount).store(++count, std::memory_order_release);
        Logger::log(Logger::DEBUG,
                    "Tag Name:%s,Type:%s,Pin:%d,retain:%d,Init:%d,Log:%d,interface:%s\n",
                    record.name, record.type, record.pin, record.retain, record.init, record.log,
                    record.interface);
    }
    if (plan.skipped > 0) {
        // Runs append, so a host that restarts the same file fills the table in the end;
        // only unloading the library empties it.
        Logger::log(
            Logger::ERROR,
            "The tag table is full (%d records): %d Tag elements of %s skipped; it keeps the "
            "records of earlier runs until the library is unloaded\n",
            TAG_TABLE_SIZE, plan.skipped, plan.path.c_str());
    }
    if (count > plan.firstIndex) noteLoadEnd(count - 1);
}

// The step's own lines, in the order it goes; false where it fails.
bool applySteps(const LoadPlan& plan) {
    if (plan.loaded) {
        Logger::log(Logger::INFO, "XML File Loaded Correctly..\r\n");
    } else if (!plan.openError.empty()) {
        Logger::log(Logger::ERROR, "The XML file %s could not be read: %s\n", plan.path.c_str(),
                    plan.openError.c_str());
    } else if (plan.errorLine > 0) {
        Logger::log(Logger::ERROR, "The XML file could not be loaded: line %d: %s\n",
                    plan.errorLine, plan.loadError.c_str());
    } else {
        Logger::log(Logger::ERROR, "The XML file could not be loaded: %s\n",
                    plan.loadError.c_str());
    }
    if (plan.end == StepEnd::NoOptions) {
        Logger::log(Logger::ERROR, "Missing<Options>.....\r\n");
        return false;
    }
    if (plan.drv.present) applyDrvSettings(plan.drv);

    if (plan.end == StepEnd::NoSettings) {
        Logger::log(Logger::ERROR, "Missing<setings>.....\r\n");
        return false;
    }
    for (const PlannedInterface& entry : plan.interfaces) GPIOChip[entry.name] = entry.chip;
    listInterfaces();

    if (plan.end == StepEnd::NoTags) {
        Logger::log(Logger::ERROR, "Missing <TAGS>...\r\n");
        return false;
    }
    appendTags(plan);
    return true;
}

}  // namespace

bool applyLoadPlan(const LoadPlan& plan) {
    setConfiguredGpioTools(plan.tools);
    setConfiguredDrvSettings(plan.drv.settings);
    noteLoadStart(plan.firstIndex);
    const bool complete = applySteps(plan);
    logPlanFindings(plan);
    return complete;
}

bool runConfigurationStep(const std::string& path, int* notFitted) {
    Logger::log(Logger::INFO, "Config file = %s", path.c_str());
    const LoadPlan plan = makeLoadPlan(readConfigFile(path), Tagcount);
    if (notFitted) *notFitted = plan.skipped;
    return applyLoadPlan(plan);
}
