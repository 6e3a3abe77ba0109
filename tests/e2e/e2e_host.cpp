// SPDX-License-Identifier: MIT
// dido-e2e-host: a host for the end-to-end guests that calls the plug-in only when told. It
// loads the plug-in, starts one driver object with the configuration and then reads
// commands, one a line, from standard input; between them it makes no call at all, which
// is what a hung host looks like to the driver (dido-host reads every tag each refresh).
//   write INDEX VALUE  writeTag; answers "write INDEX VALUE: done" or "...: failed"
//   read INDEX         readTag; answers "read INDEX: VALUE" (%g)
//   state              DigitalInputOutput_RunState, which is no tag call: "state: TEXT"
//   stop               stop; answers "stop: done"
//   exit               leaves the program with the run active, without stop or destroy
//   quit, end of input destroy (which stops the run) and leave
// Usage: dido-e2e-host PLUGIN.so CONFIG.xml
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "IDDriver.h"

namespace {

template <typename Fn>
Fn entryPoint(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (!address) {
        std::fprintf(stderr, "dido-e2e-host: the plug-in has no entry point %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<Fn>(address);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN.so CONFIG.xml\n", argv[0]);
        return 2;
    }
    // Line by line into a file: the guest's checks look for the replies while the program runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dido-e2e-host: cannot load the plug-in: %s\n", dlerror());
        return 2;
    }
    const auto create = entryPoint<DidoCreateFn>(handle, "create");
    const auto destroy = entryPoint<DidoDestroyFn>(handle, "destroy");
    const auto runState = entryPoint<DidoRunStateFn>(handle, "DigitalInputOutput_RunState");
    IDDriver* driver = create();
    if (!driver) {
        std::fprintf(stderr, "dido-e2e-host: the plug-in could not create a driver object\n");
        return 2;
    }
    driver->start(argv[2]);
    std::printf("dido-e2e-host: driver started with %s\n", argv[2]);

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "write") {
            int index = 0;
            double value = 0;
            words >> index >> value;
            const bool done = driver->writeTag(index, value);
            std::printf("write %d %g: %s\n", index, value, done ? "done" : "failed");
        } else if (command == "read") {
            int index = 0;
            words >> index;
            std::printf("read %d: %g\n", index, driver->readTag(index));
        } else if (command == "state") {
            std::printf("state: %s\n", runState());
        } else if (command == "stop") {
            driver->stop();
            std::printf("stop: done\n");
        } else if (command == "exit") {
            // The library stays loaded: its run ends as the process exits.
            std::printf("exit: leaving with the run active\n");
            return 0;
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            std::printf("%s: unknown command\n", command.c_str());
        }
    }
    destroy(driver);
    std::printf("dido-e2e-host: driver destroyed\n");
    dlclose(handle);
    return 0;
}
