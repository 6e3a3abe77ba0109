// SPDX-License-Identifier: MIT
// The tag types, one row each: what the cycle, the status records and a host's write do
// with a record of that Type. Everything that acts on a record's type asks this list; the
// Type texts appear nowhere else but in the driver's own messages.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

// What the driver takes from a record's line.
enum class Reading {
    None,   // nothing: the line is driven, not read
    Level,  // its level, every cycle and at each edge
    Edges   // the number of its edges, from edge events alone; the value is that count
};

// What a host's writeTag does with a record of a type.
enum class WriteMeaning {
    Refused,      // the write is refused
    SetsTheLine,  // the line is driven to the value, which the record then holds
    SetsTheCount  // the value, a whole number from 0 to MAX_COUNT, becomes the count
};

struct TagType {
    const char* name;   // the Type text, compared exactly, letter case included
    const char* role;   // "input", "output", "counter": how warnings name such a tag
    Reading reading;    // what the driver takes from its line
    bool statusRecord;  // the record after it holds its read status
    WriteMeaning write;
};

inline constexpr TagType TAG_TYPES[] = {
    {"DI", "input", Reading::Level, true, WriteMeaning::Refused},
    {"DO", "output", Reading::None, false, WriteMeaning::SetsTheLine},
    {"CNT", "counter", Reading::Edges, true, WriteMeaning::SetsTheCount},
};

// The largest count a double holds exactly: a counter counts on from any count below it.
inline constexpr double MAX_COUNT = 9007199254740992.0;  // 2^53

// The row of a Type text; null for a text that names no type.
inline const TagType* tagType(const char* type) {
    for (const TagType& row : TAG_TYPES) {
        if (std::strcmp(type, row.name) == 0) return &row;
    }
    return nullptr;
}

// Its line is requested as an input, and the cycle keeps its status record.
inline bool isReadType(const char* type) {
    const TagType* row = tagType(type);
    return row && row->reading != Reading::None;
}
// Its value is the number of its line's edges.
inline bool isCountType(const char* type) {
    const TagType* row = tagType(type);
    return row && row->reading == Reading::Edges;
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
// "\"DI\", \"DO\" or \"CNT\"", "\"DI\", \"DO\" nor \"CNT\"".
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
