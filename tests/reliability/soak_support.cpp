// SPDX-License-Identifier: MIT
#include "reliability/soak_support.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/host.h"

namespace {

// Line numbers 0 to 31 for chip 0 and 0 to 15 for any other chip. Plant() cuts the list into
// blocks of 16, so a length has to stay a multiple of 16, and changeLevels() repeats the same
// limits.
std::vector<int> inputLines(int chip) {
    std::vector<int> lines(chip == 0 ? 32 : 16);
    for (size_t line = 0; line < lines.size(); ++line) lines[line] = static_cast<int>(line);
    return lines;
}

}  // namespace

// ---- Plant -------------------------------------------------------------------------------

Plant::Plant() {
    // Each element is a group of tags that must stay next to each other: an input with its status
    // record, or a single output. The soak test reads the status of input i at index i + 1.
    std::vector<std::vector<PlantTag>> inputs, outputs, skipped;
    for (int chip = 0; chip < CHIPS; ++chip) {
        const std::vector<int> lines = inputLines(chip);
        // Every input line gets two tags, one through the chip's own name and one through its
        // "panel" interface, so two records have to follow the same line.
        for (const char* via : {"gpiochip", "panel"}) {
            for (const int line : lines) {
                const std::string name =
                    std::string(via) + std::to_string(chip) + "_in" + std::to_string(line);
                inputs.push_back(
                    {{name, Role::Input, chip, line}, {name + "_ok", Role::Status, chip, line}});
            }
        }
        for (int line = 32; line < LINES; ++line) {
            outputs.push_back({{"out" + std::to_string(chip) + "_" + std::to_string(line),
                                Role::Output, chip, line}});
        }
        // Blocks are built once per chip, although two tags share each line. Chip 0 gives two,
        // "gpioget gpiochip0 0 1 ... 15" and the same for 16 to 31. The soak test compares this
        // text with the recorded tool runs, so spacing and order matter.
        for (size_t first = 0; first < lines.size(); first += 16) {
            PlantBlock block{chip, {}, "gpioget gpiochip" + std::to_string(chip)};
            for (size_t k = first; k < first + 16; ++k) {
                block.lines.push_back(lines[k]);
                block.command += " " + std::to_string(lines[k]);
            }
            blocks_.push_back(block);
        }
    }
    // An input group takes two places in the table and an output one. What is left of the 600 is
    // filled with pairs, so it has to be even, or the check at the end throws.
    const size_t room = 600 - inputs.size() * 2 - outputs.size();
    for (size_t i = 0; i < room / 2; ++i) {
        const std::string name = "lost" + std::to_string(i);
        skipped.push_back(
            {{name, Role::Skipped, -1, 1}, {name + "_ok", Role::SkippedStatus, -1, -1}});
    }
    // Inputs, outputs and inputs without a chip take turns through the table.
    for (size_t i = 0; i < inputs.size() || i < outputs.size() || i < skipped.size(); ++i) {
        // Round i takes the i-th group of each kind, and a kind that has run out is passed over.
        // While all three last, a round adds five tags: input, status, output, skipped input, its
        // status.
        for (const auto* group : {&inputs, &outputs, &skipped}) {
            if (i < group->size()) {
                for (const PlantTag& tag : (*group)[i]) tags_.push_back(tag);
            }
        }
    }
    if (tags_.size() != 600) throw std::logic_error("the plant must fill the table");
}

// Table indexes in ascending order; a negative chip selects the outputs of all chips.
std::vector<int> Plant::outputs(int chip) const {
    std::vector<int> indexes;
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i].role == Role::Output && (chip < 0 || tags_[i].chip == chip)) {
            indexes.push_back(static_cast<int>(i));
        }
    }
    return indexes;
}

// Writes the tags in table order, because an index into tags_ is also used as the plug-in's tag
// index. `drv` goes into the Drv element as it is, so it must already be well-formed attributes.
std::string Plant::configXml(const std::string& drv) const {
    std::string xml = "<?xml version=\"1.0\"?>\n<Options>\n  <Drv " + drv + "/>\n  <settings>\n";
    for (int chip = 0; chip < CHIPS; ++chip) {
        xml += "    <interface Name=\"panel" + std::to_string(chip) + "\" GPIOChip=\"" +
               std::to_string(chip) + "\"/>\n";
    }
    xml += "  </settings>\n  <Tags>\n";
    for (const PlantTag& tag : tags_) {
        const std::string chip = std::to_string(tag.chip);
        switch (tag.role) {
            case Role::Input:
                // The start of the tag's name tells which of the two names of the chip it was made
                // for, so the interface becomes "panel1" or "gpiochip1" for chip 1.
                xml += tagXml(tag.name, "DI", tag.line,
                              (tag.name.rfind("panel", 0) == 0 ? "panel" : "gpiochip") + chip);
                break;
            case Role::Output:
                xml += tagXml(tag.name, "DO", tag.line, "gpiochip" + chip);
                break;
            case Role::Skipped:
                // No interface of this name is declared above, which is what makes this an input
                // without a chip.
                xml += tagXml(tag.name, "DI", tag.line, "absent");
                break;
            case Role::Status:
            case Role::SkippedStatus:
                xml += tagXml(tag.name, "", 0, "");
                break;
        }
    }
    return xml + "  </Tags>\n</Options>\n";
}

// Whether a read may return `value` at any moment of the soak, faults included. That is why an
// input or status may be either 0 or 1 here; exact values are checked after the faults end. An
// index outside the table makes at() throw.
bool Plant::plausible(int index, double value) const {
    switch (tags_.at(index).role) {
        case Role::Input:
        case Role::Status:
        case Role::Output:
            return value == 0.0 || value == 1.0;
        case Role::Skipped:
            return value == 0.0;
        case Role::SkippedStatus:
            return value == 0.0 || value == SKIPPED_STATUS;
    }
    return false;
}

// ---- Faults ------------------------------------------------------------------------------

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Error:
            return "error message";
        case Fault::Short:
            return "too few values";
        case Fault::Long:
            return "one value too many";
        case Fault::Garbage:
            return "garbage";
        case Fault::Silent:
            return "no output";
        case Fault::Hang:
            return "hangs 350 ms";
        case Fault::Gone:
            return "chip gone";
        case Fault::NoGetter:
            return "gpioget missing";
        case Fault::NoSetter:
            return "gpioset missing";
        case Fault::Count:
            break;
    }
    return "?";
}

// A hanging tool still delivers its values, just later, so it counts as readable along with no
// fault at all.
bool readsThrough(Fault fault) {
    return fault == Fault::None || fault == Fault::Hang;
}

namespace {

// The simulator's word for a fault in a tool's output. Hang, Gone and the missing tools are
// brought about by a delay, by removing the chip or by renaming a link, so they share the default
// with None.
const char* simFault(Fault fault) {
    switch (fault) {
        case Fault::Error:
            return "error";
        case Fault::Short:
            return "short";
        case Fault::Long:
            return "long";
        case Fault::Garbage:
            return "garbage";
        case Fault::Silent:
            return "silent";
        default:
            return "";
    }
}

// Delay for a chip under Fault::Hang; the text in faultName() repeats the number.
constexpr int HANG_MS = 350;

}  // namespace

// Puts links to the simulated tools in a directory of its own and makes that the PATH, so that a
// tool can be taken away by renaming its link, without touching the simulator's directory. The
// same seed and the same calls give the same random plans and levels.
FaultInjector::FaultInjector(SimGpio& sim, const Plant& plant, unsigned seed)
    : sim_(sim), plant_(plant), random_(seed) {
    for (const char* tool : {"gpiodetect", "gpioget", "gpioset"}) {
        const std::string link = bin_.file(tool);
        if (symlink((SimGpio::binDir() + "/" + tool).c_str(), link.c_str()) != 0) {
            throw std::runtime_error("symlink failed: " + link);
        }
    }
    path_.emplace(bin_.path(), PathOverride::Replace);
    for (int chip = 0; chip < Plant::CHIPS; ++chip) sim_.addChip(chip, Plant::LINES);
}

FaultInjector::~FaultInjector() = default;

// Hides a tool by renaming its link to "<tool>.off" and brings it back the same way. The name it
// renames from must exist, so apply() calls it just when the state changes.
void FaultInjector::setPresent(const std::string& tool, bool present) {
    const std::string on = bin_.file(tool);
    const std::string off = on + ".off";
    std::rename(present ? off.c_str() : on.c_str(), present ? on.c_str() : off.c_str());
}

// Each chip has a 20 in 100 chance of a fault. With hangEvery above 0, one plan in hangEvery on
// average also picks a chip to hang; each tool is missing in 3 of 100 plans.
FaultPlan FaultInjector::randomPlan(int hangEvery) {
    static const Fault chipFaults[] = {Fault::Error,   Fault::Short,  Fault::Long,
                                       Fault::Garbage, Fault::Silent, Fault::Gone};
    FaultPlan plan;
    for (int chip = 0; chip < Plant::CHIPS; ++chip) {
        if (std::uniform_int_distribution<int>(0, 99)(random_) >= 20) continue;
        // Gone must stay last in chipFaults: a range of 5 leaves it out, and chip 2 alone draws
        // from all 6.
        const int kinds = chip == 2 ? 6 : 5;
        plan.chip[chip] = chipFaults[std::uniform_int_distribution<int>(0, kinds - 1)(random_)];
    }
    if (hangEvery > 0 && std::uniform_int_distribution<int>(0, hangEvery - 1)(random_) == 0) {
        const int chip = std::uniform_int_distribution<int>(0, Plant::CHIPS - 1)(random_);
        // A hang replaces another fault of the chip, but not Gone, since a removed chip has no
        // tool output to delay.
        if (plan.chip[chip] != Fault::Gone) plan.chip[chip] = Fault::Hang;
    }
    plan.noGetter = std::uniform_int_distribution<int>(0, 99)(random_) < 3;
    plan.noSetter = std::uniform_int_distribution<int>(0, 99)(random_) < 3;
    return plan;
}

// Steps through the ten entries of `round`, moving to the next chip after each full round. Plan 3
// is Garbage on chip 0 and plan 13 is Garbage on chip 1; Gone stays on chip 2 in every round.
FaultPlan FaultInjector::turnPlan(long n) {
    static const Fault round[] = {Fault::Error,    Fault::Short, Fault::Long, Fault::Garbage,
                                  Fault::Silent,   Fault::Hang,  Fault::Gone, Fault::NoGetter,
                                  Fault::NoSetter, Fault::None};
    constexpr long kinds = sizeof round / sizeof round[0];
    const Fault fault = round[n % kinds];
    FaultPlan plan;
    if (fault == Fault::NoGetter) {
        plan.noGetter = true;
    } else if (fault == Fault::NoSetter) {
        plan.noSetter = true;
    } else if (fault != Fault::None) {
        plan.chip[fault == Fault::Gone ? 2 : n / kinds % Plant::CHIPS] = fault;
    }
    return plan;
}

// Moves the simulator from current_ to `plan`, touching just what differs.
void FaultInjector::apply(const FaultPlan& plan) {
    for (int chip = 0; chip < Plant::CHIPS; ++chip) {
        const Fault was = current_.chip[chip];
        const Fault now = plan.chip[chip];
        // Counted before the comparison, so a fault that lasts over two plans counts twice.
        if (now != Fault::None) ++injected_[now];
        if (now == was) continue;
        if (was == Fault::Gone) {
            sim_.addChip(chip, Plant::LINES);
            // Puts back the input levels set by changeLevels(). Levels driven on output lines are
            // not kept here, which is why the soak test leaves chip 2 out when it compares output
            // lines.
            for (int line = 0; line < Plant::LINES; ++line) {
                if (levels_[chip][line] != 0) sim_.setLevel(chip, line, levels_[chip][line]);
            }
        }
        if (now == Fault::Gone) {
            sim_.removeChip(chip);
            continue;
        }
        // A chip that comes back has its fault set even if the words match: after Error, Gone,
        // None the earlier "error" was never cleared, as the Gone branch skips this step. None and
        // Hang compare equal here; the delay below tells them apart.
        if (was == Fault::Gone || std::string(simFault(was)) != simFault(now)) {
            sim_.setFault(chip, simFault(now));
        }
        if (was == Fault::Hang || now == Fault::Hang) {
            sim_.setDelayMs(chip, now == Fault::Hang ? HANG_MS : 0);
        }
    }
    if (plan.noGetter) ++injected_[Fault::NoGetter];
    if (plan.noSetter) ++injected_[Fault::NoSetter];
    if (plan.noGetter != current_.noGetter) setPresent("gpioget", !plan.noGetter);
    if (plan.noSetter != current_.noSetter) setPresent("gpioset", !plan.noSetter);
    current_ = plan;
}

void FaultInjector::changeLevels(int count) {
    for (int n = 0; n < count; ++n) {
        // All three draws come before the test for a missing chip, so the random sequence does not
        // depend on the plan in force.
        const int chip = std::uniform_int_distribution<int>(0, Plant::CHIPS - 1)(random_);
        const int line = std::uniform_int_distribution<int>(0, chip == 0 ? 31 : 15)(random_);
        const int level = std::uniform_int_distribution<int>(0, 1)(random_);
        if (current_.chip[chip] == Fault::Gone) continue;
        sim_.setLevel(chip, line, level);
        // Recorded together with the simulator's level, so that apply() can restore it.
        levels_[chip][line] = level;
    }
}

// ---- Host load ---------------------------------------------------------------------------

void Findings::add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every finding is counted, but just the first 20 texts are kept, so a fault that repeats on
    // each read cannot fill memory.
    if (count_++ < 20) first_.push_back(what);
}

long Findings::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

std::string Findings::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : first_) all += line + "\n";
    return all;
}

// Starts two readers and two writers. The writers take alternate outputs (0, 2, 4... and 1, 3,
// 5...), so no output has two writers and each can check what it reads back against its own last
// write.
HostLoad::HostLoad(const Plant& plant, Findings& findings, ReadFn read, WriteFn write)
    : plant_(plant), findings_(findings), read_(read), write_(write) {
    const std::vector<int> outputs = plant.outputs();
    // Filled in before the threads start, so outputs that are never written are expected to hold
    // 0.
    for (const int index : outputs) written_[index] = 0.0;
    for (int r = 0; r < 2; ++r) threads_.emplace_back([this] { readLoop(); });
    for (int w = 0; w < 2; ++w) {
        std::vector<int> own;
        for (size_t i = w; i < outputs.size(); i += 2) own.push_back(outputs[i]);
        threads_.emplace_back([this, own, w] { writeLoop(own, w); });
    }
}

HostLoad::~HostLoad() {
    stop();
}

// Can be called again, as the destructor does, because joined threads are passed over. The writers
// publish their last values as they end, so written() is complete after this returns.
void HostLoad::stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void HostLoad::readLoop() {
    while (!stopping_) {
        // One index beyond each end of the table is read too, and must give NaN. The order of the
        // test below matters: plausible() would throw for those two.
        for (int index = -1; index <= 600; ++index) {
            const double value = read_(index);
            const bool outside = index < 0 || index >= 600;
            if (outside ? !std::isnan(value) : !plant_.plausible(index, value)) {
                findings_.add("read " + std::to_string(value) + " from tag " +
                              std::to_string(index));
            }
        }
        reads += 602;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void HostLoad::writeLoop(const std::vector<int>& own, unsigned seed) {
    std::mt19937 random(seed);
    std::map<int, double> last;
    for (const int index : own) last[index] = 0.0;
    while (!stopping_) {
        const int index = own[random() % own.size()];
        // Flips the last value, so every write asks for a change. From 0 it writes 1: after a
        // success a read must give 1, after a failure still 0.
        const double value = 1.0 - last[index];
        if (write_(index, value)) {
            ++writesDone;
            if (read_(index) != value) {
                findings_.add("a successful write to tag " + std::to_string(index) +
                              " is not what a read returns");
            }
            last[index] = value;
        } else {
            ++writesFailed;
            if (read_(index) != last[index]) {
                findings_.add("a failed write changed tag " + std::to_string(index));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both writers merge into the same map, hence the lock; their indexes do not overlap.
    std::lock_guard<std::mutex> lock(writtenMutex_);
    for (const auto& [index, value] : last) written_[index] = value;
}

// ---- Process figures ---------------------------------------------------------------------

long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Skips the 6 characters of "VmRSS:"; strtol passes over the blanks and stops before the
        // unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

int processThreads() {
    return threadCount();
}

// An unset or empty variable gives the fallback; text that does not start with a number gives 0.
long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || *text == '\0') return fallback;
    return std::strtol(text, nullptr, 10);
}
