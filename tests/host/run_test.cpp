// dido-host run as a person and as a script meet it: on a terminal, the table redrawn in
// place; on pipes, lines appended; both driven by commands on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "host/host_process.h"
#include "support/host.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;

namespace {

const char* const STOPPED = "[DI DO Driver] DI DO Driver stopped Final. Now you will start again";

std::string tag(const std::string& name, const std::string& type, int pin,
                const std::string& interface) {
    return "    <Tag Name=\"" + name + "\" Type=\"" + type + "\" Pin=\"" + std::to_string(pin) +
           "\" interface=\"" + interface + "\"/>\n";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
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

    TempDir dir;
    SimGpio sim;
    std::string config;
};

class HostOnATerminal : public Host {
protected:
    bool rowShows(const TmuxTerminal& terminal, int index, const std::string& row) {
        return waitFor([&] { return tableRow(terminal.screen(), index) == row; }, HOST_DEADLINE);
    }
};

TEST_F(HostOnATerminal, RedrawsTheTableAsOutputsAreWrittenAndInputsChange) {
    TmuxTerminal terminal(hostCommand({"run", config}));
    ASSERT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 0")) << terminal.screen();
    EXPECT_TRUE(rowShows(terminal, 1, "1 door_ok status of #0 1 ok")) << terminal.screen();
    EXPECT_TRUE(rowShows(terminal, 2, "2 lamp DO panel 7 0")) << terminal.screen();

    terminal.type("write 2 1");
    terminal.press("Enter");
    EXPECT_TRUE(rowShows(terminal, 2, "2 lamp DO panel 7 1")) << terminal.screen();
    EXPECT_EQ(sim.level(1, 7), 1);
    EXPECT_THAT(terminal.screen(), HasSubstr("write 2 1: done"));

    sim.setLevel(0, 3, 0);
    EXPECT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 1")) << terminal.screen();
    sim.setLevel(0, 3, 1);
    EXPECT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 0")) << terminal.screen();

    const std::string screen = terminal.screen();
    EXPECT_EQ(occurrences(screen, "#  name"), 1u) << "one table, redrawn in place:\n" << screen;
}

struct Ending {
    const char* name;
    const char* keys;  // typed first, unless empty
    const char* press;
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class HostOnATerminalEnds : public HostOnATerminal, public ::testing::WithParamInterface<Ending> {};

TEST_P(HostOnATerminalEnds, WithTheStoppedLineAndStatusZero) {
    TmuxTerminal terminal(hostCommand({"run", config}));
    ASSERT_TRUE(rowShows(terminal, 0, "0 door DI gpiochip0 3 0")) << terminal.screen();
    if (*GetParam().keys) terminal.type(GetParam().keys);
    terminal.press(GetParam().press);

    EXPECT_EQ(terminal.waitForExit(), 0) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_EQ(occurrences(screen, STOPPED), 1u) << screen;
    EXPECT_THAT(screen, HasSubstr("driver Stopped"));
}

INSTANTIATE_TEST_SUITE_P(Keys, HostOnATerminalEnds,
                         ::testing::Values(Ending{"Quit", "quit", "Enter"},
                                           Ending{"CtrlC", "", "C-c"}, Ending{"CtrlD", "", "C-d"}),
                         [](const auto& info) { return std::string(info.param.name); });

using HostOnPipes = Host;

TEST_F(HostOnPipes, AppendsEachChangeAndAnswersEveryCommand) {
    ChildOnPipes host(hostCommand({"run", "--plugin", DIDO_PLUGIN_PATH, config}));
    ASSERT_TRUE(host.waitForOutput("tag 0 \"door\" DI gpiochip0:3 = 0\n")) << host.output();
    ASSERT_TRUE(host.waitForOutput("tag 1 \"door_ok\" status of 0 = 1 (ok)\n"));
    ASSERT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 0\n"));

    host.send("write 2 1");
    EXPECT_TRUE(host.waitForOutput("write 2 1: done\n"));
    EXPECT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 1\n"));
    EXPECT_EQ(sim.level(1, 7), 1);

    sim.setLevel(0, 3, 0);
    EXPECT_TRUE(host.waitForOutput("tag 0 \"door\" DI gpiochip0:3 = 1\n")) << host.output();

    const struct {
        const char* command;
        std::string reply;
    } commands[] = {
        {"read 0", "read 0: tag 0 \"door\" DI gpiochip0:3 = 1"},
        {"read 1", "read 1: tag 1 \"door_ok\" status of 0 = 1 (ok)"},
        {"write 0 1", "write 0 1: refused: tag 0 is DI; only DO tags are written"},
        {"write 1 1", "write 1 1: refused: tag 1 is untyped; only DO tags are written"},
        {"write 3 1", "write 3 1: no tag 3 (tags 0..2 are loaded)"},
        {"read -1", "read -1: no tag -1 (tags 0..2 are loaded)"},
        {"read door", "read door: \"door\" is not a tag index"},
        {"write 2 on", "write 2 on: \"on\" is not a number"},
        {"write 2", "usage: write INDEX VALUE | read INDEX | status | restart | reload"},
        {"status",
         "status: Running, 3 tags, configuration " + config + ", plug-in " + DIDO_PLUGIN_PATH},
        {"help", "commands: write INDEX VALUE, read INDEX, status, restart, reload, quit"},
        {"switch 2", "unknown command \"switch\": try help"},
    };
    for (const auto& [command, reply] : commands) {
        host.send(command);
        EXPECT_TRUE(host.waitForOutput(reply + "\n")) << command << "\n" << host.output();
    }
    EXPECT_EQ(sim.level(1, 7), 1) << "refused writes set no line";

    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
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
    EXPECT_EQ(occurrences(output, STOPPED), 3u) << output;
    EXPECT_EQ(occurrences(output, "[DI DO Driver] DI DO Driver hot reload\n"), 1u) << output;
    EXPECT_EQ(occurrences(output, "[DI DO Driver] DI DO Driver globals reset\n"), 1u);
    EXPECT_THAT(output, ::testing::Not(HasSubstr("status of 1")));
}

struct PipeEnding {
    const char* name;
    const char* command;  // sent, unless empty
    bool closeInput;
    int signal;  // sent, unless 0
};

void PrintTo(const PipeEnding& ending, std::ostream* out) {
    *out << ending.name;
}

class HostOnPipesEnds : public Host, public ::testing::WithParamInterface<PipeEnding> {};

TEST_P(HostOnPipesEnds, WithTheStoppedLineAndStatusZero) {
    ChildOnPipes host(hostCommand({"run", config}));
    ASSERT_TRUE(host.waitForOutput("tag 2 \"lamp\" DO panel:7 = 0\n")) << host.output();
    if (*GetParam().command) host.send(GetParam().command);
    if (GetParam().closeInput) host.closeInput();
    if (GetParam().signal) host.signal(GetParam().signal);

    EXPECT_EQ(host.wait(), 0) << host.output();
    const std::vector<std::string> lines = lifecycleLines(host.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), STOPPED);
    EXPECT_EQ(occurrences(host.output(), STOPPED), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, HostOnPipesEnds,
                         ::testing::Values(PipeEnding{"Quit", "quit", false, 0},
                                           PipeEnding{"EndOfInput", "", true, 0},
                                           PipeEnding{"Interrupt", "", false, SIGINT},
                                           PipeEnding{"Terminate", "", false, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostOnPipes, RunsALastCommandThatLacksItsNewline) {
    ChildOnPipes host(hostCommand({"run", config}));
    // Outputs are writable once chip detection has run: after the first cycle.
    ASSERT_TRUE(host.waitForOutput("tag 1 \"door_ok\" status of 0 = 1 (ok)\n")) << host.output();
    host.sendText("write 2 1");
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_THAT(host.output(), HasSubstr("write 2 1: done\n"));
    EXPECT_EQ(sim.level(1, 7), 1);
}

struct BadStart {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const BadStart& start, std::ostream* out) {
    *out << start.name;
}

class HostRefusesToStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(HostRefusesToStart, WithStatusTwoAndTheReason) {
    const Finished finished = runToEnd(hostCommand(GetParam().args));
    EXPECT_EQ(finished.status, 2);
    EXPECT_THAT(finished.output, HasSubstr(GetParam().message));
    EXPECT_THAT(finished.output, ::testing::Not(HasSubstr("di do driver started")));
}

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

TEST(HostHelp, NamesEveryCommandAndTheDefaultPlugin) {
    const Finished finished = runToEnd(hostCommand({"--help"}));
    EXPECT_EQ(finished.status, 0);
    for (const char* text : {"write INDEX VALUE", "read INDEX", "status", "restart", "reload",
                             "quit", "dido-host check CONFIG.xml"}) {
        EXPECT_THAT(finished.output, HasSubstr(text));
    }
    EXPECT_THAT(finished.output, HasSubstr(std::string("(default: ") + DIDO_PLUGIN_PATH + ")"));
}

// The demo: examples/demo-device makes the chips and toggles the inputs.
TEST(Demo, InputsToggleAndTheLampFollowsAWrite) {
    SimGpio sim;
    const std::string device = DIDO_EXAMPLES_DIR "/demo-device/device.sh";
    ASSERT_EQ(runToEnd({"bash", device, "create", sim.dir()}).status, 0);
    ChildOnPipes toggler({"bash", device, "toggle", sim.dir()}, true);
    ChildOnPipes host(hostCommand({"run", DIDO_EXAMPLES_DIR "/demo.xml"}));

    const std::string door = "tag 0 \"door_open\" DI inputs:3 = ";
    ASSERT_TRUE(host.waitForOutput(door + "1\n")) << host.output();
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string output = host.output();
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
    toggler.signal(SIGTERM);
    toggler.wait();
}

}  // namespace
