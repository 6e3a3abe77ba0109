// The live table on a terminal: redrawn in place every refresh, with the driver's latest
// output lines and the command line being typed under it.
#include <fcntl.h>
#include <poll.h>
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

#include "host/host.h"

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

// Catches what the process writes to standard output (the driver's lifecycle lines and log
// lines, and the output of the GPIO tools it runs), so that it cannot scroll the table
// away. A thread keeps reading the pipe so that a writer never waits for the screen.
class OutputTap {
public:
    OutputTap() {
        std::cout.flush();
        std::fflush(stdout);
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0 || pipe2(stopFds_, O_CLOEXEC) != 0) return;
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
        const char byte = 0;
        writeAll(stopFds_[1], std::string(1, byte));
        reader_.join();
        for (int fd : {readFd_, stopFds_[0], stopFds_[1]}) ::close(fd);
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
        for (;;) {
            pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
            // Once stopping, take only what is already in the pipe: a tool that still
            // holds its end open must not keep this thread waiting.
            const int ready = poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t size = ::read(readFd_, buffer, sizeof buffer);
                if (size <= 0) break;
                take(buffer, static_cast<std::size_t>(size));
            } else if (!stopping && (fds[1].revents & POLLIN)) {
                stopping = true;
            } else {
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

    // Called with mutex_ held. Blank lines (many log texts end in "\r\n") are dropped.
    void keep(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        lines_.push_back(line);
        if (lines_.size() > KEPT_LINES) lines_.pop_front();
    }

    int readFd_ = -1, savedFd_ = -1;
    int stopFds_[2] = {-1, -1};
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

// Printable text only, cut to `width` columns (one column per UTF-8 character).
std::string fit(const std::string& text, int width) {
    std::string out;
    int columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {  // colour codes
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
            continue;
        }
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) continue;
        const bool startsACharacter = (byte & 0xC0) != 0x80;
        if (startsACharacter && columns == width) {
            while (!out.empty() && (out.back() & 0xC0) == 0x80) out.pop_back();
            if (!out.empty()) out.back() = '~';
            break;
        }
        if (startsACharacter) ++columns;
        out += byte == '\t' ? ' ' : text[i];
    }
    return out;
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

// The value column; a status record's value also says what it means.
std::string valueText(const TagRow& row) {
    char value[32];
    std::snprintf(value, sizeof value, "%g", row.value);
    std::string text = value;
    if (row.statusOf >= 0 && row.value == 1.0) text += " ok";
    if (row.statusOf >= 0 && row.value == 0.0) text += " failed";
    return text;
}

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
        if (replies_.size() > REPLY_LINES) replies_.pop_front();
    }
    void editing(const std::string& pending) override {
        if (pending == pending_) return;
        pending_ = pending;
        writeAll(terminal_, "\r" + fit("> " + pending_, width() - 1) + "\x1b[K");
    }
    void finish(const Snapshot& snapshot) override {
        tap_.stop();
        draw(snapshot, false);
        writeAll(terminal_, "\r\n");
        raw_.restore();
    }

private:
    static constexpr std::size_t REPLY_LINES = 2;

    winsize size() const {
        winsize size{};
        if (ioctl(terminal_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
            size.ws_row = 24;
            size.ws_col = 80;
        }
        return size;
    }
    int width() const { return size().ws_col; }

    // The whole screen in one write, from the top left corner; every line is cleared to
    // its end, so nothing of an earlier picture stays.
    void draw(const Snapshot& snapshot, bool withPrompt) {
        const winsize screen = size();
        const int width = screen.ws_col - 1;  // never the last column: no line wraps
        const int height = screen.ws_row;
        const std::size_t outputLines = static_cast<std::size_t>(std::clamp(height / 4, 1, 6));

        std::string frame = "\x1b[H";
        auto line = [&](const std::string& text) { frame += fit(text, width) + "\x1b[K\r\n"; };

        char clock[16];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        line("dido-host  " + snapshot.configPath + "  driver " + snapshot.driverStatus + "  " +
             std::to_string(snapshot.rows.size()) + " tags  " + clock);

        std::size_t nameWidth = 4, interfaceWidth = 9;
        for (const TagRow& row : snapshot.rows) {
            nameWidth = std::max(nameWidth, std::min<std::size_t>(columnsOf(row.name), 24));
            interfaceWidth =
                std::max(interfaceWidth, std::min<std::size_t>(columnsOf(row.interface), 16));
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

        const int fixedLines = 2 + 1 + static_cast<int>(outputLines + REPLY_LINES) + 1;
        const int roomForRows = std::max(0, height - fixedLines);
        std::size_t shown = snapshot.rows.size();
        if (shown > static_cast<std::size_t>(roomForRows)) {
            shown = static_cast<std::size_t>(std::max(0, roomForRows - 1));
        }
        for (std::size_t i = 0; i < shown; ++i) {
            const TagRow& row = snapshot.rows[i];
            if (row.statusOf >= 0) {
                line(columns(std::to_string(row.index), row.name, "status",
                             "of #" + std::to_string(row.statusOf), "", valueText(row)));
            } else {
                line(columns(std::to_string(row.index), row.name, row.type.empty() ? "-" : row.type,
                             row.interface.empty() ? "-" : row.interface, std::to_string(row.pin),
                             valueText(row)));
            }
        }
        if (shown < snapshot.rows.size()) {
            line("  ... " + std::to_string(snapshot.rows.size() - shown) +
                 " more below; read INDEX shows any tag");
        }

        line(
            "-- driver output ---- commands: write INDEX VALUE, read INDEX, status, restart, "
            "reload, quit");
        std::vector<std::string> output = tap_.lastLines(outputLines);
        output.resize(outputLines);
        for (const std::string& text : output) line(text);
        for (std::size_t i = 0; i < REPLY_LINES; ++i) {
            line(i < replies_.size() ? replies_[i] : "");
        }
        frame += withPrompt ? fit("> " + pending_, width) : std::string();
        frame += "\x1b[J";
        writeAll(terminal_, frame);
    }

    const int terminal_;  // the terminal; standard output itself goes to the tap
    RawTerminal raw_;
    OutputTap tap_;
    std::deque<std::string> replies_;
    std::string pending_;
};

}  // namespace

std::unique_ptr<TagView> makeLiveView(bool typing) {
    return std::make_unique<LiveView>(typing);
}
