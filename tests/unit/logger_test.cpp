// SPDX-License-Identifier: MIT
// The asynchronous logger: level filter, queue, line format and its three sinks.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/host.h"
#include "support/temp_dir.h"
#include "support/test_sink.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// A written line taken apart.
struct LogLine {
    std::string stamp;
    std::string level;
    std::string tid;
    std::string text;
};

// "[" stamp "] [DIDO_Driver] [" level "] [TID:" number "] " text, the stamp 19 characters long.
bool parseLine(const std::string& raw, LogLine& line) {
    static const std::string MODULE = "] [DIDO_Driver] [";
    static const std::string TID = "] [TID:";
    // At least 20 characters are required because compare() throws when its start lies beyond the
    // end. With exactly 20 it compares an empty rest and the line is rejected.
    if (raw.size() < 20 || raw[0] != '[' || raw.compare(20, MODULE.size(), MODULE) != 0) {
        return false;
    }
    const size_t levelStart = 20 + MODULE.size();
    const size_t levelEnd = raw.find(TID, levelStart);
    if (levelEnd == std::string::npos) return false;
    const size_t tidStart = levelEnd + TID.size();
    // The first closing bracket after the thread id ends the head, so the text may hold brackets
    // of its own. An empty id is refused below.
    const size_t tidEnd = raw.find("] ", tidStart);
    if (tidEnd == std::string::npos || tidEnd == tidStart) return false;
    // The stamp fills the indexes 1 to 19, and index 20 is its closing bracket, where the module
    // part begins.
    line = {raw.substr(1, 19), raw.substr(levelStart, levelEnd - levelStart),
            raw.substr(tidStart, tidEnd - tidStart), raw.substr(tidEnd + 2)};
    return true;
}

// getline removes the line feed but keeps a carriage return, and it also yields a last line that
// has no line feed. Tests about line ends therefore compare the raw output instead.
std::vector<std::string> splitLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string raw; std::getline(in, raw);) lines.push_back(raw);
    return lines;
}

// Every line of the output taken apart; a line of another form fails the test.
std::vector<LogLine> parse(const std::string& output) {
    std::vector<LogLine> lines;
    for (const std::string& raw : splitLines(output)) {
        LogLine line;
        if (parseLine(raw, line)) {
            lines.push_back(line);
        } else {
            ADD_FAILURE() << "not a log line: \"" << raw << "\"";
        }
    }
    return lines;
}

// Goes through parse(), so a malformed line fails the test and is left out of the result.
std::vector<std::string> texts(const std::string& output) {
    std::vector<std::string> result;
    for (const LogLine& line : parse(output)) result.push_back(line.text);
    return result;
}

// numbered("ring ", 1, 5000) gives "ring 1" to "ring 5000": the second number is a count, not the
// last index.
std::vector<std::string> numbered(const std::string& prefix, int first, int count) {
    std::vector<std::string> result;
    for (int i = first; i < first + count; ++i) result.push_back(prefix + std::to_string(i));
    return result;
}

// Builds the id the same way the expected lines show it, as a decimal number; the cast relies on
// pthread_t being an integer, as it is on Linux.
std::string currentTid() {
    return std::to_string(static_cast<unsigned long>(pthread_self()));
}

std::time_t nowSeconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// Formats local time in the form of the log's stamps. The largest unit comes first with fixed
// widths, so two stamps can be compared as strings.
std::string stampOf(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Points standard output at another descriptor until destroyed.
class StdoutTo {
public:
    // Descriptor 1 is saved before it is replaced. The flushes come before dup2, as text still in
    // the buffers belongs to the old target.
    explicit StdoutTo(int fd) : saved_(dup(1)) {
        std::cout.flush();
        std::fflush(stdout);
        dup2(fd, 1);
    }
    // Flushes while descriptor 1 still is the temporary target, then puts the saved one back. That
    // also gives up this object's hold on the target, which matters for a pipe whose reader waits
    // for its end.
    ~StdoutTo() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    // A copy would restore and close the saved descriptor a second time.
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved_;
};

// Reads from fd until `lines` line feeds have arrived or five seconds have passed.
std::string readLines(int fd, int lines) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::count(text.begin(), text.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waits in steps of 50 ms, so that the deadline is looked at again even when nothing
        // arrives.
        if (poll(&ready, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // An end of file or a read error stops the loop early. The text may then hold fewer lines
        // than asked for, which the callers notice when they compare it.
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// The lines that body has the logger write to the console, each followed by "\n". body
// ends with a shutdown, or a drain, so that they are all there.
template <typename Body>
std::string loggedBy(Body&& body) {
    // Stands in for the console while body runs, and is read before it goes out of scope.
    TestSink console;
    body();
    return console.text();
}

class LoggerTest : public ::testing::Test {
protected:
    // The logger's state is process-wide: start every test from a stopped logger with an empty
    // queue, every level passing and no log file, whatever ran before in this process.
    void SetUp() override {
        // Catches what the short run below writes, so that messages left in the queue by earlier
        // tests reach neither the real console nor the output of this test.
        TestSink leftovers;
        // A start and a stop empty the queue, since shutdown returns after the queued messages are
        // written.
        Logger::init();
        Logger::shutdown();
        Logger::disableFileLogging();
        Logger::setLevel(Logger::DEBUG);
    }
    void TearDown() override {
        Logger::shutdown();
        Logger::disableFileLogging();
    }
};

// Levels are compared as numbers. With DEBUG set, -1 lies below 0 and is dropped, while 4 and 7
// pass even when ERROR is set; setting -1 lets the lowest through as well.
TEST_F(LoggerTest, WritesOnlyLevelsAtOrAboveTheSetOneAndNamesUnknownOnesUNK) {
    struct Case {
        Logger::Level set;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {Logger::DEBUG, {"DEBUG 0", "INFO 1", "WARN 2", "ERROR 3", "UNK 4", "UNK 7"}},
        {Logger::INFO, {"INFO 1", "WARN 2", "ERROR 3", "UNK 4", "UNK 7"}},
        {Logger::ERROR, {"ERROR 3", "UNK 4", "UNK 7"}},
        {static_cast<Logger::Level>(-1),
         {"UNK -1", "DEBUG 0", "INFO 1", "WARN 2", "ERROR 3", "UNK 4", "UNK 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.set));
        const std::string output = loggedBy([&] {
            Logger::setLevel(c.set);
            Logger::init();
            // Each message has its own level number as text, so the output shows which calls got
            // through.
            for (int level : {-1, 0, 1, 2, 3, 4, 7}) {
                Logger::log(static_cast<Logger::Level>(level), "%d", level);
            }
            Logger::shutdown();
        });
        std::vector<std::string> written;
        for (const LogLine& line : parse(output)) written.push_back(line.level + " " + line.text);
        EXPECT_THAT(written, ElementsAreArray(c.written));
    }
}

TEST_F(LoggerTest, WritesTimeModuleLevelCallerThreadAndText) {
    std::string otherTid;
    const std::string output = loggedBy([&] {
        Logger::init();
        Logger::log(Logger::WARN, "pin %d is %s", 7, "stuck");
        std::thread other([&] {
            otherTid = currentTid();
            Logger::log(Logger::INFO, "from another thread");
        });
        // Joined before the shutdown, so that its message is in the queue in time, and before
        // otherTid is read outside the thread.
        other.join();
        Logger::shutdown();
    });

    // Checks the whole form of a line independently of parseLine(), which takes any 19 characters
    // for the stamp. The groups are level, thread id and text.
    const std::regex format(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[DIDO_Driver\] \[(WARN|INFO)\] \[TID:(\d+)\] )"
        R"((.*))");
    const std::vector<std::string> lines = splitLines(output);
    ASSERT_EQ(lines.size(), 2u) << output;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, format)) << lines[0];
    EXPECT_EQ(match[1], "WARN");
    EXPECT_EQ(match[2], currentTid());
    EXPECT_EQ(match[3], "pin 7 is stuck");
    ASSERT_TRUE(std::regex_match(lines[1], match, format)) << lines[1];
    EXPECT_EQ(match[1], "INFO");
    EXPECT_EQ(match[2], otherTid);
    // Both threads are alive at the same time here, so their ids differ, and the ids in the lines
    // are those of the callers rather than of the thread that writes.
    EXPECT_NE(otherTid, currentTid());
    EXPECT_EQ(match[3], "from another thread");
}

TEST_F(LoggerTest, WritesMessagesLoggedBeforeInitInOrderWithTheTimeOfTheirCalls) {
    std::time_t before = 0;
    std::time_t after = 0;
    // SetUp left the logger stopped, so these two messages can do no more than wait in the queue.
    // The seconds around the calls bound the stamps that are accepted later.
    const std::string stopped = loggedBy([&] {
        before = nowSeconds();
        Logger::log(Logger::INFO, "early %d", 1);
        Logger::log(Logger::ERROR, "early %d", 2);
        after = nowSeconds();
    });
    EXPECT_EQ(stopped, "") << "nothing is written without a logging thread";
    // With no thread to take the messages out, a drain that may not wait has to report failure.
    EXPECT_FALSE(Logger::drain(std::chrono::milliseconds(0)));

    // Writing in a later second tells a stamp of the call from one of the writing.
    while (nowSeconds() <= after) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string output = loggedBy([] {
        Logger::init();
        Logger::log(Logger::INFO, "late");
        Logger::shutdown();
    });

    const std::vector<LogLine> lines = parse(output);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "early 1");
    EXPECT_EQ(lines[1].text, "early 2");
    EXPECT_EQ(lines[2].text, "late");
    for (int i : {0, 1}) {
        // The stamps are compared as text: each early line must carry a second from the span of
        // its call, though it was written later.
        EXPECT_GE(lines[i].stamp, stampOf(before));
        EXPECT_LE(lines[i].stamp, stampOf(after));
    }
    EXPECT_GT(lines[2].stamp, stampOf(after));
}

TEST_F(LoggerTest, KeepsTheFirst8191MessagesWhileStoppedAndCountsTheDroppedOnes) {
    const std::string output = loggedBy([] {
        // 8691 messages go to a stopped logger. The first 8191 stay and the last 500, "queued
        // 8191" to "queued 8690", are dropped.
        for (int i = 0; i < 8191 + 500; ++i) Logger::log(Logger::INFO, "queued %d", i);
        Logger::init();
        Logger::shutdown();
    });
    EXPECT_EQ(texts(output), numbered("queued ", 0, 8191));

    // The first message that finds room again is preceded by the count, once.
    const std::string later = loggedBy([] {
        Logger::log(Logger::INFO, "after the drops");
        Logger::log(Logger::INFO, "and one more");
        Logger::init();
        Logger::shutdown();
    });
    std::vector<std::string> written;
    for (const LogLine& line : parse(later)) written.push_back(line.level + " " + line.text);
    // The notice has the level WARN and stands before the message that brought it. The second
    // message has none, so the count was reset.
    EXPECT_THAT(written, ElementsAre("WARN 500 log lines dropped", "INFO after the drops",
                                     "INFO and one more"));
}

TEST_F(LoggerTest, CutsATextLongerThan511Characters) {
    std::string longText;
    // The letters change with the position, so a cut in the wrong place or a shifted text would
    // show.
    for (int i = 0; i < 600; ++i) longText += static_cast<char>('a' + i % 26);
    // 511 characters pass whole, 512 lose one and 600 lose 89.
    for (size_t length : {511u, 512u, 600u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string output = loggedBy([&] {
            Logger::init();
            Logger::log(Logger::INFO, "%s", longText.substr(0, length).c_str());
            Logger::shutdown();
        });
        EXPECT_THAT(texts(output), ElementsAre(longText.substr(0, 511)));
    }
}

TEST_F(LoggerTest, WritesNoEscapeSequenceIntoAPipe) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    {
        // Nobody reads the pipe until the logger has stopped; five short lines fit into its
        // buffer, so the writer does not block.
        StdoutTo pipeOut(ends[1]);
        Logger::init();
        for (int level = 0; level <= 4; ++level) {
            Logger::log(static_cast<Logger::Level>(level), "level %d", level);
        }
        Logger::shutdown();
    }
    // With descriptor 1 restored, this closes the last writing end. If lines were lacking,
    // readLines would then meet the end of the pipe instead of waiting for its five seconds.
    close(ends[1]);
    const std::string output = readLines(ends[0], 5);
    close(ends[0]);
    EXPECT_THAT(texts(output), ElementsAreArray(numbered("level ", 0, 5)));
    EXPECT_EQ(output.find('\033'), std::string::npos) << output;
}

TEST_F(LoggerTest, ColoursEachLineOnATerminalAndResetsAfterIt) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);  // pass the bytes through unchanged, no "\r" added before "\n"
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    // Indexed by level. The unknown level has no colour of its own, yet its line is still followed
    // by the reset, as the pattern below demands.
    const char* const colours[] = {"\033[36m", "\033[32m", "\033[33m", "\033[31m", ""};
    const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR", "UNK"};
    {
        StdoutTo terminal(slave);
        Logger::init();
        for (int level = 0; level <= 4; ++level) {
            Logger::log(static_cast<Logger::Level>(level), "level %d", level);
        }
        Logger::shutdown();
    }
    // Read while the slave is still open: on Linux a master whose last slave has been closed ends
    // with a read error.
    const std::string output = readLines(master, 5);
    close(slave);
    close(master);

    // Group 1 is the colour, which may be absent, and group 2 the plain line, in which no further
    // escape may occur. The reset at the end is required for every level.
    const std::regex coloured(R"((\x1b\[3\dm)?(\[[^\x1b]*)\x1b\[0m)");
    const std::vector<std::string> lines = splitLines(output);
    ASSERT_EQ(lines.size(), 5u) << output;
    for (int level = 0; level <= 4; ++level) {
        SCOPED_TRACE(names[level]);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[level], match, coloured)) << lines[level];
        EXPECT_EQ(match[1], colours[level]);
        LogLine line;
        ASSERT_TRUE(parseLine(match[2], line)) << match[2];
        EXPECT_EQ(line.level, names[level]);
        EXPECT_EQ(line.text, "level " + std::to_string(level));
    }
    // The ring keeps the lines without colour; on the terminal a WARN line is wrapped whole.
    const std::vector<std::string> ring = Logger::recentLines();
    ASSERT_GE(ring.size(), 5u);
    // The five newest lines are the levels 0 to 4 in order, so WARN, level 2, is the third from
    // the end.
    const std::string& warn = ring[ring.size() - 3];
    EXPECT_EQ(warn.find('\033'), std::string::npos) << warn;
    EXPECT_THAT(output, HasSubstr("\033[33m" + warn + "\033[0m\n"));
}

TEST_F(LoggerTest, AppendsToAnExistingLogFileTheSameLinesAsTheConsole) {
    TempDir dir;
    // The file exists with content before logging is enabled, so a logger that truncated it would
    // lose this line and fail the comparison.
    const std::string path = dir.write("dido_driver.log", "from an earlier run\n");
    const std::string output = loggedBy([&] {
        Logger::enableFileLogging(path);
        Logger::init();
        // This line end is part of the format, not of an argument, so the ring keeps it unescaped.
        Logger::log(Logger::WARN, "ends in a line break\r\n");
        Logger::log(Logger::INFO, "plain");
        Logger::shutdown();
    });

    const std::string file = readFile(path);
    EXPECT_EQ(file, "from an earlier run\n" + output);
    EXPECT_THAT(file, HasSubstr("] ends in a line break\n["));
    EXPECT_THAT(file, EndsWith("] plain\n"));
    // The ring keeps the text as logged; the file ends it with its one line feed.
    const std::vector<std::string> ring = Logger::recentLines();
    // Checked first, because with fewer than two lines the unsigned index size() - 2 would wrap
    // around.
    ASSERT_GE(ring.size(), 2u);
    EXPECT_THAT(ring[ring.size() - 2], EndsWith("] ends in a line break\r\n"));
    // The last two characters of the first ring line are its "\r\n"; they are cut and one line
    // feed is put in their place.
    EXPECT_EQ(file, "from an earlier run\n" +
                        ring[ring.size() - 2].substr(0, ring[ring.size() - 2].size() - 2) + "\n" +
                        ring.back() + "\n");

    // Shutdown closed the file; a later run writes to it only once it is enabled again.
    const std::string later = loggedBy([] {
        Logger::init();
        Logger::log(Logger::INFO, "after the file was closed");
        Logger::shutdown();
    });
    // The console works as before in the later run, while the file stays byte for byte what it
    // was.
    EXPECT_THAT(texts(later), ElementsAre("after the file was closed"));
    EXPECT_EQ(readFile(path), file);
}

enum class LineEndSink { PIPE, TERMINAL, FILE };

struct LineEndCase {
    const char* name;
    LineEndSink sink;
};

class LineEnds : public LoggerTest, public ::testing::WithParamInterface<LineEndCase> {};

// The console and the file end every record with one "\n", whatever line end its text has
// (a journal shows a carriage return as binary data); the ring keeps the text as logged.
TEST_P(LineEnds, EveryRecordEndsInOneLineFeedAndTheRingKeepsTheText) {
    // The format's own line end; one of an argument is escaped (tested below).
    const std::vector<std::string> logged = {"ends in CR LF\r\n", "ends in LF\n", "ends in nothing",
                                             "ends in CR LF twice\r\n\r\n"};
    // The texts are repeated as formats, because their line ends have to stand in the format
    // itself. They must stay in the same order as `logged`, which is compared by index.
    auto logAll = [] {
        Logger::init();
        Logger::log(Logger::INFO, "ends in CR LF\r\n");
        Logger::log(Logger::INFO, "ends in LF\n");
        Logger::log(Logger::INFO, "ends in nothing");
        Logger::log(Logger::INFO, "ends in CR LF twice\r\n\r\n");
        Logger::shutdown();
    };
    std::string output;
    switch (GetParam().sink) {
        case LineEndSink::PIPE: {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            {
                StdoutTo pipeOut(ends[1]);
                logAll();
            }
            close(ends[1]);
            output = readLines(ends[0], 4);
            close(ends[0]);
            break;
        }
        case LineEndSink::TERMINAL: {
            int master = -1, slave = -1;
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            termios raw{};
            ASSERT_EQ(tcgetattr(slave, &raw), 0);
            // In its default mode the terminal would add a carriage return before each line feed,
            // and the exact comparison at the end would fail.
            cfmakeraw(&raw);
            ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
            {
                StdoutTo terminal(slave);
                logAll();
            }
            output = readLines(master, 4);
            close(slave);
            close(master);
            break;
        }
        case LineEndSink::FILE: {
            TempDir dir;
            // Keeps the console's copy of the lines out of the real output; the result of this
            // case is the file alone, read before the folder goes.
            TestSink console;
            Logger::enableFileLogging(dir.file("dido_driver.log"));
            logAll();
            output = readFile(dir.file("dido_driver.log"));
            break;
        }
    }
    const std::vector<std::string> ring = Logger::recentLines();
    // Guards the unsigned subtraction in the index below: with 4 texts, the loop looks at the last
    // 4 lines of the ring, oldest first.
    ASSERT_GE(ring.size(), logged.size());
    std::string expected;
    for (size_t i = 0; i < logged.size(); ++i) {
        const std::string& line = ring[ring.size() - logged.size() + i];
        EXPECT_THAT(line, EndsWith("] " + logged[i]));
        // Removes the trailing carriage returns and line feeds in any number, so "\r\n\r\n" loses
        // four characters. What comes before them is never empty, as the line starts with its
        // head.
        const std::string body = line.substr(0, line.find_last_not_of("\r\n") + 1);
        // The messages are all INFO, so on the terminal each one is wrapped in green and the line
        // feed follows the reset.
        expected += GetParam().sink == LineEndSink::TERMINAL ? "\033[32m" + body + "\033[0m\n"
                                                             : body + "\n";
    }
    EXPECT_EQ(output, expected);
}

INSTANTIATE_TEST_SUITE_P(OnEachSink, LineEnds,
                         ::testing::Values(LineEndCase{"Pipe", LineEndSink::PIPE},
                                           LineEndCase{"Terminal", LineEndSink::TERMINAL},
                                           LineEndCase{"File", LineEndSink::FILE}),
                         [](const auto& info) { return std::string(info.param.name); });

// 5000 messages stay below the 8191 the queue holds, so none may be dropped, and shutdown has to
// write what is still waiting instead of just stopping the thread.
TEST_F(LoggerTest, WritesEveryQueuedLineBeforeShutdownReturns) {
    const std::string output = loggedBy([] {
        Logger::init();
        for (int i = 0; i < 5000; ++i) Logger::log(Logger::INFO, "line %d", i);
        Logger::shutdown();
    });
    EXPECT_EQ(texts(output), numbered("line ", 0, 5000));
}

TEST_F(LoggerTest, ARestartedLoggerWritesWhatWasLoggedWhileItWasStopped) {
    const std::string first = loggedBy([] {
        Logger::init();
        Logger::log(Logger::INFO, "first run");
        Logger::shutdown();
        // The logger is stopped, so this message stays queued and must come out in the next run,
        // ahead of that run's own message.
        Logger::log(Logger::INFO, "between runs");
    });
    const std::string second = loggedBy([] {
        Logger::init();
        Logger::log(Logger::INFO, "second run");
        Logger::shutdown();
    });
    EXPECT_THAT(texts(first), ElementsAre("first run"));
    EXPECT_THAT(texts(second), ElementsAre("between runs", "second run"));
}

// A second init must leave the running thread as it is, and a second shutdown must return although
// nothing runs. One message then gives exactly one line.
TEST_F(LoggerTest, InitWhileRunningAndShutdownWhileStoppedDoNothing) {
    const std::string output = loggedBy([] {
        Logger::init();
        Logger::init();
        Logger::log(Logger::INFO, "once");
        Logger::shutdown();
        Logger::shutdown();
    });
    EXPECT_THAT(texts(output), ElementsAre("once"));
}

TEST_F(LoggerTest, TheRingKeepsTheLast5000LinesOldestFirst) {
    const std::string output = loggedBy([] {
        // Logged while stopped; 5000 messages fit into the queue and come out in a single run.
        for (int i = 0; i < 5000; ++i) Logger::log(Logger::INFO, "ring %d", i);
        Logger::init();
        Logger::shutdown();
    });
    std::vector<std::string> ring = Logger::recentLines();
    // The 5000 lines fill the ring completely, so nothing older is left in it and it can be
    // compared with the whole output.
    EXPECT_EQ(ring, splitLines(output)) << "the ring holds the console's lines";

    // One more line pushes out "ring 0" and leaves "ring 1" to "ring 5000".
    loggedBy([] {
        Logger::log(Logger::INFO, "ring %d", 5000);
        Logger::init();
        Logger::shutdown();
    });
    ring = Logger::recentLines();
    std::string joined;
    for (const std::string& line : ring) joined += line + "\n";
    EXPECT_EQ(texts(joined), numbered("ring ", 1, 5000)) << "the 5001st line replaced the first";
}

// Order is promised within one thread alone; lines of different threads may be mixed in any way,
// so they are sorted by producer before the comparison.
TEST_F(LoggerTest, ConcurrentProducersHaveEveryLineWrittenOnceInTheirOrder) {
    constexpr int PRODUCERS = 4;
    // Four times 2000 is 8000, below the 8191 messages the queue takes.
    constexpr int MESSAGES = 2000;  // all fit into the queue even if the drain stalls
    // Sized in advance, so that each thread writes its own element and the vector is not changed
    // while they run.
    std::vector<std::string> tids(PRODUCERS);
    const std::string output = loggedBy([&] {
        Logger::init();
        std::atomic<bool> go{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            // The producer's number is captured by value, since the loop variable moves on while
            // the thread runs; the rest is shared by reference.
            producers.emplace_back([&, p] {
                tids[p] = currentTid();
                while (!go) std::this_thread::yield();
                for (int i = 0; i < MESSAGES; ++i) Logger::log(Logger::INFO, "%d:%d", p, i);
            });
        }
        // Releases the producers together, so that their calls overlap instead of coming one
        // thread after the other.
        go = true;
        // Every producer has finished before the shutdown, so no message can arrive after the last
        // one is written.
        for (std::thread& producer : producers) producer.join();
        Logger::shutdown();
    });

    std::vector<std::vector<int>> seen(PRODUCERS);
    for (const LogLine& line : parse(output)) {
        int p = -1;
        int i = -1;
        // These assertions end the test on a bad line, because p is used as an index right after
        // them.
        ASSERT_EQ(std::sscanf(line.text.c_str(), "%d:%d", &p, &i), 2) << line.text;
        ASSERT_TRUE(p >= 0 && p < PRODUCERS) << line.text;
        EXPECT_EQ(line.tid, tids[p]) << line.text;
        seen[p].push_back(i);
    }
    std::vector<int> expected(MESSAGES);
    for (int i = 0; i < MESSAGES; ++i) expected[i] = i;
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(seen[p], expected) << "producer " << p;
}

// Exit codes of the children in the tests below.
constexpr int CHILD_DONE = 0;
// The codes are distinct so that the parent can tell what happened: the two for a missing thread
// limit and a missing tmpfs lead to a skipped test, the others to a failure.
constexpr int CHILD_NO_THREAD_LIMIT = 77;
constexpr int CHILD_SETUP_FAILED = 78;
constexpr int CHILD_WROTE_EARLY = 79;
constexpr int CHILD_NO_TMPFS = 80;

// How a forked child ended and what it wrote.
struct ChildRun {
    bool ended = false;  // within the time given; otherwise it was killed
    // The raw value from waitpid, to be taken apart with WIFEXITED, WEXITSTATUS and WTERMSIG.
    int status = 0;
    std::string logged;  // the console's lines, from a test sink in its place
    std::string err;
};

// Runs body in a forked child, its standard error going to a file, and kills it if it runs
// longer than `limit`. The console is a test sink, or the descriptor `console` when given.
ChildRun runInChild(const std::function<int()>& body, int console = -1,
                    std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Made before the fork, so both processes know the paths. The child leaves through _exit,
    // which runs no destructors, so the folder is still there when the parent reads the files.
    TempDir dir;
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    const std::string loggedPath = dir.file("logged");
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Opened before body, which may give up root.
        const int logged = open(loggedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || logged < 0 || dup2(console >= 0 ? console : out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(CHILD_SETUP_FAILED);
        }
        // Left empty when a descriptor is given, because the logger then has to write to the real
        // descriptor 1.
        std::optional<TestSink> sink;
        if (console < 0) sink.emplace();
        const int code = body();
        std::fflush(nullptr);
        if (sink) {
            // The sink's text lives in the child's memory, so it is handed to the parent through
            // the file. A short write counts as a failed setup.
            const std::string text = sink->text();
            if (write(logged, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                _exit(CHILD_SETUP_FAILED);
            }
        }
        // Leaves at once, without running exit handlers that the child inherited from the test
        // program.
        _exit(code);
    }
    ChildRun run;
    // Without a child the run comes back as not ended, which the callers treat as a failure.
    if (child < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!run.ended && std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the call returns 0 while the child still runs, so the loop can keep an eye
        // on the deadline.
        run.ended = waitpid(child, &run.status, WNOHANG) == child;
        if (!run.ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!run.ended) {
        kill(child, SIGKILL);
        // Collects the killed child so that no zombie stays behind; `ended` remains false.
        waitpid(child, &run.status, 0);
    }
    // The file is absent if the child died before it could create it; the text then stays empty.
    if (std::filesystem::exists(loggedPath)) run.logged = readFile(loggedPath);
    run.err = readFile(errPath);
    return run;
}

std::string describe(const ChildRun& run) {
    if (!run.ended) return "the child hung and was killed";
    // The kind of ending is asked first, as an exit code has a meaning only for a child that left
    // by itself.
    if (WIFSIGNALED(run.status))
        return "the child died by signal " + std::to_string(WTERMSIG(run.status));
    return "the child exited with " + std::to_string(WEXITSTATUS(run.status)) + "\n" + run.err;
}

bool endedWell(const ChildRun& run) {
    return run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == CHILD_DONE;
}

// Runs in a forked child: makes thread creation fail, tries to start the logger, lifts the limit
// and starts it again.
int startWithoutThreads() {
    rlimit limit{};
    // Afterwards `limit` holds the values that are put back below. The two failures are kept
    // apart, because a limit that does not bind here is a reason to skip the test.
    switch (denyNewThreads(limit)) {
        case ThreadDenial::Denied:
            break;
        case ThreadDenial::NotBinding:
            return CHILD_NO_THREAD_LIMIT;
        case ThreadDenial::SetupFailed:
            return CHILD_SETUP_FAILED;
    }

    // The ring stands in for the output: a line written while no thread can run would show up in
    // it.
    const std::vector<std::string> ringBefore = Logger::recentLines();
    Logger::log(Logger::INFO, "before the failed start");
    // This start must fail, leaving the message before it and the one after it in the queue. The
    // shutdown then has no thread to stop.
    Logger::init();
    Logger::log(Logger::INFO, "after the failed start");
    Logger::shutdown();
    if (Logger::recentLines() != ringBefore) return CHILD_WROTE_EARLY;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return CHILD_SETUP_FAILED;
    // With the limit lifted the thread can start; it writes the two waiting messages first and
    // then the new one.
    Logger::init();
    Logger::log(Logger::INFO, "by the later run");
    Logger::shutdown();
    std::fflush(nullptr);
    return CHILD_DONE;
}

TEST_F(LoggerTest, ALoggingThreadThatCannotStartIsReportedAndTheMessagesWait) {
    // Runs in a child, because the limit and its change of state must not reach the other tests of
    // this process.
    const ChildRun run = runInChild(startWithoutThreads);
    ASSERT_TRUE(run.ended && WIFEXITED(run.status)) << describe(run);
    if (WEXITSTATUS(run.status) == CHILD_NO_THREAD_LIMIT) {
        GTEST_SKIP() << "the process limit does not stop thread creation here";
    }
    ASSERT_NE(WEXITSTATUS(run.status), CHILD_WROTE_EARLY)
        << "nothing is written before the limit is lifted";
    ASSERT_EQ(WEXITSTATUS(run.status), CHILD_DONE) << run.err;

    const std::string& err = run.err;
    EXPECT_THAT(err, HasSubstr("logging thread could not be started"));
    // One failed start gives one line, and it goes to standard error, while the messages
    // themselves keep waiting.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, EndsWith("\n"));
    EXPECT_THAT(texts(run.logged), ElementsAre("before the failed start", "after the failed start",
                                               "by the later run"));
}

TEST_F(LoggerTest, EscapesControlBytesOfTheArgumentsAndKeepsTheFormatsOwnLineEnd) {
    // Length chosen for the last case: 510 letters and one line feed fill the 511 characters a
    // message may have.
    const std::string cut(510, 'a');
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas of the cases cannot capture anything; the long
        // text is handed in as an argument.
        void (*emit)(const std::string& cut);
        std::string text;
    };
    const Case cases[] = {
        {"a tag name that forges a line",
         [](const std::string&) {
             Logger::log(Logger::INFO, "Tag Name:%s,Type:%s\n",
                         "x\n[2026-01-01 00:00:00] [DIDO_Driver] [ERROR] [TID:1] forged", "DI");
         },
         "Tag Name:x\\n[2026-01-01 00:00:00] [DIDO_Driver] [ERROR] [TID:1] forged,Type:DI\n"},
        {"tool output that drives the terminal",
         [](const std::string&) {
             // The escape character and the line feed come from the argument and are written out
             // as text, while the "\r\n" of the format stays as it is.
             Logger::log(Logger::INFO, "gpioget error: %s\r\n", "\033[2Jgone\n");
         },
         "gpioget error: \\x1b[2Jgone\\n\r\n"},
        {"tab, other control bytes and DEL",
         [](const std::string&) { Logger::log(Logger::INFO, "%s", "a\tb\001c\177d"); },
         "a\\tb\\x01c\\x7fd"},
        {"a line end of the argument where the format has none",
         [](const std::string&) { Logger::log(Logger::DEBUG, "Output: %s", "0 1\n"); },
         "Output: 0 1\\n"},
        {"an argument's CR LF before the format's LF",
         [](const std::string&) { Logger::log(Logger::INFO, "%s\n", "x\r\n"); }, "x\\r\\n\n"},
        {"the system's own text",
         [](const std::string&) { Logger::log(Logger::INFO, "XML File Loaded Correctly..\r\n"); },
         "XML File Loaded Correctly..\r\n"},
        {"UTF-8", [](const std::string&) { Logger::log(Logger::INFO, "%s", "Pumpe \xc3\xbc"); },
         "Pumpe \xc3\xbc"},
        {"control bytes after whole words of plain text",
         [](const std::string&) {
             // The control bytes stand at the offsets 8, 24 and 40, each the first byte after a
             // multiple of eight. The literals are split because a hex escape would swallow the
             // hex digits that follow it.
             Logger::log(Logger::INFO, "%s",
                         "01234567\x01"
                         "89abcdefghijklm\x7f"
                         "0123456789abcde\x9b");
         },
         "01234567\\x0189abcdefghijklm\\x7f0123456789abcde\\x9b"},
        // C1 controls, as characters and as bytes that are no character (a terminal that
        // honours them reads both).
        {"CSI as a character",
         [](const std::string&) {
             // The two bytes form one UTF-8 character, U+009B, so the escape names the character.
             // The raw byte 0x9b further down is no character and is written as a byte.
             Logger::log(Logger::INFO, "%s",
                         "\xc2\x9b"
                         "2J");
         },
         "\\u009b2J"},
        {"the first and last C1 characters, and NEL",
         [](const std::string&) { Logger::log(Logger::INFO, "%s", "\xc2\x80|\xc2\x9f|\xc2\x85"); },
         "\\u0080|\\u009f|\\u0085"},
        {"CSI as a raw byte",
         [](const std::string&) {
             Logger::log(Logger::INFO, "%s",
                         "\x9b"
                         "2J");
         },
         "\\x9b2J"},
        {"raw bytes 0x80 and 0x9f, and a run of continuation bytes",
         [](const std::string&) { Logger::log(Logger::INFO, "%s", "\x80 \x9f \x8a\x8a"); },
         "\\x80 \\x9f \\x8a\\x8a"},
        {"an overlong form is no character: its bytes count alone",
         [](const std::string&) { Logger::log(Logger::INFO, "%s", "\xe0\x82\x9b"); },
         "\xe0\\x82\\x9b"},
        {"characters whose bytes hold 0x80..0x9f are kept",
         [](const std::string&) {
             // The bytes 0x82, 0x9f, 0x98 and 0x80 are parts of longer characters here and must
             // not be escaped. U+00A0 is the first character above the C1 range.
             Logger::log(Logger::INFO, "%s", "\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0");
         },
         "\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"a lead byte at the end, and Latin-1 bytes that are no control",
         [](const std::string&) { Logger::log(Logger::INFO, "%s", "\xe9t\xe9 \xc2"); },
         "\xe9t\xe9 \xc2"},
        {"a cut text, whose line end is the argument's",
         [](const std::string& text) {
             // The expected text shows that the cut comes before the escaping: 510 letters and the
             // argument's line feed make 511 characters, and the line feed then becomes two, so
             // 512 are written. The format's own line end falls to the cut.
             Logger::log(Logger::INFO, "%s\r\n", (text + "\n" + std::string(100, 'b')).c_str());
         },
         cut + "\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loggedBy([&] {
            Logger::init();
            c.emit(cut);
            Logger::shutdown();
        });
        // The ring is used instead of the console's text because it keeps the line end of the
        // format, which the cases compare too.
        const std::vector<std::string> ring = Logger::recentLines();
        ASSERT_FALSE(ring.empty());
        LogLine line;
        ASSERT_TRUE(parseLine(ring.back(), line)) << ring.back();
        EXPECT_EQ(line.text, c.text);
    }
}

// What stands at the log file's path.
struct Planted {
    std::string path;
    int reader = -1;     // a FIFO's reader, kept open by the test
    std::string target;  // where a link points
};

Planted plantedAt(const std::string& path, int reader = -1, const std::string& target = "") {
    return Planted{path, reader, target};
}

// One thing that can stand at the log file's path. The plant function runs in the parent before
// the child is forked, so the child finds it ready.
struct FileKindCase {
    const char* name;
    Planted (*plant)(const TempDir& dir);
    const char* says;   // the ERROR line after the path
    bool unprivileged;  // run without root, whose writes folder permissions do not bind
};

const FileKindCase FILE_KINDS[] = {
    {"Fifo",
     [](const TempDir& dir) {
         const std::string path = dir.file("dido_driver.log");
         mkfifo(path.c_str(), 0644);
         return plantedAt(path);
     },
     " is a FIFO, not a regular file: file logging is off for this run", false},
    {"FifoWithAReader",
     [](const TempDir& dir) {
         const std::string path = dir.file("dido_driver.log");
         mkfifo(path.c_str(), 0644);
         // O_NONBLOCK lets this open return although there is no writer. With a reader present an
         // open for writing succeeds, so the FIFO cannot be recognised by a failing open.
         return plantedAt(path, open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
     },
     " is a FIFO, not a regular file: file logging is off for this run", false},
    {"SymlinkToAFile",
     [](const TempDir& dir) {
         // The target has content, so a write through the link would be seen when its state is
         // compared afterwards.
         Planted planted =
             plantedAt(dir.file("dido_driver.log"), -1, dir.write("target", "kept\n"));
         symlink(planted.target.c_str(), planted.path.c_str());
         return planted;
     },
     " is a symbolic link, not a regular file: file logging is off for this run", false},
    {"DanglingSymlink",
     [](const TempDir& dir) {
         // The target does not exist; an open that creates files and follows the link would bring
         // it into being.
         Planted planted = plantedAt(dir.file("dido_driver.log"), -1, dir.file("target"));
         symlink(planted.target.c_str(), planted.path.c_str());
         return planted;
     },
     " is a symbolic link, not a regular file: file logging is off for this run", false},
    {"Folder",
     [](const TempDir& dir) {
         mkdir(dir.file("dido_driver.log").c_str(), 0755);
         return plantedAt(dir.file("dido_driver.log"));
     },
     " is a folder, not a regular file: file logging is off for this run", false},
    {"ReadOnlyFolder",
     [](const TempDir& dir) {
         // Lets the unprivileged child pass through the temporary folder, so that it is the folder
         // below, without write permission, that refuses the file.
         chmod(dir.path().c_str(), 0755);
         mkdir(dir.file("ro").c_str(), 0555);
         return plantedAt(dir.file("ro/dido_driver.log"));
     },
     " could not be opened (Permission denied): file logging is off for this run", true},
    {"MissingFolder",
     [](const TempDir& dir) { return plantedAt(dir.file("missing/dido_driver.log")); },
     " could not be opened (No such file or directory): file logging is off for this run", false},
};

// A file's content, or that there is none.
std::string stateOf(const std::string& path) {
    return std::filesystem::exists(path) ? readFile(path) : "(no file)";
}

class LogFileKind : public LoggerTest, public ::testing::WithParamInterface<FileKindCase> {};

// Run in a child: an open that waits (a FIFO without a reader) must not hang the test.
TEST_P(LogFileKind, TurnsFileLoggingOffWithOneErrorLine) {
    TempDir dir;
    const std::string good = dir.write("good.log", "");
    chmod(good.c_str(), 0666);  // open to an unprivileged child
    const Planted planted = GetParam().plant(dir);
    // Remembered before the child runs, so that a changed or newly created target can be told
    // afterwards.
    const std::string targetBefore = stateOf(planted.target);
    const ChildRun run = runInChild([&] {
        // Happens inside the child, so the test program keeps its rights. runInChild has opened
        // its files by then.
        if (GetParam().unprivileged && !dropRoot()) return CHILD_SETUP_FAILED;
        Logger::enableFileLogging(good);
        Logger::enableFileLogging(planted.path);  // closes the good file first
        Logger::init();
        Logger::log(Logger::INFO, "console only");
        Logger::shutdown();
        Logger::disableFileLogging();
        return CHILD_DONE;
    });
    ASSERT_TRUE(endedWell(run)) << describe(run);

    std::vector<std::string> written;
    for (const LogLine& line : parse(run.logged)) written.push_back(line.level + " " + line.text);
    // One error line comes ahead of the message, and the message still reaches the console.
    EXPECT_THAT(written, ElementsAre("ERROR The log file " + planted.path + GetParam().says,
                                     "INFO console only"));
    EXPECT_EQ(run.err, "");
    // The file enabled first stays empty: after the refused path the logger does not fall back to
    // it.
    EXPECT_EQ(readFile(good), "");
    if (planted.reader >= 0) {
        char byte;
        // The reader does not block: it gets 0 at the end of the FIFO or -1 when there is nothing
        // to read, and a positive count only if a byte was written.
        EXPECT_LE(read(planted.reader, &byte, 1), 0) << "something was written into the FIFO";
        close(planted.reader);
    }
    if (!planted.target.empty()) {
        EXPECT_EQ(stateOf(planted.target), targetBefore);
    }
    // The logger must not create the folder that its path lacks.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

INSTANTIATE_TEST_SUITE_P(AtTheLogFilePath, LogFileKind, ::testing::ValuesIn(FILE_KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, TheLogFileDescriptorIsNotInheritedByPrograms) {
    TempDir dir;
    Logger::enableFileLogging(dir.file("dido_driver.log"));
    // Starts as false, so the test also fails when no descriptor for the log file is found.
    bool closeOnExec = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Each entry is a link named after a descriptor and pointing to its file. The overload
        // with an error code gives an empty path instead of throwing when a link cannot be read.
        if (std::filesystem::read_symlink(entry.path(), error) == dir.file("dido_driver.log")) {
            const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
            closeOnExec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
        }
    }
    Logger::disableFileLogging();
    EXPECT_TRUE(closeOnExec);
}

// 346 characters, below the 511 at which a text is cut, so the console shows it whole.
const std::string TOO_LONG =
    "a line too long for the room left in the file " + std::string(300, '.');
const std::string FITS = "a short line that fits";

// In a child: the file may grow by room for one short line and the notice after it (as on
// a nearly full disk), so two long lines go in part, are taken back, and the short one fits.
int writeAgainstAFileSizeLimit(const std::string& path) {
    Logger::enableFileLogging(path);
    Logger::init();
    const std::string first = "before the limit";
    Logger::log(Logger::INFO, "%s", first.c_str());
    // The first line has to be in the file before its size is measured.
    if (!Logger::drain()) return CHILD_SETUP_FAILED;
    const std::string file = readFile(path);
    // What remains of the one line without its text and line feed is the length of the head, which
    // the room below is computed from.
    const size_t head = file.size() - first.size() - 1;  // date, name, level and thread id
    const size_t notice = std::strlen("2 log lines are missing from the log file");
    // Thread ids of the caller and the logging thread may differ in length.
    const size_t room = 2 * (head + 8) + FITS.size() + notice + 2;
    // Makes sure that a long line really does not fit. With a thread id of 15 digits the head has
    // 65 characters: the room is 2 * 73 + 22 + 41 + 2 = 211, and a long line needs 65 + 346 + 1 =
    // 412.
    if (head + TOO_LONG.size() + 1 <= room) return CHILD_SETUP_FAILED;
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return CHILD_SETUP_FAILED;
    // Lowers the soft limit and leaves the hard one, so that the old limit can be put back later
    // without special rights.
    const rlimit tight{static_cast<rlim_t>(file.size() + room), limit.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0) return CHILD_SETUP_FAILED;
    // Along with the error for a file grown too large, the kernel sends SIGXFSZ, which by default
    // ends the process. The child has to survive that for the test to pass.
    Logger::log(Logger::INFO, "%s", TOO_LONG.c_str());
    Logger::log(Logger::INFO, "%s", TOO_LONG.c_str());
    Logger::log(Logger::INFO, "%s", FITS.c_str());
    // Comes before the limit is restored, so that the three messages are written while it applies.
    Logger::shutdown();
    Logger::disableFileLogging();
    setrlimit(RLIMIT_FSIZE, &limit);  // for what the child writes after
    return CHILD_DONE;
}

TEST_F(LoggerTest, AfterAFailedFileWriteTheNextLineTriesAgainAndTheFileHoldsWholeLines) {
    TempDir dir;
    const std::string path = dir.file("dido_driver.log");
    const ChildRun run = runInChild([&] { return writeAgainstAFileSizeLimit(path); });
    ASSERT_TRUE(endedWell(run)) << describe(run);
    const std::string& shown = run.logged;

    const std::string file = readFile(path);
    // No piece of the two long lines may be left in the file, and the notice follows the first
    // line that could be written.
    EXPECT_THAT(texts(file),
                ElementsAre("before the limit", FITS, "2 log lines are missing from the log file"))
        << file;
    std::vector<std::string> console;
    for (const LogLine& line : parse(shown)) console.push_back(line.level + " " + line.text);
    // The console misses nothing. The error comes once, after the first line that failed, and not
    // again for the second.
    EXPECT_THAT(console,
                ElementsAre("INFO before the limit", "INFO " + TOO_LONG,
                            "ERROR The log file could not be written (File too large): its lines "
                            "are lost until a write succeeds",
                            "INFO " + TOO_LONG, "INFO " + FITS,
                            "WARN 2 log lines are missing from the log file"));
}

// In a child, on a tmpfs of its own that the test fills: the notice of the lost lines goes
// into the file only when the file has room for it, and until then the count goes on.
int writeOnAFullDisk(const std::string& disk, const std::string& copy) {
    // A mount namespace of its own, with propagation made private before the tmpfs is mounted,
    // keeps the mount out of the rest of the system. It needs rights that may be lacking, in which
    // case the test is skipped.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
        return CHILD_NO_TMPFS;
    }
    const std::string path = disk + "/dido_driver.log";
    Logger::enableFileLogging(path);
    Logger::init();
    Logger::log(Logger::INFO, "before the disk is full");
    if (!Logger::drain()) return CHILD_SETUP_FAILED;
    const size_t size = readFile(path).size();
    const size_t head = size - std::strlen("before the disk is full") - 1;
    // The file grows within its page only; leave room there for the short line alone.
    const size_t page = 4096;
    // Enough for the short line and 10 spare characters, as thread ids may differ in length, but
    // too little for the notice of 41 characters with its head.
    const size_t room = head + FITS.size() + 1 + 10;
    if (size + room + 2 > page) return CHILD_SETUP_FAILED;
    // With a head of 65 characters the file has 89 bytes and the room is 98. So 3908 marks and a
    // line feed bring it to 3998, which is 4096 - 98.
    std::ofstream(path, std::ios::app) << std::string(page - size - room - 1, '#') << "\n";
    {
        // Takes the remaining pages of the disk, so the log file cannot get a new one. Flushing
        // each chunk makes the failing write show at once and ends the loop.
        std::ofstream filler(disk + "/filler");
        const std::string chunk(512, 'x');
        while (filler << chunk && filler.flush()) {
        }
    }
    Logger::log(Logger::INFO, "%s", TOO_LONG.c_str());
    Logger::log(Logger::INFO, "%s", FITS.c_str());
    // Both lines must have been tried before space is freed, or the long one could still find
    // room.
    if (!Logger::drain()) return CHILD_SETUP_FAILED;
    // Gives the pages back, so the next line and the notice waiting behind it both fit.
    unlink((disk + "/filler").c_str());
    Logger::log(Logger::INFO, "after the disk has room again");
    Logger::shutdown();
    Logger::disableFileLogging();
    // Saved outside the tmpfs, which disappears together with the child's namespace.
    std::ofstream(copy) << readFile(path);
    return CHILD_DONE;
}

TEST_F(LoggerTest, TheCountOfLostLinesIsResetOnlyWhenItsNoticeIsInTheFile) {
    TempDir dir;
    // The mount point is made here in the parent; the parent sees an empty folder there throughout
    // and reads the copy instead.
    mkdir(dir.file("disk").c_str(), 0755);
    const ChildRun run =
        runInChild([&] { return writeOnAFullDisk(dir.file("disk"), dir.file("copy")); });
    ASSERT_TRUE(run.ended && WIFEXITED(run.status)) << describe(run);
    if (WEXITSTATUS(run.status) == CHILD_NO_TMPFS) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(WEXITSTATUS(run.status), CHILD_DONE) << describe(run);

    const std::string missing = "1 log lines are missing from the log file";
    const std::string file = readFile(dir.file("copy"));
    EXPECT_EQ(linesWith(file, "] before the disk is full").size(), 1u) << file;
    // The part of the long line that did fit must have been taken back.
    EXPECT_EQ(linesWith(file, TOO_LONG).size(), 0u);
    EXPECT_EQ(linesWith(file, "] " + FITS).size(), 1u);
    const std::vector<std::string> notices = linesWith(file, missing);
    // Ends the test if the notice is lacking, as the next check uses the first element.
    ASSERT_EQ(notices.size(), 1u) << file;
    // The notice stands after the line written once there was space again, not after the short
    // line, where it did not fit. Its count is still 1.
    EXPECT_THAT(file, EndsWith("] after the disk has room again\n" + notices[0] + "\n"));
    std::vector<std::string> console;
    for (const LogLine& line : parse(run.logged)) console.push_back(line.level + " " + line.text);
    EXPECT_THAT(
        console,
        ElementsAre("INFO before the disk is full", "INFO " + TOO_LONG,
                    "ERROR The log file could not be written (No space left on device): "
                    "its lines are lost until a write succeeds",
                    "INFO " + FITS, "INFO after the disk has room again", "WARN " + missing));
}

// In a child whose standard output is a pipe without a reader.
int logIntoAClosedPipe() {
    // Two runs, because the failure is reported once per run; three messages in each show that it
    // is not reported per line.
    for (int run = 0; run < 2; ++run) {
        Logger::init();
        for (int i = 0; i < 3; ++i) Logger::log(Logger::INFO, "to nobody %d", i);
        Logger::shutdown();
    }
    struct sigaction action {};
    // A null new action changes nothing and just reads the current one. The host's handling of
    // SIGPIPE must still be the default after the logger has stopped.
    sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_DFL) return 3;
    sigset_t set;
    // A SIGPIPE left pending would strike the host as soon as it is unblocked. The return codes 3,
    // 4 and 5 tell which of the three checks failed.
    sigpending(&set);
    if (sigismember(&set, SIGPIPE)) return 4;
    // With a null set the call reads the mask alone; the caller's thread must not be left with
    // SIGPIPE blocked.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    if (sigismember(&set, SIGPIPE)) return 5;
    return CHILD_DONE;
}

TEST_F(LoggerTest, AHostWhoseOutputReaderLeftStaysAliveAndIsToldOncePerRun) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // the reader has left
    // The pipe's end becomes the child's descriptor 1 and no test sink is set up, so the logger's
    // writes really meet a pipe without a reader.
    const ChildRun run = runInChild(logIntoAClosedPipe, ends[1]);
    close(ends[1]);
    ASSERT_TRUE(endedWell(run)) << describe(run);
    const std::string notice =
        "Standard output failed (Broken pipe): log lines are no longer written to it in this run";
    EXPECT_THAT(texts(run.err), ElementsAre(notice, notice));
}

}  // namespace
