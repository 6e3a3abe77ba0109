#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the table of ratios from the JSON report of one run of dido_bench.

Every figure is the median over the repetitions of its benchmark, and every ratio sets the
driver against its peer from the same run: the driver's figure over the peer's, so that a
ratio below 1 means the driver is faster (for lines per second, above 1 means it writes
faster). Paired benchmarks run the driver and its peer back to back, in alternating order;
their ratio is the median over the repetitions of each repetition's median pair ratio.

usage: ratios.py REPORT.json
"""

import json
import math
import re
import sys


def load(path):
    with open(path) as f:
        report = json.load(f)
    medians, means, spreads = {}, {}, {}
    for bench in report["benchmarks"]:
        kind = {"median": medians, "mean": means, "stddev": spreads}.get(
            bench.get("aggregate_name"))
        if kind is not None:
            kind[family(bench["run_name"], bench["threads"])] = bench
    # Counts must hold in every repetition, not only in the median one: allocations are
    # shown as their mean, and the tool runs must not vary at all.
    for name, bench in medians.items():
        if "allocs_per_call" in bench:
            bench["allocs_per_call"] = means.get(name, bench)["allocs_per_call"]
        if "tool_runs_per_cycle" in bench:
            bench["tool_runs_spread"] = spreads.get(name, {}).get("tool_runs_per_cycle", 0.0)
    return report["context"], medians


def family(run_name, threads):
    """The benchmark's name without Google Benchmark's suffixes, with its thread count."""
    parts = [p for p in run_name.split("/")
             if not re.match(r"(iterations|repeats|threads|min_time):|real_time$|manual_time$", p)]
    return "/".join(parts) + ("" if threads == 1 else f"@{threads}")


def ns(bench):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench["time_unit"]]
    return bench["real_time"] * scale


def show_time(nanoseconds):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if nanoseconds >= scale:
            return f"{nanoseconds / scale:.3g} {unit}"
    return f"{nanoseconds:.3g} ns"


def show_rate(per_second):
    return f"{per_second / 1e3:.0f} k lines/s"


class Table:
    def __init__(self, medians):
        self.medians = medians
        self.rows = []
        self.missing = []

    def get(self, name):
        bench = self.medians.get(name)
        if bench is None and name not in self.missing:
            self.missing.append(name)
        return bench

    def add(self, figure, dido, peer_name, peer, ratio, goal, met):
        verdict = "" if met is None else ("met" if met else "**MISSED**")
        self.rows.append((figure, dido, peer_name, peer, ratio, goal, verdict))

    def compare(self, figure, name, peer_label, peer_name, value, show, goal="", limit=None,
                higher_is_better=False):
        """The driver's figure over the peer's; `limit` is the goal for that ratio."""
        a, b = self.get(name), self.get(peer_name)
        if a is None or b is None:
            return
        x, y = value(a), value(b)
        ratio = x / y if y else math.inf
        met = None if limit is None else (ratio >= limit if higher_is_better else ratio <= limit)
        self.add(figure, show(x), peer_label, show(y), f"{ratio:.2f}", goal, met)

    def paired(self, figure, name, peer_label, goal, limit, extra=None):
        bench = self.get(name)
        if bench is None:
            return
        ratio = bench["ratio"]
        if callable(figure):
            figure = figure(bench)
        met = None if limit is None else ratio <= limit
        self.add(figure, show_time(bench["dido_ms"] * 1e6), peer_label,
                 show_time(bench["peer_ms"] * 1e6), f"{ratio:.3f}", goal, met)
        if extra:
            extra(bench)

    def print(self, context):
        header = ("Figure", "Driver", "Peer", "Peer figure", "Ratio", "Goal", "")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(f"dido_bench on {context.get('host_name')}: {context.get('num_cpus')} CPUs at "
              f"{context.get('mhz_per_cpu')} MHz, load average "
              f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}; "
              f"{context.get('date')}")
        print()
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for row in self.rows:
            print(line(row))
        if self.missing:
            print()
            print("not in the report: " + ", ".join(self.missing))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    context, medians = load(sys.argv[1])
    t = Table(medians)

    per_call = lambda b: ns(b) * b["threads"]  # the time a call holds its own thread
    for threads, suffix in ((1, ""), (4, "@4")):
        figure = f"Logger: accepted call, {threads} thread{'s' if threads > 1 else ''}"
        t.compare(figure, "Logger_Accepted/Dido" + suffix, "spdlog async",
                  "Logger_Accepted/Spdlog" + suffix, per_call, show_time,
                  "<= spdlog (ratio <= 1)", 1.0)
        t.compare(figure, "Logger_Accepted/Dido" + suffix, "mutex+fprintf",
                  "Logger_Accepted/MutexFprintf" + suffix, per_call, show_time)
    for threads, suffix in ((1, ""), (4, "@4")):
        dido = t.get("Logger_Accepted/Dido" + suffix)
        peer = t.get("Logger_Accepted/Spdlog" + suffix)
        if dido and peer:
            allocations = dido["allocs_per_call"]
            t.add(f"Logger: heap allocations per accepted call, {threads} thread"
                  f"{'s' if threads > 1 else ''}", f"{allocations:g}", "spdlog async",
                  f"{peer['allocs_per_call']:g}", "-", "0", allocations == 0)
    dido = t.get("Logger_Rejected/Dido")
    peer = t.get("Logger_Rejected/Spdlog")
    if dido and peer:
        t.add("Logger: call rejected by the level filter", show_time(ns(dido)), "spdlog async",
              show_time(ns(peer)), f"{ns(dido) / ns(peer):.2f}", "< 5 ns", ns(dido) < 5)
    for label, peer_name in (("spdlog async", "Logger_IdleConsumer/Spdlog"),
                             ("bare condition variable wake", "Logger_IdleConsumer/BareWake")):
        t.compare("Logger: accepted call, logging thread asleep", "Logger_IdleConsumer/Dido",
                  label, peer_name, ns, show_time)
    rate = lambda b: b["lines_per_s"]
    drain = "Logger: lines/s written until 8191 queued lines drain"
    t.compare(drain, "Logger_Drain/Dido", "spdlog async", "Logger_Drain/Spdlog", rate, show_rate,
              ">= spdlog (ratio >= 1)", 1.0, higher_is_better=True)
    for label, peer_name in (("spdlog async, flush per line", "Logger_Drain/SpdlogFlushEveryLine"),
                             ("mutex+fprintf (no consumer)", "Logger_Drain/MutexFprintf")):
        t.compare(drain, "Logger_Drain/Dido", label, peer_name, rate, show_rate)

    def runs(blocks):
        def check(bench):
            tool_runs, distinct = bench["tool_runs_per_cycle"], bench["distinct_blocks"]
            t.add(f"Input cycle, N = {blocks}: tool runs per cycle", f"{tool_runs:g}",
                  "distinct blocks", f"{distinct:g}", "-", "= distinct blocks",
                  tool_runs == distinct and bench["tool_runs_spread"] == 0)
        return check

    for blocks in (1, 8, 38):
        t.paired(f"Input cycle, 600 inputs over N = {blocks} blocks", f"InputCycle/{blocks}",
                 f"{blocks} popen through the shell", "<= 0.6", 0.6, runs(blocks))
    cycle = "Input cycle, chardev, 600 inputs on one chip (fake kernel)"
    t.compare(cycle, "ChardevCycle/Dido", "10 bare GET_VALUES (same fake)",
              "ChardevCycle/BareReads", ns, show_time)
    # The fake allocates on every call it records, so the driver's own share is the excess.
    dido, bare = t.get("ChardevCycle/Dido"), t.get("ChardevCycle/BareReads")
    if dido and bare:
        allocations, floor = dido["allocs_per_cycle"], bare["allocs_per_cycle"]
        t.add("Input cycle, chardev: heap allocations per cycle", f"{allocations:g}",
              "the bare reads (the fake's own)", f"{floor:g}", "-", "= the bare reads'",
              allocations == floor)
    t.compare("Tag read", "TagRead/Dido", "same load behind a call", "TagRead/CalledLoad", ns,
              show_time, "<= 1.3", 1.3)
    t.compare("Tag read", "TagRead/Dido", "plain load (no call)", "TagRead/PlainLoad", ns,
              show_time)
    t.compare("Tag read", "TagRead/Dido", "the read without the host watchdog's store",
              "TagRead/WithoutWatch", ns, show_time, "<= 1.1", 1.1)
    t.paired("Tag write on an output", "TagWrite", "system() through the shell", "<= 0.6", 0.6)

    # The large host against the small one, the same start in both.
    large = lambda what: lambda b: f"{what}, host of {b['large_mib'] / 1024:.2g} GiB resident"
    for mode, label in (("SigchldDefault", "SIGCHLD at its default"),
                        ("SigchldIgnored", "SIGCHLD ignored")):
        t.paired(large(f"Tool start ({label})"), f"ToolStart/{mode}",
                 "same start, small host", "<= 1.1", 1.1)
    t.paired(large("Control: a copy of the host (fork)"), "ToolStart/HostCopy",
             "same fork, small host", "", None)

    t.print(context)


if __name__ == "__main__":
    main()
