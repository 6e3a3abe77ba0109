// SPDX-License-Identifier: MIT
// The tag types, one row each: what the cycle, the status records and a host's write do
// with a record of that Type. Everything that acts on a record's type asks this list; the
// Type texts appear nowhere else but in the driver's own messages.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

// What a host's writeTag does with a record of a type.
enum class WriteMeaning {
    Refused,     // the write is refused
    SetsTheLine  // the line is driven to the value, which the record then holds
};

struct TagType {
    const char* name;   // the Type text, compared exactly, letter case included
    const char* role;   // "input", "output": how warnings name such a tag
    bool read;          // its line is read every cycle, and its value is the inverted level
    bool statusRecord;  // the record after it holds its read status
    WriteMeaning write;
};

inline constexpr TagType TAG_TYPES[] = {
    {"DI", "input", true, true, WriteMeaning::Refused},
    {"DO", "output", false, false, WriteMeaning::SetsTheLine},
};

// The row of a Type text; null for a text that names no type.
inline const TagType* tagType(const char* type) {
    for (const TagType& row : TAG_TYPES) {
        if (std::strcmp(type, row.name) == 0) return &row;
    }
    return nullptr;
}

inline bool isReadType(const char* type) {
    const TagType* row = tagType(type);
    return row && row->read;
}
// The record after a record of this type is its status record.
inline bool hasStatusRecord(const char* type) {
    const TagType* row = tagType(type);
    return row && row->statusRecord;
}
inline bool isWrittenType(const char* type) {
    const TagType* row = tagType(type);
    return row && row->write == WriteMeaning::SetsTheLine;
}

// The type names for a message, quoted and joined with `last` before the final one:
// "\"DI\" or \"DO\"", "\"DI\" nor \"DO\"".
inline std::string typeNames(const char* last) {
    std::string names;
    constexpr std::size_t count = sizeof TAG_TYPES / sizeof TAG_TYPES[0];
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) names += i + 1 == count ? std::string(" ") + last + " " : ", ";
        names += std::string("\"") + TAG_TYPES[i].name + "\"";
    }
    return names;
}

// A set of tag types, bit i for TAG_TYPES[i], named at compile time.
consteval unsigned tagTypeBit(const char* name) {
    for (unsigned i = 0; i < sizeof TAG_TYPES / sizeof TAG_TYPES[0]; ++i) {
        if (std::string_view(TAG_TYPES[i].name) == name) return 1u << i;
    }
    throw "no tag type of this name";
}
