// SPDX-License-Identifier: MIT
// Loading the plug-in: the part of this program that an integrator's own host needs first.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "host/host.h"

namespace {

// dlsym of a name that must exist; null (and the reason in `error`) when it does not.
void* lookUp(void* handle, const char* name, std::string& error) {
    dlerror();
    void* address = dlsym(handle, name);
    if (!address) {
        const char* reason = dlerror();
        error = std::string("entry point ") + name + " missing: " + (reason ? reason : "null");
    }
    return address;
}

std::string thisProgram() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, length) : std::string();
}

}  // namespace

PluginLibrary::~PluginLibrary() {
    if (handle_) dlclose(handle_);
}

bool PluginLibrary::open(const std::string& path, std::string& error) {
    path_ = path;
    // RTLD_LOCAL: the driver's own symbols stay out of the host's namespace.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error = dlerror();
        return false;
    }
    create_ = reinterpret_cast<DidoCreateFn>(lookUp(handle_, "create", error));
    destroy_ = reinterpret_cast<DidoDestroyFn>(lookUp(handle_, "destroy", error));
    reset_ = reinterpret_cast<DidoResetFn>(lookUp(handle_, "resetDriver", error));
    table_ = static_cast<const TagRecord*>(lookUp(handle_, "Tag", error));
    count_ = static_cast<const std::int32_t*>(lookUp(handle_, "Tagcount", error));
    runState_ =
        reinterpret_cast<DidoRunStateFn>(lookUp(handle_, "DigitalInputOutput_RunState", error));
    return create_ && destroy_ && reset_ && table_ && count_ && runState_;
}

std::string defaultPluginPath() {
    namespace fs = std::filesystem;
    // The program in the build tree uses the library built with it. An installed program
    // uses the library installed with it, found from its own place so that a package
    // installed under another prefix (or staged with DESTDIR) still finds its own copy.
    const std::string program = thisProgram();
    if (program == DIDO_HOST_BUILD_PATH) return DIDO_BUILT_PLUGIN;
    if (!program.empty()) {
        const fs::path besideUs =
            fs::path(program).parent_path() / DIDO_BIN_TO_PLUGIN / "libdido_driver.so";
        std::error_code ignored;
        if (fs::exists(besideUs, ignored)) return besideUs.lexically_normal().string();
    }
    return DIDO_INSTALLED_PLUGIN;
}
