// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace {

// The records bound by a Line name, with the chip found (CHIP_UNRESOLVED: none). Poll
// thread only.
std::map<int, int> namedChips;

// The chip a record's line is on: the one its Line name found, or its interface's.
int chipOf(int index) {
    return chipOfRecord(index, Tag[index], GPIOChip, namedChips);
}

// Which blocks of the bound inputs failed in their last read, so that a block's failure
// and its recovery are logged once each, on the change. Poll thread only.
std::vector<bool> blockFailing;

// Storage kept from cycle to cycle, so that a cycle allocates nothing: each block's sample
// in the cycle under way, and the descriptors a pause waits on. Poll thread only. At file
// scope, as the state above: a run that a host leaves active at exit ends before they are
// destroyed, where a function's static made at the first cycle would go first.
std::vector<std::optional<gpio::BlockSample>> blockSamples;
std::vector<int> edgeDescriptors;

void noteBlockRead(const BlockRead& block, bool failed, std::size_t which) {
    if (blockFailing[which] == failed) return;
    blockFailing[which] = failed;
    if (failed) {
        Logger::log(Logger::WARN,
                    "The inputs on gpiochip%d lines %d..%d can no longer be read; their status "
                    "records read 0.0\n",
                    block.chip, block.base, block.base + 15);
    } else {
        Logger::log(Logger::INFO, "The inputs on gpiochip%d lines %d..%d are read again\n",
                    block.chip, block.base, block.base + 15);
    }
}

using LineKey = std::pair<int, int>;  // (chip, offset)

LineKey lineOf(const InputPlan& plan, const InputBinding& input) {
    const BlockRead& block = plan.blocks[static_cast<std::size_t>(input.block)];
    return {block.chip, block.base + input.bit};
}

// The inputs each watched line updates when an edge comes, and the counters each counted
// line adds to, by line; set when the table is bound. Poll thread only.
std::map<LineKey, std::vector<int>> edgeInputs;
struct Counter {
    int index = 0;
    gpio::CountedEdges edges = gpio::CountedEdges::Rising;
};
std::map<LineKey, std::vector<Counter>> edgeCounters;

// The edges the kernel reported lost on each counted line since the last cycle, which
// reports them. Poll thread only.
std::map<LineKey, std::uint64_t> lostEdges;

void bindEdgeInputs(const InputLines& lines) {
    edgeInputs.clear();
    edgeCounters.clear();
    lostEdges.clear();
    const InputPlan& plan = lines.plan;
    for (const InputBinding& input : plan.inputs) {
        if (input.chip == CHIP_UNRESOLVED || input.block < 0) continue;
        if (input.counts) {
            edgeCounters[lineOf(plan, input)].push_back(
                {input.index, lines.counterEdges.at(input.index)});
        } else {
            edgeInputs[lineOf(plan, input)].push_back(input.index);
        }
    }
}

bool isCounted(gpio::CountedEdges counted, int level) {
    return counted == gpio::CountedEdges::Both ||
           (counted == gpio::CountedEdges::Rising) == (level == 1);
}

// Reports the edges lost on each counted line since the last cycle, one WARN line each;
// returns those lines.
std::set<LineKey> reportLostEdges() {
    std::set<LineKey> lossy;
    for (const auto& [line, lost] : lostEdges) {
        Logger::log(Logger::WARN, "gpiochip%d line %d: %llu edges lost", line.first, line.second,
                    static_cast<unsigned long long>(lost));
        lossy.insert(line);
    }
    lostEdges.clear();
    return lossy;
}

// An input's value from its line: inverted, a line at 0 reads 1.0; else the level itself.
double inputValue(bool lineAtZero, bool invert) {
    return lineAtZero == invert ? 1.0 : 0.0;
}

}  // namespace

InputLines planInputLines(const TagRecord* records, int count, const std::vector<int>& loadEnds,
                          const std::map<std::string, int>& chips,
                          const std::map<int, int>& namedChips,
                          const std::function<const Settings<Element::Tag>&(int)>& settingsOf,
                          const Settings<Element::Drv>& drv) {
    std::vector<int> biases(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        biases[static_cast<std::size_t>(i)] = settingsOf(i)["Bias"].number;
    InputLines lines;
    lines.plan =
        planInputs(records, count, loadEnds, chips, biases, namedChips, gpio::countsEdges());
    for (const BlockRead& block : lines.plan.blocks) {
        for (int k = 0; block.wanted >> k; ++k) {
            if (block.wanted & (1u << k)) {
                lines.inputs.push_back({block.chip, block.base + k, gpio::LineBias(block.bias)});
            }
        }
    }
    lines.watchEdges = drv["InputEvents"].number == 1;
    for (const InputBinding& input : lines.plan.inputs) {
        if (input.chip == CHIP_UNRESOLVED || input.block < 0) continue;
        const int period = settingsOf(input.index)["DebounceMs"].number;
        const BlockRead& block = lines.plan.blocks[static_cast<std::size_t>(input.block)];
        if (period > 0)
            lines.debounceMs.emplace(std::pair{block.chip, block.base + input.bit}, period);
    }
    // A counted line is requested with the edges of all its counters, and with both when an
    // input on the line watches its edges too.
    std::set<LineKey> watched;
    for (const InputBinding& input : lines.plan.inputs) {
        if (input.chip == CHIP_UNRESOLVED || input.block < 0) continue;
        const LineKey line = lineOf(lines.plan, input);
        if (!input.counts) {
            watched.insert(line);
            continue;
        }
        const auto edges = gpio::CountedEdges(settingsOf(input.index)["Edge"].number);
        lines.counterEdges.emplace(input.index, edges);
        const auto [counted, first] = lines.countedEdges.emplace(line, edges);
        if (!first && counted->second != edges) counted->second = gpio::CountedEdges::Both;
    }
    if (lines.watchEdges) {
        for (auto& [line, edges] : lines.countedEdges) {
            if (watched.contains(line)) edges = gpio::CountedEdges::Both;
        }
    }
    return lines;
}

void applyInputLineSettings(const InputLines& lines) {
    gpio::watchInputEdges(lines.watchEdges);
    gpio::debounceInputs(lines.debounceMs);
    gpio::countInputEdges(lines.countedEdges);
}

void resolveLineNames(const std::vector<gpio::DetectedChip>& chips) {
    namedChips.clear();
    const int count = filledTagCount();
    gpio::NamedLines named(chips);  // asks the chips only when some tag names a line
    for (int i = 0; i < count; ++i) {
        const Setting& line = tagSettings(i)["Line"];
        if (!line.set || line.text.empty()) continue;
        const std::vector<gpio::Line> found = named.find(line.text);
        TagRecord& record = Tag[i];
        if (found.empty()) {
            namedChips[i] = CHIP_UNRESOLVED;
            Logger::log(Logger::WARN,
                        "Tag \"%s\" (record %d): no detected chip has a line named \"%s\"; the "
                        "tag stays unresolved\n",
                        record.name, i, line.text.c_str());
            continue;
        }
        if (found.size() > 1) {
            Logger::log(Logger::WARN,
                        "Tag \"%s\" (record %d): the line name \"%s\" is on gpiochip%d line %d "
                        "and on gpiochip%d line %d; the first is used\n",
                        record.name, i, line.text.c_str(), found[0].chip, found[0].offset,
                        found[1].chip, found[1].offset);
        }
        namedChips[i] = found[0].chip;
        std::atomic_ref<std::int32_t>(record.pin).store(found[0].offset, std::memory_order_relaxed);
        storeChip(record, found[0].chip);
        Logger::log(Logger::INFO, "Tag \"%s\": line \"%s\" is gpiochip%d line %d\n", record.name,
                    line.text.c_str(), found[0].chip, found[0].offset);
    }
}

void bindToChips() {
    const int count = filledTagCount();
    // The current load's outputs: their lines are never requested as inputs.
    const std::vector<int>& ends = loadEnds();
    const int currentLoad = ends.size() >= 2 ? ends[ends.size() - 2] + 1 : 0;
    std::vector<gpio::Line> outputs;
    for (int i = 0; i < count; ++i) {
        TagRecord& record = Tag[i];
        if (!isWrittenType(record.type)) continue;
        const int chip = chipOf(i);
        storeChip(record, chip);
        if (i >= currentLoad && chip != CHIP_UNRESOLVED) outputs.push_back({chip, record.pin});
    }
    InputLines lines = planInputLines(Tag, count, ends, GPIOChip, namedChips, tagSettings,
                                      configuredDrvSettings());
    InputPlan& plan = lines.plan;
    for (InputBinding& input : plan.inputs) {
        input.invert = tagSettings(input.index)["Invert"].number != 0;
        if (input.counts) storeValue(Tag[input.index], 0.0);  // a run counts from 0
    }
    bindEdgeInputs(lines);
    applyInputLineSettings(lines);
    gpio::prepareInputs(lines.inputs, outputs);
    blockFailing.assign(plan.blocks.size(), false);
    setInputPlan(std::move(plan));
}

std::vector<pollfd> inputEdgeWaits() {
    std::vector<pollfd> fds;
    inputEdgeWaits(fds);
    return fds;
}

void inputEdgeWaits(std::vector<pollfd>& fds) {
    gpio::edgeDescriptors(edgeDescriptors);
    fds.clear();
    for (int fd : edgeDescriptors) fds.push_back({fd, POLLIN, 0});
}

void takeInputEdges(std::span<pollfd> fds) {
    std::vector<gpio::Edge> edges;
    for (pollfd& entry : fds) {
        if (entry.revents == 0) continue;
        if (!(entry.revents & POLLIN) || !gpio::readEdges(entry.fd, edges)) {
            entry.fd = -1;
            continue;
        }
        for (const gpio::Edge& edge : edges) {
            const LineKey line{edge.line.chip, edge.line.offset};
            if (const auto found = edgeInputs.find(line); found != edgeInputs.end()) {
                for (int index : found->second) {
                    const bool invert = tagSettings(index)["Invert"].number != 0;
                    storeValue(Tag[index], inputValue(edge.level == 0, invert));
                }
            }
            const auto counted = edgeCounters.find(line);
            if (counted == edgeCounters.end()) continue;
            if (edge.lost > 0) lostEdges[line] += edge.lost;
            for (const Counter& counter : counted->second) {
                if (isCounted(counter.edges, edge.level)) addToValue(Tag[counter.index], 1.0);
            }
        }
    }
}

int tagsOnMissingChips(const std::vector<gpio::DetectedChip>& chips) {
    int missing = 0;
    const int count = filledTagCount();
    for (int i = 0; i < count; ++i) {
        const TagRecord& record = Tag[i];
        if (!isReadType(record.type) && !isWrittenType(record.type)) continue;
        const int chip = chipOf(i);
        bool found = false;
        for (const gpio::DetectedChip& detected : chips) found = found || detected.number == chip;
        missing += !found;
    }
    return missing;
}

int runInputCycle() {
    const InputPlan& plan = inputPlan();
    blockFailing.resize(plan.blocks.size(), false);
    int failed = 0;
    // A block is read when its first input comes up, once per cycle, so a block whose
    // read failed is not read again until the next cycle. A line that failed fails only
    // the inputs that read it.
    std::vector<std::optional<gpio::BlockSample>>& samples = blockSamples;
    samples.assign(plan.blocks.size(), std::nullopt);
    // Each input's DEBUG lines cost a call apiece even when the level filter drops them.
    const bool debug = Logger::accepts(Logger::DEBUG);
    const std::set<LineKey> lossy = reportLostEdges();
    gpio::beginCycle();
    for (const InputBinding& input : plan.inputs) {
        TagRecord& record = Tag[input.index];
        if (input.chip == CHIP_UNRESOLVED) {
            if (debug) {
                Logger::log(Logger::DEBUG, "[SKIPPING_TAG]:->%s ,Interface:%s Not Detected...\r\n",
                            record.name, record.interface);
            }
            ++failed;
            continue;
        }
        TagRecord* status = input.status >= 0 ? &Tag[input.status] : nullptr;
        if (input.block < 0) {  // no such line: treated as a failed read, no tool run
            if (status) storeValue(*status, 0.0);
            continue;
        }
        auto& sample = samples[input.block];
        if (!sample) {
            // Only the lines that inputs name are requested: asking for a whole block would
            // switch outputs in it to input and fail on lines that other consumers hold.
            const BlockRead& block = plan.blocks[input.block];
            sample =
                gpio::readBlock(block.chip, block.base, block.wanted, gpio::LineBias(block.bias));
            noteBlockRead(block, sample->read != block.wanted,
                          static_cast<std::size_t>(input.block));
        }
        if (!((sample->read >> input.bit) & 1u)) {
            if (status) storeValue(*status, 0.0);
            ++failed;
            continue;
        }
        // A counter's value is its count, which edges alone change: it is good while its
        // line's edges are detected and none were lost.
        const bool good = !input.counts || (((sample->edges >> input.bit) & 1u) &&
                                            !lossy.contains(lineOf(plan, input)));
        if (!good) {
            if (status) storeValue(*status, 0.0);
            ++failed;
            continue;
        }
        const bool zero = (sample->zero >> input.bit) & 1u;
        const double value = input.counts ? loadValue(record) : inputValue(zero, input.invert);
        if (!input.counts) storeValue(record, value);
        if (debug) {
            Logger::log(Logger::DEBUG,
                        "[TAG]:->%s ,Interface:%s ,Chip:->%d , Pin:->%d , Value:%f\r\n",
                        record.name, record.interface, input.chip, record.pin, value);
        }
        if (status) {
            storeValue(*status, 1.0);
            if (debug) {
                Logger::log(Logger::DEBUG,
                            "[TAG_STATUS]:->%s ,Interface:%s ,Chip:->%d , Pin:->%d , Value:%f\r\n",
                            status->name, status->interface, input.chip, record.pin, 1.0);
            }
        }
    }
    gpio::endCycle();
    return failed;
}

void markInputsUnpolled() {
    const int count = filledTagCount();
    const InputPlan plan = planInputs(Tag, count, loadEnds(), {});
    for (const InputBinding& input : plan.inputs) {
        if (input.status >= 0) storeValue(Tag[input.status], 0.0);
    }
    Logger::log(Logger::ERROR,
                "The configuration could not be loaded: inputs are no longer polled and "
                "their status records read 0.0\r\n");
}
