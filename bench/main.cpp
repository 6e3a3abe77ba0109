// SPDX-License-Identifier: MIT
// The benchmark binary. The logger under test writes every line to standard output as
// well as to its file, so standard output is sent to /dev/null before anything runs, and
// Google Benchmark's console report goes to standard error instead (the JSON report of
// --benchmark_out is unaffected).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "bench/alloc_count.h"

// A host process for the tool start benchmarks (io_bench.cpp).
int toolStartWorker(const char* fdText, const char* heapMibText);

int main(int argc, char** argv) {
    std::fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
        std::perror("cannot send standard output to /dev/null");
        return 1;
    }
    close(devNull);

    if (argc == 4 && std::strcmp(argv[1], "--tool-start-worker") == 0) {
        return toolStartWorker(argv[2], argv[3]);
    }

    // The allocation counts mean something only if the replaced functions are the ones in use.
    const std::uint64_t before = bench::allocationsOnThisThread();
    std::vector<char> probe(1000);
    benchmark::DoNotOptimize(probe.data());
    if (bench::allocationsOnThisThread() == before) {
        std::fprintf(stderr, "heap allocations are not being counted\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter console(isatty(STDERR_FILENO)
                                           ? benchmark::ConsoleReporter::OO_ColorTabular
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
