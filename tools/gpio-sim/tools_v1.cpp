// SPDX-License-Identifier: MIT
// The tools of libgpiod 1.6.3: gpiodetect (which also takes the chip arguments of 2.2.4),
// gpioget, gpioset and gpioinfo.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim.h"

namespace gpio_sim {
namespace {

// The real tools refuse to request more lines than this at once.
constexpr size_t MAX_LINES_PER_REQUEST = 64;

// The bias of 1.6.3's -B as the state records it; empty for "as-is", none for a wrong one.
std::optional<std::string> bias1(const char* text) {
    // The option word and the recorded word differ in this one case; the two pull names are
    // recorded as typed. The tests are exact, so "disabled" or "Pull-up" yields nullopt, and both
    // callers answer that with "invalid bias".
    if (std::strcmp(text, "disable") == 0) return "disabled";
    for (const char* bias : {"pull-down", "pull-up"}) {
        if (std::strcmp(text, bias) == 0) return bias;
    }
    if (std::strcmp(text, "as-is") == 0) return "";
    return std::nullopt;
}

// The chip's lines for a request, in the order given: the checks the kernel makes.
bool requestLines(Run& run, const Chip& chip, const std::vector<unsigned>& offsets,
                  const char* what) {
    for (const unsigned offset : offsets) {
        if (offset >= chip.lines) {
            failWith(run, what, EINVAL);
            return false;
        }
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        // The search covers just the entries before position i, and ending at begin() + i means no
        // earlier match. For 4, 5, 4 the third entry is found at position 0, so a line named twice
        // is refused with EBUSY, like one that is already held.
        const bool repeated =
            std::find(offsets.begin(), offsets.begin() + i, offsets[i]) != offsets.begin() + i;
        if (repeated || chip.busy(offsets[i])) {
            failWith(run, what, EBUSY);
            return false;
        }
    }
    return true;
}

// The chip, looked up again under the lock after its delay; empty when the run failed.
std::optional<Chip> openChip(Run& run, const std::string& described, StateLock& lock,
                             const char* what) {
    // This first lookup serves the "hang" fault and the delay, which come before lock.acquire() so
    // that a stalled or slow run does not sit on the lock meanwhile. A chip that is not found here
    // is not reported yet; the lookup below decides that.
    if (const auto chip = lookupChip(described)) {
        if (chip->fault() == "hang") hangForever();
        waitBefore(*chip);
    }
    lock.acquire();
    // The state may have changed while the run waited, so the result from before the lock is
    // dropped and this one goes to the caller. The checks and writes that follow must work on it
    // with the lock still held.
    auto chip = lookupChip(described);
    if (!chip) {
        failWith(run, what, ENOENT);
        return std::nullopt;
    }
    // "error" and "silent" end the run here, the latter with status 1 and no message. Other faults
    // pass through with the chip: gpioget acts on "garbage", "short" and "long" itself, while
    // gpioset does not look at them.
    const std::string fault = chip->fault();
    if (fault == "error") {
        failWith(run, what, EIO);
        return std::nullopt;
    }
    if (fault == "silent") {
        run.status = 1;
        return std::nullopt;
    }
    return chip;
}

// The options of the 1.6.3 gpiodetect and gpioinfo, --help and --version. False when one
// of them, or a wrong option, has answered the run.
bool takeOptions1(Run& run, int argc, char** argv, const char* usage, const char* summary) {
    // The empty last entry ends the table for getopt_long; without it the search for a long name
    // would run past the array.
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'v'}, {}};
    // The '+' stops the scan at the first operand, and the ':' makes a missing argument come back
    // as ':' instead of '?', with getopt printing nothing itself; both land in the default branch.
    // On success the global optind is left at the first operand, where gpiodetect and gpioinfo go
    // on reading.
    for (int result; (result = getopt_long(argc, argv, "+:hv", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'h':
                printHelp(run, usage, summary);
                return false;
            case 'v':
                printVersion(run);
                return false;
            default:
                failOption(run, result, argv);
                return false;
        }
    }
    return true;
}

// One line of the 1.6.3 gpioinfo: fields right-aligned in their columns until one is wider
// than its column; from there on the tool pads nothing more on that line.
class InfoLine1 {
public:
    explicit InfoLine1(unsigned line) : text_(format("\tline %3u: ", line)) {}
    InfoLine1& field(const std::string& value, size_t width) {
        // Once set, the flag stays set for the rest of the line. "heater-enable" in its quotes has
        // 15 characters, over the 12 of its column, so the later fields get no padding either;
        // "gpioset" in quotes has 9 and gets three spaces. The flag also keeps width -
        // value.size() from wrapping around, so it must be updated before the padding.
        overflowed_ = overflowed_ || value.size() > width;
        if (!overflowed_) text_ += std::string(width - value.size(), ' ');
        text_ += value;
        return *this;
    }
    // Separators and the closing text go in this way: they are not padded and leave the overflow
    // flag alone.
    InfoLine1& raw(const std::string& value) {
        text_ += value;
        return *this;
    }
    // The reference points into this object, so it must be used or copied while the object lives,
    // as infoListing1 does within one statement.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool overflowed_ = false;
};

// The 1.6.3 listing of one chip: "\tline   7:      unnamed    "gpioset"  output  active-high
// [used]" for a held line.
std::string infoListing1(const Chip& chip) {
    std::string out = format("%s - %u lines:\n", chip.name.c_str(), chip.lines);
    for (unsigned line = 0; line < chip.lines; ++line) {
        // consumer() is asked only for a busy line; for the others the name stays empty and is
        // shown as unused.
        const bool used = chip.busy(line);
        const std::string consumer = used ? chip.consumer(line) : "";
        const std::string name = chip.lineName(line);
        // The direction texts carry a trailing space that counts towards the width: "input " fills
        // 6 of 8 columns and gets two spaces, "output " fills 7 and gets one. The temporary lives
        // to the end of this statement, which keeps the references in the chain valid.
        out += InfoLine1(line)
                   .field(name.empty() ? "unnamed" : "\"" + name + "\"", 12)
                   .raw(" ")
                   .field(consumer.empty() ? "unused" : "\"" + consumer + "\"", 12)
                   .raw(" ")
                   .field(chip.isOutput(line) ? "output " : "input ", 8)
                   .field("active-high ", 13)
                   .raw(used ? "[used]\n" : "\n")
                   .text();
    }
    return out;
}

}  // namespace

void gpiodetect(Run& run, int argc, char** argv, StateLock& lock) {
    // The dialect changes only the help text at this point; the options are the same in both, and
    // chip arguments are judged once the options are done.
    const bool listed =
        g_v2 ? takeOptions1(run, argc, argv, "[OPTIONS] [chip]...",
                            "List GPIO chips, print their labels and number of GPIO lines.")
             : takeOptions1(run, argc, argv, "[OPTIONS]",
                            "List all GPIO chips, print their labels and number of GPIO lines.");
    if (!listed) return;
    if (optind < argc && !g_v2) {
        fail(run, format("unrecognized argument: %s", argv[optind]));
        return;
    }
    // The fault is read twice: "hang" before the lock, so that a stuck run does not keep it, and
    // "error" after it, where just a run without chip arguments gets to.
    if (firstLine(statePath("detect_fault")) == "hang") hangForever();
    lock.acquire();
    if (optind < argc) {
        // Named chips bypass both the "error" fault and the detect_output text below. The loop
        // stops at the first unknown chip, when the lines of the chips before it are already in
        // run.out.
        for (int i = optind; i < argc; ++i) {
            const auto chip = lookupChip(argv[i]);
            if (!chip) {
                return fail(run, format("cannot find GPIO chip character device '%s'", argv[i]));
            }
            run.out += format("%s [%s] (%u lines)\n", chip->name.c_str(), chip->label().c_str(),
                              chip->lines);
        }
        return;
    }
    if (firstLine(statePath("detect_fault")) == "error") {
        failWith(run, "unable to access GPIO chips", EACCES);
        return;
    }
    // This text replaces the listing as a whole, and the chips are not consulted at all.
    if (const auto verbatim = readText(statePath("detect_output"))) {
        run.out = *verbatim;
        return;
    }
    for (const Chip& chip : allChips()) {
        run.out +=
            format("%s [%s] (%u lines)\n", chip.name.c_str(), chip.label().c_str(), chip.lines);
    }
}

void gpioget(Run& run, int argc, char** argv, StateLock& lock) {
    static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {"active-low", no_argument, nullptr, 'l'},
                                         {"bias", required_argument, nullptr, 'B'},
                                         {}};
    bool activeLow = false;
    std::string bias;
    for (int result; (result = getopt_long(argc, argv, "+:hvlB:", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'h':
                printHelp(run, "[OPTIONS] <chip name/number> <offset 1> <offset 2> ...",
                          "Read line value(s) from a GPIO chip");
                return;
            case 'v':
                printVersion(run);
                return;
            case 'l':
                activeLow = true;
                break;
            case 'B':
                if (const auto chosen = bias1(optarg)) {
                    bias = *chosen;
                    break;
                }
                fail(run, format("invalid bias: %s", optarg));
                return;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    // From here on argv[0] is the chip and the offsets start at argv[1], which is why the loop
    // begins at 1.
    argc -= optind;
    argv += optind;
    if (argc < 1) return fail(run, "gpiochip must be specified");
    if (argc < 2) return fail(run, "at least one GPIO line offset must be specified");

    std::vector<unsigned> offsets;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        // Narrowed like the real tool, which keeps offsets in unsigned int.
        const unsigned offset = static_cast<unsigned>(std::strtoul(argv[i], &end, 10));
        // As the option scan stops at the chip, "-1" arrives here as an operand; strtoul wraps it,
        // the narrowed value is 4294967295, and the INT_MAX test refuses it. "3a" fails the other
        // test, because end stops at the 'a'.
        if (*end != '\0' || offset > INT_MAX) {
            return fail(run, format("invalid GPIO offset: %s", argv[i]));
        }
        offsets.push_back(offset);
    }
    const char* what = "error reading GPIO values";
    // The count is tested before openChip, so an oversized request fails without the chip's delay
    // or the lock. 64 offsets pass, 65 give EINVAL.
    if (offsets.size() > MAX_LINES_PER_REQUEST) return failWith(run, what, EINVAL);

    const auto chip = openChip(run, argv[0], lock, what);
    if (!chip || !requestLines(run, *chip, offsets, what)) return;
    // The lines are switched before the output faults are looked at, so "garbage", "short" and
    // "long" spoil the printed text alone: the lines have become inputs all the same.
    for (const unsigned offset : offsets) {
        chip->makeInput(offset);
        chip->setBias(offset, bias);
    }

    const std::string fault = chip->fault();
    if (fault == "garbage") {
        run.out = "#@!?*&%$ ~~~ no values here\n";
        return;
    }
    std::vector<int> values;
    for (const unsigned offset : offsets) {
        const int level = chip->level(offset);
        values.push_back(activeLow ? (level == 0 ? 1 : 0) : level);
    }
    // There is at least one value to drop, since a run without offsets has failed above. For
    // levels 1 and 0, "short" prints "1" and "long" prints "1 0 0"; with a single line, "short"
    // leaves just the newline.
    if (fault == "short") values.pop_back();
    if (fault == "long") values.push_back(0);
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) run.out += ' ';
        run.out += std::to_string(values[i]);
    }
    run.out += "\n";
}

void gpioset(Run& run, int argc, char** argv, StateLock& lock) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'v'},
        {"active-low", no_argument, nullptr, 'l'},  {"bias", required_argument, nullptr, 'B'},
        {"drive", required_argument, nullptr, 'D'}, {"mode", required_argument, nullptr, 'm'},
        {"sec", required_argument, nullptr, 's'},   {"usec", required_argument, nullptr, 'u'},
        {"background", no_argument, nullptr, 'b'},  {}};
    bool activeLow = false;
    std::string bias;
    bool background = false;
    std::string mode = "exit";
    unsigned long sec = 0;
    unsigned long usec = 0;
    char* end = nullptr;
    for (int result;
         (result = getopt_long(argc, argv, "+:hvlB:D:m:s:u:b", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'h':
                printHelp(run,
                          "[OPTIONS] <chip name/number> <offset1>=<value1> <offset2>=<value2> ...",
                          "Set GPIO line values of a GPIO chip and maintain the state until the "
                          "process exits");
                return;
            case 'v':
                printVersion(run);
                return;
            case 'l':
                activeLow = true;
                break;
            case 'B':
                if (const auto chosen = bias1(optarg)) {
                    bias = *chosen;
                    break;
                }
                return fail(run, format("invalid bias: %s", optarg));
            case 'D':
                // The drive is checked for its spelling and then dropped; nothing later in this
                // function depends on it.
                if (!isDrive(optarg)) return fail(run, format("invalid drive: %s", optarg));
                break;
            case 'm':
                mode = optarg;
                if (mode != "exit" && mode != "wait" && mode != "time" && mode != "signal") {
                    return fail(run, format("invalid mode: %s", optarg));
                }
                break;
            case 's':
                // The end pointer must reach the end of the text, so "2s" is refused instead of
                // being read as 2.
                sec = std::strtoul(optarg, &end, 10);
                if (*end != '\0') {
                    return fail(run, format("invalid time value in seconds: %s", optarg));
                }
                break;
            case 'u':
                usec = std::strtoul(optarg, &end, 10);
                if (*end != '\0') {
                    return fail(run, format("invalid time value in microseconds: %s", optarg));
                }
                break;
            case 'b':
                background = true;
                break;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    // These combinations are tested after the loop because -m may come after -s, -u or -b. Zero
    // doubles as "not given", so "-s 0" is accepted in every mode.
    if (mode != "time" && (sec != 0 || usec != 0)) {
        return fail(run, "can't specify wait time in this mode");
    }
    // daemon() points stdin at /dev/null, where "wait" would meet the end of input at once, and
    // "exit" has nothing to keep running for.
    if (mode != "signal" && mode != "time" && background) {
        return fail(run, "can't daemonize in this mode");
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) return fail(run, "gpiochip must be specified");
    if (argc < 2) {
        return fail(run, "at least one GPIO line offset to value mapping must be specified");
    }

    std::vector<unsigned> offsets;
    std::vector<int> values;
    for (int i = 1; i < argc; ++i) {
        unsigned offset = 0;
        int value = 0;
        // Both numbers must convert: "3=" gives 1 and "=1" gives 0, and both are refused. A
        // negative offset wraps to a large unsigned value and is caught by the INT_MAX test
        // further down.
        if (std::sscanf(argv[i], "%u=%d", &offset, &value) != 2) {
            return fail(run, format("invalid offset<->value mapping: %s", argv[i]));
        }
        if (value != 0 && value != 1) {
            return fail(run, format("value must be 0 or 1: %s", argv[i]));
        }
        if (offset > INT_MAX) return fail(run, format("invalid offset: %s", argv[i]));
        offsets.push_back(offset);
        values.push_back(value);
    }
    const char* what = "error setting the GPIO line values";
    if (offsets.size() > MAX_LINES_PER_REQUEST) return failWith(run, what, EINVAL);

    const auto chip = openChip(run, argv[0], lock, what);
    if (!chip || !requestLines(run, *chip, offsets, what)) return;
    for (size_t i = 0; i < offsets.size(); ++i) {
        chip->setBias(offsets[i], bias);
        chip->drive(offsets[i], activeLow ? !values[i] : values[i]);
    }

    // The lines are already driven when this is stored; it settles how long the process then
    // stays. It captures by value because the locals of gpioset are gone by the time it runs. Mode
    // "exit" matches no branch and returns at once.
    run.afterwards = [mode, background, sec, usec] {
        if (background && ::daemon(0, 0) != 0) return;
        if (mode == "wait") {
            for (int c; (c = std::getchar()) != EOF && c != '\n';) {
            }
        } else if (mode == "time") {
            // Both parts add up: -s 2 -u 500000 sleeps for 2.5 seconds. Without either the sleep
            // is zero.
            std::this_thread::sleep_for(std::chrono::seconds(sec) +
                                        std::chrono::microseconds(usec));
        } else if (mode == "signal") {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            // The signals must be blocked before sigwait, or their default action would end the
            // process instead of letting the wait return.
            sigprocmask(SIG_BLOCK, &set, nullptr);
            int signal = 0;
            sigwait(&set, &signal);
        }
    };
}

void gpioinfo(Run& run, int argc, char** argv, StateLock& lock) {
    if (!takeOptions1(run, argc, argv, "[OPTIONS] <gpiochip1> ...",
                      "Print information about all lines of the specified GPIO chip(s) (or all "
                      "gpiochips if none are specified).")) {
        return;
    }
    // The lock is taken before the first lookup, so the listing of several chips comes from one
    // state. Chip faults and delays are not consulted here.
    lock.acquire();
    if (optind == argc) {
        for (const Chip& chip : allChips()) run.out += infoListing1(chip);
        return;
    }
    for (int i = optind; i < argc; ++i) {
        const auto chip = lookupChip(argv[i]);
        // The message is a temporary that lives to the end of this statement, so failWith gets a
        // valid pointer.
        if (!chip) return failWith(run, format("looking up chip %s", argv[i]).c_str(), ENOENT);
        run.out += infoListing1(*chip);
    }
}

}  // namespace gpio_sim
