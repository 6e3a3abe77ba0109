// SPDX-License-Identifier: MIT
// dido-host: run the driver plug-in with a live view of its tags, or check a configuration.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "tags/attributes.h"

namespace {

// The caller picks the stream: help that was asked for goes to standard output, while the usage
// after a mistake goes to standard error and stays out of piped output.
void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage:\n"
                 "  dido-host run [--plugin PATH] [--no-input] CONFIG.xml\n"
                 "  dido-host check [--strict] [--quiet] [--device] CONFIG.xml...\n"
                 "  dido-host check --attributes\n"
                 "  dido-host -h | --help | -V | --version\n");
}

// Opens with the short usage text, so the synopsis is kept in one place. The long text is written
// by hand: figures in it such as the 300 ms refresh and the 600 records follow the code only if
// they are edited along with it.
void printHelp() {
    printUsage(stdout);
    // This is a printf format with two %s, filled in order by the input tag types and the default
    // plug-in path. Any new placeholder must keep that order, and a literal percent sign has to be
    // written as %%.
    std::printf(
        "\n"
        "run    loads the driver plug-in with dlopen, starts it with CONFIG.xml and shows\n"
        "       its tags: index, name, type, interface, pin and value; the record after an\n"
        "       input is shown as that input's status record (1 = last read good).\n"
        "       On a terminal the table is redrawn in place every 300 ms under a legend,\n"
        "       with the driver's latest output in the rows it leaves free; the arrows,\n"
        "       PgUp/PgDn and Home/End scroll the table and Tab shows all, DI or DO tags.\n"
        "       Otherwise each tag is printed once as it loads and again whenever its\n"
        "       value changes.\n"
        "       Commands, one a line on standard input (a terminal or a pipe):\n"
        "         write INDEX VALUE  set an output tag (type DO) through IDDriver::writeTag\n"
        "         read INDEX         print one tag's value (IDDriver::readTag)\n"
        "         status             driver status, tag count, run state (loading,\n"
        "                            running, failed, degraded, stopped),\n"
        "                            configuration, plug-in\n"
        "         show all|DI|DO     show all tags, the %s tags with their status\n"
        "                            records, or the outputs\n"
        "         restart            stop the driver and start it again with CONFIG.xml\n"
        "         reload             resetDriver (stop and hot-reload hook), then start it\n"
        "                            again with CONFIG.xml, which is read afresh\n"
        "         help               this list\n"
        "         quit               stop the driver and exit with status 0; so do end of\n"
        "                            input, SIGTERM and SIGHUP; Ctrl-C stops it with\n"
        "                            status 130\n"
        "       The driver keeps its tag table for as long as it is loaded: after restart or\n"
        "       reload the configuration's tags load again after the existing ones, and the\n"
        "       table shows both copies.\n"
        "       --plugin PATH  the plug-in to load (default: %s)\n"
        "       --no-input     run as a service: no table and no commands; the driver's\n"
        "                      lines go to standard output with the run state at each\n"
        "                      change; SIGTERM, SIGINT or SIGHUP stops the driver and\n"
        "                      ends the program with status 0, a run that fails ends it\n"
        "                      at once with status 2\n"
        "\n"
        "check  validates each CONFIG.xml with the driver's own configuration reader, without\n"
        "       loading the plug-in. It reports as errors what would stop the configuration\n"
        "       (a file that cannot be read or is not well-formed, a missing Options,\n"
        "       settings or Tags element) and tags that would do nothing at run time (an\n"
        "       interface that leads to no chip, a tag past the table's 600 records); as\n"
        "       warnings what would surprise (unknown elements and attributes, numbers that\n"
        "       are not whole numbers, texts cut to fit, empty names, ...), each with its\n"
        "       XML line, then a summary line per file. Exit status: the worst of the files,\n"
        "       0 when clean, 1 on warnings, 2 on errors.\n"
        "       --strict  every warning is an error\n"
        "       --quiet   print the problems only: no OK and no summary lines\n"
        "       --device  also run the chip detection the driver runs, with the same tools\n"
        "                 and tool settings, and report as errors tags whose chip is\n"
        "                 missing, whose chip label no chip carries, whose pin lies beyond\n"
        "                 the chip's lines, or whose line another consumer holds (gpioinfo)\n"
        "       --attributes  print every attribute the driver reads (element, kind, values,\n"
        "                 default, what it needs, what it does) and the tag types, and exit\n"
        "\n"
        "-h, --help     this text\n"
        "-V, --version  the program's release\n",
        filterTypes(TagFilter::Inputs).c_str(), defaultPluginPath().c_str());
}

// Returns the exit status instead of exiting, so main can report and leave in one statement. The 2
// matches what run gives when it could not start and what check gives for errors.
int usageError(const char* problem) {
    std::fprintf(stderr, "dido-host: %s\n", problem);
    printUsage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command given");
    const std::string command = args[0];
    // Help and version are recognised only as the first word, and whatever follows them is
    // ignored. In "run --help" the word reaches the option loop instead and ends as an unknown
    // option with status 2.
    if (command == "--help" || command == "-h" || command == "help") {
        printHelp();
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::printf("dido-host %s\n", DIDO_VERSION);
        return 0;
    }

    // Stays empty until an option names a plug-in; empty later selects the default, so "--plugin="
    // with nothing after it does the same.
    std::string plugin;
    bool noInput = false;
    bool attributes = false;
    CheckOptions check;
    std::vector<std::string> operands;
    // Options and file names may be mixed in any order. Each option is accepted only together with
    // its own command, so "check --no-input" falls through to the unknown option branch.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-input" && command == "run") {
            noInput = true;
        } else if (args[i] == "--strict" && command == "check") {
            check.strict = true;
        } else if (args[i] == "--quiet" && command == "check") {
            check.quiet = true;
        } else if (args[i] == "--device" && command == "check") {
            check.device = true;
        } else if (args[i] == "--attributes" && command == "check") {
            attributes = true;
        } else if (args[i] == "--plugin" && command == "run") {
            // Without this test a trailing --plugin would read past the last argument.
            if (i + 1 == args.size()) return usageError("--plugin needs a path");
            // Takes the next word whatever it looks like and steps over it, so it is not read
            // again as an option or a file. When the plug-in is given twice, the last one wins.
            plugin = args[++i];
        } else if (args[i].rfind("--plugin=", 0) == 0 && command == "run") {
            // The prefix has 9 characters, so "--plugin=/a/b.so" leaves "/a/b.so".
            plugin = args[i].substr(std::strlen("--plugin="));
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            // A lone "-" is too short to land here and counts as a file name; "--" does land here.
            // A file whose name starts with a dash has to be given with a directory, as in
            // "./-x.xml".
            return usageError(("unknown option " + args[i]).c_str());
        } else {
            operands.push_back(args[i]);
        }
    }
    // Tested after the loop, so for "foo --strict" the option is reported, not the command.
    if (command != "run" && command != "check") {
        return usageError(("unknown command " + command).c_str());
    }
    if (command == "check") {
        // Comes before the file count is tested because the list needs no configuration; any files
        // given with it are not checked.
        if (attributes) {
            printAttributes(stdout);
            return 0;
        }
        if (operands.empty()) return usageError("give at least one CONFIG.xml");
        // The worst status over the files becomes the exit status unchanged.
        return checkConfigurations(operands, check, stdout);
    }
    // Only run gets this far. It drives one configuration, so none and several are both refused.
    if (operands.size() != 1) return usageError("give exactly one CONFIG.xml");

    if (plugin.empty()) plugin = defaultPluginPath();
    // Both forms return the process exit status. They differ on Ctrl-C: the service form ends with
    // 0, the interactive one with 130.
    return noInput ? runService(plugin, operands[0]) : runHost(plugin, operands[0]);
}
