// dido-host check: the warnings of the load plan the driver would apply to a
// configuration file, made by the driver's own planner without loading the plug-in or
// running a tool.
#include <string>

#include "host/host.h"
#include "tags/config_file.h"

namespace {

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

int checkConfiguration(const std::string& configPath, std::FILE* out) {
    const LoadPlan plan = makeLoadPlan(readConfigFile(configPath));
    std::size_t errors = 0;
    for (const PlanWarning& warning : plan.warnings) {
        errors += warning.error;
        const std::string where =
            warning.line > 0 ? configPath + ":" + std::to_string(warning.line) : configPath;
        std::fprintf(out, "%s: %s: %s\n", where.c_str(), warning.error ? "error" : "warning",
                     warning.text.c_str());
    }
    if (plan.warnings.empty()) {
        std::fprintf(out, "%s: OK: %s\n", configPath.c_str(), plan.summary.c_str());
        return 0;
    }
    std::fprintf(out, "%s: %s, %s\n", configPath.c_str(), plural(errors, "error").c_str(),
                 plural(plan.warnings.size() - errors, "warning").c_str());
    return errors > 0 ? 2 : 1;
}
