// SPDX-License-Identifier: MIT
#include "support/plugin.h"

#include <dlfcn.h>

#include <stdexcept>

namespace {
// Throws on a null address, so a Plugin whose constructor finished has all its entry points and a
// missing one is reported by name.
template <typename Fn>
Fn lookup(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (!address) throw std::runtime_error(std::string("missing entry point ") + name);
    return reinterpret_cast<Fn>(address);
}
}  // namespace

Plugin::Plugin(const std::string& path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the plug-in's symbols from serving libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    create_ = lookup<DidoCreateFn>(handle_, "create");
    destroy_ = lookup<DidoDestroyFn>(handle_, "destroy");
    reset_ = lookup<DidoResetFn>(handle_, "resetDriver");
    read_ = lookup<double (*)(int)>(handle_, "DigitalInputOutput_TagRead");
    write_ = lookup<bool (*)(int, double)>(handle_, "DigitalInputOutput_TagWrite");
}

Plugin::~Plugin() {
    close();
}

int Plugin::tagCount() const {
    // Tagcount is data, not a function: the library must be open and export it, because the
    // address is dereferenced unchecked.
    return __atomic_load_n(static_cast<int*>(symbol("Tagcount")), __ATOMIC_ACQUIRE);
}

void* Plugin::symbol(const char* name) const {
    return dlsym(handle_, name);
}

void Plugin::close() {
    if (handle_) dlclose(handle_);
    // Clearing the handle makes a second close, such as the destructor's after an explicit one, do
    // nothing.
    handle_ = nullptr;
}
