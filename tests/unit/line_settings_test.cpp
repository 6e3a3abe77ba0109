// SPDX-License-Identifier: MIT
// The settings of the run's input lines with either backend: the pause between cycles,
// inversion, bias and line names, against the fake kernel and the simulated tools.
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
#include "gpio/gpio_parse.h"
#include "logging/logger.h"
#include "support/log_lines.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"
#include "tags/tags.h"
#include "unit/fake_kernel.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

namespace {

// Builds the same chips in the fake kernel and in the simulated tools, so one test body can run
// against either backend. A test prepares levels and names first, then calls start(), and
// addresses its tags as first + k.
class LineRun : public ::testing::Test {
protected:
    LineRun() {
        resetTagState();
        kernel.addChip(0, 16, "sim-a");
        kernel.addChip(2, 8, "expander");
        // The fake is registered before any driver exists, because start() creates and starts the
        // driver against whatever kernel is set at that moment.
        gpio::setKernel(&kernel);
        sim.addChip(0, 32);
        sim.addChip(2, 8, "expander");
    }
    // The driver goes first, while the fake kernel is still registered. The pointer to the fake is
    // cleared last, since the member it points to dies right after this body. After stop() the
    // driver is null and is not destroyed again.
    ~LineRun() override {
        if (driver) destroy(driver);
        gpio::resetBackend();
        gpio::setKernel(nullptr);
        resetTagState();
    }

    // A run with `drv` as the Drv element's attributes.
    void start(const std::string& drv, const std::string& tags) {
        // Taken before the file is loaded, so that first + k is the k-th Tag element of this run,
        // counted from 0.
        first = filledTagCount();
        const std::string path =
            dir.write("run.xml", "<Options><Drv LogLevel=\"2\" " + drv + "/><settings/><Tags>" +
                                     tags + "</Tags></Options>");
        driver = create();
        // A failed assertion here leaves start() alone; the calling test goes on.
        ASSERT_TRUE(driver->start(path));
    }
    // Tests call this before they check the log or count calls, so that the driver adds nothing
    // more to them. The null keeps the destructor from destroying the driver a second time.
    void stop() {
        destroy(driver);
        driver = nullptr;
    }

    // Waits until `done` holds, twenty seconds at most.
    static bool eventually(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition is tried before the time is looked at, so one that already holds returns
        // true without a sleep.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            usleep(2 * 1000);
        }
        return true;
    }
    // Mostly used on the status tag after an input: once that is 1.0 the input has been read, and
    // its own value can be compared without waiting. The exact comparison of doubles is fine for
    // 0.0 and 1.0.
    bool reads(int k, double value) {
        return eventually([&] { return driver->readTag(first + k) == value; });
    }

    // Looks at the ring's lines after the mark alone, so warnings of earlier tests in the same
    // process do not count.
    std::vector<std::string> logLines(const std::string& needle) {
        std::vector<std::string> found;
        for (const std::string& line : mark_.after(Logger::recentLines())) {
            if (line.find(needle) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    // Declared first and so initialised first, before the constructor body or a run can log
    // anything.
    RingMark mark_{Logger::recentLines()};
    SimGpio sim;
    FakeKernel kernel;
    TempDir dir;
    IDDriver* driver = nullptr;
    int first = 0;
};

constexpr char ONE_INPUT[] =
    "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag Name=\"in_ok\"/>";

// With a 1 ms pause two hundred cycles come long before the default pause would allow them
// (a minute); the limit is far below that.
TEST_F(LineRun, PollMsSetsThePauseAfterEachCycle) {
    start("GpioBackend=\"chardev\" PollMs=\"1\"", ONE_INPUT);
    EXPECT_TRUE(eventually([&] { return kernel.callsOf(GPIO_V2_LINE_GET_VALUES_IOCTL) >= 200; }));
    stop();
    EXPECT_THAT(logLines("PollMs"), IsEmpty());
}

// Checks the load plan by itself, without a driver. 1 and 60000 are the ends of the range and are
// kept; 0 and 60001 are the nearest values outside it and become 300.
TEST(PollMsInThePlan, OutsideTheRangeOrNotWholeWarnsAndThePauseIs300) {
    TempDir dir;
    for (const auto& [text, number, warns] :
         {std::tuple{"1", 1, false}, std::tuple{"60000", 60000, false}, std::tuple{"0", 300, true},
          std::tuple{"60001", 300, true}, std::tuple{"2.5", 300, true}, std::tuple{"-5", 300, true},
          std::tuple{"fast", 300, true}}) {
        const std::string path =
            dir.write("plan.xml", std::string("<Options><Drv PollMs=\"") + text +
                                      "\"/><settings/><Tags/></Options>");
        const LoadPlan plan = makeLoadPlan(readConfigFile(path));
        EXPECT_EQ(plan.drv.settings["PollMs"].number, number) << text;
        const auto warning =
            std::find_if(plan.warnings.begin(), plan.warnings.end(),
                         [](const auto& w) { return w.text.find("PollMs") != std::string::npos; });
        // An assertion that ends the test, because the block below dereferences the iterator,
        // which would be the end iterator if an expected warning had not come.
        ASSERT_EQ(warning != plan.warnings.end(), warns) << text;
        if (warns) {
            EXPECT_FALSE(warning->error);
            EXPECT_THAT(warning->text, HasSubstr("300 ms")) << text;
        }
    }
    const LoadPlan absent = makeLoadPlan(
        readConfigFile(dir.write("plan.xml", "<Options><Drv/><settings/><Tags/></Options>")));
    EXPECT_EQ(absent.drv.settings["PollMs"].number, 300);
}

// ---- Invert ------------------------------------------------------------------------------

constexpr char TOOLS_V1[] = "GpioBackend=\"tools\" GpioTools=\"1\"";
constexpr char TOOLS_V2[] = "GpioBackend=\"tools\" GpioTools=\"2\"";
constexpr char CHARDEV[] = "GpioBackend=\"chardev\"";

// One backend as a test parameter. The name becomes part of the test's name, where googletest
// takes letters, digits and underscores.
struct Backends {
    const char* name;
    const char* drv;
    int dialect;  // of the simulated tools; 0 for the character device
};
// The attribute and the dialect change together: a run told to use GpioTools 2 needs the simulator
// to speak dialect 2.
constexpr Backends BACKENDS[] = {
    {"Tools1", TOOLS_V1, 1}, {"Tools2", TOOLS_V2, 2}, {"Chardev", CHARDEV, 0}};

struct InvertCase {
    const char* name;
    const char* attribute;  // as written in both tags; empty: absent
    bool inverted;
    bool warns;
};
// An absent attribute inverts just as "1" does, and so does a value that is neither "0" nor "1",
// which also brings a warning.
constexpr InvertCase INVERT_CASES[] = {{"Absent", "", true, false},
                                       {"One", "Invert=\"1\"", true, false},
                                       {"Zero", "Invert=\"0\"", false, false},
                                       {"Other", "Invert=\"yes\"", true, true}};

class Inversion : public LineRun,
                  public ::testing::WithParamInterface<std::tuple<Backends, InvertCase>> {};

// One line stands at 0 and one at 1. With inversion they read 1.0 and 0.0, without it 0.0 and 1.0,
// so a result that ignores the line fails on one of them.
TEST_P(Inversion, GivesTheLevelOrItsInverseOnEitherBackend) {
    const auto& [backend, invert] = GetParam();
    if (backend.dialect) sim.setDialect(backend.dialect);
    // Set in both simulations, so the loop need not know which backend the run will use.
    for (const auto& [line, level] : {std::pair{1, 0}, std::pair{3, 1}}) {
        sim.setLevel(0, line, level);
        kernel.setLevel(0, line, level);
    }
    const std::string attribute = invert.attribute;
    start(backend.drv, "<Tag Name=\"low\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\" " +
                           attribute + "/><Tag Name=\"low_ok\"/><Tag Name=\"high\" Type=\"DI\" " +
                           "Pin=\"3\" interface=\"gpiochip0\" " + attribute +
                           "/><Tag Name=\"high_ok\"/>");
    // Index 3 is the status of the second input. The wait comes first, because a tag not read yet
    // could otherwise be compared.
    ASSERT_TRUE(reads(3, 1.0)) << "both inputs were read";
    EXPECT_EQ(driver->readTag(first), invert.inverted ? 1.0 : 0.0) << "the line at 0";
    EXPECT_EQ(driver->readTag(first + 2), invert.inverted ? 0.0 : 1.0) << "the line at 1";
    stop();
    // Both tags carry the attribute, so a value that warns does so twice, once for each tag.
    EXPECT_THAT(logLines("[WARN]"), Contains(HasSubstr("Invert")).Times(invert.warns ? 2 : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, Inversion,
                         ::testing::Combine(::testing::ValuesIn(BACKENDS),
                                            ::testing::ValuesIn(INVERT_CASES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

// "0" is a good value on an input; here the warning is about the attribute standing on an output
// at all.
TEST_F(LineRun, InvertOnAnOutputIsIgnoredWithAWarning) {
    start(CHARDEV,
          "<Tag Name=\"lamp\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip0\" "
          "Invert=\"0\"/>");
    // The level is checked right after this call without a wait, so the write must have reached
    // the line when writeTag returns.
    ASSERT_TRUE(driver->writeTag(first, 1.0));
    EXPECT_EQ(kernel.levelOf(0, 4), 1) << "an output drives the value as before";
    stop();
    EXPECT_THAT(logLines("[WARN]"), Contains(HasSubstr("Invert")));
}

// ---- Bias ----------------------------------------------------------------------------------

// Lines 1 and 3 pulled up, 5 down, 7 without bias, 9 as it is, 10 with a bias of no kind
// (as it is, with a warning) and 20, in the next block, pulled up.
constexpr char BIASED[] =
    "<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\" Bias=\"pull-up\"/><Tag/>"
    "<Tag Name=\"b\" Type=\"DI\" Pin=\"5\" interface=\"gpiochip0\" Bias=\"pull-down\"/><Tag/>"
    "<Tag Name=\"c\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\" Bias=\"Pull-Up\"/><Tag/>"
    "<Tag Name=\"d\" Type=\"DI\" Pin=\"7\" interface=\"gpiochip0\" Bias=\"disabled\"/><Tag/>"
    "<Tag Name=\"e\" Type=\"DI\" Pin=\"9\" interface=\"gpiochip0\" Bias=\"as-is\"/><Tag/>"
    "<Tag Name=\"f\" Type=\"DI\" Pin=\"10\" interface=\"gpiochip0\" Bias=\"pull\"/><Tag/>"
    "<Tag Name=\"g\" Type=\"DI\" Pin=\"20\" interface=\"gpiochip0\" Bias=\"pull-up\"/>"
    "<Tag Name=\"g_ok\"/>";

struct ToolBias {
    const char* name;
    const char* drv;
    int dialect;
    std::vector<std::string> runs;  // one cycle's gpioget runs, in the order they come
};

class BiasWithTools : public LineRun, public ::testing::WithParamInterface<ToolBias> {};

// Seven inputs make five runs in a cycle. Pins 1 and 3 share one although the pull-down input
// stands between them in the file, pins 9 and 10 share the run without an option, and pin 20 has
// its own because its block is another one.
TEST_P(BiasWithTools, ReadsEachBlockOnceForEachBiasInTheDialectsWords) {
    sim.setDialect(GetParam().dialect);
    start(GetParam().drv, BIASED);
    // Seven inputs with a status each fill the indexes 0 to 13, so 13 belongs to pin 20, the last
    // to be read.
    ASSERT_TRUE(reads(13, 1.0)) << "the last input was read";
    stop();
    std::vector<std::string> gets;
    for (const std::string& run : sim.invocations()) {
        if (run.rfind("gpioget", 0) == 0) gets.push_back(run);
    }
    const std::size_t perCycle = GetParam().runs.size();
    // Has to end the test when it fails, since the slice below would reach past the end of the
    // vector.
    ASSERT_GE(gets.size(), perCycle);
    EXPECT_EQ(std::vector<std::string>(gets.begin(), gets.begin() + perCycle), GetParam().runs);
    // Holds only if the stop lets a cycle under way finish its runs: three cycles give 15 runs and
    // 15 % 5 is 0, while a cycle cut short leaves a remainder.
    EXPECT_EQ(gets.size() % perCycle, 0u) << "every cycle makes the same runs";
    EXPECT_THAT(sim.invocations(), Not(Contains(HasSubstr("gpioinfo"))))
        << "no line name, no listing";
    EXPECT_EQ(sim.bias(0, 1), "pull-up");
    EXPECT_EQ(sim.bias(0, 3), "pull-up");
    EXPECT_EQ(sim.bias(0, 5), "pull-down");
    EXPECT_EQ(sim.bias(0, 7), "disabled");
    EXPECT_EQ(sim.bias(0, 9), "");
    EXPECT_EQ(sim.bias(0, 10), "");
    EXPECT_EQ(sim.bias(0, 20), "pull-up");
    // The warning comes once for the tag, however many cycles were run.
    EXPECT_THAT(logLines("[WARN]"), Contains(HasSubstr("Bias \"pull\"")).Times(1));
}

// The dialects differ in more than the option for the chip: the word for no bias is "disable" in
// the first and "disabled" in the second, which also gets --numeric.
INSTANTIATE_TEST_SUITE_P(
    Dialects, BiasWithTools,
    ::testing::Values(ToolBias{"V1",
                               TOOLS_V1,
                               1,
                               {"gpioget --bias=pull-up gpiochip0 1 3",
                                "gpioget --bias=pull-down gpiochip0 5",
                                "gpioget --bias=disable gpiochip0 7", "gpioget gpiochip0 9 10",
                                "gpioget --bias=pull-up gpiochip0 20"}},
                      ToolBias{"V2",
                               TOOLS_V2,
                               2,
                               {"gpioget --numeric --bias=pull-up -c gpiochip0 1 3",
                                "gpioget --numeric --bias=pull-down -c gpiochip0 5",
                                "gpioget --numeric --bias=disabled -c gpiochip0 7",
                                "gpioget --numeric -c gpiochip0 9 10",
                                "gpioget --numeric --bias=pull-up -c gpiochip0 20"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LineRun, BiasWithTheCharacterDeviceIsSetInTheOneRequest) {
    kernel.addChip(0, 32, "sim-a");
    kernel.setLevel(0, 5, 1);
    start(CHARDEV, BIASED);
    ASSERT_TRUE(reads(13, 1.0));
    // Masks away the other flags of the line, such as its direction, so the comparisons below are
    // about bias alone.
    const auto biasOf = [&](int offset) {
        return kernel.flagsOf(0, offset) &
               (GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                GPIO_V2_LINE_FLAG_BIAS_DISABLED);
    };
    EXPECT_EQ(biasOf(1), GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    EXPECT_EQ(biasOf(3), GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    EXPECT_EQ(biasOf(20), GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    EXPECT_EQ(biasOf(5), GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN);
    EXPECT_EQ(biasOf(7), GPIO_V2_LINE_FLAG_BIAS_DISABLED);
    EXPECT_EQ(biasOf(9), 0u);
    EXPECT_EQ(biasOf(10), 0u);
    EXPECT_EQ(driver->readTag(first + 2), 0.0) << "line 5 at 1, read with the others";
    stop();
    // Lines with different bias share one request here, where the tools need five runs for the
    // same tags.
    EXPECT_EQ(kernel.callsOf(GPIO_V2_GET_LINE_IOCTL), 1) << "one request for the chip";
    EXPECT_THAT(logLines("[WARN]"), Contains(HasSubstr("Bias \"pull\"")).Times(1));
}

// ---- Line names ----------------------------------------------------------------------------

// "door" on gpiochip0 line 5 and "lamp" on gpiochip2 line 3; "twice" on gpiochip0 line 7 and
// gpiochip2 line 1; "nowhere" on none. The interfaces and pins written are overridden.
constexpr char NAMED[] =
    "<Tag Name=\"door\" Type=\"DI\" Line=\"door\" interface=\"gpiochip2\" Pin=\"0\"/>"
    "<Tag Name=\"door_ok\"/>"
    "<Tag Name=\"twice\" Type=\"DI\" Line=\"twice\"/><Tag Name=\"twice_ok\"/>"
    "<Tag Name=\"gone\" Type=\"DI\" Line=\"nowhere\" interface=\"gpiochip0\" Pin=\"2\"/>"
    "<Tag Name=\"gone_ok\"/>"
    "<Tag Name=\"lamp\" Type=\"DO\" Line=\"lamp\" interface=\"nochip\"/>";

class LineNames : public LineRun, public ::testing::WithParamInterface<Backends> {};

// The poll thread stores a named tag's pin atomically, as it does its chip.
std::int32_t pinOf(TagRecord& record) {
    // Relaxed order keeps the load free of a data race with the poll thread but orders nothing
    // else around it.
    return std::atomic_ref<std::int32_t>(record.pin).load(std::memory_order_relaxed);
}

TEST_P(LineNames, BindTagsToTheNamedLinesOnEitherBackend) {
    const Backends& backend = GetParam();
    if (backend.dialect) sim.setDialect(backend.dialect);
    for (const auto& [chip, offset, name] :
         {std::tuple{0, 5, "door"}, std::tuple{2, 3, "lamp"}, std::tuple{0, 7, "twice"},
          std::tuple{2, 1, "twice"}}) {
        sim.setLineName(chip, offset, name);
        kernel.line(chip, offset).name = name;
    }
    for (const auto& [chip, offset, level] :
         {std::tuple{0, 5, 0}, std::tuple{2, 0, 1}, std::tuple{0, 7, 1}, std::tuple{2, 1, 0}}) {
        sim.setLevel(chip, offset, level);
        kernel.setLevel(chip, offset, level);
    }
    start(backend.drv, NAMED);
    ASSERT_TRUE(reads(1, 1.0));
    ASSERT_TRUE(reads(3, 1.0));
    EXPECT_EQ(driver->readTag(first), 1.0) << "gpiochip0 line 5 at 0, not gpiochip2 line 0";
    EXPECT_EQ(driver->readTag(first + 2), 0.0) << "the first in detection order: gpiochip0 line 7";
    // Looked at after two other inputs have reported success, so the poll thread is known to have
    // run by then.
    EXPECT_EQ(driver->readTag(first + 5), 0.0) << "a name no chip has leaves the tag unresolved";
    // Seven Tag elements were loaded. The test ends here otherwise, because the lines below index
    // the records directly.
    ASSERT_EQ(filledTagCount(), first + 7) << "the records are published";
    EXPECT_EQ(pinOf(Tag[first]), 5);
    EXPECT_EQ(loadChip(Tag[first]), 0);
    EXPECT_EQ(pinOf(Tag[first + 2]), 7);
    EXPECT_EQ(pinOf(Tag[first + 6]), 3);
    EXPECT_EQ(loadChip(Tag[first + 6]), 2);
    EXPECT_TRUE(driver->writeTag(first + 6, 1.0)) << "the output on its named line";
    // The write shows up in the simulation that served this run; the other one is untouched by it.
    if (backend.dialect) {
        EXPECT_EQ(sim.level(2, 3), 1);
    } else {
        EXPECT_EQ(kernel.levelOf(2, 3), 1);
    }
    stop();
    const std::vector<std::string> warnings = logLines("[WARN]");
    EXPECT_THAT(warnings, Contains(AllOf(HasSubstr("\"nowhere\""), HasSubstr("gone"))).Times(1));
    EXPECT_THAT(warnings, Contains(AllOf(HasSubstr("\"twice\""), HasSubstr("gpiochip0 line 7"),
                                         HasSubstr("gpiochip2 line 1")))
                              .Times(1));
    EXPECT_THAT(warnings, Not(Contains(HasSubstr("\"door\""))));
}

INSTANTIATE_TEST_SUITE_P(Backends, LineNames, ::testing::ValuesIn(BACKENDS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineNameListing, TakesTheQuotedNamesOfBothGenerations) {
    const std::string v1 =
        "gpiochip0 - 3 lines:\n"
        "\tline   0:      unnamed       unused   input  active-high \n"
        "\tline   1:     \"door\"       unused   input  active-high \n"
        "\tline  12:   \"lamp\"  \"gpioset\"  output  active-high [used]\n";
    const std::string v2 =
        "gpiochip0 - 3 lines:\n"
        "\tline   0:\tunnamed         \tinput\n"
        "\tline   1:\t\"door\"          \tinput\n"
        "\tline  12:\t\"lamp\"          \toutput consumer=\"gpioset\"\n";
    const std::map<int, std::string> expected{{1, "door"}, {12, "lamp"}};
    EXPECT_EQ(gpio_parse::parseLineNames(v1), expected);
    EXPECT_EQ(gpio_parse::parseLineNames(v2), expected);
}

}  // namespace
