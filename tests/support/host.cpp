// SPDX-License-Identifier: MIT
#include "support/host.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The condition is tested once more at the deadline, so one that came true since the last
        // check still counts. A zero timeout therefore still tests it.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n"
    // gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& line : splitLines(text)) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::vector<std::string> lifecycleLines(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : splitLines(text)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind(" di do driver started", 0) == 0 || line.rfind("[DI DO Driver]", 0) == 0)
            found.push_back(line);
    }
    return found;
}

// A thread that has ended but is not yet reaped stays listed, in state Z or X.
static bool isLive(const char* tid) {
    std::ifstream stat(std::string("/proc/self/task/") + tid + "/stat");
    std::string line;
    // A thread may end between the directory listing and this open; it then counts as not live.
    if (!std::getline(stat, line)) return false;
    // The thread name stands in parentheses and may itself contain one, so the last ')' ends it.
    // In "12 (a) b) S 1" the state S is two characters further on.
    const size_t afterName = line.rfind(')');
    return afterName != std::string::npos && afterName + 2 < line.size() &&
           line[afterName + 2] != 'Z' && line[afterName + 2] != 'X';
}

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.' && isLive(entry->d_name)) ++count;
        }
        closedir(tasks);
    }
    return count;
}

std::string configXml(const std::string& drvAttributes, const std::string& interfaces,
                      const std::string& tags) {
    std::string xml = "<?xml version=\"1.0\"?>\n<Options>\n";
    if (!drvAttributes.empty()) xml += "  <Drv " + drvAttributes + "/>\n";
    xml += "  <settings>\n" + interfaces + "  </settings>\n";
    xml += "  <Tags>\n" + tags + "  </Tags>\n</Options>\n";
    return xml;
}

int openDescriptors() {
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(fds);
    }
    // With only descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
    return count - 1;  // the listing's own descriptor
}

bool dropRoot() {
    constexpr uid_t NOBODY = 65534;
    // The group must change first, since the process may no longer do so once it has given up
    // root's user id.
    return geteuid() != 0 || (setgid(NOBODY) == 0 && setuid(NOBODY) == 0);
}

ThreadDenial denyNewThreads(rlimit& before) {
    // Root is not held to RLIMIT_NPROC, so privileges go first.
    if (!dropRoot() || getrlimit(RLIMIT_NPROC, &before) != 0) return ThreadDenial::SetupFailed;
    // Keeping the hard limit lets the caller raise the soft one again from `before`.
    const rlimit none{0, before.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return ThreadDenial::SetupFailed;
    try {
        std::thread([] {}).join();
        return ThreadDenial::NotBinding;
    } catch (const std::system_error&) {
        return ThreadDenial::Denied;
    }
}

std::string tagXml(const std::string& name, const std::string& type, int pin,
                   const std::string& interface) {
    return "    <Tag Name=\"" + name + "\" Type=\"" + type + "\" Pin=\"" + std::to_string(pin) +
           "\" interface=\"" + interface + "\"/>\n";
}

int settledThreadCount() {
    int last = threadCount();
    // Returns after three readings in a row equal the one before: 5, 4, 4, 4, 4 gives 4 after
    // about 40 ms. Any change restarts the count, and there is no timeout.
    for (int same = 0; same < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = threadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}
