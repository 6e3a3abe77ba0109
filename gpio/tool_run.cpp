// SPDX-License-Identifier: MIT
// Starting a GPIO tool without a shell, reading what it prints and taking its status.
//
// The program is looked up on PATH here, as execvp would, and started with posix_spawn:
// standard output (and standard error) into a close-on-exec pipe, an empty signal mask,
// SIGCHLD and SIGPIPE at their default. pidfd_open gives a descriptor that polls readable
// when the tool ends, and one poll() over it and the pipe, bounded by the deadline, waits
// for both; a tool still running at the deadline is killed and reaped. Without pidfd_open
// (kernels before 5.3, some emulators) the end is looked for with waitpid every few ms.
//
// That relies on SIGCHLD at its default. A host that sets it to SIG_IGN makes the kernel reap
// its children by itself, and one that reaps every child from a handler takes their
// statuses: neither may cost a write its result. The tool is then started by a helper, a
// copy of the process (clone without CLONE_VM) with exit signal 0, which the kernel never
// reaps by itself nor reports with a signal, and which waitpid(-1) without __WALL does not
// see. The helper sets SIGCHLD to its default in its own copy (the host's disposition stays
// as it is), forks the tool, waits for it and writes its wait status into a pipe, which the
// caller polls instead of a pidfd. At the deadline the caller kills the helper; the tool,
// whose parent-death signal is SIGKILL, dies with it. The helper is a copy of a process with
// other threads, whose locks may be held: it and the tool before its exec make only
// async-signal-safe calls and allocate nothing.
#include "gpio/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace gpio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_STEP_MS = 5;                  // the end looked for without a pidfd
constexpr std::size_t HELPER_STACK = 64 * 1024;  // the helper's own copy; memory is not shared

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void adopt(Fd& other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// The paths execvp would try for `name`, in its order.
std::vector<std::string> candidatesFor(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon - start);
        candidates.push_back(dir.empty() ? name : dir + "/" + name);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return candidates;
}

// The file execvp would run for `name`, or the errno it would fail with: the search goes on
// past missing files and remembers a refused one. Done before the start, so that a missing
// tool is told right also where the start itself cannot report a failed exec (emulators
// that make posix_spawn's child a plain copy).
struct Program {
    std::string path;
    int error = 0;
};
Program findProgram(const std::string& name) {
    int error = ENOENT;
    for (std::string& candidate : candidatesFor(name)) {
        struct stat info {};
        if (faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                return {std::move(candidate), 0};
            }
            error = EACCES;  // a folder, as execve says
        } else if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE) {
            return {{}, errno};
        }
    }
    return {{}, error};
}

// The signals a tool starts with at their default whatever the host does with them: a host
// ignores SIGCHLD and SIGPIPE for its own children and sockets, not for the tool's. The
// host's handlers go back to their default, and the other signals it ignores stay ignored,
// as across any exec (a host that ignores SIGINT does not want a write cut short by it).
sigset_t toolDefaults() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Everything a start needs, prepared by the caller.
struct Launch {
    const char* path;
    char* const* argv;
    int outputFd;  // becomes standard output; -1 keeps the process's own
    int errorFd;   // becomes standard error; -1 keeps the process's own
};

// Starts the tool as this process's child; returns 0 or the errno of the failure.
int spawn(const Launch& launch, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return error;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    // A descriptor given as its own target loses close-on-exec instead.
    if (launch.outputFd >= 0) {
        error = posix_spawn_file_actions_adddup2(&actions, launch.outputFd, STDOUT_FILENO);
    }
    if (error == 0 && launch.errorFd >= 0) {
        error = posix_spawn_file_actions_adddup2(&actions, launch.errorFd, STDERR_FILENO);
    }
    sigset_t none;
    sigemptyset(&none);
    const sigset_t defaults = toolDefaults();
    if (error == 0) {
        error =
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) {
        error = posix_spawn(&pid, launch.path, &actions, &attributes, launch.argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// ---- The helper: runs in a copy of the process, async-signal-safe calls only ----------------

// What the helper reports on the status pipe.
struct StatusRecord {
    int started;  // 1: `value` is the tool's wait status; 0: `value` is why it did not start
    int value;
};

struct HelperPlan {
    Launch launch;
    char* const* envp;
    sigset_t defaults;  // toolDefaults()
    int statusFd;       // the helper's end of the status pipe
};

// Makes `from` the descriptor `to`, open across the exec.
bool redirect(int from, int to) {
    if (from == to) return fcntl(to, F_SETFD, 0) == 0;
    return dup2(from, to) == to;
}

// The tool, up to its exec, in its child of the helper. Returns the errno of the failure.
int execTool(const HelperPlan& plan, pid_t helper) {
    // Dies with the helper, which the caller kills at the deadline; if the helper is gone
    // already, the death signal came too late.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != helper) return ESRCH;
    // Every signal is still blocked: no handler of the host runs in here, and none is left
    // to run between unblocking and the exec.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) != 0) continue;
        const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        if (handled || sigismember(&plan.defaults, sig) == 1) {
            action = {};
            action.sa_handler = SIG_DFL;
            sigaction(sig, &action, nullptr);
        }
    }
    const Launch& launch = plan.launch;
    if (launch.outputFd >= 0 && !redirect(launch.outputFd, STDOUT_FILENO)) return errno;
    if (launch.errorFd >= 0 && !redirect(launch.errorFd, STDERR_FILENO)) return errno;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(launch.path, launch.argv, plan.envp);
    return errno;
}

// The tool's status once it has ended, or why it did not start.
StatusRecord waitForTool(pid_t tool, int execErrorFd) {
    int error = 0;
    while (read(execErrorFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    int status = 0;
    pid_t got;
    while ((got = waitpid(tool, &status, 0)) < 0 && errno == EINTR) {
    }
    if (error != 0) return {0, error};
    if (got != tool) return {0, ECHILD};
    return {1, status};
}

// The helper's whole life, and the tool's up to its exec. Both end by returning: the clone
// wrapper then ends the process without _exit, which sanitizers intercept (flushing the
// host's stdio buffers into the tool's pipe, checking a stack they do not know).
int helperMain(void* arg) {
    const HelperPlan& plan = *static_cast<const HelperPlan*>(arg);
    // Only this copy's disposition changes, so that the tool's status stays for waitpid.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &byDefault, nullptr);
    const pid_t helper = getpid();

    StatusRecord record{0, 0};
    int execError[2];  // the tool writes why its exec failed; end of file: it exec'd
    if (pipe2(execError, O_CLOEXEC) != 0) {
        record.value = errno;
    } else {
        // _Fork runs no fork handlers, which might take locks that other threads held.
        const pid_t tool = _Fork();
        if (tool == 0) {
            const int error = execTool(plan, helper);
            (void)!write(execError[1], &error, sizeof error);
            return 127;  // the tool's exit status
        }
        if (tool < 0) record.value = errno;
        close(execError[1]);
        if (tool > 0) record = waitForTool(tool, execError[0]);
        close(execError[0]);
    }
    (void)!write(plan.statusFd, &record, sizeof record);
    return 0;
}

// Starts the helper; `endFd` becomes the read end of its status pipe.
int spawnViaHelper(const Launch& launch, pid_t& pid, Fd& endFd) {
    Pipe status;
    if (!status.open()) return errno;
    std::unique_ptr<char[]> stack(new (std::nothrow) char[HELPER_STACK]);
    if (!stack) return ENOMEM;
    HelperPlan plan{launch, environ, toolDefaults(), status.write.get()};

    // The helper starts with every signal blocked, so that no handler of the host runs in
    // it; the tool unblocks them after setting handlers back to their default.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = clone(helperMain, stack.get() + HELPER_STACK, 0, &plan);
    // User-mode QEMU takes only SIGCHLD as a copy's exit signal. The status comes through
    // the pipe before the helper ends, so the host may then reap it.
    if (pid < 0 && errno == EINVAL) {
        pid = clone(helperMain, stack.get() + HELPER_STACK, SIGCHLD, &plan);
    }
    const int error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error == 0) endFd.adopt(status.read);
    return error;
}

// ---- The caller ---------------------------------------------------------------------------

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Keeps at most MAX_OUTPUT bytes; the rest is read and dropped so the tool never blocks.
void keep(std::string& output, const char* data, ssize_t size) {
    const std::size_t room = MAX_OUTPUT - std::min(MAX_OUTPUT, output.size());
    output.append(data, std::min(room, static_cast<std::size_t>(size)));
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// The child's wait status once it has ended; empty while it runs (WNOHANG).
std::optional<int> waitFor(pid_t pid, int options) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (got != pid) return std::nullopt;
    return status;
}

// True when the process's SIGCHLD is at its default: only then may the kernel be relied on
// to keep the tool's status for this code. The disposition is only read.
bool sigchldAtDefault() {
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0) return false;
    return action.sa_handler == SIG_DFL && (action.sa_flags & SA_NOCLDWAIT) == 0;
}

}  // namespace

bool ToolRun::succeeded() const {
    return outcome == Outcome::Ended && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

ToolRun runTool(const std::vector<std::string>& argv, Capture capture, int timeoutMs) {
    ToolRun run;
    run.command = joined(argv);
    if (argv.empty()) {
        run.error = EINVAL;
        return run;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Program program = findProgram(argv[0]);
    if (program.error != 0) {
        run.error = program.error;
        return run;
    }
    Pipe output;
    if (capture != Capture::Nothing && !output.open()) {
        run.error = errno;
        return run;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> argPointers;
    for (std::string& arg : args) argPointers.push_back(arg.data());
    argPointers.push_back(nullptr);
    const Launch launch{program.path.c_str(), argPointers.data(), output.write.get(),
                        capture == Capture::OutputAndErrors ? output.write.get() : -1};

    // The end polls readable on endFd: the tool's pidfd, or the helper's status pipe.
    const bool viaHelper = !sigchldAtDefault();
    pid_t pid = -1;  // the tool, or the helper
    Fd endFd;
    const int error = viaHelper ? spawnViaHelper(launch, pid, endFd) : spawn(launch, pid);
    output.write.reset();
    if (error != 0) {
        run.error = error;
        return run;
    }
    if (!viaHelper) endFd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    bool reading = output.read.get() >= 0;
    std::optional<int> waitStatus;  // the tool's, once it has ended
    bool helperSilent = false;      // the helper ended without the tool's status
    StatusRecord record{0, 0};
    std::size_t recordBytes = 0;
    char buffer[4096];
    while (!waitStatus && !helperSilent) {
        const int waitMs = remainingMs(deadline);
        if (waitMs == 0) break;
        pollfd fds[2];
        nfds_t count = 0;
        if (endFd.get() >= 0) fds[count++] = {endFd.get(), POLLIN, 0};
        const nfds_t outputIndex = count;
        if (reading) fds[count++] = {output.read.get(), POLLIN, 0};
        const int timeout = endFd.get() < 0 ? std::min(waitMs, POLL_STEP_MS) : waitMs;
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (reading && (fds[outputIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
            if (got > 0) {
                keep(run.output, buffer, got);
            } else if (got == 0 || errno != EINTR) {
                reading = false;
            }
        }
        const bool endReady = endFd.get() < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
        if (!endReady) continue;
        if (!viaHelper) {
            waitStatus = waitFor(pid, WNOHANG);
            continue;
        }
        const ssize_t got = ::read(endFd.get(), reinterpret_cast<char*>(&record) + recordBytes,
                                   sizeof record - recordBytes);
        if (got > 0) recordBytes += static_cast<std::size_t>(got);
        if (recordBytes == sizeof record) {
            if (record.started) {
                waitStatus = record.value;
            } else {
                run.error = record.value;
                helperSilent = true;
            }
        } else if (got == 0) {
            run.error = ECHILD;
            helperSilent = true;
        }
    }
    if (!waitStatus && !helperSilent) {
        // Not yet reaped, so the pid is still this child's. Killing the helper kills the
        // tool through its parent-death signal.
        ::kill(pid, SIGKILL);
        waitFor(pid, __WALL);
        run.outcome = ToolRun::Outcome::TimedOut;
        run.waitStatus = W_EXITCODE(0, SIGKILL);
        return run;
    }
    if (viaHelper) waitFor(pid, __WALL);
    // The tool is gone: what it printed is in the pipe already. A process it left behind
    // may hold the pipe open, so only what is there now is read.
    if (reading) {
        pollfd drain{output.read.get(), POLLIN, 0};
        while (::poll(&drain, 1, 0) > 0 && (drain.revents & POLLIN)) {
            const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            keep(run.output, buffer, got);
        }
    }
    if (!waitStatus) return run;
    run.outcome = ToolRun::Outcome::Ended;
    run.waitStatus = *waitStatus;
    return run;
}

}  // namespace gpio
