// SPDX-License-Identifier: MIT
#include "support/log_lines.h"

// Takes a log line apart by fixed offsets and literal separators, and finds the lines added to a
// ring of recent lines by looking for the last line a mark had seen. A line of another form gives
// nullopt, which levelAndText turns back into the raw line.
std::optional<LogLine> parseLogLine(const std::string& raw) {
    static const std::string MODULE = "] [DIDO_Driver] [";
    static const std::string TID = "] [TID:";
    // The stamp fills indexes 1 to 19, so MODULE has to start at 20. The size test comes first
    // because compare throws when its start lies past the end.
    if (raw.size() < 20 || raw[0] != '[' || raw.compare(20, MODULE.size(), MODULE) != 0) {
        return std::nullopt;
    }
    const size_t levelStart = 20 + MODULE.size();
    const size_t levelEnd = raw.find(TID, levelStart);
    if (levelEnd == std::string::npos) return std::nullopt;
    const size_t tidStart = levelEnd + TID.size();
    const size_t tidEnd = raw.find("] ", tidStart);
    if (tidEnd == std::string::npos || tidEnd == tidStart) return std::nullopt;
    return LogLine{raw.substr(1, 19), raw.substr(levelStart, levelEnd - levelStart),
                   raw.substr(tidStart, tidEnd - tidStart), raw.substr(tidEnd + 2)};
}

std::string levelAndText(const std::string& raw) {
    const std::optional<LogLine> line = parseLogLine(raw);
    return line ? "[" + line->level + "] " + line->text : raw;
}

RingMark::RingMark(const std::vector<std::string>& ring)
    : size_(ring.size()), last_(ring.empty() ? "" : ring.back()) {}

std::vector<std::string> RingMark::after(const std::vector<std::string>& ring) const {
    std::size_t first = 0;
    if (size_ > 0) {
        // Where the marked line lies now; the ring only ever loses lines at its front.
        std::size_t at = std::min(size_, ring.size());
        while (at > 0 && ring[at - 1] != last_) --at;
        // With a mark of size 3 on "c" and a ring now holding b, c, d, the search stops at 2 and d
        // alone is new. If the marked line has dropped out, it reaches 0 and the whole ring counts
        // as new.
        first = at;
    }
    return {ring.begin() + static_cast<std::ptrdiff_t>(first), ring.end()};
}

std::vector<std::string> RingMark::holding(const std::vector<std::string>& ring,
                                           const std::string& needle) const {
    std::vector<std::string> found;
    for (const std::string& line : after(ring)) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}
