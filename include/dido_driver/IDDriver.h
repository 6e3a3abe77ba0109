// SPDX-License-Identifier: MIT
// The plug-in boundary of the digital I/O driver: the interface a host calls and the
// entry points it looks up with dlsym.
//
// Calling order for one driver object:
//   create() -> start(path) -> any number of status(), readTag(), writeTag()
//            -> stop() | restart() | resetDriver() -> start(path) again ... -> destroy()
//
// Guarantees:
//  - The tag table, the interface map, the log level and the logger are process-wide and
//    serve one run at a time: keep at most one driver object started. A run lasts from
//    start() until its stop() has joined its threads; a start() on a second object in
//    that time returns false and launches nothing.
//  - start() returns at once; the run (configuration, chip detection, 300 ms input
//    cycles) happens on threads of the driver's own. stop() waits for the current cycle
//    (not the pause after it) and the log drain, and then prints its stopped line.
//  - readTag() and writeTag() take no lock and may be called from any thread at any time.
//    readTag() never blocks; writeTag() runs gpioset on the calling thread. A writeTag()
//    that comes while a run is still loading its configuration and detecting chips waits
//    for that, at most 5 s, and then sets the line or is refused.
//  - A process that exits with a run active ends normally: the run's threads end first.
//  - Tag indexes stay valid for as long as the library stays loaded: every run appends
//    its records after those of earlier runs, also a run of the same file as the last
//    one (a host may find a run's tags at the Tagcount it read before start()). The table
//    holds 600 records, so a host that restarts an N-tag file fills it after 600 / N
//    runs: the tags that do not fit are not loaded (one ERROR line says how many), and a
//    run of which no tag fits is "failed" (DigitalInputOutput_RunState). Unloading the
//    library (dlclose, then dlopen) is the way to an empty table.
//  - status() says only whether the object was started; DigitalInputOutput_RunState()
//    tells whether the run does its work.
//  - No exception leaves an extern "C" entry point. Every run must have been stopped
//    before the library is unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The plug-in's own build defines DIDO_DRIVER_BUILD and so marks the entry points for
// export; in a host's build the mark is empty, whatever else is on its include path.
#ifdef DIDO_DRIVER_BUILD
#define DIDO_API __attribute__((visibility("default")))
#else
#define DIDO_API
#endif

class IDDriver {
public:
    virtual ~IDDriver() {}
    // Starts a run with the XML configuration at `path`. Running already: does nothing.
    virtual bool start(const std::string& path) = 0;
    // Ends the run and joins its threads. Stopped already: does nothing.
    virtual void stop() = 0;
    // Stops the driver; it does not start it again.
    virtual bool restart() = 0;
    // "Running" from start() to stop(), else "Stopped".
    virtual std::string status() = 0;
    // Resets the driver object's own counters; stops, starts and loads nothing.
    virtual bool onHotReload() = 0;
    // The tag's current value; NaN for an index outside the table.
    virtual double readTag(int index) = 0;
    // Sets an output tag ("DO"). True only when its line was set.
    virtual bool writeTag(int index, double value) = 0;
};

// One tag of the exported table `Tag`, filled from the front; `Tagcount` records are
// filled. A record never moves once filled. `value` is shared with the poll thread: read
// it with one 64-bit load (std::atomic_ref<double> or readTag()). The record after an
// input ("DI") holds its read status: 1.0 after a good read, 0.0 after a failed one.
struct TagRecord {
    char name[50];  // NUL-terminated texts, cut to fit
    char type[10];  // "DI" or "DO"; any other type is neither read nor written
    std::int32_t pin;
    std::int32_t quality;
    std::int32_t retain;
    std::int32_t init;
    std::int32_t log;
    double value;
    char interface[44];
    std::int32_t chip;  // set from the interface map after chip detection; -1 when unknown
};
static_assert(sizeof(TagRecord) == 136 && offsetof(TagRecord, value) == 80,
              "the record layout is part of the plug-in's interface");

constexpr int TAG_TABLE_SIZE = 600;
constexpr std::int32_t CHIP_UNRESOLVED = -1;

extern "C" {
DIDO_API extern TagRecord Tag[TAG_TABLE_SIZE];
DIDO_API extern std::int32_t Tagcount;

// A new, stopped driver object; null when out of memory.
DIDO_API IDDriver* create();
// Stops the driver if it is running and frees it. Null: nothing.
DIDO_API void destroy(IDDriver* driver);
// Stops the driver and runs its hot-reload hook. Null: nothing.
DIDO_API void resetDriver(IDDriver* driver);
// Called by start(); keeps the tables of earlier runs.
DIDO_API void Re_init_all_globle_variable();
// Runs a whole run on the calling thread and returns 0 when it is over.
DIDO_API int DigiRTUIOInit(const std::string& path);
// Tag access by index, as readTag() and writeTag().
DIDO_API double DigitalInputOutput_TagRead(int index);
DIDO_API bool DigitalInputOutput_TagWrite(int index, double value);
// The plug-in's release, "MAJOR.MINOR.PATCH". Callable at any time; the string is the
// library's own and stays valid until the library is unloaded.
DIDO_API const char* DigitalInputOutput_Version();
// The state of the process's driver run, as a static text:
//   "stopped"   no run: before the first start(), and after the stop() that ended it
//   "loading"   start() has launched it; the configuration loads and chips are detected
//   "running"   the input cycles run, and every input was read in the last one
//   "failed"    the configuration could not be loaded (unreadable, not well-formed, no
//               Options, settings or Tags), or the tag table had no room for any of its
//               tags. The run polls nothing new, although status() says "Running" until
//               stop(); with a full table the records of earlier runs are still polled.
//   "degraded"  running, but in the last cycle an input's read failed or its interface
//               led to no chip, or a tag's chip was not found when the run detected chips
// It moves on without the host's doing, except to "stopped". Callable at any time from
// any thread; the text stays valid until the library is unloaded.
DIDO_API const char* DigitalInputOutput_RunState();
}

using DidoCreateFn = IDDriver* (*)();
using DidoDestroyFn = void (*)(IDDriver*);
using DidoResetFn = void (*)(IDDriver*);
using DidoVersionFn = const char* (*)();
using DidoRunStateFn = const char* (*)();
