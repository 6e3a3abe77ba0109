// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dido_driver/IDDriver.h"
#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace {
constexpr auto CYCLE_PAUSE = std::chrono::milliseconds(300);

// The configured pause after each cycle; the default when no configuration set it.
std::chrono::milliseconds cyclePause() {
    const Setting& poll = configuredDrvSettings()["PollMs"];
    return poll.set ? std::chrono::milliseconds(poll.number) : CYCLE_PAUSE;
}

// What DigitalInputOutput_RunState reports. Written by whoever moves the run on: its start
// and stop, and its poll thread between them.
enum class RunState { Stopped, Loading, Running, Failed, Degraded };
std::atomic<RunState> runState{RunState::Stopped};

void setRunState(RunState state) {
    runState = state;
}

const char* runStateText(RunState state) {
    switch (state) {
        case RunState::Loading:
            return "loading";
        case RunState::Running:
            return "running";
        case RunState::Failed:
            return "failed";
        case RunState::Degraded:
            return "degraded";
        case RunState::Stopped:
            break;
    }
    return "stopped";
}
}  // namespace

std::string g_filename;

void* serverThreadFunc(void*);

namespace {

// The one run of the driver. The tag table, the interface map and the logger are
// process-wide, so at most one run exists at a time: from the start that claims it until
// its worker has been joined, or for the length of a direct DigiRTUIOInit call. While it
// exists, no other start and no direct call begins another.
class Run {
public:
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // At process exit with a run active: its threads end before the logger's state and
    // the tables they use are destroyed. Quietly: the run was not stopped by its host.
    ~Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!owner_) return;
        requestStop();
        if (workerThread.joinable()) {
            std::thread worker = std::move(workerThread);
            lock.unlock();
            worker.join();
            return;
        }
        ended_.wait(lock, [this] { return owner_ == nullptr; });  // a stop is joining it
    }

    enum class Start { Started, Busy, NoWorker };
    // Launches a worker for `owner`. Busy when a run exists; NoWorker when no thread could
    // be created, and then no run exists.
    Start start(const void* owner, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_) return Start::Busy;
        owner_ = owner;
        setStopFlag(true);
        Re_init_all_globle_variable();
        beginLoading();  // a write from now on waits for the chips (see tags/tags.h)
        setRunState(RunState::Loading);
        try {
            workerThread = std::thread([path] { runOnThisThread(path); });
        } catch (const std::system_error& error) {
            // No worker, so no run: the flags and the owner are put back.
            endLoading();
            setStopFlag(false);
            setRunState(RunState::Stopped);
            owner_ = nullptr;
            Logger::log(Logger::ERROR,
                        "The driver's worker thread could not be created (%s); "
                        "the driver is not started\n",
                        error.what());
            return Start::NoWorker;
        }
        return Start::Started;
    }

    // Ends `owner`'s run: asks the poll thread to stop and joins the worker. The run exists
    // until the join is over.
    void stop(const void* owner) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (owner_ != owner) return;
        requestStop();
        std::thread worker = std::move(workerThread);
        lock.unlock();
        if (worker.joinable()) worker.join();
        lock.lock();
        setRunState(RunState::Stopped);
        owner_ = nullptr;
        ended_.notify_all();
    }

    // A run on the calling thread, for a direct DigiRTUIOInit. False when a run exists.
    bool claimForCaller() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_) return false;
        owner_ = this;
        forCaller_ = true;
        beginLoading();
        setRunState(RunState::Loading);
        return true;
    }
    void releaseForCaller() {
        std::lock_guard<std::mutex> lock(mutex_);
        setRunState(RunState::Stopped);
        forCaller_ = false;
        owner_ = nullptr;
        ended_.notify_all();
    }

    // Whether the poll thread keeps cycling.
    bool running() const { return running_; }

    // The pause after a cycle, cut short by a stop request. It also ends the outputs'
    // pulses when they are due (a write that starts one wakes it) and looks for the host's
    // calls when the watch on the host asks, so that it fires on time within a long pause.
    // A wake-up that is no stop goes back to waiting for the same end. False once stop is
    // requested.
    bool pause() {
        const gpio::WaitClock::time_point end = gpio::WaitClock::now() + cyclePause();
        // Input edges are taken as they come, on this thread, until the pause is over.
        inputEdgeWaits(edges_);
        gpio::WaitClock::time_point look = watchHost();
        while (running_) {
            const gpio::WaitClock::time_point deadlines[] = {end, endDuePulses(), look};
            const gpio::WaitResult result = waiter_.wait(edges_, deadlines);
            const gpio::WaitClock::time_point now = gpio::WaitClock::now();
            if (now >= look) look = watchHost();
            if (result.timedOut() && now >= end) break;
            if (result.error != 0) {
                std::this_thread::sleep_until(end);  // poll failed: a pause without wake-ups
                break;
            }
            if (result.ready > 0) takeInputEdges(edges_);
        }
        return running_;
    }

    // Cuts the poll thread's current wait short, or its next one.
    void wake() { waiter_.wake(); }

    // True once a started run is asked to stop; a direct call is never asked.
    bool stopRequested() const { return !running_ && !forCaller_; }

    // A whole run on the calling thread: the worker's body.
    static void runOnThisThread(const std::string& path);

private:
    void setStopFlag(bool running) { running_ = running; }
    // The flag is cleared before the wake-up, so the woken poll thread finds it cleared.
    void requestStop() {
        setStopFlag(false);
        wake();
    }

    std::mutex mutex_;               // guards owner_ and workerThread
    std::condition_variable ended_;  // owner_ became null
    const void* owner_ = nullptr;    // who holds the run; null when there is none
    std::thread workerThread;
    // Keeps the poll thread cycling. Only a start sets it and only a stop clears it.
    std::atomic<bool> running_{false};
    gpio::Waiter waiter_;        // the poll thread's waits; a stop wakes it
    std::vector<pollfd> edges_;  // what a pause waits on besides; poll thread only

    std::atomic<bool> forCaller_{false};  // the run is a direct DigiRTUIOInit call
};

Run theRun;

}  // namespace

class DIDO_Driver : public IDDriver {
public:
    DIDO_Driver() = default;
    DIDO_Driver(const DIDO_Driver&) = delete;
    DIDO_Driver& operator=(const DIDO_Driver&) = delete;
    ~DIDO_Driver() override { stop(); }

    bool start(const std::string& path) override;
    void stop() override;
    bool restart() override;
    std::string status() override { return driverRunning ? "Running" : "Stopped"; }
    bool onHotReload() override;
    double readTag(int index) override { return DigitalInputOutput_TagRead(index); }
    bool writeTag(int index, double value) override {
        return DigitalInputOutput_TagWrite(index, value);
    }

    void resetGlobals();

    static int g_counter;
    static std::vector<int> g_buffer;

private:
    std::atomic<bool> driverRunning{false};
    std::mutex lifecycleMutex;
};

int DIDO_Driver::g_counter = 0;
std::vector<int> DIDO_Driver::g_buffer;

bool DIDO_Driver::start(const std::string& path) {
    Logger::writeStandardOutput(" di do driver started \r\n");
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (driverRunning) return true;
    switch (theRun.start(this, path)) {
        case Run::Start::Started:
            driverRunning = true;
            return true;
        case Run::Start::Busy:
            std::fputs(
                "[DI DO Driver] another driver object is running; stop it before starting "
                "this one\n",
                stderr);
            return false;
        case Run::Start::NoWorker:
            return false;
    }
    return false;
}

void DIDO_Driver::stop() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (!driverRunning) return;
    driverRunning = false;
    theRun.stop(this);
    Logger::writeStandardOutput(
        "[DI DO Driver] DI DO Driver stopped Final. Now you will start again\n");
}

bool DIDO_Driver::restart() {
    stop();
    return true;
}

bool DIDO_Driver::onHotReload() {
    Logger::writeStandardOutput("[DI DO Driver] DI DO Driver hot reload\n");
    resetGlobals();
    return true;
}

void DIDO_Driver::resetGlobals() {
    g_counter = 0;
    g_buffer.clear();
    Logger::writeStandardOutput("[DI DO Driver] DI DO Driver globals reset\n");
}

void Run::runOnThisThread(const std::string& path) {
    std::fflush(stdout);
    Logger::init();
    Logger::setLevel(Logger::INFO);
    g_filename = path;
    Logger::log(Logger::INFO, "[RTU Hardware IO_v4]  started in background thread.\n");
    pthread_t pollThread;
    const int rc = pthread_create(&pollThread, nullptr, serverThreadFunc, nullptr);
    Logger::log(Logger::DEBUG, "pthread_create returned: %d\n", rc);
    if (rc == 0) {
        pthread_join(pollThread, nullptr);
    } else {
        Logger::log(Logger::ERROR, "The poll thread could not be created (code %d); the run ends\n",
                    rc);
        setRunState(RunState::Failed);
    }
    endLoading();  // also when the configuration failed: waiting writes go on, and are refused
    // The safe levels go on the held requests, before endRun releases them.
    driveSafeLevels();
    gpio::endRun();  // no line request outlives the run
    Logger::shutdown();
    Logger::disableFileLogging();
}

// No exception leaves these entry points: a host may be written in C, and the driver
// reports its failures by result and log line.
extern "C" {

IDDriver* create() {
    return new (std::nothrow) DIDO_Driver();
}

void destroy(IDDriver* driver) {
    delete driver;
}

void resetDriver(IDDriver* driver) {
    if (!driver) return;
    try {
        driver->stop();
        driver->onHotReload();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[DI DO Driver] resetDriver failed: %s\n", error.what());
    }
}

// Earlier runs' tags keep their indexes, so nothing driver-wide is cleared here.
void Re_init_all_globle_variable() {}

// Called directly, without a start, it loads and detects and runs no cycle. It does
// nothing while a run exists.
int DigiRTUIOInit(const std::string& path) {
    if (!theRun.claimForCaller()) {
        std::fputs("[DI DO Driver] a driver run is active; DigiRTUIOInit does nothing\n", stderr);
        return 0;
    }
    try {
        Run::runOnThisThread(path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[DI DO Driver] the run could not be made: %s\n", error.what());
    }
    theRun.releaseForCaller();
    return 0;
}

const char* DigitalInputOutput_RunState() {
    return runStateText(runState);
}

}  // extern "C"

void* serverThreadFunc(void*) {
    const int before = filledTagCount();
    int notFitted = 0;
    if (!runConfigurationStep(g_filename, &notFitted)) {
        setRunState(RunState::Failed);
        markInputsUnpolled();
        return nullptr;
    }
    // No tag of the file found room: this run loaded nothing, and says so, but the records
    // of earlier runs go on being polled.
    const bool loadedNothing = notFitted > 0 && filledTagCount() == before;
    if (loadedNothing) setRunState(RunState::Failed);
    // The backend and the tool settings apply before the first line access; labels name
    // chips only once detection has listed them. Each step may take a tool's deadline, so a
    // stop is looked for after each.
    gpio::beginRun(configuredGpioTools());
    if (theRun.stopRequested()) return nullptr;
    const std::vector<gpio::DetectedChip> chips = gpio::detectRunChips().chips;
    if (theRun.stopRequested()) return nullptr;
    gpio::resolveInterfaceLabels(configuredGpioTools(), chips);
    resolveLineNames(chips);
    bindToChips();
    driveStartLevels();  // before the first cycle, and before any host write
    setPulseWake([] { theRun.wake(); });
    const bool chipsMissing = tagsOnMissingChips(chips) > 0;
    const auto report = [&](int failedInputs) {
        if (loadedNothing) return;
        setRunState(chipsMissing || failedInputs > 0 ? RunState::Degraded : RunState::Running);
    };
    report(0);
    endLoading();
    while (theRun.running()) {
        // A look before the cycle too: its tool runs may take long, and a call during them
        // is then dated at the look after them.
        watchHost();
        report(runInputCycle());
        if (!theRun.pause()) break;
    }
    return nullptr;
}
