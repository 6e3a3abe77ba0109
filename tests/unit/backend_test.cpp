// SPDX-License-Identifier: MIT
// Whole runs with GpioBackend="chardev" against a fake kernel: detection, the input
// requests and reads, held outputs, and that nothing requested outlives the run. The
// simulated tools stand on PATH throughout, so that a tool run would show.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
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

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// Tags of one load; `first` is the index of its first record.
struct Load {
    // Taken from filledTagCount() before start(), so the indexes hold whether or not records of an
    // earlier load still stand in the table.
    int first = 0;
    // k counts the Tag elements of the configuration from zero in document order, status tags
    // included: with `first` at 0, lamp in INPUTS_AND_OUTPUTS is at(10).
    int at(int k) const { return first + k; }
};

// Installs one fake kernel for the whole process and takes it out again at the end. Chip number 1
// is left out, so the number of the second chip (2) differs from its place in the list (1), and a
// mix-up of the two would show.
class ChardevRun : public ::testing::Test {
protected:
    // The kernel gets its chips before setKernel() makes it visible. The pointer is only lent: the
    // object stays a member of the fixture, so the destructor has to withdraw it.
    ChardevRun() {
        resetTagState();
        kernel.addChip(0, 16, "sim-a");
        kernel.addChip(2, 8, "expander");
        gpio::setKernel(&kernel);
    }
    // The order matters: the backend is reset while the fake kernel is still installed, and the
    // pointer is withdrawn before the members are destroyed, which happens after this body.
    // Otherwise the process-wide pointer would refer to a dead object in the next test.
    ~ChardevRun() override {
        gpio::resetBackend();
        gpio::setKernel(nullptr);
        resetTagState();
    }

    // The arguments are pasted into the XML as they are, without escaping: `drv` holds whole
    // attributes such as InputEvents="0", `interfaces` and `tags` hold whole elements. The result
    // is the path that start() takes. The file name is fixed, so a second call in one test writes
    // the same file.
    std::string config(const std::string& backend, const std::string& tags,
                       const std::string& interfaces = "", const std::string& drv = "") {
        return dir.write("run.xml", "<Options><Drv LogLevel=\"2\" GpioBackend=\"" + backend +
                                        "\" " + drv + "/><settings>" + interfaces +
                                        "</settings><Tags>" + tags + "</Tags></Options>");
    }

    // Waits until `index` reads `value`, three seconds at most.
    static bool waitFor(IDDriver* driver, int index, double value) {
        // 300 looks, 10 ms apart. A value that stands already is accepted at the first look, so a
        // wait proves a change only if the tag held something else before. The exact comparison
        // suits the 0.0 and 1.0 that the tests wait for.
        for (int i = 0; i < 300; ++i) {
            if (driver->readTag(index) == value) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    // Log lines since the fixture was made that hold `needle`; the run's logger has ended.
    std::vector<std::string> logLines(const std::string& needle) {
        // Logger::recentLines() is shared by the process and may still hold lines of earlier
        // tests; the mark sorts those out.
        return mark_.holding(Logger::recentLines(), needle);
    }

    // Valid only once the run has ended, since a live run holds descriptors by design. Equal
    // counts alone could hide one descriptor closed twice beside another left open, so wrong
    // closes are checked separately.
    void expectNothingHeld() {
        EXPECT_EQ(kernel.openDescriptors(), 0) << "a descriptor outlived its run";
        EXPECT_EQ(kernel.opens, kernel.closes);
        EXPECT_EQ(kernel.badCloses, 0);
    }

    // Members are initialised in the order they are declared, so the mark is set before the
    // construction of the others, or the constructor body, can log a line.
    RingMark mark_{Logger::recentLines()};
    SimGpio sim;  // the tools, which a chardev run never starts
    FakeKernel kernel;
    TempDir dir;
};

constexpr char INPUTS_AND_OUTPUTS[] =
    "<Tag Name=\"in1\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"in1_ok\"/>"
    "<Tag Name=\"in3\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/><Tag Name=\"in3_ok\"/>"
    "<Tag Name=\"busy\" Type=\"DI\" Pin=\"5\" interface=\"gpiochip0\"/><Tag Name=\"busy_ok\"/>"
    "<Tag Name=\"exin\" Type=\"DI\" Pin=\"2\" interface=\"ex\"/><Tag Name=\"exin_ok\"/>"
    "<Tag Name=\"lampIn\" Type=\"DI\" Pin=\"4\" interface=\"gpiochip0\"/><Tag Name=\"lampIn_ok\"/>"
    "<Tag Name=\"lamp\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip0\"/>"
    "<Tag Name=\"taken\" Type=\"DO\" Pin=\"6\" interface=\"gpiochip0\"/>";

// Covers one run from detection to its end. Chip 0 carries a normal, a busy and a doubly declared
// line; chip 2 is reached through an interface that gives the chip's label instead of its device
// name.
TEST_F(ChardevRun, ReadsAndWritesThroughTheKernelAndStartsNoTool) {
    kernel.setLevel(0, 1, 0);
    kernel.setLevel(0, 3, 1);
    kernel.holdElsewhere(0, 5, "someone");
    kernel.holdElsewhere(0, 6, "someone");
    kernel.setLevel(2, 2, 0);
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(
        config("chardev", INPUTS_AND_OUTPUTS, "<interface Name=\"ex\" Label=\"expander\"/>")));
    // These two waits cover both chips. The other inputs are on chip 0 like in1, so they are
    // checked afterwards without a wait of their own.
    ASSERT_TRUE(waitFor(driver, load.at(1), 1.0)) << "in1 was read";
    ASSERT_TRUE(waitFor(driver, load.at(7), 1.0)) << "exin was read on the labelled chip";

    EXPECT_EQ(driver->readTag(load.at(0)), 1.0) << "level 0 reads 1.0";
    EXPECT_EQ(driver->readTag(load.at(2)), 0.0) << "level 1 reads 0.0";
    EXPECT_EQ(driver->readTag(load.at(3)), 1.0);
    EXPECT_EQ(driver->readTag(load.at(5)), 0.0) << "a busy line fails only its own input";
    EXPECT_EQ(driver->readTag(load.at(6)), 1.0);
    EXPECT_EQ(driver->readTag(load.at(9)), 0.0) << "an output's line is not read as an input";
    EXPECT_EQ(kernel.requestsNaming(0, 4), 0) << "the output's line was requested as an input";

    const int lamp = load.at(10);
    // Outputs are not inverted: 1.0 drives level 1, while an input at level 1 reads 0.0.
    EXPECT_TRUE(driver->writeTag(lamp, 1.0));
    EXPECT_EQ(kernel.levelOf(0, 4), 1);
    EXPECT_EQ(kernel.requestsNaming(0, 4), 1) << "the output is held after its write";
    EXPECT_TRUE(driver->writeTag(lamp, 0.0));
    EXPECT_EQ(kernel.levelOf(0, 4), 0);
    EXPECT_EQ(kernel.requestsNaming(0, 4), 1) << "a later write sets the held request";
    EXPECT_EQ(driver->readTag(lamp), 0.0);

    const int taken = load.at(11);
    // 7.0 is a value that neither the refused write (1.0) nor a reset to 0.0 would leave, so
    // finding it again shows that the stored value was not touched.
    storeValue(Tag[taken], 7.0);
    EXPECT_FALSE(driver->writeTag(taken, 1.0)) << "a line held elsewhere";
    EXPECT_EQ(driver->readTag(taken), 7.0);

    // Ends the run first: the descriptor counts and the log lines checked below are complete only
    // after that.
    destroy(driver);
    expectNothingHeld();
    EXPECT_THAT(sim.records(), IsEmpty()) << "a chardev run starts no tool";
    EXPECT_EQ(GPIOChip["gpiochip0"], 0);
    EXPECT_EQ(GPIOChip["gpiochip2"], 2);
    // The configured name leads to chip 2 because that chip's label is "expander"; the detected
    // device name stands beside it with the same number.
    EXPECT_EQ(GPIOChip["ex"], 2);
    EXPECT_THAT(logLines("*****Detected Chips:gpiochip"), SizeIs(2));
    EXPECT_THAT(logLines("[ERROR]"), Contains(HasSubstr("Error!!Failed to Set GPio  6")));
}

TEST_F(ChardevRun, EachCycleReadsEachRequestOnce) {
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(
        "chardev",
        "<Tag Name=\"a\" Type=\"DI\" Pin=\"0\" interface=\"gpiochip0\"/><Tag Name=\"a_ok\"/>"
        "<Tag Name=\"b\" Type=\"DI\" Pin=\"9\" interface=\"gpiochip0\"/><Tag Name=\"b_ok\"/>"
        "<Tag Name=\"c\" Type=\"DI\" Pin=\"15\" interface=\"gpiochip0\"/><Tag Name=\"c_ok\"/>")));
    ASSERT_TRUE(waitFor(driver, load.at(5), 1.0));
    // The pause lets further cycles go by, so that the comparison below covers more than the first
    // one.
    usleep(700 * 1000);  // a few more cycles
    destroy(driver);
    expectNothingHeld();
    EXPECT_EQ(kernel.callsOf(GPIO_V2_GET_LINE_IOCTL), 1) << "one input request for the chip";
    // The log line of tag a serves as the count of cycles, so the test needs no assumption about
    // how long a cycle takes.
    const std::vector<std::string> cycles = logLines("[TAG]:->a ,");
    // Without a lower bound a run of a single cycle would meet the comparison below and show
    // nothing about repetition.
    EXPECT_GE(cycles.size(), 2u);
    EXPECT_EQ(kernel.callsOf(GPIO_V2_LINE_GET_VALUES_IOCTL), static_cast<int>(cycles.size()))
        << "one read per request and cycle";
}

// However a run ends, every request and descriptor of it is closed, and a write after it
// requests nothing.
struct Ending {
    const char* name;
    // Called with a running driver. It must end the run but leave the driver object alive, because
    // the test still writes to it and destroys it afterwards.
    std::function<void(IDDriver*)> end;
};
class RunEnding : public ChardevRun, public ::testing::WithParamInterface<Ending> {};

// The fake kernel lives through the three rounds and its counts add up, so a descriptor left by
// one round also spoils the next. The tag index is taken anew in each round.
TEST_P(RunEnding, LeavesNoRequestBehind) {
    for (int round = 0; round < 3; ++round) {
        const Load load{filledTagCount()};
        IDDriver* driver = create();
        ASSERT_TRUE(driver->start(config(
            "chardev",
            "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"ok\"/>"
            "<Tag Name=\"out\" Type=\"DO\" Pin=\"2\" interface=\"gpiochip0\"/>")));
        ASSERT_TRUE(waitFor(driver, load.at(1), 1.0));
        EXPECT_TRUE(driver->writeTag(load.at(2), 1.0));
        // Makes sure there is something to close; otherwise the check after the end would pass for
        // a run that had requested nothing.
        EXPECT_GT(kernel.openDescriptors(), 0);
        GetParam().end(driver);
        expectNothingHeld();
        // The refusal alone is not enough: the write could have opened the chip before it failed,
        // which is why the descriptors are counted once more after it.
        EXPECT_FALSE(driver->writeTag(load.at(2), 0.0)) << "no run: nothing is requested";
        EXPECT_EQ(kernel.openDescriptors(), 0);
        destroy(driver);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, RunEnding,
                         ::testing::Values(Ending{"Stop", [](IDDriver* d) { d->stop(); }},
                                           Ending{"ResetDriver",
                                                  [](IDDriver* d) { resetDriver(d); }},
                                           Ending{"FailedConfigurationAfterIt",
                                                  [](IDDriver* d) {
                                                      d->stop();
                                                      // start() returns true even though the file does not
                                                      // exist, so the failure comes after it has returned;
                                                      // the pause below leaves time for it. ASSERT_TRUE
                                                      // returns from this lambda only, not from the test.
                                                      ASSERT_TRUE(d->start("/nonexistent/run.xml"));
                                                      usleep(100 * 1000);
                                                      d->stop();
                                                  }}),
                         [](const auto& info) { return info.param.name; });

struct BackendText {
    const char* name;
    const char* text;
    bool kernel;  // the run goes through the kernel
    // Whether one log line quotes the text as unusable. A run is expected in either case: a text
    // that is not understood falls back to the tools.
    bool warns;
};
class BackendChoice : public ChardevRun, public ::testing::WithParamInterface<BackendText> {};

TEST_P(BackendChoice, PicksTheKernelOnlyForChardevAndWarnsOfAnyOtherText) {
    // The simulated tools know nothing of the chips added to the fake kernel and need one of their
    // own.
    sim.addChip(0, 16);
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(
        GetParam().text,
        "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"ok\"/>")));
    ASSERT_TRUE(waitFor(driver, load.at(1), 1.0));
    destroy(driver);
    expectNothingHeld();
    EXPECT_EQ(kernel.callsOf(GPIO_V2_LINE_GET_VALUES_IOCTL) > 0, GetParam().kernel);
    EXPECT_EQ(sim.invocations().empty(), GetParam().kernel);
    EXPECT_EQ(logLines("GpioBackend \"").size(), GetParam().warns ? 1u : 0u);
}

// Capitals make no difference to the choice. An attribute that is present but empty counts as an
// unknown text and is warned of.
INSTANTIATE_TEST_SUITE_P(Texts, BackendChoice,
                         ::testing::Values(BackendText{"Chardev", "chardev", true, false},
                                           BackendText{"ChardevInCapitals", "CHARDEV", true, false},
                                           BackendText{"Tools", "tools", false, false},
                                           BackendText{"Other", "kernel", false, true},
                                           BackendText{"Empty", "", false, true}),
                         [](const auto& info) { return info.param.name; });

// ---- Edge events ---------------------------------------------------------------------------

constexpr std::uint64_t BOTH_EDGES = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// Positions: a 0, a_ok 1, x 2, x_ok 3. The two lines are on different chips, so they end up in two
// requests and in two descriptors to wait on.
constexpr char TWO_INPUTS[] =
    "<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"a_ok\"/>"
    "<Tag Name=\"x\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip2\"/><Tag Name=\"x_ok\"/>";

struct EventsText {
    const char* name;
    const char* drv;  // the Drv attribute, or empty
    // Whether the requests ask for both edges, which is also what kernel.edge() is expected to
    // return: true if the change produced an event.
    bool watched;
    bool warns;
};
class InputEventsChoice : public ChardevRun, public ::testing::WithParamInterface<EventsText> {};

TEST_P(InputEventsChoice, WatchesBothEdgesUnlessTurnedOffAndAnEdgeReachesItsTag) {
    kernel.setLevel(0, 1, 1);
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config("chardev", TWO_INPUTS, "", GetParam().drv)));
    ASSERT_TRUE(waitFor(driver, load.at(3), 1.0)) << "both inputs were read";
    EXPECT_EQ(kernel.lineNow(0, 1).flags & BOTH_EDGES, GetParam().watched ? BOTH_EDGES : 0u);
    EXPECT_EQ(kernel.lineNow(2, 3).flags & BOTH_EDGES, GetParam().watched ? BOTH_EDGES : 0u);
    EXPECT_EQ(kernel.edge(0, 1, false), GetParam().watched);
    EXPECT_TRUE(waitFor(driver, load.at(0), 1.0)) << "a line that goes to 0 gives 1.0";
    EXPECT_EQ(kernel.edge(0, 1, true), GetParam().watched);
    EXPECT_TRUE(waitFor(driver, load.at(0), 0.0));
    destroy(driver);
    expectNothingHeld();
    EXPECT_EQ(logLines("InputEvents \"").size(), GetParam().warns ? 1u : 0u);
    // The fake chips detect edges unless told otherwise, so a message about missing edge detection
    // would be wrong here, with events turned off too.
    EXPECT_THAT(logLines("cannot detect edges"), IsEmpty());
}

// Only "0" of these texts turns the events off. "yes" is not understood, is warned of and leaves
// them on.
INSTANTIATE_TEST_SUITE_P(Texts, InputEventsChoice,
                         ::testing::Values(EventsText{"Default", "", true, false},
                                           EventsText{"On", "InputEvents=\"1\"", true, false},
                                           EventsText{"Off", "InputEvents=\"0\"", false, false},
                                           EventsText{"Other", "InputEvents=\"yes\"", true, true}),
                         [](const auto& info) { return info.param.name; });

// Between cycles: an edge is stored by the poll thread's wait on the requests' descriptors,
// with no read of the line.
TEST_F(ChardevRun, AnEdgeIsStoredFromTheEventWithoutAReadOfTheLine) {
    kernel.setLevel(0, 1, 1);
    const Load load{filledTagCount()};
    // The steps of a run are called one by one on the test's own thread. No poll thread runs
    // beside them, so no cycle can read the lines between the edge and the check.
    ASSERT_TRUE(runConfigurationStep(config("chardev", TWO_INPUTS)));
    gpio::beginRun(configuredGpioTools());
    gpio::detectRunChips();
    bindToChips();
    runInputCycle();
    EXPECT_EQ(DigitalInputOutput_TagRead(load.at(0)), 0.0);
    // Reads made up to here. The same number at the end proves that the new values came from the
    // events alone.
    const int reads = kernel.callsOf(GPIO_V2_LINE_GET_VALUES_IOCTL);

    std::vector<pollfd> waits = inputEdgeWaits();
    ASSERT_EQ(waits.size(), 2u) << "one request per chip";
    ASSERT_TRUE(kernel.edge(0, 1, false));
    ASSERT_TRUE(kernel.edge(2, 3, false));
    ASSERT_TRUE(kernel.edge(2, 3, true));
    gpio::Waiter waiter;
    // A limit that is not meant to be reached, since the events are queued before the wait begins.
    // `ready` counts descriptors, hence 2 and not 3.
    const auto limit = gpio::WaitClock::now() + std::chrono::seconds(10);
    ASSERT_EQ(waiter.wait(waits, {&limit, 1}).ready, 2);
    takeInputEdges(waits);
    EXPECT_EQ(DigitalInputOutput_TagRead(load.at(0)), 1.0);
    EXPECT_EQ(DigitalInputOutput_TagRead(load.at(2)), 0.0) << "the last edge holds";
    EXPECT_EQ(kernel.callsOf(GPIO_V2_LINE_GET_VALUES_IOCTL), reads);

    // A descriptor that polls an error is passed over from then on.
    waits[0].revents = POLLNVAL;
    takeInputEdges(waits);
    // poll() ignores entries with a negative descriptor, so -1 takes this wait out while the other
    // entries keep their places.
    EXPECT_EQ(waits[0].fd, -1);
    // No driver exists in this test that would end the run, so it has to be ended by hand before
    // the descriptors are counted.
    gpio::endRun();
    expectNothingHeld();
}

TEST_F(ChardevRun, AChipWithoutInterruptsIsPolledWithOneWarning) {
    // ENXIO is the refusal for edge detection on chip 2 only; chip 0 goes on watching in the same
    // run.
    kernel.chips.at(2).edgeError = ENXIO;
    kernel.setLevel(2, 3, 0);
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config("chardev", TWO_INPUTS)));
    ASSERT_TRUE(waitFor(driver, load.at(3), 1.0));
    EXPECT_EQ(driver->readTag(load.at(2)), 1.0);
    EXPECT_EQ(kernel.lineNow(0, 1).flags & BOTH_EDGES, BOTH_EDGES) << "the other chip watches";
    // A warning given per cycle would appear a second time by now.
    usleep(400 * 1000);  // another cycle
    destroy(driver);
    expectNothingHeld();
    EXPECT_THAT(logLines("cannot detect edges"),
                ElementsAre(HasSubstr("gpiochip2 cannot detect edges on its lines")));
}

// ---- Debounce ------------------------------------------------------------------------------

// Without an interrupt gpiolib cannot debounce either: the chip's inputs are polled
// undebounced, and its counters count nothing.
TEST_F(ChardevRun, AChipThatCanNeitherDetectEdgesNorDebounceIsPolledUndebounced) {
    // Positions: x 0, x_ok 1, y 2, y_ok 3, m 4, m_ok 5, a 6, a_ok 7. Chip 2 refuses edges and
    // debounce both, so its requests have to be cut down twice before the kernel grants them.
    kernel.chips.at(2).edgeError = ENXIO;
    kernel.chips.at(2).debounceError = ENXIO;
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(
        config("chardev",
               "<Tag Name=\"x\" Type=\"DI\" Pin=\"3\" DebounceMs=\"20\" interface=\"gpiochip2\"/>"
               "<Tag Name=\"x_ok\"/>"
               "<Tag Name=\"y\" Type=\"DI\" Pin=\"4\" interface=\"gpiochip2\"/><Tag Name=\"y_ok\"/>"
               "<Tag Name=\"m\" Type=\"CNT\" Pin=\"6\" DebounceMs=\"5\" interface=\"gpiochip2\"/>"
               "<Tag Name=\"m_ok\"/>"
               "<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" DebounceMs=\"20\" interface=\"gpiochip0\"/>"
               "<Tag Name=\"a_ok\"/>")));
    ASSERT_TRUE(waitFor(driver, load.at(1), 1.0)) << "the debounced input is read";
    ASSERT_TRUE(waitFor(driver, load.at(3), 1.0));
    // Index 5 is the counter's status tag. A counter depends on edges, so unlike the inputs it
    // cannot fall back to polling.
    EXPECT_EQ(driver->readTag(load.at(5)), 0.0) << "the counter counts nothing";
    EXPECT_EQ(kernel.lineNow(2, 3).debounceUs, 0u);
    EXPECT_EQ(kernel.lineNow(0, 1).debounceUs, 20'000u) << "the other chip debounces";
    destroy(driver);
    expectNothingHeld();
    EXPECT_THAT(logLines("gpiochip2 cannot"),
                ElementsAre(HasSubstr("gpiochip2 cannot detect edges on its lines: its inputs "
                                      "are polled; no edge is counted on line 6 (status 0.0)"),
                            HasSubstr("gpiochip2 cannot debounce its lines: lines 3, 6 are "
                                      "polled undebounced")));
    EXPECT_THAT(logLines("cannot be read"), IsEmpty()) << "every line was requested";
}

// Milliseconds become microseconds: 25 gives 25000, and the largest value accepted, 10000, gives
// 10000000. 10001 is one too many and 2.5 is not whole; both leave the line without debounce and
// cost one warning each.
TEST_F(ChardevRun, DebounceMsIsTheLinesDebouncePeriodAndAnyOtherValueIsNone) {
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(
        "chardev",
        "<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" DebounceMs=\"25\" interface=\"gpiochip0\"/>"
        "<Tag Name=\"a_ok\"/>"
        "<Tag Name=\"b\" Type=\"DI\" Pin=\"2\" DebounceMs=\"10000\" interface=\"gpiochip0\"/>"
        "<Tag Name=\"b_ok\"/>"
        "<Tag Name=\"c\" Type=\"DI\" Pin=\"3\" DebounceMs=\"10001\" interface=\"gpiochip0\"/>"
        "<Tag Name=\"c_ok\"/>"
        "<Tag Name=\"d\" Type=\"DI\" Pin=\"4\" DebounceMs=\"2.5\" interface=\"gpiochip0\"/>"
        "<Tag Name=\"d_ok\"/>"
        "<Tag Name=\"e\" Type=\"DI\" Pin=\"5\" interface=\"gpiochip0\"/><Tag Name=\"e_ok\"/>")));
    // e_ok is the last status tag; the five inputs share chip 0.
    ASSERT_TRUE(waitFor(driver, load.at(9), 1.0));
    EXPECT_EQ(kernel.lineNow(0, 1).debounceUs, 25'000u);
    EXPECT_EQ(kernel.lineNow(0, 2).debounceUs, 10'000'000u);
    EXPECT_EQ(kernel.lineNow(0, 3).debounceUs, 0u) << "out of range";
    EXPECT_EQ(kernel.lineNow(0, 4).debounceUs, 0u) << "not whole milliseconds";
    EXPECT_EQ(kernel.lineNow(0, 5).debounceUs, 0u);
    EXPECT_EQ(kernel.lineNow(0, 1).flags & BOTH_EDGES, BOTH_EDGES) << "edges watched beside it";
    destroy(driver);
    expectNothingHeld();
    EXPECT_THAT(logLines("DebounceMs \""),
                ElementsAre(HasSubstr("DebounceMs \"10001\" is no number of milliseconds "
                                      "from 0 to 10000; the line is not debounced"),
                            HasSubstr("DebounceMs \"2.5\"")));
}

TEST_F(ChardevRun, DebounceMsWithTheToolsWarnsOncePerTag) {
    sim.addChip(0, 16);
    const Load load{filledTagCount()};
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(
        config("tools",
               "<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" DebounceMs=\"25\" interface=\"gpiochip0\"/>"
               "<Tag Name=\"a_ok\"/>"
               "<Tag Name=\"b\" Type=\"DI\" Pin=\"2\" DebounceMs=\"5\" interface=\"gpiochip0\"/>"
               "<Tag Name=\"b_ok\"/>")));
    ASSERT_TRUE(waitFor(driver, load.at(3), 1.0));
    // Gives a warning repeated per cycle the time to show; two tags must still make two lines.
    usleep(400 * 1000);  // another cycle
    destroy(driver);
    EXPECT_THAT(logLines("DebounceMs applies only with GpioBackend \"chardev\""), SizeIs(2));
}

// What dido-host check prints: the same texts as the run, from the plan.
TEST(BackendInThePlan, AnyTextButToolsOrChardevIsAWarning) {
    TempDir dir;
    // Beside the texts of the run test this has "Chardev" in mixed case, which must pass without a
    // warning as well.
    for (const auto& [text, warns] : {std::pair{"tools", false}, std::pair{"Chardev", false},
                                      std::pair{"kernel", true}, std::pair{"", true}}) {
        const std::string path =
            dir.write("plan.xml", std::string("<Options><Drv GpioBackend=\"") + text +
                                      "\"/><settings/><Tags/></Options>");
        // The plan is made from the file alone. No run starts, so this test needs neither the
        // fixture nor a fake kernel.
        const LoadPlan plan = makeLoadPlan(readConfigFile(path));
        const bool warned =
            std::any_of(plan.warnings.begin(), plan.warnings.end(), [](const auto& w) {
                // The finding has to be a warning: an entry about GpioBackend that is marked as an
                // error would not count.
                return w.text.find("GpioBackend") != std::string::npos && !w.error;
            });
        EXPECT_EQ(warned, warns) << '"' << text << '"';
    }
}

}  // namespace
