// SPDX-License-Identifier: MIT
#include "host/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "support/host.h"

// Starts programs for the tests, collects what they print and turns how they ended into one
// number. Processes are launched through one spawn helper, and the parent then drops its copies of
// the child's pipe ends so that end of file can arrive. A one-shot run reads the output to its end
// and then reaps the child. A child on pipes has a reader thread that fills a string under a
// mutex, which the waiting calls poll. The tmux terminal builds on the one-shot run: each action
// is a separate tmux command sent to a server on a private socket.
extern char** environ;

namespace {

// Follows the shell's convention: exit code 2 stays 2, death by SIGINT (2) becomes 130 and by
// SIGKILL (9) becomes 137.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Starts `command` with its standard input from `input` and its output into `output`.
pid_t spawn(const std::vector<std::string>& command, int input, int output, bool ownGroup) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies open across exec, while descriptors opened with O_CLOEXEC close
    // there, so the child keeps just 0, 1 and 2 of these.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and nothing blocked, as from a shell.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's own pid the group id, which is why ChildOnPipes::signal can
        // address the group as -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error instead of setting errno. The throw comes after both destroy
    // calls so that they run on failure too.
    if (error != 0) throw std::runtime_error("cannot start " + command[0]);
    return pid;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR) continue;
        // Zero is end of file, reached when the last writer has closed the pipe. Any other error
        // also ends the loop and keeps the text read so far.
        if (size <= 0) break;
        text.append(buffer, static_cast<std::size_t>(size));
    }
    return text;
}

// Within single quotes the shell treats nothing but the closing quote as special, so each quote
// ends the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::vector<std::string> hostCommand(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    // An empty emulator must add no word, or the empty string would be taken as the program to
    // run.
    if (*DIDO_HOST_EMULATOR) command.push_back(DIDO_HOST_EMULATOR);
    command.push_back(DIDO_HOST);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

Finished runToEnd(const std::vector<std::string>& command) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn(command, input, output[1], false);
    ::close(input);
    ::close(output[1]);
    Finished finished;
    // Read before waitpid: a child that prints more than the pipe holds would block in its write
    // and never exit.
    finished.output = readAll(output[0]);
    ::close(output[0]);
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    finished.status = statusOf(waitStatus);
    return finished;
}

ChildOnPipes::ChildOnPipes(const std::vector<std::string>& command, bool ownProcessGroup)
    : ownGroup_(ownProcessGroup) {
    int input[2], output[2];
    // O_CLOEXEC keeps the parent's ends out of later children. One that inherited input[1] would
    // hold it open, and closeInput would no longer give this child its end of input.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = spawn(command, input[0], output[1], ownProcessGroup);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    outputFd_ = output[0];
    // Started last, since the thread reads outputFd_ at once.
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            const ssize_t size = ::read(outputFd_, buffer, sizeof buffer);
            if (size < 0 && errno == EINTR) continue;
            // Locked after the blocking read has returned, so output() is not held up while the
            // child is silent.
            std::lock_guard<std::mutex> lock(mutex_);
            if (size <= 0) {
                outputEnded_ = true;
                break;
            }
            output_.append(buffer, static_cast<std::size_t>(size));
        }
    });
}

ChildOnPipes::~ChildOnPipes() {
    // Without a stored status the child has not been reaped. It is killed first, because the join
    // below returns when the pipe's writers are gone; the descriptor closes after the thread that
    // reads it.
    if (!status_) {
        signal(SIGKILL);
        wait();
    }
    closeInput();
    if (reader_.joinable()) reader_.join();
    ::close(outputFd_);
}

void ChildOnPipes::sendText(const std::string& text) {
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the child");
    }
}

void ChildOnPipes::closeInput() {
    if (input_ >= 0) ::close(input_);
    // Lets the destructor call this again after a test has closed the input.
    input_ = -1;
}

void ChildOnPipes::signal(int number) {
    ::kill(ownGroup_ ? -pid_ : pid_, number);
}

std::string ChildOnPipes::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

bool ChildOnPipes::waitForOutput(const std::string& text) const {
    return waitFor([&] { return output().find(text) != std::string::npos; }, HOST_DEADLINE);
}

int ChildOnPipes::wait() {
    // A pid can be reaped once, so later calls return the stored status.
    if (!status_) {
        int waitStatus = 0;
        while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        status_ = statusOf(waitStatus);
        // The end of the output comes once the tools the child started have ended too.
        waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return outputEnded_;
            },
            HOST_DEADLINE);
    }
    return *status_;
}

TmuxTerminal::TmuxTerminal(const std::vector<std::string>& command, int columns, int lines)
    : lines_(lines) {
    socket_ = dir_.file("tmux.socket");
    status_ = dir_.file("status");
    const std::string config = dir_.write("tmux.conf",
                                          "set-option -g remain-on-exit on\n"
                                          "set-option -g default-shell /bin/sh\n");
    // tmux does not always learn the exit status of a pane whose terminal closed first, so
    // a shell records it. Its trap lets a Ctrl-C reach the command without ending the shell
    // (a trapped signal is reset to the default for the command it starts).
    std::string line = "sh -c 'trap : INT TERM; \"$@\"; echo $? >" + status_ + "' sh";
    // The word sh before these becomes $0 and the command's words become $1 onwards, so "$@" runs
    // them unchanged, blanks included.
    for (const std::string& word : command) line += " " + shellQuoted(word);
    const Finished started = tmux({"-f", config, "new-session", "-d", "-x", std::to_string(columns),
                                   "-y", std::to_string(lines), line});
    if (started.status != 0) throw std::runtime_error("tmux failed: " + started.output);
}

TmuxTerminal::~TmuxTerminal() {
    tmux({"kill-server"});
}

Finished TmuxTerminal::tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return runToEnd(args);
}

void TmuxTerminal::type(const std::string& text) {
    // With -l the text is sent as characters; without it, a text such as Enter would press that
    // key.
    tmux({"send-keys", "-l", text});
}

void TmuxTerminal::press(const std::string& key) {
    tmux({"send-keys", key});
}

std::string TmuxTerminal::screen() const {
    return tmux({"capture-pane", "-p", "-S", "-"}).output;
}

std::vector<std::string> TmuxTerminal::visibleLines() const {
    std::istringstream text(tmux({"capture-pane", "-p"}).output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        // For a line of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    lines.resize(static_cast<std::size_t>(lines_));  // tmux leaves out blank lines at the end
    return lines;
}

std::optional<int> TmuxTerminal::exitStatus() const {
    const std::string text = readFile(status_);
    // The newline shows that echo's line is whole: a file holding just "13" of "130" is not taken
    // for a status.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return std::stoi(text);
}

std::optional<int> TmuxTerminal::waitForExit() const {
    waitFor([&] { return exitStatus().has_value(); }, HOST_DEADLINE);
    return exitStatus();
}

std::string tableRow(const std::string& screen, int index) {
    // The last header is the newest table when older ones remain in the scrollback.
    const std::size_t header = screen.rfind("#  name");
    if (header == std::string::npos) return "";
    std::istringstream lines(screen.substr(header));
    std::string line;
    std::getline(lines, line);  // the header itself
    while (std::getline(lines, line) && line.rfind("--", 0) != 0) {
        std::istringstream words(line);
        std::string word, row;
        words >> word;
        // Whole words are compared, so index 1 does not match row 10.
        if (word != std::to_string(index)) continue;
        row = word;
        while (words >> word) row += " " + word;
        return row;
    }
    return "";
}
