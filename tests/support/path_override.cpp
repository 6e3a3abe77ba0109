// SPDX-License-Identifier: MIT
#include "support/path_override.h"

#include <stdlib.h>

// Keeps the old PATH as an optional, so that unset and empty stay distinct on restoring; overrides
// that nest must end in reverse order.
PathOverride::PathOverride(const std::string& dir, Mode mode) {
    if (const char* path = getenv("PATH")) saved_ = path;
    const std::string path = mode == Prepend && saved_ ? dir + ":" + *saved_ : dir;
    setenv("PATH", path.c_str(), 1);
}

PathOverride::~PathOverride() {
    if (saved_) {
        setenv("PATH", saved_->c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}
