// SPDX-License-Identifier: MIT
// Pulse counters (Type "CNT") against the fake kernel: the edges each Edge asks for, the
// counting of events, edges the kernel lost, the host's writes of a count, a line that
// cannot count; and with the simulated tools, which cannot count at all.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "IDDriver.h"
#include "gpio/backend.h"
#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "support/log_lines.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"
#include "tags/tags.h"
#include "unit/fake_kernel.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// Masks a line's flags down to the edge bits, so a comparison ignores the input and bias bits
// beside them. It is also what a counter of both edges must ask for.
constexpr std::uint64_t EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;

// A load through the character device, bound to the fake kernel's chips, with the steps of a
// run made one at a time on this thread: no poll thread, so every cycle is the test's.
class Counters : public ::testing::Test {
protected:
    // The backend is given the address of the fixture's own kernel, with its chip already added,
    // before a test can load anything. Tag state is cleared first because it outlives a single
    // test.
    Counters() {
        resetTagState();
        kernel.addChip(0, 16, "sim-a");
        gpio::setKernel(&kernel);
        Logger::setLevel(Logger::DEBUG);
        Logger::init();
    }
    // The run ends and the backend is reset while the fake kernel still exists, because members
    // are destroyed after this body. Only then is the pointer to it taken back.
    ~Counters() override {
        gpio::endRun();
        gpio::resetBackend();
        gpio::setKernel(nullptr);
        Logger::shutdown();
        resetTagState();
    }

    // Text in drv becomes further attributes of the Drv element, while tags are whole elements.
    // Binding comes last, after the configuration is read and the chips are detected. The function
    // returns nothing because ASSERT macros need a void function.
    void load(const std::string& tags, const std::string& drv = "") {
        // Taken before the configuration adds its tags, so it is the index of the first one loaded
        // here, and value() and write() count from it.
        first = filledTagCount();
        const std::string path =
            dir.write("run.xml", "<Options><Drv LogLevel=\"2\" GpioBackend=\"chardev\" " + drv +
                                     "/><settings/><Tags>" + tags + "</Tags></Options>");
        ASSERT_TRUE(runConfigurationStep(path));
        gpio::beginRun(configuredGpioTools());
        gpio::detectRunChips();
        bindToChips();
    }

    // Takes the edges waiting, as the poll thread does in its pause.
    void takeEdges() {
        // The same list is waited on and then handed to takeInputEdges. The ten seconds bound the
        // wait, so a missing edge fails the test and does not hang it.
        std::vector<pollfd> waits = inputEdgeWaits();
        ASSERT_FALSE(waits.empty()) << "no request watches edges";
        gpio::Waiter waiter;
        const auto limit = gpio::WaitClock::now() + std::chrono::seconds(10);
        ASSERT_GT(waiter.wait(waits, {&limit, 1}).ready, 0) << "no edge came";
        takeInputEdges(waits);
    }

    // Here k is a tag's place in the loaded list. A counter takes two places, so with two counters
    // the counts are at 0 and 2 and their statuses at 1 and 3.
    double value(int k) { return DigitalInputOutput_TagRead(first + k); }
    bool write(int k, double count) { return DigitalInputOutput_TagWrite(first + k, count); }

    // Draining first puts lines still queued into the ring; without it a check that nothing was
    // logged could pass too early. The mark leaves out what was there before this fixture.
    std::vector<std::string> logLines(const std::string& needle) {
        EXPECT_TRUE(Logger::drain());
        return mark_.holding(Logger::recentLines(), needle);
    }

    // Initialized before the constructor's body runs, so lines logged by the setup itself already
    // count as this test's.
    RingMark mark_{Logger::recentLines()};
    SimGpio sim;  // the tools on PATH, which a chardev run never starts
    FakeKernel kernel;
    TempDir dir;
    int first = 0;
};

// Gives two tags, the counter and an untyped one right after it that holds its status. Tests that
// index past a counter must allow for both.
std::string counter(const std::string& name, int pin, const std::string& attributes = "") {
    return "<Tag Name=\"" + name + "\" Type=\"CNT\" Pin=\"" + std::to_string(pin) +
           "\" interface=\"gpiochip0\" " + attributes + "/><Tag Name=\"" + name + "_ok\"/>";
}

// ---- The edges each Edge counts -----------------------------------------------------------

struct EdgeCase {
    const char* name;
    const char* attribute;  // on the counter; empty: absent
    const char* drv;        // more of Drv
    std::uint64_t flags;    // the edges its line is requested with
    double counted;         // of three rising and two falling edges
    // Whether the setting is expected to log exactly one line about its Edge.
    bool warns;
};

class EdgeSetting : public Counters, public ::testing::WithParamInterface<EdgeCase> {};

// Checks the requested flags first and then the count, since the fake kernel delivers an event
// only for an edge the line asked for.
TEST_P(EdgeSetting, AsksTheKernelForThoseEdgesAloneAndCountsEachOfTheirEvents) {
    const EdgeCase& c = GetParam();
    load(counter("meter", 1, c.attribute), c.drv);
    ASSERT_EQ(kernel.requests.size(), 1u);
    // The largest buffer is asked for because the kernel drops events once a line request's buffer
    // is full.
    EXPECT_EQ(kernel.requests[0].event_buffer_size, chardev::EVENT_BUFFER_MAX);
    EXPECT_EQ(kernel.flagsOf(0, 1) & EDGE_FLAGS, c.flags);
    EXPECT_TRUE(kernel.flagsOf(0, 1) & GPIO_V2_LINE_FLAG_INPUT);
    EXPECT_FALSE(kernel.flagsOf(0, 1) & GPIO_V2_LINE_FLAG_ACTIVE_LOW) << "the line's own level";

    runInputCycle();
    EXPECT_EQ(value(0), 0.0) << "a cycle's read is no edge";
    EXPECT_EQ(value(1), 1.0);
    // Rising, falling, rising, falling, rising: a rising counter gets 3, a falling one 2, and one
    // of both edges 5.
    for (const bool rising : {true, false, true, false, true}) kernel.edge(0, 1, rising);
    takeEdges();
    EXPECT_EQ(value(0), c.counted);
    runInputCycle();
    EXPECT_EQ(value(0), c.counted) << "the cycle keeps the count";
    EXPECT_EQ(value(1), 1.0);
    EXPECT_THAT(logLines("Edge \""), SizeIs(c.warns ? 1 : 0));
}

// An Edge that is not known, such as "up", falls back to rising with a warning, and "Both" with a
// capital works like "both" elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeSetting,
    ::testing::Values(
        EdgeCase{"Absent", "", "", GPIO_V2_LINE_FLAG_EDGE_RISING, 3, false},
        EdgeCase{"Rising", "Edge=\"rising\"", "", GPIO_V2_LINE_FLAG_EDGE_RISING, 3, false},
        EdgeCase{"Falling", "Edge=\"falling\"", "", GPIO_V2_LINE_FLAG_EDGE_FALLING, 2, false},
        EdgeCase{"Both", "Edge=\"Both\"", "", EDGE_FLAGS, 5, false},
        EdgeCase{"Other", "Edge=\"up\"", "", GPIO_V2_LINE_FLAG_EDGE_RISING, 3, true},
        // A counter always watches its edges, and inverts nothing.
        EdgeCase{"WithoutInputEvents", "Edge=\"falling\" Invert=\"0\"", "InputEvents=\"0\"",
                 GPIO_V2_LINE_FLAG_EDGE_FALLING, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The tags are meter, meter_ok, door and an unnamed one, so door is value(2). With InputEvents
// off, the door's line must carry no edge flags even though it shares a request with a counter
// that does.
TEST_F(Counters, BiasAndDebounceReachTheCountersLineBesideAnInputsOwn) {
    load(counter("meter", 1, "Bias=\"pull-up\" DebounceMs=\"30\"") +
             "<Tag Name=\"door\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/><Tag/>",
         "InputEvents=\"0\"");
    ASSERT_EQ(kernel.requests.size(), 1u) << "one request for the chip";
    const FakeKernel::Line meter = kernel.lineNow(0, 1);
    EXPECT_EQ(meter.flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    // The attribute is in milliseconds and the kernel's debounce in microseconds, so 30 becomes
    // 30,000.
    EXPECT_EQ(meter.debounceUs, 30'000u);
    EXPECT_EQ(kernel.flagsOf(0, 2) & EDGE_FLAGS, 0u) << "the input is polled only";

    // Level 0 on the door's line reads as 1.0 in its tag.
    kernel.setLevel(0, 2, 0);
    runInputCycle();
    EXPECT_EQ(value(2), 1.0) << "the input's level is read as before";
    EXPECT_EQ(value(0), 0.0) << "the counter's is not";
    EXPECT_EQ(kernel.callsOf(GPIO_V2_LINE_GET_VALUES_IOCTL), 1) << "one read for both";
}

// The poll thread counts in its pause while a host thread reads and resets the count.
TEST_F(Counters, ARunCountsInItsPauseBesideTheHostsWrites) {
    first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(dir.write(
        "run.xml", "<Options><Drv GpioBackend=\"chardev\" PollMs=\"50\"/><settings/><Tags>" +
                       counter("meter", 1, "Edge=\"both\"") + "</Tags></Options>")));
    // Polls the tag until it equals the value, and gives false after 20 seconds so a lost count
    // cannot hang the test. Comparing doubles exactly is fine here, as counts are whole numbers.
    const auto reads = [&](int k, double value) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (driver->readTag(first + k) != value) {
            if (std::chrono::steady_clock::now() > end) return false;
            usleep(2 * 1000);
        }
        return true;
    };
    // Edges made before the line is requested would reach no one, so the status must read 1 before
    // the first is sent.
    ASSERT_TRUE(reads(1, 1.0)) << "the first cycle found the line counting";
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(kernel.edge(0, 1, k % 2 == 0));
    EXPECT_TRUE(reads(0, 100.0));
    // The reset comes after all 100 edges have been seen. Written earlier, it would leave some of
    // them to be counted on top of 0, and the 50 below would not come out exactly.
    EXPECT_TRUE(driver->writeTag(first, 0.0));
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(kernel.edge(0, 1, k % 2 == 0));
    EXPECT_TRUE(reads(0, 50.0));
    // Destroying the driver ends its run, so descriptors still open after it are leaks.
    destroy(driver);
    EXPECT_EQ(kernel.openDescriptors(), 0) << "a descriptor outlived its run";
}

// ---- Lost edges -----------------------------------------------------------------------------

TEST_F(Counters, LostEdgesFailTheNextCycleOnceWithTheirExactNumber) {
    load(counter("gas", 1) + counter("water", 2, "Edge=\"both\""));
    runInputCycle();
    ASSERT_TRUE(kernel.edge(0, 1, true, 3));  // 3 rising edges dropped before this one
    EXPECT_FALSE(kernel.edge(0, 1, false)) << "a falling edge is not watched";
    ASSERT_TRUE(kernel.edge(0, 1, true, 4));
    ASSERT_TRUE(kernel.edge(0, 2, true));
    takeEdges();
    EXPECT_EQ(value(0), 2.0) << "the edges seen; those lost are not counted";
    EXPECT_EQ(value(2), 1.0);

    // The loss shows in the status of this one cycle, and the two gaps are summed into a single
    // warning.
    runInputCycle();
    EXPECT_EQ(value(1), 0.0) << "the cycle after the loss";
    EXPECT_EQ(value(3), 1.0) << "the other line lost nothing";
    EXPECT_THAT(logLines("edges lost"), ElementsAre(HasSubstr("[WARN]")));
    EXPECT_THAT(logLines("edges lost"), ElementsAre(HasSubstr("gpiochip0 line 1: 7 edges lost")));

    // With nothing lost since, the status returns to 1 and the count goes on from 2 to 3.
    ASSERT_TRUE(kernel.edge(0, 1, true));
    takeEdges();
    runInputCycle();
    EXPECT_EQ(value(0), 3.0);
    EXPECT_EQ(value(1), 1.0) << "counting every edge again";
    EXPECT_THAT(logLines("edges lost"), SizeIs(1)) << "one line for the one loss";
}

// ---- A host's writes --------------------------------------------------------------------

TEST_F(Counters, AWriteSetsTheCountAndEdgesCountOnFromIt) {
    load(counter("meter", 1));
    kernel.edge(0, 1, true);
    takeEdges();
    ASSERT_EQ(value(0), 1.0);
    EXPECT_TRUE(write(0, 0.0)) << "a host resets a meter with 0";
    EXPECT_EQ(value(0), 0.0);
    EXPECT_TRUE(write(0, 41.0));
    // With no Edge given only rising edges count, so the falling one adds nothing and 41 becomes
    // 42.
    kernel.edge(0, 1, false);
    kernel.edge(0, 1, true);
    takeEdges();
    EXPECT_EQ(value(0), 42.0);
    EXPECT_TRUE(write(0, 9007199254740991.0)) << "2^53 - 1";
    // Negative zero compares equal to 0, so only the sign bit shows that the stored count is plain
    // zero.
    EXPECT_TRUE(write(0, -0.0));
    EXPECT_FALSE(std::signbit(value(0)));
    EXPECT_EQ(kernel.writes.size(), 0u) << "no line is driven";
}

TEST_F(Counters, AWriteOfNoCountIsRefusedAndKeepsTheCount) {
    load(counter("meter", 1));
    ASSERT_TRUE(write(0, 7.0));
    // Besides what is not a whole number from 0 up, this holds 2^53 + 2. Beyond 2^53 a double no
    // longer holds every whole number, so adding one edge could leave the count unchanged.
    const double refused[] = {std::numeric_limits<double>::quiet_NaN(),
                              -1.0,
                              2.5,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              9007199254740994.0};
    for (const double count : refused) {
        EXPECT_FALSE(write(0, count)) << count;
        EXPECT_EQ(value(0), 7.0) << count;
    }
    // One error for each of the six refused values; the accepted 7 logs none.
    EXPECT_THAT(logLines("[ERROR]"), SizeIs(std::size(refused)));
    EXPECT_THAT(logLines("is no count"), Contains(AllOf(HasSubstr("meter"), HasSubstr("2.5"))));
}

// ---- Lines that cannot count ----------------------------------------------------------------

struct NotCounting {
    const char* name;
    // Changes the fake kernel before the configuration is loaded, because the lines are requested
    // during the load.
    std::function<void(FakeKernel&)> make;
};

class LineThatCannotCount : public Counters, public ::testing::WithParamInterface<NotCounting> {};

// The kernel grants or refuses a line request as a whole, so the counter's refusal must not take
// the door's line down with it. The door's status is value(3).
TEST_P(LineThatCannotCount, ReadsZeroInItsStatusWhileAnInputBesideItIsRead) {
    GetParam().make(kernel);
    load(counter("meter", 1) +
         "<Tag Name=\"door\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/><Tag "
         "Name=\"door_ok\"/>");
    runInputCycle();
    EXPECT_EQ(value(1), 0.0);
    EXPECT_EQ(value(3), 1.0);
    EXPECT_EQ(value(0), 0.0);
}

// The first cause makes edge requests on the chip fail with ENXIO; the second has another holder
// on the counter's line alone.
INSTANTIATE_TEST_SUITE_P(
    Causes, LineThatCannotCount,
    ::testing::Values(
        NotCounting{"NoInterrupt", [](FakeKernel& k) { k.chips.at(0).edgeError = ENXIO; }},
        NotCounting{"HeldElsewhere", [](FakeKernel& k) { k.holdElsewhere(0, 1, "meterd"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The tools ------------------------------------------------------------------------------

TEST(CountersWithTheTools, AreOneErrorAtTheStartAndReadZeroInTheirStatus) {
    resetTagState();
    SimGpio sim;
    sim.addChip(0, 16);
    TempDir dir;
    const RingMark mark(Logger::recentLines());
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(dir.write(
        "run.xml", "<Options><Drv LogLevel=\"2\"/><settings/><Tags>" + counter("meter", 1) +
                       "<Tag Name=\"door\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/>"
                       "<Tag Name=\"door_ok\"/></Tags></Options>")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The door's status shows that a cycle has completed, so the counter's 0 is a result and not
    // just a tag not yet reached. The check after the loop catches a wait that ran out.
    while (driver->readTag(first + 3) != 1.0 && std::chrono::steady_clock::now() < end)
        usleep(2 * 1000);
    ASSERT_EQ(driver->readTag(first + 3), 1.0) << "the input beside it was read";
    EXPECT_EQ(driver->readTag(first + 1), 0.0);
    EXPECT_TRUE(driver->writeTag(first, 5.0)) << "a count can still be set";
    destroy(driver);
    EXPECT_THAT(mark.holding(Logger::recentLines(), "[ERROR]"),
                ElementsAre(AllOf(HasSubstr("\"meter\" is a counter"),
                                  HasSubstr("the GPIO tools see no edges"))));
    for (const std::string& run : sim.invocations()) {
        if (run.rfind("gpioget", 0) == 0) {
            EXPECT_EQ(run.find(" 1"), std::string::npos) << run;
        }
    }
    resetTagState();
}

}  // namespace
