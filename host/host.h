// SPDX-License-Identifier: MIT
// dido-host: a reference host for the digital I/O driver plug-in. It loads the plug-in as
// a device runtime does (dlopen, then the plain-named entry points) and talks to the
// driver through IDDriver only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dido_driver/IDDriver.h"
#include "tags/tags.h"

// The plug-in library, opened with dlopen and closed when this object goes.
class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library and looks up its entry points; on failure `error` says why.
    bool open(const std::string& path, std::string& error);
    const std::string& path() const { return path_; }

    // Null when the plug-in has no memory for a driver object.
    IDDriver* create() const { return create_(); }
    void destroy(IDDriver* driver) const { destroy_(driver); }
    void resetDriver(IDDriver* driver) const { reset_(driver); }

    // The exported tag table. Only a record's fixed fields (name, type, pin, interface)
    // are read here; values go through IDDriver::readTag.
    const TagRecord& record(int index) const { return table_[index]; }
    // Number of filled records. The driver publishes it after each complete record.
    int tagCount() const { return __atomic_load_n(count_, __ATOMIC_ACQUIRE); }
    // What the run does: "stopped", "loading", "running", "failed" or "degraded".
    std::string runState() const { return runState_(); }

private:
    std::string path_;
    void* handle_ = nullptr;
    DidoCreateFn create_ = nullptr;
    DidoDestroyFn destroy_ = nullptr;
    DidoResetFn reset_ = nullptr;
    const TagRecord* table_ = nullptr;
    const std::int32_t* count_ = nullptr;
    DidoRunStateFn runState_ = nullptr;
};

// The plug-in that `run` loads without --plugin: the library built beside this program,
// or the installed one.
std::string defaultPluginPath();

// dido-host run: 0 after quit, end of input, SIGTERM or SIGHUP; 130 after Ctrl-C (SIGINT),
// as a shell reports a program that Ctrl-C ended; 2 when it could not start.
int runHost(const std::string& pluginPath, const std::string& configPath);

// dido-host run --no-input: runs until SIGTERM, SIGINT or SIGHUP, then stops the driver;
// 0 then, 2 when it could not start or its run failed. Each change of the run's state is
// printed.
int runService(const std::string& pluginPath, const std::string& configPath);

// What both forms of run do first: standard output line-buffered, the configuration
// readable, the plug-in loaded. False, with the reason on standard error, otherwise.
bool openForRun(const std::string& pluginPath, const std::string& configPath,
                PluginLibrary& plugin);

// How dido-host check reports.
struct CheckOptions {
    bool strict = false;  // every warning counts as an error
    bool quiet = false;   // the findings alone: no OK line, no summary
    bool device = false;  // also run the driver's chip detection and hold the tags to it
};

// dido-host check: writes each file's findings and summary to `out`; the worst status of
// them all: 0 clean, 1 warnings, 2 errors.
int checkConfigurations(const std::vector<std::string>& configPaths, const CheckOptions& options,
                        std::FILE* out);

// ---- What run shows ---------------------------------------------------------------------

// One filled record of the tag table as the host sees it.
struct TagRow {
    int index = 0;
    std::string name, type, interface;
    int pin = 0;
    double value = 0.0;
    int statusOf = -1;  // the input whose status record this is; -1 for any other record
};

// A tag's value as the views show it: a whole number in all its digits (a count), any other
// value as %g.
std::string formatValue(double value);

// The driver as the views show it.
struct Snapshot {
    std::string configPath;
    std::string driverStatus;  // IDDriver::status()
    std::string runState;      // DigitalInputOutput_RunState()
    std::vector<TagRow> rows;
};

// One line describing a tag, as `read` prints it and as the plain view appends it:
// tag 0 "door" DI gpiochip0:3 = 1, or tag 1 "door_ok" status of 0 = 1 (ok).
std::string describeTag(const TagRow& row);

// Which rows the table shows: all, the inputs with their status records, or the outputs.
enum class TagFilter { All, Inputs, Outputs };
bool filterShows(TagFilter filter, const TagRow& row);
// "all", "DI", "DO": the word that the show command takes and the live view prints.
const char* filterName(TagFilter filter);
// The tag types a filter shows, from the list of types: "DI and CNT", "DO"; "all" for All.
std::string filterTypes(TagFilter filter);
bool parseFilter(const std::string& word, TagFilter& filter);

// The keys of a terminal that move the live table rather than edit the command line.
enum class ViewKey { Up, Down, PageUp, PageDown, Home, End, NextFilter };

// The table of run: redrawn in place on a terminal, appended line by line elsewhere.
class TagView {
public:
    virtual ~TagView() = default;
    // Called every refresh period and after each command.
    virtual void refresh(const Snapshot& snapshot) = 0;
    // The answer to a command.
    virtual void reply(const std::string& line) = 0;
    // The command line being typed, when this program echoes it (raw terminal input).
    virtual void editing(const std::string& pending) { (void)pending; }
    // A key that scrolls or filters the table (raw terminal input).
    virtual void key(ViewKey key) { (void)key; }
    // The rows to show from now on.
    virtual void show(TagFilter filter) = 0;
    // After the driver has stopped: the last picture, and the terminal as it was.
    virtual void finish(const Snapshot& snapshot) = 0;
};

// Standard output is a terminal. The driver's own output (which it writes to standard
// output) is shown under the table. `typing`: standard input is that terminal too, switched
// to unbuffered input without echo for the life of the view.
std::unique_ptr<TagView> makeLiveView(bool typing);
std::unique_ptr<TagView> makePlainView();
