// SPDX-License-Identifier: MIT
// The attribute table: the manual page against its rows, one parser and one wording per
// kind (also for the kinds of attributes still to come), and what "needs" does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "support/temp_dir.h"
#include "tags/config_file.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Pair = std::pair<std::string, std::string>;  // element, attribute

// The attributes dido-driver.xml(5) describes: in ELEMENTS, each ".TP" at the top level
// names an element, and each ".TP" inside its ".RS" block names one or more attributes
// (".B Pin", or ".BR Quality \", \" Retain").
std::set<Pair> manualAttributes() {
    std::ifstream manual(DIDO_MANUAL);
    // EXPECT rather than ASSERT, because the fatal form needs a function that returns void. If the
    // page cannot be opened, the loop reads nothing and the set comes back empty.
    EXPECT_TRUE(manual) << DIDO_MANUAL;
    std::set<Pair> found;
    std::string line, element;
    bool inElements = false, afterTp = false;
    int depth = 0;
    while (std::getline(manual, line)) {
        // Each section heading decides anew, so the reading ends at the heading that follows
        // ELEMENTS.
        if (line.rfind(".SH", 0) == 0) inElements = line == ".SH ELEMENTS";
        if (!inElements) continue;
        // The depth tells the two kinds of entry apart: at 0 a tag names an element, inside a
        // block it names attributes of the element read last.
        if (line == ".RS") ++depth;
        if (line == ".RE") --depth;
        // Only the line directly after ".TP" is a tag; bold words in the running text are passed
        // over.
        if (afterTp && (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0)) {
            // The names are the words outside quotes.
            const std::string names =
                std::regex_replace(line.substr(line.find(' ') + 1), std::regex("\"[^\"]*\""), " ");
            // For .BR Quality ", " Retain the quoted part becomes a space, which leaves the words
            // Quality and Retain. Replacing it with nothing could join two names into one.
            std::istringstream words(names);
            for (std::string word; words >> word;) {
                if (depth == 0) {
                    // Kept across lines, so that the attributes in the block that follows are
                    // paired with it.
                    element = word;
                } else {
                    found.insert({element, word});
                }
            }
        }
        // Set at the end of each pass, so that the flag speaks of the previous line when the next
        // one is tested.
        afterTp = line == ".TP";
    }
    return found;
}

TEST(AttributeTable, AndTheManualPageNameTheSameAttributes) {
    std::set<Pair> rows;
    for (const Attribute& row : ATTRIBUTES) rows.insert({elementName(row.element), row.name});
    const std::set<Pair> manual = manualAttributes();
    std::vector<Pair> undocumented, unread;
    // set_difference needs both ranges sorted alike, which the two sets guarantee. Taking the
    // difference in both directions makes a failure list the very pairs that are missing on either
    // side.
    std::set_difference(rows.begin(), rows.end(), manual.begin(), manual.end(),
                        std::back_inserter(undocumented));
    std::set_difference(manual.begin(), manual.end(), rows.begin(), rows.end(),
                        std::back_inserter(unread));
    EXPECT_THAT(undocumented, IsEmpty()) << "rows without an entry in dido-driver.xml(5)";
    EXPECT_THAT(unread, IsEmpty()) << "entries in dido-driver.xml(5) without a row";
    // An unread manual would make the first check list the table's rows as undocumented; this
    // floor on the number of pairs points to the cause.
    EXPECT_GE(manual.size(), 16u) << "the manual page was not read";
}

TEST(AttributeTable, IsWhatTheReaderKnows) {
    // Three unfinished start tags, each of which collects every attribute the table has for its
    // element; the document below closes them.
    std::string drv = "<Drv", interface = "<interface", tag = "<Tag";
    for (const Attribute& row : ATTRIBUTES) {
        // Whatever is neither Drv nor Interface lands in the tag, so a further element in the
        // table would need a branch of its own here.
        std::string& element = row.element == Element::Drv         ? drv
                               : row.element == Element::Interface ? interface
                                                                   : tag;
        element += std::string(" ") + row.name + "=\"1\"";
    }
    TempDir dir;
    // Unknown is the control: it shows that the reader does report names it has no row for. An
    // unknown total of exactly 1 then means that all the table's names were recognised. The values
    // play no part in these checks.
    const ConfigFile file = readConfigFile(dir.write(
        "all.xml", "<Options>" + drv + "/><settings>" + interface + "/></settings><Tags>" + tag +
                       " Unknown=\"1\"/></Tags></Options>"));
    EXPECT_EQ(file.unknownElements.total, 0u);
    // Fatal, because the next line reads the first kept entry.
    ASSERT_EQ(file.unknownAttributes.total, 1u);
    EXPECT_EQ(file.unknownAttributes.kept[0].attribute, "Unknown");
    EXPECT_EQ(attributeNames("Tag").size(), rowCountOf(Element::Tag));
    // The container differs from Tag by one letter and has no attributes, so names have to be
    // matched whole.
    EXPECT_THAT(attributeNames("Tags"), IsEmpty());
}

// Rows of the kinds that attributes still to come will have.
constexpr Attribute POLL_MS{.element = Element::Drv,
                            .name = "PollMs",
                            .kind = Kind::Milliseconds,
                            .min = 1,
                            .max = 60000,
                            .byDefault = "300"};
// Its range starts at 0, unlike that of POLL_MS, so that zero is tested as an accepted value.
constexpr Attribute WATCHDOG_MS{.element = Element::Drv,
                                .name = "HostWatchdogMs",
                                .kind = Kind::Milliseconds,
                                .min = 0,
                                .max = 600000,
                                .byDefault = "0"};
// Without a default, a refused value leaves the setting unset. It needs both a backend and a type,
// so that each can be tested as the reason for ignoring it.
constexpr Attribute DEBOUNCE_MS{.element = Element::Tag,
                                .name = "DebounceMs",
                                .kind = Kind::WholeNumber,
                                .min = 0,
                                .max = 10000,
                                .needsBackend = Backend::Chardev,
                                .needsTypes = tagTypeBit("DI")};
constexpr Attribute INVERT{.element = Element::Tag,
                           .name = "Invert",
                           .kind = Kind::Flag,
                           .byDefault = "1",
                           .needsTypes = tagTypeBit("DI")};
// A choice without a default, for which an absent attribute must stay apart from a written "0":
// both give the number 0, and only the set flag differs.
constexpr Attribute ON_START{.element = Element::Tag,
                             .name = "OnStart",
                             .kind = Kind::Choice,
                             .choices = {"0", "1"},
                             .needsTypes = tagTypeBit("DO")};
// The default is the last choice, so falling back to it gives 3 and cannot be mistaken for a
// number left at 0.
constexpr Attribute BIAS{.element = Element::Tag,
                         .name = "Bias",
                         .kind = Kind::Choice,
                         .choices = {"pull-up", "pull-down", "disabled", "as-is"},
                         .byDefault = "as-is"};

// The parameter's type turns a name into its index among the Drv rows. ParseCase keeps the address
// of the result, so the rows must outlive the call.
const Attribute& drvRow(AttributeName<Element::Drv> name) {
    return attributesOf(Element::Drv)[name.index];
}

// The number is the index of the choice, the milliseconds, the whole number or the flag, depending
// on the row's kind, and 0 when nothing is set. An empty problem means that the text was accepted.
struct ParseCase {
    const char* name;
    const Attribute* row;
    const char* text;  // null: absent
    bool set;
    int number;
    std::string problem;
};
// GoogleTest finds this function by the argument's type and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class KindParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KindParse, GivesTheSettingOrTheDefaultWithOneWordingPerKind) {
    const ParseCase& c = GetParam();
    NumberAttribute written;
    written.present = c.text != nullptr;
    // An absent attribute gets an empty text, as a string must not be made from a null pointer;
    // the present flag carries the difference.
    written.text = c.text ? c.text : "";
    const ParsedSetting parsed = parseSetting(*c.row, written);
    EXPECT_EQ(parsed.setting.set, c.set);
    EXPECT_EQ(parsed.setting.number, c.number);
    EXPECT_EQ(parsed.problem, c.problem);
}

// Each kind is tried with accepted and refused texts. "ChArDeV" gives 1, its index in the choices,
// while " 2" is refused because the blank counts. For PollMs, 60000 is the last value taken and
// 60001 falls back to 300. A refused text still counts as set when the row has a default, and as
// unset when it has none. The wording depends on the number of choices: two are joined by
// "neither" and "nor", more by "none of". Case names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindParse,
    ::testing::Values(
        ParseCase{"ChoiceInAnyCase", &drvRow("GpioBackend"), "ChArDeV", true, 1, ""},
        ParseCase{"ChoiceOfTwo", &drvRow("GpioBackend"), "kernel", true, 0,
                  "GpioBackend \"kernel\" is neither \"tools\" nor \"chardev\"; the tools are "
                  "used"},
        ParseCase{"ChoiceOfThree", &drvRow("GpioTools"), " 2", true, 0,
                  "GpioTools \" 2\" is none of \"auto\", \"1\" and \"2\"; the tools are asked "
                  "for their version"},
        ParseCase{"ChoiceOfFourWithItsDefault", &BIAS, "up", true, 3,
                  "Bias \"up\" is none of \"pull-up\", \"pull-down\", \"disabled\" and "
                  "\"as-is\"; \"as-is\" is used"},
        ParseCase{"ChoiceWithoutDefaultIsUnsetWhenAbsent", &ON_START, nullptr, false, 0, ""},
        ParseCase{"ChoiceWithoutDefaultIgnoresAnotherText", &ON_START, "on", false, 0,
                  "OnStart \"on\" is neither \"0\" nor \"1\"; it is ignored"},
        ParseCase{"MillisecondsAbsentTakeTheDefault", &drvRow("ToolTimeoutMs"), nullptr, true, 5000,
                  ""},
        ParseCase{"MillisecondsWithAUnit", &drvRow("ToolTimeoutMs"), "300ms", true, 5000,
                  "ToolTimeoutMs \"300ms\" is no positive number of milliseconds; tool runs "
                  "end after 5000 ms"},
        ParseCase{"MillisecondsAtTheTopOfTheirRange", &POLL_MS, "60000", true, 60000, ""},
        ParseCase{"MillisecondsPastTheirRange", &POLL_MS, "60001", true, 300,
                  "PollMs \"60001\" is no number of milliseconds from 1 to 60000; \"300\" is "
                  "used"},
        ParseCase{"MillisecondsFromZero", &WATCHDOG_MS, "0", true, 0, ""},
        ParseCase{"WholeNumberWithoutDefaultIsIgnored", &DEBOUNCE_MS, "-5", false, 0,
                  "DebounceMs \"-5\" is no whole number from 0 to 10000; it is ignored"},
        ParseCase{"FlagOff", &INVERT, "0", true, 0, ""},
        ParseCase{"FlagOfAnotherNumber", &INVERT, "2", true, 1,
                  "Invert \"2\" is neither \"0\" nor \"1\"; \"1\" is used"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttributeNeeds, NameTheBackendOrTheTypesAnAttributeAppliesTo) {
    std::string why;
    EXPECT_TRUE(applies(DEBOUNCE_MS, Backend::Chardev, "DI", why));
    // The type fits here, so the backend alone is the reason, and the message must name it.
    EXPECT_FALSE(applies(DEBOUNCE_MS, Backend::Tools, "DI", why));
    EXPECT_EQ(why, "DebounceMs applies only with GpioBackend \"chardev\"; it is ignored");
    EXPECT_FALSE(applies(INVERT, Backend::Tools, "DO", why));
    EXPECT_EQ(why, "Invert applies only to Type \"DI\"; it is ignored");
    // A tag with no type does not count as a "DI".
    EXPECT_FALSE(applies(INVERT, Backend::Tools, "", why));
    // A row that states no needs applies to any type, even an unknown one.
    EXPECT_TRUE(applies(BIAS, Backend::Tools, "anything", why));
}

TEST(AttributeNeeds, AToolSettingWithTheKernelIsIgnoredWithAWarning) {
    TempDir dir;
    // "x" is no valid timeout either, but the attribute does not apply with this backend, so the
    // plan must warn of that alone and not of the number as well.
    const LoadPlan plan = makeLoadPlan(
        readConfigFile(dir.write("kernel.xml",
                                 "<Options>\n<Drv GpioBackend=\"chardev\" GpioTools=\"2\" "
                                 "ToolTimeoutMs=\"x\"/>\n<settings/><Tags/></Options>")));
    EXPECT_EQ(plan.tools.backend, GpioBackendChoice::Chardev);
    // The written "2" must not reach the plan: an ignored attribute leaves the default.
    EXPECT_EQ(plan.tools.tools, GpioToolsChoice::Auto);
    EXPECT_EQ(plan.tools.toolTimeoutMs, DEFAULT_TOOL_TIMEOUT_MS);
    std::vector<std::string> texts;
    for (const PlanWarning& warning : plan.warnings) {
        EXPECT_EQ(warning.line, 2);
        EXPECT_STREQ(warning.element, "Drv");
        texts.push_back(warning.text);
    }
    // ElementsAre fixes the count and the order too, so a third warning would fail the test.
    EXPECT_THAT(
        texts, ElementsAre("GpioTools applies only with GpioBackend \"tools\"; it is ignored",
                           "ToolTimeoutMs applies only with GpioBackend \"tools\"; it is ignored"));
}

}  // namespace
