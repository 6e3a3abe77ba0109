// Starting a GPIO tool without a shell, reading what it prints and taking its status.
//
// A host that sets SIGCHLD to SIG_IGN makes the kernel reap its children by itself, and a
// host that reaps every child from a SIGCHLD handler takes their statuses: neither may cost
// a write its result. So the tool is not started as a child of the host's process. A small
// helper task is cloned first (CLONE_VM, own stack, exit signal 0): with an exit signal
// other than SIGCHLD it is a "clone child", which the kernel never reaps by itself, never
// reports with a signal and which waitpid(-1) without __WCLONE does not see. The helper
// sets SIGCHLD to its default in its own copy of the signal handlers (the host's stay as
// they are), starts the tool as its own child the way posix_spawn does (CLONE_VM |
// CLONE_VFORK, the PATH search of execvp), waits for it and writes its wait status into a
// pipe. The helper never execs, so its exit signal stays 0.
//
// The caller reads the tool's output and the status pipe in one poll() bounded by the
// deadline. At the deadline it kills the helper, still its unreaped child; the tool, whose
// parent-death signal is SIGKILL, dies with it.
//
// The helper and the tool before its exec share the caller's memory, so they use raw
// system calls that leave errno alone, allocate nothing and take no lock.
#include "gpio/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
DIDO_CHILD_CODE long rawClone(long flags, char* stackTop, int (*fn)(void*), void* arg) {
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
        : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(top), "d"(0L), "r"(r10),
          "r"(r8), [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = SYS_clone;
    register long x0 asm("x0") = flags;
    register long x1 asm("x1") = reinterpret_cast<long>(top);
    register long x2 asm("x2") = 0;  // parent_tid
    register long x3 asm("x3") = 0;  // tls
    register long x4 asm("x4") = 0;  // child_tid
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
    volatile long helperPid;  // set by the helper
    volatile long execError;  // set by the tool when no candidate could be executed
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
    plan->execError = error;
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
    if (tool < 0) {
        record.value = static_cast<int>(-tool);
    } else {
        int status = 0;
        long got;
        while ((got = rawSyscall(SYS_wait4, tool, reinterpret_cast<long>(&status), 0, 0)) ==
               -EINTR) {
        }
        if (plan->execError != 0) {
            record.value = static_cast<int>(plan->execError);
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

void reapHelper(pid_t helper) {
    int status = 0;
    while (waitpid(helper, &status, __WCLONE) < 0 && errno == EINTR) {
    }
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

    Pipe output;
    Pipe status;
    if ((capture != Capture::Nothing && !output.open()) || !status.open()) {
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

    void* stacks = mmap(nullptr, 2 * STACK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) {
        run.error = errno;
        return run;
    }
    // The helper starts with every signal blocked; the tool restores this thread's mask.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    Plan plan{candidatePointers.data(),
              candidatePointers.size(),
              argPointers.data(),
              environ,
              output.write.get(),
              capture == Capture::OutputAndErrors ? output.write.get() : -1,
              status.write.get(),
              &old,
              static_cast<char*>(stacks) + 2 * STACK_SIZE,
              0,
              0};
    const long cloned =
        rawClone(CLONE_VM, static_cast<char*>(stacks) + STACK_SIZE, helperMain, &plan);
    const pid_t helper = cloned < 0 ? -1 : static_cast<pid_t>(cloned);
    const int cloneError = static_cast<int>(-cloned);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    output.write.reset();
    status.write.reset();
    if (helper < 0) {
        munmap(stacks, 2 * STACK_SIZE);
        run.error = cloneError;
        return run;
    }

    bool reading = output.read.get() >= 0;
    bool reported = false;
    StatusRecord record{0, 0};
    std::size_t recordBytes = 0;
    char buffer[4096];
    while (!reported) {
        const int waitMs = remainingMs(deadline);
        if (waitMs == 0) break;
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {status.read.get(), POLLIN, 0};
        if (reading) fds[count++] = {output.read.get(), POLLIN, 0};
        if (::poll(fds, count, waitMs) < 0 && errno != EINTR) break;
        if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
            if (got > 0) {
                keep(run.output, buffer, got);
            } else if (got == 0 || errno != EINTR) {
                reading = false;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got =
                ::read(status.read.get(), reinterpret_cast<char*>(&record) + recordBytes,
                       sizeof record - recordBytes);
            if (got > 0) recordBytes += static_cast<std::size_t>(got);
            // A helper that died without a word ended the run too.
            reported = recordBytes == sizeof record || got == 0;
        }
    }
    if (!reported) {
        // Not yet reaped, so the pid is still the helper's; the tool dies with it.
        ::kill(helper, SIGKILL);
        reapHelper(helper);
        munmap(stacks, 2 * STACK_SIZE);
        run.outcome = ToolRun::Outcome::TimedOut;
        run.waitStatus = W_EXITCODE(0, SIGKILL);
        return run;
    }
    reapHelper(helper);
    munmap(stacks, 2 * STACK_SIZE);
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
    if (recordBytes != sizeof record) {
        run.error = ECHILD;
        return run;
    }
    if (!record.started) {
        run.error = record.value;
        return run;
    }
    run.outcome = ToolRun::Outcome::Ended;
    run.waitStatus = record.value;
    return run;
}

}  // namespace gpio
