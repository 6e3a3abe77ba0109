// SPDX-License-Identifier: MIT
// The input cycle and the tag entry points, against the simulated GPIO tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "support/log_lines.h"
#include "support/sim_gpio.h"
#include "tags/tags.h"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Picks the recorded command lines that start with the tool's name, in the order of the record, so
// tests can check the order of runs as well as their arguments.
std::vector<std::string> toolRuns(const SimGpio& sim, const char* tool) {
    std::vector<std::string> runs;
    for (const std::string& run : sim.invocations()) {
        if (run.rfind(tool, 0) == 0) runs.push_back(run);
    }
    return runs;
}

// Gives each case two chips of 32 lines, a reset tag table and a running logger. Cases fill the
// table with addTag, bind it and run a cycle or a write, then look at the stored values, the
// recorded tool runs and the log.
class IoEngine : public ::testing::Test {
protected:
    IoEngine() {
        // The tag table is shared by the whole process, so it is reset before the case adds its
        // own records.
        resetTagState();
        sim.addChip(0, 32);
        sim.addChip(1, 32);
        // Maps an interface name to a chip number. Cases add further names, and several may lead
        // to the same chip.
        GPIOChip["gpiochip0"] = 0;
        GPIOChip["gpiochip1"] = 1;
        // Some cases look for debug lines, which a higher level would hold back.
        Logger::setLevel(Logger::DEBUG);
        Logger::init();
    }
    ~IoEngine() override { Logger::shutdown(); }

    // Reads the ring while the logger is stopped and starts it again, so later steps of the case
    // can still log. The mark is set when the case begins and does not move, so a second call
    // finds lines from before the first one too.
    std::vector<std::string> logLines(const std::string& needle) {
        Logger::shutdown();
        std::vector<std::string> found;
        for (const std::string& line : mark_.after(Logger::recentLines())) {
            if (line.find(needle) != std::string::npos) found.push_back(line);
        }
        Logger::init();
        return found;
    }
    double value(int index) { return DigitalInputOutput_TagRead(index); }

    // Appends a record and returns its index. The position matters: a cycle writes an input's
    // status into the record right after it, so tests add the status record directly behind its
    // input.
    int addTag(const char* name, const char* type, int pin, const char* interface) {
        const int index = Tagcount;
        TagRecord& record = Tag[index];
        // Zeroing the record first, and copying one character less than each field holds, keeps
        // the texts terminated even when they are cut.
        std::memset(&record, 0, sizeof record);
        std::strncpy(record.name, name, sizeof record.name - 1);
        std::strncpy(record.type, type, sizeof record.type - 1);
        std::strncpy(record.interface, interface, sizeof record.interface - 1);
        record.pin = pin;
        record.chip = CHIP_UNRESOLVED;
        // The count is raised after the record is filled, with release order, so a thread that
        // loads it with acquire order sees the whole record. This matters where a case adds a tag
        // from a second thread.
        std::atomic_ref<std::int32_t>(Tagcount).store(index + 1, std::memory_order_release);
        // The new record has no chip yet, so the next cycle() has to bind again.
        bound_ = false;
        return index;
    }
    // Binds the table as a run does after chip detection, when tags were added since.
    void bind() {
        bindToChips();
        bound_ = true;
    }
    // Binds only when tags were added since the last time. Cases that need the cycle's result, or
    // that change GPIOChip after binding, call runInputCycle() themselves.
    void cycle() {
        if (!bound_) bind();
        runInputCycle();
    }

    bool bound_ = false;
    // Earlier cases' lines stay in the ring.
    RingMark mark_{Logger::recentLines()};

    SimGpio sim;
};

// ---- Which lines a cycle requests ------------------------------------------------------

struct BlockCase {
    const char* scenario;
    std::vector<std::pair<int, const char*>> inputs;  // pin, interface
    // An empty list means that gpioget must not run at all.
    std::vector<std::string> expectedRuns;
};

class BlockReads : public IoEngine, public ::testing::WithParamInterface<BlockCase> {};

// Each input gets a status record behind it, so no input takes the status of the one before.
TEST_P(BlockReads, RequestOnlyTheInputLinesOfEachBlockOncePerCycle) {
    // Two names for chip 0, which lets a case show that lines are grouped by chip and not by
    // interface name.
    GPIOChip["panelA"] = 0;
    GPIOChip["panelB"] = 0;
    for (const auto& [pin, interface] : GetParam().inputs) {
        addTag("in", "DI", pin, interface);
        addTag("in_status", "", 0, "");
    }
    cycle();
    EXPECT_THAT(toolRuns(sim, "gpioget"), ElementsAreArray(GetParam().expectedRuns));
}

// A block is 16 lines: pins 3 and 12 share one run, while 15 and 16 lie in 0..15 and 16..31 and
// need two. Pins 12, 3, 12 become "3 12". The runs for two chips come in the order of their tags,
// here chip 1 first. An unknown interface or a negative pin leads to no run.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BlockReads,
    ::testing::Values(BlockCase{"TwoPinsOfOneBlock",
                                {{3, "gpiochip0"}, {12, "gpiochip0"}},
                                {"gpioget gpiochip0 3 12"}},
                      BlockCase{"PinsAcrossABlockEdge",
                                {{15, "gpiochip0"}, {16, "gpiochip0"}},
                                {"gpioget gpiochip0 15", "gpioget gpiochip0 16"}},
                      BlockCase{"TwoInterfacesOnOneChip",
                                {{2, "panelA"}, {9, "panelB"}},
                                {"gpioget gpiochip0 2 9"}},
                      BlockCase{"OffsetsInAscendingOrderEachOnce",
                                {{12, "gpiochip0"}, {3, "gpiochip0"}, {12, "gpiochip0"}},
                                {"gpioget gpiochip0 3 12"}},
                      BlockCase{"OneRunPerChip",
                                {{1, "gpiochip1"}, {1, "gpiochip0"}},
                                {"gpioget gpiochip1 1", "gpioget gpiochip0 1"}},
                      BlockCase{"UnknownInterface", {{1, "nowhere"}}, {}},
                      BlockCase{"NegativePin", {{-3, "gpiochip0"}}, {}}),
    [](const auto& info) { return info.param.scenario; });

// An input that is polled writes its status into the next record. A skipped one must not, and the
// 5.0 put there beforehand shows that it stays.
TEST_F(IoEngine, AnUnknownInterfaceIsSkippedWithADebugLineAndTouchesNothing) {
    const int in = addTag("lost", "DI", 1, "nowhere");
    const int next = addTag("lost_status", "DO", 2, "gpiochip0");
    storeValue(Tag[next], 5.0);
    cycle();
    EXPECT_EQ(value(in), 0.0);
    EXPECT_EQ(value(next), 5.0);
    EXPECT_THAT(logLines("[SKIPPING_TAG]"), ElementsAre(HasSubstr("[DEBUG] [TID:")));
    // The carriage return is part of the logged text.
    EXPECT_THAT(logLines("[SKIPPING_TAG]:->lost ,Interface:nowhere Not Detected...\r"),
                ::testing::SizeIs(1));
}

TEST_F(IoEngine, AnOutputAndABusyLineInABlockOfInputsAreNeverRequested) {
    const int in3 = addTag("in3", "DI", 3, "gpiochip0");
    const int status3 = addTag("in3_status", "", 0, "");
    const int in12 = addTag("in12", "DI", 12, "gpiochip0");
    addTag("in12_status", "", 0, "");
    addTag("out5", "DO", 5, "gpiochip0");
    sim.setBusy(0, 9);
    // Levels are inverted when stored: 0 at the line gives 1.0 and 1 gives 0.0.
    sim.setLevel(0, 3, 0);
    sim.setLevel(0, 12, 1);
    cycle();
    EXPECT_THAT(toolRuns(sim, "gpioget"), ElementsAre("gpioget gpiochip0 3 12"));
    EXPECT_EQ(value(in3), 1.0);
    EXPECT_EQ(value(in12), 0.0);
    EXPECT_EQ(value(status3), 1.0);
}

// ---- Values and status records -----------------------------------------------------------

TEST_F(IoEngine, InputsReadInvertedWithAGoodStatus) {
    // The two inputs stand at opposite levels, yet both status records must be 1.0: the status
    // tells whether the read worked, not what was read.
    const int low = addTag("low", "DI", 4, "gpiochip0");
    const int lowStatus = addTag("low_status", "", 0, "");
    const int high = addTag("high", "DI", 5, "gpiochip0");
    const int highStatus = addTag("high_status", "", 0, "");
    sim.setLevel(0, 4, 0);
    sim.setLevel(0, 5, 1);
    cycle();
    EXPECT_EQ(value(low), 1.0);
    EXPECT_EQ(value(lowStatus), 1.0);
    EXPECT_EQ(value(high), 0.0);
    EXPECT_EQ(value(highStatus), 1.0);
    EXPECT_THAT(logLines("[TAG]:->low ,Interface:gpiochip0 ,Chip:->0 , Pin:->4 , Value:1.000000\r"),
                ::testing::SizeIs(1));
    // The status line shows the input's chip and pin, 4 here although the status record has pin 0,
    // but the record's own empty interface.
    EXPECT_THAT(
        logLines("[TAG_STATUS]:->low_status ,Interface: ,Chip:->0 , Pin:->4 , Value:1.000000\r"),
        ::testing::SizeIs(1));
}

TEST_F(IoEngine, ABlockWhoseLinesAllReadZeroIsAGoodRead) {
    const int a = addTag("a", "DI", 0, "gpiochip0");
    const int aStatus = addTag("a_status", "", 0, "");
    const int b = addTag("b", "DI", 1, "gpiochip0");
    const int bStatus = addTag("b_status", "", 0, "");
    // No level is set, so both lines read 0. Such an answer must not be taken for a failed read,
    // and the two status records show that it is not.
    cycle();
    EXPECT_EQ(value(a), 1.0);
    EXPECT_EQ(value(b), 1.0);
    EXPECT_EQ(value(aStatus), 1.0);
    EXPECT_EQ(value(bStatus), 1.0);
}

TEST_F(IoEngine, AFailedReadKeepsTheValueAndMarksTheStatusUntilTheNextGoodRead) {
    // Level 0 gives the value 1.0 to start from. During each fault the level is 1, which a good
    // read would store as 0.0, so a value still at 1.0 proves that nothing was taken from the
    // failed read.
    const int in = addTag("in", "DI", 7, "gpiochip0");
    const int status = addTag("in_status", "", 0, "");
    sim.setLevel(0, 7, 0);
    cycle();
    ASSERT_EQ(value(in), 1.0);
    // The four faults are tried in turn on the same tag, each followed by a good cycle, so each
    // starts from a good status.
    for (const char* fault : {"error", "short", "silent", "garbage"}) {
        SCOPED_TRACE(fault);
        sim.setFault(0, fault);
        sim.setLevel(0, 7, 1);
        cycle();
        EXPECT_EQ(value(in), 1.0);
        EXPECT_EQ(value(status), 0.0);
        sim.setFault(0, "");
        // Back to level 0 before the good cycle, so the value is 1.0 again for the next fault.
        sim.setLevel(0, 7, 0);
        cycle();
        EXPECT_EQ(value(status), 1.0);
    }
    // With no fault set, the same level 1 is now taken over as 0.0.
    sim.setLevel(0, 7, 1);
    cycle();
    EXPECT_EQ(value(in), 0.0);
}

// An operator sees a block's reads start failing and recover at the default level, once
// each, however many cycles the failure lasts; the cycle counts the inputs it could not read.
TEST_F(IoEngine, ABlockThatStartsFailingWarnsOnceAndItsRecoveryIsToldOnce) {
    // Pins 3 and 5 lie in the block 0..15, pin 18 in 16..31, and "lost" leads to no chip. That
    // makes two blocks to warn about and four inputs to count.
    addTag("a", "DI", 3, "gpiochip0");
    addTag("a_ok", "", 0, "");
    addTag("b", "DI", 5, "gpiochip0");
    addTag("c", "DI", 18, "gpiochip0");
    addTag("lost", "DI", 1, "nowhere");
    // Bound by hand, because the cycles below are called directly for the count they return.
    bind();
    EXPECT_EQ(runInputCycle(), 1) << "the input whose interface leads to no chip";
    sim.setFault(0, "error");
    // Three inputs on the failing chip and the one without a chip make 4, in each of the three
    // cycles, though a warning is expected for the first one alone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runInputCycle(), 4);
    sim.setFault(0, "");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(runInputCycle(), 1);
    // A block that has recovered must warn again when it fails anew. With two blocks that makes
    // four warnings against two recoveries.
    sim.setFault(0, "error");
    runInputCycle();

    const auto warned = [](const char* lines) {
        return AllOf(HasSubstr("[WARN]"),
                     HasSubstr("gpiochip0 lines " + std::string(lines) + " can no longer be read"));
    };
    const auto recovered = [](const char* lines) {
        return AllOf(HasSubstr("[INFO]"),
                     HasSubstr("gpiochip0 lines " + std::string(lines) + " are read again"));
    };
    // Within a cycle the lower block is reported first, so the order of the lines is checked too.
    EXPECT_THAT(logLines("can no longer be read"),
                ElementsAre(warned("0..15"), warned("16..31"), warned("0..15"), warned("16..31")));
    EXPECT_THAT(logLines("are read again"), ElementsAre(recovered("0..15"), recovered("16..31")));
}

TEST_F(IoEngine, AnInputRightAfterAnInputFirstTakesItsStatusThenItsOwnBit) {
    for (int i = 0; i < 4; ++i) addTag("pad", "DO", 20 + i, "gpiochip1");
    const int first = addTag("first", "DI", 1, "gpiochip0");
    const int second = addTag("second", "DI", 1, "gpiochip1");
    const int after = addTag("after", "", 0, "");
    // The messages below speak of records 4 and 5, so the position is checked first.
    ASSERT_EQ(first, 4);
    sim.setFault(1, "error");
    storeValue(Tag[second], 0.5);
    cycle();
    EXPECT_EQ(value(second), 1.0) << "the status of record 4";
    EXPECT_EQ(value(after), 0.0) << "the failed status of record 5";
}

// The status goes by position and not by type: the failed read puts 0.0 over the 1.0 that the
// write stored in the output.
TEST_F(IoEngine, AnOutputAfterAnInputReceivesItsStatus) {
    addTag("in", "DI", 1, "gpiochip0");
    const int out = addTag("out", "DO", 2, "gpiochip0");
    bind();
    ASSERT_TRUE(DigitalInputOutput_TagWrite(out, 1.0));
    ASSERT_EQ(value(out), 1.0);
    sim.setFault(0, "error");
    cycle();
    EXPECT_EQ(value(out), 0.0);
}

TEST_F(IoEngine, AnInputInTheLastRecordWritesNothingAfterIt) {
    const int in = addTag("last", "DI", 6, "gpiochip0");
    storeValue(Tag[in + 1], 9.0);  // an unfilled record must stay as it is
    cycle();
    EXPECT_EQ(value(in), 1.0);
    EXPECT_EQ(value(in + 1), 9.0);
    // With no record behind the input there is no status to log either.
    EXPECT_THAT(logLines("[TAG_STATUS]"), IsEmpty());
}

// The type is compared with its case: "di" causes no tool run, and both records keep the 0.0 they
// were added with.
TEST_F(IoEngine, OnlyTheExactTypeDIIsAnInput) {
    const int lower = addTag("lower", "di", 1, "gpiochip0");
    const int status = addTag("lower_status", "", 0, "");
    cycle();
    EXPECT_THAT(toolRuns(sim, "gpioget"), IsEmpty());
    EXPECT_EQ(value(lower), 0.0);
    EXPECT_EQ(value(status), 0.0);
}

TEST_F(IoEngine, ANegativePinRunsNoToolAndReportsAFailedStatus) {
    const int in = addTag("neg", "DI", -3, "gpiochip0");
    const int status = addTag("neg_status", "", 0, "");
    // Starts as good, so the 0.0 found afterwards must have been written by the cycle.
    storeValue(Tag[status], 1.0);
    cycle();
    EXPECT_EQ(value(in), 0.0);
    EXPECT_EQ(value(status), 0.0);
}

// The status becomes good through a cycle first, so its fall to 0.0 comes from
// markInputsUnpolled(). The output does not follow an input and keeps its 1.0.
TEST_F(IoEngine, MarkingInputsUnpolledFailsEveryStatusRecord) {
    addTag("in", "DI", 1, "gpiochip0");
    const int status = addTag("in_status", "", 0, "");
    const int out = addTag("out", "DO", 2, "gpiochip0");
    cycle();
    ASSERT_EQ(value(status), 1.0);
    storeValue(Tag[out], 1.0);
    markInputsUnpolled();
    EXPECT_EQ(value(status), 0.0);
    EXPECT_EQ(value(out), 1.0);
    EXPECT_THAT(logLines("inputs are no longer polled"), ElementsAre(HasSubstr("[ERROR]")));
}

// ---- Writes ----------------------------------------------------------------------------

TEST_F(IoEngine, AWriteDrivesTheLineOfTheChipItsInterfaceNames) {
    // The interface name differs from the chip's, which shows that the command is built from the
    // chip number: "relays" leads to gpiochip1.
    GPIOChip["relays"] = 1;
    const int out = addTag("relay", "DO", 17, "relays");
    // A write needs the chip found by binding; until then the record has CHIP_UNRESOLVED.
    bind();
    EXPECT_TRUE(DigitalInputOutput_TagWrite(out, 1.0));
    EXPECT_THAT(toolRuns(sim, "gpioset"), ElementsAre("gpioset gpiochip1 17=1"));
    EXPECT_EQ(sim.level(1, 17), 1);
    EXPECT_EQ(value(out), 1.0);
    EXPECT_THAT(logLines("**********Tag Write**********\r"), ::testing::SizeIs(1));
}

TEST_F(IoEngine, AWriteTruncatesForTheLineAndStoresTheValueAsGiven) {
    // 0.7 becomes 0 and 1.9 becomes 1 on the line, cut and not rounded, while the record keeps
    // 0.7. The line is set to 1 beforehand so that the 0 shows as a change.
    const int out = addTag("out", "DO", 3, "gpiochip0");
    bind();
    sim.setLevel(0, 3, 1);
    EXPECT_TRUE(DigitalInputOutput_TagWrite(out, 0.7));
    EXPECT_EQ(sim.level(0, 3), 0);
    EXPECT_EQ(value(out), 0.7);
    EXPECT_TRUE(DigitalInputOutput_TagWrite(out, 1.9));
    EXPECT_EQ(sim.level(0, 3), 1);
    EXPECT_THAT(toolRuns(sim, "gpioset"),
                ElementsAre("gpioset gpiochip0 3=0", "gpioset gpiochip0 3=1"));
}

TEST_F(IoEngine, AWriteTheToolRejectsFailsAndKeepsTheOldValue) {
    // Two ways to fail after a good write: the value 2 reaches the tool and is rejected there, and
    // later the line is busy. Both times the stored 1.0 must remain, and one error line is logged
    // for each.
    const int out = addTag("out", "DO", 4, "gpiochip0");
    bind();
    ASSERT_TRUE(DigitalInputOutput_TagWrite(out, 1.0));
    EXPECT_FALSE(DigitalInputOutput_TagWrite(out, 2.0));
    EXPECT_THAT(toolRuns(sim, "gpioset"),
                ElementsAre("gpioset gpiochip0 4=1", "gpioset gpiochip0 4=2"));
    EXPECT_EQ(value(out), 1.0);
    sim.setBusy(0, 4);
    EXPECT_FALSE(DigitalInputOutput_TagWrite(out, 0.0));
    EXPECT_EQ(value(out), 1.0);
    EXPECT_THAT(logLines("Error!!Failed to Set GPio  4"), ::testing::SizeIs(2));
}

struct RefusedWrite {
    const char* scenario;
    int index;
    const char* errorText;
    // Cases that are refused for their index, type or chip leave this at 1.0, a value that is
    // valid for a line.
    double value = 1.0;
};

class RefusedWrites : public IoEngine, public ::testing::WithParamInterface<RefusedWrite> {};

// The index in each case refers to the four records added here, so their order must not change.
// The value 0.25 marks them, and it must still be there after the refused write.
TEST_P(RefusedWrites, RunNoToolAndChangeNothing) {
    addTag("in", "DI", 1, "gpiochip0");      // 0
    addTag("lower", "do", 2, "gpiochip0");   // 1
    addTag("stray", "DO", 3, "not-a-chip");  // 2
    addTag("out", "DO", 5, "gpiochip0");     // 3
    for (int i = 0; i < 4; ++i) storeValue(Tag[i], 0.25);
    bind();
    EXPECT_FALSE(DigitalInputOutput_TagWrite(GetParam().index, GetParam().value));
    EXPECT_THAT(toolRuns(sim, "gpioset"), IsEmpty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(value(i), 0.25);
    // Exactly one log line may hold the reason, and it must be an error.
    EXPECT_THAT(logLines(GetParam().errorText), ElementsAre(HasSubstr("[ERROR]")));
}

// The table has 600 records. Index 599 is the last one and inside the table, so it is refused
// because its type is no output; -1 and 600 are refused for the index itself. The NaN case uses
// record 3, a good output, so that the value alone is the reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWrites,
    ::testing::Values(
        RefusedWrite{"AnInput", 0,
                     "This is not Digital_outPut tag so writing not allowed Here..\r"},
        RefusedWrite{"ALowerCaseOutput", 1,
                     "This is not Digital_outPut tag so writing not allowed"},
        RefusedWrite{"AnUnfilledRecord", 599,
                     "This is not Digital_outPut tag so writing not allowed"},
        RefusedWrite{"AnOutputOnAnUnknownChip", 2,
                     "Tag stray: interface not-a-chip is not a known"},
        RefusedWrite{"ANegativeIndex", -1, "Tag index -1 is outside the tag table"},
        RefusedWrite{"AnIndexPastTheTable", 600, "Tag index 600 is outside the tag table"},
        RefusedWrite{"NaN", 3, "Tag index 3: NaN is no line value, writing not allowed\r",
                     std::numeric_limits<double>::quiet_NaN()}),
    [](const auto& info) { return info.param.scenario; });

// Writes racing for one output: its stored value is always the level of the line, that
// is the value of the write that ran last.
TEST_F(IoEngine, ConcurrentWritesToOneOutputLeaveTheStoredValueOnTheLine) {
    // If setting the line and storing the value were not one step towards other writers, the last
    // store could belong to another write than the last gpioset, and the two would differ.
    const int out = addTag("out", "DO", 7, "gpiochip0");
    bind();
    constexpr int THREADS = 16;
    for (int round = 0; round < 100; ++round) {
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            // The writers alternate: thread 0 writes 1, thread 1 writes 0, and so on. Both values
            // stay in play, and a mix-up can show.
            writers.emplace_back([out, t] { DigitalInputOutput_TagWrite(out, (t + 1) % 2); });
        }
        // The value and the level are compared after all writers have ended, when nothing changes
        // them any more.
        for (std::thread& writer : writers) writer.join();
        ASSERT_EQ(value(out), sim.level(0, 7)) << "round " << round;
    }
}

// The smallest int is tried as well as -1, so index arithmetic that overflows would show. Record
// 599 is inside the table and reads 0.0, though no tag fills it.
TEST_F(IoEngine, ReadsOutsideTheTableAreNaNAndUnfilledRecordsReadZero) {
    EXPECT_TRUE(std::isnan(value(-1)));
    EXPECT_TRUE(std::isnan(value(600)));
    EXPECT_TRUE(std::isnan(value(std::numeric_limits<int>::min())));
    EXPECT_EQ(value(599), 0.0);
}

// ---- Bindings and readiness -------------------------------------------------------------

TEST_F(IoEngine, ACycleWalksTheBindingsMadeAfterDetection) {
    // The interface has no chip when the tag is added; it is enough that the map knows it when
    // bind() runs.
    const int in = addTag("in", "DI", 2, "panel");
    addTag("in_status", "", 0, "");
    GPIOChip["panel"] = 0;
    bind();
    // If the cycle looked the name up again, the run would name gpiochip1.
    GPIOChip["panel"] = 1;  // a later change of the map is not planned again each cycle
    sim.setLevel(0, 2, 0);
    runInputCycle();
    EXPECT_THAT(toolRuns(sim, "gpioget"), ElementsAre("gpioget gpiochip0 2"));
    EXPECT_EQ(value(in), 1.0);
}

// Record 0 does not exist when the write is called. The write has to wait until the second thread
// has added it, bound it and ended the loading, and only then check the index.
TEST_F(IoEngine, AWriteWhileARunLoadsWaitsForItsChips) {
    // Called before the thread starts, so the write cannot find the loading not yet begun.
    beginLoading();
    std::thread poll([this] {
        // Gives the write time to be waiting before the tag appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        addTag("relay", "DO", 6, "gpiochip1");
        // The chips are bound before the loading ends, because the waiting write goes on as soon
        // as it does.
        bind();
        endLoading();
    });
    EXPECT_TRUE(DigitalInputOutput_TagWrite(0, 1.0));
    poll.join();
    EXPECT_THAT(toolRuns(sim, "gpioset"), ElementsAre("gpioset gpiochip1 6=1"));
}

// Refused with the true reason: the output is loaded, but its chip is not detected yet.
TEST_F(IoEngine, AWriteWaitsForALoadingRunNoLongerThanTheToolDeadline) {
    // The wait for loading follows the tool deadline. A short one keeps the case quick and can be
    // told apart from a fixed wait.
    gpio::setToolTimeoutMs(200);
    beginLoading();
    // Added but not bound, so the refusal must give the chip detection as its reason and not the
    // index or the type.
    const int relay = addTag("relay", "DO", 6, "panel");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DigitalInputOutput_TagWrite(relay, 1.0));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Loading and the deadline are put back before the checks, since both outlast this case and
    // would slow or fail later ones.
    endLoading();
    gpio::setToolTimeoutMs(DEFAULT_TOOL_TIMEOUT_MS);
    // The lower limit shows that the write did wait, the upper one that it stopped at the
    // deadline, with room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(3)) << "the wait is the deadline, not five seconds";
    EXPECT_THAT(logLines("writing not allowed"),
                ElementsAre(HasSubstr("Tag index " + std::to_string(relay) +
                                      ": the chips are still being detected, writing not "
                                      "allowed")));
    EXPECT_THAT(toolRuns(sim, "gpioset"), IsEmpty());
}

// While loading goes on, the wait gives false after its time. Once loading has ended, a wait of
// zero gives true, so the state is looked at before the time is.
TEST_F(IoEngine, AWaitForALoadThatDoesNotEndIsBounded) {
    beginLoading();
    EXPECT_FALSE(waitUntilLoaded(std::chrono::milliseconds(50)));
    endLoading();
    EXPECT_TRUE(waitUntilLoaded(std::chrono::milliseconds(0)));
}

}  // namespace
