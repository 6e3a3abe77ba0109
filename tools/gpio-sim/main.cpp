// SPDX-License-Identifier: MIT
// Simulated libgpiod command-line tools, for machines without GPIO hardware. One program
// acts as gpiodetect, gpioget, gpioset or gpioinfo by the name it runs under, with the
// command forms,
// output, messages and exit statuses of the real tools of release 1.6.3 or 2.2.4.
//
// Its chips live in a state folder named by DIDO_GPIO_SIM_DIR, as small text files that a
// shell script may edit as well:
//
//   dialect              "2": the tools are those of libgpiod 2.2.4; missing or any other
//                        text: 1.6.3
//   version_output       when present, --version prints it verbatim instead
//   version_fault        "hang": --version never ends
//   gpiochipN/lines      number of lines of chip N; the chip exists while this file does
//   gpiochipN/label      label shown by gpiodetect (missing or empty: "unknown")
//   gpiochipN/values/K   level of line K as a decimal number, missing means 0; gpioset
//                        writes the level it drives here
//   gpiochipN/busy/K     present while line K is held by another consumer; its first
//                        line names the consumer (empty: one that gives no name, which
//                        gpioinfo shows as 1.x "unused ... [used]", 2.x consumer="kernel")
//   gpiochipN/fault      how the chip misbehaves, one word:
//                          error    gpioget and gpioset fail with "Input/output error"
//                          silent   gpioget and gpioset print nothing and exit 1
//                          short    gpioget prints one value fewer than requested
//                          long     gpioget prints one value more than requested
//                          garbage  gpioget prints a line of text with no number
//                          hang     gpioget and gpioset on the chip never end
//   gpiochipN/delay_ms   milliseconds that gpioget and gpioset on the chip wait first
//   detect_output        when present, gpiodetect prints it verbatim instead of the chips
//   detect_fault         "error": gpiodetect fails as if no chip could be opened;
//                        "hang": gpiodetect never ends
//   invocations.log      one record per tool run, appended
//   lock                 every tool run holds flock(2) on it while it reads or changes the
//                        state and appends its record; scripts may use flock(1) on it too
//
// A record is four tab-separated fields and a newline: the command as received (the tool's
// name and its arguments joined by blanks), the exit status, the standard output and the
// standard error. Backslash, tab, newline, carriage return and other control characters
// are written as \\ \t \n \r \xHH, and so is a blank inside an argument (\x20).
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The real tools refuse to request more lines than this at once.
constexpr size_t MAX_LINES_PER_REQUEST = 64;
constexpr const char* VERSION_1 = "1.6.3";
constexpr const char* VERSION_2 = "2.2.4";

std::string g_stateDir;
bool g_v2 = false;  // the 2.2.4 tools

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// What one tool run answers; written out only after its record is in the log.
struct Run {
    std::string progName;  // as invoked: the real tools start their messages with it
    std::string out;
    std::string err;
    int status = 0;
    std::function<void()> afterwards;  // gpioset's waiting modes, run outside the lock
};

// The tools' die(): one message on standard error and exit status 1.
void fail(Run& run, const std::string& message) {
    run.err += run.progName + ": " + message + "\n";
    run.status = 1;
}
void failWith(Run& run, const char* what, int error) {
    fail(run, std::string(what) + ": " + std::strerror(error));
}

// getopt's own complaint (its printing is switched off so that it lands in the record),
// followed by the tools' hint.
void failOption(Run& run, int result, char** argv) {
    const char* arg = argv[optind - 1];
    const bool isLong = std::strncmp(arg, "--", 2) == 0;
    std::string text;
    if (result == ':') {
        text = isLong ? format("option '%s' requires an argument", arg)
                      : format("option requires an argument -- '%c'", optopt);
    } else {
        text = optopt != 0 ? format("invalid option -- '%c'", optopt)
                           : format("unrecognized option '%s'", arg);
    }
    run.err += run.progName + ": " + text + "\n";
    fail(run, "try " + run.progName + " --help");
}

// ---- State folder ------------------------------------------------------------------------

std::string statePath(const std::string& relative) {
    return g_stateDir + "/" + relative;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> readText(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

std::string firstLine(const std::string& path) {
    std::string text = readText(path).value_or("");
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// A number written in a state file; `fallback` when the file is missing or holds none.
long readNumber(const std::string& path, long fallback) {
    const std::string text = firstLine(path);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() ? fallback : value;
}

// Readers that take no lock (a shell script) see the old or the new file, never half of it.
void writeTextAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + format(".tmp%d", static_cast<int>(::getpid()));
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (!file) return;
    std::fputs(text.c_str(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

bool isUnsignedNumber(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

struct Chip {
    unsigned number = 0;
    std::string name;  // "gpiochipN"
    std::string dir;
    unsigned lines = 0;

    std::string file(const std::string& relative) const { return dir + "/" + relative; }
    std::string label() const {
        const std::string text = firstLine(file("label"));
        return text.empty() ? "unknown" : text;
    }
    std::string fault() const { return firstLine(file("fault")); }
    std::string consumer(unsigned line) const {
        return firstLine(file("busy/" + std::to_string(line)));
    }
    long delayMs() const { return readNumber(file("delay_ms"), 0); }
    int level(unsigned line) const {
        return static_cast<int>(readNumber(file("values/" + std::to_string(line)), 0));
    }
    void drive(unsigned line, int level) const {
        ::mkdir(file("values").c_str(), 0777);
        writeTextAtomically(file("values/" + std::to_string(line)), format("%d\n", level));
    }
    bool busy(unsigned line) const { return exists(file("busy/" + std::to_string(line))); }
};

std::optional<Chip> chipNumbered(unsigned long number) {
    if (number > UINT_MAX) return std::nullopt;
    Chip chip;
    chip.number = static_cast<unsigned>(number);
    chip.name = "gpiochip" + std::to_string(number);
    chip.dir = statePath(chip.name);
    if (!exists(chip.file("lines"))) return std::nullopt;
    const long lines = readNumber(chip.file("lines"), 0);
    chip.lines = lines < 0 ? 0 : static_cast<unsigned>(std::min<long>(lines, UINT_MAX));
    return chip;
}

// The number of a chip named "gpiochipN" as a device would be, without leading zeros.
std::optional<unsigned long> numberInName(const std::string& name) {
    if (name.rfind("gpiochip", 0) != 0) return std::nullopt;
    const std::string digits = name.substr(8);
    if (!isUnsignedNumber(digits.c_str()) || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    return std::strtoul(digits.c_str(), nullptr, 10);
}

std::vector<Chip> allChips() {
    std::vector<Chip> chips;
    DIR* dir = ::opendir(g_stateDir.c_str());
    if (!dir) return chips;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto number = numberInName(entry->d_name)) {
            if (auto chip = chipNumbered(*number)) chips.push_back(*chip);
        }
    }
    ::closedir(dir);
    std::sort(chips.begin(), chips.end(),
              [](const Chip& a, const Chip& b) { return a.number < b.number; });
    return chips;
}

// The chip argument as libgpiod 1.6 looks it up: a number, a path under /dev, a name or a
// label.
std::optional<Chip> lookupChip(const std::string& described) {
    if (isUnsignedNumber(described.c_str())) {
        return chipNumbered(std::strtoul(described.c_str(), nullptr, 10));
    }
    const bool isPath = described.rfind("/dev/", 0) == 0;
    if (const auto number = numberInName(isPath ? described.substr(5) : described)) {
        if (auto chip = chipNumbered(*number)) return chip;
    }
    if (isPath) return std::nullopt;
    for (const Chip& chip : allChips()) {
        if (chip.label() == described) return chip;
    }
    return std::nullopt;
}

// Held by a tool run from the moment it reads the state until its record is written.
class StateLock {
public:
    StateLock() = default;
    ~StateLock() { release(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    void acquire() {
        if (fd_ >= 0) return;
        fd_ = ::open(statePath("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void waitBefore(const Chip& chip) {
    const long ms = chip.delayMs();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Invocation log ----------------------------------------------------------------------

std::string escape(const std::string& text, bool escapeBlank) {
    std::string escaped;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (u < 0x20 || u == 0x7f || (escapeBlank && c == ' ')) {
            escaped += format("\\x%02x", u);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void appendRecord(const std::string& command, const Run& run) {
    const std::string record = escape(command, false) + "\t" + std::to_string(run.status) + "\t" +
                               escape(run.out, false) + "\t" + escape(run.err, false) + "\n";
    const int fd = ::open(statePath("invocations.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, record.data(), record.size());
    (void)written;
    ::close(fd);
}

// ---- The tools -------------------------------------------------------------------------

bool isBias(const char* text) {
    for (const char* bias : {"as-is", "disable", "pull-down", "pull-up"}) {
        if (std::strcmp(text, bias) == 0) return true;
    }
    return false;
}

// Never returns: a tool that hangs. Its record is not written, as for a real tool killed.
[[noreturn]] void hangForever() {
    for (;;) ::pause();
}

bool isDrive(const char* text) {
    for (const char* drive : {"push-pull", "open-drain", "open-source"}) {
        if (std::strcmp(text, drive) == 0) return true;
    }
    return false;
}

void printVersion(Run& run) {
    if (firstLine(statePath("version_fault")) == "hang") hangForever();
    if (const auto verbatim = readText(statePath("version_output"))) {
        run.out += *verbatim;
        return;
    }
    run.out += format("%s (libgpiod) v%s\n", run.progName.c_str(), g_v2 ? VERSION_2 : VERSION_1);
    run.out += "Simulated GPIO tool: state in the folder named by DIDO_GPIO_SIM_DIR.\n";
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
    if (const auto chip = lookupChip(described)) {
        if (chip->fault() == "hang") hangForever();
        waitBefore(*chip);
    }
    lock.acquire();
    auto chip = lookupChip(described);
    if (!chip) {
        failWith(run, what, ENOENT);
        return std::nullopt;
    }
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
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'v'}, {}};
    for (int result; (result = getopt_long(argc, argv, "+:hv", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'h':
                run.out += format("Usage: %s %s\n\n", run.progName.c_str(), usage);
                run.out += std::string(summary) + "\n";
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

void gpiodetect(Run& run, int argc, char** argv, StateLock& lock) {
    if (!takeOptions1(run, argc, argv, "[OPTIONS]",
                      "List all GPIO chips, print their labels and number of GPIO lines.")) {
        return;
    }
    if (optind < argc && !g_v2) {
        fail(run, format("unrecognized argument: %s", argv[optind]));
        return;
    }
    if (firstLine(statePath("detect_fault")) == "hang") hangForever();
    lock.acquire();
    if (optind < argc) {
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
    for (int result; (result = getopt_long(argc, argv, "+:hvlB:", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'h':
                run.out +=
                    format("Usage: %s [OPTIONS] <chip name/number> <offset 1> <offset 2> ...\n\n",
                           run.progName.c_str());
                run.out += "Read line value(s) from a GPIO chip\n";
                return;
            case 'v':
                printVersion(run);
                return;
            case 'l':
                activeLow = true;
                break;
            case 'B':
                if (!isBias(optarg)) {
                    fail(run, format("invalid bias: %s", optarg));
                    return;
                }
                break;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) return fail(run, "gpiochip must be specified");
    if (argc < 2) return fail(run, "at least one GPIO line offset must be specified");

    std::vector<unsigned> offsets;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        // Narrowed like the real tool, which keeps offsets in unsigned int.
        const unsigned offset = static_cast<unsigned>(std::strtoul(argv[i], &end, 10));
        if (*end != '\0' || offset > INT_MAX) {
            return fail(run, format("invalid GPIO offset: %s", argv[i]));
        }
        offsets.push_back(offset);
    }
    const char* what = "error reading GPIO values";
    if (offsets.size() > MAX_LINES_PER_REQUEST) return failWith(run, what, EINVAL);

    const auto chip = openChip(run, argv[0], lock, what);
    if (!chip || !requestLines(run, *chip, offsets, what)) return;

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
    if (fault == "short") values.pop_back();
    if (fault == "long") values.push_back(0);
    for (size_t i = 0; i < values.size(); ++i) {
        run.out += (i == 0 ? "" : " ") + std::to_string(values[i]);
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
    bool background = false;
    std::string mode = "exit";
    unsigned long sec = 0;
    unsigned long usec = 0;
    char* end = nullptr;
    for (int result;
         (result = getopt_long(argc, argv, "+:hvlB:D:m:s:u:b", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'h':
                run.out += format(
                    "Usage: %s [OPTIONS] <chip name/number> <offset1>=<value1> "
                    "<offset2>=<value2> ...\n\n",
                    run.progName.c_str());
                run.out +=
                    "Set GPIO line values of a GPIO chip and maintain the state until "
                    "the process exits\n";
                return;
            case 'v':
                printVersion(run);
                return;
            case 'l':
                activeLow = true;
                break;
            case 'B':
                if (!isBias(optarg)) return fail(run, format("invalid bias: %s", optarg));
                break;
            case 'D':
                if (!isDrive(optarg)) return fail(run, format("invalid drive: %s", optarg));
                break;
            case 'm':
                mode = optarg;
                if (mode != "exit" && mode != "wait" && mode != "time" && mode != "signal") {
                    return fail(run, format("invalid mode: %s", optarg));
                }
                break;
            case 's':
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
    if (mode != "time" && (sec != 0 || usec != 0)) {
        return fail(run, "can't specify wait time in this mode");
    }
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
        chip->drive(offsets[i], activeLow ? !values[i] : values[i]);
    }

    run.afterwards = [mode, background, sec, usec] {
        if (background && ::daemon(0, 0) != 0) return;
        if (mode == "wait") {
            for (int c; (c = std::getchar()) != EOF && c != '\n';) {
            }
        } else if (mode == "time") {
            std::this_thread::sleep_for(std::chrono::seconds(sec) +
                                        std::chrono::microseconds(usec));
        } else if (mode == "signal") {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            int signal = 0;
            sigwait(&set, &signal);
        }
    };
}

// Right-aligned in `width` columns, as the 1.6.3 gpioinfo pads its fields.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The 1.6.3 listing of one chip: "\tline   7:      unnamed   "gpioset"   input  active-high
// [used]" for a held line.
std::string infoListing1(const Chip& chip) {
    std::string out = format("%s - %u lines:\n", chip.name.c_str(), chip.lines);
    for (unsigned line = 0; line < chip.lines; ++line) {
        const bool used = chip.busy(line);
        const std::string consumer = used ? chip.consumer(line) : "";
        out += format("\tline %3u: ", line) + padded("unnamed", 12) + " " +
               padded(consumer.empty() ? "unused" : "\"" + consumer + "\"", 12) + " " +
               padded("input ", 8) + padded("active-high ", 13) + (used ? "[used]" : "") + "\n";
    }
    return out;
}

void gpioinfo(Run& run, int argc, char** argv, StateLock& lock) {
    if (!takeOptions1(run, argc, argv, "[OPTIONS] <gpiochip1> ...",
                      "Print information about all lines of the specified GPIO chip(s) (or all "
                      "gpiochips if none are specified).")) {
        return;
    }
    lock.acquire();
    if (optind == argc) {
        for (const Chip& chip : allChips()) run.out += infoListing1(chip);
        return;
    }
    for (int i = optind; i < argc; ++i) {
        const auto chip = lookupChip(argv[i]);
        if (!chip) return failWith(run, format("looking up chip %s", argv[i]).c_str(), ENOENT);
        run.out += infoListing1(*chip);
    }
}

// ---- The 2.2.4 tools ---------------------------------------------------------------------

// A chip as the 2.x tools name it with -c: a number, a path under /dev or a device name.
std::optional<Chip> lookupChip2(const std::string& id) {
    if (!id.empty() && std::isdigit(static_cast<unsigned char>(id[0]))) {
        if (!isUnsignedNumber(id.c_str())) return std::nullopt;
        return chipNumbered(std::strtoul(id.c_str(), nullptr, 10));
    }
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
    if (!isUnsignedNumber(text.c_str())) return -1;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return value > INT_MAX ? -1 : static_cast<long>(value);
}

// A period as the 2.x tools read it, in microseconds: digits and "us", "ms", "s", "m" or
// none (milliseconds); -1 when it is none.
long long periodUs(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return -1;
    const std::string unit = end;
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
    return static_cast<long long>(value * scale);
}

// Resolves the line arguments on the chip named with -c (all of them unnamed lines without
// one), as validate_resolution reports them: every line that does not resolve, then exit 1.
std::optional<std::vector<unsigned>> resolveLines2(Run& run, const std::optional<Chip>& chip,
                                                   const char* chipId,
                                                   const std::vector<std::string>& ids) {
    std::vector<unsigned> offsets;
    bool valid = true;
    for (size_t i = 0; i < ids.size(); ++i) {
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
        offsets.push_back(UINT_MAX);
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
    if (named.fault() == "hang") hangForever();
    waitBefore(named);
    lock.acquire();
    auto chip = chipNumbered(named.number);
    if (!chip) {
        failWith(run, format("unable to open chip '/dev/%s'", named.name.c_str()).c_str(), ENOENT);
        return std::nullopt;
    }
    const std::string fault = chip->fault();
    if (fault == "error") {
        failWith(run, what.c_str(), EIO);
        return std::nullopt;
    }
    if (fault == "silent") {
        run.status = 1;
        return std::nullopt;
    }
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
    const char* chipId = nullptr;
    // Empty for an option of another tool; false when the run has ended (answered or failed).
    std::optional<bool> take(Run& run, int option, const char* argument) {
        switch (option) {
            case 'v':
                printVersion(run);
                return false;
            case 'l':
                activeLow = true;
                return true;
            case 'b':
                if (isBias(argument)) return true;
                fail(run, format("invalid bias: %s", argument));
                return false;
            case 'c':
                chipId = argument;
                return true;
            default:
                return std::nullopt;
        }
    }
};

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
    bool numeric = false;
    bool unquoted = false;
    CommonOptions2 common;
    for (int result;
         (result = getopt_long(argc, argv, "+:ab:c:C:hlp:sv", longOptions, nullptr)) >= 0;) {
        if (const auto handled = common.take(run, result, optarg)) {
            if (!*handled) return;
            continue;
        }
        switch (result) {
            case 'h':
                run.out += format("Usage: %s [OPTIONS] <line>...\n\n", run.progName.c_str());
                run.out += "Read values of GPIO lines.\n";
                return;
            case 'p':
                if (periodUs(optarg) < 0) return fail(run, format("invalid period: %s", optarg));
                break;
            case 'N':
                numeric = true;
                break;
            case 'Q':
                unquoted = true;
                break;
            case 'a':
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
    if (argc < 1) return fail(run, "at least one GPIO line must be specified");
    std::optional<Chip> chip;
    if (common.chipId && !(chip = chipOption2(run, common.chipId))) return;
    const std::vector<std::string> ids(argv, argv + argc);
    const auto offsets = resolveLines2(run, chip, common.chipId, ids);
    if (!offsets) return;
    const auto requested = requestLines2(run, *chip, *offsets, lock, "unable to request lines");
    if (!requested) return;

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
    if (fault == "short") shown.pop_back();
    if (fault == "long") shown.push_back(numeric ? "0" : "\"extra\"=inactive");
    for (size_t i = 0; i < shown.size(); ++i) run.out += (i == 0 ? "" : " ") + shown[i];
    run.out += "\n";
}

std::optional<int> lineValue2(const std::string& text) {
    for (const char* active : {"1", "active", "on", "true"}) {
        if (text == active) return 1;
    }
    for (const char* inactive : {"0", "inactive", "off", "false"}) {
        if (text == inactive) return 0;
    }
    return std::nullopt;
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
                run.out += format("Usage: %s [OPTIONS] <line=value>...\n\n", run.progName.c_str());
                run.out += "Set values of GPIO lines.\n";
                return;
            case 'd':
                if (!isDrive(optarg)) return fail(run, format("invalid drive: %s", optarg));
                break;
            case 'p':
                holdUs = periodUs(optarg);
                if (holdUs < 0) return fail(run, format("invalid period: %s", optarg));
                break;
            case 't': {
                toggles.clear();
                std::string list = optarg;
                size_t start = 0;
                while (true) {
                    const size_t comma = list.find(',', start);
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
    const std::string what =
        format("unable to request lines on chip '/dev/%s'", chip->name.c_str());
    const auto requested = requestLines2(run, *chip, *offsets, lock, what);
    if (!requested) return;
    const auto driveAll = [requested, offsets,
                           activeLow = common.activeLow](const std::vector<int>& levels) {
        for (size_t i = 0; i < offsets->size(); ++i) {
            requested->drive((*offsets)[i], activeLow ? !levels[i] : levels[i]);
        }
    };
    driveAll(values);

    run.afterwards = [daemonize, holdUs, toggles, values, driveAll] {
        if (daemonize && ::daemon(0, 0) != 0) return;
        const auto sleepUs = [](long long us) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        };
        if (!toggles.empty() && !(toggles.size() == 1 && toggles[0] == 0)) {
            std::vector<int> levels = values;
            for (size_t i = 0;;) {
                sleepUs(std::max(toggles[i], holdUs));
                for (int& level : levels) level = !level;
                {
                    StateLock held;
                    held.acquire();
                    driveAll(levels);
                }
                ++i;
                if (i == toggles.size() - 1 && toggles[i] == 0) break;
                if (i == toggles.size()) i = 0;
            }
        }
        if (holdUs > 0) sleepUs(holdUs);
        // Without -t the lines stay requested until the tool is killed.
        if (toggles.empty()) hangForever();
    };
}

}  // namespace

// One line's fields as the 2.2.4 gpioinfo prints them after its "line N:" or "chip N".
std::string infoFields2(const Chip& chip, unsigned line) {
    std::string out = format("\t%-16s\tinput", "unnamed");
    if (chip.busy(line)) {
        const std::string consumer = chip.consumer(line);
        out += " consumer=\"" + (consumer.empty() ? std::string("kernel") : consumer) + "\"";
    }
    return out + "\n";
}

std::string infoListing2(const Chip& chip) {
    std::string out = format("%s - %u lines:\n", chip.name.c_str(), chip.lines);
    for (unsigned line = 0; line < chip.lines; ++line) {
        out += format("\tline %3u:", line) + infoFields2(chip, line);
    }
    return out;
}

// The 2.2.4 gpioinfo: every chip, the chip named with -c, or lines of it by offset. Lines
// by name are not simulated: the simulated lines have none.
void gpioinfo2(Run& run, int argc, char** argv, StateLock& lock) {
    static const option longOptions[] = {{"by-name", no_argument, nullptr, 'B'},
                                         {"chip", required_argument, nullptr, 'c'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"strict", no_argument, nullptr, 's'},
                                         {"unquoted", no_argument, nullptr, 'Q'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {}};
    const char* chipId = nullptr;
    for (int result; (result = getopt_long(argc, argv, "+:c:hsv", longOptions, nullptr)) >= 0;) {
        switch (result) {
            case 'c':
                chipId = optarg;
                break;
            case 'h':
                run.out += format("Usage: %s [OPTIONS] [line]...\n\n", run.progName.c_str());
                run.out += "Print information about GPIO lines.\n";
                return;
            case 'v':
                printVersion(run);
                return;
            case 'B':
            case 's':
            case 'Q':
                break;
            default:
                failOption(run, result, argv);
                return;
        }
    }
    lock.acquire();
    if (!chipId) {
        if (optind < argc) return fail(run, format("cannot find line '%s'", argv[optind]));
        for (const Chip& chip : allChips()) run.out += infoListing2(chip);
        return;
    }
    const auto chip = chipOption2(run, chipId);
    if (!chip) return;
    if (optind == argc) {
        run.out += infoListing2(*chip);
        return;
    }
    for (int i = optind; i < argc; ++i) {
        const long offset = offsetOf(argv[i]);
        if (offset < 0 || static_cast<unsigned long>(offset) >= chip->lines) {
            run.out.clear();
            return fail(run, format("cannot find line '%s'", argv[i]));
        }
        run.out += format("%s %ld", chip->name.c_str(), offset) +
                   infoFields2(*chip, static_cast<unsigned>(offset));
    }
}

int main(int argc, char** argv) {
    Run run;
    run.progName = argc > 0 && argv[0] ? argv[0] : "gpio-sim";
    const size_t slash = run.progName.rfind('/');
    const std::string tool =
        slash == std::string::npos ? run.progName : run.progName.substr(slash + 1);

    const char* dir = std::getenv("DIDO_GPIO_SIM_DIR");
    struct stat info;
    if (!dir || *dir == '\0') {
        std::fprintf(stderr, "%s: DIDO_GPIO_SIM_DIR names no state folder (simulated tool)\n",
                     run.progName.c_str());
        return 1;
    }
    const bool found = ::stat(dir, &info) == 0;
    if (!found || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "%s: state folder %s: %s (simulated tool)\n", run.progName.c_str(),
                     dir, found ? "not a folder" : std::strerror(errno));
        return 1;
    }
    g_stateDir = dir;
    g_v2 = firstLine(statePath("dialect")) == "2";

    std::string command = tool;
    for (int i = 1; i < argc; ++i) command += " " + escape(argv[i], true);

    opterr = 0;
    StateLock lock;
    if (tool == "gpiodetect") {
        gpiodetect(run, argc, argv, lock);
    } else if (tool == "gpioget") {
        g_v2 ? gpioget2(run, argc, argv, lock) : gpioget(run, argc, argv, lock);
    } else if (tool == "gpioset") {
        g_v2 ? gpioset2(run, argc, argv, lock) : gpioset(run, argc, argv, lock);
    } else if (tool == "gpioinfo") {
        g_v2 ? gpioinfo2(run, argc, argv, lock) : gpioinfo(run, argc, argv, lock);
    } else {
        std::fprintf(stderr, "%s: run me as gpiodetect, gpioget, gpioset or gpioinfo\n",
                     run.progName.c_str());
        return 1;
    }
    lock.acquire();
    appendRecord(command, run);
    lock.release();

    std::fputs(run.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(run.err.c_str(), stderr);
    if (run.afterwards) run.afterwards();
    return run.status;
}
