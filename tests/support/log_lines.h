// SPDX-License-Identifier: MIT
// The driver's log lines in their parts, and the lines of the logger's ring of recent
// lines since a mark.
#pragma once

#include <optional>
#include <string>
#include <vector>

// "[" stamp "] [DIDO_Driver] [" level "] [TID:" number "] " text, the stamp 19 characters.
struct LogLine {
    std::string stamp;
    std::string level;
    std::string tid;
    std::string text;
};
// Nullopt for a line of any other form.
std::optional<LogLine> parseLogLine(const std::string& raw);

// "[LEVEL] text", or the line unchanged when it is not a log line.
std::string levelAndText(const std::string& raw);

// A place in a copy of the ring of recent lines. The ring drops its oldest lines once it
// is full, so the mark keeps the last line it saw as well as the count.
class RingMark {
public:
    explicit RingMark(const std::vector<std::string>& ring);
    // The lines of a later copy of the ring that came after the mark.
    std::vector<std::string> after(const std::vector<std::string>& ring) const;
    // Those of them that hold `needle`.
    std::vector<std::string> holding(const std::vector<std::string>& ring,
                                     const std::string& needle) const;

private:
    std::size_t size_;
    std::string last_;
};
