// SPDX-License-Identifier: MIT
// Helpers for tests that drive the plug-in as a host: configuration files, waiting, and
// reading the lines the driver prints.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Polls `done` until it holds or `timeout` passes; returns its last answer.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The lines of `text`, split at '\n' (a trailing '\r' stays part of its line).
std::vector<std::string> splitLines(const std::string& text);

// Lines that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

// The driver object's own lifecycle lines, in order, leaving out log lines.
std::vector<std::string> lifecycleLines(const std::string& text);

// Number of threads of this process.
int threadCount();
// The thread count once it has stopped changing: a joined thread can stay listed for a
// moment after it has ended.
int settledThreadCount();

// Descriptors open in this process.
int openDescriptors();

// Gives up root, so that folder permissions and process limits bind.
bool dropRoot();

// For a forked child: gives up root and takes away the right to start threads. `before`
// keeps the limit it replaced, to lift it again.
enum class ThreadDenial { Denied, SetupFailed, NotBinding };
ThreadDenial denyNewThreads(rlimit& before);

// One <Tag> element on a line of its own.
std::string tagXml(const std::string& name, const std::string& type, int pin,
                   const std::string& interface);

// A configuration file: `interfaces` and `tags` are inner XML of <settings> and <Tags>.
std::string configXml(const std::string& drvAttributes, const std::string& interfaces,
                      const std::string& tags);
