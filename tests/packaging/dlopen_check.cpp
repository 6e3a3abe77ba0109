// SPDX-License-Identifier: MIT
// Loads an installed plug-in the way a host does and checks its boundary: every exported
// entry point resolves, the plug-in says its release, and a driver object can be created,
// asked for its state and destroyed. Built against the installed header only, found
// through pkg-config, and run with the plug-in path that pkg-config gives.
// Usage: dlopen_check PLUGIN.so [VERSION]
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "IDDriver.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN.so [VERSION]\n", argv[0]);
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    int failures = 0;
    for (const char* name :
         {"create", "destroy", "resetDriver", "Re_init_all_globle_variable", "DigiRTUIOInit",
          "DigitalInputOutput_TagRead", "DigitalInputOutput_TagWrite", "DigitalInputOutput_Version",
          "DigitalInputOutput_RunState", "Tag", "Tagcount"}) {
        if (!dlsym(handle, name)) {
            std::fprintf(stderr, "missing entry point %s\n", name);
            ++failures;
        }
    }
    std::string release = "?";  // a copy: the library's own string goes with dlclose
    if (auto version =
            reinterpret_cast<DidoVersionFn>(dlsym(handle, "DigitalInputOutput_Version"))) {
        release = version();
        if (argc == 3 && release != argv[2]) {
            std::fprintf(stderr, "the plug-in says it is %s, not %s\n", release.c_str(), argv[2]);
            ++failures;
        }
    }
    auto create = reinterpret_cast<DidoCreateFn>(dlsym(handle, "create"));
    auto destroy = reinterpret_cast<DidoDestroyFn>(dlsym(handle, "destroy"));
    if (create && destroy) {
        IDDriver* driver = create();
        const std::string status = driver->status();
        if (status != "Stopped") {
            std::fprintf(stderr, "a new driver says \"%s\", not \"Stopped\"\n", status.c_str());
            ++failures;
        }
        destroy(driver);
    }
    dlclose(handle);
    if (failures == 0) {
        std::printf("plug-in %s (release %s) loads and creates a driver\n", argv[1],
                    release.c_str());
    }
    return failures == 0 ? 0 : 1;
}
