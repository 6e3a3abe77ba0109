// SPDX-License-Identifier: MIT
// The run's backend: one object that the cycle and the writes go through, so that which
// backend a run uses is decided here alone.
#include "gpio/backend.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "gpio/failure.h"
#include "gpio/gpio.h"
#include "gpio/gpio_parse.h"
#include "gpio/tool_run.h"
#include "logging/logger.h"

namespace gpio {
namespace {

// The kernel backend's answer to loadingWait. It runs no tools, so it has no tool deadline to take
// the value from, as the tool backend does.
constexpr auto DEFAULT_LOADING_WAIT = std::chrono::seconds(5);

// The pure functions are those both backends must answer. The others have a default that does
// nothing or reports nothing, which is what the tool backend uses for edges, debounce, holding and
// closing. A new function with a default is therefore silently ignored by a backend that does not
// override it.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Detection detect() = 0;
    // Lines of `chip` (of `lines` lines) that a consumer holds, by offset; empty when
    // that cannot be learnt.
    virtual std::optional<std::map<int, std::string>> heldLines(int chip, int lines) = 0;
    // The named lines of `chip`, by offset; empty when that cannot be learnt.
    virtual std::optional<std::map<int, std::string>> lineNames(int chip, int lines) = 0;
    virtual void prepareInputs(const std::vector<Line>& inputs,
                               const std::vector<Line>& outputs) = 0;
    virtual void beginCycle() {}
    // Bit i of `wanted` stands for line first + i, and the masks of the sample use the same
    // positions. A wanted line whose bit is clear in `read` has no level, which is different from
    // a level of 0.
    virtual BlockSample readBlock(int chip, int first, std::uint16_t wanted, LineBias bias) = 0;
    // Drives a line; why not, when it did not.
    virtual std::optional<Failure> write(int chip, int line, int value) = 0;
    // Takes hold of an output line at its present level; why not, when it did not.
    virtual std::optional<Failure> hold(int, int) { return std::nullopt; }
    virtual void close() {}
    virtual std::chrono::milliseconds loadingWait() const = 0;
    virtual void watchInputEdges(bool) {}
    virtual void debounceInputs(const std::map<std::pair<int, int>, int>&) {}
    virtual std::vector<SettingNotApplied> tryInputs(const std::vector<Line>&) { return {}; }
    virtual void countInputEdges(const std::map<std::pair<int, int>, CountedEdges>&) {}
    virtual bool countsEdges() const { return false; }
    // Clearing matters even with nothing to report: the caller may pass a vector that still holds
    // descriptors from an earlier call.
    virtual void edgeDescriptors(std::vector<int>& fds) { fds.clear(); }
    virtual bool readEdges(int, std::vector<Edge>&) { return false; }
};

void logDetected(const std::vector<DetectedChip>& chips) {
    Logger::log(Logger::DEBUG, "Command Excution Done SuccessFully..\r\n");
    for (const DetectedChip& chip : chips) {
        Logger::log(Logger::DEBUG, "*****Detected Chips:gpiochip%d", chip.number);
    }
}

// One tool run per block read and per write; nothing is held between them.
class ToolBackend final : public Backend {
public:
    Detection detect() override { return detectChips(); }
    std::optional<std::map<int, std::string>> heldLines(int chip, int) override {
        // A listing that could not be had gives an empty optional, not an empty map, so the caller
        // can tell "no line is held" from "not known".
        const auto listing = info(chip);
        if (!listing) return std::nullopt;
        return gpio_parse::parseHeldLines(*listing, dialect() == Dialect::V2);
    }
    std::optional<std::map<int, std::string>> lineNames(int chip, int) override {
        const auto listing = info(chip);
        if (!listing) return std::nullopt;
        return gpio_parse::parseLineNames(*listing);
    }
    void prepareInputs(const std::vector<Line>&, const std::vector<Line>&) override {}
    BlockSample readBlock(int chip, int first, std::uint16_t wanted, LineBias bias) override {
        const auto levels = readBlockLevels(chip, first, wanted, bias);
        // A failed tool run yields a sample with nothing marked as read, so none of the block's
        // lines is taken for 0 by mistake.
        if (!levels) return {};
        // A successful run covers every wanted line, so `read` is `wanted` itself. With wanted
        // 0b0111 and levels 0b0101, the zero mask is 0b0111 & ~0b0101 = 0b0010: only the second
        // line is low. The mask with `wanted` also removes the ones that the inversion puts in the
        // unused bits.
        return {wanted, static_cast<std::uint16_t>(wanted & ~*levels)};
    }
    std::optional<Failure> write(int chip, int line, int value) override {
        return setLine(chip, line, value);
    }
    std::chrono::milliseconds loadingWait() const override {
        // A tool run may take up to its deadline, so the wait follows the configured timeout, read
        // anew on each call.
        return std::chrono::milliseconds(toolTimeoutMs());
    }

private:
    // gpioinfo's listing of the chip, in the dialect's form.
    static std::optional<std::string> info(int chip) {
        const std::string name = "gpiochip" + std::to_string(chip);
        std::vector<std::string> argv{"gpioinfo", name};
        // The second dialect takes the chip through the -c option; without it the name would be
        // read as that of a line.
        if (dialect() == Dialect::V2) argv = {"gpioinfo", "-c", name};
        ToolRun run = runTool(argv, Capture::OutputOnly, toolTimeoutMs());
        if (!run.succeeded()) return std::nullopt;
        // The move is written out because a member of a local object is not moved from implicitly
        // on return; without it the listing would be copied.
        return std::move(run.output);
    }
};

// The edges a line is requested with: those its counters count, else both for an input
// whose edges are watched.
chardev::Edges requestedEdges(bool watched, const CountedEdges* counted) {
    // A counter's choice comes before the watch. An input that is watched and also counts rising
    // edges is requested with rising edges only, while one without a counter gets both or none.
    if (!counted) return watched ? chardev::Edges::Both : chardev::Edges::None;
    switch (*counted) {
        case CountedEdges::Rising:
            return chardev::Edges::Rising;
        case CountedEdges::Falling:
            return chardev::Edges::Falling;
        case CountedEdges::Both:
            // Both leaves the switch for the return at the end, which also gives a value outside
            // the enumeration a defined result.
            break;
    }
    return chardev::Edges::Both;
}

chardev::Bias kernelBias(LineBias bias) {
    switch (bias) {
        case LineBias::Disabled:
            return chardev::Bias::Disabled;
        case LineBias::PullUp:
            return chardev::Bias::PullUp;
        case LineBias::PullDown:
            return chardev::Bias::PullDown;
        case LineBias::AsIs:
            break;
    }
    return chardev::Bias::AsIs;
}

InputSetting settingOf(chardev::Unapplied setting) {
    switch (setting) {
        case chardev::Unapplied::Edges:
            return InputSetting::Edges;
        case chardev::Unapplied::Bias:
            return InputSetting::Bias;
        case chardev::Unapplied::Debounce:
            return InputSetting::Debounce;
        case chardev::Unapplied::Line:
            break;
    }
    return InputSetting::Line;
}

// The kernel's character device: the inputs requested once, read with one ioctl per
// request and cycle; each output held from its first write until the run ends.
class KernelBackend final : public Backend {
public:
    // The kernel is held by reference here and handed on to the line requests, so it must outlive
    // this backend, including any reference a host thread still has to it.
    explicit KernelBackend(chardev::Kernel& kernel) : kernel_(kernel), requests_(kernel) {}

    Detection detect() override {
        const chardev::Detection detection = chardev::detectChips(kernel_);
        // A chip that fails is logged and left out of the result; the other chips are still used.
        for (const chardev::ChipFailure& failure : detection.failed) {
            Logger::log(Logger::WARN, "/dev/gpiochip%d: %s; its lines are not used", failure.number,
                        std::strerror(failure.error));
        }
        logDetected(detection.chips);
        return {0, detection.chips};
    }

    std::optional<std::map<int, std::string>> heldLines(int chip, int lines) override {
        return fromLineInfo(chip, lines, [](const chardev::LineInfo& line) {
            // The text doubles as the filter, since fromLineInfo leaves out lines with an empty
            // one. An unused line gives "" and is dropped, a line used under the name "app" gives
            // "app", and a line used without a consumer name gives "kernel", so that it still
            // counts as held.
            return !line.used ? "" : line.consumer.empty() ? "kernel" : line.consumer;
        });
    }

    std::optional<std::map<int, std::string>> lineNames(int chip, int lines) override {
        return fromLineInfo(chip, lines, [](const chardev::LineInfo& line) { return line.name; });
    }

    void prepareInputs(const std::vector<Line>& inputs, const std::vector<Line>& outputs) override {
        std::map<int, std::vector<int>> inputsOf, outputsOf;
        std::map<int, std::map<int, chardev::LineSettings>> settingsOf;
        // The settings are built from the watch, debounce and counter values stored earlier, so
        // those must be given to the backend before this call; a later change does not reach
        // requests already made.
        settingsFor(inputs, inputsOf, settingsOf);
        for (const Line& line : outputs) outputsOf[line.chip].push_back(line.offset);
        // Only chips with at least one input are visited. The outputs of the same chip go along
        // with the request, and outputsOf[chip] makes an empty list for a chip that has none.
        for (const auto& [chip, offsets] : inputsOf) {
            for (const chardev::LineError& refused :
                 requests_.requestInputs(chip, offsets, outputsOf[chip], settingsOf[chip])) {
                // Each refused line is logged by itself, and the loop goes on with the remaining
                // lines and chips.
                logFailure(kernelFailure(chip, refused.offset, refused.error,
                                         Failure::Kind::NotRequested));
            }
        }
        warnOfDroppedSettings();
    }

    std::vector<SettingNotApplied> tryInputs(const std::vector<Line>& inputs) override {
        std::map<int, std::vector<int>> inputsOf;
        std::map<int, std::map<int, chardev::LineSettings>> settingsOf;
        settingsFor(inputs, inputsOf, settingsOf);
        std::vector<SettingNotApplied> found;
        for (const auto& [chip, offsets] : inputsOf) {
            // The trial uses the same settings as the real request but goes to the kernel
            // directly, not through requests_, so the run's own line requests are not involved.
            for (const chardev::NotApplied& line :
                 chardev::trialInputs(kernel_, chip, offsets, settingsOf[chip])) {
                found.push_back(
                    {{chip, line.offset}, settingOf(line.setting), line.error, line.held});
            }
        }
        return found;
    }

    void watchInputEdges(bool watch) override { watchEdges_ = watch; }
    // The whole map is replaced, so a line missing from the new one is no longer debounced at the
    // next request.
    void debounceInputs(const std::map<std::pair<int, int>, int>& periods) override {
        debounceMs_ = periods;
    }
    void countInputEdges(const std::map<std::pair<int, int>, CountedEdges>& lines) override {
        countedEdges_ = lines;
    }
    bool countsEdges() const override { return true; }

    void edgeDescriptors(std::vector<int>& fds) override { requests_.edgeDescriptors(fds); }

    bool readEdges(int fd, std::vector<Edge>& edges) override {
        int chip = 0;
        // `chip` is filled in by the call, because the descriptor alone does not tell the caller
        // which chip its offsets belong to. On failure `edges` is left as it was; it is cleared
        // only once a batch has been read.
        if (!requests_.readEdges(fd, chip, events_, chardev::EVENT_BUFFER_MAX)) return false;
        edges.clear();
        for (const chardev::EdgeEvent& event : events_)
            edges.push_back({{chip, event.offset}, event.rising ? 1 : 0, event.lost});
        return true;
    }

    void beginCycle() override {
        // Only the mark is reset, not the entries, so the bit vectors keep their storage. Without
        // this the new cycle would go on serving the levels of the last one.
        for (ChipRead& read : reads_) read.fresh = false;
    }

    // The bias was set in the request: the chip's one read serves every bias.
    BlockSample readBlock(int chip, int first, std::uint16_t wanted, LineBias) override {
        ChipRead& read = chipRead(chip);
        // The first block asked of a chip in a cycle reads all its requested inputs; later blocks
        // of that chip are cut from the same result. They so share one moment and cost no further
        // ioctl.
        if (!read.fresh) {
            requests_.readInputs(chip, read.bits);
            read.fresh = true;
            warnOfDroppedSettings();  // a line requested again may have shown it
        }
        // Cuts the block's lines out of a chip-wide bit set, so that bit 0 of the result is line
        // `first`.
        const auto block = [&](const std::vector<std::uint64_t>& set) {
            return static_cast<std::uint16_t>(
                chardev::InputBits::slice(set, first, gpio_parse::BLOCK_LINES));
        };
        BlockSample sample;
        // All three masks are limited to lines that were read. With wanted 0b1011, read 0b0011 and
        // high 0b0001, the sample has read 0b0011 and zero 0b0010, and line first + 3 is left over
        // as missing.
        sample.read = wanted & block(read.bits.read);
        sample.zero = sample.read & ~block(read.bits.high);
        sample.edges = sample.read & block(read.bits.edges);
        // Visits the set bits from the lowest up: countr_zero gives the position, and `missing &
        // (missing - 1)` clears that bit. For 0b1010 it handles positions 1 and 3 and then stops.
        // When all wanted lines were read, the loop does not run.
        for (unsigned missing = wanted & ~sample.read; missing != 0; missing &= missing - 1) {
            const int line = first + std::countr_zero(missing);
            logFailure(kernelFailure(chip, line, read.bits.errorOf(line), Failure::Kind::NotRead));
        }
        return sample;
    }

    std::optional<Failure> write(int chip, int line, int value) override {
        int error = 0;
        if (requests_.write(chip, line, value, &error)) return std::nullopt;
        return kernelFailure(chip, line, error);
    }

    std::optional<Failure> hold(int chip, int line) override {
        int error = 0, level = 0;
        // The level is an output the call requires; it is not passed on, since the caller asks
        // only whether the line is held.
        if (requests_.hold(chip, line, level, &error)) return std::nullopt;
        return kernelFailure(chip, line, error);
    }

    void close() override { requests_.close(); }

    std::chrono::milliseconds loadingWait() const override { return DEFAULT_LOADING_WAIT; }

private:
    // What the run asks of each input line, by chip and offset: its bias, the edges it watches
    // or counts, and its debounce period.
    void settingsFor(const std::vector<Line>& inputs, std::map<int, std::vector<int>>& inputsOf,
                     std::map<int, std::map<int, chardev::LineSettings>>& settingsOf) const {
        for (const Line& line : inputs) {
            inputsOf[line.chip].push_back(line.offset);
            // Creates the entry on first use, so each input line has settings even when it is
            // neither watched, counted nor debounced.
            chardev::LineSettings& settings = settingsOf[line.chip][line.offset];
            settings.bias = kernelBias(line.bias);
            const auto counted = countedEdges_.find({line.chip, line.offset});
            // The pointer refers into countedEdges_ and is used only during this call; null means
            // that the line has no counter.
            settings.edges = requestedEdges(
                watchEdges_, counted != countedEdges_.end() ? &counted->second : nullptr);
            // Periods are stored in milliseconds and requested in microseconds: 5 becomes 5000.
            // The product fits the 32-bit field up to 4294967 ms. A line without a period keeps
            // the field's default.
            if (const auto period = debounceMs_.find({line.chip, line.offset});
                period != debounceMs_.end())
                settings.debounceUs = static_cast<std::uint32_t>(period->second) * 1000u;
        }
    }

    // Called after each point where lines are requested, at the start or again during a read,
    // because only a request shows that a chip cannot provide edges or debounce.
    void warnOfDroppedSettings() {
        for (const chardev::LineRequests::Dropped& dropped : requests_.droppedSettings()) {
            if (dropped.edges) {
                std::vector<int> counters;
                // Gathers the chip's lines with counters, since for them the loss is more than a
                // slower reaction: polling replaces the watch but not the count. The map is
                // ordered by chip and offset, so the lines are listed in ascending order.
                for (const auto& [line, edges] : countedEdges_) {
                    if (line.first == dropped.chip) counters.push_back(line.second);
                }
                if (counters.empty()) {
                    Logger::log(
                        Logger::WARN,
                        "gpiochip%d cannot detect edges on its lines: its inputs are polled",
                        dropped.chip);
                } else {
                    Logger::log(Logger::WARN,
                                "gpiochip%d cannot detect edges on its lines: its inputs are "
                                "polled; no edge is counted on %s (status 0.0)",
                                dropped.chip, linesText(counters).c_str());
                }
            }
            if (!dropped.debounce.empty()) {
                Logger::log(Logger::WARN, "gpiochip%d cannot debounce its lines: %s %s undebounced",
                            dropped.chip, linesText(dropped.debounce).c_str(),
                            dropped.debounce.size() == 1 ? "is polled" : "are polled");
            }
        }
    }

    // "line 3" or "lines 3, 5".
    static std::string linesText(const std::vector<int>& offsets) {
        std::string text = offsets.size() == 1 ? "line " : "lines ";
        for (std::size_t k = 0; k < offsets.size(); ++k)
            text += (k == 0 ? "" : ", ") + std::to_string(offsets[k]);
        return text;
    }

    // What `text` says of each line of the chip's line info, by offset, where it says
    // anything; empty when any line's info cannot be had.
    template <typename Text>
    std::optional<std::map<int, std::string>> fromLineInfo(int chip, int lines, Text text) {
        // All offsets from 0 to lines - 1 are asked for in one call. With no lines the result is
        // an empty map, not an empty optional.
        std::vector<int> offsets;
        for (int offset = 0; offset < lines; ++offset) offsets.push_back(offset);
        std::map<int, std::string> found;
        for (const chardev::LineInfo& line : chardev::lineInfo(kernel_, chip, offsets)) {
            // A partial map would pass a line with unknown state off as free or unnamed, so one
            // error discards the whole answer.
            if (line.error != 0) return std::nullopt;
            if (std::string said = text(line); !said.empty()) found[line.offset] = std::move(said);
        }
        return found;
    }

    chardev::Kernel& kernel_;
    chardev::LineRequests requests_;
    bool watchEdges_ = false;                        // set before prepareInputs; poll thread only
    std::map<std::pair<int, int>, int> debounceMs_;  // by (chip, offset); as watchEdges_
    std::map<std::pair<int, int>, CountedEdges> countedEdges_;  // as debounceMs_
    std::vector<chardev::EdgeEvent> events_;  // readEdges' batch; poll thread only
    // A chip's read, kept from cycle to cycle for its storage; fresh: made in this cycle.
    struct ChipRead {
        int chip = 0;
        bool fresh = false;
        chardev::InputBits bits;
    };
    // The reference points into reads_ and is valid only until another chip is added, which may
    // move the entries. Finish with it before calling this for a different chip.
    ChipRead& chipRead(int chip) {
        for (ChipRead& read : reads_) {
            if (read.chip == chip) return read;
        }
        // A new entry starts as not fresh, so its first use always makes a real read.
        return reads_.emplace_back(ChipRead{chip, false, {}});
    }
    std::vector<ChipRead> reads_;  // by chip, in the order first read; poll thread only
};

// Looked at only in beginRun: a change applies from the next run that chooses the character
// device, not to the one under way.
std::atomic<chardev::Kernel*> testKernel{nullptr};

// The run's backend. Host threads' writes take a reference under the mutex and then work
// on it without it, so that a slow tool run holds up neither the cycle nor endRun.
std::mutex backendMutex;
// Starts as a tool backend and is only ever replaced by another object, never by null, so callers
// of current() need no check.
std::shared_ptr<Backend> runBackend = std::make_shared<ToolBackend>();

// Returns a counted reference, which keeps the object alive for a call in progress even if
// beginRun or resetBackend replaces it meanwhile.
std::shared_ptr<Backend> current() {
    std::lock_guard lock(backendMutex);
    return runBackend;
}

}  // namespace

// The pointer is stored, not owned, so the kernel must live as long as the backends made with it.
// Null selects the system's kernel again.
void setKernel(chardev::Kernel* kernel) {
    testKernel.store(kernel);
}

void resetBackend() {
    std::shared_ptr<Backend> previous;
    {
        std::lock_guard lock(backendMutex);
        // The swap happens under the mutex and the close after it, so that a slow close does not
        // hold up other threads that need the current backend.
        previous = std::exchange(runBackend, std::make_shared<ToolBackend>());
    }
    previous->close();
}

void beginRun(const GpioToolConfig& config) {
    std::shared_ptr<Backend> chosen;
    if (config.backend == GpioBackendChoice::Chardev) {
        chardev::Kernel* kernel = testKernel.load();
        // The kernel is settled here for the life of this backend.
        chosen = std::make_shared<KernelBackend>(kernel ? *kernel : chardev::systemKernel());
        Logger::log(Logger::INFO, "GPIO backend: the kernel's GPIO character device");
    } else {
        // Tool settings are applied only when tools are chosen, and before the new backend can be
        // reached by any caller.
        applyToolSettings(config);
        chosen = std::make_shared<ToolBackend>();
    }
    std::shared_ptr<Backend> previous;
    {
        std::lock_guard lock(backendMutex);
        previous = std::exchange(runBackend, std::move(chosen));
    }
    // The previous backend is closed only once new callers get the new one. A thread that took its
    // reference earlier still has a living object, which is destroyed with the last reference.
    if (previous) previous->close();
}

Detection detectRunChips() {
    Detection detection = current()->detect();
    if (detection.chips.empty()) {
        Logger::log(Logger::WARN,
                    "No GPIO chip was detected: no input can be read and no output set\n");
    }
    // Entered even when the list is empty, so the table reflects this detection and not an earlier
    // one.
    enterDetectedChips(detection.chips);
    return detection;
}

std::optional<std::map<int, std::string>> heldLines(int chip, int lines) {
    return current()->heldLines(chip, lines);
}

std::optional<std::map<int, std::string>> lineNames(int chip, int lines) {
    return current()->lineNames(chip, lines);
}

std::vector<Line> NamedLines::find(const std::string& name) {
    // The names are asked for on the first search and kept, as each chip's listing may cost a tool
    // run. Later searches on this object do not see names changed since.
    if (!asked_) {
        for (const DetectedChip& chip : chips_)
            names_.push_back(lineNames(chip.number, chip.lines));
        asked_ = true;
    }
    std::vector<Line> found;
    for (std::size_t c = 0; c < chips_.size(); ++c) {
        // A chip whose names could not be learnt still has its place in names_, which keeps both
        // lists at the same index; it is skipped here.
        if (!names_[c]) continue;
        for (const auto& [offset, named] : *names_[c]) {
            // Collects every match, so a name used on two chips returns two lines and the caller
            // can see that it is ambiguous. The chip's number is taken from the list, not from the
            // index: with chips 0 and 2, index 1 means chip 2.
            if (named == name) found.push_back({chips_[c].number, offset});
        }
    }
    return found;
}

void prepareInputs(const std::vector<Line>& inputs, const std::vector<Line>& outputs) {
    current()->prepareInputs(inputs, outputs);
}

namespace {
// The backend of the cycle under way, so that its reads do not each take the mutex; poll
// thread only.
std::shared_ptr<Backend> cycleBackend;
}  // namespace

// Call before the cycle's reads and pair with endCycle. The reference pins one backend for the
// cycle, so all its blocks come from the same one even if the run's backend is replaced.
void beginCycle() {
    cycleBackend = current();
    cycleBackend->beginCycle();
}

BlockSample readBlock(int chip, int first, std::uint16_t wanted, LineBias bias) {
    if (cycleBackend) return cycleBackend->readBlock(chip, first, wanted, bias);
    // Outside a cycle each read fetches the backend under the mutex. The kernel backend then still
    // answers from its last read of the chip, if it has one, because only beginCycle makes it read
    // again.
    return current()->readBlock(chip, first, wanted, bias);
}

void endCycle() {
    // Without this, a replaced backend would be kept alive until the next cycle began.
    cycleBackend.reset();
}

// Logs the failure itself and returns only the result; driveLine makes the same write but hands
// the reason to its caller and logs nothing.
bool writeLine(int chip, int line, int value) {
    const std::optional<Failure> failure = current()->write(chip, line, value);
    if (failure) logFailure(*failure);
    return !failure;
}

void watchInputEdges(bool watch) {
    current()->watchInputEdges(watch);
}

void debounceInputs(const std::map<std::pair<int, int>, int>& periods) {
    current()->debounceInputs(periods);
}

std::vector<SettingNotApplied> tryInputs(const std::vector<Line>& inputs) {
    return current()->tryInputs(inputs);
}

void countInputEdges(const std::map<std::pair<int, int>, CountedEdges>& lines) {
    current()->countInputEdges(lines);
}

// Lets a caller find out whether counters can work at all, since countInputEdges is accepted
// without effect by the tool backend.
bool countsEdges() {
    return current()->countsEdges();
}

void edgeDescriptors(std::vector<int>& fds) {
    current()->edgeDescriptors(fds);
}

bool readEdges(int fd, std::vector<Edge>& edges) {
    return current()->readEdges(fd, edges);
}

bool driveLine(int chip, int line, int value, std::string& why) {
    const std::optional<Failure> failure = current()->write(chip, line, value);
    // `why` is written only on failure, as "context: text"; on success it keeps whatever the
    // caller had in it.
    if (failure) why = failure->context + ": " + failure->text;
    return !failure;
}

// With the tool backend this succeeds without doing anything, so true does not prove that a
// request holds the line.
bool holdLine(int chip, int line, std::string& why) {
    const std::optional<Failure> failure = current()->hold(chip, line);
    if (failure) why = failure->context + ": " + failure->text;
    return !failure;
}

// Closes the backend but leaves it installed: until the next beginRun or resetBackend, calls still
// reach this object.
void endRun() {
    current()->close();
}

std::chrono::milliseconds loadingWait() {
    return current()->loadingWait();
}

}  // namespace gpio
