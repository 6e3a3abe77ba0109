// SPDX-License-Identifier: MIT
// dido-host run: one driver object, started with a configuration and driven through
// IDDriver by commands on standard input, with a view of the tag table.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "gpio/gpio.h"
#include "host/host.h"
#include "tags/tag_types.h"

namespace {

constexpr std::chrono::milliseconds REFRESH_PERIOD{300};

// The signal that asked to stop, or 0.
volatile sig_atomic_t stopRequested = 0;
void onStopSignal(int signal) {
    stopRequested = signal;
}

// Exit status after a stop signal: Ctrl-C gives 128 + SIGINT, as a shell reports a program
// that it ended, so a script sees the run was cut short; a requested stop (SIGTERM, or
// SIGHUP when the terminal went away) is a normal end.
int exitStatusAfter(int signal) {
    return signal == SIGINT ? 128 + SIGINT : 0;
}

const char* const COMMANDS =
    "write INDEX VALUE, read INDEX, status, show all|DI|DO, restart, reload, quit";

// Ctrl-C, SIGTERM and SIGHUP (the terminal went away) all stop the driver cleanly. They are
// blocked in every thread and taken only while the main loop waits, so they never
// interrupt the driver's threads. The GPIO tools that the driver starts inherit the mask
// too: a Ctrl-C does not cut a tool run short, and the driver ends its cycle normally.
sigset_t blockStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&stopSignals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    sigset_t waitMask = previous;  // open for these signals even if our parent blocked them
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, signal);
    return waitMask;
}

bool parseInt(const std::string& text, int& number) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        return false;
    number = static_cast<int>(value);
    return true;
}

bool parseDouble(const std::string& text, double& number) {
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

// What the show command answers.
std::string shownTags(TagFilter filter) {
    const std::string tags = filterTypes(filter) + " tags";
    return filter == TagFilter::Inputs ? tags + " and their status records" : tags;
}

// One driver object and the configuration it runs with.
class Session {
public:
    Session(const PluginLibrary& plugin, const std::string& configPath)
        : plugin_(plugin), configPath_(configPath), driver_(plugin.create()) {}
    ~Session() { plugin_.destroy(driver_); }
    bool created() const { return driver_ != nullptr; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() {
        // Each start loads the configuration's tags after those already in the table.
        loadStarts_.push_back(plugin_.tagCount());
        driver_->start(configPath_);
    }
    void stop() { driver_->stop(); }

    Snapshot snapshot() const {
        Snapshot snapshot;
        snapshot.configPath = configPath_;
        snapshot.driverStatus = driver_->status();
        snapshot.runState = plugin_.runState();
        const int count = plugin_.tagCount();
        for (int index = 0; index < count; ++index) snapshot.rows.push_back(row(index));
        return snapshot;
    }

    // Runs one command line; false when it asks to quit.
    bool execute(const std::string& line, TagView& view) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::vector<std::string> args;
        for (std::string word; words >> word;) args.push_back(word);

        TagFilter filter = TagFilter::All;
        if (command.empty()) return true;
        if (command == "quit" || command == "exit") return false;
        if (command == "write" && args.size() == 2) {
            view.reply(write(args[0], args[1]));
        } else if (command == "read" && args.size() == 1) {
            view.reply(read(args[0]));
        } else if (command == "status" && args.empty()) {
            view.reply(status());
        } else if (command == "restart" && args.empty()) {
            driver_->restart();  // stops only
            start();
            view.reply("restart: stopped and started again with " + configPath_ +
                       "; its tags load from index " + std::to_string(loadStarts_.back()));
        } else if (command == "reload" && args.empty()) {
            plugin_.resetDriver(driver_);  // stop, then the hot-reload hook
            start();
            view.reply("reload: reset and started again with " + configPath_ +
                       "; its tags load from index " + std::to_string(loadStarts_.back()));
        } else if (command == "show" && args.size() == 1 && parseFilter(args[0], filter)) {
            view.show(filter);
            view.reply("show: " + shownTags(filter));
        } else if (command == "help") {
            view.reply(std::string("commands: ") + COMMANDS + " (show " +
                       filterName(TagFilter::Inputs) + ": the " + shownTags(TagFilter::Inputs) +
                       "); on a terminal the arrows, PgUp/PgDn and Home/End scroll the table "
                       "and Tab shows all, DI or DO tags");
        } else if (command == "write" || command == "read" || command == "status" ||
                   command == "show" || command == "restart" || command == "reload") {
            view.reply(
                "usage: write INDEX VALUE | read INDEX | status | show all|DI|DO | restart | "
                "reload");
        } else {
            view.reply("unknown command \"" + command + "\": try help");
        }
        return true;
    }

private:
    TagRow row(int index) const {
        const TagRecord& record = plugin_.record(index);
        TagRow row;
        row.index = index;
        row.name = record.name;
        row.type = record.type;
        row.interface = record.interface;
        row.pin = record.pin;
        row.value = driver_->readTag(index);
        // The record after an input holds that input's read status, unless it begins the
        // tags of a later start.
        if (index > 0 && hasStatusRecord(plugin_.record(index - 1).type) && !startsALoad(index)) {
            row.statusOf = index - 1;
        }
        return row;
    }

    bool startsALoad(int index) const {
        for (int start : loadStarts_) {
            if (start == index) return true;
        }
        return false;
    }

    // The index of a loaded tag, or the reason there is none.
    bool loadedIndex(const std::string& text, int& index, std::string& problem) const {
        const int count = plugin_.tagCount();
        if (!parseInt(text, index)) {
            problem = "\"" + text + "\" is not a tag index";
        } else if (index < 0 || index >= count) {
            problem = count == 0 ? "no tags are loaded"
                                 : "no tag " + text + " (tags 0.." + std::to_string(count - 1) +
                                       " are loaded)";
        } else {
            return true;
        }
        return false;
    }

    std::string write(const std::string& indexText, const std::string& valueText) {
        const std::string what = "write " + indexText + " " + valueText + ": ";
        int index = 0;
        double value = 0.0;
        std::string problem;
        if (!loadedIndex(indexText, index, problem)) return what + problem;
        if (!parseDouble(valueText, value)) return what + "\"" + valueText + "\" is not a number";
        const char* type = plugin_.record(index).type;
        if (driver_->writeTag(index, value)) return what + "done";
        if (isCountType(type)) return what + "refused: a count is a whole number from 0 to 2^53";
        if (!isWrittenType(type)) {
            std::string written;
            for (const TagType& row : TAG_TYPES) {
                if (row.write == WriteMeaning::Refused) continue;
                written += (written.empty() ? "" : " and ") + std::string(row.name);
            }
            return what + "refused: tag " + indexText + " is " +
                   (*type ? std::string(type) : "untyped") + "; only " + written +
                   " tags are written";
        }
        return what + "failed: the line was not set (see the driver output)";
    }

    std::string read(const std::string& indexText) const {
        int index = 0;
        std::string problem;
        if (!loadedIndex(indexText, index, problem)) return "read " + indexText + ": " + problem;
        return "read " + indexText + ": " + describeTag(row(index));
    }

    std::string status() const {
        const int count = plugin_.tagCount();
        std::string text = "status: " + driver_->status() + ", " + std::to_string(count) +
                           " tags, run state " + plugin_.runState() + ", configuration " +
                           configPath_ + ", plug-in " + plugin_.path();
        if (count == 0) text += " (no tags loaded: see the driver output, or dido-host check)";
        return text;
    }

    const PluginLibrary& plugin_;
    const std::string configPath_;
    IDDriver* const driver_;
    std::vector<int> loadStarts_;
};

// Turns what arrives on standard input into command lines. With `editing`, the terminal
// sends every key as typed and nothing is echoed: this class keeps the line being typed,
// and hands on the keys that move the table.
class InputLines {
public:
    explicit InputLines(bool editing) : editing_(editing) {}

    // Appends the complete lines in `data` to `lines` and the table's keys to `keys`; false
    // once input has ended.
    bool feed(const char* data, std::size_t size, std::vector<std::string>& lines,
              std::vector<ViewKey>& keys) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n' || (editing_ && c == '\r')) {
                if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
                lines.push_back(pending_);
                pending_.clear();
            } else if (!editing_) {
                pending_ += c;
            } else if (!key(c, keys)) {
                return false;
            }
        }
        return true;
    }
    // At the end of input, a last line without its newline still counts.
    void finish(std::vector<std::string>& lines) {
        if (!editing_ && !pending_.empty()) lines.push_back(pending_);
        pending_.clear();
    }
    const std::string& pending() const { return pending_; }

private:
    // One key of a terminal in raw mode; false for Ctrl-D on an empty line.
    bool key(char c, std::vector<ViewKey>& keys) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (inEscape_) {
            // Arrow and function keys: ESC [ ... final byte, or ESC O and one byte.
            const bool introducer = escape_.empty() && (byte == '[' || byte == 'O');
            if (escape_.size() < 8) escape_ += c;  // no key's sequence is longer
            inEscape_ = introducer || !(byte >= 0x40 && byte <= 0x7e);
            if (!inEscape_) tableKey(escape_, keys);
            return true;
        }
        if (byte == 0x1b) {
            inEscape_ = true;
            escape_.clear();
        } else if (byte == '\t') {
            keys.push_back(ViewKey::NextFilter);
        } else if (byte == 0x7f || byte == 0x08) {  // backspace: one whole UTF-8 character
            while (!pending_.empty() && (pending_.back() & 0xC0) == 0x80) pending_.pop_back();
            if (!pending_.empty()) pending_.pop_back();
        } else if (byte == 0x15) {  // Ctrl-U
            pending_.clear();
        } else if (byte == 0x04) {  // Ctrl-D
            return !pending_.empty();
        } else if (byte >= 0x20) {
            pending_ += c;
        }
        return true;
    }

    // The sequence after ESC of a key that scrolls the table; other keys edit nothing.
    static void tableKey(const std::string& sequence, std::vector<ViewKey>& keys) {
        static const struct {
            const char* sequence;
            ViewKey key;
        } TABLE_KEYS[] = {
            {"[A", ViewKey::Up},    {"OA", ViewKey::Up},      {"[B", ViewKey::Down},
            {"OB", ViewKey::Down},  {"[5~", ViewKey::PageUp}, {"[6~", ViewKey::PageDown},
            {"[H", ViewKey::Home},  {"OH", ViewKey::Home},    {"[1~", ViewKey::Home},
            {"[7~", ViewKey::Home}, {"[F", ViewKey::End},     {"OF", ViewKey::End},
            {"[4~", ViewKey::End},  {"[8~", ViewKey::End},
        };
        for (const auto& each : TABLE_KEYS) {
            if (sequence == each.sequence) keys.push_back(each.key);
        }
    }

    const bool editing_;
    std::string pending_;
    bool inEscape_ = false;
    std::string escape_;  // what followed ESC so far
};

// Standard output is not a terminal: each tag that the filter shows is printed once when it
// appears and again whenever its value changes.
class PlainView : public TagView {
public:
    void refresh(const Snapshot& snapshot) override {
        shown_.resize(snapshot.rows.size());
        for (const TagRow& row : snapshot.rows) {
            std::optional<double>& shown = shown_[static_cast<std::size_t>(row.index)];
            if (!filterShows(filter_, row) || (shown && sameValue(*shown, row.value))) continue;
            std::printf("%s\n", describeTag(row).c_str());
            shown = row.value;
        }
        std::fflush(stdout);
    }
    // Every row the new filter shows is printed again at the next refresh, not only those
    // that change.
    void show(TagFilter filter) override {
        filter_ = filter;
        shown_.clear();
    }
    void reply(const std::string& line) override {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void finish(const Snapshot& snapshot) override { refresh(snapshot); }

private:
    static bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
    std::vector<std::optional<double>> shown_;  // by tag index: the value last printed
    TagFilter filter_ = TagFilter::All;
};

// Reads what standard input has ready; false once it has ended (end of input acts as quit).
bool readCommands(InputLines& input, std::vector<std::string>& lines, std::vector<ViewKey>& keys) {
    char buffer[4096];
    const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) return true;
    if (size <= 0) {
        input.finish(lines);
        return false;
    }
    return input.feed(buffer, static_cast<std::size_t>(size), lines, keys);
}

}  // namespace

std::string formatValue(double value) {
    char text[32];
    // A count is a whole number, shown in all its digits up to 2^53: %g would round 1234567.
    if (std::trunc(value) == value && std::fabs(value) <= MAX_COUNT) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%g", value);
    }
    return text;
}

std::string describeTag(const TagRow& row) {
    std::string text = "tag " + std::to_string(row.index) + " \"" + row.name + "\" ";
    if (row.statusOf >= 0) {
        text += "status of " + std::to_string(row.statusOf) + " = " + formatValue(row.value);
        if (row.value == 1.0) text += " (ok)";
        if (row.value == 0.0) text += " (failed)";
        return text;
    }
    text += (row.type.empty() ? "-" : row.type) + " " +
            (row.interface.empty() ? "-" : row.interface) + ":" + std::to_string(row.pin) + " = " +
            formatValue(row.value);
    return text;
}

std::unique_ptr<TagView> makePlainView() {
    return std::make_unique<PlainView>();
}

int runHost(const std::string& pluginPath, const std::string& configPath) {
    PluginLibrary plugin;
    if (!openForRun(pluginPath, configPath, plugin)) return 2;

    const sigset_t waitMask = blockStopSignals();
    const bool live = isatty(STDOUT_FILENO);
    const bool typing = live && isatty(STDIN_FILENO);
    std::unique_ptr<TagView> view = live ? makeLiveView(typing) : makePlainView();
    InputLines input(typing);

    Session session(plugin, configPath);
    if (!session.created()) {
        std::fprintf(stderr, "dido-host: the plug-in could not create a driver object\n");
        return 2;
    }
    session.start();
    view->reply("dido-host: driver started with " + configPath + " (plug-in " + pluginPath +
                "); commands: " + COMMANDS);
    view->refresh(session.snapshot());

    using Clock = gpio::WaitClock;
    auto nextRefresh = Clock::now() + REFRESH_PERIOD;
    bool running = true;
    while (running && !stopRequested) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const gpio::WaitResult waited = gpio::waitFor({&in, 1}, {&nextRefresh, 1}, &waitMask);
        if (waited.error != 0) break;

        std::vector<std::string> lines;
        std::vector<ViewKey> keys;
        if (waited.ready > 0) running = readCommands(input, lines, keys);
        for (ViewKey key : keys) view->key(key);
        for (const std::string& line : lines) {
            if (!session.execute(line, *view)) {
                running = false;
                break;
            }
        }
        view->editing(input.pending());
        if (!lines.empty() || !keys.empty() || Clock::now() >= nextRefresh) {
            view->refresh(session.snapshot());
            nextRefresh = Clock::now() + REFRESH_PERIOD;
        }
    }

    session.stop();
    view->finish(session.snapshot());
    return exitStatusAfter(stopRequested);
}
