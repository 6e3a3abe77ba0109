// SPDX-License-Identifier: MIT
// The one wait on descriptors and deadlines (see gpio/gpio.h).
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "gpio/gpio.h"

namespace gpio {
namespace {

// ppoll over `fds` until the earliest deadline; `ready` counts every descriptor with revents.
WaitResult pollUntil(pollfd* fds, nfds_t count, std::span<const WaitClock::time_point> deadlines,
                     const sigset_t* signals) {
    const WaitClock::time_point* earliest =
        deadlines.empty() ? nullptr : &*std::min_element(deadlines.begin(), deadlines.end());
    for (;;) {
        timespec timeout{0, 0};
        if (earliest != nullptr) {
            const WaitClock::time_point now = WaitClock::now();
            // Compared first: a deadline of time_point::min() less now would overflow.
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                *earliest <= now ? WaitClock::duration::zero() : *earliest - now);
            // A whole-second part, and a nanosecond part below a second: ppoll refuses more.
            timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        }
        const int ready = ::ppoll(fds, count, earliest ? &timeout : nullptr, signals);
        WaitResult result;
        if (ready > 0) {
            result.ready = ready;
            return result;
        }
        if (ready == 0) {
            if (earliest == nullptr || WaitClock::now() >= *earliest) return result;
            continue;  // never report a deadline before it is reached
        }
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
        if (signals != nullptr) {
            result.signal = true;
            return result;
        }
    }
}

}  // namespace

WaitResult waitFor(std::span<pollfd> fds, std::span<const WaitClock::time_point> deadlines,
                   const sigset_t* signals) {
    return pollUntil(fds.data(), fds.size(), deadlines, signals);
}

Waiter::Waiter() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waiter::~Waiter() {
    if (eventFd_ >= 0) ::close(eventFd_);
}

void Waiter::wake() {
    if (eventFd_ < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then a wake-up is pending anyway.
    while (::write(eventFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

WaitResult Waiter::wait(std::span<pollfd> fds, std::span<const WaitClock::time_point> deadlines,
                        const sigset_t* signals) {
    // The caller's descriptors and the eventfd after them; on the stack for the usual few.
    constexpr std::size_t ON_STACK = 16;
    pollfd local[ON_STACK + 1];
    std::vector<pollfd> many;
    pollfd* all = local;
    if (fds.size() > ON_STACK) {
        many.resize(fds.size() + 1);
        all = many.data();
    }
    std::copy(fds.begin(), fds.end(), all);
    pollfd& wakeUp = all[fds.size()];
    wakeUp = {eventFd_, POLLIN, 0};

    WaitResult result = pollUntil(all, fds.size() + 1, deadlines, signals);
    for (std::size_t k = 0; k < fds.size(); ++k) fds[k].revents = all[k].revents;
    if (result.ready > 0 && wakeUp.revents != 0) {
        result.ready -= 1;
        std::uint64_t count = 0;
        result.woken = ::read(eventFd_, &count, sizeof count) == sizeof count;
    }
    return result;
}

}  // namespace gpio
