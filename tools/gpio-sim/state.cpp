// SPDX-License-Identifier: MIT
// The state folder of the simulated tools: its files, the chips in it, the lock every run
// holds and the log of runs.
//
// The folder's layout is STATE_LAYOUT below, which every tool's --help prints.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim.h"

namespace gpio_sim {

// Set by main once the folder is known to exist, and before the first statePath() call. It stays
// empty when help is printed without a folder.
std::string g_stateDir;
// Read from the `dialect` file after g_stateDir is set; until then the 1.6.3 forms apply.
bool g_v2 = false;

namespace {

// What the files of the state folder mean: the one description of the folder, for --help.
constexpr const char* STATE_LAYOUT = R"(
The state folder holds small text files, which a script may write as well:

  dialect              "2": the tools are those of libgpiod 2.2.4; missing or any other
                       text: 1.6.3
  version_output       when present, --version prints it verbatim instead
  version_fault        "hang": --version never ends
  gpiochipN/lines      number of lines of chip N; the chip exists while this file does
                       (write it last)
  gpiochipN/label      label shown by gpiodetect (missing or empty: "unknown")
  gpiochipN/values/K   level of line K as a decimal number, missing means 0; gpioset
                       writes the level it drives here
  gpiochipN/outputs/K  present while line K is an output, as gpioinfo shows it: gpioset
                       makes it one, gpioget (without 2.2.4's --as-is) an input again
  gpiochipN/names/K    name of line K, which gpioinfo shows (missing or empty: unnamed);
                       the tools take lines by offset only, not by name
  gpiochipN/bias/K     the bias that the last gpioget or gpioset with a bias option set on
                       line K: "pull-up", "pull-down" or "disabled" (1.6.3's "disable");
                       the tools write it, and it does not change the level read
  gpiochipN/busy/K     present while line K is held by another consumer; its first line
                       names the consumer (empty: one that gives no name, which gpioinfo
                       shows as 1.6.3 "unused ... [used]", 2.2.4 consumer="kernel")
  gpiochipN/fault      how the chip misbehaves, one word:
                         error    gpioget and gpioset fail with "Input/output error"
                         silent   gpioget and gpioset print nothing and exit 1
                         short    gpioget prints one value fewer than requested
                         long     gpioget prints one value more than requested
                         garbage  gpioget prints a line of text with no number
                         hang     gpioget and gpioset on the chip never end
  gpiochipN/delay_ms   milliseconds that gpioget and gpioset on the chip wait first
  detect_output        when present, gpiodetect prints it verbatim instead of the chips
  detect_fault         "error": gpiodetect fails as if no chip could be opened;
                       "hang": gpiodetect never ends
  invocations.log      one record per tool run, appended
  lock                 every tool run holds flock(2) on it while it reads or changes the
                       state and appends its record; scripts may use flock(1) on it too,
                       or replace a file in one rename (mv), which needs no lock

A record of invocations.log is four tab-separated fields and a newline: the command as
received (the tool's name and its arguments joined by blanks), the exit status, the
standard output and the standard error. Backslash, tab, newline, carriage return and other
control characters are written as \\ \t \n \r \xHH, and so is a blank inside an
argument (\x20).
)";

// How to make a device, around the folder of the installed tools.
constexpr const char* EXAMPLE_TO_PATH = R"(
Simulated GPIO tool (dido-driver): it answers as the libgpiod tool of its name would, on
a simulated device: a state folder that the environment variable DIDO_GPIO_SIM_DIR names.
A device of one chip, gpiochip0 "demo" of 32 lines, whose line 3 reads 1:

    export DIDO_GPIO_SIM_DIR=/tmp/dido-device
    mkdir -p "$DIDO_GPIO_SIM_DIR/gpiochip0/values"
    echo demo >"$DIDO_GPIO_SIM_DIR/gpiochip0/label"
    echo 1 >"$DIDO_GPIO_SIM_DIR/gpiochip0/values/3"
    echo 32 >"$DIDO_GPIO_SIM_DIR/gpiochip0/lines"
    export PATH=)";
// Continues the line that EXAMPLE_TO_PATH leaves open at "export PATH=", so it has to begin with
// the colon and no newline.
constexpr const char* EXAMPLE_FROM_PATH = R"(:$PATH
    gpiodetect
    gpioget gpiochip0 3

The demo's device script, examples/demo-device/device.sh ("device.sh create DIR"), makes
a device of two chips.
)";

}  // namespace

// The bin folder is a string macro supplied by the build. Starting from a std::string makes each +
// a string concatenation.
std::string simulatedDeviceHelp() {
    return std::string(EXAMPLE_TO_PATH) + DIDO_SIM_INSTALLED_BIN_DIR + EXAMPLE_FROM_PATH +
           STATE_LAYOUT;
}

// Expects g_stateDir to be set; `relative` is appended as it is, without any check for ".." or a
// leading slash.
std::string statePath(const std::string& relative) {
    return g_stateDir + "/" + relative;
}

// True for a folder as well as a file, and false whenever stat fails, whatever the reason.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Tells a missing file (nullopt) from an empty one (""), which matters for files whose mere
// presence has a meaning, such as version_output.
std::optional<std::string> readText(const std::string& path) {
    // The "e" opens the file close-on-exec, so no child program inherits it.
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

// A missing file and an empty one both give "". Cutting at the first CR or LF accepts files with
// Windows line ends, and trailing blanks go too: "hang \r\n" compares equal to "hang". Leading
// blanks stay.
std::string firstLine(const std::string& path) {
    std::string text = readText(path).value_or("");
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// Takes the leading number and ignores what follows it: "32 lines" gives 32, while "many" or an
// empty line gives `fallback`.
long readNumber(const std::string& path, long fallback) {
    const std::string text = firstLine(path);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol leaves `end` at the start when it found no digits, which sets "no number" apart from
    // a real 0.
    return end == text.c_str() ? fallback : value;
}

// Writes a temporary file beside the target and renames it over the target. Both lie in the same
// folder, hence on one file system, as rename requires.
void writeTextAtomically(const std::string& path, const std::string& text) {
    // The process id keeps two tools that write the same file from sharing a temporary one.
    const std::string temporary = path + format(".tmp%d", static_cast<int>(::getpid()));
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (!file) return;
    std::fputs(text.c_str(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

// Accepts digits only: no sign, no blank and no empty text. It does not limit the length, so
// callers must deal with numbers too large for their type.
bool isUnsignedNumber(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// The fallback also takes part in lookupChip(), so "unknown" there finds the lowest-numbered chip
// without a label.
std::string Chip::label() const {
    const std::string text = firstLine(file("label"));
    return text.empty() ? "unknown" : text;
}
std::string Chip::fault() const {
    return firstLine(file("fault"));
}
// An empty result does not mean the line is free, as a holder may give no name; busy() answers
// that question.
std::string Chip::consumer(unsigned line) const {
    return firstLine(file("busy/" + std::to_string(line)));
}
long Chip::delayMs() const {
    return readNumber(file("delay_ms"), 0);
}
int Chip::level(unsigned line) const {
    return static_cast<int>(readNumber(file("values/" + std::to_string(line)), 0));
}
void Chip::drive(unsigned line, int level) const {
    ::mkdir(file("values").c_str(), 0777);
    // The mkdir before it may fail because the folder exists already, which does no harm. The
    // level is written before the output mark, so a reader without the lock never sees a newly
    // made output that still lacks its level.
    writeTextAtomically(file("values/" + std::to_string(line)), format("%d\n", level));
    if (!isOutput(line)) {
        ::mkdir(file("outputs").c_str(), 0777);
        // The file's presence is the whole message, so its content is empty.
        writeTextAtomically(file("outputs/" + std::to_string(line)), "");
    }
}
bool Chip::isOutput(unsigned line) const {
    return exists(file("outputs/" + std::to_string(line)));
}
void Chip::makeInput(unsigned line) const {
    ::unlink(file("outputs/" + std::to_string(line)).c_str());
}
std::string Chip::lineName(unsigned line) const {
    return firstLine(file("names/" + std::to_string(line)));
}
void Chip::setBias(unsigned line, const std::string& bias) const {
    // Returning here keeps the bias of an earlier request, as a request without a bias option must
    // not erase it.
    if (bias.empty()) return;
    ::mkdir(file("bias").c_str(), 0777);
    writeTextAtomically(file("bias/" + std::to_string(line)), bias + "\n");
}
bool Chip::busy(unsigned line) const {
    return exists(file("busy/" + std::to_string(line)));
}

// Gives a snapshot: the line count is read once here, while level, label, fault and the rest are
// read from the files at each call.
std::optional<Chip> chipNumbered(unsigned long number) {
    // Chip::number is an unsigned int; without this test a larger number would wrap round to
    // another chip, 4294967296 to chip 0.
    if (number > UINT_MAX) return std::nullopt;
    Chip chip;
    chip.number = static_cast<unsigned>(number);
    chip.name = "gpiochip" + std::to_string(number);
    chip.dir = statePath(chip.name);
    if (!exists(chip.file("lines"))) return std::nullopt;
    const long lines = readNumber(chip.file("lines"), 0);
    // A negative count becomes 0 lines and one too large is capped, so the cast cannot wrap.
    chip.lines = lines < 0 ? 0 : static_cast<unsigned>(std::min<long>(lines, UINT_MAX));
    return chip;
}

// Accepts just the spelling that a device name would have: "gpiochip0" and "gpiochip10" pass,
// "gpiochip", "gpiochip01" and "gpiochip1x" do not. So no two names stand for the same chip.
std::optional<unsigned long> numberInName(const std::string& name) {
    if (name.rfind("gpiochip", 0) != 0) return std::nullopt;
    // 8 is the length of "gpiochip".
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
        // Also filters out ".", "..", the lock, the log and the other files of the folder.
        if (const auto number = numberInName(entry->d_name)) {
            // A chip folder whose `lines` file is not written yet is skipped, which is why a
            // script writes that file last.
            if (auto chip = chipNumbered(*number)) chips.push_back(*chip);
        }
    }
    ::closedir(dir);
    // readdir gives no particular order. Comparing numbers and not names puts gpiochip2 before
    // gpiochip10.
    std::sort(chips.begin(), chips.end(),
              [](const Chip& a, const Chip& b) { return a.number < b.number; });
    return chips;
}

// Tries the forms in a fixed order, and the first that applies wins. A bare number is final: "7"
// never falls back to a chip labelled "7". A name such as "gpiochip5" without a chip behind it may
// still match a label, but a path under /dev may not.
std::optional<Chip> lookupChip(const std::string& described) {
    if (isUnsignedNumber(described.c_str())) {
        return chipNumbered(std::strtoul(described.c_str(), nullptr, 10));
    }
    const bool isPath = described.rfind("/dev/", 0) == 0;
    // 5 is the length of "/dev/".
    if (const auto number = numberInName(isPath ? described.substr(5) : described)) {
        if (auto chip = chipNumbered(*number)) return chip;
    }
    if (isPath) return std::nullopt;
    for (const Chip& chip : allChips()) {
        if (chip.label() == described) return chip;
    }
    return std::nullopt;
}

// Blocks until no other run holds the lock.
void StateLock::acquire() {
    // main acquires again after the tool has run, whether or not the tool did. A second open would
    // make a separate lock owner, and flock would then wait for this very process.
    if (fd_ >= 0) return;
    fd_ = ::open(statePath("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        // A signal can interrupt the wait for the lock, so it is taken up again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}
// Closing the descriptor drops the flock. Setting fd_ to -1 allows repeated calls, as when the
// destructor follows main's own release, and a later acquire().
void StateLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void waitBefore(const Chip& chip) {
    const long ms = chip.delayMs();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Invocation log ----------------------------------------------------------------------

std::string escape(const std::string& text, bool escapeBlank) {
    std::string escaped;
    for (const char c : text) {
        // Plain char may be signed, and a byte from 0x80 up would then be negative and pass for a
        // control character below. As unsigned, UTF-8 text goes through unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        // The backslash is doubled so that one in the text cannot be mistaken for the start of an
        // escape.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (u < 0x20 || u == 0x7f || (escapeBlank && c == ' ')) {
            // Two hex digits in every case: a blank becomes \x20 and an escape character \x1b.
            escaped += format("\\x%02x", u);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Tabs and newlines within the fields are escaped, so the three tabs and the final newline added
// here are the only separators. main calls this with the lock held and before the answer is
// printed.
void appendRecord(const std::string& command, const Run& run) {
    const std::string record = escape(command, false) + "\t" + std::to_string(run.status) + "\t" +
                               escape(run.out, false) + "\t" + escape(run.err, false) + "\n";
    const int fd = ::open(statePath("invocations.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // The log is best effort: a failure to open or write it changes neither the tool's output nor
    // its exit status.
    if (fd < 0) return;
    // One write of the whole record on an O_APPEND descriptor puts it at the current end of the
    // file.
    const ssize_t written = ::write(fd, record.data(), record.size());
    (void)written;
    ::close(fd);
}

}  // namespace gpio_sim
