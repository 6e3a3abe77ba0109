// SPDX-License-Identifier: MIT
// The GPIO character device through its line uAPI v2. Every structure handed to the kernel
// starts zeroed: the kernel refuses requests whose padding is not zero.
#include "gpio/chardev.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace chardev {
namespace {

// Encodes line settings as uAPI v2 requests, keeps the granted ones open, and reads, writes and
// watches lines through them. System calls go through a Kernel, whose open, read and ioctl return
// a negated errno on failure; the results handed to callers carry it positive. buildLineRequest
// checks and encodes a group of lines, requestLines sends it, and the resulting LineRequest owns
// the descriptor. LineRequests keeps these for inputs, grouped by chip, and for outputs, one for a
// line; readInputs retries refused lines before it samples. Inputs and outputs have a mutex each,
// and the chip descriptors' mutex is taken after either. Once closed, a LineRequests grants
// nothing more.
class SystemKernel final : public Kernel {
public:
    std::vector<std::string> deviceNames() override {
        std::vector<std::string> names;
        DIR* dev = ::opendir("/dev");
        // A /dev that cannot be listed looks the same as one without chips: the list is empty and
        // no error is passed on.
        if (dev == nullptr) return names;
        while (const dirent* entry = ::readdir(dev)) names.emplace_back(entry->d_name);
        ::closedir(dev);
        return names;
    }
    int open(const std::string& path) override {
        // O_CLOEXEC keeps the descriptor out of programs this process starts, which would
        // otherwise hold the chip open after it is closed here.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    // Unlike read and ioctl, close is not repeated on EINTR: Linux has released the descriptor by
    // then, and a second close could hit one that another thread has just opened.
    int close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
    ssize_t read(int fd, void* buffer, std::size_t size) override {
        ssize_t got;
        // A signal that arrives before any data does not count as a failure; the read starts over
        // with the same arguments.
        do {
            got = ::read(fd, buffer, size);
        } while (got < 0 && errno == EINTR);
        return got >= 0 ? got : -errno;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int result;
        do {
            result = ::ioctl(fd, request, arg);
        } while (result < 0 && errno == EINTR);
        return result >= 0 ? result : -errno;
    }
};

std::string chipPath(int chip) {
    return "/dev/gpiochip" + std::to_string(chip);
}

// A name field of the uAPI, which need not end in a terminator.
std::string nameField(const char (&field)[GPIO_MAX_NAME_SIZE]) {
    // strnlen stops at the field's size, so a name that fills the whole array is copied without
    // reading past it.
    return std::string(field, strnlen(field, GPIO_MAX_NAME_SIZE));
}

// Errors that concern the chip or the process, not one line: asking for fewer lines at once
// cannot help.
bool failsEveryLine(int error) {
    switch (error) {
        case ENODEV:
        case ENXIO:
        case ENOENT:
        case EACCES:
        case EPERM:
        case ENOTTY:
        case EBADF:
        case EFAULT:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return true;
        // Such as EBUSY or EINVAL, which a single line can bring on a whole request;
        // requestAsInputs then goes on splitting.
        default:
            return false;
    }
}

void failAll(std::vector<LineError>& failures, const std::vector<int>& offsets, int error) {
    for (int offset : offsets) failures.push_back({offset, error});
}

// Generic over the element type, as it orders LineError, LineLevel and NotApplied lists alike. The
// binary searches below use it too, so the lists they search must have been sorted by offset.
constexpr auto byOffset = [](const auto& a, const auto& b) { return a.offset < b.offset; };

// Direction::AsIs sets neither direction flag. Output value and debounce are not flags but
// attributes, which buildLineRequest adds itself. It also uses this function as a grouping key, so
// lines with equal flags share one entry.
std::uint64_t kernelFlags(const LineSettings& settings) {
    std::uint64_t flags = 0;
    if (settings.direction == Direction::Output) flags = GPIO_V2_LINE_FLAG_OUTPUT;
    if (settings.direction == Direction::Input) flags = GPIO_V2_LINE_FLAG_INPUT;
    switch (settings.bias) {
        case Bias::AsIs:
            break;
        case Bias::Disabled:
            flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
            break;
        case Bias::PullUp:
            flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
            break;
        case Bias::PullDown:
            flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
            break;
    }
    if (settings.edges == Edges::Rising || settings.edges == Edges::Both)
        flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (settings.edges == Edges::Falling || settings.edges == Edges::Both)
        flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return flags;
}

Refusal refuse(int error, std::string reason) {
    return {error, std::move(reason)};
}

// k must stay below 64, as a wider shift is undefined; buildLineRequest refuses longer lists
// before it gets here.
std::uint64_t bit(std::size_t k) {
    return std::uint64_t{1} << k;
}

std::uint64_t allLines(std::size_t count) {
    // Three lines give 0b111 and none gives 0. The full 64 need their own case because bit(64)
    // would shift by the whole width of the word.
    return count >= 64 ? ~std::uint64_t{0} : bit(count) - 1;
}

// Calls take(key, first, mask) once for each set of lines with equal keys, in the order of
// their first lines; bit k of mask is lines[k].
template <typename Key, typename Take>
void forEachGroup(std::span<const LineConfig> lines, Key key, Take take) {
    // Lines already taken into an earlier group are marked here and skipped. With keys A, B, A the
    // calls are take(A, 0, 0b101) and take(B, 1, 0b010).
    std::uint64_t done = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (done & bit(k)) continue;
        const auto value = key(lines[k].settings);
        std::uint64_t mask = 0;
        for (std::size_t j = k; j < lines.size(); ++j) {
            if (key(lines[j].settings) == value) mask |= bit(j);
        }
        done |= mask;
        take(value, k, mask);
    }
}

}  // namespace

// A refusal has a positive errno and a reason, and the request must then not be sent. The checks
// on count, offsets and values come first, since the masks built afterwards rely on them.
BuiltRequest buildLineRequest(std::span<const LineConfig> lines, std::uint32_t eventBufferSize) {
    BuiltRequest built;
    gpio_v2_line_request& request = built.request;
    if (lines.empty() || lines.size() > GPIO_V2_LINES_MAX) {
        built.refusal =
            refuse(EINVAL, std::to_string(lines.size()) + " lines; a request takes 1 to " +
                               std::to_string(GPIO_V2_LINES_MAX));
        return built;
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const LineConfig& line = lines[k];
        // The uAPI's offsets are unsigned, so a negative one would turn into a huge line number in
        // the cast below.
        if (line.offset < 0) {
            built.refusal = refuse(EINVAL, "line " + std::to_string(line.offset) + " is no offset");
            return built;
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (lines[j].offset == line.offset) {
                built.refusal =
                    refuse(EINVAL, "line " + std::to_string(line.offset) + " is named twice");
                return built;
            }
        }
        // The value of a line that is not an output goes unchecked, because it is never encoded.
        if (line.settings.direction == Direction::Output && line.settings.outputValue != 0 &&
            line.settings.outputValue != 1) {
            built.refusal = refuse(EINVAL, "line " + std::to_string(line.offset) + ": value " +
                                               std::to_string(line.settings.outputValue) +
                                               " is neither 0 nor 1");
            return built;
        }
        request.offsets[k] = static_cast<std::uint32_t>(line.offset);
    }
    std::memcpy(request.consumer, CONSUMER, sizeof CONSUMER);
    request.num_lines = static_cast<std::uint32_t>(lines.size());
    request.event_buffer_size = eventBufferSize;

    // Attributes are counted past the limit, so that the refusal can say how many are needed.
    gpio_v2_line_config& config = request.config;
    std::size_t attributes = 0;
    // Returns the next free attribute slot, or null once they are used up, but counts the call
    // either way. Callers therefore test the pointer before filling it, and the total is judged
    // once at the end.
    const auto add = [&](std::uint32_t id, std::uint64_t mask) -> gpio_v2_line_attribute* {
        if (attributes++ >= GPIO_V2_LINE_NUM_ATTRS_MAX) return nullptr;
        config.attrs[attributes - 1].mask = mask;
        config.attrs[attributes - 1].attr.id = id;
        return &config.attrs[attributes - 1].attr;
    };

    std::uint64_t outputs = 0, levels = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].settings.direction != Direction::Output) continue;
        outputs |= bit(k);
        if (lines[k].settings.outputValue == 1) levels |= bit(k);
    }
    if (outputs != 0) {
        // The lines start out at their values, with no glitch through another level.
        if (auto* attribute = add(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, outputs))
            attribute->values = levels;
    }

    // Lines with the same period share one attribute, so it is the number of different periods,
    // not of lines, that uses up slots. A period of 0 needs none.
    forEachGroup(
        lines, [](const LineSettings& line) { return line.debounceUs; },
        [&](std::uint32_t period, std::size_t, std::uint64_t mask) {
            if (period == 0) return;
            if (auto* attribute = add(GPIO_V2_LINE_ATTR_ID_DEBOUNCE, mask))
                attribute->debounce_period_us = period;
        });
    forEachGroup(lines, kernelFlags,
                 [&](std::uint64_t flags, std::size_t first, std::uint64_t mask) {
                     // The first line's flags become the default of the whole request, and only
                     // groups that differ from it cost an attribute. Three different sets of flags
                     // among the lines thus take two slots.
                     if (first == 0) {
                         config.flags = flags;
                     } else if (auto* attribute = add(GPIO_V2_LINE_ATTR_ID_FLAGS, mask)) {
                         attribute->flags = flags;
                     }
                 });

    if (attributes > GPIO_V2_LINE_NUM_ATTRS_MAX) {
        // The attributes that did fit are wiped together with the rest, so a refused request does
        // not look like a usable, shortened one.
        const gpio_v2_line_request cleared{};
        request = cleared;
        built.refusal = refuse(E2BIG, "the lines' settings need " + std::to_string(attributes) +
                                          " attributes; a request takes at most " +
                                          std::to_string(GPIO_V2_LINE_NUM_ATTRS_MAX));
        return built;
    }
    config.num_attrs = static_cast<std::uint32_t>(attributes);
    return built;
}

LineRequest::LineRequest(Kernel& kernel, int fd, std::vector<int> offsets)
    : kernel_(&kernel), fd_(fd), offsets_(std::move(offsets)) {}

// The source is left with -1, which close() ignores, so the descriptor has one owner and is closed
// once.
LineRequest::LineRequest(LineRequest&& other) noexcept
    : kernel_(other.kernel_),
      fd_(std::exchange(other.fd_, -1)),
      offsets_(std::move(other.offsets_)) {}

LineRequest& LineRequest::operator=(LineRequest&& other) noexcept {
    // Without this test, assigning a request to itself would close its descriptor. Otherwise the
    // descriptor held so far is closed before the new one replaces it, or it would leak.
    if (this != &other) {
        close();
        kernel_ = other.kernel_;
        fd_ = std::exchange(other.fd_, -1);
        offsets_ = std::move(other.offsets_);
    }
    return *this;
}

void LineRequest::close() {
    // The field is set to -1 as the descriptor is handed over, so a second close() does nothing.
    // The result of closing is dropped.
    if (fd_ >= 0) kernel_->close(std::exchange(fd_, -1));
}

int LineRequest::getValues(std::uint64_t& bits) {
    if (fd_ < 0) return -EBADF;
    gpio_v2_line_values values{};
    // Asks for every line of the request. In the answer bit k belongs to offsets_[k], and bits is
    // left untouched on failure.
    values.mask = allLines(offsets_.size());
    const int result = kernel_->ioctl(fd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values);
    if (result < 0) return result;
    bits = values.bits;
    return 0;
}

// Only lines whose bit is set in mask are written; the bits go by position in the request, as in
// getValues.
int LineRequest::setValues(std::uint64_t bits, std::uint64_t mask) {
    if (fd_ < 0) return -EBADF;
    gpio_v2_line_values values{};
    values.bits = bits;
    values.mask = mask;
    const int result = kernel_->ioctl(fd_, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
    return result < 0 ? result : 0;
}

int LineRequest::setConfig(std::span<const LineSettings> settings) {
    if (fd_ < 0) return -EBADF;
    // The settings are matched to the lines by position, so there must be exactly one for each
    // line, in the order they were requested.
    if (settings.size() != offsets_.size()) return -EINVAL;
    std::vector<LineConfig> lines;
    for (std::size_t k = 0; k < settings.size(); ++k) lines.push_back({offsets_[k], settings[k]});
    // Goes through the same checks and encoding as a new request, but only its config part is
    // sent. The refusal's positive error is negated to match what the ioctl returns.
    BuiltRequest built = buildLineRequest(lines);
    if (built.refusal.error != 0) return -built.refusal.error;
    const int result = kernel_->ioctl(fd_, GPIO_V2_LINE_SET_CONFIG_IOCTL, &built.request.config);
    return result < 0 ? result : 0;
}

int LineRequest::readEvents(std::span<gpio_v2_line_event> events) {
    if (fd_ < 0) return -EBADF;
    if (events.empty()) return 0;
    const ssize_t got = kernel_->read(fd_, events.data(), events.size_bytes());
    if (got < 0) return static_cast<int>(got);
    // The kernel hands over whole events, so the division turns bytes into a count: at 48 bytes an
    // event, 96 bytes are two.
    return static_cast<int>(static_cast<std::size_t>(got) / sizeof(gpio_v2_line_event));
}

// Any id other than the rising edge is taken as falling. The sequence number is the line's own,
// not the one counted over the whole request, because readEdges looks for gaps line by line.
EdgeEvent decodeEvent(const gpio_v2_line_event& event) {
    return {static_cast<int>(event.offset), event.id == GPIO_V2_LINE_EVENT_RISING_EDGE,
            event.line_seqno, event.timestamp_ns};
}

RequestResult requestLines(Kernel& kernel, int chipFd, std::span<const LineConfig> lines,
                           std::uint32_t eventBufferSize) {
    RequestResult result;
    BuiltRequest built = buildLineRequest(lines, eventBufferSize);
    if (built.refusal.error != 0) {
        result.refusal = std::move(built.refusal);
        return result;
    }
    const int status = kernel.ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &built.request);
    // The ioctl puts the new descriptor into the request it was given. Success without a valid
    // descriptor is reported as EIO, so a result with error 0 has a request that can be used.
    if (status < 0 || built.request.fd < 0) {
        result.refusal.error = status < 0 ? -status : EIO;
        return result;
    }
    // Kept in the order of the request, because the value masks refer to lines by their position
    // in it.
    std::vector<int> offsets;
    offsets.reserve(lines.size());
    for (const LineConfig& line : lines) offsets.push_back(line.offset);
    result.request = LineRequest(kernel, built.request.fd, std::move(offsets));
    return result;
}

Kernel& systemKernel() {
    // Never destroyed: a run that a host leaves active at exit may still call it.
    static SystemKernel& kernel = *new SystemKernel;
    return kernel;
}

std::optional<int> chipNumberOf(const std::string& deviceName) {
    constexpr std::string_view prefix = "gpiochip";
    const std::string_view name = deviceName;
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    // Digits only: "gpiochip01" is not the device of chip 1, nor "gpiochip-1" of any chip.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    int number = 0;
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Catches a number too large for int and anything after the digits: "gpiochip12" gives 12,
    // while "gpiochip1x" stops at the x and gives nothing.
    if (status != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

Detection detectChips(Kernel& kernel) {
    std::vector<int> numbers;
    for (const std::string& name : kernel.deviceNames()) {
        if (const auto number = chipNumberOf(name)) numbers.push_back(*number);
    }
    // Directory order is arbitrary. Sorting the numbers rather than the names puts chip 2 before
    // chip 10.
    std::sort(numbers.begin(), numbers.end());

    Detection detection;
    for (int number : numbers) {
        const int fd = kernel.open(chipPath(number));
        if (fd < 0) {
            detection.failed.push_back({number, -fd});
            continue;
        }
        gpiochip_info info{};
        const int result = kernel.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
        // Closed before the result is looked at, so the descriptor is released whether or not the
        // query worked.
        kernel.close(fd);
        if (result < 0) {
            detection.failed.push_back({number, -result});
            continue;
        }
        detection.chips.push_back(
            {nameField(info.name), number, nameField(info.label), static_cast<int>(info.lines)});
    }
    return detection;
}

// Gives one entry for each offset, in the order asked, with its own error. If the chip cannot be
// opened, every entry carries that error, so the caller needs no separate check.
std::vector<LineInfo> lineInfo(Kernel& kernel, int chip, const std::vector<int>& offsets) {
    std::vector<LineInfo> lines;
    const int fd = kernel.open(chipPath(chip));
    for (int offset : offsets) {
        LineInfo& line = lines.emplace_back();
        line.offset = offset;
        if (fd < 0) {
            line.error = -fd;
            continue;
        }
        if (offset < 0) {
            line.error = EINVAL;
            continue;
        }
        gpio_v2_line_info info{};
        info.offset = static_cast<std::uint32_t>(offset);
        if (const int result = kernel.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info); result < 0) {
            line.error = -result;
            continue;
        }
        line.used = (info.flags & GPIO_V2_LINE_FLAG_USED) != 0;
        line.output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
        line.consumer = nameField(info.consumer);
        line.name = nameField(info.name);
        line.flags = info.flags;
        // The count comes from the kernel and is capped at the array's size before it is used as a
        // bound. Without a debounce attribute debounceUs keeps its initial value.
        for (std::uint32_t a = 0;
             a < std::min<std::uint32_t>(info.num_attrs, GPIO_V2_LINE_NUM_ATTRS_MAX); ++a) {
            if (info.attrs[a].id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE)
                line.debounceUs = info.attrs[a].debounce_period_us;
        }
    }
    if (fd >= 0) kernel.close(fd);
    return lines;
}

const LineLevel* InputSample::find(int offset) const {
    // A binary search with a probe that has only its offset set, so lines must be in ascending
    // order, as InputBits::listing leaves them.
    const auto at = std::lower_bound(lines.begin(), lines.end(), LineLevel{offset}, byOffset);
    return at != lines.end() && at->offset == offset ? &*at : nullptr;
}

namespace {

constexpr int WORD_BITS = 64;

bool inSet(const std::vector<std::uint64_t>& set, int line) {
    return InputBits::slice(set, line, 1) != 0;
}

void addToSet(std::vector<std::uint64_t>& set, int line) {
    set[static_cast<std::size_t>(line / WORD_BITS)] |= std::uint64_t{1} << (line % WORD_BITS);
}

void removeFromSet(std::vector<std::uint64_t>& set, int line) {
    set[static_cast<std::size_t>(line / WORD_BITS)] &= ~(std::uint64_t{1} << (line % WORD_BITS));
}

}  // namespace

int InputBits::errorOf(int offset) const {
    const auto at = std::lower_bound(failed.begin(), failed.end(), LineError{offset}, byOffset);
    // ENOENT means only that no failure is recorded for the line, which also holds for one that
    // was read successfully.
    return at != failed.end() && at->offset == offset ? at->error : ENOENT;
}

InputSample InputBits::listing() const {
    InputSample sample;
    auto failure = failed.begin();
    const auto failuresBefore = [&](int offset) {
        for (; failure != failed.end() && failure->offset < offset; ++failure)
            sample.lines.push_back({failure->offset, 0, failure->error});
    };
    for (int line = 0; line < static_cast<int>(read.size()) * WORD_BITS; ++line) {
        if (!inSet(read, line)) continue;
        failuresBefore(line);
        sample.lines.push_back({line, inSet(high, line) ? 1 : 0, 0, inSet(edges, line)});
    }
    // Adds the failures that lie beyond the last line read.
    failuresBefore(std::numeric_limits<int>::max());
    return sample;
}

LineRequests::LineRequests(Kernel& kernel) : kernel_(kernel) {}

LineRequests::~LineRequests() {
    close();
}

// Has its own mutex because inputs and outputs both come here while holding different ones.
// Failures are not remembered, so a chip that could not be opened is tried again on the next call.
int LineRequests::chipFd(int chip) {
    std::lock_guard lock(chipsMutex_);
    if (const auto held = chipFds_.find(chip); held != chipFds_.end()) return held->second;
    const int fd = kernel_.open(chipPath(chip));
    if (fd >= 0) chipFds_.emplace(chip, fd);
    return fd;
}

// Serves first requests and the retries of readInputs alike, with inputsMutex_ held by the caller.
// Granted lines are added to inputs.held; the refused ones are returned, sorted, for the caller to
// record.
std::vector<LineError> LineRequests::requestAsInputs(int chip, ChipInputs& inputs,
                                                     const std::vector<int>& offsets) {
    std::vector<LineError> refused;
    if (offsets.empty()) return refused;
    const int fd = chipFd(chip);
    if (fd < 0) {
        failAll(refused, offsets, -fd);
        return refused;
    }

    // A request holds at most GPIO_V2_LINES_MAX lines. One the kernel refuses is split in
    // halves until each refused line stands alone, so a busy line fails only itself.
    std::vector<std::vector<int>> pending;
    // 150 offsets make three requests, of 64, 64 and 22 lines.
    for (size_t first = 0; first < offsets.size(); first += GPIO_V2_LINES_MAX) {
        const size_t last = std::min(offsets.size(), first + GPIO_V2_LINES_MAX);
        pending.emplace_back(offsets.begin() + first, offsets.begin() + last);
    }
    while (!pending.empty()) {
        std::vector<int> lines = std::move(pending.back());
        pending.pop_back();

        std::vector<LineConfig> configs;
        bool edges = false, debounced = false;
        for (int offset : lines) {
            LineSettings settings;
            if (const auto given = inputs.settings.find(offset); given != inputs.settings.end())
                settings = given->second;
            // What the chip turned down before is not asked for again, which spares later requests
            // the same failed attempts.
            if (inputs.edgesRefused) settings.edges = Edges::None;
            if (inputs.debounceError != 0) settings.debounceUs = 0;
            edges = edges || settings.edges != Edges::None;
            debounced = debounced || settings.debounceUs != 0;
            configs.push_back({offset, settings});
        }
        // Only requests with edges need an event buffer of a chosen size; 0 leaves the size to the
        // kernel.
        RequestResult requested = requestLines(kernel_, fd, configs, edges ? EVENT_BUFFER_MAX : 0);
        // Without an interrupt for a line the kernel cannot detect its edges: the chip's
        // lines are polled instead. Nor can gpiolib then debounce a line the chip does not
        // (ENXIO): they are polled undebounced. A retry still refused gives the refusal that
        // counts, so that a busy line among them fails only itself.
        const bool edgesAsked = edges;
        if (requested.refusal.error != 0 && edges) {
            for (LineConfig& config : configs) config.settings.edges = Edges::None;
            requested = requestLines(kernel_, fd, configs);
            edges = false;
            // Edges are blamed only if the same lines are granted without them; otherwise
            // something else is wrong and later requests may still ask for edges. The assignment
            // cannot clear an earlier true, as edges would then be false here.
            inputs.edgesRefused = requested.refusal.error == 0;
        }
        if (requested.refusal.error != 0 && debounced) {
            // Saved because the retry overwrites requested, and this is the error reported for the
            // dropped debounce.
            const int refusal = requested.refusal.error;
            for (LineConfig& config : configs) config.settings.debounceUs = 0;
            requested = requestLines(kernel_, fd, configs);
            if (requested.refusal.error == 0) {
                // If edges were asked for, they were already taken out above. The grant came
                // without them and without debounce, so both count as refused.
                inputs.edgesRefused = inputs.edgesRefused || edgesAsked;
                inputs.debounceError = refusal;
            }
        }
        if (requested.refusal.error == 0) {
            // The descriptor is noted before the request is moved into held below, since the move
            // leaves -1 behind.
            if (edges) inputs.watching.insert(requested.request.fd());
            for (const LineConfig& config : configs) {
                // A new request numbers the line's edges from 1 again.
                inputs.lineSeqno.erase(config.offset);
                if (edges && config.settings.edges != Edges::None)
                    inputs.edgeLines.insert(config.offset);
                // Compares what was asked with what was sent, so it also catches lines whose
                // debounce was left out from the start because of an earlier refusal.
                if (const auto given = inputs.settings.find(config.offset);
                    given != inputs.settings.end() && given->second.debounceUs != 0 &&
                    config.settings.debounceUs == 0)
                    inputs.undebounced.insert(config.offset);
            }
            inputs.held.push_back(std::move(requested.request));
            inputs.layoutStale = true;
            continue;
        }
        const int error = requested.refusal.error;
        if (lines.size() == 1 || failsEveryLine(error)) {
            failAll(refused, lines, error);
            continue;
        }
        // At least two lines are left here, so neither half is empty and the splitting ends. The
        // first half is pushed last and therefore tried next. One busy line among 64 takes 13
        // rounds: the full request, then two halves at each of six sizes.
        const auto middle = lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2);
        pending.emplace_back(middle, lines.end());
        pending.emplace_back(lines.begin(), middle);
    }
    // Splitting can add refusals out of order, and callers rely on the list being sorted.
    std::sort(refused.begin(), refused.end(), byOffset);
    return refused;
}

std::vector<LineError> LineRequests::requestInputs(int chip, const std::vector<int>& inputs,
                                                   const std::vector<int>& outputs,
                                                   const std::map<int, LineSettings>& settings) {
    std::lock_guard lock(inputsMutex_);
    std::vector<int> wanted(inputs);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (closed_) {
        std::vector<LineError> failures;
        failAll(failures, wanted, ECANCELED);
        return failures;
    }

    ChipInputs& chipInputs = inputs_[chip];
    chipInputs.settings.insert(settings.begin(), settings.end());  // a line's first settings hold
    std::vector<LineError> failures;
    std::vector<int> toRequest;
    for (int offset : wanted) {
        // An offset asked for in an earlier call is passed over without a failure here, even if it
        // was refused then; readInputs still reports its state.
        if (!chipInputs.asked.insert(offset).second) continue;
        if (offset < 0) {
            // Failures in standing are final, whereas those in refused are requested again at
            // every readInputs.
            chipInputs.standing.push_back({offset, EINVAL});
            failures.push_back({offset, EINVAL});
        } else if (std::find(outputs.begin(), outputs.end(), offset) != outputs.end()) {
            // The output owns the line; requesting it here would make its writes fail.
            chipInputs.standing.push_back({offset, EBUSY});
            failures.push_back({offset, EBUSY});
        } else {
            toRequest.push_back(offset);
        }
    }
    const std::vector<LineError> refused = requestAsInputs(chip, chipInputs, toRequest);
    // Appended rather than assigned, as lines refused in earlier calls are still waiting for their
    // retry.
    chipInputs.refused.insert(chipInputs.refused.end(), refused.begin(), refused.end());
    // Needed even when nothing was granted: notHeld is a copy of the failures and has to take in
    // the new ones.
    chipInputs.layoutStale = true;
    failures.insert(failures.end(), refused.begin(), refused.end());
    std::sort(failures.begin(), failures.end(), byOffset);
    return failures;
}

// Works out once what each readInputs would otherwise recompute. Whatever changes held, refused or
// standing must set layoutStale, or the sets and runs no longer match the requests.
void LineRequests::layOut(ChipInputs& inputs) {
    int lines = 0;
    for (const LineRequest& held : inputs.held) {
        for (int offset : held.offsets()) lines = std::max(lines, offset + 1);
    }
    // Rounds up to whole words: a highest line of 63 takes one word, 64 takes two, and no lines
    // take none.
    const std::size_t words = static_cast<std::size_t>((lines + WORD_BITS - 1) / WORD_BITS);
    inputs.heldSet.assign(words, 0);
    inputs.edgeSet.assign(words, 0);
    inputs.runs.clear();
    for (const LineRequest& held : inputs.held) {
        const std::vector<int>& offsets = held.offsets();
        for (int offset : offsets) {
            addToSet(inputs.heldSet, offset);
            if (inputs.edgeLines.contains(offset)) addToSet(inputs.edgeSet, offset);
        }
        bool run = !offsets.empty();
        // A run is a request whose offsets rise by one: 4, 5, 6 is stored as 4, while 4, 6 is
        // stored as -1. A single line counts as a run. The entries of runs match those of held by
        // index.
        for (std::size_t k = 1; run && k < offsets.size(); ++k)
            run = offsets[k] == offsets[0] + static_cast<int>(k);
        inputs.runs.push_back(run ? offsets[0] : -1);
    }
    // The two lists share no offset, since asked lets each one in only once.
    inputs.notHeld = inputs.refused;
    inputs.notHeld.insert(inputs.notHeld.end(), inputs.standing.begin(), inputs.standing.end());
    std::sort(inputs.notHeld.begin(), inputs.notHeld.end(), byOffset);
    inputs.layoutStale = false;
}

InputSample LineRequests::readInputs(int chip) {
    InputBits bits;
    readInputs(chip, bits);
    return bits.listing();
}

void LineRequests::readInputs(int chip, InputBits& bits) {
    std::lock_guard lock(inputsMutex_);
    const auto found = inputs_.find(chip);
    // After close, or for a chip without requested inputs, the result is empty rather than an
    // error. The vectors are cleared because the caller may pass in the bits of an earlier sample.
    if (closed_ || found == inputs_.end()) {
        bits.read.clear();
        bits.high.clear();
        bits.edges.clear();
        bits.failed.clear();
        return;
    }
    ChipInputs& inputs = found->second;

    // A line that was busy may have been released since.
    if (!inputs.refused.empty()) {
        std::vector<int> again;
        for (const LineError& line : inputs.refused) again.push_back(line.offset);
        inputs.refused = requestAsInputs(chip, inputs, again);
        // Set even if all were refused again, because their errors may have changed.
        inputs.layoutStale = true;
    }
    if (inputs.layoutStale) layOut(inputs);

    bits.read = inputs.heldSet;
    bits.edges = inputs.edgeSet;
    bits.high.assign(inputs.heldSet.size(), 0);
    bits.failed = inputs.notHeld;
    bool readFailed = false;
    for (std::size_t r = 0; r < inputs.held.size(); ++r) {
        LineRequest& held = inputs.held[r];
        const std::vector<int>& offsets = held.offsets();
        std::uint64_t values = 0;
        // A failed read affects only the lines of this request: they move from read to failed, and
        // the other requests are still sampled.
        if (const int result = held.getValues(values); result < 0) {
            for (int offset : offsets) {
                removeFromSet(bits.read, offset);
                removeFromSet(bits.edges, offset);
                bits.failed.push_back({offset, -result});
            }
            readFailed = true;
            continue;
        }
        // Drops bits beyond the request's own lines, which the shifts below would otherwise place
        // on neighbouring lines.
        values &= allLines(offsets.size());
        if (const int first = inputs.runs[r]; first >= 0) {
            // Lines that follow each other: their values go in one or two words.
            const std::size_t word = static_cast<std::size_t>(first / WORD_BITS);
            const int shift = first % WORD_BITS;
            bits.high[word] |= values << shift;
            // Eight lines from 60 have shift 60: the first four land in bits 60 to 63 of word 0,
            // and values >> 4 puts the rest at the start of word 1. A shift of 0 is left out
            // because shifting by 64 is undefined, and without a next word the run ends in this
            // one.
            if (shift != 0 && word + 1 < bits.high.size())
                bits.high[word + 1] |= values >> (WORD_BITS - shift);
            continue;
        }
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            if ((values >> k) & 1u) addToSet(bits.high, offsets[k]);
        }
    }
    // notHeld was already sorted, so this is needed only after additions; errorOf and listing both
    // depend on the order.
    if (readFailed) std::sort(bits.failed.begin(), bits.failed.end(), byOffset);
}

std::vector<LineRequests::Dropped> LineRequests::droppedSettings() {
    std::lock_guard lock(inputsMutex_);
    std::vector<Dropped> chips;
    for (auto& [chip, inputs] : inputs_) {
        // Each dropped setting is reported once: edges for the chip as a whole, debounce line by
        // line. Lines that lose their debounce later, in a retry, appear in a later call.
        Dropped dropped{
            chip, inputs.edgesRefused && !inputs.edgesReported, {}, inputs.debounceError};
        inputs.edgesReported = inputs.edgesRefused;
        for (int offset : inputs.undebounced) {
            if (inputs.undebouncedReported.insert(offset).second)
                dropped.debounce.push_back(offset);
        }
        if (dropped.edges || !dropped.debounce.empty()) chips.push_back(std::move(dropped));
    }
    return chips;
}

std::vector<int> LineRequests::edgeDescriptors() {
    std::vector<int> fds;
    edgeDescriptors(fds);
    return fds;
}

// The descriptors still belong to their requests and are meant for waiting on, not for closing.
// After close the list is empty.
void LineRequests::edgeDescriptors(std::vector<int>& fds) {
    std::lock_guard lock(inputsMutex_);
    fds.clear();
    for (const auto& [chip, inputs] : inputs_)
        fds.insert(fds.end(), inputs.watching.begin(), inputs.watching.end());
}

// The read waits if no event is queued, and inputsMutex_ is held meanwhile, so fd should be known
// to be readable first. False stands for a closed object, an unknown descriptor or a failed read;
// events is then empty and chip unchanged.
bool LineRequests::readEdges(int fd, int& chip, std::vector<EdgeEvent>& events, std::size_t limit) {
    std::lock_guard lock(inputsMutex_);
    events.clear();
    if (closed_) return false;
    for (auto& [number, inputs] : inputs_) {
        if (!inputs.watching.contains(fd)) continue;
        for (LineRequest& held : inputs.held) {
            if (held.fd() != fd) continue;
            // Makes room for at least one event, so a limit of 0 still takes one off the queue.
            eventBuffer_.resize(std::max<std::size_t>(limit, 1));
            const int got = held.readEvents(eventBuffer_);
            if (got < 0) return false;
            chip = number;
            for (int k = 0; k < got; ++k) {
                EdgeEvent& event =
                    events.emplace_back(decodeEvent(eventBuffer_[static_cast<std::size_t>(k)]));
                // Unsigned arithmetic: a sequence number that wrapped past 2^32 is no gap.
                std::uint32_t& last = inputs.lineSeqno[event.offset];
                // After sequence number 4, a 7 means two events were lost. A line without an entry
                // starts from 0, so its first event, number 1, shows no loss.
                event.lost = event.lineSeqno - last - 1;
                last = event.lineSeqno;
            }
            return true;
        }
    }
    return false;
}

bool LineRequests::write(int chip, int offset, int value, int* error) {
    const auto fail = [error](int code) {
        if (error != nullptr) *error = code;
        return false;
    };
    if (offset < 0 || (value != 0 && value != 1)) return fail(EINVAL);

    std::lock_guard lock(outputsMutex_);
    if (closed_) return fail(ECANCELED);

    if (const auto held = outputs_.find({chip, offset}); held != outputs_.end()) {
        // An output request holds a single line, so the value is bit 0 and the mask is 1.
        const int result = held->second.setValues(static_cast<std::uint64_t>(value), 1);
        return result < 0 ? fail(-result) : true;
    }

    const int fd = chipFd(chip);
    if (fd < 0) return fail(-fd);
    // The first write requests the line with its value included, so direction and level take
    // effect together. A refused request is not kept, and the next write tries again.
    LineSettings output;
    output.direction = Direction::Output;
    output.outputValue = value;
    const LineConfig line{offset, output};
    RequestResult requested = requestLines(kernel_, fd, {&line, 1});
    if (requested.refusal.error != 0) return fail(requested.refusal.error);
    outputs_.emplace(std::pair{chip, offset}, std::move(requested.request));
    return true;
}

bool LineRequests::hold(int chip, int offset, int& level, int* error) {
    const auto fail = [error](int code) {
        if (error != nullptr) *error = code;
        return false;
    };
    if (offset < 0) return fail(EINVAL);

    std::lock_guard lock(outputsMutex_);
    if (closed_) return fail(ECANCELED);
    // A line already held as an output is only read back; its level is not changed.
    if (const auto held = outputs_.find({chip, offset}); held != outputs_.end()) {
        std::uint64_t bits = 0;
        if (const int result = held->second.getValues(bits); result < 0) return fail(-result);
        level = static_cast<int>(bits & 1u);
        return true;
    }

    const int fd = chipFd(chip);
    if (fd < 0) return fail(-fd);
    // Requested with neither direction, the kernel leaves the line as it is; only an output
    // can be written, so the request then becomes one at the level just read.
    LineSettings asIs;
    asIs.direction = Direction::AsIs;
    const LineConfig line{offset, asIs};
    RequestResult requested = requestLines(kernel_, fd, {&line, 1});
    if (requested.refusal.error != 0) return fail(requested.refusal.error);
    std::uint64_t bits = 0;
    if (const int result = requested.request.getValues(bits); result < 0) return fail(-result);
    LineSettings output;
    output.direction = Direction::Output;
    output.outputValue = static_cast<int>(bits & 1u);
    // Reconfigures the same request instead of making a new one, so the line is not released
    // between reading its level and driving it. On failure the local request goes out of scope,
    // and nothing is stored.
    if (const int result = requested.request.setConfig({&output, 1}); result < 0)
        return fail(-result);
    level = output.outputValue;
    outputs_.emplace(std::pair{chip, offset}, std::move(requested.request));
    return true;
}

void LineRequests::close() {
    // Takes both mutexes in one step, without risk of deadlock. Since closed_ is set under both, a
    // call on either side sees it before touching the maps. Closing again finds them empty.
    std::scoped_lock lock(inputsMutex_, outputsMutex_);
    closed_ = true;
    inputs_.clear();  // each request closes its descriptor
    outputs_.clear();
    // Taken after the other two, the same order in which chipFd is reached from requests and
    // writes.
    std::lock_guard chipsLock(chipsMutex_);
    for (const auto& [chip, fd] : chipFds_) kernel_.close(fd);
    chipFds_.clear();
}

namespace {

constexpr std::uint64_t EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// Compared as a whole in trialInputs, so a line that ended up with a different bias is noticed as
// well as one with none.
constexpr std::uint64_t BIAS_FLAGS = GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                     GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                     GPIO_V2_LINE_FLAG_BIAS_DISABLED;

// Which setting of a line refused as `error` the kernel refuses: the line alone, without
// edges, then also without debounce, then also without bias, until the kernel grants it.
// Each grant is released at once.
NotApplied diagnose(Kernel& kernel, int chipFd, int offset, LineSettings settings, int error) {
    settings.edges = Edges::None;
    if (chipFd < 0) return {offset, Unapplied::Line, error};
    // The steps add up: bias is removed with debounce already gone. A debounced pull-up line is
    // tried without debounce, then without both, and if only the second is granted, Bias is named
    // with the original error.
    for (const Unapplied step : {Unapplied::Debounce, Unapplied::Bias}) {
        if (step == Unapplied::Debounce) {
            // Without a debounce to remove, the attempt would tell nothing about it. The same goes
            // for bias below.
            if (settings.debounceUs == 0) continue;
            settings.debounceUs = 0;
        } else {
            if (settings.bias == Bias::AsIs) continue;
            settings.bias = Bias::AsIs;
        }
        const LineConfig line{offset, settings};
        if (requestLines(kernel, chipFd, {&line, 1}).refusal.error == 0)
            return {offset, step, error};
    }
    // Also reached, without any attempt, for a line with neither debounce nor bias.
    return {offset, Unapplied::Line, error};
}

}  // namespace

std::vector<NotApplied> trialInputs(Kernel& kernel, int chip, const std::vector<int>& inputs,
                                    const std::map<int, LineSettings>& settings) {
    const auto wanted = [&](int offset) {
        const auto given = settings.find(offset);
        return given != settings.end() ? given->second : LineSettings{};
    };
    std::vector<NotApplied> found;
    LineRequests trial(kernel);  // holds the lines until this returns, on every path
    std::set<int> refused;
    const std::vector<LineError> failures = trial.requestInputs(chip, inputs, {}, settings);
    std::set<int> undebounced;
    for (const LineRequests::Dropped& dropped : trial.droppedSettings()) {
        for (int offset : dropped.debounce) {
            undebounced.insert(offset);
            found.push_back({offset, Unapplied::Debounce, dropped.debounceError, true});
        }
    }
    if (!failures.empty()) {
        // Opened separately, as the trial keeps its own chip descriptor to itself. If this fails,
        // diagnose gets the negative value and blames the line as a whole.
        const int fd = kernel.open(chipPath(chip));
        for (const LineError& line : failures) {
            refused.insert(line.offset);
            found.push_back(diagnose(kernel, fd, line.offset, wanted(line.offset), line.error));
        }
        if (fd >= 0) kernel.close(fd);
    }

    std::vector<int> granted;
    for (int offset : inputs) {
        if (!refused.contains(offset)) granted.push_back(offset);
    }
    std::sort(granted.begin(), granted.end());
    granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
    // Reads the settings back while trial still holds the lines, because a grant alone does not
    // show that each setting took effect. Error 0 in the findings below marks a line that was
    // granted but whose info differs from what was asked.
    for (const LineInfo& info : lineInfo(kernel, chip, granted)) {
        if (info.error != 0) continue;  // without its info there is nothing to hold it against
        const LineSettings asked = wanted(info.offset);
        // A chip without an interrupt for the line grants it without edges (requestInputs).
        if (asked.edges != Edges::None &&
            (info.flags & EDGE_FLAGS) != (kernelFlags(asked) & EDGE_FLAGS))
            found.push_back({info.offset, Unapplied::Edges, 0});
        if (asked.bias != Bias::AsIs &&
            (info.flags & BIAS_FLAGS) != (kernelFlags(asked) & BIAS_FLAGS))
            found.push_back({info.offset, Unapplied::Bias, 0});
        // Lines whose debounce was dropped were listed above with their error and must not appear
        // twice.
        if (asked.debounceUs != 0 && !undebounced.contains(info.offset) &&
            info.debounceUs != asked.debounceUs)
            found.push_back({info.offset, Unapplied::Debounce, 0});
    }
    // Stable, so several findings for one line stay in the order they were made.
    std::stable_sort(found.begin(), found.end(), byOffset);
    return found;
}

}  // namespace chardev
