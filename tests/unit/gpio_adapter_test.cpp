// SPDX-License-Identifier: MIT
// The GPIO tool adapter: its parsing on its own, the adapter against the simulated tools,
// the simulated tools against Debian's real gpiod tools (1.6.3 or 2.2.1, each in its own
// forms), and the adapter against the real tools on a machine without GPIO chips.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"
#include "gpio/gpio.h"
#include "gpio/gpio_parse.h"
#include "gpio/tool_run.h"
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

// The separator goes between copies and not after the last, so repeat("0 1", 8) gives sixteen
// values with no blank at the end, and zero copies give an empty string. The expected log texts
// built from it are compared character by character, so a trailing blank here would break them.
std::string repeat(const std::string& text, int times, const std::string& separator = " ") {
    std::string joined;
    for (int i = 0; i < times; ++i) joined += (i == 0 ? "" : separator) + text;
    return joined;
}

// Both ends are included: offsetList(0, 15) names sixteen offsets and offsetList(0, 64) names
// sixty-five. A last offset below the first gives an empty string.
std::string offsetList(int first, int last) {
    std::string list;
    for (int offset = first; offset <= last; ++offset) {
        list += (offset == first ? "" : " ") + std::to_string(offset);
    }
    return list;
}

// The directory being listed is itself an open descriptor of this process, so it is counted as
// well. That adds the same one to each call, which is why the tests compare two counts and never
// rely on a single number.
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

// The command is shell text for popen(), so it may set variables through env, join commands and
// use $?. A failed popen() comes back as the untouched result, with no output and status -1.
ShellResult runShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    // fread() returns 0 at the end of the output, which ends the loop. The bytes are appended by
    // count, so the buffer needs no terminator and output longer than 512 bytes arrives in pieces.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    // pclose() gives a wait status, not an exit code. A shell ended by a signal has no exit code
    // and is given as -1, which no real code from 0 to 255 can equal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Sets PATH for the lifetime of the object.
class PathOverride {
public:
    explicit PathOverride(const std::string& path) {
        // The old value is copied before setenv(), which may change or free the text that getenv()
        // points to. When PATH was not set at all, saved_ stays empty and the destructor unsets
        // the variable again instead of leaving an empty one.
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
    // Copying is ruled out because each copy would put PATH back in its own destructor, the first
    // of them while the other object still relies on its override.
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

// The generation of Debian's gpiod tools in /usr/bin: 1 (Debian 12: 1.6.3), 2 (Debian 13:
// 2.2.1), or 0 when they are not installed.
int realToolsGeneration() {
    // One missing or non-executable tool of the three is enough for 0, so the comparisons with the
    // real tools are skipped on a partly installed set.
    for (const char* tool : {"/usr/bin/gpiodetect", "/usr/bin/gpioget", "/usr/bin/gpioset"}) {
        if (access(tool, X_OK) != 0) return 0;
    }
    // A SimGpio in the calling test puts simulated tools first on PATH. Giving env its own PATH
    // makes sure that the version comes from /usr/bin.
    const ShellResult version = runShell("env PATH=/usr/bin gpioget --version");
    // The blank and the dot are part of the search, so "v2.2.1" after a blank gives 2 while
    // "v1.6.3" does not match. Any text without " v2." counts as generation 1.
    return version.output.find(" v2.") != std::string::npos ? 2 : 1;
}

// Tests that run the real tools skip when this is true. Their expected messages are those of a
// machine without chips, and a real gpioset would otherwise drive actual lines of the machine.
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
    // The initialiser copies the global interface map before the body empties it. The dialect and
    // the deadline are process-wide as well, so they are set here and again in the destructor, and
    // a test may change them without handing the change on to the next one.
    GpioAdapter() : savedChips_(GPIOChip) {
        GPIOChip.clear();
        gpio::setDialect(gpio::Dialect::V1);
        gpio::setToolTimeoutMs(DEFAULT_TOOL_TIMEOUT_MS);
        sim.addChip(0, 32);
        Logger::setLevel(Logger::DEBUG);
        Logger::init();
        // This line marks where the test's own output starts. logged() throws away whatever it
        // finds up to and including it, so it has to be written before the test body does anything
        // that logs.
        Logger::log(Logger::INFO, "%s", marker().c_str());
    }
    ~GpioAdapter() override {
        gpio::setDialect(gpio::Dialect::V1);
        gpio::setToolTimeoutMs(DEFAULT_TOOL_TIMEOUT_MS);
        Logger::shutdown();
        GPIOChip = savedChips_;
    }

    // A hanging 2.x gpioset with a 300 ms deadline: the write fails at the deadline, says
    // so, and leaves no descriptor, child or tool behind.
    void expectAHangingWriteToEndAtTheDeadline();

    // What the logger wrote since the test began, as "LEVEL text" (the text after the
    // thread number, unchanged), optionally only the lines of one level.
    std::vector<std::string> logged(const std::string& level = "") {
        // The lines are read while the logger is stopped, and it is started again at once so that
        // the code under test can go on logging. Nothing is consumed for the caller's sake: a
        // second call searches for the marker anew.
        Logger::shutdown();
        const std::vector<std::string> lines = Logger::recentLines();
        Logger::init();
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            // The three positions cut a line such as "[DIDO_Driver] [INFO] [TID:7] text" into
            // level and text. A line that lacks one of them is skipped below.
            const size_t levelStart = line.find("[DIDO_Driver] [");
            const size_t tid = line.find("] [TID:");
            // The search starts one past tid because the text found there begins with "] " itself;
            // without the + 1 the message would start at the thread number. When tid was not
            // found, the sum wraps to 0, which is harmless since the check below drops the line.
            const size_t text = line.find("] ", tid + 1);
            if (levelStart == std::string::npos || tid == std::string::npos ||
                text == std::string::npos) {
                continue;
            }
            // "[DIDO_Driver] [" is 15 characters long, so the level begins 15 after levelStart and
            // ends at the bracket found as tid.
            const std::string lineLevel = line.substr(levelStart + 15, tid - levelStart - 15);
            const std::string message = line.substr(text + 2);
            if (message == marker()) {
                // Clearing instead of stopping means that the last marker counts. When the same
                // test runs twice in one process, the lines of its first run are dropped too.
                found.clear();
                continue;
            }
            // The level is put in front of the message even when one level was asked for, so
            // expected lines read "ERROR ..." or "INFO ..." in both uses. Line ends that belong to
            // the message, such as "\r\n", are kept.
            if (level.empty() || level == lineLevel) found.push_back(lineLevel + " " + message);
        }
        return found;
    }

    SimGpio sim;

private:
    // The constructor writes this text and logged() compares against it, so it must come out the
    // same both times within a test. It therefore depends on nothing but the running test's name,
    // which for a parameterised test includes the scenario.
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
    // Bit k stands for line k of a block of sixteen. The number of set bits is how many values the
    // tool's line has to hold.
    std::uint16_t wanted;
    BlockLine result;
    int found;           // as reported; 99 when it must be left alone
    std::uint16_t mask;  // for a good line
};
// GoogleTest finds this overload through the namespace of the parameter type and uses it when it
// prints a case. Without it a failing case would be shown as the raw bytes of the structure. The
// later overloads serve the same end.
void PrintTo(const BlockParseCase& c, std::ostream* os) {
    *os << c.scenario;
}

class BlockParse : public ::testing::TestWithParam<BlockParseCase> {};

TEST_P(BlockParse, GivesTheResultCountAndMaskOfTheLine) {
    const BlockParseCase& c = GetParam();
    int count = 0;
    for (int k = 0; k < 16; ++k) count += (c.wanted >> k) & 1;
    int values[16] = {};
    // No case expects the parser to report 99 numbers, so a 99 that is still there afterwards
    // shows that the count was left untouched. That is what the cases with an error text demand.
    int found = 99;
    EXPECT_EQ(gpio_parse::parseBlockValues(c.line, count, values, &found), c.result);
    EXPECT_EQ(found, c.found);
    // Other results leave no full set of values behind, so their mask would mean nothing; the 0 in
    // those cases is a filler and is not compared.
    if (c.result == BlockLine::Good) {
        EXPECT_EQ(gpio_parse::blockMask(c.wanted, values), c.mask);
    }
}

// The cases below keep c_str() pointers into these strings, so the strings must live as long as
// the tests run. A temporary built inside a case would leave its pointer dangling.
const std::string kAlternating = repeat("0 1", 8) + "\n";
const std::string kFirstZero = "0 " + repeat("1", 15) + "\n";
const std::string kAllOne = repeat("1", 16) + "\n";
const std::string kAllZero = repeat("0", 16) + "\n";
const std::string kTwoFirst = "2 " + repeat("0", 15) + "\n";
const std::string kFifteen = repeat("0", 15) + "\n";
const std::string kSeventeen = repeat("1", 16) + " 0\n";
const std::string kSixteenThenError = repeat("0", 16) + " Error\n";

// A set bit means a low line: "0 1" eight times has its zeros at places 0, 2 up to 14, which gives
// 0x5555. Any number other than zero clears its bit, so 2, -1 and one too large for an int all
// count as not low. "0 1x 1" yields two numbers, since the 1 before the x still counts and the
// scan ends there. An extra seventeenth number is ignored at this level; the block read further
// down refuses it.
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
    // Empty when the line must not count as a chip; otherwise the name and the number expected
    // from it.
    std::optional<std::pair<std::string, int>> chip;
};
void PrintTo(const DetectParseCase& c, std::ostream* os) {
    *os << c.scenario;
}

class DetectParse : public ::testing::TestWithParam<DetectParseCase> {};

TEST_P(DetectParse, TakesTheFirstWordAndNumberOfAChipLine) {
    const auto detected = gpio_parse::parseDetectLine(GetParam().line.c_str());
    // Presence is asserted before the values are compared, because the code below reads the
    // expected pair, which a case without a chip does not have.
    ASSERT_EQ(detected.has_value(), GetParam().chip.has_value());
    if (detected) {
        EXPECT_EQ(detected->name, GetParam().chip->first);
        EXPECT_EQ(detected->number, GetParam().chip->second);
    }
}

// This word has 49 characters. Cut to 35 it keeps "gpiochip4" and 26 of the letters, so the number
// 4 survives the cut.
const std::string kLongWord = "gpiochip4" + std::string(40, 'a');

// A chip line has "gpiochip" in its first column with a digit straight after it. A header, an
// indented line, a blank before the number and a number that does not fit are all refused, while
// the rest of the line may be absent, as in "gpiochip7".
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
    // Runs against the fresh simulation just before the read, on top of the fixture's chip 0,
    // whose 32 lines all start low.
    std::function<void(SimGpio&)> arrange;
    int chip;
    int first;
    std::uint16_t wanted;
    // Empty for a read that must fail. A mask of 0 is a different thing: a good read in which no
    // wanted line was low.
    std::optional<std::uint16_t> mask;
    std::vector<std::string> infoLines;
};
void PrintTo(const BlockReadCase& c, std::ostream* os) {
    *os << c.scenario;
}

void levelsOfBlock(SimGpio& sim, int first, const std::function<int(int)>& levelOf) {
    for (int k = 0; k < 16; ++k) sim.setLevel(0, first + k, levelOf(k));
}

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class BlockRead : public GpioAdapter, public ::testing::WithParamInterface<BlockReadCase> {};

// Besides the mask, the complete list of INFO lines is compared, so a good read must log none. The
// check of the invocations also requires that one tool run was enough, whether the read succeeded
// or not.
TEST_P(BlockRead, ReturnsTheMaskOrFailsWithItsInfoLine) {
    const BlockReadCase& c = GetParam();
    c.arrange(sim);
    EXPECT_EQ(gpioget_value16(c.chip, c.first, c.wanted), c.mask);
    EXPECT_THAT(logged("INFO"), ElementsAreArray(c.infoLines));
    // The simulated tool answered, not a real one further down PATH.
    EXPECT_THAT(sim.invocations(), ElementsAre(StartsWith("gpioget gpiochip")));
}

const std::string kFifteenZeros = repeat("0", 15);

// The faults show where the adapter is stricter than the parser: "long" prints 17 values for 16
// lines and fails the read, although the parser alone would accept the first sixteen. "short"
// prints one value fewer than asked, so sixteen lines give 15 values and one line gives an empty
// text, reported as -1 values. The log line ends with the tool's own text, which tells these
// failures apart.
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
        BlockReadCase{"OneValueMoreThanAskedIsAFailure",
                      [](SimGpio& s) { s.setFault(0, "long"); },
                      0,
                      0,
                      0xFFFF,
                      std::nullopt,
                      {"INFO gpioget parse error, got 17 values: " + repeat("0", 17) + "\r\n"}},
        BlockReadCase{"FifteenValuesForSixteenLines",
                      [](SimGpio& s) { s.setFault(0, "short"); },
                      0,
                      0,
                      0xFFFF,
                      std::nullopt,
                      {"INFO gpioget parse error, got 15 values: " + kFifteenZeros + "\r\n"}},
        BlockReadCase{"AnEmptyLineForOneLine",
                      [](SimGpio& s) { s.setFault(0, "short"); },
                      0,
                      0,
                      1 << 7,
                      std::nullopt,
                      {"INFO gpioget parse error, got -1 values: \r\n"}},
        BlockReadCase{"GarbageText",
                      [](SimGpio& s) { s.setFault(0, "garbage"); },
                      0,
                      0,
                      0x00FF,
                      std::nullopt,
                      {"INFO gpioget parse error, got 0 values: #@!?*&%$ ~~~ no values here\r\n"}},
        BlockReadCase{"AnErrorMessage",
                      [](SimGpio& s) { s.setFault(0, "error"); },
                      0,
                      0,
                      0xFFFF,
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: Input/output "
                       "error\r\n"}},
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
                       "directory\r\n"}},
        BlockReadCase{"ABusyWantedLine",
                      [](SimGpio& s) { s.setBusy(0, 12); },
                      0,
                      0,
                      (1 << 3) | (1 << 12),
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: Device or resource "
                       "busy\r\n"}},
        BlockReadCase{"ABlockBeyondTheChip",
                      [](SimGpio&) {},
                      0,
                      32,
                      0x0001,
                      std::nullopt,
                      {"INFO gpioget error: gpioget: error reading GPIO values: Invalid "
                       "argument\r\n"}}),
    [](const auto& info) { return info.param.scenario; });

// The offset is the start of the block plus the bit: bits 3 and 12 from 16 give 19 and 28, and bit
// 15 from 48 gives 63. The mask in the second call is written with the higher bit first, which
// must not matter for the order.
TEST_F(GpioAdapter, ABlockReadRequestsTheWantedOffsetsInAscendingOrderEachOnce) {
    // Chip 1 needs 64 lines so that offset 63 exists on it.
    sim.addChip(1, 64);
    gpioget_value16(0, 0, 0xFFFF);
    gpioget_value16(0, 16, (1 << 12) | (1 << 3));
    gpioget_value16(1, 48, 1 << 15);
    EXPECT_THAT(sim.invocations(), ElementsAre("gpioget gpiochip0 " + offsetList(0, 15),
                                               "gpioget gpiochip0 19 28", "gpioget gpiochip1 63"));
}

// With no line wanted there is nothing to ask a tool. The result is empty and not 0, since 0 would
// tell a caller that the lines had been read and were high.
TEST_F(GpioAdapter, ABlockReadOfNoLinesRunsNoToolAndFails) {
    EXPECT_EQ(gpioget_value16(0, 0, 0), std::nullopt);
    EXPECT_THAT(sim.invocations(), IsEmpty());
}

// ---- Single-line reads -------------------------------------------------------------------

struct SingleReadCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    int chip;
    // 1 for a low line, 0 for a level other than zero, and -1 when the read failed. A caller has
    // to check for -1 before it treats the result as a truth value.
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

// The debug line holds the tool's text before the inversion, so "Output: 0" belongs to the result
// 1. An empty line and no output at all both give -1, but differ in the log: the first leaves
// "Output: " with nothing behind it, the second leaves no line.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SingleRead,
    ::testing::Values(
        SingleReadCase{"ALowLineGivesOne", [](SimGpio&) {}, 0, 1, {"DEBUG Output: 0"}},
        SingleReadCase{"AHighLineGivesZero",
                       [](SimGpio& s) { s.setLevel(0, 7, 1); },
                       0,
                       0,
                       {"DEBUG Output: 1"}},
        SingleReadCase{"AValueTwoGivesZero",
                       [](SimGpio& s) { s.setLevel(0, 7, 2); },
                       0,
                       0,
                       {"DEBUG Output: 2"}},
        SingleReadCase{"MoreValuesThanAskedAreAFailure",
                       [](SimGpio& s) {
                           s.setLevel(0, 7, 1);
                           s.setFault(0, "long");
                       },
                       0,
                       -1,
                       {"DEBUG Output: 1 0"}},
        SingleReadCase{"AnErrorMessage",
                       [](SimGpio& s) { s.setFault(0, "error"); },
                       0,
                       -1,
                       {"DEBUG Output: gpioget: error reading GPIO values: Input/output error"}},
        SingleReadCase{"AMissingChip",
                       [](SimGpio&) {},
                       4,
                       -1,
                       {"DEBUG Output: gpioget: error reading GPIO values: No such file or "
                        "directory"}},
        SingleReadCase{"TextWithoutANumber",
                       [](SimGpio& s) { s.setFault(0, "garbage"); },
                       0,
                       -1,
                       {"DEBUG Output: #@!?*&%$ ~~~ no values here"}},
        SingleReadCase{
            "AnEmptyLine", [](SimGpio& s) { s.setFault(0, "short"); }, 0, -1, {"DEBUG Output: "}},
        SingleReadCase{
            "NoOutputLogsNothing", [](SimGpio& s) { s.setFault(0, "silent"); }, 0, -1, {}}),
    [](const auto& info) { return info.param.scenario; });

TEST_F(GpioAdapter, ASingleReadWithoutAToolOnPathFailsAndSaysWhy) {
    {
        // The simulation's state folder serves as a PATH that holds no gpioget. The inner block
        // ends the override before the log is read, so the rest of the test has its usual PATH
        // again.
        const PathOverride noTools(sim.dir());
        EXPECT_EQ(gpioget_value(0, 7), -1);
    }
    EXPECT_THAT(logged("DEBUG"),
                ElementsAre("DEBUG Output: cannot run gpioget: No such file or directory"));
}

// ---- Line sets ---------------------------------------------------------------------------

TEST_F(GpioAdapter, ALineSetRunsGpiosetAndTheLineTakesTheLevel) {
    // A fresh line is low, so it is first driven high and then low; setting 0 alone would leave
    // nothing to see in the level.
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
    // What gpioset itself prints on standard error. It reaches the process's own descriptor 2 and
    // is not part of the log, unlike the adapter's errorLine.
    std::string toolError;
    std::string errorLine;
};
void PrintTo(const SetFailureCase& c, std::ostream* os) {
    *os << c.scenario;
}

class SetFailure : public GpioAdapter, public ::testing::WithParamInterface<SetFailureCase> {};

// The adapter's log line names the line offset but not the chip, while the tool's message passes
// through to standard error unchanged. The recorded run shows that the tool was started with the
// caller's numbers and that its exit status 1 is what made the call false.
TEST_P(SetFailure, IsReportedWithTheLineOffsetOnly) {
    const SetFailureCase& c = GetParam();
    c.arrange(sim);
    FdCapture toolError(2);
    EXPECT_FALSE(gpioset_value(c.chip, c.line, c.value));
    toolError.stop();
    EXPECT_EQ(toolError.text(), c.toolError);
    EXPECT_THAT(logged("ERROR"), ElementsAre("ERROR " + c.errorLine));
    const auto runs = sim.records();
    // The size is asserted, not merely expected, because runs[0] is read right after it.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].command, c.command);
    EXPECT_EQ(runs[0].status, 1);
}

// Chip, line and value go to the tool unchecked, so a negative line or a value of 2 is refused by
// gpioset and not before it. In the error line the number has a blank where a minus sign would
// stand, hence "GPio  17" with two blanks but "GPio -3" with one. The silent fault shows that the
// status alone makes a failure, with no message from the tool.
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
    // The chips are added out of order, 10 before 2. The log must follow the tool's list, which
    // goes by number: 0, 2, 10. The map itself sorts by text and would put gpiochip10 before
    // gpiochip2.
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
    // The entry "gpiochip1" starts with a number that does not fit its name, so the detection has
    // something to correct, while "panel" is a name the tool does not list and has to stay.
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
    // The value is a wait status as waitpid() gives it, not a plain exit code: an exit with 1
    // arrives as 256. It has to be taken apart with the macros, and comparing it with 1 would
    // fail.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(toolError.text(), "gpiodetect: unable to access GPIO chips: Permission denied\n");
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"panel", 1}}));
}

struct DetectCase {
    const char* scenario;
    // Printed by the simulated gpiodetect in place of its own list, so the fixture's chip 0 is
    // entered in the map just when this text names it.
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

// The hidden chip starts at character 100 of its line, right behind the 99 that fill the buffer.
// If the rest of a long line were taken as a line of its own, gpiochip9 would turn up in the map.
// A last line without a newline still counts, and a name such as "gpiochip1x" is entered whole
// with the number 1.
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
    // One fault for each of the chips 1 to 4, so the loop index less one selects it. Chip 5 is not
    // added, which makes reads of it fail as on a missing chip.
    const char* faults[] = {"error", "silent", "short", "garbage"};
    for (int chip = 1; chip <= 4; ++chip) {
        sim.addChip(chip, 32);
        sim.setFault(chip, faults[chip - 1]);
    }
    // Most reads fail in the shell alone, which is cheap: no tool on PATH (the shell's
    // message), or one that prints nothing. The rest go through every fault of the
    // simulated tool, chip 5 being missing.
    TempDir silentTools;
    // Through this link the name gpioget runs /bin/false, which prints nothing and exits with 1.
    ASSERT_EQ(symlink("/bin/false", silentTools.file("gpioget").c_str()), 0);
    TempDir noTools;

    // Counted after the temporary folders and chips have been set up, so that a difference at the
    // end can come from the reads alone.
    const int before = openDescriptors();
    int reads = 0;
    int failures = 0;
    const auto readOnce = [&](int chip) {
        // Block and single reads take turns by the running count, 500 of each. Five chips is an
        // odd number, so a chip meets the other kind of read on its next turn, and in the first
        // fifty reads each pairing of chip and kind comes up five times.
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
    // The 950 reads under the other two PATH settings must not have reached the simulated tool,
    // which leaves the 50 of the first loop.
    EXPECT_EQ(sim.invocations().size(), 50u);
}

// Lowers the descriptor limit to what is open, so that no pipe can be made.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // The copy keeps rlim_max as it is and changes the soft limit alone. That is why the
        // destructor can raise it again without special rights.
        rlimit lowered = saved_;
        lowered.rlim_cur = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // The limit is one above the highest number a descriptor may have, hence the + 1: with
            // 0, 1, 2 and 5 open it becomes 6. Numbers 3 and 4 are still free at that point, as is
            // the one the listing itself used.
            lowered.rlim_cur =
                std::max<rlim_t>(lowered.rlim_cur, std::stoi(entry.path().filename().string()) + 1);
        }
        setrlimit(RLIMIT_NOFILE, &lowered);
        // Opens /dev/null until it fails, which takes up the free numbers below the new limit.
        // From then on no descriptor can be made in this process until the destructor runs.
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

// Each of the three calls has its own way to report a tool that was not started: -1 for the single
// read, an empty mask for the block and -1 for the detection, which otherwise returns the tool's
// wait status. The reason, "Too many open files", has to reach the log for both reads.
TEST_F(GpioAdapter, AToolThatCannotBeStartedFailsEveryCall) {
    GPIOChip = {{"panel", 1}};
    // The capture is set up before the descriptors run out, and its text is checked to be empty,
    // so none of the failures may print to standard error.
    FdCapture errors(2);
    int single = 0;
    std::optional<std::uint16_t> block;
    int detect = 0;
    // The logging thread's first line from this thread builds the thread's id text in a
    // stream, and UBSan's first check of that stream's type opens a pipe: with no descriptor
    // left it reports a sound object as having an invalid vptr. The fixture's marker line is
    // written before the descriptors run out, so the lines below find that work done.
    ASSERT_TRUE(Logger::drain());
    {
        // Inside this block the results are just collected. They are compared once the block has
        // ended and descriptors can be opened again.
        DescriptorsExhausted full;
        single = gpioget_value(0, 3);
        block = gpioget_value16(0, 0, 0xFFFF);
        detect = gpio_detect();
    }
    errors.stop();
    EXPECT_EQ(single, -1);
    EXPECT_EQ(block, std::nullopt);
    EXPECT_EQ(detect, -1);
    EXPECT_EQ(errors.text(), "");
    EXPECT_THAT(logged(),
                ElementsAre("DEBUG Output: cannot run gpioget: Too many open files",
                            "INFO gpioget error: cannot run gpioget: Too many open files\r\n",
                            "ERROR Command Excution Failed..\r\n"));
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"panel", 1}}));
    EXPECT_THAT(sim.invocations(), IsEmpty());
}

// ---- One tool run, whatever the host does with SIGCHLD ------------------------------------

struct RunCase {
    const char* scenario;
    std::string script;  // the tool's whole text; "" for a file that is no program
    int timeoutMs;
    gpio::ToolRun::Outcome outcome;
    // In the encoding of wait(): W_EXITCODE(3, 0) is 3 << 8, that is 768, while death by a signal
    // is the signal's number itself. For a tool that was not started the value is not compared.
    int waitStatus;
    int error;
    std::string output;
};
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.scenario;
}

class OneRun : public ::testing::TestWithParam<RunCase> {};

// Each run twice: with SIGCHLD at its default and ignored, which makes the kernel reap an
// ordinary child at once. Only the helper's start keeps the status from such a host.
TEST_P(OneRun, TellsHowTheToolEndedUnderEitherSigchld) {
    const bool helper = gpio::toolStartDescription().find("helper") != std::string::npos;
    // posix_spawn under an emulator tells a failed exec as exit status 127.
    if (!helper && GetParam().error != 0) GTEST_SKIP() << "tools start as ordinary children";
    TempDir dir;
    const std::string tool = dir.file("tool");
    {
        // The inner block closes the file before it is run; Linux refuses to execute a file that
        // is still open for writing. An empty script becomes a text that begins like an ELF
        // program but is none, which exec answers with ENOEXEC.
        std::ofstream file(tool);
        file << (GetParam().script.empty() ? std::string("\177ELF no program")
                                           : "#!/bin/sh\n" + GetParam().script);
    }
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    for (const auto disposition : {SIG_DFL, SIG_IGN}) {
        if (disposition == SIG_IGN && !helper) continue;
        // The word struct is needed because a function has the same name. The empty braces clear
        // the signal mask and the flags, so nothing but the handler is set.
        struct sigaction action {
        }, saved{};
        action.sa_handler = disposition;
        sigaction(SIGCHLD, &action, &saved);
        // "a b" is a single argument with a blank in it. The first case prints $1 and expects it
        // back in one piece, so no shell may split it on the way.
        const gpio::ToolRun run =
            gpio::runTool({tool, "a b"}, gpio::Capture::OutputAndErrors, GetParam().timeoutMs);
        // The disposition is put back before anything is compared, so a failing expectation cannot
        // leave SIGCHLD ignored for later tests.
        sigaction(SIGCHLD, &saved, nullptr);
        const char* which = disposition == SIG_DFL ? "SIGCHLD at its default" : "SIGCHLD ignored";
        EXPECT_EQ(run.outcome, GetParam().outcome) << which;
        EXPECT_EQ(run.error, GetParam().error) << which;
        if (run.outcome != gpio::ToolRun::Outcome::NotStarted) {
            EXPECT_EQ(run.waitStatus, GetParam().waitStatus) << which;
        }
        EXPECT_EQ(run.output, GetParam().output) << which;
    }
}

// A tool may close its output long before it ends, so the end of the output must not be taken for
// the end of the run: that case still expects exit status 4 a second later. The tool past its
// deadline uses exec, which makes the sleeping process the very one that was started and gets
// killed, and the text it printed before is kept.
INSTANTIATE_TEST_SUITE_P(
    Runs, OneRun,
    ::testing::Values(
        RunCase{"ExitStatusAndBothStreams", "echo \"$1\"; echo err >&2; exit 3\n", 20000,
                gpio::ToolRun::Outcome::Ended, W_EXITCODE(3, 0), 0, "a b\nerr\n"},
        RunCase{"KilledBySignal", "echo before; kill -TERM $$\n", 20000,
                gpio::ToolRun::Outcome::Ended, SIGTERM, 0, "before\n"},
        RunCase{"ClosesItsOutputBeforeItEnds", "echo early; exec >&- 2>&-; sleep 1; exit 4\n",
                20000, gpio::ToolRun::Outcome::Ended, W_EXITCODE(4, 0), 0, "early\n"},
        RunCase{"PastItsDeadline", "echo started; exec sleep 30\n", 300,
                gpio::ToolRun::Outcome::TimedOut, SIGKILL, 0, "started\n"},
        RunCase{"NoProgram", "", 20000, gpio::ToolRun::Outcome::NotStarted, -1, ENOEXEC, ""}),
    [](const auto& info) { return std::string(info.param.scenario); });

// ---- The simulated tools -----------------------------------------------------------------

TEST_F(GpioAdapter, ConcurrentToolRunsLoseNoRecordAndNoLevel) {
    // Four writers with eight sets each cover the 32 lines of chip 0. Writer w owns the lines from
    // w * 8 on, so writer 1 sets 8 to 15 and no two threads touch the same line.
    constexpr int kWriters = 4;
    constexpr int kSetsEach = 8;
    std::atomic<int> setFailures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &setFailures] {
            for (int i = 0; i < kSetsEach; ++i) {
                // Failures are added up in an atomic counter and compared in the main thread after
                // the join, which also makes sure that all sets are done.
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
    // 32 sets and 8 reads must have left 40 records. A lower number would mean that two tools
    // running at once had overwritten each other's entry.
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

// The simulated tools are run here straight from a shell, with neither the adapter nor the logger
// involved, so the fixture needs nothing but a simulation.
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
    // The recorded streams can simply be joined because each of these commands writes to one of
    // them at most; their order in time does not matter.
    EXPECT_EQ(runs[0].out + runs[0].err, GetParam().output);
    EXPECT_EQ(runs[0].status, GetParam().status);
}

// A chip can be given by number, name, path or label, but "gpiochip02" is not another spelling of
// chip 2. Naming the same offset twice gives the same "busy" answer as a line held by someone
// else.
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

// A simulated tool that cannot find its state must fail and name the variable. If it answered like
// a machine without chips, a test with a broken setup could pass by mistake.
TEST(SimulatedToolState, WithoutAStateFolderTheToolsRefuseToAnswer) {
    SimGpio sim;
    unsetenv("DIDO_GPIO_SIM_DIR");
    const ShellResult result = runShell(SimGpio::binDir() + "/gpioget gpiochip0 1");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, ::testing::HasSubstr("DIDO_GPIO_SIM_DIR"));
}

// ---- The simulated tools beside the real ones --------------------------------------------

// A command in the forms of one tool generation.
struct ToolCommand {
    int generation;
    std::string command;
};
void PrintTo(const ToolCommand& c, std::ostream* os) {
    *os << c.command;
}

std::vector<ToolCommand> commandsOf(int generation, const std::vector<std::string>& commands) {
    std::vector<ToolCommand> result;
    for (const std::string& command : commands) result.push_back({generation, command});
    return result;
}

// Each command runs in the dialect of the real tools found; the other generation's are skipped.
class BesideTheRealTools : public ::testing::TestWithParam<ToolCommand> {
protected:
    // The skips stand in SetUp() itself because GTEST_SKIP() returns from the function it is in
    // and the body is then not run. The simulation is switched to the found generation last, once
    // it is certain that the command belongs to it.
    void SetUp() override {
        const int generation = realToolsGeneration();
        if (generation == 0) GTEST_SKIP() << "Debian's gpiod tools are not installed";
        if (machineHasGpioChips()) GTEST_SKIP() << "this machine has GPIO chips";
        if (generation != GetParam().generation) {
            GTEST_SKIP() << "the real tools are of generation " << generation;
        }
        sim.setDialect(generation);
    }
    SimGpio sim;  // no chips, like this machine
};

// There is no expected text in the table: the real tool's answer, both streams and the status, is
// the expectation. Each run gets a PATH of one folder, so neither tool can stand in for the other,
// and the simulation must have recorded the command once.
TEST_P(BesideTheRealTools, TheSimulatedToolAnswersAsTheRealOneWithoutChips) {
    const std::string& command = GetParam().command;
    const ShellResult real = runShell("env PATH=/usr/bin " + command);
    const ShellResult simulated = runShell("env PATH=" + SimGpio::binDir() + " " + command);
    EXPECT_EQ(simulated.output, real.output);
    EXPECT_EQ(simulated.status, real.status);
    EXPECT_THAT(sim.invocations(), ElementsAre(command));
}

// One offset more than the 64 lines that a single request can name.
const std::string kSixtyFiveOffsets = "gpioget gpiochip0 " + offsetList(0, 64);

// Alongside good commands the list holds unknown options, options without their argument and
// values that are out of range or not numbers, since the simulation has to repeat the real tool's
// wording and exit status for those as well.
INSTANTIATE_TEST_SUITE_P(Commands, BesideTheRealTools,
                         ::testing::ValuesIn(commandsOf(1, {"gpiodetect",
                                                            "gpiodetect extra",
                                                            "gpiodetect -x",
                                                            "gpioget gpiochip0 3",
                                                            "gpioget 0 3 12",
                                                            "gpioget /dev/gpiochip0 3",
                                                            "gpioget gpiochip0 x",
                                                            "gpioget gpiochip0 -5",
                                                            "gpioget gpiochip0 -l 3",
                                                            "gpioget gpiochip0",
                                                            "gpioget",
                                                            "gpioget -x gpiochip0 1",
                                                            "gpioget --bias gpiochip0 1",
                                                            "gpioget -B sideways gpiochip0 1",
                                                            "gpioget --bogus gpiochip0 1",
                                                            kSixtyFiveOffsets,
                                                            "gpioset gpiochip0 17=1",
                                                            "gpioset gpiochip0 17=2",
                                                            "gpioset gpiochip0 17=-1",
                                                            "gpioset gpiochip0 17",
                                                            "gpioset gpiochip0 x=1",
                                                            "gpioset gpiochip0 -1=1",
                                                            "gpioset gpiochip0 2147483648=1",
                                                            "gpioset gpiochip0 1=1junk",
                                                            "gpioset gpiochip0",
                                                            "gpioset",
                                                            "gpioset -s 1 gpiochip0 1=1",
                                                            "gpioset -b gpiochip0 1=1",
                                                            "gpioset -m sideways gpiochip0 1=1",
                                                            "gpioset -D sideways gpiochip0 1=1",
                                                            "gpioset -m time -s x gpiochip0 1=1",
                                                            "gpioset -m"})));

// The same comparison in the forms of generation 2, where the chip follows -c. It needs an
// instance name of its own, since two instances of one suite must not share a name.
INSTANTIATE_TEST_SUITE_P(Commands2x, BesideTheRealTools,
                         ::testing::ValuesIn(commandsOf(2, {"gpiodetect",
                                                            "gpiodetect extra",
                                                            "gpiodetect -x",
                                                            "gpioget -c gpiochip0 3",
                                                            "gpioget --numeric -c gpiochip0 3",
                                                            "gpioget --numeric -c gpiochip0 " +
                                                                offsetList(0, 15),
                                                            "gpioget -c 0 3 12",
                                                            "gpioget -c /dev/gpiochip0 3",
                                                            "gpioget -c gpiochip0 x",
                                                            "gpioget -c gpiochip0 -5",
                                                            "gpioget -c gpiochip0",
                                                            "gpioget",
                                                            "gpioget gpiochip0 3",
                                                            "gpioget -x -c gpiochip0 1",
                                                            "gpioget --bogus -c gpiochip0 1",
                                                            "gpioget -c",
                                                            "gpioset -t0 -c gpiochip0 17=1",
                                                            "gpioset -t0 -c gpiochip0 17=2",
                                                            "gpioset -t0 -c gpiochip0 17",
                                                            "gpioset -t0 -c gpiochip0 x=1",
                                                            "gpioset -t0 -c gpiochip0",
                                                            "gpioset",
                                                            "gpioset gpiochip0 17=1",
                                                            "gpioset -t0 -c gpiochip0 1=1junk",
                                                            "gpioset -t x -c gpiochip0 1=1",
                                                            "gpioset -b -c gpiochip0 1=1",
                                                            "gpioinfo",
                                                            "gpioinfo -c gpiochip0"})));

// ---- The adapter against the real tools ---------------------------------------------------

// Debian's gpiod tools alone on PATH, on a machine without GPIO chips, driven in their
// generation's forms.
class RealTools : public GpioAdapter {
protected:
    void SetUp() override {
        generation_ = realToolsGeneration();
        if (generation_ == 0) GTEST_SKIP() << "Debian's gpiod tools are not installed";
        if (machineHasGpioChips()) GTEST_SKIP() << "this machine has GPIO chips";
        gpio::setDialect(generation_ == 2 ? gpio::Dialect::V2 : gpio::Dialect::V1);
        // The base fixture has put the simulated tools first on PATH; from here on just the system
        // folders are searched. After a skip this is not reached and path_ stays empty, which
        // TearDown() copes with.
        path_.emplace("/usr/bin:/bin");
    }
    void TearDown() override { path_.reset(); }

    // What the tool says when chip 0 is missing.
    std::string missingChip(const std::string& tool) const {
        // Generation 2 words a missing chip the same way for both tools apart from the name in
        // front, while generation 1 has a separate sentence for reading and for setting.
        if (generation_ == 2) return tool + ": cannot find GPIO chip character device 'gpiochip0'";
        return tool == "gpioget" ? "gpioget: error reading GPIO values: No such file or directory"
                                 : "gpioset: error setting the GPIO line values: No such file or "
                                   "directory";
    }

private:
    int generation_ = 0;
    std::optional<PathOverride> path_;
};

// A machine without chips is not an error for gpiodetect: status 0, no output, no chip line in the
// log, and the configured entry is left in place.
TEST_F(RealTools, DetectionFindsNoChipAndChangesNothing) {
    GPIOChip = {{"panel", 1}};
    EXPECT_EQ(gpio_detect(), 0);
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"panel", 1}}));
    EXPECT_THAT(logged(), ElementsAre("DEBUG Command Excution Done SuccessFully..\r\n"));
}

TEST_F(RealTools, ABlockReadFailsWithTheToolsMessage) {
    EXPECT_EQ(gpioget_value16(0, 0, (1 << 3) | (1 << 12)), std::nullopt);
    EXPECT_THAT(logged("INFO"),
                ElementsAre("INFO gpioget error: " + missingChip("gpioget") + "\r\n"));
}

TEST_F(RealTools, ASingleReadFails) {
    EXPECT_EQ(gpioget_value(0, 3), -1);
    EXPECT_THAT(logged("DEBUG"), ElementsAre("DEBUG Output: " + missingChip("gpioget")));
}

TEST_F(RealTools, ALineSetFailsWithTheErrorLine) {
    FdCapture toolError(2);
    EXPECT_FALSE(gpioset_value(0, 17, 1));
    toolError.stop();
    EXPECT_EQ(toolError.text(), missingChip("gpioset") + "\n");
    EXPECT_THAT(logged("ERROR"), ElementsAre("ERROR Error!!Failed to Set GPio  17\n"));
    // The simulated tools record each run, so an empty record shows that the message came from the
    // real gpioset.
    EXPECT_THAT(sim.invocations(), IsEmpty());
}

// ---- Both tool generations ----------------------------------------------------------------

// True while this process has a child of any kind, ended or not.
bool hasChildren() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child in place to be reaped by its owner, and WNOHANG lets the call
    // return 0 for a child that is still running. It fails when there is no child at all. __WALL
    // includes children made by clone() that do not announce their end with SIGCHLD.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

// Waits up to two seconds for a killed tool to be gone.
bool toolsGone(const SimGpio& sim) {
    // 200 rounds of 10 ms make the two seconds. Polling is needed because a killed process may
    // take a moment to disappear; the function returns as soon as the count is 0.
    for (int i = 0; i < 200; ++i) {
        if (sim.runningTools() == 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

enum class Call { Block, Single, Set };

struct DialectCase {
    const char* scenario;
    int generation;
    std::function<void(SimGpio&)> arrange;
    Call call;
    int line;   // the first line of a block (all sixteen wanted), or the line
    int value;  // for a set
    int chip;
    long long result;  // the mask (-1: empty), the single read's result, or the set's (0/1)
    // The full command line that the tool must have received; this is where the two generations
    // differ for the same call.
    std::string command;
    std::vector<std::string> logLines;  // INFO and ERROR lines, and DEBUG "Output:" lines
};
void PrintTo(const DialectCase& c, std::ostream* os) {
    *os << c.scenario;
}

class BothDialects : public GpioAdapter, public ::testing::WithParamInterface<DialectCase> {};

TEST_P(BothDialects, EachCallMeansTheSameInItsGenerationsForms) {
    const DialectCase& c = GetParam();
    // The simulation and the adapter have to be switched to the same generation. One of them alone
    // would send forms to a tool that reads them differently.
    sim.setDialect(c.generation);
    gpio::setDialect(c.generation == 2 ? gpio::Dialect::V2 : gpio::Dialect::V1);
    // Chip 1 gets 16 lines, so a block that starts at 16 lies wholly beyond its last offset, 15.
    sim.addChip(1, 16);
    c.arrange(sim);
    long long result = 0;
    FdCapture toolError(2);
    switch (c.call) {
        case Call::Block: {
            const auto mask = gpioget_value16(c.chip, c.line, 0xFFFF);
            // The three calls are folded into one number for the table. A mask lies between 0 and
            // 65535, so -1 cannot be confused with one, and an all-high block stays 0.
            result = mask ? *mask : -1;
            break;
        }
        case Call::Single:
            result = gpioget_value(c.chip, c.line);
            break;
        case Call::Set:
            result = gpioset_value(c.chip, c.line, c.value) ? 1 : 0;
            break;
    }
    toolError.stop();
    EXPECT_EQ(result, c.result);
    std::vector<std::string> lines;
    for (const std::string& line : logged()) {
        // Of the DEBUG lines just those with the tool's output are kept; INFO and ERROR lines all
        // stay and must match the table in order.
        if (line.rfind("DEBUG", 0) != 0 || line.rfind("DEBUG Output: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    EXPECT_THAT(lines, ElementsAreArray(c.logLines));
    EXPECT_THAT(sim.invocations(), ElementsAre(c.command));
}

const std::string kBlock16 = offsetList(0, 15);
const std::string kAlternatingLine = repeat("0 1", 8);

// Pairs such as V1GoodBlock and V2GoodBlock differ in the command alone and must give the same
// mask, 0x5555 for zeros at the even places. A missing chip, a busy line or a line out of range
// has other words in each generation, but the adapter's result for a block is empty either way.
// Sets on generation 2 carry -t0, without which that gpioset would not end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BothDialects,
    ::testing::Values(
        DialectCase{"V1GoodBlock",
                    1,
                    [](SimGpio& s) { levelsOfBlock(s, 0, [](int k) { return k % 2; }); },
                    Call::Block,
                    0,
                    0,
                    0,
                    0x5555,
                    "gpioget gpiochip0 " + kBlock16,
                    {}},
        DialectCase{"V2GoodBlock",
                    2,
                    [](SimGpio& s) { levelsOfBlock(s, 0, [](int k) { return k % 2; }); },
                    Call::Block,
                    0,
                    0,
                    0,
                    0x5555,
                    "gpioget --numeric -c gpiochip0 " + kBlock16,
                    {}},
        DialectCase{"V1AllLowIsAGoodRead",
                    1,
                    [](SimGpio&) {},
                    Call::Block,
                    0,
                    0,
                    0,
                    0xFFFF,
                    "gpioget gpiochip0 " + kBlock16,
                    {}},
        DialectCase{"V2AllLowIsAGoodRead",
                    2,
                    [](SimGpio&) {},
                    Call::Block,
                    0,
                    0,
                    0,
                    0xFFFF,
                    "gpioget --numeric -c gpiochip0 " + kBlock16,
                    {}},
        DialectCase{"V2ABadValueClearsItsBit",
                    2,
                    [](SimGpio& s) { s.setLevel(0, 0, 2); },
                    Call::Block,
                    0,
                    0,
                    0,
                    0xFFFE,
                    "gpioget --numeric -c gpiochip0 " + kBlock16,
                    {}},
        DialectCase{"V1MissingChip",
                    1,
                    [](SimGpio&) {},
                    Call::Block,
                    0,
                    0,
                    9,
                    -1,
                    "gpioget gpiochip9 " + kBlock16,
                    {"INFO gpioget error: gpioget: error reading GPIO values: No such file or "
                     "directory\r\n"}},
        DialectCase{"V2MissingChip",
                    2,
                    [](SimGpio&) {},
                    Call::Block,
                    0,
                    0,
                    9,
                    -1,
                    "gpioget --numeric -c gpiochip9 " + kBlock16,
                    {"INFO gpioget error: gpioget: cannot find GPIO chip character device "
                     "'gpiochip9'\r\n"}},
        DialectCase{"V2LineBeyondTheChip",
                    2,
                    [](SimGpio&) {},
                    Call::Block,
                    16,
                    0,
                    1,
                    -1,
                    "gpioget --numeric -c gpiochip1 " + offsetList(16, 31),
                    {"INFO gpioget error: gpioget: offset 16 is out of range on chip "
                     "'gpiochip1'\r\n"}},
        DialectCase{"V2BusyLine",
                    2,
                    [](SimGpio& s) { s.setBusy(0, 7); },
                    Call::Block,
                    0,
                    0,
                    0,
                    -1,
                    "gpioget --numeric -c gpiochip0 " + kBlock16,
                    {"INFO gpioget error: gpioget: unable to request lines: Device or resource "
                     "busy\r\n"}},
        DialectCase{"V2FewerValues",
                    2,
                    [](SimGpio& s) { s.setFault(0, "short"); },
                    Call::Block,
                    0,
                    0,
                    0,
                    -1,
                    "gpioget --numeric -c gpiochip0 " + kBlock16,
                    {"INFO gpioget parse error, got 15 values: " + repeat("0", 15) + "\r\n"}},
        DialectCase{"V2NoOutput",
                    2,
                    [](SimGpio& s) { s.setFault(0, "silent"); },
                    Call::Block,
                    0,
                    0,
                    0,
                    -1,
                    "gpioget --numeric -c gpiochip0 " + kBlock16,
                    {"INFO gpioget returned no data\r\n"}},
        DialectCase{"V2SingleLow",
                    2,
                    [](SimGpio&) {},
                    Call::Single,
                    3,
                    0,
                    0,
                    1,
                    "gpioget --numeric -c gpiochip0 3",
                    {"DEBUG Output: 0"}},
        DialectCase{"V2SingleHigh",
                    2,
                    [](SimGpio& s) { s.setLevel(0, 3, 1); },
                    Call::Single,
                    3,
                    0,
                    0,
                    0,
                    "gpioget --numeric -c gpiochip0 3",
                    {"DEBUG Output: 1"}},
        DialectCase{"V2SingleOutOfRange",
                    2,
                    [](SimGpio&) {},
                    Call::Single,
                    99,
                    0,
                    0,
                    -1,
                    "gpioget --numeric -c gpiochip0 99",
                    {"DEBUG Output: gpioget: offset 99 is out of range on chip 'gpiochip0'"}},
        DialectCase{
            "V1Set", 1, [](SimGpio&) {}, Call::Set, 5, 1, 0, 1, "gpioset gpiochip0 5=1", {}},
        DialectCase{
            "V2Set", 2, [](SimGpio&) {}, Call::Set, 5, 1, 0, 1, "gpioset -t0 -c gpiochip0 5=1", {}},
        DialectCase{"V1SetABadValue",
                    1,
                    [](SimGpio&) {},
                    Call::Set,
                    5,
                    2,
                    0,
                    0,
                    "gpioset gpiochip0 5=2",
                    {"ERROR Error!!Failed to Set GPio  5\n"}},
        DialectCase{"V2SetABadValue",
                    2,
                    [](SimGpio&) {},
                    Call::Set,
                    5,
                    2,
                    0,
                    0,
                    "gpioset -t0 -c gpiochip0 5=2",
                    {"ERROR Error!!Failed to Set GPio  5\n"}},
        DialectCase{"V2SetBusy",
                    2,
                    [](SimGpio& s) { s.setBusy(0, 7); },
                    Call::Set,
                    7,
                    0,
                    0,
                    0,
                    "gpioset -t0 -c gpiochip0 7=0",
                    {"ERROR Error!!Failed to Set GPio  7\n"}},
        DialectCase{"V2SetMissingChip",
                    2,
                    [](SimGpio&) {},
                    Call::Set,
                    5,
                    1,
                    9,
                    0,
                    "gpioset -t0 -c gpiochip9 5=1",
                    {"ERROR Error!!Failed to Set GPio  5\n"}}),
    [](const auto& info) { return info.param.scenario; });

// The 2.x gpioget takes the chip's name and each offset for names of lines, so the mask 0x000F
// leads to five complaints: one for "gpiochip0" and one each for 0 to 3. The adapter logs the
// first of them, and the record holds them all.
TEST_F(GpioAdapter, The1xFormsFailOnThe2xToolsWithTheirRecordedMessages) {
    sim.setDialect(2);
    EXPECT_EQ(gpioget_value16(0, 0, 0x000F), std::nullopt);
    EXPECT_FALSE(gpioset_value(0, 5, 1));
    EXPECT_THAT(logged("INFO"),
                ElementsAre("INFO gpioget error: gpioget: cannot find line 'gpiochip0'\r\n"));
    const auto runs = sim.records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].err,
              "gpioget: cannot find line 'gpiochip0'\ngpioget: cannot find line '0'\n"
              "gpioget: cannot find line '1'\ngpioget: cannot find line '2'\n"
              "gpioget: cannot find line '3'\n");
    EXPECT_EQ(runs[1].err, "gpioset: invalid line value: 'gpiochip0'\n");
}

// ---- The dialect of a run ----------------------------------------------------------------

struct VersionCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    gpio::Dialect dialect;
    // Written without the text on how the tools are started, which depends on the system and is
    // added to the INFO lines by the test.
    std::vector<std::string> lines;  // INFO and ERROR
};
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.scenario;
}

class VersionDetection : public GpioAdapter, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionDetection, TakesTheMajorVersionOfTheFirstLine) {
    // The short deadline matters for the case in which the version query hangs: its expected
    // message names 300 ms.
    gpio::setToolTimeoutMs(300);
    GetParam().arrange(sim);
    // The detection both returns the dialect and puts it into force, so the result and the setting
    // are compared separately.
    EXPECT_EQ(gpio::detectDialect(), GetParam().dialect);
    EXPECT_EQ(gpio::dialect(), GetParam().dialect);
    std::vector<std::string> lines;
    for (const std::string& line : logged()) {
        if (line.rfind("DEBUG", 0) != 0) lines.push_back(line);
    }
    // An INFO line also says how this system starts the tools.
    std::vector<std::string> expected = GetParam().lines;
    for (std::string& line : expected) {
        if (line.rfind("INFO", 0) == 0) line += "; " + gpio::toolStartDescription();
    }
    EXPECT_THAT(lines, ElementsAreArray(expected));
}

// The major version decides and higher ones count as 2, so "v3.0" selects the 2.x forms. A version
// has to stand on the first line: "v2.2.4" on the second is not used. Whenever no version is
// found, be it for want of text, of a tool or of an answer in time, the 1.x forms are used and an
// ERROR line quotes what was printed, with line breaks shown as \n.
INSTANTIATE_TEST_SUITE_P(
    Answers, VersionDetection,
    ::testing::Values(
        VersionCase{
            "Libgpiod163",
            [](SimGpio&) {},
            gpio::Dialect::V1,
            {"INFO GPIO tools: gpioget --version names v1.6.3; using the 1.x command forms"}},
        VersionCase{
            "Libgpiod224",
            [](SimGpio& s) { s.setDialect(2); },
            gpio::Dialect::V2,
            {"INFO GPIO tools: gpioget --version names v2.2.4; using the 2.x command forms"}},
        VersionCase{"Libgpiod23Form",
                    [](SimGpio& s) { s.setVersionOutput("gpioget v2.3 (libgpiod v2.3)\n"); },
                    gpio::Dialect::V2,
                    {"INFO GPIO tools: gpioget --version names v2.3; using the 2.x command forms"}},
        VersionCase{"AFutureMajor",
                    [](SimGpio& s) { s.setVersionOutput("gpioget (libgpiod) v3.0\n"); },
                    gpio::Dialect::V2,
                    {"INFO GPIO tools: gpioget --version names v3.0; using the 2.x command forms"}},
        VersionCase{"NoVersionInTheText",
                    [](SimGpio& s) { s.setVersionOutput("gpioget version unknown\nsecond\n"); },
                    gpio::Dialect::V1,
                    {"ERROR GPIO tools: gpioget --version: it names no version; it printed "
                     "\"gpioget version unknown\\nsecond\"; using the 1.x command forms"}},
        VersionCase{"AVersionOnlyOnTheSecondLine",
                    [](SimGpio& s) { s.setVersionOutput("gpioget\nv2.2.4\n"); },
                    gpio::Dialect::V1,
                    {"ERROR GPIO tools: gpioget --version: it names no version; it printed "
                     "\"gpioget\\nv2.2.4\"; using the 1.x command forms"}},
        VersionCase{"NoOutput",
                    [](SimGpio& s) { s.setVersionOutput(""); },
                    gpio::Dialect::V1,
                    {"ERROR GPIO tools: gpioget --version: it names no version; it printed \"\"; "
                     "using the 1.x command forms"}},
        VersionCase{"NoToolsOnPath",
                    [](SimGpio&) { setenv("PATH", "/nonexistent", 1); },
                    gpio::Dialect::V1,
                    {"ERROR GPIO tools: gpioget --version: cannot run gpioget: No such file or "
                     "directory; it printed \"\"; using the 1.x command forms"}},
        VersionCase{"AVersionQueryThatHangs",
                    [](SimGpio& s) { s.setVersionFault("hang"); },
                    gpio::Dialect::V1,
                    {"ERROR gpioget --version did not end within 300 ms and was killed",
                     "ERROR GPIO tools: gpioget --version: it names no version; it printed \"\"; "
                     "using the 1.x command forms"}}),
    [](const auto& info) { return info.param.scenario; });

struct SettingsCase {
    const char* scenario;
    // Empty leaves the attribute out of the element altogether, which is different from an
    // attribute with an empty text.
    std::optional<std::string> gpioTools;
    std::optional<std::string> timeout;
    gpio::Dialect dialect;
    int timeoutMs;
    bool askedForVersion;
    std::vector<std::string> lines;  // WARN lines
};
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ToolSettings : public GpioAdapter, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ToolSettings, OverrideTheDetectionAndSetTheDeadline) {
    const SettingsCase& c = GetParam();
    // The simulated tools answer as generation 2, so a dialect of V1 can come from the setting
    // alone.
    sim.setDialect(2);
    // The load plan parses and warns of the settings; the GPIO layer applies what it made.
    std::string drv = "<Drv";
    if (c.gpioTools) drv += " GpioTools=\"" + *c.gpioTools + "\"";
    if (c.timeout) drv += " ToolTimeoutMs=\"" + *c.timeout + "\"";
    TempDir dir;
    const LoadPlan plan = makeLoadPlan(readConfigFile(
        dir.write("tools.xml", "<Options>\n<settings/>\n" + drv + "/>\n<Tags/>\n</Options>\n")));
    logPlanFindings(plan);
    gpio::applyToolSettings(plan.tools);
    EXPECT_EQ(gpio::dialect(), c.dialect);
    EXPECT_EQ(gpio::toolTimeoutMs(), c.timeoutMs);
    // A fixed "1" or "2" must not start a tool at all; otherwise the version is asked for once.
    EXPECT_EQ(sim.records().size(), c.askedForVersion ? 1u : 0u);
    EXPECT_THAT(logged("WARN"), ElementsAreArray(c.lines));
}

// A text that is none of the known choices falls back to asking the tools, and a bad timeout falls
// back to 5000 ms. Both come with a warning that names the attribute, its text and what is done
// instead. Letter case does not matter for "auto".
INSTANTIATE_TEST_SUITE_P(
    Settings, ToolSettings,
    ::testing::Values(
        SettingsCase{"NothingConfigured", {}, {}, gpio::Dialect::V2, 5000, true, {}},
        SettingsCase{"Auto", "auto", "250", gpio::Dialect::V2, 250, true, {}},
        SettingsCase{"AutoInCapitals", "AUTO", {}, gpio::Dialect::V2, 5000, true, {}},
        SettingsCase{"One", "1", {}, gpio::Dialect::V1, 5000, false, {}},
        SettingsCase{"Two", "2", "1", gpio::Dialect::V2, 1, false, {}},
        SettingsCase{"AnotherText",
                     "v2",
                     {},
                     gpio::Dialect::V2,
                     5000,
                     true,
                     {"WARN Drv (line 3): GpioTools \"v2\" is none of \"auto\", \"1\" and \"2\"; "
                      "the tools are asked for their version"}},
        SettingsCase{"ATimeoutOfZero",
                     "1",
                     "0",
                     gpio::Dialect::V1,
                     5000,
                     false,
                     {"WARN Drv (line 3): ToolTimeoutMs \"0\" is no positive number of "
                      "milliseconds; tool runs end after 5000 ms"}},
        SettingsCase{"ATimeoutWithAUnit",
                     "1",
                     "300ms",
                     gpio::Dialect::V1,
                     5000,
                     false,
                     {"WARN Drv (line 3): ToolTimeoutMs \"300ms\" is no positive number of "
                      "milliseconds; tool runs end after 5000 ms"}}),
    [](const auto& info) { return info.param.scenario; });

// The setting a Drv attribute's text gives, by its row; empty when the text gives none.
std::optional<int> drvSetting(AttributeName<Element::Drv> name, const char* text) {
    // Builds an attribute as if it had been read from a file, then has the row of the Drv table
    // for this name parse it. The choice of tools is kept as a number as well, so its results are
    // compared with the enum's values cast to int.
    NumberAttribute written;
    written.present = true;
    written.text = text;
    const ParsedSetting parsed = parseSetting(attributesOf(Element::Drv)[name.index], written);
    if (!parsed.problem.empty()) return std::nullopt;
    return parsed.setting.number;
}

TEST(ToolSettingTexts, OnlyWholePositiveNumbersAreTimeouts) {
    EXPECT_EQ(drvSetting("ToolTimeoutMs", "5000"), 5000);
    EXPECT_EQ(drvSetting("ToolTimeoutMs", "1"), 1);
    EXPECT_EQ(drvSetting("ToolTimeoutMs", "2147483647"), 2147483647);
    // The whole text has to be a number in plain digits: signs, blanks, units, fractions and
    // hexadecimal forms are refused. 2147483648 is one more than an int can hold, while 2147483647
    // just above still passes.
    for (const char* text : {"", "0", "-5", "+5", " 5", "5 ", "1.5", "5s", "2147483648", "0x10"}) {
        EXPECT_EQ(drvSetting("ToolTimeoutMs", text), std::nullopt) << text;
    }
    EXPECT_EQ(drvSetting("GpioTools", "auto"), static_cast<int>(GpioToolsChoice::Auto));
    EXPECT_EQ(drvSetting("GpioTools", "1"), static_cast<int>(GpioToolsChoice::V1));
    EXPECT_EQ(drvSetting("GpioTools", "2"), static_cast<int>(GpioToolsChoice::V2));
    for (const char* text : {"", "3", " 2", "2.2", "v1"}) {
        EXPECT_EQ(drvSetting("GpioTools", text), std::nullopt) << text;
    }
}

// ---- The deadline ----------------------------------------------------------------------

TEST_F(GpioAdapter, AHangingReadEndsAtTheDeadlineAndLeavesNothingBehind) {
    gpio::setToolTimeoutMs(300);
    sim.setFault(0, "hang");
    const int descriptors = openDescriptors();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(gpioget_value16(0, 0, 0x0009), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows that the tool was given its full time, the upper one that the kill
    // ended the read. The upper bound is ten times the deadline to allow for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // The mask 0x0009 has bits 0 and 3, hence the offsets in the message. The list covers all
    // levels, so a timed-out read logs this one line and no "returned no data" besides.
    EXPECT_THAT(logged(), ElementsAre("ERROR gpioget gpiochip0 0 3 did not end within 300 ms and "
                                      "was killed"));
    EXPECT_LE(openDescriptors(),
              descriptors);  // none left; one of the fixture's may close meanwhile
    EXPECT_FALSE(hasChildren());
    EXPECT_TRUE(toolsGone(sim));
}

// Shared by the plain test and by the ones under a changed SIGCHLD, which is why it is a member of
// the fixture they have in common.
void GpioAdapter::expectAHangingWriteToEndAtTheDeadline() {
    gpio::setToolTimeoutMs(300);
    sim.setDialect(2);
    gpio::setDialect(gpio::Dialect::V2);
    sim.setFault(0, "hang");
    const int descriptors = openDescriptors();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(gpioset_value(0, 5, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3000));
    // Two lines in this order: first the run's own report with the command and the deadline, then
    // the usual error of a failed set. The caller sees no difference from any other failure.
    EXPECT_THAT(logged("ERROR"),
                ElementsAre("ERROR gpioset -t0 -c gpiochip0 5=1 did not end within 300 ms and "
                            "was killed",
                            "ERROR Error!!Failed to Set GPio  5\n"));
    EXPECT_LE(openDescriptors(),
              descriptors);  // none left; one of the fixture's may close meanwhile
    EXPECT_FALSE(hasChildren());
    EXPECT_TRUE(toolsGone(sim));
}

TEST_F(GpioAdapter, AHangingWriteEndsAtTheDeadlineAsAFailure) {
    expectAHangingWriteToEndAtTheDeadline();
}

// Atomic because the signal may be handled on any thread of the process while the test reads the
// count.
std::atomic<int> interruptsSeen{0};
void countInterrupt(int) {
    interruptsSeen.fetch_add(1);
}

// A shell-run tool would have the whole process ignore SIGINT while it runs.
TEST_F(GpioAdapter, AHostsSigintDuringAWriteReachesItsHandler) {
    struct sigaction action {
    }, saved{}, during{};
    action.sa_handler = countInterrupt;
    sigaction(SIGINT, &action, &saved);
    interruptsSeen = 0;
    // The interrupter waits 200 ms and the hanging tool is killed after 600 ms, so the signal
    // falls in the middle of the run.
    gpio::setToolTimeoutMs(600);
    sim.setDialect(2);
    gpio::setDialect(gpio::Dialect::V2);
    sim.setFault(0, "hang");
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // With no new action given, the call just reports the one in force. Reading it during the
        // run shows whether the adapter has swapped the handler meanwhile, which a look afterwards
        // would miss.
        sigaction(SIGINT, nullptr, &during);
        kill(getpid(), SIGINT);
    });
    EXPECT_FALSE(gpioset_value(0, 5, 1));
    interrupter.join();
    // Read after the join, when the signal has been sent, and before the old action is put back.
    // The expectations come last so that a failure cannot leave this handler installed.
    const int seen = interruptsSeen.load();
    sigaction(SIGINT, &saved, nullptr);
    EXPECT_EQ(during.sa_handler, countInterrupt);
    EXPECT_EQ(seen, 1);
}

TEST_F(GpioAdapter, The2xGpiosetWithoutT0NeverEndsOnItsOwn) {
    sim.setDialect(2);
    // timeout gives 124 when it had to end the command itself, so this status proves that the tool
    // was still running after half a second. The level was set all the same.
    const auto run = runShell("timeout 0.5 gpioset -c gpiochip0 5=1; echo status $?");
    EXPECT_EQ(run.output, "status 124\n");
    EXPECT_EQ(sim.level(0, 5), 1);
    EXPECT_EQ(runShell("gpioset -t0 -c gpiochip0 5=0; echo status $?").output, "status 0\n");
}

// The host's SIGCHLD disposition for the lifetime of the object.
class SigchldAs {
public:
    explicit SigchldAs(void (*handler)(int)) {
        // The flags are zero, so SA_RESTART is not set and a blocking system call that the handler
        // interrupts may return with EINTR. The adapter has to work under that condition too.
        struct sigaction action {};
        action.sa_handler = handler;
        sigaction(SIGCHLD, &action, &saved_);
    }
    ~SigchldAs() { sigaction(SIGCHLD, &saved_, nullptr); }
    SigchldAs(const SigchldAs&) = delete;
    SigchldAs& operator=(const SigchldAs&) = delete;

private:
    struct sigaction saved_ {};
};

// A host that reaps every child it is told about.
void reapEverything(int) {
    // waitpid() changes errno, at the latest when no child is left. The handler may interrupt code
    // that is about to read errno, so the value is kept and put back.
    const int saved = errno;
    // Several children that end close together may be announced by one signal, so it loops until
    // none is left. Asking for any child also takes those that belong to other code, which is the
    // behaviour these tests want from the host.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// The parameter selects the host: 0 ignores SIGCHLD, 1 reaps each child in its handler.
class HostSigchld : public GpioAdapter, public ::testing::WithParamInterface<int> {};

// Both hosts take an ordinary child's exit status away before the adapter can fetch it. The
// successful and the refused write are checked side by side, since an adapter that lost the status
// might report the same for both.
TEST_P(HostSigchld, NeitherIgnoringNorReapingChildrenHidesAWritesResult) {
    if (gpio::toolStartDescription().find("helper") == std::string::npos) {
        GTEST_SKIP() << "tools start as ordinary children here (clone3 refused)";
    }
    const SigchldAs host(GetParam() == 0 ? SIG_IGN : reapEverything);
    sim.setBusy(0, 7);
    for (int generation : {1, 2}) {
        sim.setDialect(generation);
        gpio::setDialect(generation == 2 ? gpio::Dialect::V2 : gpio::Dialect::V1);
        EXPECT_TRUE(gpioset_value(0, 5, 1));
        EXPECT_EQ(sim.level(0, 5), 1);
        EXPECT_TRUE(gpioset_value(0, 5, 0));
        EXPECT_EQ(sim.level(0, 5), 0);
        EXPECT_FALSE(gpioset_value(0, 7, 1)) << "a busy line";
        EXPECT_EQ(gpioget_value16(0, 0, 0x0003), 0x0003);
    }
    // The adapter must not have helped itself by changing the host's disposition for good.
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, GetParam() == 0 ? SIG_IGN : reapEverything) << "left as it was";
}

// At the deadline the tool is killed, however it was started.
TEST_P(HostSigchld, AHangingWriteStillEndsAtTheDeadlineAndLeavesNothingBehind) {
    const SigchldAs host(GetParam() == 0 ? SIG_IGN : reapEverything);
    expectAHangingWriteToEndAtTheDeadline();
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostSigchld, ::testing::Values(0, 1), [](const auto& info) {
    return info.param == 0 ? "IgnoresSigchld" : "ReapsEveryChild";
});

// The setting "1" spares the run the version query, so the hanging chip 0 is met by the tag's
// read. The stop is then measured while that read waits for its deadline, the worst moment for it.
TEST_F(GpioAdapter, StopDuringAHangingReadReturnsWithinOneDeadlineAndOneCycle) {
    sim.setFault(0, "hang");
    TempDir dir;
    const std::string config = dir.file("hang.xml");
    std::ofstream(config)
        << "<Options><Drv GpioTools=\"1\" ToolTimeoutMs=\"600\"/><settings/>"
           "<Tags><Tag Name=\"in\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>"
           "<Tag Name=\"in_ok\"/></Tags></Options>";
    Logger::shutdown();  // the run has a logger of its own
    // Counted before the driver exists and compared after it is destroyed, so whatever the driver
    // opened in between must be closed again.
    const int descriptors = openDescriptors();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config));
    // Detection takes a moment; then the first cycle's read hangs.
    usleep(300 * 1000);
    const auto began = std::chrono::steady_clock::now();
    destroy(driver);
    const auto took = std::chrono::steady_clock::now() - began;
    // One deadline, the pause of 300 ms and slack for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(600 + 300 + 1500));
    EXPECT_LE(openDescriptors(),
              descriptors);  // none left; one of the fixture's may close meanwhile
    EXPECT_FALSE(hasChildren());
    EXPECT_TRUE(toolsGone(sim));
    // Started again because the fixture's destructor shuts the logger down.
    Logger::init();
}

// ---- Chips by label ----------------------------------------------------------------------

GpioToolConfig labelled(std::vector<std::pair<std::string, std::string>> labels) {
    GpioToolConfig config;
    int line = 10;
    for (auto& [interface, label] : labels) config.labels.push_back({interface, label, line++});
    return config;
}

TEST_F(GpioAdapter, ALabelNamesTheChipThatCarriesItAndFollowsItToANewNumber) {
    // The fixture's chip 0 has to go, because the labelled chip moves to the number 0 later in the
    // test.
    sim.removeChip(0);
    sim.addChip(4, 58, "pinctrl-bcm2711");
    sim.addChip(1, 8, "expander");
    const GpioToolConfig config = labelled({{"main", "pinctrl-bcm2711"}, {"extra", "expander"}});
    GPIOChip["main"] = 7;  // as the configuration's GPIOChip said
    // The order matters: the detected chips are entered first and the labels are resolved
    // afterwards against the same list. The label then replaces the number 7 that the
    // configuration gave for "main".
    gpio::Detection detection = gpio::detectChips();
    gpio::enterDetectedChips(detection.chips);
    gpio::resolveInterfaceLabels(config, detection.chips);
    EXPECT_EQ(GPIOChip["main"], 4);
    EXPECT_EQ(GPIOChip["extra"], 1);

    // A kernel update renumbers the chips; the labels stay.
    sim.removeChip(4);
    sim.addChip(0, 58, "pinctrl-bcm2711");
    detection = gpio::detectChips();
    gpio::resolveInterfaceLabels(config, detection.chips);
    EXPECT_EQ(GPIOChip["main"], 0);
    EXPECT_THAT(logged("INFO"),
                ElementsAre("INFO Interface \"main\": label \"pinctrl-bcm2711\" is gpiochip4",
                            "INFO Interface \"extra\": label \"expander\" is gpiochip1",
                            "INFO Interface \"main\": label \"pinctrl-bcm2711\" is gpiochip0",
                            "INFO Interface \"extra\": label \"expander\" is gpiochip1"));
}

TEST_F(GpioAdapter, ALabelNoChipCarriesLeavesTheInterfaceUnresolved) {
    sim.addChip(1, 8, "expander");
    // The interface starts with a number that exists. It must be removed all the same when its
    // label is not found, or its tags would act on whatever chip has that number now.
    GPIOChip["panel"] = 1;
    const gpio::Detection detection = gpio::detectChips();
    gpio::resolveInterfaceLabels(labelled({{"panel", "gpio-sim.0-node1"}}), detection.chips);
    EXPECT_EQ(GPIOChip.count("panel"), 0u);
    EXPECT_THAT(
        logged("WARN"),
        ElementsAre("WARN Interface \"panel\" (line 10): no detected chip carries the label "
                    "\"gpio-sim.0-node1\"; its tags stay unresolved"));
}

TEST(DetectedChips, CarryTheirLabelAndLineCount) {
    const auto chip = gpio_parse::parseDetectLine("gpiochip1 [gpio-sim.0-node1] (8 lines)\n");
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->label, "gpio-sim.0-node1");
    EXPECT_EQ(chip->lines, 8);
    // The label reaches up to the last "] (" of the line, so a label that contains the same
    // characters comes out whole as "a] (b".
    const auto bracketed = gpio_parse::parseDetectLine("gpiochip2 [a] (b] (16 lines)");
    ASSERT_TRUE(bracketed);
    EXPECT_EQ(bracketed->label, "a] (b");
    EXPECT_EQ(bracketed->lines, 16);
    // A line without a proper label and line count still names a chip. It then has an empty label
    // and -1 lines, and neither is taken from a half-matching text.
    for (const char* line :
         {"gpiochip3", "gpiochip3 [x]", "gpiochip3 [x] (many lines)", "gpiochip3 x (8 lines)"}) {
        const auto bare = gpio_parse::parseDetectLine(line);
        ASSERT_TRUE(bare) << line;
        EXPECT_EQ(bare->label, "") << line;
        EXPECT_EQ(bare->lines, -1) << line;
    }
    const std::vector<gpio::DetectedChip> chips = {
        {"gpiochip0", 0, "a", 8}, {"gpiochip1", 1, "b", 8}, {"gpiochip2", 2, "b", 8}};
    // Two chips carry the label "b"; the first in the list wins, here number 1.
    EXPECT_EQ(gpio::chipWithLabel(chips, "b"), 1);
    EXPECT_EQ(gpio::chipWithLabel(chips, "c"), std::nullopt);
}

TEST(ToolSettingsInTheFile, AreReadBesideTheOtherAttributes) {
    TempDir dir;
    const std::string path = dir.file("tools.xml");
    std::ofstream(path) << "<Options>\n<Drv GpioTools=\"2\" ToolTimeoutMs=\"750\"/>\n<settings>\n"
                           "<interface Name=\"main\" Label=\"pinctrl\"/>\n"
                           "<interface Name=\"side\" GPIOChip=\"1\" Label=\"old\"/>\n"
                           "<interface Name=\"side\" GPIOChip=\"2\"/>\n"
                           "<interface Name=\"ex\" Label=\"expander\"/>\n"
                           "</settings>\n<Tags/>\n</Options>\n";
    const LoadPlan plan = makeLoadPlan(readConfigFile(path));
    const GpioToolConfig& config = plan.tools;
    EXPECT_EQ(plan.drv.line, 2);
    EXPECT_EQ(config.tools, GpioToolsChoice::V2);
    EXPECT_EQ(config.toolTimeoutMs, 750);
    // The later element of a name replaces the earlier one, label and all.
    ASSERT_EQ(config.labels.size(), 2u);
    EXPECT_EQ(config.labels[0].interface, "main");
    EXPECT_EQ(config.labels[0].label, "pinctrl");
    EXPECT_EQ(config.labels[0].line, 4);
    EXPECT_EQ(config.labels[1].interface, "ex");
}

TEST_F(GpioAdapter, ARunBindsALabelledInterfaceAndLeavesAMissingLabelUnresolved) {
    // The label belongs to chip 3, while the configuration also gives the number 9 for the same
    // interface. The label has to win, as there is no chip 9.
    sim.addChip(3, 16, "expander");
    sim.setLevel(3, 2, 0);
    TempDir dir;
    const std::string config = dir.file("labels.xml");
    std::ofstream(config) << "<Options><Drv GpioTools=\"auto\"/><settings>"
                             "<interface Name=\"ex\" Label=\"expander\" GPIOChip=\"9\"/>"
                             "<interface Name=\"gone\" Label=\"nowhere\"/></settings><Tags>"
                             "<Tag Name=\"in\" Type=\"DI\" Pin=\"2\" interface=\"ex\"/>"
                             "<Tag Name=\"in_ok\"/>"
                             "<Tag Name=\"lamp\" Type=\"DO\" Pin=\"1\" interface=\"ex\"/>"
                             "<Tag Name=\"away\" Type=\"DO\" Pin=\"1\" interface=\"gone\"/>"
                             "</Tags></Options>";
    Logger::shutdown();  // the run has a logger of its own
    // Tags are numbered on from those already present, so this run's four are first to first + 3
    // in the order of the file: in, in_ok, lamp and away.
    const int first = filledTagCount();
    IDDriver* driver = create();
    ASSERT_TRUE(driver->start(config));
    bool read = false;
    // Waits up to three seconds, 300 times 10 ms, for the first cycle to read the input. The tag
    // in_ok turns 1 once that read has worked.
    for (int i = 0; i < 300 && !read; ++i) {
        read = driver->readTag(first + 1) == 1.0;
        if (!read) usleep(10 * 1000);
    }
    EXPECT_TRUE(read) << "the input on the labelled chip read well";
    // The line is low, and a low line reads as 1.
    EXPECT_EQ(driver->readTag(first), 1.0);
    EXPECT_TRUE(driver->writeTag(first + 2, 1.0));
    EXPECT_EQ(sim.level(3, 1), 1);
    // A tag whose interface has no chip refuses the write instead of sending it to some other
    // chip.
    EXPECT_FALSE(driver->writeTag(first + 3, 1.0)) << "no chip carries its label";
    destroy(driver);
    Logger::init();
    EXPECT_EQ(GPIOChip.count("gone"), 0u);
    EXPECT_EQ(GPIOChip["ex"], 3);
    // The run also detects chips and may read the input several times, so the record is searched
    // for this one command and not compared as a whole.
    EXPECT_THAT(sim.invocations(), Contains("gpioget gpiochip3 2"));
}

}  // namespace
