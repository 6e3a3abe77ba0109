// SPDX-License-Identifier: MIT
// The simulated GPIO tools themselves: gpioinfo in both generations' forms, as the real
// tools printed them on the kernel's gpio-sim, the bias options, and the --help that tells
// how to make a simulated device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_gpio.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one shell command left behind. The status stays -1 when the pipe could not be opened or the
// command did not exit by itself, as after a signal, so a test that expects 0 or 1 fails then.
struct Ran {
    std::string out;  // standard output, then standard error
    int status = -1;
};

// Runs the command through the shell, collects what it prints until the pipe closes, then takes
// its exit code. The appended 2>&1 applies to the last simple command of the text, so a caller
// that chains several would lose the errors of the earlier ones.
Ran run(const std::string& command) {
    Ran result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    // fread gives 0 at the end of the output, which ends the loop. Appending by count keeps bytes
    // of value zero and needs no terminator in the buffer.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.out.append(buffer, got);
    }
    // pclose waits for the command and returns a wait status, not the exit code itself, so the
    // code has to be unpacked with the macros below.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The standard output of the last tool run, as its record in the state folder has it.
std::string lastOutput(const SimGpio& sim) {
    // Without a recorded run the answer is an empty string, since back() on an empty list would be
    // undefined behaviour.
    const auto runs = sim.records();
    return runs.empty() ? "" : runs.back().out;
}

// ---- gpioinfo ----------------------------------------------------------------------------

// What the real tools printed for gpio-sim's chip 0 of 16 lines, all inputs, and with line
// 5 an output after a gpioset.
const std::string kInfo1AllInputs =
    "gpiochip0 - 16 lines:\n"
    "\tline   0:      unnamed       unused   input  active-high \n"
    "\tline   1:      unnamed       unused   input  active-high \n"
    "\tline   2:      unnamed       unused   input  active-high \n"
    "\tline   3:      unnamed       unused   input  active-high \n"
    "\tline   4:      unnamed       unused   input  active-high \n"
    "\tline   5:      unnamed       unused   input  active-high \n"
    "\tline   6:      unnamed       unused   input  active-high \n"
    "\tline   7:      unnamed       unused   input  active-high \n"
    "\tline   8:      unnamed       unused   input  active-high \n"
    "\tline   9:      unnamed       unused   input  active-high \n"
    "\tline  10:      unnamed       unused   input  active-high \n"
    "\tline  11:      unnamed       unused   input  active-high \n"
    "\tline  12:      unnamed       unused   input  active-high \n"
    "\tline  13:      unnamed       unused   input  active-high \n"
    "\tline  14:      unnamed       unused   input  active-high \n"
    "\tline  15:      unnamed       unused   input  active-high \n";
// The 2.x form: tabs between the fields, the name padded on the right to 16 columns ("unnamed" and
// 9 spaces), the direction last and no blank at the line's end. Each source string here mostly
// holds two lines of the listing.
const std::string kInfo2AllInputs =
    "gpiochip0 - 16 lines:\n"
    "\tline   0:\tunnamed         \tinput\n\tline   1:\tunnamed         \tinput\n"
    "\tline   2:\tunnamed         \tinput\n\tline   3:\tunnamed         \tinput\n"
    "\tline   4:\tunnamed         \tinput\n\tline   5:\tunnamed         \tinput\n"
    "\tline   6:\tunnamed         \tinput\n\tline   7:\tunnamed         \tinput\n"
    "\tline   8:\tunnamed         \tinput\n\tline   9:\tunnamed         \tinput\n"
    "\tline  10:\tunnamed         \tinput\n\tline  11:\tunnamed         \tinput\n"
    "\tline  12:\tunnamed         \tinput\n\tline  13:\tunnamed         \tinput\n"
    "\tline  14:\tunnamed         \tinput\n\tline  15:\tunnamed         \tinput\n";
// The listing with one line's text changed.
std::string withLine5(std::string listing, const std::string& from, const std::string& to) {
    // listing is a copy, so the constant passed in stays as it was. If the text to change is not
    // found the result is empty, and no test can then mistake an unchanged listing for the
    // expected one.
    const std::string::size_type at = listing.find(from);
    return at == std::string::npos ? "" : listing.replace(at, from.size(), to);
}
// Built when the program starts, in the order of definition within this file, so it must stay
// below the listing it copies and above kV1, which copies it. The direction is right-aligned:
// "output" is one letter longer than "input" and takes one blank less. The padded "line   5:" does
// not match "line  15:".
const std::string kInfo1Line5Output =
    withLine5(kInfo1AllInputs, "line   5:      unnamed       unused   input",
              "line   5:      unnamed       unused  output");
// Here the direction ends the line, so the longer word needs no change of padding.
const std::string kInfo2Line5Output = withLine5(
    kInfo2AllInputs, "line   5:\tunnamed         \tinput", "line   5:\tunnamed         \toutput");

// One generation's command forms and listings.
struct Generation {
    int dialect;
    std::string info;  // the chip's listing
    std::string set5;  // drives line 5
    std::string get5;  // reads line 5 and makes it an input
    std::string allInputs;
    std::string line5Output;
};
// GoogleTest finds this by argument-dependent lookup and names the parameter v1 or v2 in a failure
// instead of dumping its bytes. It has to stay in the namespace of Generation.
void PrintTo(const Generation& g, std::ostream* os) {
    *os << "v" << g.dialect;
}

const Generation kV1{1,
                     "gpioinfo gpiochip0",
                     "gpioset gpiochip0 5=1",
                     "gpioget gpiochip0 5",
                     kInfo1AllInputs,
                     kInfo1Line5Output};
// With -t0 the 2.x gpioset ends once the line is set. Without it the tool would hold the line and
// keep running, and run() would wait for it.
const Generation kV2{2,
                     "gpioinfo -c gpiochip0",
                     "gpioset -c gpiochip0 -t0 5=1",
                     "gpioget --numeric -c gpiochip0 5",
                     kInfo2AllInputs,
                     kInfo2Line5Output};

// Each test of this fixture runs once per generation on a chip 0 of 16 lines. The simulated device
// lives as long as the test, so the state one command leaves is what the next one meets.
class Gpioinfo : public ::testing::TestWithParam<Generation> {
protected:
    Gpioinfo() {
        sim.setDialect(GetParam().dialect);
        sim.addChip(0, 16);
    }
    // Returns the recorded standard output rather than the text from run(), which has standard
    // error mixed in. A bad exit status is noted as a failure, but the listing is still returned
    // for comparison.
    std::string info() {
        EXPECT_EQ(run(GetParam().info).status, 0);
        return lastOutput(sim);
    }
    SimGpio sim;
};

TEST_P(Gpioinfo, ShowsALineThatGpiosetDroveAsAnOutputUntilAGpiogetReadsIt) {
    EXPECT_EQ(info(), GetParam().allInputs);
    // Fatal on failure, because the listings after it mean nothing if the line was never driven.
    ASSERT_EQ(run(GetParam().set5).status, 0);
    EXPECT_EQ(info(), GetParam().line5Output);
    EXPECT_EQ(info(), GetParam().line5Output) << "gpioinfo changes nothing";
    ASSERT_EQ(run(GetParam().get5).status, 0);
    EXPECT_EQ(info(), GetParam().allInputs);
}

// The generator makes the test names end in v1 and v2. GoogleTest needs such suffixes to be unique
// and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothGenerations, Gpioinfo, ::testing::Values(kV1, kV2),
                         [](const auto& info) { return "v" + std::to_string(info.param.dialect); });

TEST(Gpioinfo2, ReadsAsIsWithoutTouchingTheDirectionAndListsOneLineByOffset) {
    SimGpio sim;
    sim.setDialect(2);
    sim.addChip(0, 16);
    ASSERT_EQ(run("gpioset -c gpiochip0 -t0 5=1").status, 0);
    EXPECT_EQ(run("gpioget --as-is --numeric -c gpiochip0 5").out, "1\n");
    // Asked for one offset, the tool prints no chip heading and starts the line with the chip and
    // the offset, not with a tab and "line".
    EXPECT_EQ(run("gpioinfo -c gpiochip0 5").out, "gpiochip0 5\tunnamed         \toutput\n");
    // The level is still 1 although the request turns the line into an input: the level that
    // gpioset drove stays the one that is read.
    EXPECT_EQ(run("gpioget --numeric -c gpiochip0 5").out, "1\n");
    EXPECT_EQ(run("gpioinfo -c gpiochip0 5").out, "gpiochip0 5\tunnamed         \tinput\n");
    // The 1.x form names a line, not a chip, to the 2.x tool.
    EXPECT_EQ(run("gpioinfo gpiochip0").out, "gpioinfo: cannot find line 'gpiochip0'\n");
}

// Line 5 of a gpioinfo answer: its name, direction and consumer.
struct LineCase {
    // Used as the test name's suffix and in failure messages, so it must be unique and free of
    // blanks.
    const char* scenario;
    int dialect;
    std::string name;                   // empty: unnamed
    std::optional<std::string> holder;  // the consumer that holds it; "": one without a name
    bool output;                        // driven by gpioset before
    std::string command;
    std::string line;
};
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.scenario;
}

class InfoLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(InfoLine, ShowsNameDirectionAndConsumerInTheGenerationsForm) {
    const LineCase& c = GetParam();
    SimGpio sim;
    sim.setDialect(c.dialect);
    sim.addChip(0, 8);
    // Called for unnamed lines too; the empty name is then what leaves the line listed as unnamed.
    sim.setLineName(0, 5, c.name);
    // The line is driven while no holder is set yet. The commands differ because each generation
    // names the chip in its own way.
    if (c.output) {
        ASSERT_EQ(
            run(c.dialect == 2 ? "gpioset -c gpiochip0 -t0 5=1" : "gpioset gpiochip0 5=1").status,
            0);
    }
    // Without a value no holder is set and the line counts as free. An empty string does set one:
    // the 1.x form then shows "unused" together with [used], the 2.x form the consumer "kernel".
    if (c.holder) sim.setHolder(0, 5, *c.holder);
    EXPECT_EQ(run(c.command).status, 0);
    std::istringstream lines(lastOutput(sim));
    // Stays empty if no line matches, which fails the comparison below.
    std::string five;
    for (std::string line; std::getline(lines, line);) {
        // The first pattern fits a whole chip's listing, the second the answer for a single
        // offset. rfind from position 0 means "starts with", and the tab ends the offset, so 5 is
        // not taken for the start of a longer number.
        if (line.find("line   5:") != std::string::npos || line.rfind("gpiochip0 5\t", 0) == 0) {
            five = line;
        }
    }
    EXPECT_EQ(five, c.line);
}

// In the 1.x form name and consumer are right-aligned in 12 columns after a blank: "LED" with its
// quotes takes 5, so 8 blanks stand before it. POWER_RELAY_MAIN takes 18 with quotes, and the
// fields after it are set apart by single blanks. The 2.x name column has 16: DOOR_CONTACT_01
// takes 17 with quotes, so the tab follows at once.
INSTANTIATE_TEST_SUITE_P(
    Lines, InfoLine,
    ::testing::Values(
        LineCase{"V1Held", 1, "", "gpioset", true, "gpioinfo gpiochip0",
                 "\tline   5:      unnamed    \"gpioset\"  output  active-high [used]"},
        LineCase{"V1HeldByANameless", 1, "", "", false, "gpioinfo gpiochip0",
                 "\tline   5:      unnamed       unused   input  active-high [used]"},
        // A field wider than its column: the 1.x tool pads nothing after it on that line.
        LineCase{"V1ConsumerWiderThanItsColumn", 1, "", "dido-driver-test", false,
                 "gpioinfo gpiochip0",
                 "\tline   5:      unnamed \"dido-driver-test\" input active-high [used]"},
        LineCase{"V1Named", 1, "LED", std::nullopt, false, "gpioinfo gpiochip0",
                 "\tline   5:        \"LED\"       unused   input  active-high "},
        LineCase{"V1NameWiderThanItsColumn", 1, "POWER_RELAY_MAIN", std::nullopt, true,
                 "gpioinfo gpiochip0",
                 "\tline   5: \"POWER_RELAY_MAIN\" unused output active-high "},
        LineCase{"V2Held", 2, "", "gpioset", true, "gpioinfo -c gpiochip0",
                 "\tline   5:\tunnamed         \toutput consumer=\"gpioset\""},
        LineCase{"V2HeldByANameless", 2, "", "", false, "gpioinfo -c gpiochip0",
                 "\tline   5:\tunnamed         \tinput consumer=\"kernel\""},
        LineCase{"V2Named", 2, "LED", "gpiomon", false, "gpioinfo -c gpiochip0",
                 "\tline   5:\t\"LED\"           \tinput consumer=\"gpiomon\""},
        // Past 14 letters the quoted name fills the column and more.
        LineCase{"V2LongName", 2, "DOOR_CONTACT_01", std::nullopt, false, "gpioinfo -c gpiochip0",
                 "\tline   5:\t\"DOOR_CONTACT_01\"\tinput"},
        LineCase{"V2Unquoted", 2, "LED", "gpiomon", false, "gpioinfo --unquoted -c gpiochip0 5",
                 "gpiochip0 5\tLED             \tinput consumer=gpiomon"}),
    [](const auto& info) { return info.param.scenario; });

// ---- Bias --------------------------------------------------------------------------------

struct BiasCase {
    const char* scenario;
    int dialect;
    // They share one simulated device, so a bias set by an earlier command is what a later one
    // finds.
    std::vector<std::string> commands;  // run in turn; the last one's answer is checked
    std::string answer;
    int status;
    std::string recorded;  // the bias of line 3 afterwards; "" none
};
void PrintTo(const BiasCase& c, std::ostream* os) {
    *os << c.scenario;
}

class BiasOption : public ::testing::TestWithParam<BiasCase> {};

TEST_P(BiasOption, IsTakenInTheGenerationsWordsAndRecordedForTheLine) {
    const BiasCase& c = GetParam();
    SimGpio sim;
    sim.setDialect(c.dialect);
    sim.addChip(0, 8);
    // Level 1 lets the pull-down case show that a bias does not change what is read: the answer is
    // still 1.
    sim.setLevel(0, 3, 1);
    sim.setBusy(0, 5);
    Ran last;
    // Each run replaces the result before it, so the answers and exit codes of the earlier
    // commands are not checked.
    for (const std::string& command : c.commands) last = run(command);
    EXPECT_EQ(last.out, c.answer);
    EXPECT_EQ(last.status, c.status);
    EXPECT_EQ(sim.bias(0, 3), c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Biases, BiasOption,
    ::testing::Values(
        // The bias is recorded, and the level read stays the line's own.
        BiasCase{"V1PullDown", 1, {"gpioget --bias=pull-down gpiochip0 3"}, "1\n", 0, "pull-down"},
        BiasCase{"V1Disable", 1, {"gpioget -B disable gpiochip0 3"}, "1\n", 0, "disabled"},
        BiasCase{"V1AsIsKeepsTheLastOne",
                 1,
                 {"gpioget -B pull-up gpiochip0 3", "gpioget --bias=as-is gpiochip0 3",
                  "gpioget gpiochip0 3"},
                 "1\n",
                 0,
                 "pull-up"},
        BiasCase{"V1Gpioset", 1, {"gpioset -B pull-up gpiochip0 3=0"}, "", 0, "pull-up"},
        BiasCase{"V1NotOnAFailedRequest",
                 1,
                 {"gpioget -B pull-up gpiochip0 3 5"},
                 "gpioget: error reading GPIO values: Device or resource busy\n",
                 1,
                 ""},
        BiasCase{"V1Unknown",
                 1,
                 {"gpioget -B disabled gpiochip0 3"},
                 "gpioget: invalid bias: disabled\n",
                 1,
                 ""},
        BiasCase{"V2PullUp",
                 2,
                 {"gpioget --numeric --bias=pull-up -c gpiochip0 3"},
                 "1\n",
                 0,
                 "pull-up"},
        BiasCase{"V2Disabled",
                 2,
                 {"gpioget --numeric -b disabled -c gpiochip0 3"},
                 "1\n",
                 0,
                 "disabled"},
        BiasCase{"V2Gpioset", 2, {"gpioset -b pull-down -t0 -c gpiochip0 3=1"}, "", 0, "pull-down"},
        BiasCase{"V2No1xDisable",
                 2,
                 {"gpioget --numeric --bias=disable -c gpiochip0 3"},
                 "gpioget: invalid bias: disable\n",
                 1,
                 ""},
        BiasCase{"V2NoAsIs",
                 2,
                 {"gpioget --numeric --bias=as-is -c gpiochip0 3"},
                 "gpioget: invalid bias: as-is\n",
                 1,
                 ""}),
    [](const auto& info) { return info.param.scenario; });

// ---- --help ------------------------------------------------------------------------------

std::vector<std::string> simulatedTools() {
    // The names are read from the folder of tools rather than listed here, so a tool added there
    // is tested without a change to this file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(SimGpio::binDir())) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order; sorting makes the list the same on each run.
    std::sort(names.begin(), names.end());
    return names;
}

// Calls the tool by its full path, so PATH does not decide which one runs, and with the state
// folder's variable removed, in case the caller's environment sets it. A bad exit status names the
// tool, and the text is still returned.
std::string helpWithoutAFolder(const std::string& tool) {
    const Ran ran = run("env -u DIDO_GPIO_SIM_DIR " + SimGpio::binDir() + "/" + tool + " --help");
    EXPECT_EQ(ran.status, 0) << tool;
    return ran.out;
}

// The four named tools must be there and others may be. Each entry of the folder is run with
// --help, so a helper file that is not such a tool would fail this test.
TEST(SimulatedToolHelp, EveryToolTheDriverRunsIsThereAndTellsHowToMakeADeviceWithoutOne) {
    const std::vector<std::string> tools = simulatedTools();
    EXPECT_THAT(tools, ::testing::IsSupersetOf({"gpiodetect", "gpioget", "gpioinfo", "gpioset"}));
    for (const std::string& tool : tools) {
        const std::string help = helpWithoutAFolder(tool);
        // The usage line repeats the command as it was called, here with its path.
        EXPECT_THAT(help, StartsWith("Usage: " + SimGpio::binDir() + "/" + tool + " [OPTIONS]"));
        EXPECT_THAT(help, HasSubstr("the environment variable DIDO_GPIO_SIM_DIR names"));
        EXPECT_THAT(help, HasSubstr("  gpiochipN/values/K   level of line K"));
        EXPECT_THAT(help, HasSubstr("examples/demo-device/device.sh"));
    }
}

// Takes the example script out of the help text, points its two paths at this test's own folders
// and runs it, so the help cannot drift away from what the tools do.
TEST(SimulatedToolHelp, TheExampleMakesTheDeviceItDescribes) {
    const std::string help = helpWithoutAFolder("gpiodetect");
    // The example starts at the first blank line followed by a four-space indent. Adding 2 skips
    // the two newlines and keeps the indent, which the loop below looks for.
    std::istringstream lines(help.substr(help.find("\n\n    ") + 2));
    std::string script;
    // Ends at the first line without the indent, a blank one included, so text after the example
    // is not taken in. The indent itself is cut off each line.
    for (std::string line; std::getline(lines, line) && line.rfind("    ", 0) == 0;) {
        script += line.substr(4) + "\n";
    }
    // These two checks are fatal because the replacements below need both texts:
    // std::string::replace throws when given the position of a text that was not found.
    ASSERT_THAT(script, StartsWith("export DIDO_GPIO_SIM_DIR=/tmp/dido-device\n"));
    ASSERT_THAT(script, HasSubstr("\nexport PATH=" DIDO_SIM_INSTALLED_BIN_DIR ":$PATH\n"));
    // Here: a scratch folder, and the tools of this build.
    TempDir scratch;
    // Changes the first occurrence only and works on script itself, which it captures by
    // reference.
    const auto replace = [&script](const std::string& from, const std::string& to) {
        script.replace(script.find(from), from.size(), to);
    };
    // The device folder is only named here; making it is left to the script.
    replace("/tmp/dido-device", scratch.path() + "/device");
    replace(DIDO_SIM_INSTALLED_BIN_DIR, SimGpio::binDir());
    // With set -e the script stops at its first failing command and returns that failure.
    // Otherwise the exit status would be that of the last command alone.
    const std::string file = scratch.write("example.sh", "set -e\n" + script);
    // The variable is removed first, so that the script's own export is what the tools go by.
    const Ran ran = run("env -u DIDO_GPIO_SIM_DIR sh " + file);
    EXPECT_EQ(ran.out, "gpiochip0 [demo] (32 lines)\n1\n");
    EXPECT_EQ(ran.status, 0);
}

// Called by its bare name, the tool shows no path in its usage line, unlike in the tests above.
TEST(SimulatedToolHelp, WithAStateFolderIsInItsDialectAndRecorded) {
    SimGpio sim;
    sim.setDialect(2);
    const Ran ran = run("gpiodetect --help");
    EXPECT_EQ(ran.status, 0);
    EXPECT_THAT(ran.out, StartsWith("Usage: gpiodetect [OPTIONS] [chip]...\n\nList GPIO chips, "
                                    "print their labels and number of GPIO lines.\n\n"));
    EXPECT_THAT(ran.out, HasSubstr("DIDO_GPIO_SIM_DIR"));
    // A help call leaves a record like other runs. As ran.out holds both streams, equality also
    // shows that nothing went to standard error.
    EXPECT_EQ(lastOutput(sim), ran.out);
}

// No SimGpio exists here and the variable is removed, so the tool is called by its path. It must
// end with status 1 and name both the variable and the help.
TEST(SimulatedToolHelp, AToolWithoutAStateFolderPointsToIt) {
    const Ran ran = run("env -u DIDO_GPIO_SIM_DIR " + SimGpio::binDir() + "/gpioget gpiochip0 1");
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.out, HasSubstr("DIDO_GPIO_SIM_DIR names no state folder"));
    EXPECT_THAT(ran.out, HasSubstr("gpioget --help tells how to make a simulated device"));
}

}  // namespace
