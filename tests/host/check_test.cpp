// SPDX-License-Identifier: MIT
// dido-host check over configurations that each show one kind of problem: the findings
// with their XML line numbers, and the exit status (0 clean, 1 warnings, 2 errors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "host/host_process.h"
#include "support/host.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"
#include "tags/attributes.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// One finding the check must print. A finding is matched by its place in the output, its line, its
// kind and a piece of its text, so two findings on the same XML line have to be listed in the
// order in which the command prints them.
struct Expected {
    int line;  // 0: no line number
    // Written as it appears in the output, "error" or "warning". The test counts the rows whose
    // kind is "error" and takes the remainder as warnings for the summary line, so another word
    // here would be counted as a warning.
    const char* kind;
    // Looked for as a substring, so a row may give the full message or just the part that matters
    // to it. It is a std::string because some rows build their text from NAME_50, INTERFACE_44 or
    // repeated().
    std::string text;
};

// One configuration with all that the check should say about it. The findings must be complete:
// the test compares their number with the number of output lines, so a new message from the check
// makes the row fail until it is listed here.
struct CheckCase {
    const char* name;
    std::string xml;  // the file's content; "-" for no file at all
    // Given in each row instead of being worked out from the findings, so the exit status is
    // tested apart from the printed kinds. A row with at least one "error" has 2, a row with
    // warnings alone has 1.
    int status;
    std::vector<Expected> findings;
};

std::string tags(const std::string& inner) {
    return "<Options>\n  <settings/>\n  <Tags>\n" + inner + "  </Tags>\n</Options>\n";
}

// Builds the counts of the summary line the way the command words them: 1 gives "1 error", while 0
// and 2 give "0 errors" and "2 errors".
std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Repeats a text of several characters, which the fill constructor of std::string cannot do. The
// row about continuation bytes needs it for the escape "\x8a", four visible characters for each
// byte shown. A count of zero gives an empty string.
std::string repeated(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

std::string manyTags(int count) {
    std::string inner;
    for (int i = 0; i < count; ++i) {
        inner += "    <Tag Name=\"t" + std::to_string(i) + "\" Type=\"DO\" Pin=\"" +
                 std::to_string(i) + "\" interface=\"gpiochip0\"/>\n";
    }
    return tags(inner);
}

// 25 stray "&" in the Tags element, one on each of lines 4 to 28.
std::string strayAmpersands() {
    // The newline after each "&" is what gives every one its own line number. Were they all on one
    // line, the expected findings could not show which twenty are listed singly.
    std::string inner;
    for (int i = 0; i < 25; ++i) inner += "&\n";
    return tags(inner);
}

// The first 20 with their lines, then one line counts the other five.
std::vector<Expected> ampersandFindings() {
    // The part of the message shared by the single findings and the closing line. It stops before
    // any explanation that may follow, which the substring match allows.
    const std::string text = "\"&\" is no XML entity";
    std::vector<Expected> findings;
    for (int line = 4; line < 24; ++line) findings.push_back({line, "warning", text});
    // The summarising finding carries the line of the first "&" it stands for, the 21st: 4 + 20 =
    // 24. It counts 25 - 20 = 5, itself included, so the row expects 21 findings in all.
    findings.push_back({24, "warning", "and 5 more like this: " + text});
    return findings;
}

// One character longer than the 49 that the driver keeps of a Name, so the cut is tested right at
// its limit; substr(1) gives the 49 that remain. The parentheses matter: with braces the compiler
// would take 50 and 'n' as a list of two characters. Both constants must stay above CASES, which
// reads them while it is being initialised, and objects in one source file are initialised in the
// order of their definitions.
const std::string NAME_50(50, 'n');
// One character over the limit of 43 for an interface. As all its characters are alike, substr(1)
// equals the first 43, whichever end is dropped, and that text appears in the error that the cut
// name matches no interface.
const std::string INTERFACE_44(44, 'i');

// The rows list their findings by ascending XML line, with findings that have no line first, as
// the test compares them in that order. A finding may be a consequence of another: in
// TextsThatWillBeCut the interface is first reported as too long, and its remaining 43 characters
// then match no configured name, which makes an error of it and raises the status to 2. A row's
// configuration should hold nothing else that the check objects to, or the number of output lines
// no longer fits. Row names become test names, so they must be unique and consist of letters and
// digits.
const CheckCase CASES[] = {
    {"MissingFile", "-", 2, {{0, "error", "cannot read the file: No such file or directory"}}},
    // ---- The parser's faults, in plain words with their lines
    {"EmptyFile",
     "",
     2,
     {{0, "error",
       "not well-formed XML: the file is empty: it holds no XML, or only white space; the "
       "driver reads nothing from this file"}}},
    {"NotXMLAtAll",
     "key = value\n[section]\n",
     2,
     {{1, "error",
       "not well-formed XML: this is not XML at all: the file does not begin with an element "
       "such as <Options>"}}},
    {"NotWellFormed",
     "<Options>\n"
     "  <settings/>\n"
     "  <Tags>\n"
     "    <Tag Name=\"door\" Type=\"DI\"\n"
     "  </Tags>\n"
     "</Options>\n",
     2,
     {{4, "error",
       "not well-formed XML: a tag that starts here is not closed with \">\" or \"/>\"; "
       "the driver reads nothing from this file and stops with \"Missing<Options>\""}}},
    {"UnclosedAttribute",
     "<Options>\n  <settings/>\n  <Tags>\n    <Tag Name=\"door Type=\"DI\"/>\n  </Tags>\n"
     "</Options>\n",
     2,
     {{4, "error",
       "not well-formed XML: an attribute of <Tag> is not written as name=\"value\": a quote is "
       "not closed, the value lacks its quotes, or the attribute is given twice"}}},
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
       "not well-formed XML: an attribute of <broken> is not written as name=\"value\": a quote "
       "is not closed, the value lacks its quotes, or the attribute is given twice; the driver "
       "reads only what comes before this point"}}},
    {"MismatchedEndTag",
     "<Options>\n  <settings>\n  </setting>\n  <Tags/>\n</Options>\n",
     2,
     {{2, "error",
       "not well-formed XML: <settings> starts here but is not closed by </settings>: an end "
       "tag is missing, misspelt or in the wrong place"}}},
    // The library keeps what it does not know as written; the check says so.
    {"BadEntities",
     tags("    <Tag Name=\"door&nbsp;1\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"a&#99999999;b\" Type=\"DO\" Pin=\"2\" interface=\"gpiochip0\"/>\n"
          "    <!-- &comment; is not read -->\n"
          "    <Tag Name=\"fish &amp; chips\" Type=\"DO\" Pin=\"3\" interface=\"gpiochip0\"/>\n"),
     1,
     {{4, "warning",
       "\"&nbsp;\" is no XML entity (&amp; &lt; &gt; &quot; &apos; or &#number;): the driver "
       "keeps these characters as written"},
      {5, "warning", "\"&#99999999;\" names no character: the driver drops it"}}},
    // The driver's own cap: check and the step list the same findings.
    {"ManyOfOneFinding", strayAmpersands(), 1, ampersandFindings()},
    {"MoreAttributesThanAnElementMayHave",
     [] {
         // The lambda is called on the spot, since a loop cannot stand in an initialiser. It
         // yields the XML text of this row.
         std::string tag = "<Tag";
         // The bound is inclusive, so this writes a0 to a100, which is 101 attributes and one more
         // than the limit. The number in each name keeps them distinct; a repeated attribute would
         // be a different fault, that of XML that is not well-formed.
         for (int i = 0; i <= 100; ++i) tag += " a" + std::to_string(i) + "=\"\"";
         return tags(tag + "/>\n");
     }(),
     2,
     {{0, "error",
       "cannot read the file: the element on line 4 has more than the 100 attributes an "
       "element may have"}}},
    {"RootIsNotOptions",
     "<Config>\n  <Options>\n    <settings/>\n    <Tags/>\n  </Options>\n</Config>\n",
     2,
     {{0, "error",
       "no <Options> element at the top of the document (the top element is <Config>): the "
       "driver logs \"Missing<Options>.....\" and configures nothing"},
      {1, "warning", "unknown element <Config>; the driver ignores it"},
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
    // ---- Names: unknown, in the wrong letter case, empty
    {"NamesInTheWrongLetterCase",
     "<Options>\n"
     "  <Settings/>\n"
     "  <settings>\n"
     "    <interface name=\"panel\" GPIOChip=\"1\"/>\n"
     "  </settings>\n"
     "  <Tags>\n"
     "    <Tag Name=\"door\" type=\"DI\" pin=\"3\" Interface=\"gpiochip0\"/>\n"
     "    <tag Name=\"lamp\"/>\n"
     "  </Tags>\n"
     "</Options>\n",
     1,
     {{2, "warning",
       "unknown element <Settings>: element names are case-sensitive, and the driver reads "
       "<settings>; the driver ignores it"},
      {4, "warning", "<interface> without a Name: the driver ignores it"},
      {4, "warning",
       "<interface> has no attribute \"name\": attribute names are case-sensitive, and the "
       "driver reads \"Name\"; the driver ignores it"},
      {7, "warning", "tag \"door\" has no Type, so the driver neither reads nor writes it"},
      {7, "warning",
       "<Tag> has no attribute \"type\": attribute names are case-sensitive, and the driver "
       "reads \"Type\""},
      {7, "warning",
       "<Tag> has no attribute \"pin\": attribute names are case-sensitive, and "
       "the driver reads \"Pin\""},
      {7, "warning",
       "<Tag> has no attribute \"Interface\": attribute names are case-sensitive, and the "
       "driver reads \"interface\""},
      {8, "warning",
       "unknown element <tag>: element names are case-sensitive, and the driver reads <Tag>"}}},
    // A misspelt Type is one mistake, said on its own line: the tag meant as the status
    // record after it is not reported as typeless too.
    {"NamesThatAreNearMisses",
     tags("    <Tag Name=\"door\" Tpye=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"door_ok\"/>\n"
          "    <Tag Name=\"lamp\" Type=\"DO\" Pn=\"4\" interface=\"gpiochip0\" id=\"7\"/>\n"),
     1,
     {{4, "warning",
       "tag \"door\" has no Type, so the driver neither reads nor writes it, nor gives the tag "
       "after it a read status"},
      {4, "warning",
       "<Tag> has no attribute \"Tpye\": perhaps \"Type\" is meant; the driver ignores it"},
      {6, "warning", "tag \"lamp\" has no Pin: the driver uses line 0"},
      {6, "warning",
       "<Tag> has no attribute \"Pn\": perhaps \"Pin\" is meant; the driver ignores it"},
      {6, "warning", "<Tag> has no attribute \"id\"; the driver ignores it"}}},
    {"UnknownNamesAndEmptyNames",
     "<Options>\n"
     "  <Bogus/>\n"
     "  <settings>\n"
     "    <interface Name=\"\" GPIOChip=\"1\" Colour=\"red\"/>\n"
     "  </settings>\n"
     "  <Tags>\n"
     "    <Tag Name=\"\" Type=\"DO\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
     "    <Tag Type=\"DO\" Pin=\"2\" interface=\"gpiochip0\"/>\n"
     "  </Tags>\n"
     "</Options>\n",
     1,
     {{2, "warning", "unknown element <Bogus>; the driver ignores it"},
      {4, "warning", "<interface> with an empty Name: tags without an interface map to its chip"},
      {4, "warning", "<interface> has no attribute \"Colour\"; the driver ignores it"},
      {7, "warning", "this <Tag> has an empty Name: its log lines name nothing"},
      {8, "warning", "this <Tag> has no Name: its log lines name nothing"}}},
    // ---- Numbers
    {"PinsThatAreNoWholeNumbers",
     tags("    <Tag Name=\"a\" Type=\"DO\" Pin=\"abc\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"b\" Type=\"DO\" Pin=\"3.7\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"c\" Type=\"DO\" Pin=\"\" interface=\"gpiochip1\"/>\n"
          "    <Tag Name=\"d\" Type=\"DO\" interface=\"gpiochip2\"/>\n"
          "    <Tag Name=\"e\" Type=\"DO\" Pin=\"12abc\" Log=\"yes\" interface=\"gpiochip0\"/>\n"),
     1,
     {{4, "warning", "tag \"a\": Pin \"abc\" is not a number: the driver uses 0"},
      {5, "warning", "tag \"b\": Pin \"3.7\" is not a whole number: the driver uses 3"},
      {6, "warning", "tag \"c\": Pin \"\" is empty: the driver uses 0"},
      {7, "warning", "tag \"d\" has no Pin: the driver uses line 0"},
      {8, "warning", "tag \"e\": Pin \"12abc\" is not a number: the driver uses 12"},
      {8, "warning", "tag \"e\": Log \"yes\" is not a number: the driver uses 0"}}},
    {"ChipNumbersThatAreNoWholeNumbers",
     "<Options>\n"
     "  <settings>\n"
     "    <interface Name=\"a\" GPIOChip=\"1O\"/>\n"
     "    <interface Name=\"b\" GPIOChip=\"4294967297\"/>\n"
     "    <interface Name=\"c\" GPIOChip=\"one\"/>\n"
     "    <interface Name=\"d\" GPIOChip=\"2.0\"/>\n"
     "  </settings>\n"
     "  <Tags/>\n"
     "</Options>\n",
     1,
     {{3, "warning", "interface \"a\": GPIOChip \"1O\" is not a number: the driver uses 1"},
      {4, "warning",
       "interface \"b\": GPIOChip \"4294967297\" is outside the int range: the driver uses "
       "2147483647"},
      {5, "warning", "interface \"c\": GPIOChip \"one\" is not a number: the driver uses 0"},
      {6, "warning",
       "interface \"d\": GPIOChip \"2.0\" is not a whole number: the driver uses 2"}}},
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
     2,
     {{2, "warning",
       "LogLevel is 16 characters long; the driver keeps the first 15: \"111111111111111\""},
      {2, "warning", "LogLevel \"111111111111111\" selects no level"},
      {5, "warning",
       "Name is 50 characters long; the driver keeps at most 49: \"" + NAME_50.substr(1) + "\""},
      {6, "warning", "tag \"t\": interface is 44 characters long; the driver keeps at most 43"},
      {6, "error",
       "interface \"" + INTERFACE_44.substr(1) +
           "\" is neither a configured <interface> nor a chip name (gpiochipN): writes to this "
           "output fail"},
      {7, "warning", "tag \"u\": Type is 10 characters long; the driver keeps at most 9"},
      {7, "warning", "tag \"u\": Type \"DIGITALOU\" is neither \"DI\", \"DO\" nor \"CNT\""}}},
    // A cut never backs off more than three bytes: longer runs of continuation bytes
    // belong to no character. Each is a C1 control on its own, shown escaped.
    {"InterfaceCutInALongRunOfContinuationBytes",
     tags("    <Tag Name=\"t\" Type=\"DO\" Pin=\"1\" interface=\"" + std::string(30, 'i') +
          std::string(20, '\x8A') + "\"/>\n"),
     2,
     {{4, "warning",
       "tag \"t\": interface is 50 characters long; the driver keeps at most 43: \"" +
           std::string(30, 'i') + repeated("\\x8a", 10) + "\""},
      {4, "error", "is neither a configured <interface> nor a chip name"}}},
    // ---- Tags that do nothing at run time are errors
    {"MoreThan600Tags",
     manyTags(602),
     2,
     {{604, "error",
       "602 Tag elements, but the tag table holds 600: the 2 from this line on are not "
       "loaded"}}},
    {"TypesOfNoRow",
     tags("    <Tag Name=\"level\" Type=\"AI\" Pin=\"1\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"door\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"door_ok\" Type=\"STATUS\"/>\n"
          "    <Tag Name=\"lamp\" Type=\"do\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
          "    <Tag Name=\"spare\"/>\n"),
     1,
     {{4, "warning",
       "tag \"level\": Type \"AI\" is neither \"DI\", \"DO\" nor \"CNT\", so the driver neither "
       "reads nor writes it"},
      {7, "warning",
       "tag \"lamp\": Type \"do\" is not \"DI\", \"DO\" or \"CNT\" (types are case-sensitive)"},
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
    // Names are shown as the log shows them: control characters (C0, DEL, C1, as a UTF-8
    // character or a lone byte) escaped, so that they neither drive the terminal nor split a
    // finding.
    {"ControlCharactersInNames",
     tags("    <Tag Name=\"a\x1b[2Jb\xc2\x9b"
          "c\x9b"
          "d\x7f"
          "e\" Type=\"DO\" Pin=\"3\" interface=\"pa\xc2\x85"
          "n\xc3\xa9l\"/>\n"),
     2,
     {{4, "error",
       "tag \"a\\x1b[2Jb\\u009bc\\x9bd\\x7fe\": interface \"pa\\u0085n\xc3\xa9l\" is neither"}}},
    // ---- Counters
    {"CountersWithTheTools",
     tags("    <Tag Name=\"meter\" Type=\"CNT\" Pin=\"1\" interface=\"gpiochip0\" "
          "DebounceMs=\"5\"/>\n"
          "    <Tag Name=\"meter_ok\"/>\n"),
     2,
     {{4, "warning", "DebounceMs applies only with GpioBackend \"chardev\"; it is ignored"},
      {4, "error",
       "tag \"meter\" is a counter, and the GPIO tools see no edges: it counts nothing and its "
       "status record reads 0.0; counters need GpioBackend \"chardev\""}}},
    {"CountersWithTheCharacterDevice",
     "<Options>\n  <Drv GpioBackend=\"chardev\"/>\n  <settings/>\n  <Tags>\n"
     "    <Tag Name=\"a\" Type=\"CNT\" Pin=\"1\" interface=\"gpiochip0\" Edge=\"up\"/>\n"
     "    <Tag Name=\"a_ok\"/>\n"
     "    <Tag Name=\"b\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\" Edge=\"both\"/>\n"
     "    <Tag Name=\"c\" Type=\"CNT\" Pin=\"3\" interface=\"gpiochip0\" Edge=\"Falling\" "
     "Bias=\"pull-up\" DebounceMs=\"5\"/>\n"
     "  </Tags>\n</Options>\n",
     1,
     {{5, "warning",
       "Edge \"up\" is none of \"rising\", \"falling\" and \"both\"; rising edges are counted"},
      {7, "warning", "Edge applies only to Type \"CNT\"; it is ignored"},
      {7, "warning",
       "tag \"b\" is an input followed by the counter \"c\" (line 8) instead of a status "
       "record: every cycle overwrites the count of that counter with this input's read "
       "status"},
      {8, "warning", "tag \"c\" is a counter and the last tag, so it has no status record"}}},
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
     "    <Tag Name=\"f\" Type=\"DI\" Pin=\"6\" interface=\"nowhere\"/>\n"
     "    <Tag Name=\"f_ok\"/>\n"
     "  </Tags>\n"
     "</Options>\n",
     2,
     {{8, "error",
       "tag \"c\": interface \"Panel\" is neither a configured <interface> nor a chip name "
       "(gpiochipN): writes to this output fail"},
      {9, "error", "tag \"d\": interface \"gpiochip\" is neither"},
      {10, "error", "tag \"e\" has no interface: the driver skips this input"},
      {12, "error",
       "tag \"f\": interface \"nowhere\" is neither a configured <interface> nor a chip name "
       "(gpiochipN): the driver skips this input"}}},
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
       "FileLogging \"true\" is not a number: the driver uses 0, and the log file stays off"},
      {5, "warning", "this <Drv> is not the first <Drv> directly in <Options>"}}},
    {"FileLoggingOtherThanZeroOrOne",
     "<Options>\n  <Drv LogLevel=\"3\" FileLogging=\"2\"/>\n  <settings/>\n  <Tags/>\n"
     "  <Drv FileLogging=\"1.5\"/>\n</Options>\n",
     1,
     {{2, "warning", "FileLogging \"2\" is neither 0 nor 1: the log file stays off"},
      {5, "warning", "this <Drv> is not the first <Drv> directly in <Options>"}}},
    {"GpioSettingsOfNoValue",
     "<Options>\n  <Drv GpioTools=\"v2\" ToolTimeoutMs=\"0\" GpioBackend=\"kernel\"/>\n"
     "  <settings/>\n  <Tags/>\n</Options>\n",
     1,
     {{2, "warning",
       "GpioTools \"v2\" is none of \"auto\", \"1\" and \"2\"; the tools are asked for their "
       "version"},
      {2, "warning",
       "ToolTimeoutMs \"0\" is no positive number of milliseconds; tool runs end after 5000 ms"},
      {2, "warning",
       "GpioBackend \"kernel\" is neither \"tools\" nor \"chardev\"; the tools are used"}}},
    {"ToolSettingsWithTheKernel",
     "<Options>\n  <Drv GpioBackend=\"chardev\" GpioTools=\"9\"/>\n"
     "  <settings/>\n  <Tags/>\n</Options>\n",
     1,
     {{2, "warning", "GpioTools applies only with GpioBackend \"tools\"; it is ignored"}}},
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
      {4, "warning", "interface \"panel\": GPIOChip \"one\" is not a number: the driver uses 0"},
      {7, "warning",
       "this <Tag> is not directly in the first <Tags>, so the driver does not read it"}}},
};

// GoogleTest finds this overload through the namespace of its argument and uses it to show the
// parameter of a failed test. Without it the struct would be shown as raw bytes. It has to stay in
// the same namespace as CheckCase.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

// GoogleTest constructs the fixture anew for each row, so every configuration gets a directory of
// its own and no file from one row can be seen by another.
class Check : public ::testing::TestWithParam<CheckCase> {
protected:
    // The command prints the path it was given in front of each finding, so the expected prefixes
    // are built from the same path that this directory hands out.
    TempDir dir;
};

// Runs the real command as a separate process on the row's file, then walks through findings and
// output lines side by side. The output must hold exactly the listed findings in their order,
// followed by one summary line.
TEST_P(Check, ReportsEachFindingWithItsLineAndExitsByTheWorstOne) {
    const CheckCase& c = GetParam();
    // "-" stands for no file, since an empty string already means a file with no content, as in
    // the row EmptyFile. For "-" the path is only named and nothing is written, which leads to "No
    // such file or directory".
    const std::string path =
        c.xml == "-" ? dir.file("missing.xml") : dir.write("config.xml", c.xml);
    // The output is added to the status check below because a wrong status alone does not tell
    // which finding was missing or too many.
    const Finished finished = runToEnd(hostCommand({"check", path}));
    EXPECT_EQ(finished.status, c.status) << finished.output;

    std::vector<std::string> lines = splitLines(finished.output);
    // One line more than the findings, for the summary. This is an ASSERT and not an EXPECT
    // because the loop indexes lines by finding and back() needs at least one line; with too few
    // lines the test has to stop here.
    ASSERT_EQ(lines.size(), c.findings.size() + 1) << finished.output;
    std::size_t errors = 0;
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
        const Expected& expected = c.findings[i];
        // The comparison gives 0 or 1, which is added to the count. One side has to be a
        // std::string, as comparing two plain character pointers would compare addresses instead
        // of texts.
        errors += std::string(expected.kind) == "error";
        const std::string prefix = path +
                                   (expected.line > 0 ? ":" + std::to_string(expected.line) : "") +
                                   ": " + expected.kind + ": ";
        // rfind() with position 0 tries a match at the start of the line and nowhere else. It
        // returns 0 if the line begins with the prefix and npos if not, without searching the rest
        // of the line.
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << "expected " << prefix << "\n got " << lines[i];
        EXPECT_THAT(lines[i], HasSubstr(expected.text));
    }
    // All findings that are not errors are warnings. For the row RootIsNotOptions, with five
    // findings of which one is an error, this expects "1 error, 4 warnings".
    EXPECT_EQ(lines.back(), path + ": " + plural(errors, "error") + ", " +
                                plural(c.findings.size() - errors, "warning"));
}

// The row's name becomes the last part of the test name, so one configuration can be picked with a
// filter. GoogleTest wants a std::string from this function and refuses names that repeat or
// contain characters such as blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(Configurations, Check, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration in which near cases of several warnings must all pass. Pin 3 is used twice, but
// on chip 0 and, through the interface "panel", on chip 1, so it is no duplicate. A status record
// may come without a Type, as door_ok does, or with Type "STATUS", as knob_ok does.
TEST(CheckClean, SaysOKWithTheCountsAndExitsWithZero) {
    TempDir dir;
    // configXml() takes the attributes of <Drv>, the interface lines and the tag lines, in this
    // order, and supplies the document around them.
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
    // Compares the whole output with its final newline, so any additional line fails the test. The
    // counts add up to the total: 2 DI, 1 DO and 2 status records make 5 tags. One interface is
    // written in the singular.
    EXPECT_EQ(finished.output,
              path + ": OK: 5 tags (2 DI, 1 DO, 0 CNT, 2 status records), 1 interface\n");
}

// Keeps the example usable: a change to the demo file or to the rules of the check that leads to a
// finding fails here. The directory is a macro that expands to a string literal, which the
// compiler joins with "/demo.xml".
TEST(CheckClean, FindsNothingInTheDemoConfiguration) {
    const Finished finished = runToEnd(hostCommand({"check", DIDO_EXAMPLES_DIR "/demo.xml"}));
    EXPECT_EQ(finished.status, 0) << finished.output;
    // The number of tags is tested along with the status, so a tag added to or removed from the
    // demo has to be followed here.
    EXPECT_THAT(finished.output, HasSubstr(": OK: 8 tags"));
}

// Three files: one clean, one with a warning, one with an error.
class CheckSeveral : public ::testing::Test {
protected:
    // Must be declared before the three paths. Members are initialised in the order of their
    // declaration, and the initialisers below already write files into this directory.
    TempDir dir;
    // A single output with a valid pin and a chip name for its interface. An input would also need
    // a status record after it to stay without a warning.
    const std::string clean =
        dir.write("clean.xml", configXml("", "",
                                         "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"1\" "
                                         "interface=\"gpiochip0\"/>\n"));
    const std::string warned =
        dir.write("warned.xml", configXml("", "",
                                          "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"1.5\" "
                                          "interface=\"gpiochip0\"/>\n"));
    // Has no <Tags>, so no tag can be loaded, which is an error on the line of <Options>.
    const std::string failed = dir.write("failed.xml", "<Options>\n  <settings/>\n</Options>\n");
};

// Several files in one run are reported one after the other in the order of the arguments, each
// with its findings and then its own summary. ElementsAre also fixes the number of lines, so no
// total over all the files may follow.
TEST_F(CheckSeveral, GivesEachFileItsSummaryAndExitsWithTheWorstStatus) {
    const Finished all = runToEnd(hostCommand({"check", clean, warned, failed}));
    EXPECT_EQ(all.status, 2);
    EXPECT_THAT(
        splitLines(all.output),
        ElementsAre(clean + ": OK: 1 tag (0 DI, 1 DO, 0 CNT, 0 status records), 0 interfaces",
                    StartsWith(warned + ":6: warning: tag \"lamp\": Pin \"1.5\""),
                    warned + ": 0 errors, 1 warning",
                    StartsWith(failed + ":1: error: <Options> has no <Tags> element"),
                    failed + ": 1 error, 0 warnings"));

    // The file with the warning stands between two clean ones. A status taken from the last file
    // would be 0 here, and 1 comes out only if the worst status so far is kept.
    EXPECT_EQ(runToEnd(hostCommand({"check", clean, warned, clean})).status, 1);
    EXPECT_EQ(runToEnd(hostCommand({"check", clean, clean})).status, 0);
}

// With --strict the warning is raised in all three places: the word in the finding, the counts in
// the summary, and the exit status, which goes from 1 to 2. A file without findings is still
// reported as OK.
TEST_F(CheckSeveral, StrictCountsEveryWarningAsAnError) {
    const Finished strict = runToEnd(hostCommand({"check", "--strict", clean, warned}));
    EXPECT_EQ(strict.status, 2);
    EXPECT_THAT(splitLines(strict.output),
                ElementsAre(StartsWith(clean + ": OK: "),
                            StartsWith(warned + ":6: error: tag \"lamp\": Pin \"1.5\""),
                            warned + ": 1 error, 0 warnings"));
}

// With --quiet both kinds of summary disappear, the OK line of the clean file and the counts of
// the other two. The findings and the exit status stay as they are without the option.
TEST_F(CheckSeveral, QuietPrintsTheProblemsAlone) {
    const Finished quiet = runToEnd(hostCommand({"check", "--quiet", clean, warned, failed}));
    EXPECT_EQ(quiet.status, 2);
    EXPECT_THAT(splitLines(quiet.output), ElementsAre(StartsWith(warned + ":6: warning: "),
                                                      StartsWith(failed + ":1: error: ")));

    // With a clean file nothing is left to print, so the output must be empty to the last newline
    // and the exit status alone carries the result.
    const Finished silent = runToEnd(hostCommand({"check", "--quiet", clean}));
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.output, "");
}

// Compares the printed list with the tables ATTRIBUTES and TAG_TYPES themselves, so a row added to
// either is tested without a change here.
TEST(CheckAttributes, ListsEveryRowAndTheTagTypes) {
    const Finished listed = runToEnd(hostCommand({"check", "--attributes"}));
    EXPECT_EQ(listed.status, 0);
    const std::vector<std::string> lines = splitLines(listed.output);
    // The next statement reads lines[0], so an empty output has to end the test at this point.
    ASSERT_FALSE(lines.empty());
    // The place of the heading in the first line is the column in which each description must
    // start. Reading it from the output leaves the widths of the other columns free to change.
    const std::size_t column = lines[0].find("description");
    // One line per row: its element, its name, and last its description, in the header's
    // column whatever the widths of the row's other texts.
    auto rowLine = [column](const Attribute& row) {
        // Copied into a local string so that its length and its text can be used below. The inner
        // lambda captures by value, as it is called after rowLine has returned and this local
        // string is gone.
        const std::string description = row.description;
        return [=](const std::string& l) {
            // Reading the first two words through a stream skips the padding between the columns,
            // however wide it is.
            std::istringstream words(l);
            std::string element, name;
            words >> element >> name;
            // The size test requires the description to be the last text on the line, with no
            // trailing blanks. It also has to come before compare(), which throws if the column
            // lies beyond the end of the line; a shorter line is rejected before compare() is
            // reached.
            return element == elementName(row.element) && name == row.name &&
                   l.size() == column + description.size() &&
                   l.compare(column, description.size(), description) == 0;
        };
    };
    // Exactly one line must match each row, so a row printed twice fails as well as one left out.
    for (const Attribute& row : ATTRIBUTES) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), rowLine(row)), 1) << row.name << "\n"
                                                                              << listed.output;
    }
    // The loop above ignores the middle columns, so this one line is checked with its exact
    // spacing, its kind and its list of choices.
    EXPECT_THAT(lines, Contains(AllOf(StartsWith("Drv       GpioBackend "),
                                      HasSubstr(" choice       tools|chardev "))));
    for (const TagType& type : TAG_TYPES) {
        // The blank after the name makes it match as a whole word; otherwise a longer name that
        // begins with "DI" could pass for "DI".
        EXPECT_THAT(lines, Contains(StartsWith(std::string(type.name) + " ")));
    }
}

// An option does not count as a file. A call without files ends with status 2, the same as for a
// configuration with errors, so that a script cannot take it for a successful check.
TEST(CheckUsage, WantsAtLeastOneFile) {
    const Finished none = runToEnd(hostCommand({"check", "--strict"}));
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.output, HasSubstr("give at least one CONFIG.xml"));
}

// ---- Against the device: the simulated tools of both generations ----------------------

struct DeviceCase {
    // Becomes part of the test name, followed by the number of the tool generation, so it has to
    // be made of letters and digits.
    const char* name;
    std::string interfaces;  // <interface> elements
    std::string tags;        // <Tag> elements; the first on line 6 + the interface lines
    int status;
    std::vector<Expected> findings;  // lines counted in the file configXml makes
};

// The parameter of these tests is a tuple of a case and a number. GoogleTest prints a tuple
// element by element and uses this overload for the first one.
void PrintTo(const DeviceCase& c, std::ostream* out) {
    *out << c.name;
}

// Two chips as the e2e guests have them: gpiochip0 of 16 lines labelled gpio-sim.0-node0,
// gpiochip1 of 8; line 7 of chip 0 held by a gpioset, line 8 by a consumer without a name.
class CheckDevice : public ::testing::TestWithParam<std::tuple<DeviceCase, int>> {
protected:
    // Sets up the simulated device before the test body starts the command. GetParam() may already
    // be used here, since GoogleTest sets the parameter before it constructs the fixture.
    CheckDevice() {
        // The second part of the parameter, 1 or 2, selects which generation of the tools is
        // imitated. The expected findings are the same for both.
        sim.setDialect(std::get<1>(GetParam()));
        sim.addChip(0, 16, "gpio-sim.0-node0");
        sim.addChip(1, 8, "gpio-sim.0-node1");
        // Left without the name of a consumer. The row BusyLines expects such a line to be
        // reported as held by "kernel".
        sim.setBusy(0, 8);
        sim.setBusy(0, 7);
        // Puts the consumer's name into the file for the busy line, so the check can report
        // "gpioset". An output stream creates no directories, so this has to come after setBusy().
        // The temporary stream is closed at the end of the statement, and with that the text is
        // written before the command starts.
        std::ofstream(sim.dir() + "/gpiochip0/busy/7") << "gpioset\n";
        // The row LineNames uses this name together with the interface "gpiochip9", which the
        // device does not have, and expects no finding: the line name alone decides the chip and
        // the offset.
        sim.setLineName(1, 2, "door-contact");
        // Names the line that is held by gpioset, so that a tag which gives a line name and no pin
        // also meets the test for busy lines.
        sim.setLineName(0, 7, "held-line");
        sim.setLineName(0, 3, "twice");
        sim.setLineName(1, 5, "twice");
    }
    SimGpio sim;
    TempDir dir;
};

// Works like the test without a device, with a shorter comparison: the findings are checked in
// their order, while the last line of a run with findings is counted but its text is not looked
// at.
TEST_P(CheckDevice, ReportsEachTagTheDetectedChipsCannotServeWithItsLine) {
    const DeviceCase& c = std::get<0>(GetParam());
    const std::string path = dir.write("device.xml", configXml("", c.interfaces, c.tags));
    const Finished finished = runToEnd(hostCommand({"check", "--device", path}));
    EXPECT_EQ(finished.status, c.status) << finished.output;

    const std::vector<std::string> lines = splitLines(finished.output);
    // Stops the test if the number of lines is wrong, because the loop and lines.back() below rely
    // on it.
    ASSERT_EQ(lines.size(), c.findings.size() + 1) << finished.output;
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
        const Expected& expected = c.findings[i];
        EXPECT_THAT(lines[i], StartsWith(path + ":" + std::to_string(expected.line) + ": " +
                                         expected.kind + ": "));
        EXPECT_THAT(lines[i], HasSubstr(expected.text));
    }
    // A run without findings must show that the device was really asked: its summary lists the
    // detected chips with their numbers of lines. Without this, a check that ignored --device
    // would pass the row AllServed.
    if (c.findings.empty()) {
        EXPECT_THAT(lines.back(), HasSubstr("; on the device: gpiochip0 (16 lines) gpiochip1 "
                                            "(8 lines)"));
    }
}

// The pins sit on the limits: AllServed uses 15 and 7, the last lines of the chips with 16 and 8
// lines, and ShortChip uses 8 and 16, the first ones beyond them. Some tags are there because they
// must not be reported. In BusyLines, "fan" has pin 7 like "door", but on gpiochip1, where that
// line is free. In AllServed, "panel" reaches gpiochip1 through the chip's label and not through a
// number.
const DeviceCase DEVICE_CASES[] = {
    {"AllServed",
     "    <interface Name=\"panel\" Label=\"gpio-sim.0-node1\"/>\n",
     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"15\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n"
     "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"7\" interface=\"panel\"/>\n",
     0,
     {}},
    {"MissingChip",
     "    <interface Name=\"board\" GPIOChip=\"4\"/>\n",
     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip2\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n"
     "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"1\" interface=\"board\"/>\n",
     2,
     {{7, "error",
       "tag \"door\": on the device there is no chip \"gpiochip2\" (chips: gpiochip0, "
       "gpiochip1): the driver skips this input"},
      {9, "error",
       "tag \"lamp\": interface \"board\" maps to chip 4, which is not on the device (chips: "
       "gpiochip0, gpiochip1): writes to this output fail"}}},
    {"ShortChip",
     "",
     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"8\" interface=\"gpiochip1\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n"
     "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"16\" interface=\"gpiochip0\"/>\n",
     2,
     {{6, "error",
       "tag \"door\": pin 8 is beyond the 8 lines of gpiochip1 (0 to 7): every read of its "
       "block fails, so its status record reads 0.0"},
      {8, "error",
       "tag \"lamp\": pin 16 is beyond the 16 lines of gpiochip0 (0 to 15): writes to it "
       "fail"}}},
    {"BusyLines",
     "",
     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"7\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n"
     "    <Tag Name=\"lamp\" Type=\"DO\" Pin=\"8\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"fan\" Type=\"DO\" Pin=\"7\" interface=\"gpiochip1\"/>\n",
     2,
     {{6, "error",
       "tag \"door\": line 7 of gpiochip0 is held by \"gpioset\": every read of its block "
       "fails"},
      {8, "error", "tag \"lamp\": line 8 of gpiochip0 is held by \"kernel\": writes to it fail"}}},
    {"LabelNoChipCarries",
     "    <interface Name=\"panel\" Label=\"expander\"/>\n",
     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"1\" interface=\"panel\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n",
     2,
     {{7, "error",
       "tag \"door\": on the device no chip carries the label \"expander\" of interface "
       "\"panel\" (chips: gpiochip0, gpiochip1): the driver skips this input"}}},
    {"LineNames",
     "",
     "    <Tag Name=\"door\" Type=\"DI\" Line=\"door-contact\" interface=\"gpiochip9\"/>\n"
     "    <Tag Name=\"door_ok\"/>\n"
     "    <Tag Name=\"gone\" Type=\"DI\" Line=\"nowhere\" interface=\"gpiochip0\"/>\n"
     "    <Tag Name=\"gone_ok\"/>\n"
     "    <Tag Name=\"both\" Type=\"DI\" Line=\"twice\"/>\n"
     "    <Tag Name=\"both_ok\"/>\n"
     "    <Tag Name=\"lamp\" Type=\"DO\" Line=\"held-line\"/>\n",
     2,
     {{8, "error",
       "tag \"gone\": on the device no chip has a line named \"nowhere\" (chips: gpiochip0, "
       "gpiochip1): the driver skips this input"},
      {10, "warning",
       "tag \"both\": the line name \"twice\" is on gpiochip0 line 3 and on gpiochip1 line 5; "
       "the driver uses the first"},
      {12, "error",
       "tag \"lamp\": line 7 of gpiochip0 is held by \"gpioset\": writes to it "
       "fail"}}},
};

// Combine() runs each of the six rows with both tool generations, which makes twelve tests.
INSTANTIATE_TEST_SUITE_P(Cases, CheckDevice,
                         ::testing::Combine(::testing::ValuesIn(DEVICE_CASES),
                                            ::testing::Values(1, 2)),
                         [](const auto& info) {
                             // The number has to be part of the name, as each row occurs twice and
                             // test names must be unique. An example is "BusyLinesWithTools2".
                             return std::string(std::get<0>(info.param).name) + "WithTools" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The configuration has no tags and nothing wrong in it, so the error comes from the device alone.
// It carries no line number, since it belongs to no place in the file, and a failed detection
// gives status 2 instead of passing as a device without chips.
TEST(CheckDeviceless, SaysWhenDetectionFails) {
    SimGpio sim;
    sim.setDetectFault("error");
    TempDir dir;
    const std::string path = dir.write("device.xml", configXml("", "", ""));
    const Finished finished = runToEnd(hostCommand({"check", "--device", path}));
    EXPECT_EQ(finished.status, 2);
    EXPECT_THAT(finished.output, HasSubstr(path + ": error: on the device: gpiodetect did not "
                                                  "succeed"));
}

// A text for the attribute LogLevel and whether it selects a level. A text that selects one must
// give a run without findings.
struct LevelText {
    const char* name;
    const char* text;
    bool selectsALevel;
};

// The quotes make the empty text and the leading blank of " 2" visible in the message of a failed
// test.
void PrintTo(const LevelText& level, std::ostream* out) {
    *out << '"' << level.text << '"';
}

// Has no members; the test makes its own directory, so the texts do not influence each other.
class CheckLogLevel : public ::testing::TestWithParam<LevelText> {};

TEST_P(CheckLogLevel, WarnsOnlyAboutTextsThatSelectNoLevel) {
    TempDir dir;
    const std::string path = dir.write(
        "level.xml", configXml(std::string("LogLevel=\"") + GetParam().text + "\"", "", ""));
    const Finished finished = runToEnd(hostCommand({"check", path}));
    if (GetParam().selectsALevel) {
        EXPECT_EQ(finished.status, 0) << finished.output;
    } else {
        // An unknown level is a warning, so the status is 1. The text is expected between quotes
        // exactly as it was written, also when it is empty: LogLevel "" selects no level.
        EXPECT_EQ(finished.status, 1) << finished.output;
        EXPECT_THAT(finished.output, HasSubstr(path + ":3: warning: LogLevel \"" + GetParam().text +
                                               "\" selects no level"));
    }
}

// The accepted texts are "1" to "4", and "0" and "5" lie just outside. "02" and " 2" would both be
// 2 if they were read as numbers; that they are refused shows that the text itself is compared.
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
    // Each of the three scripts touches the same file, so one look at the end covers them all.
    for (const char* tool : {"gpiodetect", "gpioget", "gpioset"}) {
        const std::string path = dir.write(tool, "#!/bin/sh\ntouch " + mark + "\n");
        // A newly written file is not executable, and a search through PATH passes over such
        // files. Without this step the mark would be absent even if the command did try to run a
        // tool.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const std::string config = dir.write(
        "tools.xml",
        configXml("", "",
                  "    <Tag Name=\"door\" Type=\"DI\" Pin=\"3\" interface=\"gpiochip0\"/>\n"
                  "    <Tag Name=\"door_ok\"/>\n"));
    const std::string path = dir.path() + ":" + getenv("PATH");
    std::vector<std::string> command = hostCommand({"check", config});
    // Starts the command through env, which changes PATH for that one process and leaves the
    // environment of the test program as it is. The result is: env, the assignment, then the
    // original command with its arguments.
    command.insert(command.begin(), {"env", "PATH=" + path});
    // Status 0 shows that the check ran to its end. If the command had not started at all, the
    // mark would be absent too, and the next line would prove nothing.
    EXPECT_EQ(runToEnd(command).status, 0);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
