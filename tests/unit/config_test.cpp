// SPDX-License-Identifier: MIT
// The configuration step and the file reader: what a file puts into the tag table, the
// interface map and the logger, and what the step reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "tags/tags.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

namespace {

// What one call of runStep yields. The entries of lines keep the line end the step gave them,
// "\n", "\r\n" or none, so an expectation that compares a whole line has to spell it out.
struct StepResult {
    bool succeeded = false;
    std::vector<std::string> lines;  // the step's log lines, as "[LEVEL] text"
    std::string listing;             // what the step wrote to standard output
};

// Runs the step as a run does, after the worker has set INFO. The logging thread is
// stopped meanwhile, so the step's messages wait in the queue and standard output holds
// the interface listing alone; init and shutdown then write the messages.
StepResult runStep(const std::string& path) {
    // The logger's list of recent lines outlives one run, so its content is marked before the step
    // starts. The later call of after() then gives the lines of this run alone, even when a test
    // loads several files.
    const RingMark earlier(Logger::recentLines());
    StepResult result;
    // The level is shared by the whole process and a LogLevel in an earlier file may have changed
    // it. It has to be set before the step, because the step may change it again and the level
    // tests check that change against INFO.
    Logger::setLevel(Logger::INFO);
    {
        // The capture ends with this block, before the logger starts writing. If the block also
        // held init and shutdown, the log lines would land in the listing that tests compare as a
        // whole.
        FdCapture out;
        result.succeeded = runConfigurationStep(path);
        result.listing = out.text();
    }
    {
        // Keeps the queued log lines out of the test's own output while the logging thread writes
        // them. They are read back from the logger's recent lines below, so this capture's text is
        // not needed.
        FdCapture quiet;
        Logger::init();
        // The lines may be read only after shutdown, when the queue has been written. Reading them
        // right after init would race with the logging thread.
        Logger::shutdown();
    }
    // A file with FileLogging="1" leaves file logging on beyond the step. It is switched off after
    // shutdown, so that this run's queued messages still reach the log file, and before the next
    // run, which would otherwise write to it as well.
    Logger::disableFileLogging();
    for (const std::string& line : earlier.after(Logger::recentLines())) {
        result.lines.push_back(levelAndText(line));
    }
    return result;
}

// Compares whole lines, level and line end included: "[INFO] LogLevel   = 2" without its "\n" is
// not found. Use linesWith to look for a part of a line.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines that contain `part`.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& part) {
    // The matches keep the order in which they were logged, so a caller can check the order of
    // several warnings with ElementsAre and the absence of any with an empty one.
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::string withTags(const std::string& tags, const std::string& drv = "") {
    return "<Options>" + drv + "<settings/><Tags>" + tags + "</Tags></Options>";
}

// The fields the step fills, for readable comparisons.
std::string describe(const TagRecord& record) {
    // The order is name, type, pin, quality, retain, init, log, interface, so a full record reads
    // "in1|DI|5|1|2|3|4|gpiochip0" and an empty text shows as nothing between two bars. The
    // record's value and chip are left out, so a test that cares about them has to check them
    // itself.
    return std::string(record.name) + "|" + record.type + "|" + std::to_string(record.pin) + "|" +
           std::to_string(record.quality) + "|" + std::to_string(record.retain) + "|" +
           std::to_string(record.init) + "|" + std::to_string(record.log) + "|" + record.interface;
}

// The fixture of the tests that go through a file. Each test gets a folder of its own and starts
// from reset globals, while loads within one test build on each other.
class ConfigStep : public ::testing::Test {
protected:
    // The tag table, the interface map and the level text are globals, and a load appends to the
    // table. Without the reset a test would find the records of the one before it; tests rely on
    // Tagcount being 0 and on GPIOChip and g_logLevel being empty at the start.
    ConfigStep() { resetTagState(); }
    // Each load uses the same file name, so finding() gives the right path for any load of a test.
    // A second load in one test acts on the globals as the first one left them, since nothing is
    // reset in between.
    StepResult load(const std::string& xml) { return runStep(dir.write("config.xml", xml)); }
    // How the step logs a finding of the plan at `line` of the file that load wrote.
    std::string finding(const char* level, int line, const std::string& text) {
        // Rebuilds the whole line, for example "[WARN] <folder>/config.xml:1: text" and a line
        // break. The path is the one given to the step, so this fits files written by load or
        // under the name config.xml only.
        return std::string("[") + level + "] " + dir.file("config.xml") + ":" +
               std::to_string(line) + ": " + text + "\n";
    }
    TempDir dir;
};

// ---- Level texts ----------------------------------------------------------------------

struct LevelCase {
    const char* scenario;
    std::optional<std::string> logLevel;  // nullopt: no LogLevel attribute
    // At most 15 characters, since the test expects the byte at index 15 of g_logLevel to be the
    // terminator.
    const char* stored;                   // what g_logLevel holds afterwards
    int selects;  // the level the text names, -1 for none (the level then stays INFO)
};
// GoogleTest finds this overload by the argument's type and uses it when it prints the parameter,
// so a failed case shows its scenario and not the bytes of the struct.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ConfigLevelText : public ConfigStep, public ::testing::WithParamInterface<LevelCase> {};

// The level in effect after the line about LogLevel shows in which lines pass: the File
// Logging line (INFO), a cut-text warning (WARN) and the per-tag line (DEBUG).
TEST_P(ConfigLevelText, SetsTheLevelItNamesAndShowsTheStoredText) {
    const LevelCase& c = GetParam();
    // An absent LogLevel still gets a Drv element, because the step writes the LogLevel line only
    // when there is a Drv. Without it the third line checked below would be a different one.
    const std::string drv =
        c.logLevel ? "<Drv LogLevel=\"" + *c.logLevel + "\"/>" : std::string("<Drv/>");
    // The tag is chosen so that one document gives a line at each level of interest: its
    // 13-character Type is cut, which is a warning, and loading it writes the per-tag DEBUG line.
    const StepResult result = load(withTags("<Tag Name=\"t\" Type=\"DIGITAL_INPUT\"/>", drv));

    // EXPECT_STREQ stops at the first terminator; the check of the last byte after it shows that a
    // text longer than the field still ends inside it. "2bcdefghijklmnopqrst" has 20 characters
    // and is stored as its first 15.
    EXPECT_STREQ(g_logLevel, c.stored);
    EXPECT_EQ(g_logLevel[15], '\0');
    // Index 2 is read next, so this has to end the test when there are fewer lines. The first two
    // are the path of the file and the message that it was loaded.
    ASSERT_GE(result.lines.size(), 3u);
    // The line is expected at INFO even for "3" and "4", which hide INFO lines afterwards. So the
    // step has to write it before the new level takes effect.
    EXPECT_EQ(result.lines[2], "[INFO] LogLevel   = " + std::string(c.stored) + "\n");

    const bool info = contains(result.lines, "[INFO]  File Logging   = 0 \r\n");
    const bool warn = contains(
        result.lines, finding("WARN", 1,
                              "tag \"t\": Type is 13 characters long; the driver keeps at most "
                              "9: \"DIGITAL_I\""));
    const bool debug = contains(result.lines,
                                "[DEBUG] Tag Name:t,Type:DIGITAL_I,Pin:0,retain:0,Init:0,Log:0,"
                                "interface:\n");
    // levelForText is held to the same table as the step, so the text-to-level rule and the level
    // the step really applies can't drift apart unnoticed.
    EXPECT_EQ(levelForText(g_logLevel), c.selects);
    // A text that names no level leaves the INFO that runStep set before the step.
    const int level = c.selects < 0 ? Logger::INFO : c.selects;
    // A line passes when the level in effect is not above its own. For "3" that is WARN: the DEBUG
    // and INFO lines must be missing and the warning present. For "4", ERROR, all three must be
    // missing, so the contains results are compared in both directions.
    EXPECT_EQ(debug, level <= Logger::DEBUG);
    EXPECT_EQ(info, level <= Logger::INFO);
    EXPECT_EQ(warn, level <= Logger::WARN);
}

// Only the exact texts "1" to "4" name a level. "02" and " 2" would be 2 if they were read as
// numbers, and the long text begins with a 2, yet each of them leaves the level alone. Absent
// stores an empty text here because the fixture emptied g_logLevel first.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigLevelText,
    ::testing::Values(LevelCase{"Two", "2", "2", Logger::DEBUG},
                      LevelCase{"One", "1", "1", Logger::INFO},
                      LevelCase{"Three", "3", "3", Logger::WARN},
                      LevelCase{"Four", "4", "4", Logger::ERROR}, LevelCase{"Zero", "0", "0", -1},
                      LevelCase{"Five", "5", "5", -1}, LevelCase{"LeadingZero", "02", "02", -1},
                      LevelCase{"LeadingBlank", " 2", " 2", -1},
                      LevelCase{"Word", "debug", "debug", -1}, LevelCase{"Empty", "", "", -1},
                      LevelCase{"TwentyCharacters", "2bcdefghijklmnopqrst", "2bcdefghijklmno", -1},
                      LevelCase{"Absent", std::nullopt, "", -1}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST_F(ConfigStep, ReusesTheEarlierLevelTextWhenLogLevelIsAbsent) {
    load(withTags("", "<Drv LogLevel=\"2\"/>"));
    // The second Drv has no LogLevel, so the stored "2" stays. runStep has put the level back to
    // INFO in the meantime, so the DEBUG line can appear only if the step applies the stored text
    // again; it does not merely keep an old level.
    const StepResult second = load(withTags("<Tag Name=\"t\"/>", "<Drv FileLogging=\"0\"/>"));

    EXPECT_STREQ(g_logLevel, "2");
    EXPECT_TRUE(contains(second.lines, "[INFO] LogLevel   = 2\n"));
    EXPECT_TRUE(contains(second.lines,
                         "[DEBUG] Tag Name:t,Type:,Pin:0,retain:0,Init:0,Log:0,interface:\n"));
}

// ---- File logging ---------------------------------------------------------------------

struct FileLoggingCase {
    const char* scenario;
    const char* attribute;  // the FileLogging attribute as written, or empty
    // The number the step prints and uses, after conversion and clamping.
    int shown;
    // True for the cases whose converted number is exactly 1.
    bool fileOn;
    // Set where the number does not fit an int, which calls for a warning of its own.
    bool clamped;
};
void PrintTo(const FileLoggingCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ConfigFileLogging : public ConfigStep, public ::testing::WithParamInterface<FileLoggingCase> {
protected:
    // The log file lies in the current directory.
    void SetUp() override {
        // The directory is remembered before it changes, because chdir acts on the whole process.
        // The ASSERTs stop the test before it could write a log file into the directory the tests
        // were started from.
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    // GoogleTest calls this before it destroys the fixture, so the process has left the temporary
    // folder by the time dir is destroyed, and the next test starts in the original directory.
    void TearDown() override { ASSERT_EQ(chdir(cwd), 0); }
    char cwd[4096] = {};
};

TEST_P(ConfigFileLogging, AppendsToTheLogFileOnlyForTheNumberOne) {
    const FileLoggingCase& c = GetParam();
    // Gives the log file earlier content, so that the test can tell appending from overwriting,
    // and an untouched file from one that was created or emptied.
    dir.write("dido_driver.log", "an earlier run\n");
    const StepResult result =
        load(withTags("", "<Drv LogLevel=\"1\" " + std::string(c.attribute) + "/>"));

    EXPECT_TRUE(
        contains(result.lines, "[INFO]  File Logging   = " + std::to_string(c.shown) + " \r\n"));
    // The warning is built for each case but expected only where the number was clamped.
    // 4294967297 is 2 to the 32nd plus 1: cut to 32 bits it would be 1 and would switch the file
    // on, while clamping gives 2147483647 and leaves it off.
    const std::string warning =
        finding("WARN", 1,
                "FileLogging \"4294967297\" is outside the int range: the driver uses " +
                    std::to_string(c.shown) + ", and the log file stays off (1 switches it on)");
    EXPECT_EQ(contains(result.lines, warning), c.clamped);
    // The messages are written between init and shutdown inside runStep, so the file is complete
    // by now.
    const std::string logged = readFile(dir.file("dido_driver.log"));
    // The load message comes before the File Logging line in the step's log and still reaches the
    // file, because the queue is written after the step has ended. The text also shows that the
    // file gets a plain "\n" where the message ends in "\r\n".
    if (c.fileOn) {
        EXPECT_THAT(logged, StartsWith("an earlier run\n"));
        EXPECT_THAT(logged, HasSubstr("] XML File Loaded Correctly..\n["));
    } else {
        EXPECT_EQ(logged, "an earlier run\n");
    }
}

// What counts is the converted number, not the text: "01" and "1.5" both give 1 and switch the
// file on, "2" does not, and "true" has no digits and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ConfigFileLogging,
    ::testing::Values(FileLoggingCase{"One", "FileLogging=\"1\"", 1, true, false},
                      FileLoggingCase{"LeadingZero", "FileLogging=\"01\"", 1, true, false},
                      FileLoggingCase{"Fraction", "FileLogging=\"1.5\"", 1, true, false},
                      FileLoggingCase{"Two", "FileLogging=\"2\"", 2, false, false},
                      FileLoggingCase{"Word", "FileLogging=\"true\"", 0, false, false},
                      FileLoggingCase{"Absent", "", 0, false, false},
                      FileLoggingCase{"OutOfRange", "FileLogging=\"4294967297\"", INT_MAX, false,
                                      true}),
    [](const auto& info) { return std::string(info.param.scenario); });

// ---- Numeric attributes ---------------------------------------------------------------

struct PinCase {
    const char* scenario;
    const char* attribute;  // the Pin attribute as written, or empty
    int pin;
    const char* note;  // what the step's warning says of the text; empty for a whole number
};
void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ConfigPinText : public ConfigStep, public ::testing::WithParamInterface<PinCase> {};

// The value and the warning are checked together, because a text that is no whole number is still
// used: conversion keeps what it could read and the warning names the number that results.
TEST_P(ConfigPinText, ConvertsInBaseTenClampsToTheIntRangeAndWarnsAboutAllButWholeNumbers) {
    const PinCase& c = GetParam();
    const StepResult result =
        load(withTags("<Tag Name=\"out\" " + std::string(c.attribute) + "/>"));

    // Ends the test if no record was added, before Tag[0] is taken for one.
    ASSERT_EQ(Tagcount, 1);
    EXPECT_EQ(Tag[0].pin, c.pin);
    // The filter includes the opening quote after Pin, so it leaves out the warning that this tag
    // has no Type, which the step gives in each of these cases.
    const std::vector<std::string> warnings = linesWith(result.lines, "tag \"out\": Pin \"");
    if (*c.note) {
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(result.lines);
        EXPECT_THAT(warnings[0], StartsWith("[WARN] " + dir.file("config.xml") + ":1: "));
        // The note has to be followed at once by the number in use. For "12abc" the line must
        // contain: "12abc" is not a number: the driver uses 12.
        EXPECT_THAT(warnings[0], HasSubstr(std::string(c.note) + ": the driver uses " +
                                           std::to_string(c.pin) + "\n"));
    } else {
        EXPECT_THAT(warnings, ElementsAre());
    }
}

// These two begin with the quote that closes the value, so one constant serves texts of any
// length. Cases that spell out the whole note also check that the warning quotes the value as
// written.
const char* const NOT_A_NUMBER = "\" is not a number";
const char* const OUT_OF_RANGE = "\" is outside the int range";

// Conversion stops at the first character that does not belong to a decimal number: "0x10" gives 0
// and "3.7" gives 3, both with a warning. Blanks on either side and a plus sign pass without one.
// An empty Pin warns but an absent one does not, though both give 0. The size of the number
// matters and not its length: thirty digits with leading zeros are simply 42.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigPinText,
    ::testing::Values(PinCase{"TrailingLetters", "Pin=\"12abc\"", 12, "\"12abc\" is not a number"},
                      PinCase{"Negative", "Pin=\"-3\"", -3, ""},
                      PinCase{"TrailingBlank", "Pin=\"7 \"", 7, ""},
                      PinCase{"LeadingBlank", "Pin=\" 7\"", 7, ""},
                      PinCase{"LeadingTabAndNewline", "Pin=\"&#9;&#10;8\"", 8, ""},
                      PinCase{"PlusSign", "Pin=\"+5\"", 5, ""},
                      PinCase{"Fraction", "Pin=\"3.7\"", 3, "\"3.7\" is not a whole number"},
                      PinCase{"NoDigits", "Pin=\"pin\"", 0, NOT_A_NUMBER},
                      PinCase{"SignAlone", "Pin=\"-\"", 0, NOT_A_NUMBER},
                      PinCase{"Hexadecimal", "Pin=\"0x10\"", 0, NOT_A_NUMBER},
                      PinCase{"Empty", "Pin=\"\"", 0, "\"\" is empty"},
                      PinCase{"Absent", "", 0, ""},
                      PinCase{"Largest", "Pin=\"2147483647\"", INT_MAX, ""},
                      PinCase{"Smallest", "Pin=\"-2147483648\"", INT_MIN, ""},
                      PinCase{"OnePastTheLargest", "Pin=\"2147483648\"", INT_MAX, OUT_OF_RANGE},
                      PinCase{"TwoToThe32", "Pin=\"4294967296\"", INT_MAX, OUT_OF_RANGE},
                      PinCase{"FarBelow", "Pin=\"-99999999999\"", INT_MIN, OUT_OF_RANGE},
                      PinCase{"ThirtyDigits", "Pin=\"000000000000000000000000000042\"", 42, ""},
                      PinCase{"HundredDigits",
                              "Pin=\"1000000000000000000000000000000000000000000000000000000000"
                              "000000000000000000000000000000000000000000\"",
                              INT_MAX, OUT_OF_RANGE}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST_F(ConfigStep, NamesEachAttributeThatIsNoWholeNumberInItsWarning) {
    // Each attribute gets a different kind of text: Quality lies above the int range, Retain below
    // it, Init stops at the "e" after reading 1, and Log is again too large. The absent Pin gives
    // 0 without a warning.
    const StepResult result =
        load(withTags("<Tag Name=\"t\" Quality=\"3000000000\" Retain=\"-3000000000\" "
                      "Init=\"1e99\" Log=\"99999999999\"/>"));

    ASSERT_EQ(Tagcount, 1);
    EXPECT_EQ(describe(Tag[0]), "t||0|2147483647|-2147483648|1|2147483647|");
    const std::string tag = "tag \"t\": ";
    // The list holds the step's warnings in full and in order: the attributes first, then the
    // missing Type. A further warning, or the same ones in another order, fails the test.
    EXPECT_THAT(
        linesWith(result.lines, "[WARN]"),
        ElementsAre(finding("WARN", 1,
                            tag + "Quality \"3000000000\" is outside the int range: the "
                                  "driver uses 2147483647"),
                    finding("WARN", 1,
                            tag + "Retain \"-3000000000\" is outside the int range: the "
                                  "driver uses -2147483648"),
                    finding("WARN", 1, tag + "Init \"1e99\" is not a number: the driver uses 1"),
                    finding("WARN", 1,
                            tag + "Log \"99999999999\" is outside the int range: the "
                                  "driver uses 2147483647"),
                    finding("WARN", 1,
                            "tag \"t\" has no Type, so the driver neither reads nor "
                            "writes it")));
}

// ---- Attributes into records ----------------------------------------------------------

const char* const FULL_TAG =
    "<Tag Name=\"in1\" Type=\"DI\" Pin=\"5\" pin=\"99\" Quality=\"1\" Retain=\"2\" Init=\"3\" "
    "Log=\"4\" interface=\"gpiochip0\" Other=\"x\"/>";

TEST_F(ConfigStep, CopiesEveryAttributeIntoItsRecordField) {
    // LogLevel 2 lets the per-tag DEBUG line through, which the test checks below.
    const StepResult result = load(withTags(FULL_TAG, "<Drv LogLevel=\"2\"/>"));

    ASSERT_TRUE(result.succeeded);
    ASSERT_EQ(filledTagCount(), 1);
    // The tag has both Pin="5" and pin="99". The 5 shows that the lower-case spelling does not
    // overwrite the one that is read, although it comes later in the element.
    EXPECT_EQ(describe(Tag[0]), "in1|DI|5|1|2|3|4|gpiochip0");
    // The step fills in what the file says and no more: the value starts at 0.0, and the chip
    // stays unresolved even though the tag names an interface.
    EXPECT_EQ(loadValue(Tag[0]), 0.0);
    EXPECT_EQ(loadChip(Tag[0]), CHIP_UNRESOLVED);
    // The DEBUG line leaves Quality out, so describe() above is what checks that field.
    EXPECT_TRUE(
        contains(result.lines,
                 "[DEBUG] Tag Name:in1,Type:DI,Pin:5,retain:2,Init:3,Log:4,interface:gpiochip0\n"));
    // The attributes it does not read are named, with the spelling it reads.
    EXPECT_TRUE(
        contains(result.lines, finding("WARN", 1,
                                       "<Tag> has no attribute \"pin\": attribute names are "
                                       "case-sensitive, and the driver reads \"Pin\"; the driver "
                                       "ignores it")));
    EXPECT_TRUE(
        contains(result.lines,
                 finding("WARN", 1, "<Tag> has no attribute \"Other\"; the driver ignores it")));
}

struct AbsentCase {
    // Serves as the XML attribute to remove and as the name of the test case.
    const char* attribute;
    const char* record;  // describe() of the record without it
};

void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.attribute;
}

class ConfigAbsentAttribute : public ConfigStep,
                              public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(ConfigAbsentAttribute, LeavesItsFieldEmptyOrZero) {
    std::string tag = FULL_TAG;
    // The blank in front and the =" behind make this match one whole attribute name, so that
    // looking for Pin can't stop inside some longer name or at the lower-case pin.
    const std::string attribute = " " + std::string(GetParam().attribute) + "=\"";
    const size_t start = tag.find(attribute);
    // Ends the test if FULL_TAG no longer has the attribute; erase with npos as its start would
    // throw.
    ASSERT_NE(start, std::string::npos);
    // Removes everything from the blank up to and including the closing quote. For Pin="5" the
    // search text has 6 characters, the closing quote lies at start + 7, and 8 characters go.
    tag.erase(start, tag.find('"', start + attribute.size()) + 1 - start);

    load(withTags(tag));

    ASSERT_EQ(Tagcount, 1);
    EXPECT_EQ(describe(Tag[0]), GetParam().record);
}

// Each case blanks one field and keeps the other seven, so a value that slipped into a
// neighbouring field would show. Without Pin the result is 0 and not 99: the lower-case pin does
// not stand in for it.
INSTANTIATE_TEST_SUITE_P(Attributes, ConfigAbsentAttribute,
                         ::testing::Values(AbsentCase{"Name", "|DI|5|1|2|3|4|gpiochip0"},
                                           AbsentCase{"Type", "in1||5|1|2|3|4|gpiochip0"},
                                           AbsentCase{"Pin", "in1|DI|0|1|2|3|4|gpiochip0"},
                                           AbsentCase{"Quality", "in1|DI|5|0|2|3|4|gpiochip0"},
                                           AbsentCase{"Retain", "in1|DI|5|1|0|3|4|gpiochip0"},
                                           AbsentCase{"Init", "in1|DI|5|1|2|0|4|gpiochip0"},
                                           AbsentCase{"Log", "in1|DI|5|1|2|3|0|gpiochip0"},
                                           AbsentCase{"interface", "in1|DI|5|1|2|3|4|"}),
                         [](const auto& info) { return std::string(info.param.attribute); });

struct LongTextCase {
    const char* scenario;
    const char* attribute;
    // Its size is counted in bytes, and the warning reports that count: 48 letters and a two-byte
    // character are 50 characters long.
    std::string text;
    std::string stored;
    bool cut;
};
void PrintTo(const LongTextCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ConfigLongText : public ConfigStep, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(ConfigLongText, CutsTheTextToItsFieldAndWarns) {
    const LongTextCase& c = GetParam();
    // The tag has a plain name unless the case is about Name itself; two Name attributes in one
    // element would not be well-formed XML.
    const std::string name = std::strcmp(c.attribute, "Name") == 0 ? "" : " Name=\"t\"";
    // The Pin after the long text and the second tag are there as witnesses. If the copy ran past
    // the end of its field, the record's other fields or the next record would no longer hold what
    // the file says.
    const StepResult result = load(withTags("<Tag" + name + " " + c.attribute + "=\"" + c.text +
                                            "\" Pin=\"9\"/><Tag Name=\"next\"/>"));

    ASSERT_EQ(Tagcount, 2);
    const TagRecord& record = Tag[0];
    const std::string field = std::strcmp(c.attribute, "Name") == 0   ? record.name
                              : std::strcmp(c.attribute, "Type") == 0 ? record.type
                                                                      : record.interface;
    EXPECT_EQ(field, c.stored);
    EXPECT_EQ(record.pin, 9);
    EXPECT_STREQ(Tag[1].name, "next");
    const std::vector<std::string> warnings = linesWith(result.lines, "characters long");
    if (c.cut) {
        // The warning calls the tag by its stored name. When Name itself was cut, that is the
        // shortened text, not the one in the file.
        const std::string tag = std::strcmp(c.attribute, "Name") == 0 ? c.stored : "t";
        // The largest number of characters each field keeps. A change to the size of a TagRecord
        // text field has to be followed here and in the cases below.
        const std::string capacity = std::strcmp(c.attribute, "Name") == 0   ? "49"
                                     : std::strcmp(c.attribute, "Type") == 0 ? "9"
                                                                             : "43";
        EXPECT_THAT(warnings, ElementsAre(finding("WARN", 1,
                                                  "tag \"" + tag + "\": " + c.attribute + " is " +
                                                      std::to_string(c.text.size()) +
                                                      " characters long; the driver keeps at "
                                                      "most " +
                                                      capacity + ": \"" + c.stored + "\"")));
    } else {
        EXPECT_THAT(warnings, ElementsAre());
    }
}

const std::string TEN_KB(10240, 'x');

// Each field has a text that just fits and one far beyond it. In NameCutInsideACharacter byte 49
// would be the first half of a two-byte character, so the cut moves back and 48 bytes are stored,
// one fewer than the field could take.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigLongText,
    ::testing::Values(
        LongTextCase{"NameThatFits", "Name", std::string(49, 'n'), std::string(49, 'n'), false},
        LongTextCase{"NameOneTooLong", "Name", std::string(50, 'n'), std::string(49, 'n'), true},
        LongTextCase{"NameCutInsideACharacter", "Name", std::string(48, 'n') + "\xC3\xA9",
                     std::string(48, 'n'), true},
        LongTextCase{"NameOfTenKilobytes", "Name", TEN_KB, std::string(49, 'x'), true},
        LongTextCase{"TypeThatFits", "Type", "DIGITAL_I", "DIGITAL_I", false},
        LongTextCase{"TypeOfTenKilobytes", "Type", TEN_KB, std::string(9, 'x'), true},
        LongTextCase{"InterfaceThatFits", "interface", std::string(43, 'i'), std::string(43, 'i'),
                     false},
        LongTextCase{"InterfaceOfTenKilobytes", "interface", TEN_KB, std::string(43, 'x'), true}),
    [](const auto& info) { return std::string(info.param.scenario); });

// ---- Element structure ----------------------------------------------------------------

TEST_F(ConfigStep, LoadsOnlyTagsThatAreDirectChildrenOfTheFirstTags) {
    // Each tag name says where the element lies. Tags directly under Options, inside settings,
    // inside a Group or in a second Tags are not loaded, and neither is the lower-case element,
    // since element names are case-sensitive.
    load(R"(<Options>
  <Tag Name="underOptions"/>
  <settings><Tag Name="underSettings"/></settings>
  <Tags>
    <Tag Name="first"/>
    <Group><Tag Name="nested"/></Group>
    <tag Name="lowerCase"/>
    <Tag Name="second"/>
  </Tags>
  <Tags><Tag Name="inSecondTags"/></Tags>
</Options>)");

    // The count shows that nothing else got in, and the names show that records follow the order
    // of the document.
    ASSERT_EQ(Tagcount, 2);
    EXPECT_STREQ(Tag[0].name, "first");
    EXPECT_STREQ(Tag[1].name, "second");
}

TEST_F(ConfigStep, ListsTheInterfacesInNameOrderWithTheLaterNumberForADuplicate) {
    GPIOChip["gpiochip0"] = 0;  // a chip that an earlier run detected
    // Covers the odd entries in one go: "a" appears twice, with 5 and then 2, so 2 remains; the
    // entry without a Name adds nothing; "c" has no number and "d" has none that can be read, so
    // both map to chip 0; the capitalised Interface is not read.
    const StepResult result = load(R"(<Options><settings>
  <interface Name="b" GPIOChip="1"/>
  <interface Name="a" GPIOChip="5"/>
  <interface GPIOChip="9"/>
  <interface Name="c"/>
  <interface Name="d" GPIOChip="two"/>
  <Interface Name="e" GPIOChip="4"/>
  <interface Name="a" GPIOChip="2"/>
</settings><Tags/></Options>)");

    ASSERT_TRUE(result.succeeded);
    // The listing shows the whole map and not just this file's entries, which is why the chip put
    // in beforehand appears in it too.
    EXPECT_EQ(result.listing,
              "\nAll interfaces stored in map1:\n"
              "Interface: a, GPIOChip: 2\n"
              "Interface: b, GPIOChip: 1\n"
              "Interface: c, GPIOChip: 0\n"
              "Interface: d, GPIOChip: 0\n"
              "Interface: gpiochip0, GPIOChip: 0\n");
    EXPECT_EQ(GPIOChip.size(), 5u);
}

TEST_F(ConfigStep, ListsInterfaceNamesWithTheirControlCharactersEscaped) {
    // The name holds an ESC byte followed by "[2J", which tells a terminal to clear its screen,
    // and the two bytes C2 9B, the UTF-8 form of the control character U+009B.
    const StepResult result = load(
        "<Options><settings>\n"
        "  <interface Name=\"a\x1b[2Jb\xc2\x9b\" GPIOChip=\"1\"/>\n"
        "</settings><Tags/></Options>");

    ASSERT_TRUE(result.succeeded);
    EXPECT_EQ(result.listing,
              "\nAll interfaces stored in map1:\nInterface: a\\x1b[2Jb\\u009b, GPIOChip: 1\n");
}

// GPIOChip is read as the tags' numbers are: 4294967297 used to wrap to chip 1, and "1O"
// to give chip 1 without a word.
TEST_F(ConfigStep, ReadsGPIOChipLikeTheTagNumbersAndWarnsAboutAllButWholeNumbers) {
    const StepResult result = load(R"(<Options><settings>
<interface Name="wide" GPIOChip="4294967297"/>
<interface Name="typo" GPIOChip="1O"/>
<interface Name="word" GPIOChip="two"/>
<interface Name="plain" GPIOChip=" 7 "/>
<interface Name="below" GPIOChip="-99999999999"/>
</settings><Tags/></Options>)");

    ASSERT_TRUE(result.succeeded);
    EXPECT_EQ(GPIOChip["wide"], INT_MAX);
    EXPECT_EQ(GPIOChip["typo"], 1);
    EXPECT_EQ(GPIOChip["word"], 0);
    EXPECT_EQ(GPIOChip["plain"], 7);
    EXPECT_EQ(GPIOChip["below"], INT_MIN);
    EXPECT_THAT(
        linesWith(result.lines, "GPIOChip \""),
        ElementsAre(finding("WARN", 2,
                            "interface \"wide\": GPIOChip \"4294967297\" is outside the int "
                            "range: the driver uses 2147483647"),
                    finding("WARN", 3,
                            "interface \"typo\": GPIOChip \"1O\" is not a number: the driver "
                            "uses 1"),
                    finding("WARN", 4,
                            "interface \"word\": GPIOChip \"two\" is not a number: the driver "
                            "uses 0"),
                    finding("WARN", 6,
                            "interface \"below\": GPIOChip \"-99999999999\" is outside the int "
                            "range: the driver uses -2147483648")));
}

// ---- Failures -------------------------------------------------------------------------

struct FailureCase {
    const char* scenario;
    std::optional<std::string> content;  // nullopt: there is no file
    // What the step returns. It can be true although the log holds an ERROR, as when only the text
    // after the root element is broken.
    bool succeeds;
    std::vector<std::string> lines;  // the start of each expected line; {path} is the file's
    // Whether the interface listing was printed. That happens once settings has been handled, so a
    // file that lacks only Tags fails and is still listed.
    bool listed;
    // The records in the table afterwards, which starts out empty.
    int records;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ConfigFailure : public ConfigStep, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConfigFailure, ReportsInOrderAndEndsWhereTheFileFallsShort) {
    const FailureCase& c = GetParam();
    // A case without content gets a path at which nothing was written. load always writes a file,
    // so this test calls runStep itself.
    const std::string path =
        c.content ? dir.write("config.xml", *c.content) : dir.file("missing.xml");
    const StepResult result = runStep(path);

    EXPECT_EQ(result.succeeded, c.succeeds);
    // The first line is matched in full, the ones added below by their beginning only, so a case
    // may leave out the end of a long message.
    std::vector<Matcher<std::string>> expected{"[INFO] Config file = " + path};
    // The loop takes a copy of each line, because the parameter is const and the placeholder has
    // to be replaced by a path known only at run time.
    for (std::string line : c.lines) {
        const std::size_t at = line.find("{path}");
        if (at != std::string::npos) line.replace(at, 6, path);
        expected.push_back(StartsWith(line));
    }
    // Checks the complete log in order: a line too many, one missing or two swapped fail the case.
    // New messages of the step at INFO or above therefore have to be added to the cases.
    EXPECT_THAT(result.lines, ElementsAreArray(expected));
    // rfind with position 0 matches at the very start of the text or not at all. The comparison
    // with c.listed also covers the cases in which no listing may appear.
    EXPECT_EQ(result.listing.rfind("\nAll interfaces stored in map1:\n", 0) == 0, c.listed);
    EXPECT_EQ(Tagcount, c.records);
}

// These three are the step's messages to the letter, line ends and spelling included; a change to
// the wording in the step has to be made here too. NOT_LOADED is only a beginning, to which each
// case adds its reason.
const char* const LOADED = "[INFO] XML File Loaded Correctly..\r\n";
const char* const NOT_LOADED = "[ERROR] The XML file could not be loaded: ";
const char* const NO_OPTIONS = "[ERROR] Missing<Options>.....\r\n";

// The cases follow the step's way through a file: reading it, parsing it, Options, Drv, settings
// with the listing, then Tags. A missing Drv is no failure. BinaryFile passes its length of 17,
// because the text contains zero bytes at which a plain literal would end, and it keeps "\x7f"
// apart from "ELF", whose E would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFailure,
    ::testing::Values(
        FailureCase{"MissingFile",
                    std::nullopt,
                    false,
                    {"[ERROR] The XML file {path} could not be read: No such file or directory\n",
                     NO_OPTIONS},
                    false,
                    0},
        FailureCase{"EmptyFile",
                    "",
                    false,
                    {NOT_LOADED + std::string("the file is empty: it holds no XML, or only white "
                                              "space\n"),
                     NO_OPTIONS},
                    false,
                    0},
        FailureCase{"BinaryFile",
                    std::string("\x7f"
                                "ELF\x02\x01\x01\0\0\0<\xff\xfe\x01>\x80\0",
                                17),
                    false,
                    {NOT_LOADED + std::string("line 1: this is not XML at all: the file does not "
                                              "begin with an element such as <Options>\n"),
                     NO_OPTIONS},
                    false,
                    0},
        // The library names the line of the element left open.
        FailureCase{"UnclosedElement",
                    "<Options>\n<settings>\n<Tags/>\n</Options>\n",
                    false,
                    {NOT_LOADED + std::string("line 2: <settings> starts here but is not closed "
                                              "by </settings>: an end tag is missing, misspelt "
                                              "or in the wrong place\n"),
                     NO_OPTIONS},
                    false,
                    0},
        // The fault lies after the root element, which the document keeps.
        FailureCase{"TextAfterTheRoot",
                    "<Options><settings/><Tags><Tag Name=\"t\"/></Tags></Options>\ntrailing",
                    true,
                    {NOT_LOADED + std::string("line 2: text that belongs to no element: after the "
                                              "last end tag, or a \"<\" that starts no tag\n"),
                     "[WARN] {path}:1: tag \"t\" has no Type, so the driver neither reads nor "
                     "writes it\n"},
                    true,
                    1},
        FailureCase{"RootIsNotOptions",
                    "<Config><Options><settings/><Tags/></Options></Config>",
                    false,
                    {LOADED, NO_OPTIONS,
                     "[WARN] {path}:1: this <Options> is not the top element, so the driver "
                     "does not read it\n",
                     "[WARN] {path}:1: this <settings> is not the first <settings>",
                     "[WARN] {path}:1: this <Tags> is not the first <Tags>",
                     "[WARN] {path}:1: unknown element <Config>; the driver ignores it\n"},
                    false,
                    0},
        FailureCase{"RootInLowerCase",
                    "<options><settings/><Tags/></options>",
                    false,
                    {LOADED, NO_OPTIONS, "[WARN] {path}:1: this <settings> is not the first",
                     "[WARN] {path}:1: this <Tags> is not the first",
                     "[WARN] {path}:1: unknown element <options>: element names are "
                     "case-sensitive, and the driver reads <Options>; the driver ignores it\n"},
                    false,
                    0},
        FailureCase{"NoDrv", "<Options><settings/><Tags/></Options>", true, {LOADED}, true, 0},
        FailureCase{"NoSettings",
                    "<Options><Drv LogLevel=\"1\"/><Tags><Tag/></Tags></Options>",
                    false,
                    {LOADED, "[INFO] LogLevel   = 1\n", "[INFO]  File Logging   = 0 \r\n",
                     "[ERROR] Missing<setings>.....\r\n"},
                    false,
                    0},
        FailureCase{"NoTags",
                    "<Options><settings><interface Name=\"a\"/></settings><Tag/></Options>",
                    false,
                    {LOADED, "[ERROR] Missing <TAGS>...\r\n",
                     "[WARN] {path}:1: interface \"a\" has no GPIOChip: it maps to chip 0\n",
                     "[WARN] {path}:1: this <Tag> is not directly in the first <Tags>"},
                    true,
                    0}),
    [](const auto& info) { return std::string(info.param.scenario); });

// ---- What lies at the configuration path ---------------------------------------------

struct PathCase {
    const char* scenario;
    // Makes what lies at `path`, in a folder of its own.
    std::function<void(const TempDir& dir, const std::string& path)> make;
    const char* problem;  // why the file is not read; empty when it is
};
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.scenario;
}

// The tag has a Type, a Pin and an interface, so the plan finds nothing to warn about. The tests
// of readable files expect an empty list of warnings and would fail with a sparser tag.
const std::string SMALL_CONFIG =
    "<Options><settings/><Tags><Tag Name=\"t\" Type=\"DO\" Pin=\"1\" "
    "interface=\"gpiochip0\"/></Tags></Options>";

void sizedFile(const std::string& path, std::size_t size) {
    // truncate can also lengthen a file; the added bytes read as zeros, so a file just over 16 MiB
    // is made without writing its content. The function returns void because GoogleTest's ASSERT
    // macros need that.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// A file that is not read: the step's one ERROR line with the reason, then the missing
// Options; check's one error in the same words.
void expectRefused(const StepResult& result, const LoadPlan& plan, const std::string& path,
                   const std::string& problem) {
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(Tagcount, 0);
    // The complete log of a refused file. No line says that the file was loaded, and the missing
    // Options is reported because nothing was read.
    EXPECT_THAT(result.lines, ElementsAre("[INFO] Config file = " + path,
                                          "[ERROR] The XML file " + path +
                                              " could not be read: " + problem + "\n",
                                          "[ERROR] Missing<Options>.....\r\n"));
    // Exactly one finding: check must not add others, such as a missing Options, to a file it
    // could not read. The test has to end here otherwise, since the next lines read the first
    // entry.
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_TRUE(plan.warnings[0].error);
    EXPECT_EQ(plan.warnings[0].text, "cannot read the file: " + problem);
}

class ConfigPath : public ConfigStep, public ::testing::WithParamInterface<PathCase> {};

// The step and check read the file through one function: the same refusal, the same words,
// and never a wait for a FIFO's writer.
TEST_P(ConfigPath, ReadsOnlyARegularFileOfAtMost16MiBAndSaysWhatElseLiesThere) {
    const PathCase& c = GetParam();
    const std::string path = dir.file("config.xml");
    c.make(dir, path);

    // Should the step wait in open() of a FIFO, a writer that opens it lets it go on.
    struct stat status {};
    // stat follows symbolic links, so this looks at what the path leads to. If nothing is there,
    // stat fails and fifo stays false.
    const bool fifo = stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    // Both flags are shared with the rescue thread: done tells it that the step has returned, and
    // rescued tells the test that it had to step in.
    std::atomic<bool> done{false}, rescued{false};
    std::thread rescue([&] {
        // Looks at done every 50 ms, 200 times, which gives the step about 10 seconds. When the
        // step returns earlier the thread ends within one more interval, so join does not wait
        // long.
        for (int i = 0; i < 200 && !done; ++i) usleep(50'000);
        if (done || !fifo) return;
        // Set before the open that lets a waiting step go on, so the test can't miss it. Without
        // the thread, a step stuck in open() would hang the whole test program instead of failing
        // one case.
        rescued = true;
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is waiting, so
        // the rescue thread can't get stuck itself. Closing the descriptor then gives the reader
        // an end of file.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    const StepResult result = runStep(path);
    done = true;
    // The thread refers to local variables of this test, so it has to end before they go out of
    // scope.
    rescue.join();
    EXPECT_FALSE(rescued) << "the step waited for a writer";
    // Reads the path a second time, the way check does, to compare its answer with the step's.
    const LoadPlan plan = makeLoadPlan(readConfigFile(path));

    if (!*c.problem) {
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(Tagcount, 1);
        EXPECT_TRUE(contains(result.lines, LOADED));
        // Depends on SMALL_CONFIG being complete; any finding at all would fail the case.
        EXPECT_THAT(plan.warnings, ElementsAre());
        return;
    }
    expectRefused(result, plan, path, c.problem);
}

// The reasons are compared word for word. For a symbolic link they describe the target, so a link
// to a folder is reported as a folder, and a link to a regular file is read like the file itself.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConfigPath,
    ::testing::Values(
        PathCase{
            "RegularFile",
            [](const TempDir& dir, const std::string&) { dir.write("config.xml", SMALL_CONFIG); },
            ""},
        PathCase{"SymlinkToARegularFile",
                 [](const TempDir& dir, const std::string& path) {
                     ASSERT_EQ(symlink(dir.write("real.xml", SMALL_CONFIG).c_str(), path.c_str()),
                               0);
                 },
                 ""},
        PathCase{"Exactly16MiB",
                 [](const TempDir& dir, const std::string& path) {
                     // Pads the file with blanks after the root element up to exactly the limit.
                     // White space there is allowed, so the document stays valid and only its size
                     // is put to the test.
                     dir.write(
                         "config.xml",
                         SMALL_CONFIG + std::string(MAX_CONFIG_BYTES - SMALL_CONFIG.size(), ' '));
                     ASSERT_EQ(readFile(path).size(), MAX_CONFIG_BYTES);
                 },
                 ""},
        PathCase{"OneBytePast16MiB",
                 [](const TempDir& dir, const std::string& path) {
                     // The file starts as a readable configuration and then grows to one byte over
                     // the limit. The size has to be checked before the content, or the error
                     // would be about the zeros at the end.
                     dir.write("config.xml", SMALL_CONFIG);
                     sizedFile(path, MAX_CONFIG_BYTES + 1);
                 },
                 "it is 16777217 bytes, more than the 16 MiB (16777216 bytes) a configuration "
                 "may hold"},
        PathCase{"FIFO",
                 [](const TempDir&, const std::string& path) {
                     // No one ever opens this FIFO for writing, so a plain blocking open for
                     // reading would wait without end.
                     ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                 },
                 "it is a FIFO, not a regular file"},
        PathCase{"Folder",
                 [](const TempDir&, const std::string& path) {
                     ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                 },
                 "it is a folder, not a regular file"},
        PathCase{"SymlinkToAFolder",
                 [](const TempDir& dir, const std::string& path) {
                     ASSERT_EQ(symlink(dir.path().c_str(), path.c_str()), 0);
                 },
                 "it is a folder, not a regular file"},
        PathCase{"DeviceNode",
                 [](const TempDir&, const std::string& path) {
                     // Reading this device would give no bytes and look like an empty file. The
                     // expected words show that the kind of file is checked before anything is
                     // read.
                     ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
                 },
                 "it is a character device, not a regular file"},
        PathCase{"Nothing", [](const TempDir&, const std::string&) {},
                 "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.scenario); });

// ---- Limits on what a file holds, besides its size ------------------------------------

struct LimitCase {
    const char* scenario;
    // A function and not a text, so a document of many megabytes is built when its own case runs
    // and is not held for the whole test program.
    std::function<std::string()> xml;
    const char* problem;  // why the file is refused; empty when it is read
};
void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.scenario;
}

std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// A Tag element with `count` attributes a0="" a1="" ...
std::string tagWithAttributes(std::size_t count) {
    // Gives each attribute a name of its own, a0, a1 and so on, because an element may not repeat
    // an attribute name.
    std::string tag = "<Tag";
    for (std::size_t i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"\"";
    return tag + "/>";
}

// Options, settings, Tags and one Tag are four nodes: `comments` more make the total.
std::string withComments(std::size_t comments, const std::string& comment = "<!---->") {
    // The second argument may be any markup, not just a comment; calls with a count of 1 use this
    // to put one larger piece beside an otherwise complete tag.
    return withTags("<Tag Name=\"t\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\"/>" +
                    repeated(comment, comments));
}

class ConfigLimit : public ConfigStep, public ::testing::WithParamInterface<LimitCase> {};

// A file the XML library would take long to read is refused before it sees it, with one
// ERROR line that names the limit, as for the size; markup inside comments, CDATA
// sections and quoted values is not taken for elements.
TEST_P(ConfigLimit, RefusesAFileBeyondALimitWithOneErrorLine) {
    const LimitCase& c = GetParam();
    const std::string path = dir.write("config.xml", c.xml());
    const StepResult result = runStep(path);
    // The table was filled by the step just before, but the plan is made as for an empty one, the
    // way the other comparisons do it.
    const LoadPlan plan = makeLoadPlan(readConfigFile(path));

    if (!*c.problem) {
        // A non-empty openError would mean that the file was refused. Other warnings are allowed
        // here, since several cases hold elements the driver does not know.
        EXPECT_TRUE(plan.openError.empty()) << plan.openError;
        EXPECT_TRUE(contains(result.lines, LOADED));
        EXPECT_TRUE(result.succeeded);
        return;
    }
    expectRefused(result, plan, path, c.problem);
}

// As many elements as a whole file may hold. Together with the few around them they exceed the
// limit if they are counted, so a case shows clearly whether text in a comment, a CDATA section or
// a quoted value was taken for elements.
const std::string TWENTY_THOUSAND_ELEMENTS = repeated("<a/>", MAX_CONFIG_NODES);

// The cases come in pairs, one exactly at a limit and one just past it. withComments brings four
// nodes of its own, so MAX_CONFIG_NODES - 4 comments make 20000 nodes and one more is refused. The
// messages contain the limits as figures, so changing a constant means changing the texts too.
INSTANTIATE_TEST_SUITE_P(
    Limits, ConfigLimit,
    ::testing::Values(
        LimitCase{"NodesAtTheLimit", [] { return withComments(MAX_CONFIG_NODES - 4); }, ""},
        LimitCase{"OneCommentPastTheNodeLimit", [] { return withComments(MAX_CONFIG_NODES - 3); },
                  "it holds more than the 20000 elements, texts and comments a configuration "
                  "may hold: the one past them is on line 1"},
        LimitCase{"OneElementPastTheNodeLimitOnItsLine",
                  [] {
                      return "<Options><settings/><Tags/>\n" +
                             repeated("<x/>", MAX_CONFIG_NODES - 3) + "\n<x/></Options>";
                  },
                  "it holds more than the 20000 elements, texts and comments a configuration "
                  "may hold: the one past them is on line 3"},
        LimitCase{"TextsAreNodes", [] { return withComments(MAX_CONFIG_NODES, "x<a/>"); },
                  "it holds more than the 20000 elements, texts and comments a configuration "
                  "may hold: the one past them is on line 1"},
        LimitCase{"ElementsInsideACommentAreNot",
                  [] { return withComments(1, "<!--" + TWENTY_THOUSAND_ELEMENTS + "-->"); }, ""},
        LimitCase{
            "ElementsInsideCDATAAreNot",
            [] { return withComments(1, "<x><![CDATA[" + TWENTY_THOUSAND_ELEMENTS + "]]></x>"); },
            ""},
        LimitCase{"ElementsInsideQuotedValuesAreNot",
                  [] {
                      // The value in double quotes contains "-->" and a single quote, and the one
                      // in single quotes contains a whole tag with double quotes in it. Only the
                      // quote that opened a value may close it; a scan that ended a value earlier
                      // would count the elements inside.
                      return withComments(1, "<x a=\"" + TWENTY_THOUSAND_ELEMENTS +
                                                 "-->'\" b='<c d=\"e\">" +
                                                 TWENTY_THOUSAND_ELEMENTS + "'/>");
                  },
                  ""},
        // "<!-->" opens a comment that only a later "-->" closes: what looks like a quoted
        // value after it is comment text, and the elements after the "-->" count.
        LimitCase{
            "ACommentIsNotClosedByItsOwnDashes",
            [] { return withComments(1, "<!--> <x a=\" -->" + TWENTY_THOUSAND_ELEMENTS + "\"/>"); },
            "it holds more than the 20000 elements, texts and comments a configuration "
            "may hold: the one past them is on line 1"},
        LimitCase{
            "ADeclarationIsNotClosedByItsOwnQuestionMark",
            [] { return "<?> <x a=\" ?>" + TWENTY_THOUSAND_ELEMENTS + "\"/>" + withTags(""); },
            "it holds more than the 20000 elements, texts and comments a configuration "
            "may hold: the one past them is on line 1"},
        // Found by the fuzzer: the library keeps "</x/>" as an empty element.
        LimitCase{"EndTagsClosedLikeEmptyElementsAreNodes",
                  [] { return withComments(1, repeated("</x/>", MAX_CONFIG_NODES)); },
                  "it holds more than the 20000 elements, texts and comments a configuration "
                  "may hold: the one past them is on line 1"},
        LimitCase{"AttributesAtTheLimitOfAnElement",
                  [] { return withTags(tagWithAttributes(MAX_ELEMENT_ATTRIBUTES)); }, ""},
        LimitCase{"OneAttributePastTheLimitOfAnElement",
                  [] { return "\n" + withTags(tagWithAttributes(MAX_ELEMENT_ATTRIBUTES + 1)); },
                  "the element on line 2 has more than the 100 attributes an element may have"},
        LimitCase{
            "AttributesOfAnEndTagCount",
            [] {
                // substr(4) drops the leading "<Tag" and leaves the 101 attributes with "/>", so
                // the document holds an end tag that carries attributes.
                return withTags(
                    "<x></x" +
                    tagWithAttributes(MAX_ELEMENT_ATTRIBUTES + 1).substr(4, std::string::npos) +
                    "");
            },
            "the element on line 1 has more than the 100 attributes an element may have"},
        LimitCase{"OneAttributePastTheLimitOfTheFile",
                  [] {
                      return withTags(repeated(tagWithAttributes(MAX_ELEMENT_ATTRIBUTES),
                                               MAX_CONFIG_ATTRIBUTES / MAX_ELEMENT_ATTRIBUTES) +
                                      "\n<Tag Name=\"t\"/>");
                  },
                  "it holds more than the 100000 attributes a configuration may hold: the one "
                  "past them is on line 2"},
        LimitCase{"AmpersandsInValuesAtTheLimit",
                  [] {
                      // The ampersands stand alone and are no entities, so the file gives
                      // warnings, but it is still read.
                      return withTags("<Tag Name=\"" + std::string(MAX_VALUE_AMPERSANDS, '&') +
                                      "\"/>");
                  },
                  ""},
        LimitCase{"OneAmpersandPastTheLimitOfValues",
                  [] {
                      return withTags("<Tag Name=\"" + std::string(MAX_VALUE_AMPERSANDS, '&') +
                                      "\"/><Tag Name=\"\n&amp;\"/>");
                  },
                  "it holds more than the 100000 \"&\" in attribute values a configuration may "
                  "hold: the one past them is on line 2"},
        LimitCase{"AmpersandsInTextsAreNotLimited",
                  [] { return withComments(1, "<x>" + std::string(300000, '&') + "</x>"); }, ""},
        // Each "&#" has the library search the rest of the value for a ";".
        LimitCase{"ReferenceSearchAtTheLimit",
                  [] {
                      // Two references share one ";" at the end, so the value is searched twice
                      // over about half the limit each. The file is only about 8 MiB, which keeps
                      // it clear of the size limit.
                      return withTags("<Tag Name=\"&#&#" +
                                      std::string(MAX_REFERENCE_SEARCH / 2 - 3, 'x') + ";\"/>");
                  },
                  ""},
        LimitCase{"ReferenceSearchPastTheLimit",
                  [] {
                      // With three references the same stretch is searched three times, about one
                      // and a half times the limit in total. The cost grows with the number of
                      // references and not with the size of the file alone, which is why this has
                      // a limit of its own.
                      return withTags("<Tag Name=\"&#&#&#" +
                                      std::string(MAX_REFERENCE_SEARCH / 2, 'x') + "\n;\"/>");
                  },
                  "its \"&#\" without a near \";\" would make the XML library search more than "
                  "the 16777216 bytes of attribute values a configuration may make it search, "
                  "by line 2"}),
    [](const auto& info) { return std::string(info.param.scenario); });

// ---- Findings: the first of each kind with their lines, then one count ------------------

// The findings of the plan whose text contains `part`: those listed, and the count line.
struct KindSeen {
    std::vector<int> listedLines;
    int countLines = 0;
    std::size_t counted = 0;  // the number in the count line
    int countLine = 0;        // its XML line
};
// Sorts the plan's findings of one kind into those listed singly and those summed up. The part has
// to occur in the texts of that kind alone, or two kinds would be mixed.
KindSeen seenOfKind(const LoadPlan& plan, const std::string& part) {
    KindSeen seen;
    const std::string more = "and ";
    for (const PlanWarning& w : plan.warnings) {
        if (w.text.find(part) == std::string::npos) continue;
        // A count line begins with "and ", gives the number, and goes on with " more like this: "
        // and an example. Both marks are required, so a listed finding that merely contains one of
        // them is not taken for a count.
        if (w.text.rfind(more, 0) == 0 && w.text.find(" more like this: ") != std::string::npos) {
            ++seen.countLines;
            // Starts reading after "and " and stops at the blank behind the number: "and 12 more
            // like this: ..." gives 12.
            seen.counted = std::stoul(w.text.substr(more.size()));
            seen.countLine = w.line;
        } else {
            seen.listedLines.push_back(w.line);
        }
    }
    return seen;
}

// Over generated files with each kind of finding any number of times, interleaved: the
// first MAX_LISTED_FINDINGS of a kind are listed with their lines, and past them one line
// at the next one's line gives the exact number of the rest. The step logs just these.
TEST_F(ConfigStep, ListsTheFirstFindingsOfEachKindAndCountsTheRestExactly) {
    struct Kind {
        const char* unit;   // one finding, on a line of its own
        const char* where;  // "tags" or "top": into the first Tags, or directly into Options
        const char* text;   // a part of its finding's text
    };
    // Each unit is made to give a finding of its own kind and none of the others checked here: the
    // first tag is complete except for the unknown attribute, and the last lacks nothing but its
    // interface.
    const Kind kinds[] = {
        {"<Tag Name=\"t\" Colour=\"red\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\"/>", "tags",
         "has no attribute \"Colour\""},
        {"<x>fish & chips</x>", "top", "\"&\" is no XML entity"},
        {"<Tag/>", "top", "is not directly in the first <Tags>"},
        {"<Tag Name=\"n\" Type=\"DO\" Pin=\"1\"/>", "tags", "has no interface"},
    };
    // The fixed seed gives the same files on each run, so a failing round can be repeated by its
    // number.
    std::mt19937 random(25);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int> wanted;
        std::vector<int> order;
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            // Mostly around the cap, now and then far beyond it.
            // The two kinds in Tags stay within the table's 600 records.
            const int count = random() % 8 == 0 ? 200 + static_cast<int>(random() % 80)
                                                : static_cast<int>(random() % 45);
            // The count is 0 to 44, or 200 to 279 about one time in eight. Even if both kinds
            // inside Tags take the largest count, that makes 558 records.
            wanted.push_back(count);
            // Adds the number of the kind once for each finding wanted. Shuffling the list
            // afterwards interleaves the kinds while their counts stay the same.
            order.insert(order.end(), count, static_cast<int>(k));
        }
        std::shuffle(order.begin(), order.end(), random);
        // Line 1 <Options>, 2 <settings/>, 3 <Tags>; the top-level units come after </Tags>.
        std::string tags, top;
        // For each kind, the XML lines on which its units land, noted while the document is put
        // together.
        std::vector<std::vector<int>> lines(std::size(kinds));
        int tagLine = 4;
        for (int k : order) {
            if (std::strcmp(kinds[k].where, "tags") == 0) {
                tags += std::string(kinds[k].unit) + "\n";
                lines[k].push_back(tagLine++);
            } else {
                top += std::string(kinds[k].unit) + "\n";
            }
        }
        int topLine = tagLine + 1;
        // A second pass over the same order, because the lines of the top-level units are known
        // only once all units inside Tags have been counted.
        for (int k : order) {
            if (std::strcmp(kinds[k].where, "top") == 0) lines[k].push_back(topLine++);
        }
        const std::string xml =
            "<Options>\n<settings/>\n<Tags>\n" + tags + "</Tags>\n" + top + "</Options>\n";
        const std::string path = dir.write("config.xml", xml);
        const LoadPlan plan = makeLoadPlan(readConfigFile(path));

        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            SCOPED_TRACE(kinds[k].text);
            const KindSeen seen = seenOfKind(plan, kinds[k].text);
            std::vector<int> lineOrder = lines[k];
            std::sort(lineOrder.begin(), lineOrder.end());
            const std::size_t listed = std::min<std::size_t>(lineOrder.size(), MAX_LISTED_FINDINGS);
            // The listed lines have to be the first ones of the kind in the order of the file, not
            // just the right number of them.
            EXPECT_EQ(seen.listedLines,
                      std::vector<int>(lineOrder.begin(), lineOrder.begin() + listed));
            // Exactly at the cap there is no count line yet; it would say that there are 0 more.
            if (lineOrder.size() <= MAX_LISTED_FINDINGS) {
                EXPECT_EQ(seen.countLines, 0);
                continue;
            }
            EXPECT_EQ(seen.countLines, 1);
            EXPECT_EQ(seen.counted, lineOrder.size() - MAX_LISTED_FINDINGS);
            // Counting from 0, this index is the first finding that is no longer listed, the one
            // whose line the count line has to give.
            EXPECT_EQ(seen.countLine, lineOrder[MAX_LISTED_FINDINGS]);
        }
        if (round % 10 == 0) {
            // The step logs the plan's findings, count lines included, and no others.
            const StepResult result = runStep(path);
            std::size_t logged = 0;
            for (const std::string& line : result.lines) {
                // Counts the lines that carry the path and a colon right after the level, which is
                // the form of a finding. The step's own messages name the path differently or not
                // at all.
                logged += line.rfind("[WARN] " + path + ":", 0) == 0 ||
                          line.rfind("[ERROR] " + path + ":", 0) == 0;
            }
            EXPECT_EQ(logged, plan.warnings.size());
            // The step has appended this round's records to the table. Without the reset a later
            // run would find it partly filled and might skip tags, and its log would no longer
            // agree with a plan made for an empty table.
            resetTagState();
        }
    }
}

// The reader keeps only the first of millions and counts them all.
TEST_F(ConfigStep, CountsMillionsOfOneFindingWithoutKeepingThem) {
    // The ampersands are in a text and not in an attribute value, so the limit on those does not
    // refuse the file.
    const std::size_t count = 2'000'000;
    const ConfigFile file = readConfigFile(
        dir.write("config.xml", withComments(1, "<x>" + std::string(count, '&') + "</x>")));
    EXPECT_EQ(file.badEntities.total, count);
    // One more is kept than is listed, because the count line needs the line of the first finding
    // left out.
    EXPECT_EQ(file.badEntities.kept.size(), MAX_LISTED_FINDINGS + 1);
    const KindSeen seen = seenOfKind(makeLoadPlan(file), "is no XML entity");
    EXPECT_EQ(seen.listedLines.size(), MAX_LISTED_FINDINGS);
    EXPECT_EQ(seen.counted, count - MAX_LISTED_FINDINGS);
}

// ---- Across loads ---------------------------------------------------------------------

const char* const THREE_TAGS =
    "<Tag Name=\"in\" Type=\"DI\" Pin=\"1\"/><Tag Name=\"status\" Type=\"DI\" Pin=\"2\"/>"
    "<Tag Name=\"out\" Type=\"DO\" Pin=\"3\"/>";

TEST_F(ConfigStep, AppendsASecondLoadAfterTheFirstAndLeavesItsRecordsAlone) {
    load(withTags(THREE_TAGS));
    TagRecord first[3];
    // Keeps the raw bytes of the three records, so the comparison below also covers the fields
    // that describe() leaves out.
    std::memcpy(first, Tag, sizeof first);

    load(withTags(THREE_TAGS));

    ASSERT_EQ(filledTagCount(), 6);
    EXPECT_EQ(std::memcmp(first, Tag, sizeof first), 0);
    // The second load has the same tags, so records 3 to 5 must equal 0 to 2: nothing is merged or
    // replaced because a name is already there.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(Tag[i + 3]), describe(Tag[i]));
}

TEST_F(ConfigStep, KeepsEachRecordsSettingsBesideItAndLogsASettingOfNoValueByItsElement) {
    load(withTags(THREE_TAGS));
    // This load adds record 3 and brings a Drv with one unusable and one valid setting.
    const StepResult second = load(withTags("<Tag Name=\"late\" Pin=\"9\"/>",
                                            "<Drv GpioBackend=\"kernel\" ToolTimeoutMs=\"250\"/>"));
    ASSERT_EQ(filledTagCount(), 4);
    // tagSettings takes the index in the table. Record 2 still has the settings of its own load,
    // which shows that the second load neither replaced nor shifted them.
    EXPECT_EQ(tagSettings(2)["Pin"].number, 3);
    EXPECT_EQ(tagSettings(3)["Pin"].number, 9);
    EXPECT_EQ(tagSettings(3)["Name"].text, "late");
    // A missing attribute is marked as not set, which keeps it apart from one that is written but
    // empty.
    EXPECT_FALSE(tagSettings(3)["Type"].set);
    EXPECT_EQ(configuredDrvSettings()["ToolTimeoutMs"].number, 250);
    // "kernel" is not one of the known texts, so the default stays in force. The warning names the
    // element and its line, and the load still goes through.
    EXPECT_EQ(configuredGpioTools().backend, GpioBackendChoice::Tools);
    EXPECT_THAT(linesWith(second.lines, "GpioBackend"),
                ElementsAre("[WARN] Drv (line 1): GpioBackend \"kernel\" is neither \"tools\" nor "
                            "\"chardev\"; the tools are used"));
}

TEST_F(ConfigStep, MarksTheLastRecordOfEachLoad) {
    load(withTags(THREE_TAGS));
    load(withTags(""));                      // adds no record
    load("<Options><settings/></Options>");  // fails before the tags
    load(withTags("<Tag Name=\"alone\"/>"));
    load(withTags(THREE_TAGS));

    ASSERT_EQ(Tagcount, 7);
    // The loads that add nothing leave no mark, so the ends are 2 for the first three tags, 3 for
    // "alone" and 6 for the last three. planInputs takes this list, and an input at such an end
    // has no status record.
    EXPECT_THAT(loadEnds(), ElementsAre(2, 3, 6));
}

TEST_F(ConfigStep, SkipsTagsBeyondTheTableAndSaysHowMany) {
    std::string tags;
    // 700 tags for 600 places: t0 to t599 are stored and the last 100 are skipped.
    for (int i = 0; i < 700; ++i) tags += "<Tag Name=\"t" + std::to_string(i) + "\"/>";
    const StepResult result = load(withTags(tags));
    // The table is already full, so this single tag is skipped as well. Both loads still succeed,
    // since a full table is reported but is no failure.
    const StepResult again = load(withTags("<Tag Name=\"late\"/>"));

    EXPECT_TRUE(result.succeeded);
    EXPECT_TRUE(again.succeeded);
    ASSERT_EQ(filledTagCount(), TAG_TABLE_SIZE);
    EXPECT_STREQ(Tag[TAG_TABLE_SIZE - 1].name, "t599");
    const std::string path = dir.file("config.xml");
    EXPECT_TRUE(contains(result.lines,
                         "[ERROR] The tag table is full (600 records): 100 Tag "
                         "elements of " +
                             path +
                             " skipped; it keeps the records of earlier runs until the library "
                             "is unloaded\n"));
    EXPECT_TRUE(contains(again.lines,
                         "[ERROR] The tag table is full (600 records): 1 Tag "
                         "elements of " +
                             path +
                             " skipped; it keeps the records of earlier runs until the library "
                             "is unloaded\n"));
    // The step says so in its own line, not again as a finding.
    EXPECT_THAT(linesWith(result.lines, "Tag elements, but"), ElementsAre());
    // Only the first load ends at a record; the second added none and so leaves no mark.
    EXPECT_THAT(loadEnds(), ElementsAre(TAG_TABLE_SIZE - 1));
}

// A record of an earlier load that reads a line as input used to be polled on, although
// the current load drives that line: each read switched the output back to input.
TEST_F(ConfigStep, AnEarlierInputIsNotReadWhileTheCurrentLoadDrivesItsLineAsAnOutput) {
    // The earlier load fills records 0 to 3: two inputs, each followed by its status record.
    // "knob" is on another line of the same chip and has to keep working.
    load(
        withTags("<Tag Name=\"door\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>"
                 "<Tag Name=\"door_ok\"/>"
                 "<Tag Name=\"knob\" Type=\"DI\" Pin=\"4\" interface=\"gpiochip0\"/>"
                 "<Tag Name=\"knob_ok\"/>"));
    // The output reaches chip 0 through an interface of another name, so the clash can be found
    // only by comparing chips and pins, not interface names.
    load(
        "<Options><settings><interface Name=\"panel\" GPIOChip=\"0\"/></settings><Tags>"
        "<Tag Name=\"lamp\" Type=\"DO\" Pin=\"3\" interface=\"panel\"/></Tags></Options>");
    GPIOChip["gpiochip0"] = 0;  // as detection finds it

    const RingMark earlier(Logger::recentLines());
    {
        FdCapture quiet;
        Logger::init();
        // The plan is handed over while the logger is running, because the warning about the input
        // that gives way is logged here; shutdown then makes sure it has been written before the
        // lines are read.
        setInputPlan(planInputs(Tag, Tagcount, loadEnds(), GPIOChip));
        Logger::shutdown();
    }
    std::vector<std::string> lines;
    for (const std::string& line : earlier.after(Logger::recentLines())) {
        lines.push_back(levelAndText(line));
    }

    const InputPlan& plan = inputPlan();
    // Both inputs stay in the plan. The one that gives way is not removed; it merely has no block
    // any more.
    ASSERT_EQ(plan.inputs.size(), 2u);
    EXPECT_EQ(plan.inputs[0].index, 0);
    EXPECT_EQ(plan.inputs[0].block, -1);  // read as failed, so door_ok reads 0.0
    EXPECT_EQ(plan.inputs[0].status, 1);
    // The block is used as an index on the next line, so a value of -1 has to end the test here.
    ASSERT_GE(plan.inputs[1].block, 0);
    EXPECT_EQ(plan.blocks[plan.inputs[1].block].wanted, 1u << 4);  // line 3 is not requested
    EXPECT_THAT(lines, ElementsAre("[WARN] Tag \"door\" (record 0, an input of an earlier load) "
                                   "is no longer read: tag \"lamp\" (record 4) drives its line, "
                                   "pin 3 of chip 0, as an output; its status record reads 0.0\n"));
}

// Fills the fields of a bare record that binding reads.
void setRecord(TagRecord& record, const char* type, int pin, const char* interface) {
    // strcpy checks no length, so a caller has to keep to the sizes of the fields: at most 9
    // characters for the type and 43 for the interface.
    std::strcpy(record.type, type);
    std::strcpy(record.interface, interface);
    record.pin = pin;
}

TEST(YieldLines, LeavesTheOtherInputsAndTheCurrentLoadsOwnInputsAlone) {
    // All records start zeroed, so the fields that setRecord doesn't touch have known values.
    TagRecord table[6] = {};
    const auto set = [&](int i, const char* type, int pin, const char* interface) {
        setRecord(table[i], type, pin, interface);
    };
    set(0, "DI", 5, "gpiochip0");  // earlier load, the line of output 4
    set(1, "DI", 5, "gpiochip1");  // earlier load, same offset on another chip
    set(2, "DI", 6, "gpiochip0");  // earlier load, another line
    set(3, "DI", 5, "gpiochip0");  // current load: its own clash, which check reports
    set(4, "DO", 5, "gpiochip0");
    set(5, "DO", 6, "nowhere");  // resolves to no chip
    const std::map<std::string, int> chips{{"gpiochip0", 0}, {"gpiochip1", 1}};
    // The list of ends splits the table into two loads: records 0 to 2 are the earlier one and 3
    // to 5 the current one.
    InputPlan plan = planInputs(table, 6, {2, 5}, chips);

    // 3 and 6 bound the current load, the end not included. Outputs in that range take their lines
    // from inputs before it.
    const std::vector<YieldedInput> yielded = yieldLinesToOutputs(plan, table, 3, 6, chips);

    ASSERT_EQ(yielded.size(), 1u);
    EXPECT_EQ(yielded[0].input, 0);
    EXPECT_EQ(yielded[0].output, 4);
    std::vector<int> blocks;
    for (const InputBinding& input : plan.inputs) blocks.push_back(input.block);
    // Input 0 has lost its block. Input 1 has the same pin on another chip, input 2 another line,
    // and input 3 belongs to the current load itself, so these three keep theirs.
    EXPECT_THAT(blocks, ElementsAre(-1, 1, 0, 0));
    // Bit 5 has to stay set although input 0 gave that line up, because input 3 shares the block
    // and still needs it. Bit 6 stays because output 5 resolves to no chip and so claims no line.
    EXPECT_EQ(plan.blocks[0].wanted, (1u << 5) | (1u << 6));  // input 3 still reads line 5
    EXPECT_EQ(plan.blocks[1].wanted, 1u << 5);
}

// An output bound by a Line name is on the line that name was found on, whatever its
// interface says.
TEST(YieldLines, TakeTheLineAnOutputsLineNameFoundOverItsInterface) {
    TagRecord table[4] = {};
    const auto set = [&](int i, const char* type, int pin, const char* interface) {
        setRecord(table[i], type, pin, interface);
    };
    set(0, "DI", 5, "gpiochip0");  // earlier load, the line that output 2's name found
    set(1, "DI", 5, "gpiochip1");  // earlier load, the line output 2's interface names
    set(2, "DO", 5, "gpiochip1");  // its Line name resolved to gpiochip0 line 5
    set(3, "DO", 7, "");           // its Line name found no line
    const std::map<std::string, int> chips{{"gpiochip0", 0}, {"gpiochip1", 1}};
    // Maps a record's index to the chip on which its line name was found: record 2 is on chip 0,
    // and the name of record 3 was not found.
    const std::map<int, int> namedChips{{2, 0}, {3, CHIP_UNRESOLVED}};
    InputPlan plan = planInputs(table, 4, {1, 3}, chips, {}, namedChips);

    const std::vector<YieldedInput> yielded = yieldLinesToOutputs(plan, table, 2, 4, chips);

    ASSERT_EQ(yielded.size(), 1u);
    EXPECT_EQ(yielded[0].input, 0);
    EXPECT_EQ(yielded[0].output, 2);
    EXPECT_EQ(yielded[0].chip, 0);
    EXPECT_EQ(plan.inputs[0].block, -1);
    // Output 2's interface names the chip of this input, yet the input keeps its block, since the
    // found line name decides.
    EXPECT_GE(plan.inputs[1].block, 0);
}

// ---- The reader -----------------------------------------------------------------------

TEST_F(ConfigStep, ReaderDescribesTheFileWithoutTouchingTheDriver) {
    // Longer than the 49 characters a record keeps. The reader has to return all 60, because the
    // cut belongs to the plan and its warning needs the original length.
    const std::string longName(60, 'n');
    const ConfigFile file = readConfigFile(dir.write("config.xml", R"(<?xml version="1.0"?>
<Options>
  <Drv LogLevel="2" FileLogging="9999999999"/>
  <settings>
    <interface Name="a" GPIOChip="two"/>
    <interface GPIOChip="3"/>
  </settings>
  <Tags>
    <Tag Name=")" + longName + R"(" Pin="12abc"/>
    <Group><Tag/></Group>
  </Tags>
  <Drv/>
</Options>
<Tag/>
)"));

    EXPECT_TRUE(file.loaded);
    EXPECT_EQ(file.rootName, "Options");
    EXPECT_EQ(file.optionsLine, 2);
    EXPECT_EQ(file.drvLine, 3);
    EXPECT_EQ(file.drv["LogLevel"].text, "2");
    EXPECT_EQ(file.drv["FileLogging"].value, INT_MAX);
    EXPECT_TRUE(file.drv["FileLogging"].clamped);

    // The reader keeps the interface without a Name and marks the attribute as absent. Leaving it
    // out of the map is up to the code that uses the result.
    ASSERT_EQ(file.interfaces.size(), 2u);
    EXPECT_EQ(file.interfaces[0]["GPIOChip"].text, "two");
    EXPECT_FALSE(file.interfaces[0]["GPIOChip"].plain);
    EXPECT_EQ(file.interfaces[0]["GPIOChip"].value, 0);
    EXPECT_FALSE(file.interfaces[1]["Name"].present);
    EXPECT_EQ(file.interfaces[1].line, 6);

    ASSERT_EQ(file.tags.size(), 1u);
    EXPECT_EQ(file.tags[0].line, 9);
    EXPECT_EQ(file.tags[0]["Name"].text, longName);
    EXPECT_EQ(file.tags[0]["Pin"].text, "12abc");
    EXPECT_EQ(file.tags[0]["Pin"].value, 12);
    EXPECT_FALSE(file.tags[0]["Type"].present);

    std::vector<std::string> ignored;
    for (const IgnoredElement& e : file.ignored) {
        ignored.push_back(e.name + ":" + std::to_string(e.line));
    }
    // Lists the known elements in places where they are not read: the Tag inside Group, the second
    // Drv and the Tag after the root. Group itself is not in the list.
    EXPECT_THAT(ignored, ElementsAre("Tag:10", "Drv:12", "Tag:14"));

    // Reading alone leaves the globals at their reset values, which is what lets check use the
    // reader without loading anything.
    EXPECT_EQ(Tagcount, 0);
    EXPECT_TRUE(GPIOChip.empty());
    EXPECT_STREQ(g_logLevel, "");
}

TEST_F(ConfigStep, ReaderSaysTheLibrarysErrorInWordsWithItsLine) {
    const ConfigFile file =
        readConfigFile(dir.write("config.xml", "<Options>\n\n<settings>\n</Options>\n"));

    EXPECT_FALSE(file.loaded);
    EXPECT_EQ(file.errorLine, 3);
    EXPECT_EQ(file.loadError,
              "<settings> starts here but is not closed by </settings>: an end tag is missing, "
              "misspelt or in the wrong place");
    // An Options element that was never completed does not count as present, so nothing is taken
    // from a file broken inside it.
    EXPECT_FALSE(file.hasOptions);
}

// ---- The plan: what check reports and what the driver does are one answer ------------

struct AgreementCase {
    const char* scenario;
    std::string xml;
    bool loads;           // the step succeeds
    // Not the opposite of loads: a file can load and still hold an error, as with an input whose
    // interface is unknown.
    bool errors;          // check finds an error: the step fails, or a tag does nothing
    int records;          // records the step appends
    const char* warning;  // a warning both answer by, or empty
};
void PrintTo(const AgreementCase& c, std::ostream* os) {
    *os << c.scenario;
}

std::string tagsDocument(const std::string& tags) {
    return "<Options>\n<settings/>\n<Tags>\n" + tags + "</Tags>\n</Options>\n";
}

// The text between the last pair of quotes in a warning.
std::string lastQuoted(const std::string& text) {
    // Needs at least one pair of quotes in the text. From: keeps at most 9: "DIGITAL_I", it
    // returns DIGITAL_I without the quotes.
    const size_t close = text.rfind('"');
    const size_t open = text.rfind('"', close - 1);
    return text.substr(open + 1, close - open - 1);
}

class CheckAndDriver : public ConfigStep, public ::testing::WithParamInterface<AgreementCase> {};

// The warnings check prints come from the plan; the step stores the plan's records. Each
// warning that names a stored text, a number used, a skipped input or a missing status
// record is held against the table and the bindings the driver makes from it.
TEST_P(CheckAndDriver, AnswerAlike) {
    const AgreementCase& c = GetParam();
    const std::string path = dir.write("config.xml", c.xml);
    // Made for an empty table, which is what the step will find, so a record has the same index in
    // the plan and in Tag. Most comparisons below depend on that.
    const LoadPlan plan = makeLoadPlan(readConfigFile(path));
    const StepResult result = runStep(path);
    GPIOChip["gpiochip0"] = 0;  // as detection finds it
    const InputPlan inputs = planInputs(Tag, Tagcount, loadEnds(), GPIOChip);

    const bool errors = std::any_of(plan.warnings.begin(), plan.warnings.end(),
                                    [](const PlanWarning& w) { return w.error; });
    EXPECT_EQ(result.succeeded, c.loads);
    EXPECT_EQ(errors, c.errors);
    // Each finding the step has no line of its own for is in its log, at its level.
    for (const PlanWarning& w : plan.warnings) {
        // For these findings the step has a message in its own words, so the plan's wording is not
        // expected in its log.
        if (w.stepLogsIt) continue;
        // Texts from the file may hold bytes the logger does not write as they are, such as the
        // stray continuation bytes of one case, so the expected text is escaped the same way.
        EXPECT_TRUE(contains(result.lines, std::string(w.error ? "[ERROR] " : "[WARN] ") + path +
                                               ":" + std::to_string(w.line) + ": " +
                                               Logger::escaped(w.text) + "\n"))
            << w.text;
    }
    // Both sizes have to be right before the loops below use one index for the table and the plan.
    ASSERT_EQ(Tagcount, c.records);
    ASSERT_EQ(plan.tags.size(), static_cast<size_t>(c.records));
    if (*c.warning) {
        EXPECT_TRUE(std::any_of(
            plan.warnings.begin(), plan.warnings.end(),
            [&](const PlanWarning& w) { return w.text.find(c.warning) != std::string::npos; }))
            << c.warning;
    }

    // Finds the record of a warning by its XML line. -1 means that the line holds no stored tag;
    // callers that need a record check for it first.
    auto recordAt = [&](int line) -> int {
        for (size_t i = 0; i < plan.tags.size(); ++i) {
            if (plan.tags[i].line == line) return static_cast<int>(i);
        }
        return -1;
    };
    for (int i = 0; i < Tagcount; ++i) EXPECT_EQ(describe(Tag[i]), describe(plan.tags[i].record));
    for (const PlanWarning& warning : plan.warnings) {
        SCOPED_TRACE(warning.text);
        const std::string& text = warning.text;
        const int index = recordAt(warning.line);
        // A warning about a cut text quotes what is left of it. The quote must equal the stored
        // field, and the words before "is" tell which of the three fields that is.
        if (text.find("the driver keeps at most") != std::string::npos) {
            ASSERT_GE(index, 0);
            const TagRecord& record = Tag[index];
            const std::string stored = text.find(": Name is") != std::string::npos ? record.name
                                       : text.find(": Type is") != std::string::npos
                                           ? record.type
                                           : record.interface;
            EXPECT_EQ(lastQuoted(text), stored);
        }
        if (text.find("the driver uses") != std::string::npos) {
            ASSERT_GE(index, 0);
            // The number is the last word of such a warning: "the driver uses 2147483647" gives
            // "2147483647". It has to appear among the record's five numbers.
            const std::string used = text.substr(text.rfind(' ') + 1);
            const TagRecord& record = Tag[index];
            const std::string describeNumbers =
                std::to_string(record.pin) + " " + std::to_string(record.quality) + " " +
                std::to_string(record.retain) + " " + std::to_string(record.init) + " " +
                std::to_string(record.log);
            EXPECT_THAT(describeNumbers, HasSubstr(used));
        }
    }
    // Compares in both directions: an input without a status record or chip must have its warning,
    // and an input that has one must not be warned about.
    for (const InputBinding& input : inputs.inputs) {
        const int line = plan.tags[input.index].line;
        auto warnedAt = [&](const char* what) {
            return std::any_of(plan.warnings.begin(), plan.warnings.end(),
                               [&](const PlanWarning& w) {
                                   return w.line == line && w.text.find(what) != std::string::npos;
                               });
        };
        EXPECT_EQ(input.status < 0, warnedAt("has no status record")) << "line " << line;
        EXPECT_EQ(input.chip == CHIP_UNRESOLVED, warnedAt("the driver skips this input"))
            << "line " << line;
    }
}

// 30 letters and 20 bytes that can only continue a UTF-8 character make 50. The limit of 43 falls
// after 13 of those bytes, so a cut that steps back to a character boundary finds no start byte
// anywhere near.
const std::string THIRTY_I_TWENTY_CONTINUATIONS = std::string(30, 'i') + std::string(20, '\x8A');

// The flags after each document are whether the step succeeds and whether check finds an error.
// The two broken files show the difference: a fault after a complete Options leaves both records
// loaded, while one inside it loads nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAndDriver,
    ::testing::Values(
        AgreementCase{"InterfaceCutInALongRunOfContinuationBytes",
                      tagsDocument("<Tag Name=\"t\" Type=\"DO\" Pin=\"1\" interface=\"" +
                                   THIRTY_I_TWENTY_CONTINUATIONS + "\"/>\n"),
                      true, true, 1,
                      "interface is 50 characters long; the driver keeps at most 43"},
        AgreementCase{"NameCutInsideACharacter",
                      tagsDocument("<Tag Name=\"" + std::string(48, 'n') +
                                   "\xC3\xA9\" Type=\"DO\" interface=\"gpiochip0\"/>\n"),
                      true, false, 1, "Name is 50 characters long"},
        // The library keeps a numeric reference without its ";" as written.
        AgreementCase{"NumericReferenceWithoutItsSemicolon",
                      tagsDocument("<Tag Name=\"a&#12\" Type=\"DO\" Pin=\"1\" "
                                   "interface=\"gpiochip0\"/>\n"),
                      true, false, 1, "\"&#12\" is no XML entity"},
        AgreementCase{"NumericReferenceWithALetter",
                      tagsDocument("<Tag Name=\"a&#12b;\" Type=\"DO\" Pin=\"1\" "
                                   "interface=\"gpiochip0\"/>\n"),
                      true, false, 1, "\"&#12b;\" is no XML entity"},
        AgreementCase{"TypeCut", tagsDocument("<Tag Name=\"t\" Type=\"DIGITAL_INPUT\"/>\n"), true,
                      false, 1,
                      "Type is 13 characters long; the driver keeps at most 9: \"DIGITAL_I\""},
        AgreementCase{"NumbersClamped",
                      tagsDocument("<Tag Name=\"t\" Type=\"DO\" Pin=\"99999999999\" "
                                   "Quality=\"-99999999999\" interface=\"gpiochip0\"/>\n"),
                      true, false, 1, "the driver uses 2147483647"},
        AgreementCase{"BrokenAfterACompleteOptions",
                      tagsDocument("<Tag Name=\"door\" Type=\"DI\" Pin=\"1\" "
                                   "interface=\"gpiochip0\"/>\n<Tag Name=\"door_ok\"/>\n") +
                          "<broken attr=>\n",
                      true, false, 2, "the driver reads only what comes before this point"},
        AgreementCase{"BrokenInsideOptions",
                      "<Options>\n<settings/>\n<Tags>\n<Tag Name=\"t\"\n</Tags>\n</Options>\n",
                      false, true, 0, "the driver reads nothing from this file"},
        AgreementCase{"NoOptions", "<Config/>\n", false, true, 0, "no <Options> element"},
        AgreementCase{"NoSettings", "<Options>\n<Tags><Tag/></Tags>\n</Options>\n", false, true, 0,
                      "has no <settings> element"},
        AgreementCase{"NoTags", "<Options>\n<settings/>\n</Options>\n", false, true, 0,
                      "has no <Tags> element"},
        AgreementCase{"UnknownInterface",
                      tagsDocument("<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" interface=\"nowhere\"/>\n"
                                   "<Tag Name=\"a_ok\"/>\n"),
                      true, true, 2, "the driver skips this input"},
        AgreementCase{
            "InputsOneAfterAnotherAndLast",
            tagsDocument("<Tag Name=\"a\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
                         "<Tag Name=\"b\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/>\n"),
            true, false, 2, "is an input and the last tag, so it has no status record"},
        AgreementCase{
            "InputWithoutAnInterface",
            tagsDocument("<Tag Name=\"a\" Type=\"DI\" Pin=\"1\"/>\n<Tag Name=\"a_ok\"/>\n"), true,
            true, 2, "has no interface: the driver skips this input"}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST_F(ConfigStep, APlanLeavesRoomForTheRecordsAlreadyInTheTable) {
    std::string tags;
    for (int i = 0; i < 10; ++i) tags += "<Tag Name=\"t" + std::to_string(i) + "\"/>";
    const ConfigFile file = readConfigFile(dir.write("config.xml", withTags(tags)));

    // With only four places free, four of the ten tags are planned and six are counted as skipped.
    const LoadPlan plan = makeLoadPlan(file, TAG_TABLE_SIZE - 4);
    EXPECT_EQ(plan.tags.size(), 4u);
    EXPECT_EQ(plan.skipped, 6);
    EXPECT_EQ(makeLoadPlan(file, TAG_TABLE_SIZE).tags.size(), 0u);
    // Without a second argument the plan assumes an empty table, so all ten tags fit.
    EXPECT_EQ(makeLoadPlan(file).skipped, 0);
}

// Bindings as the cycle walks them: one block per (chip, sixteen lines), the lines it
// requests, and each input's status record.
TEST(InputBindings, GroupInputsByChipAndBlockAndFindTheirStatusRecords) {
    // The cases sit side by side in one table of a single load, so each record also serves as the
    // status record of an input right before it.
    TagRecord table[8] = {};
    const auto set = [&](int i, const char* type, int pin, const char* interface) {
        setRecord(table[i], type, pin, interface);
    };
    set(0, "DI", 3, "panelA");      // block (0, 0)
    set(1, "", 0, "");              // its status
    set(2, "DI", 12, "panelB");     // same chip, same block
    set(3, "DI", 16, "gpiochip0");  // block (0, 16); takes 2's status as well
    set(4, "DO", 5, "gpiochip0");   // 3's status record: an output
    set(5, "DI", 7, "nowhere");     // skipped
    set(6, "DI", -2, "gpiochip0");  // no line
    set(7, "DI", 1, "gpiochip1");   // ends its load: no status record
    const std::map<std::string, int> chips{
        {"panelA", 0}, {"panelB", 0}, {"gpiochip0", 0}, {"gpiochip1", 1}};

    // One load that ends at record 7, so only that last input lacks a record after it.
    const InputPlan plan = planInputs(table, 8, {7}, chips);

    ASSERT_EQ(plan.blocks.size(), 3u);
    EXPECT_EQ(plan.blocks[0].chip, 0);
    EXPECT_EQ(plan.blocks[0].base, 0);
    // Bits count from the base of the block, so pins 3 and 12 give bits 3 and 12. Pin 16 below is
    // bit 0 of the block that starts at 16.
    EXPECT_EQ(plan.blocks[0].wanted, (1u << 3) | (1u << 12));
    EXPECT_EQ(plan.blocks[1].base, 16);
    EXPECT_EQ(plan.blocks[1].wanted, 1u);
    EXPECT_EQ(plan.blocks[2].chip, 1);
    EXPECT_EQ(plan.blocks[2].wanted, 1u << 1);

    std::vector<std::string> bindings;
    // Turns each binding into a line of text, so a failure shows all its numbers at once.
    for (const InputBinding& input : plan.inputs) {
        bindings.push_back(std::to_string(input.index) + ": status " +
                           std::to_string(input.status) + ", chip " + std::to_string(input.chip) +
                           ", block " + std::to_string(input.block) + ", bit " +
                           std::to_string(input.bit));
    }
    // The status record is simply the next one, even if that is itself an input, as for input 2,
    // or an output, as for input 3. Input 5 has no chip and input 6 has a chip but a negative pin;
    // both stay in the plan with block -1 and keep their status record.
    EXPECT_THAT(
        bindings,
        ElementsAre("0: status 1, chip 0, block 0, bit 3", "2: status 3, chip 0, block 0, bit 12",
                    "3: status 4, chip 0, block 1, bit 0", "5: status 6, chip -1, block -1, bit 0",
                    "6: status 7, chip 0, block -1, bit 0",
                    "7: status -1, chip 1, block 2, bit 1"));
}

}  // namespace
