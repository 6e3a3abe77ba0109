// dido-host check over configurations that each show one kind of problem: the findings
// with their XML line numbers, and the exit status (0 clean, 1 warnings, 2 errors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "host/host_process.h"
#include "support/host.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;

namespace {

struct Expected {
    int line;  // 0: no line number
    const char* kind;
    std::string text;
};

struct CheckCase {
    const char* name;
    std::string xml;  // the file's content; "-" for no file at all
    int status;
    std::vector<Expected> findings;
};

std::string tags(const std::string& inner) {
    return "<Options>\n  <settings/>\n  <Tags>\n" + inner + "  </Tags>\n</Options>\n";
}

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string manyTags(int count) {
    std::string inner;
    for (int i = 0; i < count; ++i) {
        inner += "    <Tag Name=\"t" + std::to_string(i) + "\" Type=\"DO\" Pin=\"" +
                 std::to_string(i) + "\" interface=\"gpiochip0\"/>\n";
    }
    return tags(inner);
}

const std::string NAME_50(50, 'n');
const std::string INTERFACE_44(44, 'i');

const CheckCase CASES[] = {
    {"MissingFile", "-", 2, {{0, "error", "cannot read the file: No such file or directory"}}},
    {"EmptyFile", "", 2, {{0, "error", "no XML in this file (Error=XML_ERROR_EMPTY_DOCUMENT"}}},
    {"NotWellFormed",
     "<Options>\n"
     "  <settings/>\n"
     "  <Tags>\n"
     "    <Tag Name=\"door\" Type=\"DI\"\n"
     "  </Tags>\n"
     "</Options>\n",
     2,
     {{4, "error",
       "not well-formed XML (Error=XML_ERROR_PARSING_ELEMENT ErrorID=6 (0x6) Line number=4): "
       "the driver reads nothing from this file and stops with \"Missing<Options>\""}}},
    // The document keeps the complete Options before the fault, and the driver loads it.
    {"NotWellFormedAfterACompleteOptions",
     "<Options>\n"
     "  <settings/>\n"
     "  <Tags>\n"
     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n"
     "  </Tags>\n"
     "</Options>\n"
     "<broken attr=>\n",
     1,
     {{8, "warning",
       "not well-formed XML (Error=XML_ERROR_PARSING_ATTRIBUTE ErrorID=7 (0x7) Line number=8: "
       "XMLElement name=broken): the driver reads only what comes before this point"}}},
    {"MismatchedEndTag",
     "<Options>\n  <settings>\n  </setting>\n  <Tags/>\n</Options>\n",
     2,
     {{2, "error", "not well-formed XML (Error=XML_ERROR_MISMATCHED_ELEMENT"}}},
    {"RootIsNotOptions",
     "<Config>\n  <Options>\n    <settings/>\n    <Tags/>\n  </Options>\n</Config>\n",
     2,
     {{0, "error",
       "no <Options> element at the top of the document (the top element is <Config>): the "
       "driver logs \"Missing<Options>.....\" and configures nothing"},
      {2, "warning", "this <Options> is not the top element, so the driver does not read it"},
      {3, "warning", "this <settings> is not the first <settings> directly in <Options>"},
      {4, "warning", "this <Tags> is not the first <Tags> directly in <Options>"}}},
    {"NoSettings",
     "<Options>\n  <Tags/>\n</Options>\n",
     2,
     {{1, "error",
       "<Options> has no <settings> element: the driver logs \"Missing<setings>.....\" and "
       "loads no interfaces and no tags"}}},
    {"NoTags",
     "<Options>\n  <Drv LogLevel=\"verbose\"/>\n  <settings/>\n</Options>\n",
     2,
     {{1, "error",
       "<Options> has no <Tags> element: the driver logs \"Missing <TAGS>...\" and loads no "
       "tags"},
      {2, "warning", "LogLevel \"verbose\" selects no level, so the driver logs at INFO"}}},
    {"TextsThatWillBeCut",
     "<Options>\n"
     "  <Drv LogLevel=\"1111111111111111\"/>\n"
     "  <settings/>\n"
     "  <Tags>\n"
     "    <Tag Name=\"" +
         NAME_50 +
         "\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
         "    <Tag Name=\"t\" Type=\"DO\" Pin=\"2\" interface=\"" +
         INTERFACE_44 +
         "\"/>\n"
         "    <Tag Name=\"u\" Type=\"DIGITALOUT\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
         "  </Tags>\n"
         "</Options>\n",
     1,
     {{2, "warning",
       "LogLevel is 16 characters long; the driver keeps the first 15: \"111111111111111\""},
      {2, "warning", "LogLevel \"111111111111111\" selects no level"},
      {5, "warning",
       "Name is 50 characters long; the driver keeps at most 49: \"" + NAME_50.substr(1) + "\""},
      {6, "warning", "tag \"t\": interface is 44 characters long; the driver keeps at most 43"},
      {6, "warning",
       "interface \"" + INTERFACE_44.substr(1) +
           "\" is neither a configured <interface> nor a chip name (gpiochipN): writes to this "
           "output fail"},
      {7, "warning", "tag \"u\": Type is 10 characters long; the driver keeps at most 9"},
      {7, "warning", "tag \"u\": Type \"DIGITALOU\" is neither \"DI\" nor \"DO\""}}},
    // A cut never backs off more than three bytes: longer runs of continuation bytes
    // belong to no character.
    {"InterfaceCutInALongRunOfContinuationBytes",
     tags("    <Tag Name=\"t\" Type=\"DO\" Pin=\"1\" interface=\"" + std::string(30, 'i') +
          std::string(20, '\x8A') + "\"/>\n"),
     1,
     {{4, "warning",
       "tag \"t\": interface is 50 characters long; the driver keeps at most 43: \"" +
           std::string(30, 'i') + std::string(10, '\x8A') + "\""},
      {4, "warning", "is neither a configured <interface> nor a chip name"}}},
    {"MoreThan600Tags",
     manyTags(602),
     1,
     {{604, "warning",
       "602 Tag elements, but the tag table holds 600: the 2 from this line on are not "
       "loaded"}}},
    {"TypesOtherThanDIAndDO",
     tags("    <Tag Name=\"level\" Type=\"AI\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"door\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"door_ok\" Type=\"STATUS\"/>\n"
          "    <Tag Name=\"lamp\" Type=\"do\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"spare\"/>\n"),
     1,
     {{4, "warning",
       "tag \"level\": Type \"AI\" is neither \"DI\" nor \"DO\", so the driver neither reads "
       "nor writes it"},
      {7, "warning",
       "tag \"lamp\": Type \"do\" is not \"DI\" or \"DO\" (types are case-sensitive)"},
      {8, "warning", "tag \"spare\" has no Type, so the driver neither reads nor writes it"}}},
    {"InputsWithoutAPlausibleStatusRecord",
     tags("    <Tag Name=\"a\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"b\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"b_ok\"/>\n"
          "    <Tag Name=\"c\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"d\" Type=\"DI\" Pin=\"5\" interface=\"gpiochip0\"/>\n"),
     1,
     {{4, "warning",
       "tag \"a\" is an input followed by the input \"b\" (line 5) instead of a status record"},
      {7, "warning",
       "tag \"c\" is an input followed by the output \"lamp\" (line 8) instead of a status "
       "record"},
      {9, "warning", "tag \"d\" is an input and the last tag, so it has no status record"}}},
    {"InterfacesNeitherConfiguredNorChipNames",
     "<Options>\n"
     "  <settings>\n"
     "    <interface Name=\"panel\" GPIOChip=\"1\"/>\n"
     "  </settings>\n"
     "  <Tags>\n"
     "    <Tag Name=\"a\" Type=\"DO\" Pin=\"1\" interface=\"panel\"/>\n"
     "    <Tag Name=\"b\" Type=\"DO\" Pin=\"2\" interface=\"gpiochip7\"/>\n"
     "    <Tag Name=\"c\" Type=\"DO\" Pin=\"3\" interface=\"Panel\"/>\n"
     "    <Tag Name=\"d\" Type=\"DO\" Pin=\"4\" interface=\"gpiochip\"/>\n"
     "    <Tag Name=\"e\" Type=\"DI\" Pin=\"5\"/>\n"
     "    <Tag Name=\"e_ok\"/>\n"
     "  </Tags>\n"
     "</Options>\n",
     1,
     {{8, "warning",
       "tag \"c\": interface \"Panel\" is neither a configured <interface> nor a chip name "
       "(gpiochipN): writes to this output fail"},
      {9, "warning", "tag \"d\": interface \"gpiochip\" is neither"},
      {10, "warning", "tag \"e\" has no interface: the driver skips this input"}}},
    {"NegativeAndDuplicatePins",
     "<Options>\n"
     "  <settings>\n"
     "    <interface Name=\"board\" GPIOChip=\"0\"/>\n"
     "  </settings>\n"
     "  <Tags>\n"
     "    <Tag Name=\"a\" Type=\"DO\" Pin=\"-3\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"b\" Type=\"DO\" Pin=\"5\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"c\" Type=\"DI\" Pin=\"5\" interface=\"board\"/>\n"
     "    <Tag Name=\"c_ok\" Pin=\"5\" interface=\"board\"/>\n"
     "    <Tag Name=\"d\" Type=\"DO\" Pin=\"5\" interface=\"gpiochip1\"/>\n"
     "  </Tags>\n"
     "</Options>\n",
     1,
     {{6, "warning", "tag \"a\": Pin -3 is negative, and no line has a negative offset"},
      {8, "warning", "tag \"c\": pin 5 of chip 0 is also used by tag \"b\" (line 7)"}}},
    {"InterfacesThatMapOtherwiseThanWritten",
     "<Options>\n"
     "  <settings>\n"
     "    <interface Name=\"panel\" GPIOChip=\"1\"/>\n"
     "    <interface Name=\"panel\" GPIOChip=\"2\"/>\n"
     "    <interface Name=\"gpiochip1\" GPIOChip=\"4\"/>\n"
     "    <interface Name=\"spare\"/>\n"
     "  </settings>\n"
     "  <Tags/>\n"
     "</Options>\n",
     1,
     {{4, "warning",
       "interface \"panel\" is also configured on line 3 with chip 1: the later number, 2, is "
       "the one used"},
      {5, "warning",
       "interface \"gpiochip1\" is the name of chip 1: once that chip is detected the name "
       "maps to 1, not 4"},
      {6, "warning", "interface \"spare\" has no GPIOChip: it maps to chip 0"}}},
    {"FileLoggingThatSwitchesNothing",
     "<Options>\n  <Drv FileLogging=\"true\"/>\n  <settings/>\n  <Tags/>\n"
     "  <Drv FileLogging=\"1\"/>\n</Options>\n",
     1,
     {{2, "warning",
       "FileLogging \"true\" is not a number: it reads as 0 and the log file stays off"},
      {5, "warning", "this <Drv> is not the first <Drv> directly in <Options>"}}},
    {"FileLoggingOtherThanZeroOrOne",
     "<Options>\n  <Drv LogLevel=\"3\" FileLogging=\"2\"/>\n  <settings/>\n  <Tags/>\n</Options>\n",
     1,
     {{2, "warning", "FileLogging \"2\" is neither 0 nor 1: the log file stays off"}}},
    {"ElementsTheDriverDoesNotRead",
     "<Options>\n"
     "  <settings>\n"
     "    <interface GPIOChip=\"2\"/>\n"
     "    <interface Name=\"panel\" GPIOChip=\"one\"/>\n"
     "  </settings>\n"
     "  <Tags/>\n"
     "  <Tag Name=\"stray\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
     "</Options>\n",
     1,
     {{3, "warning", "<interface> without a Name: the driver ignores it"},
      {4, "warning",
       "interface \"panel\": GPIOChip \"one\" is not a whole number, so it maps to chip 0"},
      {7, "warning",
       "this <Tag> is not directly in the first <Tags>, so the driver does not read it"}}},
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

class Check : public ::testing::TestWithParam<CheckCase> {
protected:
    TempDir dir;
};

TEST_P(Check, ReportsEachFindingWithItsLineAndExitsByTheWorstOne) {
    const CheckCase& c = GetParam();
    const std::string path =
        c.xml == "-" ? dir.file("missing.xml") : dir.write("config.xml", c.xml);
    const Finished finished = runToEnd(hostCommand({"check", path}));
    EXPECT_EQ(finished.status, c.status) << finished.output;

    std::vector<std::string> lines = splitLines(finished.output);
    ASSERT_EQ(lines.size(), c.findings.size() + 1) << finished.output;
    std::size_t errors = 0;
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
        const Expected& expected = c.findings[i];
        errors += std::string(expected.kind) == "error";
        const std::string prefix = path +
                                   (expected.line > 0 ? ":" + std::to_string(expected.line) : "") +
                                   ": " + expected.kind + ": ";
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << "expected " << prefix << "\n got " << lines[i];
        EXPECT_THAT(lines[i], HasSubstr(expected.text));
    }
    EXPECT_EQ(lines.back(), path + ": " + plural(errors, "error") + ", " +
                                plural(c.findings.size() - errors, "warning"));
}

INSTANTIATE_TEST_SUITE_P(Configurations, Check, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckClean, SaysOKWithTheCountsAndExitsWithZero) {
    TempDir dir;
    const std::string path = dir.write(
        "clean.xml",
        configXml("LogLevel=\"2\" FileLogging=\"1\"",
                  "    <interface Name=\"panel\" GPIOChip=\"1\"/>\n",
                  "    <Tag Name=\"door\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
                  "    <Tag Name=\"door_ok\"/>\n"
                  "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"3\" interface=\"panel\"/>\n"
                  "    <Tag Name=\"knob\" Type=\"DI\" Pin=\"4\" interface=\"gpiochip1\"/>\n"
                  "    <Tag Name=\"knob_ok\" Type=\"STATUS\"/>\n"));
    const Finished finished = runToEnd(hostCommand({"check", path}));
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.output, path + ": OK: 5 tags (2 DI, 1 DO, 2 status records), 1 interface\n");
}

TEST(CheckClean, FindsNothingInTheDemoConfiguration) {
    const Finished finished = runToEnd(hostCommand({"check", DIDO_EXAMPLES_DIR "/demo.xml"}));
    EXPECT_EQ(finished.status, 0) << finished.output;
    EXPECT_THAT(finished.output, HasSubstr(": OK: 8 tags"));
}

struct LevelText {
    const char* name;
    const char* text;
    bool selectsALevel;
};

void PrintTo(const LevelText& level, std::ostream* out) {
    *out << '"' << level.text << '"';
}

class CheckLogLevel : public ::testing::TestWithParam<LevelText> {};

TEST_P(CheckLogLevel, WarnsOnlyAboutTextsThatSelectNoLevel) {
    TempDir dir;
    const std::string path = dir.write(
        "level.xml", configXml(std::string("LogLevel=\"") + GetParam().text + "\"", "", ""));
    const Finished finished = runToEnd(hostCommand({"check", path}));
    if (GetParam().selectsALevel) {
        EXPECT_EQ(finished.status, 0) << finished.output;
    } else {
        EXPECT_EQ(finished.status, 1) << finished.output;
        EXPECT_THAT(finished.output, HasSubstr(path + ":3: warning: LogLevel \"" + GetParam().text +
                                               "\" selects no level"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CheckLogLevel,
    ::testing::Values(LevelText{"Two", "2", true}, LevelText{"One", "1", true},
                      LevelText{"Three", "3", true}, LevelText{"Four", "4", true},
                      LevelText{"Debug", "debug", false},
                      LevelText{"DebugInCapitals", "DEBUG", false}, LevelText{"Zero", "0", false},
                      LevelText{"Five", "5", false}, LevelText{"LeadingZero", "02", false},
                      LevelText{"LeadingBlank", " 2", false}, LevelText{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckTools, RunsNoGpioTool) {
    TempDir dir;
    // Stand-ins for the GPIO tools that leave a mark when anything runs them.
    const std::string mark = dir.file("a-tool-ran");
    for (const char* tool : {"gpiodetect", "gpioget", "gpioset"}) {
        const std::string path = dir.write(tool, "#!/bin/sh\ntouch " + mark + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const std::string config = dir.write(
        "tools.xml",
        configXml("", "",
                  "    <Tag Name=\"door\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
                  "    <Tag Name=\"door_ok\"/>\n"));
    const std::string path = dir.path() + ":" + getenv("PATH");
    std::vector<std::string> command = hostCommand({"check", config});
    command.insert(command.begin(), {"env", "PATH=" + path});
    EXPECT_EQ(runToEnd(command).status, 0);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
