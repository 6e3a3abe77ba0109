// SPDX-License-Identifier: MIT
#include "support/sim_gpio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace {

// runningTools spells this name out again in its search text, so both must change together.
constexpr const char* STATE_VARIABLE = "DIDO_GPIO_SIM_DIR";

// Changes are made under the tools' own lock, so a tool run sees all of one or none.
class StateLock {
public:
    // Waits until any other holder lets go. An flock belongs to the open file, so a second
    // StateLock on the same folder in one thread would block forever: the methods here must not
    // call one another while holding it. O_CLOEXEC keeps a started program from inheriting the
    // descriptor and with it the lock.
    explicit StateLock(const std::string& dir)
        : fd_(::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StateLock() {
        // Closing the descriptor releases the lock, so no separate unlock is needed.
        if (fd_ >= 0) ::close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_;
};

// Turns \n, \t, \r and \x with two hex digits back into the characters they stand for. Any other
// escaped character stands for itself, which covers the doubled backslash, and a lone backslash at
// the end is kept.
std::string unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            plain += text[i];
            continue;
        }
        const char code = text[++i];
        if (code == 'n') {
            plain += '\n';
        } else if (code == 't') {
            plain += '\t';
        } else if (code == 'r') {
            plain += '\r';
        } else if (code == 'x' && i + 2 < text.size()) {
            // For \x41, i is at the x, "41" gives 65, which is 'A', and adding 2 leaves i on the
            // last digit for the loop to step past. Two characters that do not start with a hex
            // digit make stoi throw.
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            plain += code;
        }
    }
    return plain;
}

}  // namespace

SimGpio::SimGpio() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dido-gpio-sim-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;

    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change. The flag tells a variable that was empty from one that was unset.
    if (const char* old = getenv(STATE_VARIABLE)) {
        hadOldDir_ = true;
        oldDir_ = old;
    }
    setenv(STATE_VARIABLE, dir_.c_str(), 1);
    path_ = std::make_unique<PathOverride>(binDir(), PathOverride::Prepend);
}

SimGpio::~SimGpio() {
    // Undone in the reverse order of the constructor: PATH, then the variable, then the folder.
    // Leaving path_ to its own destructor would restore PATH last.
    path_.reset();
    if (hadOldDir_) {
        setenv(STATE_VARIABLE, oldDir_.c_str(), 1);
    } else {
        unsetenv(STATE_VARIABLE);
    }
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
}

std::string SimGpio::binDir() {
    return DIDO_SIM_BIN_DIR;
}

std::string SimGpio::chipDir(int chip) const {
    return "gpiochip" + std::to_string(chip);
}

void SimGpio::writeState(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(dir_) / relative;
    StateLock lock(dir_);
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, while the lock is
    // still held, so a tool that takes the lock finds the complete text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void SimGpio::removeState(const std::string& relative) const {
    StateLock lock(dir_);
    std::error_code ignored;
    // Works for a single file as well as a whole chip folder, and a path that does not exist is no
    // error.
    std::filesystem::remove_all(std::filesystem::path(dir_) / relative, ignored);
}

void SimGpio::addChip(int number, int lines, const std::string& label) {
    // The label goes first because each write takes the lock separately: once a new chip's line
    // count can be read, its label is there too.
    if (!label.empty()) writeState(chipDir(number) + "/label", label + "\n");
    writeState(chipDir(number) + "/lines", std::to_string(lines) + "\n");
}

void SimGpio::removeChip(int number) {
    removeState(chipDir(number));
}

void SimGpio::setLevel(int chip, int line, int level) {
    writeState(chipDir(chip) + "/values/" + std::to_string(line), std::to_string(level) + "\n");
}

int SimGpio::level(int chip, int line) const {
    StateLock lock(dir_);
    std::ifstream in(dir_ + "/" + chipDir(chip) + "/values/" + std::to_string(line));
    int value = 0;
    in >> value;
    // A missing file or one without a number reads as level 0.
    return in ? value : 0;
}

void SimGpio::setBusy(int chip, int line, bool busy) {
    const std::string relative = chipDir(chip) + "/busy/" + std::to_string(line);
    // The file's existence marks the line busy, and its text is the holder's name. Setting busy
    // here therefore erases a name given by setHolder, and clearing it removes the holder as well.
    busy ? writeState(relative, "") : removeState(relative);
}

void SimGpio::setHolder(int chip, int line, const std::string& consumer) {
    writeState(chipDir(chip) + "/busy/" + std::to_string(line), consumer + "\n");
}

void SimGpio::setLineName(int chip, int line, const std::string& name) {
    const std::string relative = chipDir(chip) + "/names/" + std::to_string(line);
    name.empty() ? removeState(relative) : writeState(relative, name + "\n");
}

std::string SimGpio::bias(int chip, int line) const {
    StateLock lock(dir_);
    std::ifstream in(dir_ + "/" + chipDir(chip) + "/bias/" + std::to_string(line));
    std::string word;
    std::getline(in, word);
    // A line without a bias file leaves the word empty.
    return word;
}

void SimGpio::setFault(int chip, const std::string& fault) {
    const std::string relative = chipDir(chip) + "/fault";
    fault.empty() ? removeState(relative) : writeState(relative, fault + "\n");
}

void SimGpio::setDelayMs(int chip, int ms) {
    const std::string relative = chipDir(chip) + "/delay_ms";
    ms == 0 ? removeState(relative) : writeState(relative, std::to_string(ms) + "\n");
}

void SimGpio::setDetectOutput(const std::string& text) {
    writeState("detect_output", text);
}

void SimGpio::clearDetectOutput() {
    removeState("detect_output");
}

void SimGpio::setDetectFault(const std::string& fault) {
    fault.empty() ? removeState("detect_fault") : writeState("detect_fault", fault + "\n");
}

std::vector<SimGpio::Invocation> SimGpio::records() const {
    std::string text;
    {
        // The lock covers just the copying of the log, so parsing does not hold up tools that are
        // running.
        StateLock lock(dir_);
        text = readFile(dir_ + "/invocations.log");
    }
    std::vector<Invocation> runs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Fields are split at raw tabs before they are unescaped, so a tab inside a command or its
        // output must be written as an escape in the log.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        // Pushed even when empty: a run that wrote nothing to its error output ends in a tab and
        // still has four fields.
        fields.push_back(line.substr(start));
        if (fields.size() != 4) throw std::runtime_error("bad invocation record: " + line);
        runs.push_back(
            {unescape(fields[0]), std::stoi(fields[1]), unescape(fields[2]), unescape(fields[3])});
    }
    return runs;
}

std::vector<std::string> SimGpio::invocations() const {
    std::vector<std::string> commands;
    for (const Invocation& run : records()) {
        // The suffix is 10 characters long. "gpioget --version" has 17, so the comparison starts
        // at 7, just after the tool's name.
        const bool versionQuery =
            run.command.size() > 10 &&
            run.command.compare(run.command.size() - 10, 10, " --version") == 0;
        if (!versionQuery) commands.push_back(run.command);
    }
    return commands;
}

void SimGpio::clearInvocations() {
    removeState("invocations.log");
}

void SimGpio::setDialect(int generation) {
    // Any generation other than 2 removes the file, which stands for the default.
    generation == 2 ? writeState("dialect", "2\n") : removeState("dialect");
}

void SimGpio::setVersionOutput(const std::string& text) {
    writeState("version_output", text);
}

void SimGpio::clearVersionOutput() {
    removeState("version_output");
}

void SimGpio::setVersionFault(const std::string& fault) {
    fault.empty() ? removeState("version_fault") : writeState("version_fault", fault + "\n");
}

int SimGpio::runningTools(const std::string& tool) const {
    int count = 0;
    // Entries in /proc environ end in a null character; including it keeps a folder whose name
    // merely begins with this one from matching.
    const std::string wanted = "DIDO_GPIO_SIM_DIR=" + dir_ + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        // This is the environment a process was started with, so the setenv in the constructor
        // does not make the test process count itself. A process that ended since the listing, or
        // whose environment may not be read, gives empty text and is not counted.
        const std::string text((std::istreambuf_iterator<char>(environ)),
                               std::istreambuf_iterator<char>());
        std::string state;
        std::ifstream stat(entry.path() / "stat");
        std::getline(stat, state);
        const bool zombie = state.find(") Z ") != std::string::npos;
        // The stat line starts "pid (command) state": the command is the program's name.
        const std::size_t open = state.find('(');
        // The last parenthesis is taken because a command may contain one itself. In "412
        // (gpioset) S" the two lie at 4 and 12, leaving 7 characters to compare. Linux cuts this
        // name to 15 characters, so a longer tool name would not match.
        const std::size_t close = state.rfind(')');
        const bool named = tool.empty() || (open != std::string::npos && close > open &&
                                            state.compare(open + 1, close - open - 1, tool) == 0);
        if (!zombie && named && text.find(wanted) != std::string::npos) ++count;
    }
    return count;
}
