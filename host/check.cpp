// SPDX-License-Identifier: MIT
// dido-host check: the warnings of the load plan the driver would apply to each
// configuration file, made by the driver's own planner without loading the plug-in; with
// --device, also what the driver's chip detection finds for it.
#include <algorithm>
#include <string>

#include "host/check_device.h"
#include "host/host.h"
#include "logging/logger.h"
#include "tags/config_file.h"

namespace {

std::string plural(long count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// One file's findings and summary; its status: 0 clean, 1 warnings, 2 errors.
int checkOne(const std::string& configPath, const CheckOptions& options, std::FILE* out) {
    const LoadPlan plan = makeLoadPlan(readConfigFile(configPath));
    std::vector<PlanWarning> findings = plan.warnings;
    std::string summary = plan.summary;
    if (options.device && plan.end == StepEnd::Complete) {
        const DeviceReport device = checkAgainstDevice(plan);
        findings.insert(findings.end(), device.findings.begin(), device.findings.end());
        std::stable_sort(
            findings.begin(), findings.end(),
            [](const PlanWarning& a, const PlanWarning& b) { return a.line < b.line; });
        summary += "; on the device:";
        for (const gpio::DetectedChip& chip : device.chips) {
            summary += " " + chip.name + " (" + plural(chip.lines, "line") + ")";
        }
        if (device.chips.empty()) summary += " no chip";
    }
    std::size_t errors = 0;
    for (const PlanWarning& warning : findings) {
        const bool error = warning.error || options.strict;
        errors += error;
        const std::string where =
            warning.line > 0 ? configPath + ":" + std::to_string(warning.line) : configPath;
        // Names from the file are shown as the log shows them, control characters escaped.
        std::fprintf(out, "%s: %s: %s\n", where.c_str(), error ? "error" : "warning",
                     Logger::escaped(warning.text).c_str());
    }
    if (findings.empty()) {
        if (!options.quiet) {
            std::fprintf(out, "%s: OK: %s\n", configPath.c_str(), Logger::escaped(summary).c_str());
        }
        return 0;
    }
    if (!options.quiet) {
        std::fprintf(out, "%s: %s, %s\n", configPath.c_str(), plural(errors, "error").c_str(),
                     plural(findings.size() - errors, "warning").c_str());
    }
    return errors > 0 ? 2 : 1;
}

}  // namespace

int checkConfigurations(const std::vector<std::string>& configPaths, const CheckOptions& options,
                        std::FILE* out) {
    int worst = 0;
    for (const std::string& path : configPaths) {
        const int status = checkOne(path, options, out);
        if (status > worst) worst = status;
    }
    return worst;
}
