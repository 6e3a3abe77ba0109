// SPDX-License-Identifier: MIT
// The tools of libgpiod 2.2.4: gpioget, gpioset and gpioinfo (gpiodetect is the 1.6.3 one,
// which takes chip arguments in this dialect).
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim.h"

namespace gpio_sim {
namespace {

// A chip as the 2.x tools name it with -c: a number, a path under /dev or a device name.
std::optional<Chip> lookupChip2(const std::string& id) {
    // A leading digit settles that the id is a number: "2" goes to chipNumbered(2), while "2x" is
    // given up at once and not tried as a device name.
    if (!id.empty() && std::isdigit(static_cast<unsigned char>(id[0]))) {
        if (!isUnsignedNumber(id.c_str())) return std::nullopt;
        return chipNumbered(std::strtoul(id.c_str(), nullptr, 10));
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    // "/dev/gpiochip2" loses its five characters and is treated like "gpiochip2"; a path elsewhere
    // keeps its full text.
    const std::string name = id.rfind("/dev/", 0) == 0 ? id.substr(5) : id;
    if (const auto number = numberInName(name)) return chipNumbered(*number);
    return std::nullopt;
}

// The chip named with -c, or the tools' message when there is none such.
std::optional<Chip> chipOption2(Run& run, const char* id) {
    auto chip = lookupChip2(id);
    if (!chip) fail(run, format("cannot find GPIO chip character device '%s'", id));
    return chip;
}

// The tools' parse_uint: a whole decimal number up to INT_MAX, else -1.
long offsetOf(const std::string& text) {
    // -1 can stand for failure because a valid result is never negative. A number too long for
    // strtoul comes back as ULONG_MAX, which is above INT_MAX and so yields -1 as well.
    if (!isUnsignedNumber(text.c_str())) return -1;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return value > INT_MAX ? -1 : static_cast<long>(value);
}

// A period as the 2.x tools read it, in microseconds: digits and "us", "ms", "s", "m" or
// none (milliseconds); -1 when it is none.
long long periodUs(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // No digits were read, as for an empty text or "ms". This has to be told apart from a real 0,
    // which is a valid period.
    if (end == text) return -1;
    const std::string unit = end;
    // The unit must match exactly, with nothing after it: "250" and "250ms" both give 250000, "2s"
    // gives 2000000 and "1m" gives 60000000, while "1 s" is refused.
    unsigned long long scale = 0;
    if (unit.empty()) {
        scale = 1000;
    } else if (unit == "us") {
        scale = 1;
    } else if (unit == "ms") {
        scale = 1000;
    } else if (unit == "s") {
        scale = 1000000;
    } else if (unit == "m") {
        scale = 60000000;
    } else {
        return -1;
    }
    // strtoull accepts a minus sign and wraps, and the wrap survives the scaling: "-5" comes out
    // as -5000. The callers therefore have to test for a value below zero, not just for -1.
    return static_cast<long long>(value * scale);
}

// Resolves the line arguments as offsets on the chip named with -c (names are not looked
// up, so none resolves without it), as validate_resolution reports them: every line that
// does not resolve, then exit 1.
std::optional<std::vector<unsigned>> resolveLines2(Run& run, const std::optional<Chip>& chip,
                                                   const char* chipId,
                                                   const std::vector<std::string>& ids) {
    // This list stays parallel to ids: every pass of the loop adds one entry, whether the line
    // resolved or not. The message about equal lines relies on that when it turns a position in
    // offsets into an id.
    std::vector<unsigned> offsets;
    bool valid = true;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Without a chip each id counts as unresolved, so a run without -c always fails here as
        // long as ids is not empty. The callers make sure of that, and may use their chip once
        // they get offsets back.
        const long offset = chip ? offsetOf(ids[i]) : -1;
        if (offset >= 0 && static_cast<unsigned long>(offset) < chip->lines) {
            const auto same = std::find(offsets.begin(), offsets.end(), offset);
            if (same != offsets.end()) {
                run.err += run.progName + ": " +
                           format("lines '%s' and '%s' are the same line",
                                  ids[same - offsets.begin()].c_str(), ids[i].c_str()) +
                           "\n";
                valid = false;
            }
            offsets.push_back(static_cast<unsigned>(offset));
            continue;
        }
        valid = false;
        // UINT_MAX keeps the place of a line that did not resolve. Resolved offsets are at most
        // INT_MAX, so it cannot match one of them in the search for equal lines.
        offsets.push_back(UINT_MAX);
        // A proper number beyond the chip's lines gets its own message; with 8 lines, 8 is out of
        // range. Text that is not such a number, or a run without a chip, gets "cannot find line".
        if (chip && offset >= 0) {
            run.err += run.progName + ": " +
                       format("offset %s is out of range on chip '%s'", ids[i].c_str(), chipId) +
                       "\n";
        } else {
            run.err += run.progName + ": " + format("cannot find line '%s'", ids[i].c_str()) + "\n";
        }
    }
    if (!valid) {
        run.status = 1;
        return std::nullopt;
    }
    return offsets;
}

// The chip of a request after its delay, and the kernel's checks of the lines, with the 2.x
// messages; empty when the run failed.
std::optional<Chip> requestLines2(Run& run, const Chip& named, const std::vector<unsigned>& offsets,
                                  StateLock& lock, const std::string& what) {
    // The chip passed in was looked up without the lock. It serves for the stall and the delay,
    // which are over before the lock is taken, and for its number and name.
    if (named.fault() == "hang") hangForever();
    waitBefore(named);
    lock.acquire();
    // The lookup is repeated by number under the lock, since the chip may have changed or gone
    // during the delay. The callers must go on with the chip returned here and not with the one
    // they passed in.
    auto chip = chipNumbered(named.number);
    if (!chip) {
        failWith(run, format("unable to open chip '/dev/%s'", named.name.c_str()).c_str(), ENOENT);
        return std::nullopt;
    }
    // "garbage", "short" and "long" are let through for gpioget2, which applies them to its
    // output.
    const std::string fault = chip->fault();
    if (fault == "error") {
        failWith(run, what.c_str(), EIO);
        return std::nullopt;
    }
    if (fault == "silent") {
        run.status = 1;
        return std::nullopt;
    }
    // Range and repeated lines need no test here: resolveLines2 has refused both, and its UINT_MAX
    // entries do not leave it. What remains is whether a line is held.
    for (const unsigned offset : offsets) {
        if (chip->busy(offset)) {
            failWith(run, what.c_str(), EBUSY);
            return std::nullopt;
        }
    }
    return chip;
}

// The options both 2.x tools take: -v, -l, -b and -c.
struct CommonOptions2 {
    bool activeLow = false;
    std::string bias;  // as the state records it; empty: left as it is
    const char* chipId = nullptr;
    // Empty for an option of another tool; false when the run has ended (answered or failed).
    std::optional<bool> take(Run& run, int option, const char* argument) {
        // The three results steer the callers' loops: true means go on with the next option, false
        // means return at once because the run has its answer, and an empty result passes the
        // option on to the tool's own switch.
        switch (option) {
            case 'v':
                printVersion(run);
                return false;
            case 'l':
                activeLow = true;
                return true;
            case 'b':
                // Unlike 1.6.3, no "as-is" (leaving the option out is that) and "disabled".
                for (const char* known : {"pull-down", "pull-up", "disabled"}) {
                    if (std::strcmp(argument, known) == 0) {
                        bias = known;
                        return true;
                    }
                }
                fail(run, format("invalid bias: %s", argument));
                return false;
            case 'c':
                // The pointer is just kept, and the chip is looked up after all the options are
                // read. A repeated -c therefore replaces the earlier one without either being
                // checked in between.
                chipId = argument;
                return true;
            default:
                return std::nullopt;
        }
    }
};

std::optional<int> lineValue2(const std::string& text) {
    // The comparison is exact and case matters, so "on" gives 1 while "On" or an empty value
    // matches neither list and becomes an error in gpioset2.
    for (const char* active : {"1", "active", "on", "true"}) {
        if (text == active) return 1;
    }
    for (const char* inactive : {"0", "inactive", "off", "false"}) {
        if (text == inactive) return 0;
    }
    return std::nullopt;
}

// One line's fields as the 2.2.4 gpioinfo prints them after its "line N:" or "chip N": the
// name (quoted unless unnamed or --unquoted) left-aligned in 16 columns, the direction,
// and the consumer of a line in use.
std::string infoFields2(const Chip& chip, unsigned line, bool unquoted) {
    const std::string name = chip.lineName(line);
    std::string shown = name.empty() ? "unnamed" : unquoted ? name : "\"" + name + "\"";
    // The quotes count towards the width: "LED" in quotes takes 5 characters and gets 11 spaces.
    // The size test matters, as resize would otherwise cut a longer name down to 16.
    if (shown.size() < 16) shown.resize(16, ' ');
    std::string out = "\t" + shown + "\t" + (chip.isOutput(line) ? "output" : "input");
    if (chip.busy(line)) {
        std::string consumer = chip.consumer(line);
        // A held line without a recorded consumer still needs a name in this field, so "kernel"
        // stands in for it. A line that is not held has no consumer field at all.
        if (consumer.empty()) consumer = "kernel";
        out += " consumer=" + (unquoted ? consumer : "\"" + consumer + "\"");
    }
    return out + "\n";
}

std::string infoListing2(const Chip& chip, bool unquoted) {
    std::string out = format("%s - %u lines:\n", chip.name.c_str(), chip.lines);
    for (unsigned line = 0; line < chip.lines; ++line) {
        // The offset is padded to three places, and the tab after the colon comes from
        // infoFields2, which starts with one and ends the line.
        out += format("\tline %3u:", line) + infoFields2(chip, line, unquoted);
    }
    return out;
}

}  // namespace

void gpioget2(Run& run, int argc, char** argv, StateLock& lock) {
    static const option longOptions[] = {{"active-low", no_argument, nullptr, 'l'},
                                         {"as-is", no_argument, nullptr, 'a'},
                                         {"bias", required_argument, nullptr, 'b'},
                                         {"by-name", no_argument, nullptr, 'B'},
                                         {"chip", required_argument, nullptr, 'c'},
                                         {"consumer", required_argument, nullptr, 'C'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"hold-period", required_argument, nullptr, 'p'},
                                         {"numeric", no_argument, nullptr, 'N'},
                                         {"strict", no_argument, nullptr, 's'},
                                         {"unquoted", no_argument, nullptr, 'Q'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {}};
    bool asIs = false;
    bool numeric = false;
    bool unquoted = false;
    CommonOptions2 common;
    // N, Q and B are missing from the short option string, so those three are reached by their
    // long names alone; "-N" falls to the default branch as an unknown option.
    for (int result;
         (result = getopt_long(argc, argv, "+:ab:c:C:hlp:sv", longOptions, nullptr)) >= 0;) {
        // The shared options are offered first, and an option that was taken must not reach the
        // switch below, whose default branch would report it as wrong.
        if (const auto handled = common.take(run, result, optarg)) {
            if (!*handled) return;
            continue;
        }
        switch (result) {
            case 'h':
                printHelp(run, "[OPTIONS] <line>...", "Read values of GPIO lines.");
                return;
            case 'p':
                // The period is checked but not waited for in this tool.
                if (periodUs(optarg) < 0) return fail(run, format("invalid period: %s", optarg));
                break;
            case 'N':
                numeric = true;
                break;
            case 'Q':
                unquoted = true;
                break;
            case 'a':
                asIs = true;
                break;
            case 'B':
            // These are accepted and change nothing here; they have their own cases so that they
            // do not end in the default branch.
            case 'C':
            case 's':
                break;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) return fail(run, "at least one GPIO line must be specified");
    std::optional<Chip> chip;
    // A bad -c ends the run here. Without -c the run goes on with an empty chip, so that
    // resolveLines2 can report each line as not found.
    if (common.chipId && !(chip = chipOption2(run, common.chipId))) return;
    const std::vector<std::string> ids(argv, argv + argc);
    const auto offsets = resolveLines2(run, chip, common.chipId, ids);
    if (!offsets) return;
    // chip holds a value at this point even though it is not tested: at least one line was given,
    // and resolveLines2 returns no offsets for it without a chip.
    const auto requested = requestLines2(run, *chip, *offsets, lock, "unable to request lines");
    if (!requested) return;
    for (const unsigned offset : *offsets) {
        // With --as-is the direction stays as it was, so the level of an output line can be read
        // without turning it into an input. The bias is passed on in both cases.
        if (!asIs) requested->makeInput(offset);
        requested->setBias(offset, common.bias);
    }

    // The direction and bias are set by now, so these faults alter the printed text and not what
    // the run did to the lines.
    const std::string fault = requested->fault();
    if (fault == "garbage") {
        run.out = "#@!?*&%$ ~~~ no values here\n";
        return;
    }
    std::vector<std::string> shown;
    for (size_t i = 0; i < offsets->size(); ++i) {
        const int level = requested->level((*offsets)[i]);
        const int value = common.activeLow ? (level == 0 ? 1 : 0) : level;
        if (numeric) {
            shown.push_back(std::to_string(value));
        } else {
            const char* state = value ? "active" : "inactive";
            shown.push_back(unquoted ? format("%s=%s", ids[i].c_str(), state)
                                     : format("\"%s\"=%s", ids[i].c_str(), state));
        }
    }
    // At least one entry exists, as a run without lines ended earlier. With a single line, "short"
    // leaves an empty list and just the newline is printed.
    if (fault == "short") shown.pop_back();
    if (fault == "long") shown.push_back(numeric ? "0" : "\"extra\"=inactive");
    for (size_t i = 0; i < shown.size(); ++i) run.out += (i == 0 ? "" : " ") + shown[i];
    run.out += "\n";
}

void gpioset2(Run& run, int argc, char** argv, StateLock& lock) {
    static const option longOptions[] = {{"active-low", no_argument, nullptr, 'l'},
                                         {"banner", no_argument, nullptr, 'B'},
                                         {"bias", required_argument, nullptr, 'b'},
                                         {"chip", required_argument, nullptr, 'c'},
                                         {"consumer", required_argument, nullptr, 'C'},
                                         {"daemonize", no_argument, nullptr, 'z'},
                                         {"drive", required_argument, nullptr, 'd'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"hold-period", required_argument, nullptr, 'p'},
                                         {"strict", no_argument, nullptr, 's'},
                                         {"toggle", required_argument, nullptr, 't'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {}};
    bool daemonize = false;
    long long holdUs = 0;
    std::vector<long long> toggles;
    CommonOptions2 common;
    for (int result;
         (result = getopt_long(argc, argv, "+:b:c:C:d:hlp:st:vz", longOptions, nullptr)) >= 0;) {
        if (const auto handled = common.take(run, result, optarg)) {
            if (!*handled) return;
            continue;
        }
        switch (result) {
            case 'h':
                printHelp(run, "[OPTIONS] <line=value>...", "Set values of GPIO lines.");
                return;
            case 'd':
                if (!isDrive(optarg)) return fail(run, format("invalid drive: %s", optarg));
                break;
            case 'p':
                // The period is kept for two uses: the shortest time between toggles and a wait
                // after them, or right away when there are none to run.
                holdUs = periodUs(optarg);
                if (holdUs < 0) return fail(run, format("invalid period: %s", optarg));
                break;
            case 't': {
                // A second -t replaces the first list and does not extend it.
                toggles.clear();
                std::string list = optarg;
                size_t start = 0;
                while (true) {
                    const size_t comma = list.find(',', start);
                    // For the last entry comma is npos, and npos - start still reaches past the
                    // end, so substr takes the rest. "1s,500ms" gives 1000000 and 500000. An empty
                    // entry, as in "1s,,2s" or after a trailing comma, has no digits and is
                    // refused as an invalid period.
                    const std::string one = list.substr(start, comma - start);
                    const long long us = periodUs(one.c_str());
                    if (us < 0) return fail(run, format("invalid period: %s", one.c_str()));
                    toggles.push_back(us);
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
                break;
            }
            case 'z':
                daemonize = true;
                break;
            case 'B':
            case 'C':
            case 's':
                break;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) return fail(run, "at least one GPIO line value must be specified");

    std::vector<std::string> ids;
    std::vector<int> values;
    for (int i = 0; i < argc; ++i) {
        const std::string pair = argv[i];
        // The first '=' splits the pair, so "5=on" becomes id "5" with value 1, and "5=a=b" fails
        // because "a=b" is no known value. Without any '=' the message quotes the whole argument,
        // otherwise just the part after it.
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            return fail(run, format("invalid line value: '%s'", argv[i]));
        const std::string valueText = pair.substr(equals + 1);
        const auto value = lineValue2(valueText);
        if (!value) return fail(run, format("invalid line value: '%s'", valueText.c_str()));
        ids.push_back(pair.substr(0, equals));
        values.push_back(*value);
    }
    std::optional<Chip> chip;
    if (common.chipId && !(chip = chipOption2(run, common.chipId))) return;
    const auto offsets = resolveLines2(run, chip, common.chipId, ids);
    if (!offsets) return;
    // This may use chip only after the offsets were returned: without -c it is empty, and
    // resolveLines2 has ended the run.
    const std::string what =
        format("unable to request lines on chip '/dev/%s'", chip->name.c_str());
    const auto requested = requestLines2(run, *chip, *offsets, lock, what);
    if (!requested) return;
    // Chip, offsets and polarity are copied into the lambda, because it is used here and again
    // from run.afterwards, when this function's locals no longer exist. The levels it takes are
    // logical ones; with -l a 1 is driven as 0.
    const auto driveAll = [requested, offsets,
                           activeLow = common.activeLow](const std::vector<int>& levels) {
        for (size_t i = 0; i < offsets->size(); ++i) {
            requested->drive((*offsets)[i], activeLow ? !levels[i] : levels[i]);
        }
    };
    for (const unsigned offset : *offsets) requested->setBias(offset, common.bias);
    driveAll(values);

    // The first values are already set when this is stored, so it deals with what happens over
    // time: toggling, holding and staying alive. The captures are copies for the same reason as in
    // driveAll.
    run.afterwards = [daemonize, holdUs, toggles, values, driveAll] {
        if (daemonize && ::daemon(0, 0) != 0) return;
        const auto sleepUs = [](long long us) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        };
        // A lone 0 means no toggling. It has to be kept out of the loop, whose end test looks at
        // an entry after the first and would never stop for a list of one.
        if (!toggles.empty() && !(toggles.size() == 1 && toggles[0] == 0)) {
            // The captured values are const inside the lambda, so the toggling works on its own
            // copy.
            std::vector<int> levels = values;
            for (size_t i = 0;;) {
                // The hold period is a lower bound for each step: -p 500ms with -t 100ms,1s waits
                // 500 ms and then 1 s.
                sleepUs(std::max(toggles[i], holdUs));
                for (int& level : levels) level = !level;
                {
                    // The lambda has no access to the lock of the first request, so each toggle
                    // takes one of its own. The block ends its life before the next sleep, which
                    // must not run with the lock held.
                    StateLock held;
                    held.acquire();
                    driveAll(levels);
                }
                ++i;
                // A final 0 ends the sequence: for 1s,2s,0 the lines flip after 1 s and again 2 s
                // later, then i is 2 and the loop stops. Without it i goes back to 0 and the list
                // repeats for as long as the process runs.
                if (i == toggles.size() - 1 && toggles[i] == 0) break;
                if (i == toggles.size()) i = 0;
            }
        }
        // After a finished sequence, or for "-t 0", this wait is the last step and the process may
        // then end. "-t 0 -p 2s" keeps it for two seconds.
        if (holdUs > 0) sleepUs(holdUs);
        // Without -t the lines stay requested until the tool is killed.
        if (toggles.empty()) hangForever();
    };
}

// The 2.2.4 gpioinfo: every chip, the chip named with -c, or lines of it by offset. Lines
// are not looked up by name.
void gpioinfo2(Run& run, int argc, char** argv, StateLock& lock) {
    static const option longOptions[] = {{"by-name", no_argument, nullptr, 'B'},
                                         {"chip", required_argument, nullptr, 'c'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"strict", no_argument, nullptr, 's'},
                                         {"unquoted", no_argument, nullptr, 'Q'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {}};
    const char* chipId = nullptr;
    bool unquoted = false;
    // B and Q are absent from the short options here too, so --by-name and --unquoted work in
    // their long form alone.
    for (int result; (result = getopt_long(argc, argv, "+:c:hsv", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'c':
                chipId = optarg;
                break;
            case 'Q':
                unquoted = true;
                break;
            case 'h':
                printHelp(run, "[OPTIONS] [line]...", "Print information about GPIO lines.");
                return;
            case 'v':
                printVersion(run);
                return;
            case 'B':
            case 's':
                break;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    // Lookups and listing happen under one lock, so all the output describes the same state.
    // Faults and delays of a chip play no part in this tool.
    lock.acquire();
    if (!chipId) {
        // An offset means nothing without a chip, so the first operand is reported as not found
        // and nothing is listed.
        if (optind < argc) return fail(run, format("cannot find line '%s'", argv[optind]));
        for (const Chip& chip : allChips()) run.out += infoListing2(chip, unquoted);
        return;
    }
    const auto chip = chipOption2(run, chipId);
    if (!chip) return;
    if (optind == argc) {
        run.out += infoListing2(*chip, unquoted);
        return;
    }
    for (int i = optind; i < argc; ++i) {
        const long offset = offsetOf(argv[i]);
        if (offset < 0 || static_cast<unsigned long>(offset) >= chip->lines) {
            // Lines before the bad one have already been added to the output. They are dropped, so
            // "0 1 99" on a chip of 8 lines reports the error without listing 0 and 1.
            run.out.clear();
            return fail(run, format("cannot find line '%s'", argv[i]));
        }
        // This form names the chip and the bare offset in place of the "line N:" column, and the
        // lines come in the order they were asked for; a repeated offset is printed again.
        run.out += format("%s %ld", chip->name.c_str(), offset) +
                   infoFields2(*chip, static_cast<unsigned>(offset), unquoted);
    }
}

}  // namespace gpio_sim
