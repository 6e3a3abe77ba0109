// SPDX-License-Identifier: MIT
// Start and safe levels of outputs, with the simulated tools in both dialects and with the
// character device against a fake kernel: what the lines are at the first cycle and after
// each kind of end, and what a line that cannot be set leaves behind.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "IDDriver.h"
#include "gpio/backend.h"
#include "io/io.h"
#include "logging/logger.h"
#include "support/log_lines.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"
#include "tags/config_file.h"
#include "tags/tags.h"
#include "unit/fake_kernel.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// The parameter of the suites below. It picks the Drv attribute in config() and which of the two
// fakes a test looks at: the simulated tools for the first two values, the fake kernel for
// Chardev.
enum class Way { ToolsV1, ToolsV2, Chardev };

// Gives the suffix of each instantiated test's name. The switch has no default, so a compiler can
// warn about a new enumerator. Chardev leaves the switch and reaches the last return, which keeps
// a return on every path.
const char* nameOf(Way way) {
    switch (way) {
        case Way::ToolsV1:
            return "Tools1";
        case Way::ToolsV2:
            return "Tools2";
        case Way::Chardev:
            break;
    }
    return "Chardev";
}

// An input to wait on, and three outputs: relay starts at 1 and ends at 0, valve keeps its
// level until it ends at 1, lamp starts at 0 and has no safe level.
constexpr char OUTPUTS[] =
    "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"in_ok\"/>"
    "<Tag Name=\"relay\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip0\" OnStart=\"1\" Safe=\"0\"/>"
    "<Tag Name=\"valve\" Type=\"DO\" Pin=\"6\" interface=\"gpiochip0\" Safe=\"1\"/>"
    "<Tag Name=\"lamp\" Type=\"DO\" Pin=\"7\" interface=\"gpiochip0\" OnStart=\"0\"/>";
// Offsets from the index of the first tag of the table, in the order of its rows: "in" is 0 and
// "in_ok" is 1, so with first = 5 the relay is tag 7. waitForACycle() relies on "in_ok" being the
// second row, so new rows belong at the end.
constexpr int RELAY = 2, VALVE = 3, LAMP = 4;

// Prepares both fakes alike, so that one test body serves every backend. Tests set levels and
// holds through the helpers here, which write to both fakes, and read back through level(), which
// asks the one in use.
class OutputLevelsRun : public ::testing::TestWithParam<Way> {
protected:
    // The fake kernel is installed before a test can start a driver. With Chardev the dialect is
    // set to 1 as well, which does not matter, since that way is expected to run no tool.
    OutputLevelsRun() {
        resetTagState();
        sim.addChip(0, 16, "sim-a");
        sim.setDialect(way() == Way::ToolsV2 ? 2 : 1);
        kernel.addChip(0, 16, "sim-a");
        gpio::setKernel(&kernel);
    }
    // The backend is reset and the kernel pointer withdrawn here because `kernel` is a member: it
    // is destroyed right after this body, and a pointer left behind would dangle into the next
    // test.
    ~OutputLevelsRun() override {
        gpio::resetBackend();
        gpio::setKernel(nullptr);
        resetTagState();
    }

    Way way() const { return GetParam(); }

    // `drvMore`: further Drv attributes, after a space.
    std::string config(const std::string& tags, const std::string& drvMore = "") {
        const std::string drv = way() == Way::Chardev   ? "GpioBackend=\"chardev\""
                                : way() == Way::ToolsV2 ? "GpioTools=\"2\""
                                                        : "GpioTools=\"1\"";
        return dir.write("run.xml", "<Options><Drv LogLevel=\"2\" " + drv + drvMore +
                                        "/><settings/><Tags>" + tags + "</Tags></Options>");
    }

    // Sets the level in both fakes, so that a test can prepare a line without asking which backend
    // it runs with.
    void setLevel(int line, int level) {
        sim.setLevel(0, line, level);
        kernel.setLevel(0, line, level);
    }
    // Looks at the fake directly and goes through no entry point of the host, so it can be used
    // while a test plays a silent host.
    int level(int line) {
        return way() == Way::Chardev ? kernel.levelOf(0, line) : sim.level(0, line);
    }
    // Makes the line busy in both fakes. The fake kernel takes a holder's name; a test below frees
    // the line again by passing an empty one.
    void holdElsewhere(int line) {
        sim.setBusy(0, line);
        kernel.holdElsewhere(0, line, "someone");
    }

    // The gpioset runs so far, in order, as "LINE=VALUE"; the dialect's form is checked.
    std::vector<std::string> gpiosets() {
        std::vector<std::string> sets;
        const std::string form =
            way() == Way::ToolsV2 ? "gpioset -t0 -c gpiochip0 " : "gpioset gpiochip0 ";
        // rfind(text, 0) tests for a prefix, so gpioget and other runs are skipped. What follows
        // the last space is kept: "gpioset gpiochip0 4=1" gives "4=1". A run that set two lines
        // would show only its last pair.
        for (const std::string& run : sim.invocations()) {
            if (run.rfind("gpioset", 0) != 0) continue;
            EXPECT_EQ(run.rfind(form, 0), 0u) << run;
            sets.push_back(run.substr(run.rfind(' ') + 1));
        }
        return sets;
    }

    // Waits until `index` reads `value`, three seconds at most.
    static bool waitForValue(int index, double value) {
        // Each round reads through the host's entry point, which counts as a call from the host.
        // With a watchdog configured this wait therefore keeps it from firing; waitForLevel() is
        // the one to use there.
        for (int i = 0; i < 300; ++i) {
            if (DigitalInputOutput_TagRead(index) == value) return true;
            usleep(10 * 1000);
        }
        return false;
    }
    // Waits until the input has been read once.
    static bool waitForACycle(int first) { return waitForValue(first + 1, 1.0); }

    // Waits until `line` is at `value`, five seconds at most, without calling the host's
    // entry points.
    bool waitForLevel(int line, int value) {
        // Polls the fake and not the record: a TagRead here would be a sign of life from the host
        // and would hold back the watchdog that the caller waits for.
        for (int i = 0; i < 500; ++i) {
            if (level(line) == value) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    // Searches from mark_, set when the fixture was built, so lines logged by earlier tests in the
    // same process do not count.
    std::vector<std::string> logLines(const std::string& needle) {
        return mark_.holding(Logger::recentLines(), needle);
    }

    // The kernel requests that name `offset`, in order.
    std::vector<gpio_v2_line_request> requestsOf(int offset) {
        // Goes through the history of requests, including those already released, and returns
        // copies. A test with several runs must therefore take the last one or count from a mark.
        std::vector<gpio_v2_line_request> found;
        for (const gpio_v2_line_request& request : kernel.requests) {
            for (std::uint32_t k = 0; k < request.num_lines; ++k) {
                if (request.offsets[k] == static_cast<std::uint32_t>(offset))
                    found.push_back(request);
            }
        }
        return found;
    }

    // Declared first and so initialised first: the mark is set before the other members and the
    // constructor's body can log anything.
    RingMark mark_{Logger::recentLines()};
    SimGpio sim;
    FakeKernel kernel;
    TempDir dir;
};

// The single line of a request asks for an output starting at `value`.
void expectOutputRequestAt(const gpio_v2_line_request& request, int value) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(request.num_lines, 1u);
    EXPECT_TRUE(request.config.flags & GPIO_V2_LINE_FLAG_OUTPUT);
    bool carried = false;
    for (std::uint32_t a = 0; a < request.config.num_attrs; ++a) {
        const gpio_v2_line_config_attribute& attr = request.config.attrs[a];
        if (attr.attr.id != GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES || !(attr.mask & 1u)) continue;
        carried = true;
        EXPECT_EQ(attr.attr.values & 1u, static_cast<std::uint64_t>(value));
    }
    // A request for level 0 may leave the attribute out, while one for level 1 must carry it.
    EXPECT_TRUE(carried || value == 0) << "the start level is in the request";
}

TEST_P(OutputLevelsRun, StartLevelsAreOnTheLinesBeforeTheFirstCycle) {
    setLevel(1, 0);
    setLevel(4, 0);
    setLevel(6, 1);
    setLevel(7, 1);
    // Taken before the start, this is the index at which the new configuration's first tag will
    // land. The offsets RELAY, VALVE and LAMP are added to it.
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(OUTPUTS)));
    ASSERT_TRUE(waitForACycle(first));
    EXPECT_EQ(level(4), 1);
    EXPECT_EQ(level(7), 0);
    EXPECT_EQ(level(6), 1) << "a safe level alone changes nothing at start";
    EXPECT_EQ(driver->readTag(first + RELAY), 1.0) << "the record holds the start level";
    EXPECT_EQ(driver->readTag(first + LAMP), 0.0);

    if (way() == Way::Chardev) {
        const auto relay = requestsOf(4);
        ASSERT_THAT(relay, SizeIs(1)) << "requested once and held";
        expectOutputRequestAt(relay[0], 1);
        ASSERT_THAT(requestsOf(7), SizeIs(1));
        expectOutputRequestAt(requestsOf(7)[0], 0);
        // The start level travels inside the request itself. A request followed by a separate
        // write would show up here, and the line could have been at the wrong level in between.
        EXPECT_THAT(kernel.writes, IsEmpty()) << "no moment at another level";
        EXPECT_THAT(sim.invocations(), IsEmpty());
    } else {
        EXPECT_THAT(gpiosets(), ElementsAre("4=1", "7=0"));
        std::vector<std::string> tools;
        for (const std::string& run : sim.invocations()) tools.push_back(run.substr(0, 7));
        // Both tool names are seven characters long, so the cut above leaves just the name. If no
        // gpioset had run, this would be the end of the list and the comparison would fail.
        const auto firstSet = std::find(tools.begin(), tools.end(), "gpioset");
        EXPECT_LT(firstSet - tools.begin(),
                  std::find(tools.begin(), tools.end(), "gpioget") - tools.begin())
            << "the start levels come before the first read";
    }
    destroy(driver);
}

// The function takes the driver pointer by reference, so that an end which destroys the driver can
// also clear the caller's pointer.
struct Ending {
    const char* name;
    std::function<void(IDDriver*&)> end;
};

// Every kind of end, for every backend.
class EndingRun : public OutputLevelsRun {
public:
    static const Ending ENDINGS[];
};
const Ending EndingRun::ENDINGS[] = {
    {"Stop", [](IDDriver*& d) { d->stop(); }},
    {"Restart", [](IDDriver*& d) { d->restart(); }},
    {"ResetDriver", [](IDDriver*& d) { resetDriver(d); }},
    {"Destroy",
     [](IDDriver*& d) {
         // The null tells the test's closing `if (driver)` that nothing is left to destroy;
         // without it the driver would be destroyed twice.
         destroy(d);
         d = nullptr;
     }},
};

TEST_P(EndingRun, EveryEndSetsTheSafeLevelsOnceAndTheRecordsFollow) {
    for (const Ending& ending : ENDINGS) {
        SCOPED_TRACE(ending.name);
        setLevel(6, 0);
        sim.clearInvocations();
        const RingMark before(Logger::recentLines());
        const int first = filledTagCount();
        IDDriver* driver = create();
        ASSERT_TRUE(driver->start(config(OUTPUTS)));
        ASSERT_TRUE(waitForACycle(first));
        // Lamp started at 0, so writing 1 gives it a last level that differs from its start level.
        // If it is still 1 after the end, the end neither drove it nor put the start level back.
        ASSERT_TRUE(driver->writeTag(first + LAMP, 1.0));
        // With the tools this is 3: "4=1" and "7=0" from the start and "7=1" from the write above.
        // What lies beyond it was run by the end.
        const std::size_t started = gpiosets().size();
        ending.end(driver);

        EXPECT_EQ(level(4), 0);
        EXPECT_EQ(level(6), 1);
        EXPECT_EQ(level(7), 1) << "an output without a safe level keeps its last level";
        // Read through the free function because the driver pointer is null after Destroy. The
        // records outlive the driver.
        EXPECT_EQ(DigitalInputOutput_TagRead(first + RELAY), 0.0);
        EXPECT_EQ(DigitalInputOutput_TagRead(first + VALVE), 1.0);
        EXPECT_THAT(before.holding(Logger::recentLines(), "outputs set to their safe levels"),
                    ElementsAre(HasSubstr("2 outputs set to their safe levels")));
        if (way() == Way::Chardev) {
            EXPECT_EQ(kernel.openDescriptors(), 0) << "released after the safe levels";
            for (const int line : {4, 6}) {
                // The calls of earlier rounds are in this list too, so only the last one is
                // compared. It must be the setting of the values, with no new request or
                // configuration after it. The check for an empty list guards back().
                const std::vector<unsigned long> calls = kernel.callsNaming(0, line);
                ASSERT_FALSE(calls.empty());
                EXPECT_EQ(calls.back(), GPIO_V2_LINE_SET_VALUES_IOCTL)
                    << "line " << line << " set on its held request";
            }
        } else {
            const std::vector<std::string> sets = gpiosets();
            EXPECT_THAT(std::vector<std::string>(sets.begin() + started, sets.end()),
                        ElementsAre("4=0", "6=1"))
                << "one gpioset per safe output, in table order";
        }
        if (driver) destroy(driver);
    }
}

// With the character device an output with a safe level but no start level is held from
// the start at the level it has, so that the safe level can be set on its request.
class HeldOutputRun : public EndingRun {};

TEST_P(HeldOutputRun, ASafeLevelAloneHoldsTheLineAtItsLevelUntilTheEnd) {
    for (const int present : {0, 1}) {
        for (const Ending& ending : ENDINGS) {
            SCOPED_TRACE(std::string(ending.name) + " from " + std::to_string(present));
            setLevel(6, present);
            // The fake kernel's records grow over all eight rounds (two levels, four ends), so
            // each round remembers where its own part begins.
            const std::size_t before = kernel.callsNaming(0, 6).size();
            const std::size_t drivenBefore = kernel.drivenLevels(0, 6).size();
            const int first = filledTagCount();
            IDDriver* driver = create();
            ASSERT_TRUE(driver->start(config(OUTPUTS)));
            ASSERT_TRUE(waitForACycle(first));
            // Returns the part of a list from position `from` on. The parameter is generic and
            // taken by value, so decltype gives the plain vector type and the same lambda serves
            // both calls and levels.
            const auto since = [&](auto all, std::size_t from) {
                return decltype(all)(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
            };
            // The order is what keeps the line steady. Its level has to be read before it becomes
            // an output, because the configuration that makes it one must already carry that
            // level.
            EXPECT_THAT(since(kernel.callsNaming(0, 6), before),
                        ElementsAre(GPIO_V2_GET_LINE_IOCTL, GPIO_V2_LINE_GET_VALUES_IOCTL,
                                    GPIO_V2_LINE_SET_CONFIG_IOCTL))
                << "requested as it is, read, made an output at that level";
            // No flags ask for neither input nor output: the kernel leaves the line's direction as
            // it finds it.
            EXPECT_EQ(requestsOf(6).back().config.flags, 0u);
            EXPECT_TRUE(kernel.lineNow(0, 6).output);
            EXPECT_THAT(since(kernel.drivenLevels(0, 6), drivenBefore), ElementsAre(present))
                << "the line never left its level";
            // This counts the requests held at the moment, unlike requestsOf(), which keeps
            // released ones. It must be 1 during the run and 0 after the end.
            EXPECT_EQ(kernel.requestsNaming(0, 6), 1);

            ending.end(driver);
            EXPECT_THAT(since(kernel.callsNaming(0, 6), before),
                        ElementsAre(GPIO_V2_GET_LINE_IOCTL, GPIO_V2_LINE_GET_VALUES_IOCTL,
                                    GPIO_V2_LINE_SET_CONFIG_IOCTL, GPIO_V2_LINE_SET_VALUES_IOCTL))
                << "the safe level is set on the held request";
            // The safe level is driven even where the line already has it: from 0 the list is 0, 1
            // and from 1 it is 1, 1.
            EXPECT_THAT(since(kernel.drivenLevels(0, 6), drivenBefore), ElementsAre(present, 1));
            EXPECT_EQ(kernel.requestsNaming(0, 6), 0) << "released after it";
            if (driver) destroy(driver);
        }
    }
    EXPECT_THAT(logLines("[ERROR]"), IsEmpty());
}

TEST_P(HeldOutputRun, AHostWriteSetsTheHeldLineAndALineHeldElsewhereIsOneError) {
    // Busy while the run starts, so the attempt to hold valve's line fails once. The line is freed
    // after the first cycle, and the write that follows has to get hold of it.
    holdElsewhere(6);
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(OUTPUTS)));
    ASSERT_TRUE(waitForACycle(first));
    kernel.holdElsewhere(0, 6, "");
    ASSERT_TRUE(driver->writeTag(first + VALVE, 1.0)) << "the line is free now";
    EXPECT_EQ(level(6), 1);
    destroy(driver);
    EXPECT_THAT(logLines("[ERROR]"),
                ElementsAre(HasSubstr("Tag valve: the line could not be held for its safe level 1: "
                                      "gpiochip0 line 6: Device or resource busy")));
    // Relay and valve. Valve counts although it could not be held at the start, because the host's
    // write obtained its line in the meantime.
    EXPECT_THAT(logLines("outputs set to their safe levels"),
                ElementsAre(HasSubstr("2 outputs set to their safe levels")));
}

// A write does not ask whether a run is active: with the tools it runs gpioset after a stop
// as before a start. The character device's requests end with the run, so there it is
// refused and the line keeps the level the end left.
TEST_P(OutputLevelsRun, AWriteAfterAStopRunsTheToolButFindsNoRequestOfTheKernel) {
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(OUTPUTS)));
    ASSERT_TRUE(waitForACycle(first));
    driver->stop();
    ASSERT_EQ(level(6), 1) << "the safe level";
    // Counted after the stop, so that the safe levels set by it are not taken for the writes
    // below.
    const std::size_t sets = gpiosets().size();
    const bool tools = way() != Way::Chardev;

    // The result of the write itself differs: true where gpioset can run, false where no request
    // is left. Lamp's record follows it and stays at 0 when the write is refused.
    EXPECT_EQ(DigitalInputOutput_TagWrite(first + LAMP, 1.0), tools);
    EXPECT_EQ(DigitalInputOutput_TagWrite(first + VALVE, 0.0), tools);
    EXPECT_EQ(level(7), tools ? 1 : 0);
    EXPECT_EQ(level(6), tools ? 0 : 1);
    EXPECT_EQ(DigitalInputOutput_TagRead(first + LAMP), tools ? 1.0 : 0.0);
    if (tools) {
        const std::vector<std::string> all = gpiosets();
        // In the order of the writes and not of the table, in which valve comes before lamp.
        EXPECT_THAT(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(sets), all.end()),
            ElementsAre("7=1", "6=0"));
    } else {
        EXPECT_EQ(kernel.openDescriptors(), 0) << "nothing is requested after the run";
    }
    destroy(driver);
}

TEST_P(OutputLevelsRun, ALineThatCannotBeSetIsOneErrorNamingItsTagAndTheRunGoesOn) {
    // The line stays busy to the end, so both the start level and the safe level fail. That gives
    // two errors in the log, and only valve is left in the count of safe levels.
    holdElsewhere(4);
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(OUTPUTS)));
    ASSERT_TRUE(waitForACycle(first)) << "the run goes on";
    EXPECT_EQ(level(7), 0) << "the other outputs start as asked";
    // The start level of 1 reaches the record only if the line took it.
    EXPECT_EQ(driver->readTag(first + RELAY), 0.0) << "the record keeps its value";

    destroy(driver);  // the run's logger has ended: its lines are all in
    EXPECT_THAT(logLines("[ERROR]"),
                ElementsAre(HasSubstr("Tag relay: the start level 1 could not be set"),
                            HasSubstr("Tag relay: the safe level 0 could not be set")));
    EXPECT_THAT(logLines("outputs set to their safe levels"),
                ElementsAre(HasSubstr("1 outputs set to their safe levels")));
    EXPECT_EQ(level(6), 1);
}

TEST_P(OutputLevelsRun, AConfigurationWithoutTheAttributesDrivesNothing) {
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(
        "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"in_ok\"/>"
        "<Tag Name=\"out\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip0\"/>")));
    ASSERT_TRUE(waitForACycle(first));
    driver->stop();
    // This check has meaning for the tools and the next one for the character device; each holds
    // trivially for the other backend.
    EXPECT_THAT(gpiosets(), IsEmpty());
    EXPECT_THAT(requestsOf(4), IsEmpty());
    EXPECT_THAT(logLines("safe levels"), IsEmpty());
    destroy(driver);
}

TEST_P(OutputLevelsRun, ASilentHostTripsTheWatchdogOnceAndItsNextCallClearsIt) {
    setLevel(6, 0);
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(OUTPUTS, " HostWatchdogMs=\"400\"")));
    // The reads of this wait are calls from the host, so the silence of 400 ms is counted from the
    // last of them.
    ASSERT_TRUE(waitForACycle(first));
    ASSERT_EQ(level(4), 1);
    // From here the host is silent.
    ASSERT_TRUE(waitForLevel(4, 0)) << "relay went to its safe level";
    ASSERT_TRUE(waitForLevel(6, 1)) << "valve went to its safe level";
    EXPECT_EQ(level(7), 0) << "lamp has no safe level";
    // More than twice the 400 ms, so a watchdog that fired repeatedly would leave further warnings
    // and fail the count at the end.
    usleep(900 * 1000);  // more cycles without a call: the watchdog fires once
    EXPECT_EQ(driver->readTag(first + RELAY), 0.0) << "the record follows; the call clears it";
    // Clearing the watchdog does not bring the old levels back: the read above still finds 0, and
    // it takes a write to drive the relay to 1 again.
    EXPECT_TRUE(driver->writeTag(first + RELAY, 1.0));
    EXPECT_EQ(level(4), 1) << "the host's write drives it again";
    // Twenty calls 50 ms apart last a second, well beyond 400 ms in total, but each gap is far
    // shorter than that.
    for (int i = 0; i < 20; ++i) {  // a host that keeps calling keeps its outputs
        usleep(50 * 1000);
        driver->readTag(first);
    }
    EXPECT_EQ(level(4), 1);
    destroy(driver);
    EXPECT_THAT(logLines("[WARN]"),
                ElementsAre(HasSubstr(
                    "no call from the host for 400 ms: outputs set to their safe levels")));
    EXPECT_THAT(logLines("the host watchdog is cleared"), SizeIs(1));
}

// A minute between cycles and 300 ms of watch: the watch fires, is cleared and fires again
// long before a second cycle, and never sooner than 300 ms after the last call.
TEST_P(OutputLevelsRun, TheWatchdogKeepsItsOwnTimeWithinALongPause) {
    using Clock = std::chrono::steady_clock;
    const auto watch = std::chrono::milliseconds(300);
    setLevel(6, 0);
    const int first = filledTagCount();
    IDDriver* driver = create();
    // Taken before the start, and `called` before the write, so the measured time is never shorter
    // than the real silence. A slow machine can only lengthen it and cannot make the lower bound
    // fail.
    const Clock::time_point started = Clock::now();
    // There is no wait for a cycle here, because its reads would count as calls from the host.
    // waitForLevel() gives up after five seconds, so a watch checked just once per cycle of a
    // minute would fail.
    ASSERT_TRUE(driver->start(config(OUTPUTS, " PollMs=\"60000\" HostWatchdogMs=\"300\"")));
    // No call from the start of the run: valve goes to its safe level.
    ASSERT_TRUE(waitForLevel(6, 1)) << "fired in the first pause";
    EXPECT_GE(Clock::now() - started, watch);

    const Clock::time_point called = Clock::now();
    ASSERT_TRUE(driver->writeTag(first + VALVE, 0.0));
    ASSERT_EQ(level(6), 0);
    ASSERT_TRUE(waitForLevel(6, 1)) << "fired again in the same pause, counted from the write";
    EXPECT_GE(Clock::now() - called, watch);

    destroy(driver);
    // Two firings but one clearing: the write cleared the first, and destroying the driver does
    // not count as a call that clears the second.
    EXPECT_THAT(logLines("no call from the host for 300 ms"), SizeIs(2));
    EXPECT_THAT(logLines("the host watchdog is cleared"), SizeIs(1));
}

TEST_P(OutputLevelsRun, WithoutAWatchdogASilentHostKeepsItsOutputs) {
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(OUTPUTS)));
    ASSERT_TRUE(waitForACycle(first));
    // Longer than the 300 and 400 ms used in the watchdog tests, and without a call from the host.
    usleep(1000 * 1000);
    EXPECT_EQ(level(4), 1);
    destroy(driver);
    EXPECT_THAT(logLines("no call from the host"), IsEmpty());
}

// An input to wait on; "pulse" pulses for 150 ms, "held" and "long" for ten seconds, "held"
// with a safe level.
constexpr char PULSES[] =
    "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"in_ok\"/>"
    "<Tag Name=\"pulse\" Type=\"DO\" Pin=\"8\" interface=\"gpiochip0\" PulseMs=\"150\"/>"
    "<Tag Name=\"held\" Type=\"DO\" Pin=\"9\" interface=\"gpiochip0\" PulseMs=\"10000\" "
    "Safe=\"1\"/>"
    "<Tag Name=\"long\" Type=\"DO\" Pin=\"10\" interface=\"gpiochip0\" PulseMs=\"10000\"/>";
// Offsets from the first tag as for OUTPUTS, with the input and "in_ok" again in the first two
// rows. The lines are 8, 9 and 10.
constexpr int PULSE = 2, HELD = 3, LONG = 4;

TEST_P(OutputLevelsRun, APulseEndsByItselfAndAWriteRestartsOrEndsIt) {
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(PULSES)));
    ASSERT_TRUE(waitForACycle(first));
    using Clock = std::chrono::steady_clock;

    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(driver->writeTag(first + PULSE, 5.0)) << "any nonzero value is a pulse";
    EXPECT_EQ(level(8), 1);
    // The record holds the level of the line and not the 5.0 that was written.
    EXPECT_EQ(driver->readTag(first + PULSE), 1.0);
    ASSERT_TRUE(waitForLevel(8, 0)) << "the pulse ended";
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(150));
    // Polled and not read once, because the line may be seen at 0 a moment before the record is
    // updated.
    EXPECT_TRUE(waitForValue(first + PULSE, 0.0)) << "the record follows the line";

    ASSERT_TRUE(driver->writeTag(first + PULSE, 1.0));
    usleep(100 * 1000);
    // Tells a restart from a pulse that just runs on: 100 ms have passed, so the first pulse would
    // end about 50 ms from here, while a restarted one lasts the full 150 ms.
    const Clock::time_point again = Clock::now();
    ASSERT_TRUE(driver->writeTag(first + PULSE, 1.0)) << "a write during a pulse restarts it";
    ASSERT_TRUE(waitForLevel(8, 0));
    EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(150));

    // This pulse lasts ten seconds, so the level 0 checked right after the second write cannot be
    // the pulse running out.
    ASSERT_TRUE(driver->writeTag(first + HELD, 1.0));
    ASSERT_TRUE(driver->writeTag(first + HELD, 0.0));
    EXPECT_EQ(level(9), 0) << "a write of 0 ends the pulse at once";
    EXPECT_EQ(driver->readTag(first + HELD), 0.0);
    destroy(driver);
    EXPECT_THAT(logLines("[ERROR]"), IsEmpty());
}

TEST_P(OutputLevelsRun, AStopEndsAPulseUnlessASafeLevelApplies) {
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config(PULSES)));
    ASSERT_TRUE(waitForACycle(first));
    ASSERT_TRUE(driver->writeTag(first + HELD, 1.0));
    ASSERT_TRUE(driver->writeTag(first + LONG, 1.0));
    // Changes the line in the fakes behind the driver's back; the driver still has a pulse running
    // on it.
    setLevel(9, 0);  // so that only the safe level can bring it back to 1
    const std::size_t before = gpiosets().size();
    driver->stop();
    EXPECT_EQ(level(10), 0) << "the pulse was ended";
    EXPECT_EQ(DigitalInputOutput_TagRead(first + LONG), 0.0);
    EXPECT_EQ(level(9), 1) << "the safe level wins over the pulse's end";
    EXPECT_EQ(DigitalInputOutput_TagRead(first + HELD), 1.0);
    if (way() != Way::Chardev) {
        const std::vector<std::string> sets = gpiosets();
        EXPECT_THAT(std::vector<std::string>(sets.begin() + before, sets.end()),
                    ElementsAre("10=0", "9=1"))
            << "pulses end first, then the safe levels";
    }
    EXPECT_THAT(logLines("outputs set to their safe levels"),
                ElementsAre(HasSubstr("1 outputs set to their safe levels")));
    destroy(driver);
}

const auto WAYS = ::testing::Values(Way::ToolsV1, Way::ToolsV2, Way::Chardev);
// GoogleTest needs these names to be unique and made of letters and digits; they end up in the
// full test name, as in "Backends/EndingRun.<test>/Tools1".
const auto WAY_NAME = [](const ::testing::TestParamInfo<Way>& info) {
    return std::string(nameOf(info.param));
};
INSTANTIATE_TEST_SUITE_P(Backends, OutputLevelsRun, WAYS, WAY_NAME);
// A derived fixture is a suite of its own: it needs its own instantiation and does not run the
// tests of its base again.
INSTANTIATE_TEST_SUITE_P(Backends, EndingRun, WAYS, WAY_NAME);
// Only the character device holds requests, so this suite runs with it alone and its tests look at
// the fake kernel without asking for the way.
INSTANTIATE_TEST_SUITE_P(Backends, HeldOutputRun, ::testing::Values(Way::Chardev), WAY_NAME);

// Values other than "0" and "1", and the attributes on a tag that is no output: a warning
// each, and the attribute is ignored.
TEST(OutputLevelsInThePlan, BadValuesAndOtherTypesAreWarningsAndIgnored) {
    // This test has no fixture, so it clears the table itself, here and at its end. The indexes
    // checked below count on tag "a" being at 0.
    resetTagState();
    TempDir dir;
    const std::string path = dir.write(
        "bad.xml",
        "<Options><settings/><Tags>\n"
        "<Tag Name=\"a\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\" OnStart=\"2\"/>\n"
        "<Tag Name=\"b\" Type=\"DO\" Pin=\"2\" interface=\"gpiochip0\" Safe=\"on\"/>\n"
        "<Tag Name=\"c\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\" OnStart=\"1\" "
        "Safe=\"0\"/>\n"
        "<Tag Name=\"d\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip0\" OnStart=\"1\"/>\n"
        "<Tag Name=\"e\" Type=\"DO\" Pin=\"5\" interface=\"gpiochip0\" PulseMs=\"0\"/>\n"
        "<Tag Name=\"f\" Type=\"DO\" Pin=\"6\" interface=\"gpiochip0\" PulseMs=\"1.5\"/>\n"
        "<Tag Name=\"g\" Type=\"DI\" Pin=\"7\" interface=\"gpiochip0\" PulseMs=\"100\"/>\n"
        "</Tags></Options>");
    const LoadPlan plan = makeLoadPlan(readConfigFile(path));
    std::vector<std::string> texts;
    for (const PlanWarning& warning : plan.warnings) {
        EXPECT_FALSE(warning.error) << warning.text;
        texts.push_back(std::to_string(warning.line) + ": " + warning.text);
    }
    // A superset, so the order does not matter and further warnings about these tags do not fail
    // the test.
    EXPECT_THAT(texts, ::testing::IsSupersetOf(
                           {"2: OnStart \"2\" is neither \"0\" nor \"1\"; it is ignored",
                            "3: Safe \"on\" is neither \"0\" nor \"1\"; it is ignored",
                            "4: OnStart applies only to Type \"DO\"; it is ignored",
                            "4: Safe applies only to Type \"DO\"; it is ignored",
                            "6: PulseMs \"0\" is no whole number from 1 to 600000; it is ignored",
                            "7: PulseMs \"1.5\" is no whole number from 1 to 600000; it is "
                            "ignored",
                            "8: PulseMs applies only to Type \"DO\"; it is ignored"}));
    // -1 and 600001 lie just outside the range. Unlike PulseMs, which begins at 1, this range
    // includes 0. The tag list is empty, so the one expected warning can only be about the Drv
    // attribute.
    for (const char* ms : {"-1", "600001", "1.5", "x"}) {
        const std::string bad =
            dir.write("drv.xml", std::string("<Options><Drv HostWatchdogMs=\"") + ms +
                                     "\"/><settings/><Tags/></Options>");
        const LoadPlan drv = makeLoadPlan(readConfigFile(bad));
        ASSERT_THAT(drv.warnings, SizeIs(1)) << ms;
        EXPECT_EQ(drv.warnings[0].text,
                  std::string("HostWatchdogMs \"") + ms +
                      "\" is no number of milliseconds from 0 to 600000; the host watchdog is "
                      "off");
        EXPECT_EQ(drv.drv.settings["HostWatchdogMs"].number, 0);
    }
    // The warnings do not stop the plan from being applied: the tags are created without the
    // ignored attributes.
    ASSERT_TRUE(applyLoadPlan(plan));
    for (int index = 0; index < filledTagCount(); ++index) {
        SCOPED_TRACE(Tag[index].name);
        const Settings<Element::Tag>& settings = tagSettings(index);
        EXPECT_EQ(settings["OnStart"].set, index == 3) << "only d asks for a level";
        EXPECT_FALSE(settings["Safe"].set);
        EXPECT_FALSE(settings["PulseMs"].set);
    }
    EXPECT_EQ(tagSettings(3)["OnStart"].number, 1);
    resetTagState();
}

}  // namespace
