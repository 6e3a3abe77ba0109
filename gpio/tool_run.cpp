// Starting a GPIO tool without a shell, reading what it prints and taking its status.
//
// The tool is started the way posix_spawn does (clone with CLONE_VM | CLONE_VFORK, the PATH
// search of execvp), with CLONE_PIDFD for a descriptor that polls readable when it ends. An
// exec that fails reports its errno through a close-on-exec pipe.
//
// A host that sets SIGCHLD to SIG_IGN makes the kernel reap its children by itself, and a
// host that reaps every child from a SIGCHLD handler takes their statuses: neither may cost
// a write its result. With SIGCHLD at anything but its default, the tool is therefore not
// started as a child of the host's process. A small helper task is cloned first (CLONE_VM,
// own stack, exit signal 0): with an exit signal other than SIGCHLD it is a "clone child",
// which the kernel never reaps by itself, never reports with a signal, and which waitpid(-1)
// without __WCLONE or __WALL does not see. The helper sets SIGCHLD to its default in its own
// copy of the signal handlers (the host's stay as they are), starts the tool as its own
// child, waits for it and writes its wait status into a pipe. It never execs, so its exit
// signal stays 0.
//
// The caller reads the tool's output and waits for its end (the pidfd, or the helper's
// status pipe) in one poll() bounded by the deadline. At the deadline it kills the tool, or
// the helper, still its unreaped child; the tool, whose parent-death signal is SIGKILL, dies
// with it.
//
// The helper and the tool before its exec share the caller's memory, so they use raw
// system calls that leave errno alone, allocate nothing and take no lock. Where user-mode
// emulation or valgrind refuse a shared-memory task or CLONE_PIDFD, the helper is a copy of
// the process and the end of the tool is polled for.
#include "gpio/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <vector>

extern char** environ;

namespace gpio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t STACK_SIZE = 64 * 1024;  // each of the helper's and the tool's
constexpr long KERNEL_SIGSET_SIZE = 8;         // the kernel's sigset_t: 64 signals
constexpr int KERNEL_SIGNALS = 64;

// A kernel struct sigaction of all zeros: SIG_DFL, no flags, empty mask. Large enough for
// the layout of every architecture.
constexpr unsigned long DEFAULT_ACTION[8] = {};

#define DIDO_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// A system call that returns -errno on failure and leaves errno alone: errno is the
// caller's, whose thread-local storage the helper and the tool share until the exec.
DIDO_CHILD_CODE long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#else
#error "rawSyscall needs this architecture's system call sequence"
#endif
}

// clone(2) with a new stack on which the child calls fn(arg) and exits with its result.
// Made directly, not through the C library's wrapper, which sanitizers intercept and take a
// shared-memory child for a fork of the whole process.
DIDO_CHILD_CODE long rawClone(long flags, char* stackTop, int (*fn)(void*), void* arg,
                              int* pidfd = nullptr) {
    // The child finds fn and arg on top of its new stack, which stays 16-byte aligned.
    void** top = reinterpret_cast<void**>(stackTop) - 2;
    top[0] = reinterpret_cast<void*>(fn);
    top[1] = arg;
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = 0;  // child_tid
    register long r8 asm("r8") = 0;    // tls
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "pop %%rax\n\t"
        "pop %%rdi\n\t"
        "call *%%rax\n\t"
        "mov %%eax, %%edi\n\t"
        "mov %[exit], %%eax\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(result)
        : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(top), "d"(pidfd), "r"(r10),
          "r"(r8), [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = SYS_clone;
    register long x0 asm("x0") = flags;
    register long x1 asm("x1") = reinterpret_cast<long>(top);
    register long x2 asm("x2") = reinterpret_cast<long>(pidfd);  // parent_tid
    register long x3 asm("x3") = 0;                              // tls
    register long x4 asm("x4") = 0;                              // child_tid
    asm volatile(
        "svc 0\n\t"
        "cbnz x0, 1f\n\t"
        "ldp x9, x0, [sp]\n\t"
        "blr x9\n\t"
        "mov x8, %[exit]\n\t"
        "svc 0\n\t"
        "1:\n\t"
        : "+r"(x0)
        : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), [exit] "i"(SYS_exit)
        : "x9", "x30", "memory");
    return x0;
#else
#error "rawClone needs this architecture's clone sequence"
#endif
}

// What the helper reports on the status pipe.
struct StatusRecord {
    int started;  // 1: `value` is the tool's wait status; 0: `value` is why it did not start
    int value;
};

// Everything the helper and the tool need, prepared by the caller and left untouched by
// it until the helper has been reaped.
struct Plan {
    char* const* candidates;  // paths to try in order, as execvp would
    std::size_t candidateCount;
    char* const* argv;
    char* const* envp;
    int outputFd;  // becomes standard output; -1 keeps the process's own
    int errorFd;   // becomes standard error; -1 keeps the process's own
    int statusFd;  // the helper's end of the status pipe
    const sigset_t* mask;
    char* toolStack;          // top of the tool's stack
    volatile long helperPid;  // the tool's parent: the caller's process or the helper
    int execErrorFd;          // the tool writes why no candidate could be executed here
    int execErrorReadFd;      // read by whoever started the tool; end of file: it execs
};

DIDO_CHILD_CODE void redirect(int from, int to) {
    if (from == to) {
        rawSyscall(SYS_fcntl, to, F_SETFD, 0);  // keep it across exec
    } else {
        rawSyscall(SYS_dup3, from, to, 0);
    }
}

DIDO_CHILD_CODE int toolMain(void* arg) {
    Plan* plan = static_cast<Plan*>(arg);
    // Dies with the helper, which the caller kills at the deadline.
    rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (rawSyscall(SYS_getppid) != plan->helperPid) rawSyscall(SYS_exit, 127);
    // A handler of the host must not run in here, on memory the host is using: caught
    // signals go back to their default. Ignored ones stay ignored, as across any exec.
    for (int sig = 1; sig <= KERNEL_SIGNALS; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        unsigned long old[8];
        if (rawSyscall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(old), KERNEL_SIGSET_SIZE) !=
            0) {
            continue;
        }
        if (old[0] > 1) {
            rawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(DEFAULT_ACTION), 0,
                       KERNEL_SIGSET_SIZE);
        }
    }
    if (plan->outputFd >= 0) redirect(plan->outputFd, STDOUT_FILENO);
    if (plan->errorFd >= 0) redirect(plan->errorFd, STDERR_FILENO);
    rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(plan->mask), 0,
               KERNEL_SIGSET_SIZE);

    long error = ENOENT;
    for (std::size_t i = 0; i < plan->candidateCount; ++i) {
        const long failed =
            -rawSyscall(SYS_execve, reinterpret_cast<long>(plan->candidates[i]),
                        reinterpret_cast<long>(plan->argv), reinterpret_cast<long>(plan->envp));
        if (failed == EACCES) {
            error = EACCES;  // remembered, and the search goes on
        } else if (failed != ENOENT && failed != ENOTDIR && failed != ESTALE) {
            error = failed;
            break;
        }
    }
    const int reported = static_cast<int>(error);
    rawSyscall(SYS_write, plan->execErrorFd, reinterpret_cast<long>(&reported), sizeof reported);
    rawSyscall(SYS_exit, 127);
    return 127;
}

DIDO_CHILD_CODE int helperMain(void* arg) {
    Plan* plan = static_cast<Plan*>(arg);
    plan->helperPid = rawSyscall(SYS_getpid);
    // Only this helper's copy of the handlers changes, so that its waitpid sees the tool.
    rawSyscall(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(DEFAULT_ACTION), 0,
               KERNEL_SIGSET_SIZE);
    StatusRecord record{0, 0};
    // Signals stay blocked in here; the tool unblocks its own.
    const long tool = rawClone(CLONE_VM | CLONE_VFORK | SIGCHLD, plan->toolStack, toolMain, plan);
    if (plan->outputFd >= 0) rawSyscall(SYS_close, plan->outputFd);
    if (plan->errorFd >= 0 && plan->errorFd != plan->outputFd) rawSyscall(SYS_close, plan->errorFd);
    rawSyscall(SYS_close, plan->execErrorFd);
    int execError = 0;
    if (tool >= 0) {
        while (rawSyscall(SYS_read, plan->execErrorReadFd, reinterpret_cast<long>(&execError),
                          sizeof execError) == -EINTR) {
        }
    }
    if (tool < 0) {
        record.value = static_cast<int>(-tool);
    } else {
        int status = 0;
        long got;
        while ((got = rawSyscall(SYS_wait4, tool, reinterpret_cast<long>(&status), 0, 0)) ==
               -EINTR) {
        }
        if (execError != 0) {
            record.value = execError;
        } else if (got == tool) {
            record = {1, status};
        } else {
            record.value = static_cast<int>(-got);
        }
    }
    rawSyscall(SYS_write, plan->statusFd, reinterpret_cast<long>(&record), sizeof record);
    rawSyscall(SYS_exit, 0);
    return 0;
}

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

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void release() { fd_ = -1; }
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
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
        read.adopt(fds[0]);
        write.adopt(fds[1]);
        return true;
    }
};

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

// How the end of a started tool is waited for.
struct Started {
    pid_t pid = -1;  // the tool (direct) or the helper
    bool viaHelper = false;
    Fd endFd;  // polls readable at the end: the tool's pidfd or the status pipe
};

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

    Pipe output;
    Pipe status;
    Pipe execError;
    const bool viaHelper = !sigchldAtDefault();
    if ((capture != Capture::Nothing && !output.open()) || (viaHelper && !status.open()) ||
        !execError.open()) {
        run.error = errno;
        return run;
    }
    std::vector<std::string> candidates = candidatesFor(argv[0]);
    std::vector<char*> candidatePointers;
    for (std::string& candidate : candidates) candidatePointers.push_back(candidate.data());
    std::vector<std::string> args = argv;
    std::vector<char*> argPointers;
    for (std::string& arg : args) argPointers.push_back(arg.data());
    argPointers.push_back(nullptr);

    // The stacks of the helper and of the tool before its exec, kept for the thread's
    // next run: fresh pages would cost a fault each and unmapping a TLB shootdown.
    thread_local std::unique_ptr<char[]> stackMemory;
    if (!stackMemory) stackMemory.reset(new (std::nothrow) char[2 * STACK_SIZE + 16]);
    if (!stackMemory) {
        run.error = ENOMEM;
        return run;
    }
    // 16-byte aligned tops, as both architectures want.
    char* const stacks = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(stackMemory.get()) + 15) & ~std::uintptr_t{15});

    // The children start with every signal blocked; the tool restores this thread's mask.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    Plan plan{
        candidatePointers.data(), candidatePointers.size(),
        argPointers.data(),       environ,
        output.write.get(),       capture == Capture::OutputAndErrors ? output.write.get() : -1,
        status.write.get(),       &old,
        stacks + 2 * STACK_SIZE,  0,
        execError.write.get(),    execError.read.get()};
    Started started;
    started.viaHelper = viaHelper;
    long cloned;
    // Under user-mode emulation (QEMU) a task that shares memory without being a thread, and
    // CLONE_PIDFD, may be refused: the helper is then a copy, and the end is polled for.
    if (viaHelper) {
        cloned = rawClone(CLONE_VM, stacks + STACK_SIZE, helperMain, &plan);
        // QEMU takes only SIGCHLD as a copy's exit signal; its status comes through the pipe
        // before it ends, so the host may reap it.
        if (cloned == -EINVAL) cloned = rawClone(SIGCHLD, stacks + STACK_SIZE, helperMain, &plan);
    } else {
        plan.helperPid = getpid();
        int pidfd = -1;
        cloned = rawClone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, plan.toolStack, toolMain,
                          &plan, &pidfd);
        if (cloned == -EINVAL) {
            pidfd = -1;
            cloned = rawClone(CLONE_VM | CLONE_VFORK | SIGCHLD, plan.toolStack, toolMain, &plan);
        }
        if (cloned > 0) started.endFd.adopt(pidfd);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    output.write.reset();
    status.write.reset();
    execError.write.reset();
    if (cloned < 0) {
        run.error = static_cast<int>(-cloned);
        return run;
    }
    started.pid = static_cast<pid_t>(cloned);
    if (viaHelper) {
        started.endFd.adopt(status.read.get());
        status.read.release();
    } else {
        // End of file once the tool has exec'd: its copy of the write end closes then.
        int error = 0;
        ssize_t got;
        while ((got = ::read(execError.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got == sizeof error) {
            waitFor(started.pid, __WALL);
            run.error = error;
            return run;
        }
    }
    execError.read.reset();

    bool reading = output.read.get() >= 0;
    std::optional<int> waitStatus;  // the tool's, once it has ended
    bool helperSilent = false;      // the helper ended without a word
    StatusRecord record{0, 0};
    std::size_t recordBytes = 0;
    char buffer[4096];
    while (!waitStatus && !helperSilent) {
        const int waitMs = remainingMs(deadline);
        if (waitMs == 0) break;
        pollfd fds[2];
        nfds_t count = 0;
        if (started.endFd.get() >= 0) fds[count++] = {started.endFd.get(), POLLIN, 0};
        const nfds_t outputIndex = count;
        if (reading) fds[count++] = {output.read.get(), POLLIN, 0};
        // Without a pidfd (kernels before 5.2) the end is looked for every few milliseconds.
        const int timeout = started.endFd.get() < 0 ? std::min(waitMs, 5) : waitMs;
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (reading && (fds[outputIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
            if (got > 0) {
                keep(run.output, buffer, got);
            } else if (got == 0 || errno != EINTR) {
                reading = false;
            }
        }
        const bool endReady =
            started.endFd.get() < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
        if (!endReady) continue;
        if (!viaHelper) {
            waitStatus = waitFor(started.pid, WNOHANG);
            continue;
        }
        const ssize_t got =
            ::read(started.endFd.get(), reinterpret_cast<char*>(&record) + recordBytes,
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
        ::kill(started.pid, SIGKILL);
        waitFor(started.pid, __WALL);
        run.outcome = ToolRun::Outcome::TimedOut;
        run.waitStatus = W_EXITCODE(0, SIGKILL);
        return run;
    }
    if (viaHelper) waitFor(started.pid, __WALL);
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
