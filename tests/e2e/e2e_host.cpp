// A minimal host for the end-to-end VM test: loads the plug-in as a device runtime does and
// lets the guest's test script drive it, one command a line on standard input:
//   read INDEX | write INDEX VALUE | status | quit      (end of input acts as quit)
// Each command gets exactly one reply line "= RESULT" on file descriptor 3 (standard output
// when 3 is not open), written with a single write() so that the driver's own output, which
// goes to standard output, can never split it. The first reply is the result of start().
//
// Usage: e2e-host PLUGIN CONFIG.xml
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "IDDriver.h"

namespace {

int replyFd = STDOUT_FILENO;

void reply(const std::string& text) {
    const std::string line = "= " + text + "\n";
    if (write(replyFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::perror("e2e-host: reply");
}

std::string formatValue(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Runs one command line; false when the host should end.
bool runCommand(IDDriver& driver, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    int index = 0;
    double value = 0.0;
    if (command == "read" && words >> index) {
        reply(formatValue(driver.readTag(index)));
    } else if (command == "write" && words >> index >> value) {
        reply(driver.writeTag(index, value) ? "true" : "false");
    } else if (command == "status") {
        reply(driver.status());
    } else if (command == "quit") {
        return false;
    } else {
        reply("error: unknown command: " + line);
    }
    return true;
}

template <typename Fn>
Fn lookUp(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        std::cerr << "e2e-host: " << name << " not found: " << dlerror() << '\n';
        std::exit(2);
    }
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: e2e-host PLUGIN CONFIG.xml\n";
        return 2;
    }
    if (fcntl(3, F_GETFD) != -1) replyFd = 3;

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::cerr << "e2e-host: " << dlerror() << '\n';
        return 2;
    }
    const auto create = lookUp<DidoCreateFn>(library, "create");
    const auto destroy = lookUp<DidoDestroyFn>(library, "destroy");

    IDDriver* driver = create();
    reply(driver->start(argv[2]) ? "true" : "false");
    std::string line;
    while (std::getline(std::cin, line) && runCommand(*driver, line)) {
    }
    driver->stop();
    destroy(driver);
    reply("stopped");
    dlclose(library);
    return 0;
}
