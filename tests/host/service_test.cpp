// SPDX-License-Identifier: MIT
// dido-host run --no-input as a service manager runs it: no terminal, input closed or
// never read, stopped by a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "host/host_process.h"
#include "support/host.h"
#include "support/sim_gpio.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The tests match this line whole: its absence shows a run still going, a count of one shows that
// the driver was stopped once and not twice.
const char* const STOPPED = "[DI DO Driver] DI DO Driver stopped Final. Now you will start again";

// An input on chip 0 with its status record.
class Service : public ::testing::Test {
protected:
    Service() {
        sim.addChip(0, 32);
        config = dir.write("service.xml",
                           configXml("", "",
                                     "    <Tag Name=\"door\" Type=\"DI\" Pin=\"3\" "
                                     "interface=\"gpiochip0\"/>\n    <Tag Name=\"door_ok\"/>\n"));
    }
    // Counts the gpioget runs that the simulator has recorded so far. rfind with position 0
    // matches only at the start of the string, so it serves as a starts-with test, and a
    // gpiodetect run is not counted. The tests use the count as proof that the driver is polling.
    int inputReads() const {
        const std::vector<std::string> runs = sim.invocations();
        return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const std::string& run) {
            return run.rfind("gpioget", 0) == 0;
        }));
    }

    TempDir dir;
    SimGpio sim;
    std::string config;
};

TEST_F(Service, RunsOnWithItsInputClosedAndShowsNoTable) {
    ChildOnPipes host(hostCommand({"run", "--no-input", config}));
    // The word has to go in before the pipe is closed. Both events then await a program that reads
    // its input, and either one could end such a run.
    host.send("quit");
    host.closeInput();
    ASSERT_TRUE(waitFor([&] { return inputReads() >= 3; }, HOST_DEADLINE)) << host.output();

    const std::string output = host.output();
    EXPECT_THAT(output, HasSubstr("dido-host: driver started with " + config));
    EXPECT_THAT(output, HasSubstr("] [DIDO_Driver] [INFO] ")) << "the driver's log lines";
    EXPECT_THAT(output, Not(HasSubstr("tag 0 \"door\""))) << "no view";
    // This has to be checked before the SIGTERM below, which brings the stopped line out.
    EXPECT_THAT(output, Not(HasSubstr(STOPPED))) << "neither the quit nor the end of input stop it";

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.output();
}

TEST_F(Service, PrintsEachChangeOfTheRunStateForTheJournal) {
    ChildOnPipes host(hostCommand({"run", "--no-input", config}));
    // The fault may come only after the first running line, so that degraded is a change from a
    // known state.
    ASSERT_TRUE(host.waitForOutput("dido-host: run state: running")) << host.output();
    sim.setFault(0, "error");
    EXPECT_TRUE(host.waitForOutput("dido-host: run state: degraded")) << host.output();
    sim.setFault(0, "");
    // One running line comes from the start and the second from the recovery. Waiting for the text
    // alone would succeed at once on the first line.
    ASSERT_TRUE(waitFor([&] { return linesWith(host.output(), "run state: running").size() == 2; },
                        HOST_DEADLINE))
        << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(linesWith(host.output(), "run state: degraded").size(), 1u)
        << "printed on the change, not every cycle: " << host.output();
}

// A service whose configuration does not load ends at once with status 2, so that its
// manager sees the failure instead of a run that polls nothing.
TEST_F(Service, ARunThatFailsEndsTheProgramAtOnceWithStatusTwo) {
    // The first text breaks off with its elements still open; the second is well-formed but holds
    // neither settings nor tags.
    for (const char* xml : {"<Options><settings/><Tags><Tag Name=\"a\">", "<Options/>"}) {
        SCOPED_TRACE(xml);
        const std::string bad = dir.write("bad.xml", xml);
        ChildOnPipes host(hostCommand({"run", "--no-input", bad}));
        // No signal is sent here, so the program has to end by itself.
        EXPECT_EQ(host.wait(), 2) << host.output();
        const std::string output = host.output();
        EXPECT_THAT(output, HasSubstr("dido-host: run state: failed"));
        EXPECT_THAT(output, HasSubstr("dido-host: the run failed: " + bad));
        EXPECT_EQ(linesWith(output, STOPPED).size(), 1u) << "the driver was stopped: " << output;
    }
}

struct StopSignal {
    const char* name;
    int number;
};

// GoogleTest finds this by argument-dependent lookup and prints the signal's name for the
// parameter, instead of the bytes of the struct.
void PrintTo(const StopSignal& signal, std::ostream* out) {
    *out << signal.name;
}

class ServiceStops : public Service, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(ServiceStops, OnTheSignalWithTheStoppedLineLastAndStatusZero) {
    ChildOnPipes host(hostCommand({"run", "--no-input", config}));
    // One gpioget run shows that polling has begun, so the signal meets a working driver and not a
    // program still starting up.
    ASSERT_TRUE(waitFor([&] { return inputReads() >= 1; }, HOST_DEADLINE)) << host.output();
    host.signal(GetParam().number);

    EXPECT_EQ(host.wait(), 0) << host.output();
    const std::string output = host.output();
    const std::string received =
        std::string("dido-host: ") + GetParam().name + " received, stopping the driver";
    // The order check below needs this text present: find returns npos for a missing one, the
    // largest value there is.
    ASSERT_THAT(output, HasSubstr(received));
    const std::vector<std::string> lines = lifecycleLines(output);
    // back() on an empty vector is undefined, so the test must end here if there are no lines.
    ASSERT_FALSE(lines.empty()) << output;
    EXPECT_EQ(lines.back(), STOPPED) << output;
    EXPECT_LT(output.find(received), output.find(STOPPED));
    EXPECT_EQ(linesWith(output, STOPPED).size(), 1u) << output;
}

// The last argument turns each parameter into the test's suffix, as in
// Signals/ServiceStops.OnTheSignalWithTheStoppedLineLastAndStatusZero/SIGTERM. A name has to be
// unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceStops,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM},
                                           StopSignal{"SIGINT", SIGINT},
                                           StopSignal{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostVersion, PrintsTheRelease) {
    for (const char* option : {"--version", "-V"}) {
        const Finished finished = runToEnd(hostCommand({option}));
        EXPECT_EQ(finished.status, 0) << option;
        EXPECT_EQ(finished.output, std::string("dido-host ") + DIDO_EXPECTED_VERSION + "\n");
    }
}

// The options that `text` names: words that begin with one or two dashes.
std::set<std::string> optionsIn(const std::string& text) {
    // Group 1 is the start of the text or a separator, group 2 the option itself. "-V, --version"
    // gives both options, while the dash inside "dido-host" follows a letter and gives none.
    static const std::regex option(R"((^|[\s\[|(,])(--?[A-Za-z][A-Za-z-]*))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        found.insert((*it)[2]);
    }
    return found;
}

// The options that the manual's OPTIONS section describes: the tag line of each entry.
std::set<std::string> manualOptions() {
    // If the manual cannot be opened, the loop never runs and the set stays empty, which the
    // comparison with the help text then reports.
    std::ifstream manual(DIDO_HOST_MANUAL);
    std::string tags, line;
    bool inOptions = false, tagLine = false;
    while (std::getline(manual, line)) {
        // Any other section heading switches the flag off again, so entries outside OPTIONS are
        // not collected.
        if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
        // tagLine still describes the previous line here. It is updated only afterwards, so the
        // line that follows a .TP is taken and the .TP itself is not.
        if (inOptions && tagLine) tags += line + "\n";
        tagLine = line == ".TP";
    }
    // The manual's escaped dashes become plain ones, \-\-no\-input turning into --no-input. This
    // has to precede the search, whose pattern knows no backslash.
    tags = std::regex_replace(tags, std::regex(R"(\\-)"), "-");
    return optionsIn(tags);
}

TEST(HostManual, DescribesEveryOptionThatHelpNamesAndNoOtherThatTheProgramRefuses) {
    const std::set<std::string> documented = manualOptions();
    const Finished help = runToEnd(hostCommand({"--help"}));
    ASSERT_EQ(help.status, 0);
    const std::set<std::string> helped = optionsIn(help.output);
    // Without a known option in the set, two empty sets would compare equal and the test would
    // pass on nothing.
    ASSERT_TRUE(helped.count("--no-input")) << help.output;
    EXPECT_EQ(documented, helped) << "dido-host(1) OPTIONS and dido-host --help differ";

    TempDir dir;
    // The path is never written to, so a run that accepts the option finds no configuration and
    // ends, as runToEnd needs.
    const std::string absent = dir.file("absent.xml");
    for (const std::string& option : documented) {
        bool accepted = false;
        // An option may belong to the program or to one command, so it is tried alone, after run
        // and after check. One form that draws neither refusal is enough; the exit status is
        // ignored, because the absent file can make an accepted option fail too.
        for (const std::vector<std::string>& args : {std::vector<std::string>{option},
                                                     {"run", option, absent},
                                                     {"check", option, absent}}) {
            const Finished finished = runToEnd(hostCommand(args));
            const std::string& out = finished.output;
            accepted = accepted || (out.find("dido-host: unknown option") == std::string::npos &&
                                    out.find("dido-host: unknown command") == std::string::npos);
        }
        EXPECT_TRUE(accepted) << option << " is documented, but dido-host refuses it";
    }
}

}  // namespace
