// SPDX-License-Identifier: MIT
// dido-host run as a person and as a script meet it: on a terminal, the table redrawn in
// place; on pipes, lines appended; both driven by commands on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <tuple>

#include "host/host_process.h"
#include "support/host.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;

namespace {

// Tests count this line instead of just finding it: one run that ends prints it once, and a run
// with a restart, a reload and a quit prints it three times.
const char* const STOPPED = "[DI DO Driver] DI DO Driver stopped Final. Now you will start again";
const char* const USAGE =
    "usage: write INDEX VALUE | read INDEX | status | show all|DI|DO | restart | reload";

// Gives one whole line, so that calls can be joined in the order the tags are to load. The strings
// go into the attributes as they stand, which lets a test put raw control bytes into a name.
// Status records are untyped tags, which callers add by hand after an input.
std::string tag(const std::string& name, const std::string& type, int pin,
                const std::string& interface) {
    return "    <Tag Name=\"" + name + "\" Type=\"" + type + "\" Pin=\"" + std::to_string(pin) +
           "\" interface=\"" + interface + "\"/>\n";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Moves on by one character, so overlapping matches count as well: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// An input on chip 0 with its status record and an output on chip 1, named "panel".
class Host : public ::testing::Test {
protected:
    Host() {
        sim.addChip(0, 32);
        sim.addChip(1, 16);
        sim.setLevel(0, 3, 1);
        sim.setLevel(0, 15, 1);  // a block whose lines all read 0 counts as a failed read
        config =
            dir.write("io.xml", configXml("", "      <interface Name=\"panel\" GPIOChip=\"1\"/>\n",
                                          tag("door", "DI", 3, "gpiochip0") +
                                              "    <Tag Name=\"door_ok\"/>\n" +
                                              tag("lamp", "DO", 7, "panel")));
    }

    // Fixture members outlive the locals of a test body, so the child process has been ended
    // before the simulated chips and the folder go.
    TempDir dir;
    SimGpio sim;
    std::string config;
};

class HostOnATerminal : public Host {
protected:
    // Polls, because a redraw follows a change with some delay. The whole row has to match, with
    // its column padding reduced to single blanks by tableRow.
    bool rowShows(const TmuxTerminal& terminal, int index, const std::string& row) {
        return waitFor([&] { return tableRow(terminal.screen(), index) == row; }, HOST_DEADLINE);
    }
};

TEST_F(HostOnATerminal, RedrawsTheTableAsOutputsAreWrittenAndInputsChange) {
    TmuxTerminal terminal(hostCommand({"run", config}));
    // Index, name, type, interface, pin and value: pin 3 shows 0 since its line is at 1. If this
    // row never comes, the later checks have nothing to work on, hence the assert.
    ASSERT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 0")) << terminal.screen();
    EXPECT_TRUE(rowShows(terminal, 1, "1 door_ok status of #0 1 ok")) << terminal.screen();
    EXPECT_TRUE(rowShows(terminal, 2, "2 lamp DO panel 7 0")) << terminal.screen();

    terminal.type("write 2 1");
    terminal.press("Enter");
    EXPECT_TRUE(rowShows(terminal, 2, "2 lamp DO panel 7 1")) << terminal.screen();
    // The row shows the host's view of the output; this shows that the write reached the simulated
    // chip.
    EXPECT_EQ(sim.level(1, 7), 1);
    EXPECT_TRUE(
        waitFor([&] { return terminal.screen().find("write 2 1: done") != std::string::npos; },
                HOST_DEADLINE))
        << terminal.screen();

    // Line at 0 shows as 1, and back at 1 as 0, so both directions of a change are seen.
    sim.setLevel(0, 3, 0);
    EXPECT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 1")) << terminal.screen();
    sim.setLevel(0, 3, 1);
    EXPECT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 0")) << terminal.screen();

    const std::string screen = terminal.screen();
    // screen() includes the scrollback, so tables appended one below the other would give more
    // than one header here.
    EXPECT_EQ(occurrences(screen, "#  name"), 1u) << "one table, redrawn in place:\n" << screen;
}

// Names and interfaces are shown as the log shows them: control characters (C0, DEL, C1 as a
// UTF-8 character or a lone byte) escaped, so that none drives the terminal, and the columns
// are as wide as the escaped text.
TEST_F(HostOnATerminal, ShowsControlCharactersInNamesEscapedInColumnsThatFitThem) {
    // Replaces the fixture's file before the host starts. Two names are split into adjacent
    // literals because a hex escape takes in the hex digits that follow: "\x9bd" would be read as
    // a single escape. The bytes c2 9b form the character U+009B, whereas the 9b between e and f
    // stands alone and is not valid UTF-8.
    config = dir.write(
        "io.xml",
        configXml("", "      <interface Name=\"pa\xc2\x85nel\" GPIOChip=\"1\"/>\n",
                  tag("a\x1b[2Jb", "DI", 3, "gpiochip0") + "    <Tag Name=\"door_ok\"/>\n" +
                      tag("c\xc2\x9b"
                          "d\x7f",
                          "DO", 7, "pa\xc2\x85nel") +
                      tag("e\x9b"
                          "f",
                          "DO", 8, "gpiochip1")));
    TmuxTerminal terminal(hostCommand({"run", config}));
    ASSERT_TRUE(rowShows(terminal, 0, "0 a\\x1b[2Jb DI gpiochip0 3 0")) << terminal.screen();
    EXPECT_TRUE(rowShows(terminal, 2, "2 c\\u009bd\\x7f DO pa\\u0085nel 7 0")) << terminal.screen();
    EXPECT_TRUE(rowShows(terminal, 3, "3 e\\x9bf DO gpiochip1 8 0")) << terminal.screen();
    // The driver's own listing of the interfaces, printed raw, is escaped in the output pane.
    EXPECT_TRUE(waitFor(
        [&] {
            return terminal.screen().find("Interface: pa\\u0085nel, GPIOChip: 1") !=
                   std::string::npos;
        },
        HOST_DEADLINE))
        << terminal.screen();
}

struct TerminalSize {
    const char* name;
    int columns, lines;
};

const TerminalSize TERMINAL_SIZES[] = {{"80x24", 80, 24}, {"200x60", 200, 60}};

// One way to end the host from the keyboard. Status 130 is 128 + SIGINT (2), the value a shell
// also reports for a command that the signal killed.
struct Ending {
    const char* name;
    const char* keys;  // typed first, unless empty
    const char* press;
    int status;
};

// Combine pairs two sizes with three endings, which gives six tests.
class HostOnATerminalEnds : public HostOnATerminal,
                            public ::testing::WithParamInterface<std::tuple<TerminalSize, Ending>> {
};

TEST_P(HostOnATerminalEnds, WithTheStoppedLineAndItsStatus) {
    const auto& [size, ending] = GetParam();
    TmuxTerminal terminal(hostCommand({"run", config}), size.columns, size.lines);
    ASSERT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 0")) << terminal.screen();
    // Ctrl-C and Ctrl-D are pressed on an empty command line; "quit" has to be typed before its
    // Enter.
    if (*ending.keys) terminal.type(ending.keys);
    terminal.press(ending.press);

    // When the deadline passes, waitForExit gives an empty optional, which equals no status, so a
    // host that hangs fails here.
    EXPECT_EQ(terminal.waitForExit(), ending.status) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_EQ(occurrences(screen, STOPPED), 1u) << screen;
    EXPECT_THAT(screen, HasSubstr("driver Stopped (stopped)"));
}

INSTANTIATE_TEST_SUITE_P(Keys, HostOnATerminalEnds,
                         ::testing::Combine(::testing::ValuesIn(TERMINAL_SIZES),
                                            ::testing::Values(Ending{"Quit", "quit", "Enter", 0},
                                                              Ending{"CtrlC", "", "C-c", 130},
                                                              Ending{"CtrlD", "", "C-d", 0})),
                         [](const auto& info) {
                             // Gives names such as CtrlC_80x24. The ending comes first although it
                             // is second in the tuple, and the parts are joined by an underscore
                             // because test names take letters, digits and underscores.
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    std::get<0>(info.param).name;
                         });

// Columns that `text` takes on a terminal: one per UTF-8 character.
std::size_t columnsOf(const std::string& text) {
    std::size_t columns = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: the two bytes c3 a9
    // take one column.
    for (char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

// Wrapping can move blanks to the end of a row, where visibleLines trims them, so wrapped text is
// compared with its source after both have lost their blanks.
std::string withoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != ' ') out += c;
    }
    return out;
}

// The first line at or after `from` that starts with `prefix`, or lines.size().
std::size_t lineStarting(const std::vector<std::string>& lines, const std::string& prefix,
                         std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        // rfind with position 0 can match at the start alone, so this tests for a prefix without
        // searching the rest of the line.
        if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return lines.size();
}

const char* const LEGEND =
    "an input reading 1.0 is a line at 0; the record after an input is its status";

class HostOnATerminalOfSize : public HostOnATerminal,
                              public ::testing::WithParamInterface<TerminalSize> {};

// The screen from the top: the status line, the legend, the table's header and rows, the
// line under the table, the driver's output, the replies, the command line.
TEST_P(HostOnATerminalOfSize, GivesTheDriverOutputEveryFreeLineAndWrapsLongLines) {
    // Debug level: a line for each input in every cycle, longer than 200 columns with these
    // names, so the output fills its pane and wraps at either size.
    const std::string name(49, 'n');
    const std::string interface(43, 'i');
    // The file name has 154 characters, more than 80 columns can hold, so the status line has to
    // shorten it there and the reply that names it has to wrap.
    config = dir.write(std::string(150, 'c') + ".xml",
                       configXml("LogLevel=\"2\"",
                                 "      <interface Name=\"" + interface + "\" GPIOChip=\"0\"/>\n",
                                 tag(name, "DI", 3, interface) + "    <Tag Name=\"door_ok\"/>\n" +
                                     tag("lamp", "DO", 7, "gpiochip1")));
    const TerminalSize size = GetParam();
    TmuxTerminal terminal(hostCommand({"run", config}), size.columns, size.lines);
    // 143 characters, too long for one row of 80 columns, so it can be found only once the rows
    // are joined again.
    const std::string cycleLine =
        "[TAG]:->" + name + ",Interface:" + interface + ",Chip:->0,Pin:->3,Value:0.000000";

    // Kept outside the lambda so that the checks below work on the same capture that satisfied the
    // wait, or on the last one if none did.
    std::vector<std::string> lines;
    std::size_t output = 0, replies = 0;
    // Once the output has filled its pane: no blank line between the table and the replies,
    // and a cycle's line whole in it.
    const bool filled = waitFor(
        [&] {
            lines = terminal.visibleLines();
            // If the line is not there yet, output becomes lines.size() + 1. The search from there
            // finds nothing and gives lines.size(), so the next check returns before any line is
            // indexed.
            output = lineStarting(lines, "-- driver output") + 1;
            replies = lineStarting(lines, "dido-host: driver started", output);
            if (replies >= lines.size()) return false;
            for (std::size_t i = output; i < replies; ++i) {
                // A blank row means that the driver has not yet printed enough to fill the pane,
                // so its height cannot be judged.
                if (lines[i].empty()) return false;
            }
            std::string joined;
            for (std::size_t i = output; i < replies; ++i) joined += lines[i];
            return withoutBlanks(joined).find(cycleLine) != std::string::npos;
        },
        HOST_DEADLINE);
    std::string picture;
    for (const std::string& line : lines) picture += line + "\n";
    ASSERT_TRUE(filled) << picture;

    // The path may lose its front, so just its end is asked for. The last part is a clock of eight
    // digits and colons.
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex(
                    "dido-host  .*c\\.xml  driver Running \\(running\\)  3 tags  [0-9:]{8}"));
    EXPECT_EQ(lines[1], LEGEND);
    EXPECT_THAT(lines[2], HasSubstr("#  name"));
    // Row 0 is the status line, 1 the legend, 2 the header, 3 to 5 the tags and 6 the line under
    // the table, so the output starts at row 7.
    EXPECT_EQ(output, 7u) << "three rows under the header:\n" << picture;
    EXPECT_EQ(lines.back(), ">") << picture;
    // The last row is the command line and is no reply. With 24 rows and replies from row 19, that
    // leaves 24 - 1 - 19 = 4.
    const std::size_t replyLines = lines.size() - 1 - replies;
    EXPECT_GE(replyLines, 2u);
    // Eight rows are fixed: the seven above the output and the command line. With 24 rows and 4 of
    // replies the pane has 24 - 8 - 4 = 12, rows 7 to 18.
    EXPECT_EQ(replies - output, lines.size() - 8 - replyLines)
        << "every line the rest leaves for the output:\n"
        << picture;
    for (const std::string& line : lines) {
        // Strictly less, so the rightmost column stays free on each row.
        EXPECT_LT(columnsOf(line), static_cast<std::size_t>(size.columns)) << line;
    }
    // The reply is wrapped too, whole up to four rows, so the plug-in's path is whole in it
    // unless the paths of a deep build or temporary folder take it past them.
    std::string reply;
    // Stops before the last row, which holds the command line.
    for (std::size_t i = replies; i + 1 < lines.size(); ++i) reply += lines[i];
    reply = withoutBlanks(reply);
    const std::string started = withoutBlanks("dido-host: driver started with " + config +
                                              " (plug-in " + DIDO_PLUGIN_PATH + ")");
    // A reply shorter than the full text must have been cut: what is there has to be its exact
    // beginning and has to use all four rows. Otherwise the full text must come first, and more
    // may follow it.
    if (reply.size() < started.size()) {
        EXPECT_EQ(started.substr(0, reply.size()), reply) << picture;
        EXPECT_EQ(replyLines, 4u) << "cut before its fourth row:\n" << picture;
    } else {
        EXPECT_EQ(reply.substr(0, started.size()), started) << picture;
    }
}

// 150 tags: 50 inputs, each with its status record, then 50 outputs; more than either
// terminal shows.
TEST_P(HostOnATerminalOfSize, ScrollsTheTableAndFiltersItByType) {
    // Has 64 lines, enough for pins 0 to 49, which the inputs and outputs both use.
    sim.addChip(2, 64);
    std::string tags;
    // Input i loads as tag 2i with its record at 2i + 1, so these take indices 0 to 99, and the
    // outputs below take 100 to 149.
    for (int i = 0; i < 50; ++i) {
        tags += tag("in" + std::to_string(i), "DI", i, "gpiochip2") + "    <Tag Name=\"in" +
                std::to_string(i) + "_ok\"/>\n";
    }
    for (int i = 0; i < 50; ++i) tags += tag("out" + std::to_string(i), "DO", i, "gpiochip2");
    config = dir.write("many.xml", configXml("", "", tags));
    const TerminalSize size = GetParam();
    TmuxTerminal terminal(hostCommand({"run", config}), size.columns, size.lines);

    std::string picture;
    // The table's first and last row and the line under it, once that line starts with
    // `position`, the status line holds `status` and the screen holds `reply`. A frame
    // larger than one read of the terminal's pty can be caught half drawn, so the picture
    // counts only once two captures in a row agree.
    auto table = [&](const std::string& status, const std::string& position,
                     const std::string& reply = "") {
        struct Shown {
            std::string first, last, position;
        } shown;
        const bool seen = waitFor(
            [&] {
                const std::vector<std::string> lines = terminal.visibleLines();
                // The picture lives outside the lambda and so carries over between polls and
                // between calls. A capture left from before a key press can agree with the next
                // one, but the status and position checks still have to pass.
                const std::string previous = picture;
                picture.clear();
                for (const std::string& line : lines) picture += line + "\n";
                const std::size_t under = lineStarting(lines, "-- ");
                if (picture != previous || under >= lines.size() || under < 4 ||
                    lines[0].find(status) == std::string::npos ||
                    lines[under].rfind(position, 0) != 0 ||
                    picture.find(reply) == std::string::npos) {
                    return false;
                }
                // Stays empty if the wait fails, and indexOf then throws on the empty rows.
                shown = {lines[3], lines[under - 1], lines[under]};
                return true;
            },
            HOST_DEADLINE);
        EXPECT_TRUE(seen) << status << " / " << position << "\n" << picture;
        return shown;
    };
    // std::stoi reads the leading number of a row and ignores the rest: a row that begins "12
    // in6" gives 12.
    auto indexOf = [](const std::string& row) { return std::stoi(row); };

    // The two blanks after "tags" matter: a filtered table reads "150 tags, DI shown  " and would
    // match a shorter text.
    auto shown = table("150 tags  ", "-- rows 1-");
    EXPECT_EQ(indexOf(shown.first), 0);
    // Indices count from 0 and positions from 1. When the first page ends at index 9 it holds 10
    // rows and its line says "rows 1-10".
    const int page = indexOf(shown.last) + 1;
    EXPECT_EQ(shown.position, "-- rows 1-" + std::to_string(page) +
                                  " of 150 -- arrows, PgUp/PgDn scroll; Tab: all/DI/DO -- output");
    // At least 8 rows on a terminal of 24 lines and 20 on one of 60.
    EXPECT_GE(page, size.lines / 3) << "the table takes the rows the output can spare";

    // The order matters, as each key starts from where the one before it left the table. With a
    // page of 10 the first rows are 10, 11, 10, 0, 140 and 0.
    const struct {
        const char* key;
        int first;  // the first row shown after it
    } keys[] = {{"NPage", page}, {"Down", page + 1},  {"Up", page},
                {"PPage", 0},    {"End", 150 - page}, {"Home", 0}};
    for (const auto& [key, first] : keys) {
        terminal.press(key);
        // Waits for the new position first, so that the indices are not read from the picture
        // before the key press.
        shown = table("150 tags  ", "-- rows " + std::to_string(first + 1) + "-");
        EXPECT_EQ(indexOf(shown.first), first) << key << "\n" << picture;
        EXPECT_EQ(indexOf(shown.last), first + page - 1) << key << "\n" << picture;
    }

    terminal.press("Tab");  // inputs and their status records
    shown = table("150 tags, DI shown  ", "-- rows 1-");
    EXPECT_THAT(shown.position, HasSubstr(" of 100 -- "));
    terminal.press("End");
    // The filter leaves 100 rows, so the last page starts at position 100 - page + 1. With a page
    // of 10 that is 91, and its last row is index 99, the status record of input 98.
    shown = table("150 tags, DI shown  ", "-- rows " + std::to_string(101 - page) + "-");
    EXPECT_EQ(indexOf(shown.last), 99);
    EXPECT_THAT(shown.last, HasSubstr("status  of #98"));

    terminal.press("Tab");  // outputs
    // The new filter starts at the top again although the table was at its end. Filtered rows keep
    // their tag indices, so the first output is 100 and not 0.
    shown = table("150 tags, DO shown  ", "-- rows 1-");
    EXPECT_THAT(shown.position, HasSubstr(" of 50 -- "));
    EXPECT_EQ(indexOf(shown.first), 100);
    EXPECT_THAT(shown.first, HasSubstr("out0"));

    terminal.type("show all");
    terminal.press("Enter");
    // Also waits for the reply, so the command is known to have been answered and not just the
    // table redrawn.
    shown = table("150 tags  ", "-- rows 1-", "show: all tags");
    EXPECT_EQ(indexOf(shown.first), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostOnATerminalOfSize, ::testing::ValuesIn(TERMINAL_SIZES),
                         [](const auto& info) { return std::string(info.param.name); });

using HostOnPipes = Host;

// The tools count nothing, but a counter takes the count written, shown in all its digits.
TEST_F(HostOnPipes, WritesACountAndShowsItWhole) {
    const std::string counter = dir.write(
        "counter.xml",
        configXml("", "", tag("meter", "CNT", 2, "gpiochip0") + "    <Tag Name=\"meter_ok\"/>\n"));
    ChildOnPipes host(hostCommand({"run", "--plugin", DIDO_PLUGIN_PATH, counter}));
    ASSERT_TRUE(host.waitForOutput("tag 0 \"meter\" CNT gpiochip0:2 = 0\n")) << host.output();
    // The commands build on each other: the read expects the count just written. Seven digits are
    // used because a stream's default six would show 1.23457e+06. The last value is refused for
    // its fraction.
    for (const auto& [command, reply] :
         {std::pair{"write 0 1234567", "write 0 1234567: done"},
          std::pair{"read 0", "read 0: tag 0 \"meter\" CNT gpiochip0:2 = 1234567"},
          std::pair{"write 0 2.5",
                    "write 0 2.5: refused: a count is a whole number from 0 to 2^53"}}) {
        host.send(command);
        // The newline makes the match cover the end of the line, so a value with further digits
        // would not pass.
        EXPECT_TRUE(host.waitForOutput(std::string(reply) + "\n")) << command << "\n"
                                                                   << host.output();
    }
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostOnPipes, AppendsEachChangeAndAnswersEveryCommand) {
    ChildOnPipes host(hostCommand({"run", "--plugin", DIDO_PLUGIN_PATH, config}));
    ASSERT_TRUE(host.waitForOutput("tag 0 \"door\" DI gpiochip0:3 = 0\n")) << host.output();
    ASSERT_TRUE(host.waitForOutput("tag 1 \"door_ok\" status of 0 = 1 (ok)\n"));
    ASSERT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 0\n"));

    host.send("write 2 1");
    EXPECT_TRUE(host.waitForOutput("write 2 1: done\n"));
    EXPECT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 1\n"));
    // The reply and the changed tag line are the host's account; this is the line itself.
    EXPECT_EQ(sim.level(1, 7), 1);

    sim.setLevel(0, 3, 0);
    EXPECT_TRUE(host.waitForOutput("tag 0 \"door\" DI gpiochip0:3 = 1\n")) << host.output();

    // Sent one by one in this order, on the state reached above: door reads 1 because its line is
    // now at 0, and lamp is 1. Three tags are loaded, so index 3 is the first that does not exist,
    // and -1 is answered as a number out of range where "door" is no number.
    const struct {
        const char* command;
        std::string reply;
    } commands[] = {
        {"read 0", "read 0: tag 0 \"door\" DI gpiochip0:3 = 1"},
        {"read 1", "read 1: tag 1 \"door_ok\" status of 0 = 1 (ok)"},
        {"write 0 1", "write 0 1: refused: tag 0 is DI; only DO and CNT tags are written"},
        {"write 1 1", "write 1 1: refused: tag 1 is untyped; only DO and CNT tags are written"},
        {"write 3 1", "write 3 1: no tag 3 (tags 0..2 are loaded)"},
        {"read -1", "read -1: no tag -1 (tags 0..2 are loaded)"},
        {"read door", "read door: \"door\" is not a tag index"},
        {"write 2 on", "write 2 on: \"on\" is not a number"},
        {"write 2", USAGE},
        {"show", USAGE},
        {"show AI", USAGE},
        {"show di", "show: DI and CNT tags and their status records"},
        {"show all", "show: all tags"},
        {"status", "status: Running, 3 tags, run state running, configuration " + config +
                       ", plug-in " + DIDO_PLUGIN_PATH},
        {"help",
         "commands: write INDEX VALUE, read INDEX, status, show all|DI|DO, restart, reload, "
         "quit (show DI: the DI and CNT tags and their status records); on a terminal the arrows, "
         "PgUp/PgDn and Home/End scroll the table and Tab shows "
         "all, DI or DO tags"},
        {"switch 2", "unknown command \"switch\": try help"},
    };
    for (const auto& [command, reply] : commands) {
        host.send(command);
        EXPECT_TRUE(host.waitForOutput(reply + "\n")) << command << "\n" << host.output();
    }
    EXPECT_EQ(sim.level(1, 7), 1) << "refused writes set no line";
    // A filter shows its rows at once, also those whose values have not changed.
    host.send("show DO");
    // Reply and row are searched for as one text, so the row has to follow directly after the
    // reply.
    EXPECT_TRUE(host.waitForOutput("show: DO tags\ntag 2 \"lamp\" DO panel:7 = 1\n"))
        << host.output();

    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    // wait() has let the reader reach the end of the output, so the count covers what was printed
    // while stopping.
    EXPECT_EQ(occurrences(host.output(), STOPPED), 1u) << host.output();
}

TEST_F(HostOnPipes, RestartAndReloadStartTheSameConfigurationAgainAfterTheLoadedTags) {
    // The last tag is an input, so the first tag of the next load must not count as its
    // status record.
    config = dir.write(
        "ends-with-input.xml",
        configXml("", "", tag("lamp", "DO", 7, "gpiochip1") + tag("door", "DI", 3, "gpiochip0")));
    ChildOnPipes host(hostCommand({"run", config}));
    ASSERT_TRUE(host.waitForOutput("tag 1 \"door\" DI gpiochip0:3 = 0\n")) << host.output();

    host.send("restart");
    // Indices continue across loads: the two tags of the first load had 0 and 1, so this load gets
    // 2 and 3 and the reload below 4 and 5.
    EXPECT_TRUE(host.waitForOutput("restart: stopped and started again with " + config +
                                   "; its tags load from index 2\n"));
    EXPECT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO gpiochip1:7 = 0\n")) << host.output();
    EXPECT_TRUE(host.waitForOutput("tag 3 \"door\" DI gpiochip0:3 = 0\n")) << host.output();

    sim.setLevel(0, 3, 0);  // the reloaded door then shows its first cycle as a change
    host.send("reload");
    EXPECT_TRUE(host.waitForOutput("reload: reset and started again with " + config +
                                   "; its tags load from index 4\n"));
    EXPECT_TRUE(host.waitForOutput("tag 4 \"lamp\" DO gpiochip1:7 = 0\n")) << host.output();
    // Outputs are writable once chip detection has run: after the first cycle.
    EXPECT_TRUE(host.waitForOutput("tag 5 \"door\" DI gpiochip0:3 = 1\n")) << host.output();
    host.send("write 4 1");
    EXPECT_TRUE(host.waitForOutput("write 4 1: done\n"));
    EXPECT_EQ(sim.level(1, 7), 1);

    host.send("quit");
    EXPECT_EQ(host.wait(), 0);
    const std::string output = host.output();
    // One stop each for the restart, the reload and the quit.
    EXPECT_EQ(occurrences(output, STOPPED), 3u) << output;
    EXPECT_EQ(occurrences(output, "[DI DO Driver] DI DO Driver hot reload\n"), 1u) << output;
    EXPECT_EQ(occurrences(output, "[DI DO Driver] DI DO Driver globals reset\n"), 1u);
    // Tag 1 is the input that ended the first load. The text would appear if tag 2, the first of
    // the next load, were taken as its record.
    EXPECT_THAT(output, ::testing::Not(HasSubstr("status of 1")));
}

struct PipeEnding {
    const char* name;
    const char* command;  // sent, unless empty
    bool closeInput;
    int signal;  // sent, unless 0
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the name instead of the bytes of the struct.
void PrintTo(const PipeEnding& ending, std::ostream* out) {
    *out << ending.name;
}

class HostOnPipesEnds : public Host, public ::testing::WithParamInterface<PipeEnding> {};

TEST_P(HostOnPipesEnds, WithTheStoppedLineAndItsStatus) {
    ChildOnPipes host(hostCommand({"run", config}));
    // Waits for the last tag's line, so that the ending meets a host that is up and not one still
    // loading.
    ASSERT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 0\n")) << host.output();
    if (*GetParam().command) host.send(GetParam().command);
    if (GetParam().closeInput) host.closeInput();
    if (GetParam().signal) host.signal(GetParam().signal);

    EXPECT_EQ(host.wait(), GetParam().status) << host.output();
    // The order is checked too: the stopped line must be the last of the lifecycle lines, and no
    // second one may be printed.
    const std::vector<std::string> lines = lifecycleLines(host.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), STOPPED);
    EXPECT_EQ(occurrences(host.output(), STOPPED), 1u);
}

// SIGTERM and SIGHUP expect 0, so the host has to catch them and exit by itself: dying from them
// would give 128 + 15 = 143 and 128 + 1 = 129. The interrupt keeps the usual 130.
INSTANTIATE_TEST_SUITE_P(Ways, HostOnPipesEnds,
                         ::testing::Values(PipeEnding{"Quit", "quit", false, 0, 0},
                                           PipeEnding{"EndOfInput", "", true, 0, 0},
                                           PipeEnding{"Interrupt", "", false, SIGINT, 130},
                                           PipeEnding{"Terminate", "", false, SIGTERM, 0},
                                           PipeEnding{"HangUp", "", false, SIGHUP, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostOnPipes, AppendsOnlyTheTagsThatShowNames) {
    ChildOnPipes host(hostCommand({"run", config}));
    ASSERT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 0\n")) << host.output();
    host.send("show DO");
    ASSERT_TRUE(host.waitForOutput("show: DO tags\n"));

    sim.setLevel(0, 3, 0);
    // The leading newline marks a line of its own. Without it the text would also be found inside
    // the answer "read 0: tag 0 ...", which the loop below produces.
    const std::string doorOpen = "\ntag 0 \"door\" DI gpiochip0:3 = 1\n";
    // Once a read answers with the new value, the refresh after the next command would
    // have appended the change.
    std::size_t reads = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            host.send("read 0");
            ++reads;
            // Waits until there are as many answers as reads sent, so the answer examined next
            // belongs to this read and not to an earlier one.
            waitFor([&] { return occurrences(host.output(), "read 0: ") == reads; }, HOST_DEADLINE);
            const std::string output = host.output();
            // Compares from the last answer to the end of the output. An answer caught before its
            // newline fails the comparison and just costs another round.
            return output.compare(output.rfind("read 0: "), std::string::npos,
                                  "read 0: tag 0 \"door\" DI gpiochip0:3 = 1\n") == 0;
        },
        HOST_DEADLINE));
    // This command brings the refresh in which a change of door would be appended, so the check
    // after it shows that the filter held it back.
    host.send("write 2 1");
    EXPECT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 1\n")) << host.output();
    EXPECT_THAT(host.output(), ::testing::Not(HasSubstr(doorOpen)));

    host.send("show all");
    // The change is not lost while filtered: door's row appears as soon as the filter is lifted.
    EXPECT_TRUE(host.waitForOutput(doorOpen)) << host.output();
    host.send("quit");
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostOnPipes, RunsALastCommandThatLacksItsNewline) {
    ChildOnPipes host(hostCommand({"run", config}));
    // Outputs are writable once chip detection has run: after the first cycle.
    ASSERT_TRUE(host.waitForOutput("tag 1 \"door_ok\" status of 0 = 1 (ok)\n")) << host.output();
    // No newline is sent, so the end of the input is what completes the command.
    host.sendText("write 2 1");
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    // A plain search is enough after wait(), since the output is then complete.
    EXPECT_THAT(host.output(), HasSubstr("write 2 1: done\n"));
    EXPECT_EQ(sim.level(1, 7), 1);
}

struct BadStart {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

// Must stand in the namespace of BadStart for GoogleTest to find it; it prints the case's name in
// failures.
void PrintTo(const BadStart& start, std::ostream* out) {
    *out << start.name;
}

class HostRefusesToStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(HostRefusesToStart, WithStatusTwoAndTheReason) {
    // The run has to end by itself: runToEnd has no deadline, and its empty input gives the host
    // no commands.
    const Finished finished = runToEnd(hostCommand(GetParam().args));
    EXPECT_EQ(finished.status, 2);
    EXPECT_THAT(finished.output, HasSubstr(GetParam().message));
    EXPECT_THAT(finished.output, ::testing::Not(HasSubstr("di do driver started")));
}

// Each case has one thing wrong. The cases with faulty arguments can name files such as x.xml that
// need not exist, since the arguments are judged before a file is read. The missing plug-in comes
// with the demo configuration, so that the plug-in is what fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusesToStart,
    ::testing::Values(
        BadStart{"NoCommand", {}, "dido-host: no command given"},
        BadStart{"UnknownCommand", {"start", "x.xml"}, "dido-host: unknown command start"},
        BadStart{"NoConfiguration", {"run"}, "give exactly one CONFIG.xml"},
        BadStart{"TwoConfigurations", {"run", "a.xml", "b.xml"}, "give exactly one CONFIG.xml"},
        BadStart{"PluginWithoutPath", {"run", "x.xml", "--plugin"}, "--plugin needs a path"},
        BadStart{"UnknownOption", {"run", "--verbose", "x.xml"}, "unknown option --verbose"},
        BadStart{"MissingConfiguration",
                 {"run", "/nonexistent/dido.xml"},
                 "dido-host: cannot read /nonexistent/dido.xml: No such file or directory"},
        BadStart{
            "MissingPlugin",
            {"run", "--plugin", "/nonexistent/libdido_driver.so", DIDO_EXAMPLES_DIR "/demo.xml"},
            "dido-host: cannot load the plug-in /nonexistent/libdido_driver.so"}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks for fragments and not the whole text, so the help can be reworded around them. The plug-in
// path is the one the tests were built with.
TEST(HostHelp, NamesEveryCommandAndTheDefaultPlugin) {
    const Finished finished = runToEnd(hostCommand({"--help"}));
    EXPECT_EQ(finished.status, 0);
    for (const char* text :
         {"write INDEX VALUE", "read INDEX", "status", "show all|DI|DO", "restart", "reload",
          "quit", "PgUp/PgDn", "Tab shows all, DI or DO tags", "status 130",
          "the DI and CNT tags with their status\n",
          "dido-host check [--strict] [--quiet] [--device] CONFIG.xml..."}) {
        EXPECT_THAT(finished.output, HasSubstr(text));
    }
    EXPECT_THAT(finished.output, HasSubstr(std::string("(default: ") + DIDO_PLUGIN_PATH + ")"));
}

// The demo: examples/demo-device makes the chips and toggles the inputs.
TEST(Demo, InputsToggleAndTheLampFollowsAWrite) {
    // Adds no chips itself: the script creates them in this folder. Declared first, so it is
    // destroyed after both children, which use it.
    SimGpio sim;
    const std::string device = DIDO_EXAMPLES_DIR "/demo-device/device.sh";
    ASSERT_EQ(runToEnd({"bash", device, "create", sim.dir()}).status, 0);
    // Given a process group of its own because a signal to bash alone would miss the tools the
    // script starts. Those would keep the output pipe open, and wait() would then run to its
    // deadline.
    ChildOnPipes toggler({"bash", device, "toggle", sim.dir()}, true);
    ChildOnPipes host(hostCommand({"run", DIDO_EXAMPLES_DIR "/demo.xml"}));

    const std::string door = "tag 0 \"door_open\" DI inputs:3 = ";
    ASSERT_TRUE(host.waitForOutput(door + "1\n")) << host.output();
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string output = host.output();
            // Looks for the 0 from the first 1 onwards, so a 0 printed before it does not count as
            // a toggle. The assert above has seen the 1, so the inner search finds it.
            return output.find(door + "0\n", output.find(door + "1\n")) != std::string::npos;
        },
        HOST_DEADLINE))
        << host.output();
    EXPECT_TRUE(host.waitForOutput("tag 3 \"start_button_status\" status of 2 = 1 (ok)\n"));

    host.send("write 6 1");
    EXPECT_TRUE(host.waitForOutput("write 6 1: done\n"));
    EXPECT_EQ(sim.level(1, 0), 1);

    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    // The toggler is ended by the signal and its status is not checked. Waiting for it here keeps
    // it from working on the folder while that is being removed.
    toggler.signal(SIGTERM);
    toggler.wait();
}

}  // namespace
