// SPDX-License-Identifier: MIT
// Starting a GPIO tool without a shell, reading what it prints and taking its status.
//
// The program is looked up on PATH here, as execvp would. Every tool is started by a helper
// that the host cannot disturb: a clone3 child on a stack of its own, sharing the caller's
// memory (CLONE_VM: nothing of the host is copied, however large it is), with a pidfd and
// exit signal 0. Such a child never signals the host, the kernel never reaps it by itself
// (whatever the host does with SIGCHLD), and waitpid(-1) without __WALL does not see it. The
// helper never execs, so it stays that way. It starts the tool as a child of its own (clone3
// with CLONE_VM | CLONE_VFORK), waits for it, kills the tool's process group at the deadline,
// and writes what happened into a pipe that the caller reads beside the tool's output. The
// tool is the helper's child: the host's reaping cannot take its status, and its pid stays
// the tool's until the helper, the one who kills it, has reaped it. Each tool leads a
// process group of its own, so that a Ctrl-C to the host's group does not reach it, and the
// deadline kills the whole group: a tool behind a wrapper script leaves nothing running.
//
// The helper runs beside the host's threads in the host's memory, with the caller's thread
// pointer: it and the tool up to its exec make raw system calls only (no errno, no lock, no
// allocation, nothing a sanitizer intercepts), with every signal blocked. Its descriptor
// table is a copy of its own, cut down at its first step to the status pipe and the tool's
// output (see helperMain). No descriptor of the host but the standard three reaches the tool.
//
// Where clone3 is refused (seccomp filters, user-mode emulators), the tool is an ordinary
// child started by posix_spawn, its pidfd from pidfd_open, or, without it, its end looked
// for every few ms. Which start is used is settled once, by a helper that starts nothing.
#include "gpio/tool_run.h"

#include "gpio/gpio.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

using Clock = WaitClock;

constexpr int POLL_STEP_MS = 5;                          // the end looked for without a pidfd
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

// ---- Raw system calls, for the helper and the tool up to its exec ---------------------------

#ifdef DIDO_HAVE_CLONE3_CALL
// Returns the result or -errno, and touches nothing but the registers.
#if defined(__x86_64__)
[[gnu::always_inline]] inline long rawCall(long number, long a = 0, long b = 0, long c = 0,
                                           long d = 0, long e = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long rawCall(long number, long a = 0, long b = 0, long c = 0,
                                           long d = 0, long e = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#endif

template <typename T>
[[gnu::always_inline]] inline long arg(T* pointer) {
    return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer));
}
#endif

// ---- The tool, up to its exec ---------------------------------------------------------------

// The kernel's struct sigaction, the same on x86-64 and arm64.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};
constexpr long KERNEL_SIGSET_SIZE = sizeof(std::uint64_t);

// Everything the tool needs, prepared by the caller. A null path: the tool's process ends at
// once (the probe of which start works).
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int outputFd;                // becomes standard output; -1 keeps the process's own
    int errorFd;                 // becomes standard error; -1 keeps the process's own
    volatile int execError = 0;  // why the tool did not exec, read once its start returned
};

#ifdef DIDO_HAVE_CLONE3_CALL
// Makes `from` the descriptor `to`, open across the exec; 0 or -errno.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread,
  gnu::no_sanitize_undefined]] long
childRedirect(int from, int to) {
    if (from == to) return rawCall(SYS_fcntl, to, F_SETFD, 0);
    const long result = rawCall(SYS_dup3, from, to, 0);
    return result < 0 ? result : 0;
}

// The tool's process before the exec, started by the helper with CLONE_VFORK: the helper
// waits meanwhile, and reads execError after. Every signal is blocked (the helper's mask): no
// handler of the host runs in here, and none is left to run between unblocking and exec.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] int
childMain(void* data) {
    ChildPlan& plan = *static_cast<ChildPlan*>(data);
    if (plan.path == nullptr) return 0;
    // The host's handlers go back to their default, and so do SIGCHLD and SIGPIPE: a host
    // ignores them for its own children and sockets, not for the tool's. The other signals
    // it ignores stay ignored, as across any exec. SIGTTOU is ignored: the tool is in a
    // group of its own, which a terminal with tostop would otherwise stop at its first
    // message.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction action{};
        if (rawCall(SYS_rt_sigaction, sig, 0, arg(&action), KERNEL_SIGSET_SIZE) != 0) continue;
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
        rawCall(SYS_rt_sigaction, sig, arg(&action), 0, KERNEL_SIGSET_SIZE);
    }
    long result = rawCall(SYS_setpgid, 0, 0);
    if (result == 0 && plan.outputFd >= 0) result = childRedirect(plan.outputFd, STDOUT_FILENO);
    if (result == 0 && plan.errorFd >= 0) result = childRedirect(plan.errorFd, STDERR_FILENO);
    if (result == 0) {
        // Kernels before 5.9 have no close_range: there the close-on-exec ones still go.
        rawCall(SYS_close_range, 3, ~0u, 0);
        const std::uint64_t none = 0;
        rawCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, KERNEL_SIGSET_SIZE);
        result = rawCall(SYS_execve, arg(plan.path), arg(plan.argv), arg(plan.envp));
    }
    plan.execError = static_cast<int>(-result);
    return 127;  // the exit status of a tool that did not exec
}
#endif

// ---- The helper -----------------------------------------------------------------------------

// What the helper writes into the status pipe: first STARTED with the tool's pid or
// NOT_STARTED with the errno, then ENDED or KILLED (at the deadline) with the wait status.
enum Kind : int { STARTED = 1, NOT_STARTED, ENDED, KILLED };
struct Report {
    int kind;
    int value;
};

constexpr std::size_t HELPER_STACK = 16 * 1024;  // a few frames of raw calls
constexpr std::size_t TOOL_STACK = 16 * 1024;    // the sigaction loop and the exec

struct HelperPlan {
    ChildPlan tool;
    int statusFd;     // the helper's end of the status pipe
    timespec limit;   // the tool's time from its start
    char* toolStack;  // the top of the tool's stack
};

// The plan and both stacks, kept by the caller until the helper is reaped.
struct Launch {
    HelperPlan plan;
    alignas(16) char helperStack[HELPER_STACK];
    alignas(16) char toolStack[TOOL_STACK];
};

#ifdef DIDO_HAVE_CLONE3_CALL
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread,
  gnu::no_sanitize_undefined]] void
helperSend(int fd, int kind, int value) {
    const Report report{kind, value};
    rawCall(SYS_write, fd, arg(&report), sizeof report);  // 8 bytes into a pipe: whole or not
}

// The descriptors of the host are closed here, all but the status pipe and the tool's output:
// this table is the helper's own copy (no CLONE_FILES), so that a descriptor that the host
// closes reaches its peer as soon as this first step is done, and nothing the helper or the
// tool's start does (the tool's pidfd, the kill of a helper that holds it) touches the
// host's table. A shared table would instead keep each host descriptor in the tool's copy,
// taken at its start, and leave the tool's pidfd in the host's table if the helper is killed.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread,
  gnu::no_sanitize_undefined]] void
helperKeepOnly(int first, int second) {
    if (first > second) {
        const int other = first;
        first = second;
        second = other;
    }
    // A plain array: at -O0 an initializer_list would call out to instrumented code.
    const int kept[2] = {first, second};
    unsigned from = 3;
    for (const int keep : kept) {
        if (keep < static_cast<int>(from)) continue;
        const unsigned mine = static_cast<unsigned>(keep);
        if (mine > from) rawCall(SYS_close_range, from, mine - 1, 0);
        from = mine + 1;
    }
    rawCall(SYS_close_range, from, ~0u, 0);
}

// The helper's whole life. It ends by returning: the clone wrapper then ends the process.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] int
helperMain(void* data) {
    HelperPlan& plan = *static_cast<HelperPlan*>(data);
    // Only this copy's disposition changes (no CLONE_SIGHAND), so that the tool's status
    // stays for wait4 in a host that ignores SIGCHLD.
    KernelSigaction byDefault{};
    byDefault.handler = reinterpret_cast<void*>(SIG_DFL);
    rawCall(SYS_rt_sigaction, SIGCHLD, arg(&byDefault), 0, KERNEL_SIGSET_SIZE);
    helperKeepOnly(plan.statusFd, plan.tool.outputFd);  // errorFd is outputFd or -1

    int toolPidfd = -1;
    clone_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD;
    args.pidfd = static_cast<std::uint64_t>(arg(&toolPidfd));
    args.exit_signal = SIGCHLD;
    args.stack = static_cast<std::uint64_t>(arg(plan.toolStack - TOOL_STACK));
    args.stack_size = TOOL_STACK;
    const long pid = dido_clone3_call(&args, CLONE_ARGS_SIZE_VER0, childMain, &plan.tool);
    if (plan.tool.outputFd >= 0) rawCall(SYS_close, plan.tool.outputFd);
    if (pid < 0) {
        helperSend(plan.statusFd, NOT_STARTED, static_cast<int>(-pid));
        return 0;
    }
    int status = 0;
    if (plan.tool.execError != 0) {
        rawCall(SYS_wait4, pid, arg(&status), 0, 0);
        helperSend(plan.statusFd, NOT_STARTED, plan.tool.execError);
        return 0;
    }
    helperSend(plan.statusFd, STARTED, static_cast<int>(pid));
    // Not gpio::waitFor: it is the C library's ppoll, which sets errno, the thread's of the
    // host, and is intercepted by sanitizers.
    pollfd end{toolPidfd, POLLIN, 0};
    int kind = ENDED;
    if (rawCall(SYS_ppoll, arg(&end), 1, arg(&plan.limit), 0, KERNEL_SIGSET_SIZE) == 0) {
        // Not reaped yet, so the group's number and the pid are still the tool's.
        rawCall(SYS_kill, -pid, SIGKILL);
        rawCall(SYS_kill, pid, SIGKILL);
        kind = KILLED;
    }
    long got;
    while ((got = rawCall(SYS_wait4, pid, arg(&status), 0, 0)) == -EINTR) {
    }
    helperSend(plan.statusFd, got == pid ? kind : NOT_STARTED, got == pid ? status : ECHILD);
    return 0;
}
#endif

class Helper {
public:
    // Starts the helper for `tool`, to give it `timeoutMs`; 0 or the errno of the failure.
    int start(const ChildPlan& tool, int timeoutMs) {
#ifdef DIDO_HAVE_CLONE3_CALL
        Pipe status;
        if (!status.open()) return errno;
        launch_.reset(new (std::nothrow) Launch{});
        if (!launch_) return ENOMEM;
        HelperPlan& plan = launch_->plan;
        plan.tool.path = tool.path;
        plan.tool.argv = tool.argv;
        plan.tool.envp = tool.envp;
        plan.tool.outputFd = tool.outputFd;
        plan.tool.errorFd = tool.errorFd;
        plan.statusFd = status.write.get();
        plan.limit = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1'000'000};
        plan.toolStack = launch_->toolStack + TOOL_STACK;

        int pidfd = -1;
        clone_args args{};
        args.flags = CLONE_VM | CLONE_PIDFD;
        args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
        args.exit_signal = 0;
        args.stack = reinterpret_cast<std::uintptr_t>(launch_->helperStack);
        args.stack_size = HELPER_STACK;
        // The helper starts with every signal blocked and keeps them so: no handler of the
        // host runs in it, and the tool unblocks them after setting handlers back.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        const long pid = dido_clone3_call(&args, CLONE_ARGS_SIZE_VER0, helperMain, &plan);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0) {
            launch_.reset();
            return static_cast<int>(-pid);
        }
        pidfd_.reset(pidfd);
        status_.reset(status.read.release());
        return 0;
#else
        (void)tool;
        (void)timeoutMs;
        return ENOSYS;
#endif
    }

    ~Helper() {
        if (!launch_) return;
        // A helper that did not answer in time, long after its own deadline: the tool's
        // group, whose leader the helper has most likely not reaped, then the helper.
        if (!ended_) {
            if (toolPid_ > 0) ::kill(-toolPid_, SIGKILL);
            syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
        }
        siginfo_t info{};
        while (waitid(ID_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | __WALL) < 0 &&
               errno == EINTR) {
        }
    }

    int statusFd() const {
        return status_.get();
    }

    // Reads what the helper wrote; false once it has closed the pipe (ended).
    bool read(std::optional<Report>& final) {
        ssize_t got;
        while ((got = ::read(status_.get(), reinterpret_cast<char*>(&partial_) + bytes_,
                             sizeof partial_ - bytes_)) < 0 &&
               errno == EINTR) {
        }
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        bytes_ += static_cast<std::size_t>(got);
        if (bytes_ < sizeof partial_) return true;
        bytes_ = 0;
        if (partial_.kind == STARTED) {
            toolPid_ = partial_.value;
        } else {
            final = partial_;
            ended_ = true;  // the helper's last word: it returns at once
        }
        return true;
    }

private:
    std::unique_ptr<Launch> launch_;
    Fd pidfd_;
    Fd status_;
    Report partial_{};
    std::size_t bytes_ = 0;
    pid_t toolPid_ = -1;
    bool ended_ = false;
};

// ---- The fallback: an ordinary child --------------------------------------------------------

// For emulators and systems that refuse clone3: posix_spawn, whose child makes only the calls
// of the C library's own (a copy of a process whose other threads run on stays clear of the
// emulator's locks), in a process group of its own. The descriptors that are not
// close-on-exec stay open in the tool here, and a host that reaps every child may take the
// tool's status: Linux 6.15 and later keep it for the pidfd all the same.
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

struct Child {
    pid_t pid = -1;
    Fd pidfd;  // -1 without pidfd_open
};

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
// and its status was not this code's to take (a host that reaps every child took it).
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
// is not its own.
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
constexpr std::chrono::microseconds KEPT_STATUS_STEP{100};  // at most about 0.1 s in all
std::optional<int> keptStatus(int pidfd) {
    if (pidfd < 0) return std::nullopt;
    // The pidfd polls readable as the child exits, a moment before a reaping kernel has
    // kept the status: until then the child is still known, without it.
    for (int attempt = 0; attempt < KEPT_STATUS_ATTEMPTS; ++attempt) {
        PidfdInfo info{};
        info.mask = PIDFD_INFO_EXIT_FLAG;
        if (ioctl(pidfd, PIDFD_GET_INFO_REQUEST, &info) != 0) return std::nullopt;
        if (info.mask & PIDFD_INFO_EXIT_FLAG) return info.exitCode;
        const Clock::time_point step = Clock::now() + KEPT_STATUS_STEP;
        waitFor({}, {&step, 1});
    }
    return std::nullopt;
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

// Reads what the tool printed, if `ready`; false once the pipe is done.
bool readOutput(int fd, short ready, std::string& output) {
    if ((ready & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) keep(output, buffer, got);
    return got > 0 || (got < 0 && errno == EINTR);
}

// Once the tool is gone, what it printed is in the pipe already. A process it left behind
// may hold the pipe open, so only what is there now is read.
void drainOutput(int fd, std::string& output) {
    const Clock::time_point past = Clock::time_point::min();  // a look, no wait
    char buffer[4096];
    for (;;) {
        pollfd drain{fd, POLLIN, 0};
        if (waitFor({&drain, 1}, {&past, 1}).ready == 0 || (drain.revents & POLLIN) == 0) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        keep(output, buffer, got);
    }
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// A start that the system refuses as such, not for want of resources.
bool refused(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL;
}

// How tools are started here: settled once, by a helper whose tool ends at once. Only a
// clone3 that is refused, the helper's or the tool's, makes them ordinary children.
enum class Start { Helper, Child };
constexpr int PROBE_MS = 10000;  // a loaded machine's worst for a process that ends at once

Start chosenStart() {
    static const Start start = [] {
        ChildPlan nothing{nullptr, nullptr, nullptr, -1, -1};
        Helper helper;
        if (const int error = helper.start(nothing, PROBE_MS); error != 0) {
            return refused(error) ? Start::Child : Start::Helper;
        }
        std::optional<Report> final;
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(PROBE_MS);
        while (!final) {
            pollfd status{helper.statusFd(), POLLIN, 0};
            const WaitResult result = waitFor({&status, 1}, {&limit, 1});
            if (result.timedOut() || result.error != 0 || !helper.read(final)) break;
        }
        const bool toolRefused = final && final->kind == NOT_STARTED && refused(final->value);
        return toolRefused ? Start::Child : Start::Helper;
    }();
    return start;
}

// The tool through the helper. The helper keeps the deadline and kills at it; the caller's
// own limit, a while later, is for a helper that no longer answers.
constexpr int HELPER_GRACE_MS = 5000;
void runThroughHelper(ToolRun& run, const ChildPlan& plan, Pipe& output,
                      Clock::time_point deadline) {
    Helper helper;
    const int error = helper.start(plan, remainingMs(deadline));
    output.write.reset();
    if (error != 0) {
        run.error = error;
        return;
    }
    const Clock::time_point limit = deadline + std::chrono::milliseconds(HELPER_GRACE_MS);
    bool reading = output.read.get() >= 0;
    std::optional<Report> final;
    bool talking = true;
    while (!final && talking) {
        pollfd fds[2] = {{helper.statusFd(), POLLIN, 0}, {output.read.get(), POLLIN, 0}};
        const WaitResult result = waitFor({fds, reading ? 2u : 1u}, {&limit, 1});
        if (result.timedOut() || result.error != 0) break;
        if (reading) reading = readOutput(output.read.get(), fds[1].revents, run.output);
        if (fds[0].revents != 0) talking = helper.read(final);
    }
    if (!final || final->kind == NOT_STARTED) {
        run.error = final ? final->value : ECHILD;
        return;  // the helper, and a tool it left, are killed as it goes
    }
    if (reading) drainOutput(output.read.get(), run.output);
    run.outcome = final->kind == KILLED ? ToolRun::Outcome::TimedOut : ToolRun::Outcome::Ended;
    run.waitStatus = final->value;
}

// The tool as an ordinary child, where the helper cannot be had.
void runAsChild(ToolRun& run, const ChildPlan& plan, Pipe& output, Clock::time_point deadline) {
    Child child;
    const int error = spawnChild(plan, child.pid);
    output.write.reset();
    if (error != 0) {
        run.error = error;
        return;
    }
    child.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
    bool reading = output.read.get() >= 0;
    End end;
    while (!end.ended) {
        if (remainingMs(deadline) == 0) break;
        // Without a pidfd the wait is a short step, after which the end is looked for.
        const Clock::time_point step =
            child.pidfd.get() >= 0
                ? deadline
                : std::min(deadline, Clock::now() + std::chrono::milliseconds(POLL_STEP_MS));
        // A pipe at its end stays readable: it is left out, as poll leaves out -1.
        pollfd fds[2] = {{reading ? output.read.get() : -1, POLLIN, 0},
                         {child.pidfd.get(), POLLIN, 0}};
        waitFor({fds, 2}, {&step, 1});
        if (reading) reading = readOutput(output.read.get(), fds[0].revents, run.output);
        if (child.pidfd.get() >= 0 && fds[1].revents == 0) continue;
        end = reap(child, WNOHANG);
        // Reaped by the host: the pidfd may still know the status.
        if (end.ended && !end.status) end.status = keptStatus(child.pidfd.get());
    }
    if (!end.ended) {
        killGroup(child);
        reap(child, 0);
        run.outcome = ToolRun::Outcome::TimedOut;
        run.waitStatus = W_EXITCODE(0, SIGKILL);
        return;
    }
    if (reading) drainOutput(output.read.get(), run.output);
    if (!end.status) {
        run.error = ECHILD;
        return;
    }
    run.outcome = ToolRun::Outcome::Ended;
    run.waitStatus = *end.status;
}

}  // namespace

bool ToolRun::succeeded() const {
    return outcome == Outcome::Ended && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string toolStartDescription() {
    return chosenStart() == Start::Helper
               ? "tools start from a clone3 helper, out of reach of the host's waitpid"
               : "tools start as ordinary children by posix_spawn";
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
    const ChildPlan plan{program.path.c_str(), argPointers.data(), environ, output.write.get(),
                         capture == Capture::OutputAndErrors ? output.write.get() : -1};
    if (chosenStart() == Start::Helper) {
        runThroughHelper(run, plan, output, deadline);
    } else {
        runAsChild(run, plan, output, deadline);
    }
    return run;
}

}  // namespace gpio
