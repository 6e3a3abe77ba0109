// The GPIO tool adapter: its parsing on its own, the adapter against the simulated tools,
// the simulated tools against Debian's real gpiod 1.6 tools, and the adapter against the
// real tools on a machine without GPIO chips.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gpio/gpio.h"
#include "gpio/gpio_parse.h"
#include "logging/logger.h"
#include "support/capture.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"
#include "tags/tags.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using gpio_parse::BlockLine;

std::string repeat(const std::string& text, int times, const std::string& separator = " ") {
    std::string joined;
    for (int i = 0; i < times; ++i) joined += (i == 0 ? "" : separator) + text;
    return joined;
}

std::string offsetList(int first, int last) {
    std::string list;
    for (int offset = first; offset <= last; ++offset) {
        list += (offset == first ? "" : " ") + std::to_string(offset);
    }
    return list;
}

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

struct ShellResult {
    std::string output;  // standard output and standard error
    int status = -1;     // exit status
};

ShellResult runShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Sets PATH for the lifetime of the object.
class PathOverride {
public:
    explicit PathOverride(const std::string& path) {
        if (const char* old = getenv("PATH")) saved_ = old;
        setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() {
        if (saved_) {
            setenv("PATH", saved_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

bool realToolsInstalled() {
    for (const char* tool : {"/usr/bin/gpiodetect", "/usr/bin/gpioget", "/usr/bin/gpioset"}) {
        if (access(tool, X_OK) != 0) return false;
    }
    return true;
}

bool machineHasGpioChips() {
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        if (entry.path().filename().string().rfind("gpiochip", 0) == 0) return true;
    }
    return false;
}

// The logger runs for the whole test. The interface map is the test's own and is put back
// afterwards. The simulated tools come first on PATH, with chip 0 of 32 lines present.
class GpioAdapter : public ::testing::Test {
protected:
    GpioAdapter() : savedChips_(GPIOChip) {
        GPIOChip.clear();
        sim.addChip(0, 32);
        Logger::setLevel(Logger::DEBUG);
        Logger::init();
        Logger::log(Logger::INFO, "%s", marker().c_str());
    }
    ~GpioAdapter() override {
        Logger::shutdown();
        GPIOChip = savedChips_;
    }

    // What the logger wrote since the test began, as "LEVEL text" (the text after the
    // thread number, unchanged), optionally only the lines of one level.
    std::vector<std::string> logged(const std::string& level = "") {
        Logger::shutdown();
        const std::vector<std::string> lines = Logger::recentLines();
        Logger::init();
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            const size_t levelStart = line.find("[DIDO_Driver] [");
            const size_t tid = line.find("] [TID:");
            const size_t text = line.find("] ", tid + 1);
            if (levelStart == std::string::npos || tid == std::string::npos ||
                text == std::string::npos) {
                continue;
            }
            const std::string lineLevel = line.substr(levelStart + 15, tid - levelStart - 15);
            const std::string message = line.substr(text + 2);
            if (message == marker()) {
                found.clear();
                continue;
            }
            if (level.empty() || level == lineLevel) found.push_back(lineLevel + " " + message);
        }
        return found;
    }

    SimGpio sim;

private:
    static std::string marker() {
        return std::string("---- test ") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::map<std::string, int> savedChips_;
};

// ---- Parsing gpioget output --------------------------------------------------------------

struct BlockParseCase {
    const char* scenario;
    const char* line;
    std::uint16_t wanted;
    BlockLine result;
    int found;           // as reported; 99 when it must be left alone
    std::uint16_t mask;  // for a good line
};
void PrintTo(const BlockParseCase& c, std::ostream* os) {
    *os << c.scenario;
}

class BlockParse : public ::testing::TestWithParam<BlockParseCase> {};

TEST_P(BlockParse, GivesTheResultCountAndMaskOfTheLine) {
    const BlockParseCase& c = GetParam();
    int count = 0;
    for (int k = 0; k < 16; ++k) count += (c.wanted >> k) & 1;
    int values[16] = {};
    int found = 99;
    EXPECT_EQ(gpio_parse::parseBlockValues(c.line, count, values, &found), c.result);
    EXPECT_EQ(found, c.found);
    if (c.result == BlockLine::Good) {
        EXPECT_EQ(gpio_parse::blockMask(c.wanted, values), c.mask);
    }
}

const std::string kAlternating = repeat("0 1", 8) + "\n";
const std::string kFirstZero = "0 " + repeat("1", 15) + "\n";
const std::string kAllOne = repeat("1", 16) + "\n";
const std::string kAllZero = repeat("0", 16) + "\n";
const std::string kTwoFirst = "2 " + repeat("0", 15) + "\n";
const std::string kFifteen = repeat("0", 15) + "\n";
const std::string kSeventeen = repeat("1", 16) + " 0\n";
const std::string kSixteenThenError = repeat("0", 16) + " Error\n";

INSTANTIATE_TEST_SUITE_P(
    ToolOutputs, BlockParse,
    ::testing::Values(
        BlockParseCase{"AlternatingFromZero", kAlternating.c_str(), 0xFFFF, BlockLine::Good, 16,
                       0x5555},
        BlockParseCase{"OnlyTheFirstZero", kFirstZero.c_str(), 0xFFFF, BlockLine::Good, 16, 0x0001},
        BlockParseCase{"AllOne", kAllOne.c_str(), 0xFFFF, BlockLine::Good, 16, 0x0000},
        BlockParseCase{"AllZeroIsAGoodRead", kAllZero.c_str(), 0xFFFF, BlockLine::Good, 16, 0xFFFF},
        BlockParseCase{"AValueTwoClearsItsBit", kTwoFirst.c_str(), 0xFFFF, BlockLine::Good, 16,
                       0xFFFE},
        BlockParseCase{"FifteenNumbers", kFifteen.c_str(), 0xFFFF, BlockLine::ParseError, 15, 0},
        BlockParseCase{"SeventeenNumbersUseTheFirstSixteen", kSeventeen.c_str(), 0xFFFF,
                       BlockLine::Good, 16, 0x0000},
        BlockParseCase{"AnEmptyLine", "\n", 0xFFFF, BlockLine::ParseError, -1, 0},
        BlockParseCase{"OnlyWhiteSpace", " \t \n", 0x0001, BlockLine::ParseError, -1, 0},
        BlockParseCase{"LowerCaseError", "gpioget: error reading GPIO values: Invalid argument\n",
                       0x0001, BlockLine::ErrorText, 99, 0},
        BlockParseCase{"ErrorAfterTheNumbers", "0 0 read error\n", 0x0003, BlockLine::ErrorText, 99,
                       0},
        BlockParseCase{"CapitalisedErrorIsNoErrorText", "Error: 0 0\n", 0x0003,
                       BlockLine::ParseError, 0, 0},
        BlockParseCase{"CapitalisedErrorAfterSixteenNumbers", kSixteenThenError.c_str(), 0xFFFF,
                       BlockLine::Good, 16, 0xFFFF},
        BlockParseCase{"ShellNotFound", "sh: 1: gpioget: not found\n", 0x0001,
                       BlockLine::ParseError, 0, 0},
        BlockParseCase{"TwoOfTheBlockGiveTheirOwnBits", "0 1\n", (1 << 3) | (1 << 12),
                       BlockLine::Good, 2, 1 << 3},
        BlockParseCase{"TwoOfTheBlockSecondZero", "1 0\n", (1 << 3) | (1 << 12), BlockLine::Good, 2,
                       1 << 12},
        BlockParseCase{"FewerNumbersThanWanted", "1\n", (1 << 3) | (1 << 12), BlockLine::ParseError,
                       1, 0},
        BlockParseCase{"TextInsideANumberEndsTheScan", "0 1x 1\n", 0x0007, BlockLine::ParseError, 2,
                       0},
        BlockParseCase{"TabsAndNoNewline", "0\t\t1", 0x0003, BlockLine::Good, 2, 0x0001},
        BlockParseCase{"SignedNumbers", "-0 +1 -1\n", 0x0007, BlockLine::Good, 3, 0x0001},
        BlockParseCase{"ANumberOutOfRangeIsNotZero", "99999999999 0\n", 0x0003, BlockLine::Good, 2,
                       0x0002}),
    [](const auto& info) { return info.param.scenario; });

// ---- Parsing gpiodetect output -----------------------------------------------------------

struct DetectParseCase {
    const char* scenario;
    std::string line;
    std::optional<std::pair<std::string, int>> chip;
};
void PrintTo(const DetectParseCase& c, std::ostream* os) {
    *os << c.scenario;
}

class DetectParse : public ::testing::TestWithParam<DetectParseCase> {};

TEST_P(DetectParse, TakesTheFirstWordAndNumberOfAChipLine) {
    const auto detected = gpio_parse::parseDetectLine(GetParam().line.c_str());
    ASSERT_EQ(detected.has_value(), GetParam().chip.has_value());
    if (detected) {
        EXPECT_EQ(detected->name, GetParam().chip->first);
        EXPECT_EQ(detected->number, GetParam().chip->second);
    }
}

const std::string kLongWord = "gpiochip4" + std::string(40, 'a');

INSTANTIATE_TEST_SUITE_P(
    DetectLines, DetectParse,
    ::testing::Values(
        DetectParseCase{"AChipLine", "gpiochip0 [pinctrl-bcm2711] (58 lines)\n",
                        std::pair<std::string, int>{"gpiochip0", 0}},
        DetectParseCase{"ATwoDigitChip", "gpiochip12 [x] (8 lines)\n",
                        std::pair<std::string, int>{"gpiochip12", 12}},
        DetectParseCase{"NameEndsAtTheNewline", "gpiochip7\n",
                        std::pair<std::string, int>{"gpiochip7", 7}},
        DetectParseCase{"AFirstWordLongerThan35IsCut", kLongWord + " [x] (8 lines)\n",
                        std::pair<std::string, int>{kLongWord.substr(0, 35), 4}},
        DetectParseCase{"AHeader", "GPIO chips:\n", std::nullopt},
        DetectParseCase{"AnIndentedLine", "  gpiochip1 [x] (8 lines)\n", std::nullopt},
        DetectParseCase{"GpiochipWithoutANumber", "gpiochip [x] (8 lines)\n", std::nullopt},
        DetectParseCase{"ABlankBeforeTheNumber", "gpiochip 5 [x] (8 lines)\n", std::nullopt},
        DetectParseCase{"ANumberOutOfRange", "gpiochip99999999999 [x] (8 lines)\n", std::nullopt},
        DetectParseCase{"AnEmptyLine", "\n", std::nullopt}),
    [](const auto& info) { return info.param.scenario; });

// ---- Block reads through the simulated gpioget -------------------------------------------

struct BlockReadCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    int chip;
    int first;
    std::uint16_t wanted;
    std::optional<std::uint16_t> mask;
    std::vector<std::string> infoLines;
};
void PrintTo(const BlockReadCase& c, std::ostream* os) {
    *os << c.scenario;
}

void levelsOfBlock(SimGpio& sim, int first, const std::function<int(int)>& levelOf) {
    for (int k = 0; k < 16; ++k) sim.setLevel(0, first + k, levelOf(k));
}

class BlockRead : public GpioAdapter, public ::testing::WithParamInterface<BlockReadCase> {};

TEST_P(BlockRead, ReturnsTheMaskOrFailsWithItsInfoLine) {
    const BlockReadCase& c = GetParam();
    c.arrange(sim);
    EXPECT_EQ(gpioget_value16(c.chip, c.first, c.wanted), c.mask);
    EXPECT_THAT(logged("INFO"), ElementsAreArray(c.infoLines));
    // The simulated tool answered, not a real one further down PATH.
    EXPECT_THAT(sim.invocations(), ElementsAre(StartsWith("gpioget gpiochip")));
}

const std::string kFifteenZeros = repeat("0", 15);

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BlockRead,
    ::testing::Values(
        BlockReadCase{"AlternatingLevelsFromZero",
                      [](SimGpio& s) { levelsOfBlock(s, 0, [](int k) { return k % 2; }); },
                      0,
                      0,
                      0xFFFF,
                      0x5555,
                      {}},
        BlockReadCase{"OnlyTheFirstLineLow",
                      [](SimGpio& s) { levelsOfBlock(s, 0, [](int k) { return k == 0 ? 0 : 1; }); },
                      0,
                      0,
                      0xFFFF,
                      0x0001,
                      {}},
        BlockReadCase{"AllHigh",
                      [](SimGpio& s) { levelsOfBlock(s, 0, [](int) { return 1; }); },
                      0,
                      0,
                      0xFFFF,
                      0x0000,
                      {}},
        BlockReadCase{"AllLowIsAGoodRead", [](SimGpio&) {}, 0, 0, 0xFFFF, 0xFFFF, {}},
        BlockReadCase{"AValueTwoClearsItsBit",
                      [](SimGpio& s) { s.setLevel(0, 0, 2); },
                      0,
                      0,
                      0xFFFF,
                      0xFFFE,
                      {}},
        BlockReadCase{
            "TheSecondBlockOfTheChip",
            [](SimGpio& s) { levelsOfBlock(s, 16, [](int k) { return k == 5 ? 0 : 1; }); },
            0,
            16,
            0xFFFF,
            1 << 5,
            {}},
        BlockReadCase{"LinesNotWantedAreZeroInTheMask",
                      [](SimGpio&) {},
                      0,
                      0,
                      (1 << 3) | (1 << 12),
                      (1 << 3) | (1 << 12),
                      {}},
        BlockReadCase{"ABusyLineThatIsNotWantedDoesNotFailTheRead",
                      [](SimGpio& s) {
                          s.setBusy(0, 5);
                          s.setLevel(0, 12, 1);
                      },
                      0,
                      0,
                      (1 << 3) | (1 << 12),
                      1 << 3,
                      {}},
        BlockReadCase{"OneValueMoreThanAskedIsAGoodRead",
                      [](SimGpio& s) { s.setFault(0, "long"); },
                      0,
                      0,
                      0xFFFF,
                      0xFFFF,
                      {}},
        BlockReadCase{"FifteenValuesForSixteenLines",
                      [](SimGpio& s) { s.setFault(0, "short"); },
                      0,
                      0,
                      0xFFFF,
                      std::nullopt,
                      {"INFO gpioget parse error, got 15 values: " + kFifteenZeros + "\n\r\n"}},
        BlockReadCase{"AnEmptyLineForOneLine",
                      [](SimGpio& s) { s.setFault(0, "short"); },
                      0,
                      0,
                      1 << 7,
                      std::nullopt,
                      {"INFO gpioget parse error, got -1 values: \n\r\n"}},
        BlockReadCase{
            "GarbageText",
            [](SimGpio& s) { s.setFault(0, "garbage"); },
            0,
            0,
            0x00FF,
            std::nullopt,
            {"INFO gpioget parse error, got 0 values: #@!?*&%$ ~~~ no values here\n\r\n"}},
        BlockReadCase{"AnErrorMessage",
                      [](SimGpio& s) { s.setFault(0, "error"); },
                      0,
                      0,
                      0xFFFF,
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: Input/output "
                       "error\n\r\n"}},
        BlockReadCase{"NoOutput",
                      [](SimGpio& s) { s.setFault(0, "silent"); },
                      0,
                      0,
                      0xFFFF,
                      std::nullopt,
                      {"INFO gpioget returned no data\r\n"}},
        BlockReadCase{"AMissingChip",
                      [](SimGpio&) {},
                      3,
                      0,
                      0x0001,
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: No such file or "
                       "directory\n\r\n"}},
        BlockReadCase{"ABusyWantedLine",
                      [](SimGpio& s) { s.setBusy(0, 12); },
                      0,
                      0,
                      (1 << 3) | (1 << 12),
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: Device or resource "
                       "busy\n\r\n"}},
        BlockReadCase{"ABlockBeyondTheChip",
                      [](SimGpio&) {},
                      0,
                      32,
                      0x0001,
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: Invalid "
                       "argument\n\r\n"}}),
    [](const auto& info) { return info.param.scenario; });

TEST_F(GpioAdapter, ABlockReadRequestsTheWantedOffsetsInAscendingOrderEachOnce) {
    sim.addChip(1, 64);
    gpioget_value16(0, 0, 0xFFFF);
    gpioget_value16(0, 16, (1 << 12) | (1 << 3));
    gpioget_value16(1, 48, 1 << 15);
    EXPECT_THAT(sim.invocations(), ElementsAre("gpioget gpiochip0 " + offsetList(0, 15),
                                               "gpioget gpiochip0 19 28", "gpioget gpiochip1 63"));
}

TEST_F(GpioAdapter, ABlockReadOfNoLinesRunsNoToolAndFails) {
    EXPECT_EQ(gpioget_value16(0, 0, 0), std::nullopt);
    EXPECT_THAT(sim.invocations(), IsEmpty());
}

// ---- Single-line reads -------------------------------------------------------------------

struct SingleReadCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    int chip;
    int result;
    std::vector<std::string> debugLines;
};
void PrintTo(const SingleReadCase& c, std::ostream* os) {
    *os << c.scenario;
}

class SingleRead : public GpioAdapter, public ::testing::WithParamInterface<SingleReadCase> {};

TEST_P(SingleRead, ReturnsTheInvertedLevelOrMinusOne) {
    const SingleReadCase& c = GetParam();
    c.arrange(sim);
    EXPECT_EQ(gpioget_value(c.chip, 7), c.result);
    EXPECT_THAT(logged("DEBUG"), ElementsAreArray(c.debugLines));
    EXPECT_THAT(sim.invocations(), ElementsAre("gpioget gpiochip" + std::to_string(c.chip) + " 7"));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SingleRead,
    ::testing::Values(
        SingleReadCase{"ALowLineGivesOne", [](SimGpio&) {}, 0, 1, {"DEBUG Output: 0\n"}},
        SingleReadCase{"AHighLineGivesZero",
                       [](SimGpio& s) { s.setLevel(0, 7, 1); },
                       0,
                       0,
                       {"DEBUG Output: 1\n"}},
        SingleReadCase{"AValueTwoGivesZero",
                       [](SimGpio& s) { s.setLevel(0, 7, 2); },
                       0,
                       0,
                       {"DEBUG Output: 2\n"}},
        SingleReadCase{"MoreValuesThanAskedUseTheFirst",
                       [](SimGpio& s) {
                           s.setLevel(0, 7, 1);
                           s.setFault(0, "long");
                       },
                       0,
                       0,
                       {"DEBUG Output: 1 0\n"}},
        SingleReadCase{"AnErrorMessage",
                       [](SimGpio& s) { s.setFault(0, "error"); },
                       0,
                       -1,
                       {"DEBUG Output: gpioget: error reading GPIO values: Input/output error\n"}},
        SingleReadCase{"AMissingChip",
                       [](SimGpio&) {},
                       4,
                       -1,
                       {"DEBUG Output: gpioget: error reading GPIO values: No such file or "
                        "directory\n"}},
        SingleReadCase{"TextWithoutANumber",
                       [](SimGpio& s) { s.setFault(0, "garbage"); },
                       0,
                       -1,
                       {"DEBUG Output: #@!?*&%$ ~~~ no values here\n"}},
        SingleReadCase{
            "AnEmptyLine", [](SimGpio& s) { s.setFault(0, "short"); }, 0, -1, {"DEBUG Output: \n"}},
        SingleReadCase{
            "NoOutputLogsNothing", [](SimGpio& s) { s.setFault(0, "silent"); }, 0, -1, {}}),
    [](const auto& info) { return info.param.scenario; });

TEST_F(GpioAdapter, ASingleReadTakesAShellMessageWithoutANumberForAFailure) {
    {
        const PathOverride noTools(sim.dir());
        EXPECT_EQ(gpioget_value(0, 7), -1);
    }
    const std::vector<std::string> debug = logged("DEBUG");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_THAT(debug[0], ::testing::HasSubstr("not found"));
}

// ---- Line sets ---------------------------------------------------------------------------

TEST_F(GpioAdapter, ALineSetRunsGpiosetAndTheLineTakesTheLevel) {
    EXPECT_TRUE(gpioset_value(0, 17, 1));
    EXPECT_EQ(sim.level(0, 17), 1);
    EXPECT_TRUE(gpioset_value(0, 17, 0));
    EXPECT_EQ(sim.level(0, 17), 0);
    EXPECT_THAT(sim.invocations(), ElementsAre("gpioset gpiochip0 17=1", "gpioset gpiochip0 17=0"));
    EXPECT_THAT(logged("ERROR"), IsEmpty());
}

struct SetFailureCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    int chip, line, value;
    std::string command;
    std::string toolError;
    std::string errorLine;
};
void PrintTo(const SetFailureCase& c, std::ostream* os) {
    *os << c.scenario;
}

class SetFailure : public GpioAdapter, public ::testing::WithParamInterface<SetFailureCase> {};

TEST_P(SetFailure, IsReportedWithTheLineOffsetOnly) {
    const SetFailureCase& c = GetParam();
    c.arrange(sim);
    FdCapture toolError(2);
    EXPECT_FALSE(gpioset_value(c.chip, c.line, c.value));
    toolError.stop();
    EXPECT_EQ(toolError.text(), c.toolError);
    EXPECT_THAT(logged("ERROR"), ElementsAre("ERROR " + c.errorLine));
    const auto runs = sim.records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].command, c.command);
    EXPECT_EQ(runs[0].status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SetFailure,
    ::testing::Values(
        SetFailureCase{"ABusyLine17", [](SimGpio& s) { s.setBusy(0, 17); }, 0, 17, 1,
                       "gpioset gpiochip0 17=1",
                       "gpioset: error setting the GPIO line values: Device or resource busy\n",
                       "Error!!Failed to Set GPio  17\n"},
        SetFailureCase{"LineZeroOfAMissingChip", [](SimGpio&) {}, 5, 0, 1, "gpioset gpiochip5 0=1",
                       "gpioset: error setting the GPIO line values: No such file or directory\n",
                       "Error!!Failed to Set GPio  0\n"},
        SetFailureCase{"ANegativeLine", [](SimGpio&) {}, 0, -3, 0, "gpioset gpiochip0 -3=0",
                       "gpioset: invalid offset: -3=0\n", "Error!!Failed to Set GPio -3\n"},
        SetFailureCase{"AValueTwoPassedUnchanged", [](SimGpio&) {}, 0, 17, 2,
                       "gpioset gpiochip0 17=2", "gpioset: value must be 0 or 1: 17=2\n",
                       "Error!!Failed to Set GPio  17\n"},
        SetFailureCase{"AValueMinusOnePassedUnchanged", [](SimGpio&) {}, 0, 17, -1,
                       "gpioset gpiochip0 17=-1", "gpioset: value must be 0 or 1: 17=-1\n",
                       "Error!!Failed to Set GPio  17\n"},
        SetFailureCase{"AFailingChip", [](SimGpio& s) { s.setFault(0, "silent"); }, 0, 17, 1,
                       "gpioset gpiochip0 17=1", "", "Error!!Failed to Set GPio  17\n"}),
    [](const auto& info) { return info.param.scenario; });

// ---- Chip detection ----------------------------------------------------------------------

TEST_F(GpioAdapter, DetectionEntersEveryChipTheToolLists) {
    sim.addChip(10, 8, "expander");
    sim.addChip(2, 16, "pinctrl");
    EXPECT_EQ(gpio_detect(), 0);
    EXPECT_EQ(GPIOChip,
              (std::map<std::string, int>{{"gpiochip0", 0}, {"gpiochip2", 2}, {"gpiochip10", 10}}));
    EXPECT_THAT(logged("DEBUG"), ElementsAre("DEBUG Command Excution Done SuccessFully..\r\n",
                                             "DEBUG *****Detected Chips:gpiochip0",
                                             "DEBUG *****Detected Chips:gpiochip2",
                                             "DEBUG *****Detected Chips:gpiochip10"));
    EXPECT_THAT(sim.invocations(), ElementsAre("gpiodetect"));
}

TEST_F(GpioAdapter, DetectedChipsOverrideConfiguredEntriesOfTheSameName) {
    GPIOChip = {{"gpiochip1", 7}, {"panel", 1}};
    sim.addChip(1, 8);
    gpio_detect();
    EXPECT_EQ(GPIOChip,
              (std::map<std::string, int>{{"gpiochip0", 0}, {"gpiochip1", 1}, {"panel", 1}}));
}

TEST_F(GpioAdapter, AFailingDetectionReturnsTheToolsStatusAndChangesNothing) {
    GPIOChip = {{"panel", 1}};
    sim.setDetectFault("error");
    FdCapture toolError(2);
    const int status = gpio_detect();
    toolError.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(toolError.text(), "gpiodetect: unable to access GPIO chips: Permission denied\n");
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"panel", 1}}));
}

struct DetectCase {
    const char* scenario;
    std::string output;
    std::map<std::string, int> chips;
};
void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.scenario;
}

class DetectOutput : public GpioAdapter, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectOutput, EntersOnlyLinesThatBeginWithAChipName) {
    sim.setDetectOutput(GetParam().output);
    EXPECT_EQ(gpio_detect(), 0);
    EXPECT_EQ(GPIOChip, GetParam().chips);
}

// A line of exactly 99 characters before its newline: the buffer takes it whole and the
// newline arrives as a piece of its own.
const std::string kLine99 = "gpiochip5 [" + std::string(99 - 11, 'x');
// A line whose second piece would look like a chip line.
const std::string kLineHidingAChip = kLine99 + "gpiochip9 [hidden] (8 lines)";

INSTANTIATE_TEST_SUITE_P(
    Outputs, DetectOutput,
    ::testing::Values(
        DetectCase{"HeadersAndIndentedLines",
                   "GPIO chips on this board:\n  gpiochip1 [indented] (8 lines)\n"
                   "\tgpiochip2 [tabbed] (8 lines)\ngpiochip3 [ok] (8 lines)\n",
                   {{"gpiochip3", 3}}},
        DetectCase{"ALongLineCountsOnceAndItsRestIsNoLine",
                   kLineHidingAChip + "\ngpiochip6 [after] (4 lines)\n",
                   {{"gpiochip5", 5}, {"gpiochip6", 6}}},
        DetectCase{"ALineFillingTheBuffer",
                   kLine99 + "\ngpiochip6 [after] (4 lines)\n",
                   {{"gpiochip5", 5}, {"gpiochip6", 6}}},
        DetectCase{"AFirstWordLongerThan35Characters",
                   kLongWord + " [long] (8 lines)\n",
                   {{kLongWord.substr(0, 35), 4}}},
        DetectCase{"GpiochipWithoutANumber",
                   "gpiochip [none] (8 lines)\ngpiochipX [x] (8 lines)\ngpiochip\n",
                   {}},
        DetectCase{"TheLastLineWithoutANewline",
                   "gpiochip0 [a] (8 lines)\ngpiochip2 [b] (8 lines)",
                   {{"gpiochip0", 0}, {"gpiochip2", 2}}},
        DetectCase{"TheWholeFirstWordIsTheName", "gpiochip1x [a] (8 lines)\n", {{"gpiochip1x", 1}}},
        DetectCase{"NoOutput", "", {}}),
    [](const auto& info) { return info.param.scenario; });

// ---- Pipes and descriptors ---------------------------------------------------------------

TEST_F(GpioAdapter, AThousandFailingReadsLeaveNoDescriptorOpen) {
    Logger::setLevel(Logger::WARN);  // a thousand INFO lines would only fill the console
    const char* faults[] = {"error", "silent", "short", "garbage"};
    for (int chip = 1; chip <= 4; ++chip) {
        sim.addChip(chip, 32);
        sim.setFault(chip, faults[chip - 1]);
    }
    // Most reads fail in the shell alone, which is cheap: no tool on PATH (the shell's
    // message), or one that prints nothing. The rest go through every fault of the
    // simulated tool, chip 5 being missing.
    TempDir silentTools;
    ASSERT_EQ(symlink("/bin/false", silentTools.file("gpioget").c_str()), 0);
    TempDir noTools;

    const int before = openDescriptors();
    int reads = 0;
    int failures = 0;
    const auto readOnce = [&](int chip) {
        if (reads++ % 2 == 0) {
            failures += gpioget_value16(chip, 0, 0xFFFF) == std::nullopt;
        } else {
            failures += gpioget_value(chip, 3) == -1;
        }
    };
    for (int i = 0; i < 50; ++i) readOnce(1 + i % 5);
    {
        const PathOverride path(noTools.path());
        for (int i = 0; i < 475; ++i) readOnce(0);
    }
    {
        const PathOverride path(silentTools.path());
        for (int i = 0; i < 475; ++i) readOnce(0);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(reads, 1000);
    EXPECT_EQ(failures, 1000);
    EXPECT_EQ(sim.invocations().size(), 50u);
}

// Lowers the descriptor limit to what is open, so that no pipe can be made.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            lowered.rlim_cur =
                std::max<rlim_t>(lowered.rlim_cur, std::stoi(entry.path().filename().string()) + 1);
        }
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        for (const int fd : fillers_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

TEST_F(GpioAdapter, AToolThatCannotBeStartedFailsEveryCall) {
    GPIOChip = {{"panel", 1}};
    FdCapture errors(2);
    int single = 0;
    std::optional<std::uint16_t> block;
    int detect = 0;
    {
        DescriptorsExhausted full;
        single = gpioget_value(0, 3);
        block = gpioget_value16(0, 0, 0xFFFF);
        detect = gpio_detect();
    }
    errors.stop();
    EXPECT_EQ(single, -1);
    EXPECT_EQ(block, std::nullopt);
    EXPECT_EQ(detect, -1);
    EXPECT_EQ(errors.text(),
              "popen failed: Too many open files\npopen failed: Too many open files\n");
    EXPECT_THAT(logged(), ElementsAre("ERROR Command Excution Failed..\r\n"));
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"panel", 1}}));
    EXPECT_THAT(sim.invocations(), IsEmpty());
}

// ---- The simulated tools -----------------------------------------------------------------

TEST_F(GpioAdapter, ConcurrentToolRunsLoseNoRecordAndNoLevel) {
    constexpr int kWriters = 4;
    constexpr int kSetsEach = 8;
    std::atomic<int> setFailures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &setFailures] {
            for (int i = 0; i < kSetsEach; ++i) {
                if (!gpioset_value(0, w * kSetsEach + i, 1)) ++setFailures;
            }
        });
    }
    int reads = 0;
    int failedReads = 0;
    for (; reads < 8; ++reads) failedReads += gpioget_value16(0, 0, 0xFFFF) == std::nullopt;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(setFailures, 0);
    EXPECT_EQ(failedReads, 0);
    for (int line = 0; line < kWriters * kSetsEach; ++line) EXPECT_EQ(sim.level(0, line), 1);
    EXPECT_EQ(sim.invocations().size(), static_cast<size_t>(kWriters * kSetsEach + reads));
}

struct ToolCase {
    const char* scenario;
    std::string command;
    std::string output;
    int status;
};
void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.scenario;
}

class SimulatedTool : public ::testing::TestWithParam<ToolCase> {
protected:
    SimulatedTool() {
        sim.addChip(0, 8);
        sim.addChip(2, 16, "panel");
        sim.setLevel(2, 1, 1);
        sim.setBusy(0, 5);
    }
    SimGpio sim;
};

TEST_P(SimulatedTool, AnswersAsTheKernelAndLibgpiodWould) {
    const ShellResult result = runShell(GetParam().command);
    EXPECT_EQ(result.output, GetParam().output);
    EXPECT_EQ(result.status, GetParam().status);
    const auto runs = sim.records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].command, GetParam().command);
    EXPECT_EQ(runs[0].out + runs[0].err, GetParam().output);
    EXPECT_EQ(runs[0].status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SimulatedTool,
    ::testing::Values(
        ToolCase{"DetectListsChipsInNumberOrder", "gpiodetect",
                 "gpiochip0 [unknown] (8 lines)\ngpiochip2 [panel] (16 lines)\n", 0},
        ToolCase{"ChipByNumber", "gpioget 2 1 0", "1 0\n", 0},
        ToolCase{"ChipByName", "gpioget gpiochip2 1", "1\n", 0},
        ToolCase{"ChipByPath", "gpioget /dev/gpiochip2 1", "1\n", 0},
        ToolCase{"ChipByLabel", "gpioget panel 1", "1\n", 0},
        ToolCase{"ActiveLowInverts", "gpioget -l gpiochip2 1 0", "0 1\n", 0},
        ToolCase{"NoChipOfAPaddedName", "gpioget gpiochip02 1",
                 "gpioget: error reading GPIO values: No such file or directory\n", 1},
        ToolCase{"AnOffsetBeyondTheChip", "gpioget gpiochip0 8",
                 "gpioget: error reading GPIO values: Invalid argument\n", 1},
        ToolCase{"ABusyLine", "gpioget gpiochip0 4 5",
                 "gpioget: error reading GPIO values: Device or resource busy\n", 1},
        ToolCase{"AnOffsetTwice", "gpioget gpiochip0 3 3",
                 "gpioget: error reading GPIO values: Device or resource busy\n", 1},
        ToolCase{"SetOnABusyLine", "gpioset gpiochip0 5=1",
                 "gpioset: error setting the GPIO line values: Device or resource busy\n", 1},
        ToolCase{"SetBeyondTheChip", "gpioset gpiochip0 9=1",
                 "gpioset: error setting the GPIO line values: Invalid argument\n", 1},
        ToolCase{"SetSeveralLines", "gpioset gpiochip2 3=1 4=0", "", 0}),
    [](const auto& info) { return info.param.scenario; });

TEST(SimulatedToolState, GpiosetDrivesTheLevelThatGpiogetThenReads) {
    SimGpio sim;
    sim.addChip(0, 8);
    EXPECT_EQ(runShell("gpioset gpiochip0 3=1 4=1").status, 0);
    EXPECT_EQ(runShell("gpioset -l gpiochip0 4=1").status, 0);
    EXPECT_EQ(sim.level(0, 3), 1);
    EXPECT_EQ(sim.level(0, 4), 0);
    EXPECT_EQ(runShell("gpioget gpiochip0 3 4").output, "1 0\n");
}

TEST(SimulatedToolState, WithoutAStateFolderTheToolsRefuseToAnswer) {
    SimGpio sim;
    unsetenv("DIDO_GPIO_SIM_DIR");
    const ShellResult result = runShell(SimGpio::binDir() + "/gpioget gpiochip0 1");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, ::testing::HasSubstr("DIDO_GPIO_SIM_DIR"));
}

// ---- The simulated tools beside the real ones --------------------------------------------

class BesideTheRealTools : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!realToolsInstalled()) GTEST_SKIP() << "Debian's gpiod tools are not installed";
        if (machineHasGpioChips()) GTEST_SKIP() << "this machine has GPIO chips";
    }
    SimGpio sim;  // no chips, like this machine
};

TEST_P(BesideTheRealTools, TheSimulatedToolAnswersAsTheRealOneWithoutChips) {
    const std::string command = GetParam();
    const ShellResult real = runShell("env PATH=/usr/bin " + command);
    const ShellResult simulated = runShell("env PATH=" + SimGpio::binDir() + " " + command);
    EXPECT_EQ(simulated.output, real.output);
    EXPECT_EQ(simulated.status, real.status);
    EXPECT_THAT(sim.invocations(), ElementsAre(command));
}

const std::string kSixtyFiveOffsets = "gpioget gpiochip0 " + offsetList(0, 64);

INSTANTIATE_TEST_SUITE_P(
    Commands, BesideTheRealTools,
    ::testing::Values("gpiodetect", "gpiodetect extra", "gpiodetect -x", "gpioget gpiochip0 3",
                      "gpioget 0 3 12", "gpioget /dev/gpiochip0 3", "gpioget gpiochip0 x",
                      "gpioget gpiochip0 -5", "gpioget gpiochip0 -l 3", "gpioget gpiochip0",
                      "gpioget", "gpioget -x gpiochip0 1", "gpioget --bias gpiochip0 1",
                      "gpioget -B sideways gpiochip0 1", "gpioget --bogus gpiochip0 1",
                      kSixtyFiveOffsets.c_str(), "gpioset gpiochip0 17=1", "gpioset gpiochip0 17=2",
                      "gpioset gpiochip0 17=-1", "gpioset gpiochip0 17", "gpioset gpiochip0 x=1",
                      "gpioset gpiochip0 -1=1", "gpioset gpiochip0 2147483648=1",
                      "gpioset gpiochip0 1=1junk", "gpioset gpiochip0", "gpioset",
                      "gpioset -s 1 gpiochip0 1=1", "gpioset -b gpiochip0 1=1",
                      "gpioset -m sideways gpiochip0 1=1", "gpioset -D sideways gpiochip0 1=1",
                      "gpioset -m time -s x gpiochip0 1=1", "gpioset -m"));

// ---- The adapter against the real tools ---------------------------------------------------

// Debian's gpiod tools alone on PATH, on a machine without GPIO chips.
class RealTools : public GpioAdapter {
protected:
    void SetUp() override {
        if (!realToolsInstalled()) GTEST_SKIP() << "Debian's gpiod tools are not installed";
        if (machineHasGpioChips()) GTEST_SKIP() << "this machine has GPIO chips";
        path_.emplace("/usr/bin:/bin");
    }
    void TearDown() override { path_.reset(); }

private:
    std::optional<PathOverride> path_;
};

TEST_F(RealTools, DetectionFindsNoChipAndChangesNothing) {
    GPIOChip = {{"panel", 1}};
    EXPECT_EQ(gpio_detect(), 0);
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"panel", 1}}));
    EXPECT_THAT(logged(), ElementsAre("DEBUG Command Excution Done SuccessFully..\r\n"));
}

TEST_F(RealTools, ABlockReadFailsWithTheToolsMessage) {
    EXPECT_EQ(gpioget_value16(0, 0, (1 << 3) | (1 << 12)), std::nullopt);
    EXPECT_THAT(logged("INFO"),
                ElementsAre("INFO gpioget error: gpioget: error reading GPIO values: No such "
                            "file or directory\n\r\n"));
}

TEST_F(RealTools, ASingleReadFails) {
    EXPECT_EQ(gpioget_value(0, 3), -1);
    EXPECT_THAT(logged("DEBUG"),
                ElementsAre("DEBUG Output: gpioget: error reading GPIO values: No such file or "
                            "directory\n"));
}

TEST_F(RealTools, ALineSetFailsWithTheErrorLine) {
    FdCapture toolError(2);
    EXPECT_FALSE(gpioset_value(0, 17, 1));
    toolError.stop();
    EXPECT_EQ(toolError.text(),
              "gpioset: error setting the GPIO line values: No such file or directory\n");
    EXPECT_THAT(logged("ERROR"), ElementsAre("ERROR Error!!Failed to Set GPio  17\n"));
    EXPECT_THAT(sim.invocations(), IsEmpty());
}

}  // namespace
