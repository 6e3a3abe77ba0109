// SPDX-License-Identifier: MIT
// The one wait on descriptors and deadlines: the earliest deadline ends it and never comes
// early, a wake-up cuts it short from another thread, a signal neither ends it nor stretches
// it unless the caller waits for signals, and the fake kernel's request descriptors wake it
// when an edge is queued.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gpio/chardev.h"
#include "gpio/gpio.h"
#include "unit/fake_kernel.h"

namespace {

using gpio::WaitClock;
using namespace std::chrono_literals;

// Far enough that a wait that reaches it shows a fault, and yet no hang.
constexpr auto FAR = 120s;

// A line request on the fake kernel that watches line 0 for edges.
class EdgeRequest {
public:
    EdgeRequest() {
        kernel.addChip(0, 4);
        chip_ = kernel.open("/dev/gpiochip0");
        chardev::LineConfig line;
        line.settings.edges = chardev::Edges::Both;
        request = chardev::requestLines(kernel, chip_, {&line, 1}).request;
    }
    ~EdgeRequest() {
        request.close();
        kernel.close(chip_);
    }
    pollfd readable() const { return {request.fd(), POLLIN, 0}; }

    FakeKernel kernel;
    chardev::LineRequest request;

private:
    int chip_ = -1;
};

TEST(Wait, EndsAtTheEarliestDeadlineAndNotBefore) {
    const auto start = WaitClock::now();
    const std::vector<WaitClock::time_point> deadlines{start + FAR, start + 30ms, start + 20s};
    const gpio::WaitResult result = gpio::waitFor({}, deadlines);
    EXPECT_TRUE(result.timedOut());
    EXPECT_GE(WaitClock::now(), start + 30ms);
}

TEST(Wait, ADeadlineAlreadyPastLooksWithoutWaiting) {
    EdgeRequest edges;
    pollfd fd = edges.readable();
    const WaitClock::time_point past[] = {WaitClock::time_point::min(), WaitClock::now() - 1s};
    EXPECT_TRUE(gpio::waitFor({&fd, 1}, past).timedOut());
    ASSERT_TRUE(edges.kernel.edge(0, 0, true));
    const gpio::WaitResult result = gpio::waitFor({&fd, 1}, past);
    EXPECT_EQ(result.ready, 1);
    EXPECT_TRUE(fd.revents & POLLIN);
}

// A deadline a second or more away is one the kernel takes (it once was EINVAL).
TEST(Wait, ADescriptorEndsAWaitOfManySeconds) {
    EdgeRequest edges;
    for (const WaitClock::time_point deadline :
         {WaitClock::now() + 1500ms, WaitClock::now() + FAR, WaitClock::time_point::max()}) {
        pollfd fd = edges.readable();
        std::thread edge([&] { edges.kernel.edge(0, 0, true); });
        const gpio::WaitResult result = gpio::waitFor({&fd, 1}, {&deadline, 1});
        edge.join();
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(result.ready, 1);
        gpio_v2_line_event event[1];
        EXPECT_EQ(edges.request.readEvents(event), 1);
    }
}

TEST(Waiter, AWakeUpFromAnotherThreadEndsAWaitWithoutDeadline) {
    gpio::Waiter waiter;
    EdgeRequest edges;
    pollfd fd = edges.readable();
    fd.revents = POLLERR;  // stale: the wait writes it
    std::thread waker([&] { waiter.wake(); });
    const gpio::WaitResult result = waiter.wait({&fd, 1}, {});
    waker.join();
    EXPECT_TRUE(result.woken);
    EXPECT_EQ(result.ready, 0);
    EXPECT_EQ(fd.revents, 0);
}

TEST(Waiter, WakeUpsBeforeAWaitEndTheNextOneOnlyAndCountAsOne) {
    gpio::Waiter waiter;
    waiter.wake();
    waiter.wake();
    const WaitClock::time_point far = WaitClock::now() + FAR;
    EXPECT_TRUE(waiter.wait({}, {&far, 1}).woken);
    const WaitClock::time_point soon = WaitClock::now() + 20ms;
    EXPECT_TRUE(waiter.wait({}, {&soon, 1}).timedOut());
    EXPECT_GE(WaitClock::now(), soon);
}

TEST(Waiter, ReportsAnEdgeAndAWakeUpThatComeTogether) {
    gpio::Waiter waiter;
    EdgeRequest edges;
    ASSERT_TRUE(edges.kernel.edge(0, 0, false));
    waiter.wake();
    pollfd fd = edges.readable();
    const WaitClock::time_point far = WaitClock::now() + FAR;
    const gpio::WaitResult result = waiter.wait({&fd, 1}, {&far, 1});
    EXPECT_TRUE(result.woken);
    EXPECT_EQ(result.ready, 1);
    EXPECT_TRUE(fd.revents & POLLIN);
}

// A stop as the run does it: the flag cleared, then the wake-up; the waiting thread leaves
// its loop at once, however far its deadline.
TEST(Waiter, AStopDuringAWaitEndsIt) {
    gpio::Waiter waiter;
    std::atomic<bool> running{true};
    std::atomic<int> waits{0};
    std::thread poll([&] {
        while (running) {
            const WaitClock::time_point end = WaitClock::now() + FAR;
            ++waits;
            waiter.wait({}, {&end, 1});
        }
    });
    while (waits == 0) std::this_thread::yield();
    running = false;
    waiter.wake();
    poll.join();
    EXPECT_EQ(waits, 1);
}

std::atomic<int> signalsTaken{0};
void takeSignal(int) {
    ++signalsTaken;
}

class WaitSignals : public ::testing::Test {
protected:
    WaitSignals() {
        struct sigaction action {};
        action.sa_handler = takeSignal;  // no SA_RESTART; poll is never restarted anyway
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        signalsTaken = 0;
    }
    ~WaitSignals() override { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST_F(WaitSignals, AnInterruptedWaitGoesOnToItsDeadline) {
    std::atomic<bool> done{false};
    gpio::WaitResult result;
    WaitClock::time_point deadline;
    WaitClock::time_point ended;
    std::thread waiting([&] {
        deadline = WaitClock::now() + 200ms;
        gpio::Waiter waiter;
        result = waiter.wait({}, {&deadline, 1});
        ended = WaitClock::now();
        done = true;
    });
    // Signals for the whole wait: most of them land while the thread is in poll.
    const pthread_t thread = waiting.native_handle();
    while (!done) {
        pthread_kill(thread, SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    waiting.join();
    EXPECT_GT(signalsTaken, 0);
    EXPECT_TRUE(result.timedOut()) << "error " << result.error;
    EXPECT_GE(ended, deadline);
}

TEST_F(WaitSignals, AWaitOpenToSignalsEndsWithOne) {
    std::atomic<bool> blocked{false};
    gpio::WaitResult result;
    std::thread waiting([&] {
        sigset_t usr1, open;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &open);
        sigdelset(&open, SIGUSR1);
        blocked = true;
        const WaitClock::time_point far = WaitClock::now() + FAR;
        result = gpio::waitFor({}, {&far, 1}, &open);
    });
    while (!blocked) std::this_thread::yield();
    pthread_kill(waiting.native_handle(), SIGUSR1);  // pending until the wait opens to it
    waiting.join();
    EXPECT_TRUE(result.signal);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(signalsTaken, 1);
}

}  // namespace
