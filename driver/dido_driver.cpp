#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/IDDriver.h"
#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace {
// Keeps the poll thread cycling. Only start() sets it and only stop() clears it.
std::atomic<bool> DIDOdrvrunning{false};
}  // namespace

std::string g_filename;

void* serverThreadFunc(void*);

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
    std::thread workerThread;
    std::atomic<bool> driverRunning{false};
    std::mutex lifecycleMutex;
};

int DIDO_Driver::g_counter = 0;
std::vector<int> DIDO_Driver::g_buffer;

bool DIDO_Driver::start(const std::string& path) {
    std::puts(" di do driver started \r");
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (driverRunning) return true;
    // The tables are process-wide: a second object must not start a run beside this one.
    bool idle = false;
    if (!DIDOdrvrunning.compare_exchange_strong(idle, true)) {
        std::fputs(
            "[DI DO Driver] another driver object is running; stop it before starting "
            "this one\n",
            stderr);
        return false;
    }
    driverRunning = true;
    Re_init_all_globle_variable();
    workerThread = std::thread([path] { DigiRTUIOInit(path); });
    return true;
}

void DIDO_Driver::stop() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (!driverRunning) return;
    driverRunning = false;
    DIDOdrvrunning = false;
    if (workerThread.joinable()) workerThread.join();
    std::cout << "[DI DO Driver] DI DO Driver stopped Final. Now you will start again\n";
}

bool DIDO_Driver::restart() {
    stop();
    return true;
}

bool DIDO_Driver::onHotReload() {
    std::cout << "[DI DO Driver] DI DO Driver hot reload\n";
    resetGlobals();
    return true;
}

void DIDO_Driver::resetGlobals() {
    g_counter = 0;
    g_buffer.clear();
    std::cout << "[DI DO Driver] DI DO Driver globals reset\n";
}

extern "C" {

IDDriver* create() {
    return new DIDO_Driver();
}

void destroy(IDDriver* driver) {
    delete driver;
}

void resetDriver(IDDriver* driver) {
    if (!driver) return;
    driver->stop();
    driver->onHotReload();
}

// Earlier runs' tags keep their indexes, so nothing driver-wide is cleared here.
void Re_init_all_globle_variable() {}

int DigiRTUIOInit(const std::string& path) {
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
    }
    Logger::shutdown();
    Logger::disableFileLogging();
    return 0;
}

}  // extern "C"

void* serverThreadFunc(void*) {
    if (!runConfigurationStep(g_filename)) {
        markInputsUnpolled();
        return nullptr;
    }
    // The tool settings apply before the first tool run; labels name chips only once
    // detection has listed them.
    gpio::applyToolSettings(configuredGpioTools());
    const gpio::Detection detection = gpio::detectChips();
    gpio::enterDetectedChips(detection.chips);
    gpio::resolveInterfaceLabels(configuredGpioTools(), detection.chips);
    resolveOutputChips();
    while (DIDOdrvrunning) {
        runInputCycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return nullptr;
}
