// SPDX-License-Identifier: MIT
// Starting a GPIO tool without a shell, reading what it prints and taking its status.
//
// The program is looked up on PATH here, as execvp would. The tool is started as a child
// that shares the caller's memory until its exec (CLONE_VM | CLONE_VFORK: nothing of the
// host is copied, however large it is), with its pidfd from the start (CLONE_PIDFD) and no
// exit signal before its exec. The end is waited for by polling the pidfd beside the output
// pipe, the status taken with waitid on the pidfd, and the kill at a deadline sent through
// it. Each tool leads a process group of its own, so that a Ctrl-C to the host's group does
// not reach it, and the deadline kills the whole group: a tool behind a wrapper script leaves
// nothing running. No descriptor of the host but the standard three reaches the tool.
//
// The kernel gives every process that execs the exit signal SIGCHLD, so a host that ignores
// SIGCHLD has the tool reaped at once, and one that reaps every child (waitpid(-1)) may take
// its status first. The pidfd still tells the end at once, and Linux 6.15 and later keep the
// status for it (PIDFD_GET_INFO); elsewhere a host whose SIGCHLD is not at its default gets
// the copy helper below.
//
// The child runs on a stack of its own with the caller's memory and thread pointer: up to
// its exec it makes raw system calls only (nothing a sanitizer intercepts), with every
// signal blocked until the host's handlers are set back to their default. An exec that fails
// is reported through a close-on-exec pipe, which also works where the start is a copy of
// the process (emulators).
//
// Not every system takes that start. clone3 is tried first; where it is refused (kernels
// before 5.3, seccomp filters that answer ENOSYS or EPERM, user-mode emulators) the older
// clone takes the same flags; where that is refused too (user-mode QEMU takes only SIGCHLD
// as a child's exit signal), the tool is an ordinary child started by posix_spawn and its
// pidfd comes from pidfd_open, or, without it, its end is looked for every few ms. The first
// that works is kept.
#include "gpio/tool_run.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

// clone3 with a stack of its own returns in the child on that stack, so the call and the
// child's first steps are a few instructions of assembly: run fn(arg), then end the child
// with its result. Returns the child's pid, or -errno.
extern "C" long dido_clone3_call(void* args, unsigned long size, int (*fn)(void*), void* arg);
#if defined(__x86_64__)
asm(R"(
    .text
    .globl dido_clone3_call
    .hidden dido_clone3_call
    .type dido_clone3_call, @function
dido_clone3_call:
    mov %rdx, %r8
    mov %rcx, %r9
    mov $435, %eax
    syscall
    test %rax, %rax
    jnz 1f
    xor %ebp, %ebp
    mov %r9, %rdi
    call *%r8
    mov %eax, %edi
    mov $60, %eax
    syscall
    hlt
1:  ret
    .size dido_clone3_call, .-dido_clone3_call
)");
#define DIDO_HAVE_CLONE3_CALL 1
#elif defined(__aarch64__)
asm(R"(
    .text
    .globl dido_clone3_call
    .hidden dido_clone3_call
    .type dido_clone3_call, %function
dido_clone3_call:
    mov x10, x2
    mov x11, x3
    mov x8, #435
    svc #0
    cbnz x0, 1f
    mov x29, #0
    mov x30, #0
    mov x0, x11
    blr x10
    mov x8, #93
    svc #0
    brk #0
1:  ret
    .size dido_clone3_call, .-dido_clone3_call
)");
#define DIDO_HAVE_CLONE3_CALL 1
#endif

namespace gpio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_STEP_MS = 5;                          // the end looked for without a pidfd
constexpr std::size_t CHILD_STACK = 32 * 1024;           // the child's, up to its exec
constexpr idtype_t ID_PIDFD = static_cast<idtype_t>(3);  // P_PIDFD, newer than the headers
constexpr unsigned SIGNAL_PROCESS_GROUP = 4;             // PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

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
// past missing files and remembers a refused one. Done before the start, which then runs
// one execve and does no search in the child.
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

// ---- The child, up to its exec: raw system calls only ---------------------------------------

// The kernel's struct sigaction, the same on x86-64 and arm64.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};
constexpr long KERNEL_SIGSET_SIZE = sizeof(std::uint64_t);

// Everything the child needs, prepared by the caller. A null path: the child ends at once
// (the probe of which start works).
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int outputFd;  // becomes standard output; -1 keeps the process's own
    int errorFd;   // becomes standard error; -1 keeps the process's own
    int reportFd;  // close-on-exec; takes the errno of a failed step
};

// Makes `from` the descriptor `to`, open across the exec.
[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] bool
childRedirect(int from, int to) {
    if (from == to) return syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
    return syscall(SYS_dup3, from, to, 0) == to;
}

[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] int childFail(
    const ChildPlan& plan, int error) {
    syscall(SYS_write, plan.reportFd, &error, sizeof error);
    return 127;  // the child's exit status
}

// The child's whole life before the exec. Every signal is blocked (the caller's mask): no
// handler of the host runs in here, and none is left to run between unblocking and exec.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] int
childMain(void* arg) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
    if (plan.path == nullptr) return 0;
    // The host's handlers go back to their default, and so do SIGCHLD and SIGPIPE: a host
    // ignores them for its own children and sockets, not for the tool's. The other signals
    // it ignores stay ignored, as across any exec. SIGTTOU is ignored: the tool is in a
    // group of its own, which a terminal with tostop would otherwise stop at its first
    // message.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction action{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &action, KERNEL_SIGSET_SIZE) != 0) continue;
        const bool handled = action.handler != reinterpret_cast<void*>(SIG_DFL) &&
                             action.handler != reinterpret_cast<void*>(SIG_IGN);
        if (sig == SIGTTOU) {
            action = {};
            action.handler = reinterpret_cast<void*>(SIG_IGN);
        } else if (handled || sig == SIGCHLD || sig == SIGPIPE) {
            action = {};
            action.handler = reinterpret_cast<void*>(SIG_DFL);
        } else {
            continue;
        }
        syscall(SYS_rt_sigaction, sig, &action, nullptr, KERNEL_SIGSET_SIZE);
    }
    if (syscall(SYS_setpgid, 0, 0) != 0) return childFail(plan, errno);
    if (plan.outputFd >= 0 && !childRedirect(plan.outputFd, STDOUT_FILENO)) {
        return childFail(plan, errno);
    }
    if (plan.errorFd >= 0 && !childRedirect(plan.errorFd, STDERR_FILENO)) {
        return childFail(plan, errno);
    }
    // No descriptor of the host but the standard three reaches the tool, close-on-exec or
    // not. Kernels before 5.9 have no close_range: those without close-on-exec stay.
    const unsigned report = static_cast<unsigned>(plan.reportFd);
    if (report > 3) syscall(SYS_close_range, 3u, report - 1, 0u);
    syscall(SYS_close_range, report + 1 > 3 ? report + 1 : 3u, ~0u, 0u);
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, KERNEL_SIGSET_SIZE);
    syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    return childFail(plan, errno);
}

// ---- Starting the child -------------------------------------------------------------------

// How tools are started here, in the order tried.
enum class Start {
    Clone3,  // clone3: shared memory, a pidfd, no exit signal
    Clone,   // clone: the same, for systems that refuse clone3
    Child,   // an ordinary child by posix_spawn, then pidfd_open (user-mode emulators)
};
constexpr int START_UNKNOWN = -1;
std::atomic<int> chosenStart{START_UNKNOWN};

// A start that the system refuses as such, not for want of resources.
bool refused(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL;
}

struct Child {
    pid_t pid = -1;
    Fd pidfd;  // -1 only for Start::Child without pidfd_open
};

// An ordinary child, for emulators: posix_spawn, whose child makes only the calls of the C
// library's own (a copy of a process whose other threads run on stays clear of the
// emulator's locks), in a process group of its own. The descriptors that are not
// close-on-exec stay open in the tool here.
int spawnChild(const ChildPlan& plan, pid_t& pid) {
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
    if (plan.outputFd >= 0) {
        error = posix_spawn_file_actions_adddup2(&actions, plan.outputFd, STDOUT_FILENO);
    }
    if (error == 0 && plan.errorFd >= 0) {
        error = posix_spawn_file_actions_adddup2(&actions, plan.errorFd, STDERR_FILENO);
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    if (error == 0) {
        error = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0)
        error = posix_spawn(&pid, plan.path, &actions, &attributes, plan.argv, plan.envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// One start of `plan` the way `start` says; returns 0 or the errno of the failure.
int startAs(Start start, ChildPlan& plan, char* stackTop, Child& child) {
    int pidfd = -1;
    long pid = -1;
    switch (start) {
        case Start::Clone3: {
#ifdef DIDO_HAVE_CLONE3_CALL
            clone_args args{};
            args.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD;
            args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
            args.exit_signal = 0;
            args.stack = reinterpret_cast<std::uintptr_t>(stackTop - CHILD_STACK);
            args.stack_size = CHILD_STACK;
            pid = dido_clone3_call(&args, CLONE_ARGS_SIZE_VER0, childMain, &plan);
            if (pid < 0) return static_cast<int>(-pid);
            break;
#else
            return ENOSYS;
#endif
        }
        case Start::Clone:
            pid = clone(childMain, stackTop, CLONE_VM | CLONE_VFORK | CLONE_PIDFD, &plan, &pidfd);
            if (pid < 0) return errno;
            break;
        case Start::Child: {
            if (plan.path == nullptr) return 0;  // nothing to learn: this start always works
            pid_t spawned = -1;
            if (const int error = spawnChild(plan, spawned); error != 0) return error;
            pid = spawned;
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, spawned, 0));
            break;
        }
    }
    child.pid = static_cast<pid_t>(pid);
    child.pidfd.reset(pidfd);
    return 0;
}

// Starts `plan` as a child, with the start kept from earlier calls or the first that the
// system takes. Returns 0 or the errno of the failure; a failed exec is told by the pipe.
int startChild(ChildPlan& plan, Child& child) {
    const std::size_t room = CHILD_STACK + 16;
    std::unique_ptr<char[]> stack(new (std::nothrow) char[room]);
    if (!stack) return ENOMEM;
    char* top = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(stack.get()) + room) &
                                        ~std::uintptr_t{15});

    // The child starts with every signal blocked, so that no handler of the host runs in it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int error = 0;
    const int known = chosenStart.load();
    if (known != START_UNKNOWN) {
        error = startAs(static_cast<Start>(known), plan, top, child);
    } else {
        for (Start start : {Start::Clone3, Start::Clone, Start::Child}) {
            error = startAs(start, plan, top, child);
            if (error == 0) chosenStart.store(static_cast<int>(start));
            if (!refused(error)) break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

// ---- The copy helper: for hosts that take a child's status where the kernel cannot tell it
//
// A host that ignores SIGCHLD has the kernel reap the tool at once, and one that reaps every
// child takes its status. Linux 6.15 and later keep the status for the tool's pidfd all the
// same; elsewhere (older kernels, emulators) the tool is started by a helper: a copy of the
// process (clone without CLONE_VM) with exit signal 0, which never execs and so keeps it,
// which the kernel never reaps by itself nor reports with a signal, and which waitpid(-1)
// without __WALL does not see. The helper sets SIGCHLD to its default in its own copy,
// forks the tool, waits for it and writes its wait status into a pipe. At the deadline the
// caller kills the helper; the tool, whose parent-death signal is SIGKILL, dies with it. The
// helper is a copy of a process with other threads, whose locks may be held: it and the tool
// before its exec make only async-signal-safe calls and allocate nothing.

constexpr std::size_t HELPER_STACK = 64 * 1024;

// What the helper reports on the status pipe.
struct StatusRecord {
    int started;  // 1: `value` is the tool's wait status; 0: `value` is why it did not start
    int value;
};

struct HelperPlan {
    ChildPlan tool;
    int statusFd;  // the helper's end of the status pipe
};

// The tool, up to its exec, in its child of the helper. Returns the errno of the failure.
int execTool(const ChildPlan& plan, pid_t helper) {
    // Dies with the helper, which the caller kills at the deadline; if the helper is gone
    // already, the death signal came too late.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != helper) return ESRCH;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) != 0) continue;
        const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        if (handled || sig == SIGCHLD || sig == SIGPIPE || sig == SIGTTOU) {
            action = {};
            action.sa_handler = sig == SIGTTOU ? SIG_IGN : SIG_DFL;
            sigaction(sig, &action, nullptr);
        }
    }
    if (setpgid(0, 0) != 0) return errno;
    if (plan.outputFd >= 0 && !childRedirect(plan.outputFd, STDOUT_FILENO)) return errno;
    if (plan.errorFd >= 0 && !childRedirect(plan.errorFd, STDERR_FILENO)) return errno;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.path, plan.argv, plan.envp);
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
            const int error = execTool(plan.tool, helper);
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

// Starts the helper; `statusFd` becomes the read end of its status pipe.
int spawnViaHelper(const ChildPlan& tool, pid_t& pid, Fd& statusFd) {
    Pipe status;
    if (!status.open()) return errno;
    std::unique_ptr<char[]> stack(new (std::nothrow) char[HELPER_STACK]);
    if (!stack) return ENOMEM;
    HelperPlan plan{tool, status.write.get()};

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
    if (error == 0) statusFd.reset(status.read.release());
    return error;
}

// ---- Waiting for the child ----------------------------------------------------------------

// A wait status as waitpid reports it, from what waitid tells.
int waitStatusOf(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return W_EXITCODE(info.si_status, 0);
        case CLD_DUMPED:
            return info.si_status | 0x80;
        default:
            return info.si_status;  // killed: the signal
    }
}

// What a look for the child's end found: nothing yet, its wait status, or that it ended
// and its status was not this code's to take (a host that reaps every child took an
// ordinary child).
struct End {
    bool ended = false;
    std::optional<int> status;
};
End reap(const Child& child, int options) {
    siginfo_t info{};
    int result;
    do {
        result = child.pidfd.get() >= 0 ? waitid(ID_PIDFD, static_cast<id_t>(child.pidfd.get()),
                                                 &info, WEXITED | __WALL | options)
                                        : waitid(P_PID, static_cast<id_t>(child.pid), &info,
                                                 WEXITED | __WALL | options);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return {true, std::nullopt};
    if (info.si_pid == 0) return {};
    return {true, waitStatusOf(info)};
}

// At the deadline: the child's whole process group, then the child alone in case its group
// is not its own. The child is not reaped yet, so neither its pid nor its group's number
// can belong to another process.
void killGroup(const Child& child) {
    const int pidfd = child.pidfd.get();
    if (pidfd >= 0 &&
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, SIGNAL_PROCESS_GROUP) == 0) {
        return;
    }
    ::kill(-child.pid, SIGKILL);  // kernels before 6.9
    if (pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
    } else {
        ::kill(child.pid, SIGKILL);
    }
}

// Waits until the child's pidfd or the output pipe polls readable, or the deadline passes.
// Without a pidfd the wait is a short step, after which the caller looks for the end.
struct Ready {
    bool ended = false;   // the pidfd says the child ended
    bool output = false;  // the pipe has data or was closed
};
Ready awaitChild(int pidfd, int outputFd, int waitMs) {
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    const nfds_t outputIndex = count;
    if (outputFd >= 0) fds[count++] = {outputFd, POLLIN, 0};
    const int timeout = pidfd < 0 ? std::min(waitMs, POLL_STEP_MS) : waitMs;
    Ready ready;
    if (::poll(fds, count, timeout) <= 0) return ready;
    constexpr short DONE = POLLIN | POLLHUP | POLLERR;
    ready.ended = pidfd >= 0 && (fds[0].revents & DONE);
    ready.output = outputFd >= 0 && (fds[outputIndex].revents & DONE);
    return ready;
}

// The wait status the kernel kept for the pidfd of a child that someone else reaped
// (Linux 6.15 and later).
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t ids[11];  // pid, tgid, ppid and the real, effective, saved and fs ids
    std::int32_t exitCode;
};
constexpr unsigned long PIDFD_GET_INFO_REQUEST = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t PIDFD_INFO_EXIT_FLAG = 1u << 3;
constexpr int KEPT_STATUS_ATTEMPTS = 1000;
constexpr useconds_t KEPT_STATUS_STEP_US = 100;  // at most about 0.1 s in all
std::optional<int> keptStatus(int pidfd) {
    if (pidfd < 0) return std::nullopt;
    // The pidfd polls readable as the child exits, a moment before a reaping kernel has
    // kept the status: until then the child is still known, without it.
    for (int attempt = 0; attempt < KEPT_STATUS_ATTEMPTS; ++attempt) {
        PidfdInfo info{};
        info.mask = PIDFD_INFO_EXIT_FLAG;
        if (ioctl(pidfd, PIDFD_GET_INFO_REQUEST, &info) != 0) return std::nullopt;
        if (info.mask & PIDFD_INFO_EXIT_FLAG) return info.exitCode;
        usleep(KEPT_STATUS_STEP_US);
    }
    return std::nullopt;
}

// True when the process's SIGCHLD is at its default: only then does the kernel keep the
// tool's status for this code, unless a host thread reaps every child. Only read.
bool sigchldAtDefault() {
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0) return false;
    return action.sa_handler == SIG_DFL && (action.sa_flags & SA_NOCLDWAIT) == 0;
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

// The errno a failed child reported, or 0 once it has exec'd. The children that report here
// are started with CLONE_VFORK, so the report is there already; it is not waited for, since
// a process the host forks meanwhile may hold the pipe open. posix_spawn reports by itself.
int startReport(int reportFd) {
    pollfd ready{reportFd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return 0;
    int error = 0;
    ssize_t got;
    while ((got = ::read(reportFd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

bool ToolRun::succeeded() const {
    return outcome == Outcome::Ended && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

namespace {

// Whether the kernel keeps a reaped child's status for its pidfd: asked once, of a child
// that ends at once. The same child settles which start works.
bool statusIsKept() {
    static const bool kept = [] {
        Pipe report;
        if (!report.open()) return false;
        ChildPlan plan{nullptr, nullptr, nullptr, -1, -1, report.write.get()};
        Child child;
        if (startChild(plan, child) != 0) return false;
        reap(child, 0);
        return keptStatus(child.pidfd.get()).has_value();
    }();
    return kept;
}

}  // namespace

std::string toolStartDescription() {
    const bool kept = statusIsKept();
    switch (chosenStart.load()) {
        case static_cast<int>(Start::Clone3):
            return kept ? "tools start through clone3 with a pidfd that keeps their status"
                        : "tools start through clone3 with a pidfd";
        case static_cast<int>(Start::Clone):
            return kept ? "tools start through clone with a pidfd that keeps their status"
                        : "tools start through clone with a pidfd";
        case static_cast<int>(Start::Child):
            return "tools start as ordinary children";
        default:
            return "tools cannot be started";
    }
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
    Pipe report;
    if ((capture != Capture::Nothing && !output.open()) || !report.open()) {
        run.error = errno;
        return run;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> argPointers;
    for (std::string& arg : args) argPointers.push_back(arg.data());
    argPointers.push_back(nullptr);
    ChildPlan plan{program.path.c_str(),
                   argPointers.data(),
                   environ,
                   output.write.get(),
                   capture == Capture::OutputAndErrors ? output.write.get() : -1,
                   report.write.get()};

    // The end polls readable on endFd: the tool's pidfd, or the helper's status pipe.
    const bool viaHelper = !sigchldAtDefault() && !statusIsKept();
    Child child;
    Fd statusFd;
    const int error =
        viaHelper ? spawnViaHelper(plan, child.pid, statusFd) : startChild(plan, child);
    output.write.reset();
    report.write.reset();
    if (error != 0) {
        run.error = error;
        return run;
    }
    if (!viaHelper) {
        if (const int failed = startReport(report.read.get()); failed != 0) {
            reap(child, 0);
            run.error = failed;
            return run;
        }
    }
    const int endFd = viaHelper ? statusFd.get() : child.pidfd.get();

    bool reading = output.read.get() >= 0;
    End end;
    StatusRecord record{0, 0};
    std::size_t recordBytes = 0;
    char buffer[4096];
    while (!end.ended) {
        const int waitMs = remainingMs(deadline);
        if (waitMs == 0) break;
        const Ready ready = awaitChild(endFd, reading ? output.read.get() : -1, waitMs);
        if (ready.output) {
            const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
            if (got > 0) {
                keep(run.output, buffer, got);
            } else if (got == 0 || errno != EINTR) {
                reading = false;
            }
        }
        if (endFd >= 0 && !ready.ended) continue;
        if (!viaHelper) {
            end = reap(child, WNOHANG);
            // Reaped by the kernel or the host: the pidfd may still know the status.
            if (end.ended && !end.status) end.status = keptStatus(child.pidfd.get());
            continue;
        }
        const ssize_t got = ::read(endFd, reinterpret_cast<char*>(&record) + recordBytes,
                                   sizeof record - recordBytes);
        if (got > 0) recordBytes += static_cast<std::size_t>(got);
        if (recordBytes == sizeof record) {
            end.ended = true;
            if (record.started) end.status = record.value;
            if (!record.started) run.error = record.value;
        } else if (got == 0) {
            end.ended = true;
        }
    }
    if (viaHelper) {
        // Killing the helper kills the tool through its parent-death signal.
        if (!end.ended) ::kill(child.pid, SIGKILL);
        reap(child, 0);
    } else if (!end.ended) {
        killGroup(child);
        reap(child, 0);
    }
    if (!end.ended) {
        run.outcome = ToolRun::Outcome::TimedOut;
        run.waitStatus = W_EXITCODE(0, SIGKILL);
        return run;
    }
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
    if (!end.status) {
        if (run.error == 0) run.error = ECHILD;
        return run;
    }
    run.outcome = ToolRun::Outcome::Ended;
    run.waitStatus = *end.status;
    return run;
}

}  // namespace gpio
