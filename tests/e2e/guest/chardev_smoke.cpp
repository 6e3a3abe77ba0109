// The GPIO character-device layer against the real kernel and a gpio-sim chip of 16 lines or
// more, in the end-to-end guest. Writes one "ok ID TEXT" or "not ok ID TEXT" line per check.
//
// Usage: chardev_smoke CHIP SIM_DIR
//   CHIP     the chip's number N (/dev/gpiochipN)
//   SIM_DIR  its gpio-sim folder in sysfs, /sys/devices/platform/DEV/gpiochipN, which holds
//            sim_gpioK/pull (set here) and sim_gpioK/value (the level the chip sees)
// It uses lines 3 and 5 to 9. Built for the guest's architecture from the layer alone:
//   g++ -std=c++20 -I. gpio/chardev.cpp tests/e2e/guest/chardev_smoke.cpp -o chardev_smoke
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpio/chardev.h"

namespace {

// Failed checks are only counted, so later checks still run; a count above zero makes the exit
// status 1, while wrong usage gives 2.
int failures = 0;
std::string simDir;

void check(bool good, const std::string& id, const std::string& text, const std::string& why = "") {
    std::printf("%s chardev-smoke/%s %s\n", good ? "ok" : "not ok", id.c_str(), text.c_str());
    if (!good) {
        ++failures;
        if (!why.empty()) std::printf("#   %s\n", why.c_str());
    }
}

// The temporary stream is flushed and closed at the end of the statement, so the new pull has been
// handed to sysfs before the next step reads a level.
void setPull(int line, const char* pull) {
    std::ofstream(simDir + "/sim_gpio" + std::to_string(line) + "/pull") << pull;
}

int simValue(int line) {
    // A file that cannot be opened leaves -1 in place, which matches neither level and so fails
    // the check that asked.
    int value = -1;
    std::ifstream(simDir + "/sim_gpio" + std::to_string(line) + "/value") >> value;
    return value;
}

// The iterator's own descriptor is counted too. It adds the same one to both counts, so only a
// comparison of two calls means something.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::string levels(const chardev::InputSample& sample) {
    std::string text;
    for (const auto& line : sample.lines) {
        text += std::to_string(line.offset) + "=" +
                (line.error ? "E" + std::to_string(line.error) : std::to_string(line.level)) + " ";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: chardev_smoke CHIP SIM_DIR\n");
        return 2;
    }
    const int chip = std::atoi(argv[1]);
    simDir = argv[2];
    chardev::Kernel& kernel = chardev::systemKernel();
    const int descriptorsBefore = openDescriptors();

    const chardev::Detection detection = chardev::detectChips(kernel);
    bool found = false;
    for (const auto& info : detection.chips) {
        if (info.number == chip) {
            found = info.name == "gpiochip" + std::to_string(chip) && info.lines >= 16 &&
                    !info.label.empty();
        }
    }
    check(found, "detect", "the chip is listed with its name, a label and its lines");
    check(detection.failed.empty(), "detect-all", "every chip answered");

    setPull(3, "pull-up");
    setPull(5, "pull-down");
    setPull(9, "pull-down");
    {
        // The block bounds the life of both request objects: the checks after it rely on their
        // destructors having released the lines.
        chardev::LineRequests run(kernel);
        check(run.requestInputs(chip, {3, 5}).empty(), "inputs", "lines 3 and 5 requested");
        chardev::InputSample sample = run.readInputs(chip);
        check(levels(sample) == "3=1 5=0 ", "read", "inputs read their pulls", levels(sample));
        setPull(3, "pull-down");
        setPull(5, "pull-up");
        sample = run.readInputs(chip);
        check(levels(sample) == "3=0 5=1 ", "read-again", "the held request reads the new pulls",
              levels(sample));

        chardev::LineRequests other(kernel);
        check(other.write(chip, 7, 1), "busy-hold", "another request holds line 7");
        check(run.requestInputs(chip, {6, 7, 8}).size() == 1, "busy-one",
              "only the busy line is refused");
        sample = run.readInputs(chip);
        check(levels(sample) == "3=0 5=1 6=0 7=E" + std::to_string(EBUSY) + " 8=0 ", "busy-read",
              "the other lines read beside it", levels(sample));
        other.close();
        sample = run.readInputs(chip);
        check(sample.find(7) && sample.find(7)->error == 0, "busy-released",
              "a released line is read at the next read", levels(sample));

        int error = 0;
        check(run.write(chip, 9, 1, &error), "write", "line 9 driven to 1",
              "errno " + std::to_string(error));
        sleep(1);
        check(simValue(9) == 1, "write-held",
              "line 9 keeps its level a second later against its pull",
              "value " + std::to_string(simValue(9)));
        const auto info = chardev::lineInfo(kernel, chip, {9});
        check(info[0].used && info[0].output && info[0].consumer == chardev::CONSUMER, "write-info",
              "line 9 shows as an output of dido-driver", info[0].consumer);
        check(run.write(chip, 9, 0) && simValue(9) == 0, "write-again", "a later write sets 0");
        check(!run.write(chip, 3, 1, &error) && error == EBUSY, "write-input",
              "a line this run reads is not driven", "errno " + std::to_string(error));
        setPull(9, "pull-up");
    }
    const auto info = chardev::lineInfo(kernel, chip, {3, 5, 9});
    check(!info[0].used && !info[1].used && !info[2].used, "closed", "the run released every line");
    check(simValue(9) == 1, "released", "a released output falls back to its pull",
          "value " + std::to_string(simValue(9)));

    check(openDescriptors() == descriptorsBefore, "descriptors", "no descriptor is left open");
    return failures == 0 ? 0 : 1;
}
