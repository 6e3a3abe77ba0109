// SPDX-License-Identifier: MIT
// PATH set for the life of an object, and put back as it was (or unset) afterwards.
#pragma once

#include <optional>
#include <string>

class PathOverride {
public:
    enum Mode { Prepend, Replace };
    // Prepend: `dir` goes before the current PATH; Replace: PATH becomes `dir` alone.
    PathOverride(const std::string& dir, Mode mode);
    ~PathOverride();
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> saved_;
};
