// SPDX-License-Identifier: MIT
// The live table on a terminal: redrawn in place every refresh to the size of the terminal,
// with a legend above it and, under it, the driver's latest output lines (wrapped, in every
// row the table leaves free) and the command line being typed. The table scrolls and can be
// filtered by type from the keyboard.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "gpio/gpio.h"
#include "host/host.h"
#include "logging/logger.h"
#include "tags/tag_types.h"

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

// text without its colour codes (ESC [ digits and ';' ending in 'm'), as the console gets
// them when it is a terminal; any other control is left for printable() to escape.
std::string withoutColourCodes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\x1b[") == 0) {
            const std::size_t end = text.find_first_not_of("0123456789;", i + 2);
            if (end != std::string::npos && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Catches what the process writes to standard output (the driver's lifecycle lines and log
// lines, and the output of the GPIO tools it runs), so that it cannot scroll the table
// away. A thread keeps reading the pipe so that a writer never waits for the screen.
class OutputTap {
public:
    OutputTap() {
        std::cout.flush();
        std::fflush(stdout);
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        readFd_ = pipeFds[0];
        savedFd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(pipeFds[1], STDOUT_FILENO);  // without O_CLOEXEC: the tools write here too
        ::close(pipeFds[1]);
        reader_ = std::thread([this] { readLines(); });
    }
    ~OutputTap() { stop(); }
    OutputTap(const OutputTap&) = delete;
    OutputTap& operator=(const OutputTap&) = delete;

    // Puts standard output back and takes in what is still in the pipe.
    void stop() {
        if (!reader_.joinable()) return;
        std::cout.flush();
        std::fflush(stdout);
        dup2(savedFd_, STDOUT_FILENO);
        ::close(savedFd_);
        stopping_.wake();
        reader_.join();
        ::close(readFd_);
    }

    std::vector<std::string> lastLines(std::size_t count) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t first = lines_.size() > count ? lines_.size() - count : 0;
        return std::vector<std::string>(lines_.begin() + first, lines_.end());
    }

private:
    static constexpr std::size_t KEPT_LINES = 100;

    void readLines() {
        bool stopping = false;
        const gpio::WaitClock::time_point past = gpio::WaitClock::time_point::min();
        for (;;) {
            pollfd tap{readFd_, POLLIN, 0};
            // Once stopping, take only what is already in the pipe: a tool that still
            // holds its end open must not keep this thread waiting.
            const gpio::WaitResult waited =
                stopping ? gpio::waitFor({&tap, 1}, {&past, 1}) : stopping_.wait({&tap, 1}, {});
            if (waited.error != 0 || waited.timedOut()) break;
            if (waited.woken) stopping = true;
            if (tap.revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t size = ::read(readFd_, buffer, sizeof buffer);
                if (size <= 0) break;
                take(buffer, static_cast<std::size_t>(size));
            } else if (!waited.woken) {
                break;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!partial_.empty()) keep(partial_);
    }

    void take(const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                keep(partial_);
                partial_.clear();
            } else {
                partial_ += data[i];
            }
        }
    }

    // Called with mutex_ held. Blank lines (many log texts end in "\r\n") are dropped, and a
    // line's "\r" end and colour codes with it.
    void keep(std::string line) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        line = withoutColourCodes(line);
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        lines_.push_back(std::move(line));
        if (lines_.size() > KEPT_LINES) lines_.pop_front();
    }

    int readFd_ = -1, savedFd_ = -1;
    gpio::Waiter stopping_;  // woken by stop()
    std::thread reader_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string partial_;
};

// Keys arrive one by one and unechoed while the view lives; Ctrl-C still signals.
class RawTerminal {
public:
    RawTerminal(int fd, bool enable) : fd_(fd) {
        if (!enable || tcgetattr(fd_, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    void restore() {
        if (active_) tcsetattr(fd_, TCSANOW, &saved_);
        active_ = false;
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Text as the log shows it, control characters escaped by the logger's own rule, and tabs as
// blanks: nothing left in it moves the cursor, so it takes one column per UTF-8 character.
std::string printable(std::string text) {
    std::replace(text.begin(), text.end(), '\t', ' ');
    return Logger::escaped(text);
}

// Where the first `width` columns of printable `text` end (one column per UTF-8 character).
std::size_t endOfColumns(const std::string& text, std::size_t from, int width) {
    int columns = 0;
    std::size_t i = from;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (columns == width) break;
        ++columns;
    }
    return i;
}

// Printable text cut to `width` columns; a cut line ends in '~'.
std::string fit(const std::string& text, int width) {
    std::string out = printable(text);
    const std::size_t end = endOfColumns(out, 0, width);
    if (end == out.size()) return out;
    out.resize(end);
    while (!out.empty() && (out.back() & 0xC0) == 0x80) out.pop_back();
    if (!out.empty()) out.back() = '~';
    return out;
}

// Printable text in rows of `width` columns; the rows after the first are indented, so a
// wrapped line reads as one.
std::vector<std::string> wrap(const std::string& text, int width) {
    const std::string indent = "  ";
    const std::string line = printable(text);
    std::vector<std::string> rows;
    std::size_t at = 0;
    do {
        const bool first = rows.empty();
        const int room = std::max(1, first ? width : width - static_cast<int>(indent.size()));
        std::size_t end = endOfColumns(line, at, room);
        std::size_t next = end;
        // Between words, at a blank in the row's second half or just after the row.
        const std::size_t half = endOfColumns(line, at, room / 2);
        const std::size_t blank = end < line.size() ? line.rfind(' ', end) : std::string::npos;
        if (blank != std::string::npos && blank >= half && blank > at) {
            end = blank;
            next = blank + 1;
        }
        rows.push_back((first ? "" : indent) + line.substr(at, end - at));
        at = next;
    } while (at < line.size());
    return rows;
}

// Columns that `text` takes: one per UTF-8 character.
std::size_t columnsOf(const std::string& text) {
    std::size_t columns = 0;
    for (char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

std::string pad(const std::string& text, std::size_t width) {
    const std::size_t columns = columnsOf(text);
    return columns < width ? text + std::string(width - columns, ' ') : text;
}

// A path in `width` columns: when it is longer, its end, which names the file.
std::string fitPath(const std::string& path, std::size_t width) {
    const std::string text = printable(path);
    const std::size_t columns = columnsOf(text);
    if (columns <= width) return text;
    if (width <= 3) return std::string(width, '.');
    const std::size_t start = endOfColumns(text, 0, static_cast<int>(columns - (width - 3)));
    return "..." + text.substr(start);
}

// The value column; a status record's value also says what it means.
std::string valueText(const TagRow& row) {
    std::string text = formatValue(row.value);
    if (row.statusOf >= 0 && row.value == 1.0) text += " ok";
    if (row.statusOf >= 0 && row.value == 0.0) text += " failed";
    return text;
}

// Screen layout: the status line, the legend, the table's header, its rows, the line under
// it, the driver's output, the replies and the command line.
constexpr int FIXED_LINES = 5;  // all but the rows, the output and the replies
constexpr std::size_t KEPT_REPLIES = 2;
constexpr std::size_t REPLY_ROWS = 2;
constexpr std::size_t LONGEST_REPLY_ROWS = 4;

const char* const LEGEND =
    "an input reading 1.0 is a line at 0; the record after an input is its status";

class LiveView : public TagView {
public:
    explicit LiveView(bool typing)
        : terminal_(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)), raw_(STDIN_FILENO, typing) {
        writeAll(terminal_, "\x1b[H\x1b[2J");
    }
    ~LiveView() override {
        tap_.stop();
        raw_.restore();
        ::close(terminal_);
    }

    void refresh(const Snapshot& snapshot) override { draw(snapshot, true); }
    void reply(const std::string& line) override {
        replies_.push_back(line);
        if (replies_.size() > KEPT_REPLIES) replies_.pop_front();
    }
    void editing(const std::string& pending) override {
        if (pending == pending_) return;
        pending_ = pending;
        writeAll(terminal_, "\r" + fit("> " + pending_, width() - 1) + "\x1b[K");
    }
    void key(ViewKey key) override {
        switch (key) {
            case ViewKey::Up:
                top_ -= 1;
                break;
            case ViewKey::Down:
                top_ += 1;
                break;
            case ViewKey::PageUp:
                top_ -= page_;
                break;
            case ViewKey::PageDown:
                top_ += page_;
                break;
            case ViewKey::Home:
                top_ = 0;
                break;
            case ViewKey::End:
                top_ = shownRows_;
                break;
            case ViewKey::NextFilter:
                show(filter_ == TagFilter::All      ? TagFilter::Inputs
                     : filter_ == TagFilter::Inputs ? TagFilter::Outputs
                                                    : TagFilter::All);
                break;
        }
        top_ = std::clamp(top_, 0, std::max(0, shownRows_ - page_));
    }
    void show(TagFilter filter) override {
        filter_ = filter;
        top_ = 0;
    }
    void finish(const Snapshot& snapshot) override {
        tap_.stop();
        draw(snapshot, false);
        writeAll(terminal_, "\r\n");
        raw_.restore();
    }

private:
    winsize size() const {
        winsize size{};
        if (ioctl(terminal_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
            size.ws_row = 24;
            size.ws_col = 80;
        }
        return size;
    }
    int width() const { return size().ws_col; }

    // The last replies, wrapped: the latest one whole (up to a few rows), and the one before
    // it on one row when the latest takes only one.
    std::vector<std::string> replyRows(int width) const {
        std::vector<std::string> rows;
        if (!replies_.empty()) rows = wrap(replies_.back(), width);
        if (rows.size() > LONGEST_REPLY_ROWS) rows.resize(LONGEST_REPLY_ROWS);
        if (rows.size() < REPLY_ROWS && replies_.size() > 1) {
            rows.insert(rows.begin(), fit(replies_.front(), width));
        }
        while (rows.size() < REPLY_ROWS) rows.push_back("");
        return rows;
    }

    // The driver's latest output, wrapped, in its last `count` rows.
    std::vector<std::string> outputRows(std::size_t count, int width) const {
        std::vector<std::string> rows;
        for (const std::string& text : tap_.lastLines(count)) {
            for (std::string& row : wrap(text, width)) rows.push_back(std::move(row));
        }
        if (rows.size() > count) rows.erase(rows.begin(), rows.end() - count);
        rows.resize(count);
        return rows;
    }

    std::string statusLine(const Snapshot& snapshot, const char* clock, int width) const {
        std::string right = "  driver " + printable(snapshot.driverStatus) + " (" +
                            printable(snapshot.runState) + ")  " +
                            std::to_string(snapshot.rows.size()) + " tags";
        if (filter_ != TagFilter::All) right += std::string(", ") + filterName(filter_) + " shown";
        right += std::string("  ") + clock;
        const std::string left = "dido-host  ";
        const int room = width - static_cast<int>(columnsOf(left) + columnsOf(right));
        return left + fitPath(snapshot.configPath, static_cast<std::size_t>(std::max(room, 0))) +
               right;
    }

    // The whole screen in one write, from the top left corner; every line is cleared to
    // its end, so nothing of an earlier picture stays.
    void draw(const Snapshot& snapshot, bool withPrompt) {
        const winsize screen = size();
        const int width = screen.ws_col - 1;  // never the last column: no line wraps
        const int height = screen.ws_row;

        std::vector<const TagRow*> rows;
        for (const TagRow& row : snapshot.rows) {
            if (filterShows(filter_, row)) rows.push_back(&row);
        }
        const std::vector<std::string> replies = replyRows(width);
        // The table takes the rows it needs, leaving the driver's output a quarter of the
        // screen at least; the output takes every row left over.
        const int free = height - FIXED_LINES - static_cast<int>(replies.size());
        const int leastOutput = std::min(std::max(3, height / 4), free / 2);
        shownRows_ = static_cast<int>(rows.size());
        page_ = std::max(1, std::min(shownRows_, free - leastOutput));
        top_ = std::clamp(top_, 0, std::max(0, shownRows_ - page_));
        const int outputLines = std::max(0, free - page_);

        std::string frame = "\x1b[H";
        auto line = [&](const std::string& text) { frame += fit(text, width) + "\x1b[K\r\n"; };

        char clock[16];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        line(statusLine(snapshot, clock, width));
        line(LEGEND);

        std::size_t nameWidth = 4, interfaceWidth = 9;
        for (const TagRow* row : rows) {
            // Measured as shown: an escaped control takes several columns.
            nameWidth =
                std::max(nameWidth, std::min<std::size_t>(columnsOf(printable(row->name)), 24));
            interfaceWidth = std::max(
                interfaceWidth, std::min<std::size_t>(columnsOf(printable(row->interface)), 16));
        }
        auto columns = [&](const std::string& index, const std::string& name,
                           const std::string& type, const std::string& interface,
                           const std::string& pin, const std::string& value) {
            char indexText[16], pinText[16];
            std::snprintf(indexText, sizeof indexText, "%4s", index.c_str());
            std::snprintf(pinText, sizeof pinText, "%4s", pin.c_str());
            return std::string(indexText) + "  " + pad(fit(name, nameWidth), nameWidth) + "  " +
                   pad(type, 6) + "  " + pad(fit(interface, interfaceWidth), interfaceWidth) +
                   "  " + pinText + "  " + value;
        };
        line(columns("#", "name", "type", "interface", "pin", "value"));

        if (rows.empty()) {  // the one row of the table says why it is empty
            line(filter_ == TagFilter::All
                     ? std::string("     no tags are loaded")
                     : std::string("     no ") + filterName(filter_) + " tags");
        }
        for (int i = top_; i < std::min(top_ + page_, shownRows_); ++i) {
            const TagRow& row = *rows[static_cast<std::size_t>(i)];
            if (row.statusOf >= 0) {
                line(columns(std::to_string(row.index), row.name, "status",
                             "of #" + std::to_string(row.statusOf), "", valueText(row)));
            } else {
                line(columns(std::to_string(row.index), row.name, row.type.empty() ? "-" : row.type,
                             row.interface.empty() ? "-" : row.interface, std::to_string(row.pin),
                             valueText(row)));
            }
        }

        if (shownRows_ > page_) {
            line("-- rows " + std::to_string(top_ + 1) + "-" + std::to_string(top_ + page_) +
                 " of " + std::to_string(shownRows_) +
                 " -- arrows, PgUp/PgDn scroll; Tab: all/DI/DO -- output");
        } else {
            line("-- driver output -- Tab shows all/DI/DO tags; help lists the commands");
        }
        for (const std::string& text : outputRows(static_cast<std::size_t>(outputLines), width)) {
            line(text);
        }
        for (const std::string& text : replies) line(text);
        frame += withPrompt ? fit("> " + pending_, width) : std::string();
        frame += "\x1b[J";
        writeAll(terminal_, frame);
    }

    const int terminal_;  // the terminal; standard output itself goes to the tap
    RawTerminal raw_;
    OutputTap tap_;
    std::deque<std::string> replies_;
    std::string pending_;
    TagFilter filter_ = TagFilter::All;
    int top_ = 0;        // the first row shown, counted in the filtered rows
    int page_ = 1;       // rows of the table on the screen, as last drawn
    int shownRows_ = 0;  // rows that pass the filter, as last drawn
};

}  // namespace

bool filterShows(TagFilter filter, const TagRow& row) {
    switch (filter) {
        case TagFilter::Inputs:
            return isReadType(row.type.c_str()) || row.statusOf >= 0;
        case TagFilter::Outputs:
            return isWrittenType(row.type.c_str());
        case TagFilter::All:
            break;
    }
    return true;
}

const char* filterName(TagFilter filter) {
    switch (filter) {
        case TagFilter::Inputs:
            return "DI";
        case TagFilter::Outputs:
            return "DO";
        case TagFilter::All:
            break;
    }
    return "all";
}

std::string filterTypes(TagFilter filter) {
    if (filter == TagFilter::All) return filterName(filter);
    std::vector<const char*> names;
    for (const TagType& type : TAG_TYPES) {
        if (filter == TagFilter::Inputs ? isReadType(type.name) : isWrittenType(type.name))
            names.push_back(type.name);
    }
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k)
        text += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + std::string(names[k]);
    return text;
}

bool parseFilter(const std::string& word, TagFilter& filter) {
    for (TagFilter each : {TagFilter::All, TagFilter::Inputs, TagFilter::Outputs}) {
        if (strcasecmp(word.c_str(), filterName(each)) == 0) {
            filter = each;
            return true;
        }
    }
    return false;
}

std::unique_ptr<TagView> makeLiveView(bool typing) {
    return std::make_unique<LiveView>(typing);
}
