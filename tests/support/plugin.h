// SPDX-License-Identifier: MIT
// Loads the built plug-in as a host does: dlopen, then the plain-named entry points.
#pragma once

#include <string>

#include "IDDriver.h"

class Plugin {
public:
    explicit Plugin(const std::string& path = DIDO_PLUGIN_PATH);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    IDDriver* create() const { return create_(); }
    void destroy(IDDriver* driver) const { destroy_(driver); }
    void resetDriver(IDDriver* driver) const { reset_(driver); }
    double read(int index) const { return read_(index); }
    bool write(int index, double value) const { return write_(index, value); }
    int tagCount() const;
    // Any exported symbol, or null.
    void* symbol(const char* name) const;
    // Closes the library; the object is unusable afterwards.
    void close();

private:
    void* handle_ = nullptr;
    DidoCreateFn create_ = nullptr;
    DidoDestroyFn destroy_ = nullptr;
    DidoResetFn reset_ = nullptr;
    double (*read_)(int) = nullptr;
    bool (*write_)(int, double) = nullptr;
};
