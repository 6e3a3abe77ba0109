// SPDX-License-Identifier: MIT
// Whole runs through the plug-in boundary: configure, detect, cycle, read, write, stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "support/capture.h"
#include "support/host.h"
#include "support/plugin.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Drives the loaded plug-in against simulated GPIO tools and judges it from the outside: record
// values, simulated line levels, tool runs, captured output and the run state. A test writes an
// XML configuration through start, which hands it to one driver object kept for the whole test.
// Loading, chip detection and polling then go on in the driver's own threads, so tests wait for a
// value, a tool run or a state before they check. Records pile up over the starts of a test, so a
// later load's indexes go on where the earlier ones ended.
class Run : public ::testing::Test {
protected:
    Run() {
        sim.addChip(0, 32);
        sim.addChip(1, 16);
    }
    // Members are destroyed after this body, in reverse order, so the driver goes while the output
    // is still captured and the library still loaded.
    ~Run() override {
        if (driver) plugin.destroy(driver);
    }

    // The driver object is created at the first call and reused, while each call gets its own
    // file: run1.xml, then run2.xml. A failed assertion in here returns from start, not from the
    // test that called it.
    void start(const std::string& xml) {
        if (!driver) driver = plugin.create();
        ASSERT_TRUE(driver->start(dir.write("run" + std::to_string(++runs) + ".xml", xml)));
    }
    int gpiogetRuns() const {
        int count = 0;
        // rfind with position 0 can match at the start alone, so this counts the commands that
        // begin with "gpioget" and leaves out detection and writes.
        for (const std::string& run : sim.invocations()) count += run.rfind("gpioget", 0) == 0;
        return count;
    }
    // The count runs from the start of the test, not of the current run: after an earlier run, add
    // the number wanted to a gpiogetRuns() taken before.
    bool cycled(int cycles) const {
        return waitFor([&] { return gpiogetRuns() >= cycles; });
    }
    std::string runState() const {
        // A missing symbol gives a text that equals no state, so a comparison fails with a
        // readable message instead of a call through null.
        auto state = reinterpret_cast<DidoRunStateFn>(plugin.symbol("DigitalInputOutput_RunState"));
        return state ? state() : "no DigitalInputOutput_RunState";
    }
    bool reaches(const std::string& state) const {
        return waitFor([&] { return runState() == state; });
    }

    TempDir dir;
    SimGpio sim;
    Plugin plugin;
    FdCapture out;
    IDDriver* driver = nullptr;
    int runs = 0;
};

TEST_F(Run, InputsFollowTheLinesAndOutputsDriveThem) {
    sim.setLevel(0, 3, 1);
    sim.setLevel(1, 5, 0);
    start(configXml("", "      <interface Name=\"panel\" GPIOChip=\"1\"/>\n",
                    tagXml("door", "DI", 3, "gpiochip0") + tagXml("door_ok", "", 0, "") +
                        tagXml("button", "DI", 5, "panel") + tagXml("button_ok", "", 0, "") +
                        tagXml("lamp", "DO", 7, "panel")));
    // Record 3 is button_ok, the status of the last input in the file. Records count from 0 in
    // file order: door 0, door_ok 1, button 2, button_ok 3, lamp 4.
    ASSERT_TRUE(waitFor([&] { return plugin.read(3) == 1.0; })) << "first cycle ran";
    // Inputs read inverted: door's line is at 1 and gives 0.0, button's line is at 0 and gives
    // 1.0. Outputs are not inverted, as the lamp shows below.
    EXPECT_EQ(plugin.read(0), 0.0);
    EXPECT_EQ(plugin.read(1), 1.0);
    EXPECT_EQ(plugin.read(2), 1.0);

    sim.setLevel(0, 3, 0);
    EXPECT_TRUE(waitFor([&] { return plugin.read(0) == 1.0; }));

    EXPECT_TRUE(driver->writeTag(4, 1.0));
    EXPECT_EQ(sim.level(1, 7), 1);
    EXPECT_EQ(driver->readTag(4), 1.0);
    EXPECT_FALSE(driver->writeTag(0, 1.0)) << "an input is not written";
    EXPECT_EQ(plugin.tagCount(), 5);

    driver->stop();
    EXPECT_THAT(linesWith(out.text(), "Interface: gpiochip1, GPIOChip: 1"), IsEmpty())
        << "chips are detected after the listing";
    EXPECT_THAT(linesWith(out.text(), "Interface: panel, GPIOChip: 1"), testing::SizeIs(1));
}

// The tools see no edges: a counter reads 0.0 in its status, and holds what the host sets.
TEST_F(Run, ACounterWithTheToolsCountsNothingAndKeepsTheCountAHostWrites) {
    start(configXml("", "",
                    tagXml("meter", "CNT", 2, "gpiochip0") + tagXml("meter_ok", "", 0, "") +
                        tagXml("door", "DI", 3, "gpiochip0") + tagXml("door_ok", "", 0, "")));
    // The counter's status of 0.0 is also what an untouched record holds. Waiting for the door's
    // status first shows that a cycle has run and left it so.
    ASSERT_TRUE(waitFor([&] { return plugin.read(3) == 1.0; })) << "first cycle ran";
    EXPECT_EQ(plugin.read(1), 0.0);
    EXPECT_TRUE(driver->writeTag(0, 120.0));
    EXPECT_FALSE(driver->writeTag(0, -1.0)) << "no count";
    EXPECT_EQ(driver->readTag(0), 120.0);
    driver->stop();
    EXPECT_THAT(linesWith(out.text(), "\"meter\" is a counter"), testing::SizeIs(1));
}

// Whether detection still runs depends on when the stop comes: it is looked for after
// each tool run of the loading.
TEST_F(Run, StopRightAfterStartStillConfiguresButRunsNoCycle) {
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0")));
    driver->stop();
    EXPECT_EQ(gpiogetRuns(), 0);
    EXPECT_EQ(plugin.tagCount(), 1);
}

TEST_F(Run, StopDuringThePauseRunsNoFurtherCycle) {
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0")));
    ASSERT_TRUE(cycled(1));
    driver->stop();
    // Taken after stop has returned, so a cycle that was under way is counted in it.
    const int afterStop = gpiogetRuns();
    // Longer than the 300 ms pause between cycles, so a poll thread that had survived the stop
    // would show up as another tool run.
    usleep(400 * 1000);
    EXPECT_EQ(gpiogetRuns(), afterStop);
    // A second cycle may begin between the wait seeing the first one and the stop.
    EXPECT_LE(afterStop, 2);
}

TEST_F(Run, EveryRunAppendsItsRecordsAfterThoseOfEarlierRuns) {
    const std::string xml =
        configXml("", "",
                  tagXml("a", "DI", 1, "gpiochip0") + tagXml("a_ok", "", 0, "") +
                      tagXml("b", "DO", 2, "gpiochip0"));
    start(xml);
    ASSERT_TRUE(cycled(1));
    ASSERT_TRUE(driver->writeTag(2, 1.0));
    driver->stop();
    start(xml);
    ASSERT_TRUE(waitFor([&] { return plugin.tagCount() == 6; }));
    // Each load adds three records, so the second run's a, a_ok and b are 3, 4 and 5. Record 4 at
    // 1.0 means the second run has polled its own input.
    ASSERT_TRUE(waitFor([&] { return plugin.read(4) == 1.0; }));
    EXPECT_EQ(plugin.read(2), 1.0) << "the first run's output keeps its index and value";
    EXPECT_TRUE(driver->writeTag(5, 1.0));
    EXPECT_TRUE(driver->writeTag(2, 0.0)) << "earlier runs' outputs stay writable";
}

// The loads fill records 0 to 2, 3 to 5 and 6. The input at 5 ended its load, so the record after
// it, the relay at 6, must not be taken for its status.
TEST_F(Run, AnOutputAppendedAfterAnInputThatEndedItsLoadIsNotItsStatusRecord) {
    const std::string endsWithInput =
        configXml("", "",
                  tagXml("in", "DI", 1, "gpiochip0") + tagXml("in_ok", "", 0, "") +
                      tagXml("last", "DI", 2, "gpiochip0"));
    start(endsWithInput);
    driver->stop();
    start(endsWithInput);
    driver->stop();
    start(configXml("", "", tagXml("relay", "DO", 9, "gpiochip0")));
    const int before = gpiogetRuns();
    ASSERT_TRUE(cycled(before + 1));
    ASSERT_EQ(plugin.tagCount(), 7);
    // 0.0 is written because a status of a good read is 1.0: if the following cycles put one here,
    // the value would change.
    ASSERT_TRUE(driver->writeTag(6, 0.0));
    ASSERT_TRUE(cycled(before + 3));
    EXPECT_EQ(plugin.read(6), 0.0) << "no status value lands on the output";
    EXPECT_EQ(plugin.read(3), 1.0) << "the second load's first input has no status record "
                                      "before it, and its own record reads its line";
    EXPECT_EQ(plugin.read(4), 1.0) << "within a load the status records behave as before";
}

TEST_F(Run, ARunWhoseConfigurationFailsMarksEveryInputAsNoLongerPolled) {
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0") + tagXml("in_ok", "", 0, "")));
    ASSERT_TRUE(waitFor([&] { return plugin.read(1) == 1.0; }));
    driver->stop();
    EXPECT_EQ(plugin.read(1), 1.0) << "a run ended by stop leaves the values";
    start("<Options><settings/></Options>");
    EXPECT_TRUE(waitFor([&] { return plugin.read(1) == 0.0; }));
    EXPECT_EQ(driver->status(), "Running");
    // The log line may be printed later than the status value changes, so it gets a wait of its
    // own.
    EXPECT_TRUE(
        waitFor([&] { return !linesWith(out.text(), "inputs are no longer polled").empty(); }));
    EXPECT_THAT(linesWith(out.text(), "[ERROR]"), Contains(HasSubstr("Missing <TAGS>...")));
}

// ---- What DigitalInputOutput_RunState tells a host ------------------------------------

TEST_F(Run, TheRunStateFollowsARunFromLoadingToRunningAndBackToStopped) {
    EXPECT_EQ(runState(), "stopped");
    // Holding up detection keeps the run in "loading" long enough for the check right after start.
    sim.setDetectFault("hang");  // detection lasts until the tool deadline
    start(configXml("ToolTimeoutMs=\"1500\"", "", tagXml("in", "DI", 1, "gpiochip0")));
    EXPECT_EQ(runState(), "loading");
    ASSERT_TRUE(reaches("degraded")) << "the hung detection found no chip";
    driver->stop();
    EXPECT_THAT(linesWith(out.text(), "[WARN]"), Contains(HasSubstr("No GPIO chip was detected")));
    sim.setDetectFault("");
    EXPECT_EQ(runState(), "stopped");
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0") + tagXml("in_ok", "", 0, "")));
    EXPECT_TRUE(reaches("running"));
    EXPECT_EQ(driver->status(), "Running");
}

struct BadFile {
    // Becomes the last part of the test's name, as in
    // Files/FailedLoad.IsFailedWhileStatusStillSaysRunningUntilStop/Missing, so it has to be
    // unique and made of letters, digits and underscores.
    const char* scenario;
    const char* xml;  // null: the file does not exist
};

// Run already brings the ::testing::Test base, so the parameter comes from WithParamInterface;
// TestWithParam would add a second one.
class FailedLoad : public Run, public ::testing::WithParamInterface<BadFile> {};

// start returns true even for a file that cannot be loaded, because the file is read later, on the
// driver's threads. The failure shows in the run state, and no record is added, not even for the
// Tag element in the unclosed file.
TEST_P(FailedLoad, IsFailedWhileStatusStillSaysRunningUntilStop) {
    driver = plugin.create();
    const std::string path =
        GetParam().xml ? dir.write("bad.xml", GetParam().xml) : dir.file("missing.xml");
    ASSERT_TRUE(driver->start(path));
    EXPECT_TRUE(reaches("failed"));
    EXPECT_EQ(driver->status(), "Running");
    EXPECT_EQ(plugin.tagCount(), 0);
    driver->stop();
    EXPECT_EQ(runState(), "stopped");
}

INSTANTIATE_TEST_SUITE_P(Files, FailedLoad,
                         ::testing::Values(BadFile{"Missing", nullptr},
                                           BadFile{"UnclosedElement",
                                                   "<Options><settings/><Tags><Tag Name=\"a\">"},
                                           BadFile{"NoTags", "<Options><settings/></Options>"}),
                         [](const auto& info) { return std::string(info.param.scenario); });

TEST_F(Run, AFullTableFailsTheRunThatLoadsNothingAndKeepsTheEarlierRecords) {
    std::string tags;
    for (int i = 0; i < 299; ++i) {
        // i % 32 keeps the pins within chip 0's 32 lines; several inputs share a line.
        tags += tagXml("in" + std::to_string(i), "DI", i % 32, "gpiochip0") +
                tagXml("ok" + std::to_string(i), "", 0, "");
    }
    start(configXml("", "", tags));  // 598 records
    ASSERT_TRUE(reaches("running"));
    driver->stop();
    const std::string three = configXml("", "",
                                        tagXml("a", "DI", 1, "gpiochip0") + tagXml("b", "", 0, "") +
                                            tagXml("c", "DO", 9, "gpiochip1"));
    // 598 records leave room at 598 and 599 for a and b. c is the 1 Tag element reported as left
    // out, and the run still counts as running; the next start fits none of the 3 and fails.
    start(three);  // two of its three fit
    ASSERT_TRUE(reaches("running"));
    EXPECT_EQ(plugin.tagCount(), TAG_TABLE_SIZE);
    driver->stop();

    start(three);
    EXPECT_TRUE(reaches("failed"));
    EXPECT_EQ(plugin.tagCount(), TAG_TABLE_SIZE);
    EXPECT_STREQ(static_cast<TagRecord*>(plugin.symbol("Tag"))[598].name, "a");
    // Two levels in turn force the value to change, 1 to 0.0 and then 0 to 1.0, which a record
    // left over from the earlier run could not do by itself.
    for (const int level : {1, 0}) {
        sim.setLevel(0, 1, level);
        EXPECT_TRUE(waitFor([&] { return plugin.read(598) == 1.0 - level; }))
            << "the records of earlier runs are still polled";
    }
    EXPECT_EQ(runState(), "failed") << "the cycles do not hide the failure";
    driver->stop();
    EXPECT_THAT(linesWith(out.text(), "[ERROR]"),
                Contains(HasSubstr("The tag table is full (600 records): 3 Tag elements")));
    EXPECT_THAT(linesWith(out.text(), "[ERROR]"),
                Contains(HasSubstr("The tag table is full (600 records): 1 Tag elements")));

    // Unloading the library is the way to an empty table.
    plugin.destroy(driver);
    // Keeps the fixture's destructor from destroying the object a second time, through a library
    // that is closed by then.
    driver = nullptr;
    plugin.close();
    Plugin again;
    EXPECT_EQ(again.tagCount(), 0);
}

TEST_F(Run, FailingReadsAndMissingChipsDegradeTheRunUntilTheyAreGone) {
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0") + tagXml("in_ok", "", 0, "")));
    ASSERT_TRUE(reaches("running"));
    sim.setFault(0, "error");
    EXPECT_TRUE(reaches("degraded"));
    EXPECT_EQ(plugin.read(1), 0.0);
    sim.setFault(0, "");
    EXPECT_TRUE(reaches("running"));
    driver->stop();

    // An output on a chip the device lacks degrades the run from its start.
    start(configXml("", "", tagXml("relay", "DO", 3, "gpiochip7")));
    EXPECT_TRUE(reaches("degraded"));
    // This load has no input, so the tool runs come from the first load's input, which is still
    // polled. Its good reads do not lift the state, since the missing chip remains.
    EXPECT_TRUE(cycled(gpiogetRuns() + 2));
    EXPECT_EQ(runState(), "degraded");
}

TEST_F(Run, ARunWithoutFileLoggingWritesNothingToTheLogFile) {
    char* previous = getcwd(nullptr, 0);
    // The log file is opened relative to the working directory, which belongs to the whole process
    // and is therefore put back at the end.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    start(configXml("LogLevel=\"2\" FileLogging=\"1\"", "", tagXml("in", "DI", 1, "gpiochip0")));
    ASSERT_TRUE(cycled(1));
    driver->stop();
    const std::string logged = readFile(dir.file("dido_driver.log"));
    EXPECT_THAT(logged, HasSubstr("Tag Name:in,Type:DI,Pin:1"));
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0")));
    ASSERT_TRUE(cycled(3));
    driver->stop();
    EXPECT_EQ(readFile(dir.file("dido_driver.log")), logged);
    ASSERT_EQ(chdir(previous), 0);
    free(previous);
}

// Host threads read and write throughout while the poll thread cycles over a full table.
TEST_F(Run, HostThreadsReadWholeValuesWhileThePollThreadCycles) {
    for (int chip = 0; chip < 4; ++chip) sim.addChip(chip, 128);
    std::string tags;
    for (int i = 0; i < 200; ++i) {
        const std::string chip = "gpiochip" + std::to_string(i % 4);
        tags += tagXml("in" + std::to_string(i), "DI", i % 100, chip) + tagXml("ok", "", 0, "") +
                tagXml("out" + std::to_string(i), "DO", 100 + i % 28, chip);
    }
    start(configXml("", "", tags));
    ASSERT_TRUE(waitFor([&] { return plugin.tagCount() == 600; }));
    ASSERT_TRUE(cycled(1));

    // Inputs and statuses give 0.0 or 1.0, and the writers below pick from this set. All five are
    // exact in binary, so looking a value up by equality works.
    const std::set<double> written{0.0, 0.25, 0.75, 1.0, 1.25};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, writes{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the thread runs.
        hosts.emplace_back([&, t] {
            unsigned n = t;
            while (!stop) {
                // 7919 shares no factor with 600, so the steps reach all the records, moving 119
                // on each time: 0, 119, 238. Unsigned n may wrap without harm.
                const int index = static_cast<int>(n++ * 7919 % 600);
                const double value = driver->readTag(index);
                if (!written.count(value)) ++torn;
                // Outputs are the records 2, 5, 8 and so on, and the four even-numbered threads
                // write them. Thread 0 comes to index 119 with n = 1; n is 2 by the time of the
                // write, so it writes the third value, 0.75.
                if (index % 3 == 2 && t % 2 == 0) {
                    writes += driver->writeTag(index, *std::next(written.begin(), n % 5));
                }
            }
        });
    }
    usleep(3 * 1000 * 1000);
    stop = true;
    for (auto& host : hosts) host.join();
    driver->stop();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(writes, 0);
}

// The table and the output chips are known only once the poll thread has loaded and
// detected: a write that comes before waits for that, and the host need not poll.
TEST_F(Run, AWriteRightAfterStartWaitsForDetectionAndSucceeds) {
    start(configXml("", "", tagXml("relay", "DO", 9, "gpiochip0")));
    EXPECT_TRUE(driver->writeTag(0, 1.0));
    EXPECT_EQ(sim.level(0, 9), 1);
    EXPECT_EQ(plugin.read(0), 1.0);
    // A write that the loaded table refuses is still refused once it has waited.
    driver->stop();
    start(configXml("", "", tagXml("in", "DI", 9, "gpiochip0")));
    // Index 1 is this load's input, as the relay of the first load keeps index 0.
    EXPECT_FALSE(driver->writeTag(1, 1.0));
}

TEST_F(Run, ADirectWorkerCallDuringARunDoesNothing) {
    start(configXml("", "", tagXml("in", "DI", 1, "gpiochip0") + tagXml("in_ok", "", 0, "")));
    ASSERT_TRUE(cycled(1));
    auto direct = reinterpret_cast<int (*)(const std::string&)>(plugin.symbol("DigiRTUIOInit"));
    ASSERT_NE(direct, nullptr);
    FdCapture err(2);
    // The call returns 0 here and also when it loads something, so the refusal has to be proved by
    // the error line and the unchanged record count.
    EXPECT_EQ(direct(dir.write("direct.xml", configXml("", "", tagXml("x", "DI", 2, "gpiochip0")))),
              0);
    err.stop();
    EXPECT_THAT(err.text(), HasSubstr("a driver run is active; DigiRTUIOInit does nothing"));
    EXPECT_EQ(plugin.tagCount(), 2) << "the direct call loaded nothing";
    driver->stop();
    // Without a run, a direct call loads and detects and returns, with no cycle.
    const int before = gpiogetRuns();
    EXPECT_EQ(direct(dir.write("alone.xml", configXml("", "", tagXml("y", "DI", 3, "gpiochip0")))),
              0);
    // No wait is needed: the direct call loads in the calling thread, and its one record follows
    // the two of the run.
    EXPECT_EQ(plugin.tagCount(), 3);
    EXPECT_EQ(gpiogetRuns(), before);
}

}  // namespace
