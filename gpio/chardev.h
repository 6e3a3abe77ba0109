// SPDX-License-Identifier: MIT
// Access to GPIO lines through the kernel's GPIO character device (/dev/gpiochipN) and its
// line uAPI v2 (Linux 5.10 and later): no library, no child process, one ioctl per read.
//
// Every call into the kernel goes through `Kernel`, so that tests can put a fake behind it.
// Nothing here logs: results carry the kernel's error numbers and the caller reports them.
#pragma once

#include <linux/gpio.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gpio/detected_chip.h"

namespace chardev {

// The consumer name the kernel shows for every line this driver requests.
inline constexpr char CONSUMER[] = "dido-driver";

// The kernel edge. Results are never negative on success and -errno on failure.
class Kernel {
public:
    virtual ~Kernel() = default;
    // The entry names of /dev.
    virtual std::vector<std::string> deviceNames() = 0;
    // open(path, O_RDWR | O_CLOEXEC): the new descriptor.
    virtual int open(const std::string& path) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // read(fd, buffer, size) on a request's descriptor: whole gpio_v2_line_event records, as
    // many as fit; the number of bytes.
    virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
};

// The running system's kernel.
Kernel& systemKernel();

// The number N of a /dev entry named exactly "gpiochipN".
std::optional<int> chipNumberOf(const std::string& deviceName);

// ---- Detection ----------------------------------------------------------------------------

struct ChipFailure {
    int number = 0;
    int error = 0;  // errno of the open or of GPIO_GET_CHIPINFO_IOCTL
};

struct Detection {
    std::vector<gpio::DetectedChip> chips;  // ascending by number; name as the kernel gives it
    std::vector<ChipFailure> failed;
};

// Lists every /dev/gpiochipN and asks each for its name, label and line count.
Detection detectChips(Kernel& kernel);

// ---- Line info, for an operator's check ---------------------------------------------------

struct LineInfo {
    int offset = 0;
    int error = 0;                 // 0, or errno: the chip could not be opened, no such line, ...
    bool used = false;             // requested by some consumer, or reserved by the kernel
    bool output = false;           // configured as an output
    std::string consumer;          // who holds it, when used
    std::string name;              // the line's name, when the chip names its lines
    std::uint64_t flags = 0;       // GPIO_V2_LINE_FLAG_*, as the kernel shows them
    std::uint32_t debounceUs = 0;  // the debounce period it shows; 0: none
};

// One entry per offset asked, in the order asked.
std::vector<LineInfo> lineInfo(Kernel& kernel, int chip, const std::vector<int>& offsets);

// ---- Line settings and requests -----------------------------------------------------------

// AsIs: the line keeps the direction, and an output its level, that it has.
enum class Direction { Input, Output, AsIs };
enum class Bias { AsIs, Disabled, PullUp, PullDown };  // AsIs: the line keeps what it has
enum class Edges { None, Rising, Falling, Both };

// What one line is asked to be. Edges and debounce apply to inputs, the output value to
// outputs; the kernel refuses them on the other direction.
struct LineSettings {
    Direction direction = Direction::Input;
    Bias bias = Bias::AsIs;
    Edges edges = Edges::None;
    std::uint32_t debounceUs = 0;  // 0: none
    int outputValue = 0;           // the level an output starts at: 0 or 1
    bool operator==(const LineSettings&) const = default;
};

struct LineConfig {
    int offset = 0;
    LineSettings settings;
};

// A request the kernel cannot be asked for, or one it refused.
struct Refusal {
    int error = 0;       // errno: EINVAL, E2BIG, or the kernel's
    std::string reason;  // what in the request is wrong, for a log line; empty for the kernel's
};

struct BuiltRequest {
    gpio_v2_line_request request{};
    Refusal refusal;  // error 0 when `request` can be handed to the kernel
};

// The request for `lines` of one chip: bit k of every mask is lines[k], every field not
// named here zero (the kernel refuses non-zero padding), the consumer CONSUMER. Lines with
// equal flags share them: the first line's are the request's own flags, every other set one
// attribute; one attribute carries the outputs' starting levels and one each debounce
// period. The kernel takes at most GPIO_V2_LINE_NUM_ATTRS_MAX attributes: more settings than
// that fit are refused with E2BIG, as are no lines, more than GPIO_V2_LINES_MAX, a negative
// or repeated offset and an output value other than 0 and 1 with EINVAL.
// eventBufferSize: how many edge events the kernel keeps for the request; 0 for its default.
BuiltRequest buildLineRequest(std::span<const LineConfig> lines, std::uint32_t eventBufferSize = 0);

// One granted request: owns the descriptor the kernel gave for its lines and closes it once,
// through the kernel that gave it. Move-only; not thread-safe on its own.
class LineRequest {
public:
    LineRequest() = default;
    LineRequest(Kernel& kernel, int fd, std::vector<int> offsets);
    ~LineRequest() { close(); }
    LineRequest(LineRequest&& other) noexcept;
    LineRequest& operator=(LineRequest&& other) noexcept;
    LineRequest(const LineRequest&) = delete;
    LineRequest& operator=(const LineRequest&) = delete;

    bool held() const { return fd_ >= 0; }
    // For poll(): readable when edge events wait. It stays this object's.
    int fd() const { return fd_; }
    // Bit k of values and masks is offsets()[k].
    const std::vector<int>& offsets() const { return offsets_; }

    // The raw levels of every line; 0 or -errno.
    int getValues(std::uint64_t& bits);
    // Drives the lines of `mask` to their bits of `bits`; 0 or -errno.
    int setValues(std::uint64_t bits, std::uint64_t mask);
    // Changes the settings of the held lines, settings[k] for offsets()[k], in one
    // GPIO_V2_LINE_SET_CONFIG_IOCTL: an output gets its direction and its value together, so
    // the line passes through no other level. 0 or -errno (EINVAL: not one setting per line).
    int setConfig(std::span<const LineSettings> settings);
    // The edge events waiting, at most events.size(): their number, or -errno (EAGAIN on a
    // non-blocking descriptor with none). Call when fd() polls readable: the kernel's
    // descriptor blocks.
    int readEvents(std::span<gpio_v2_line_event> events);

    void close();

private:
    Kernel* kernel_ = nullptr;
    int fd_ = -1;
    std::vector<int> offsets_;
};

// The most edge events the kernel keeps for one request: it caps event_buffer_size there.
inline constexpr std::uint32_t EVENT_BUFFER_MAX = 1024;

// One edge event as the kernel reports it.
struct EdgeEvent {
    int offset = 0;
    bool rising = false;          // the line went from 0 to 1
    std::uint32_t lineSeqno = 0;  // counts this line's edges within its request, from 1
    std::uint64_t timestampNs = 0;
    // The line's edges the kernel dropped just before this one (its event buffer was full):
    // the gap in lineSeqno. Set by LineRequests::readEdges.
    std::uint32_t lost = 0;
};
EdgeEvent decodeEvent(const gpio_v2_line_event& event);

struct RequestResult {
    LineRequest request;  // held when refusal.error is 0
    Refusal refusal;
};

// Builds the request for `lines` and asks the chip open on `chipFd` for it.
RequestResult requestLines(Kernel& kernel, int chipFd, std::span<const LineConfig> lines,
                           std::uint32_t eventBufferSize = 0);

// ---- A trial request, for an operator's check ----------------------------------------------

// A setting of an input line that the kernel did not apply.
enum class Unapplied {
    Edges,     // granted without edge detection: the line has no interrupt
    Bias,      // refused with the bias, or not shown in the line info
    Debounce,  // refused with the debounce period, or not shown in the line info
    Line,      // the line was refused as the run requests it, for another reason
};
struct NotApplied {
    int offset = 0;
    Unapplied setting = Unapplied::Line;
    int error = 0;      // errno of the refusal; 0 when the line was granted without the setting
    bool held = false;  // refused with the setting, the line is held without it, as in a run
};

// Requests `inputs` of `chip` as a run does (LineRequests::requestInputs with `settings`),
// reads their line info back while they are held and releases them before it returns.
// Each line the kernel refused is asked for alone, without edges, then without debounce,
// then without bias, to name the setting it refuses. A debounce period the run leaves out
// (droppedSettings) is reported held, with the kernel's refusal. Ascending by offset.
std::vector<NotApplied> trialInputs(Kernel& kernel, int chip, const std::vector<int>& inputs,
                                    const std::map<int, LineSettings>& settings);

// ---- The lines of one run -----------------------------------------------------------------

struct LineError {
    int offset = 0;
    int error = 0;
};

struct LineLevel {
    int offset = 0;
    int level = 0;  // the line's raw level, 0 or 1, when error is 0
    int error = 0;
    bool edges = false;  // its request detects the line's edges that its settings ask for
};

// One read of a chip's inputs, ascending by offset.
struct InputSample {
    std::vector<LineLevel> lines;
    // The entry of `offset`, or null when the run does not read that line.
    const LineLevel* find(int offset) const;
};

// One read of a chip's inputs as sets of lines, line o at bit o % 64 of word o / 64: the
// requests' values land in them a word at a time, and a block of lines is a shift away.
struct InputBits {
    std::vector<std::uint64_t> read;   // the line was read
    std::vector<std::uint64_t> high;   // it was read and reads 1
    std::vector<std::uint64_t> edges;  // it was read and its request detects its edges
    std::vector<LineError> failed;     // the lines the run reads that were not read, ascending

    // Bit k of the result is line first + k of `set`, for k below `count` (1 to 64).
    static std::uint64_t slice(const std::vector<std::uint64_t>& set, int first, int count) {
        if (first < 0) return 0;
        const std::size_t word = static_cast<std::size_t>(first / 64);
        const int shift = first % 64;
        std::uint64_t bits = word < set.size() ? set[word] >> shift : 0;
        if (shift != 0 && word + 1 < set.size()) bits |= set[word + 1] << (64 - shift);
        return count >= 64 ? bits : bits & ((std::uint64_t{1} << count) - 1);
    }
    // Why a line was not read: its error in `failed`, or ENOENT when the run does not read it.
    int errorOf(int offset) const;
    // The same read, line by line.
    InputSample listing() const;
};

// The line requests of one run. Inputs are requested up front and read with one
// GPIO_V2_LINE_GET_VALUES_IOCTL per request; an output is requested at its first write (or
// hold) and held, still driven, until close(). close() (or destruction) releases every request and
// descriptor, and nothing is requested after it.
//
// Thread safety: reads (the poll thread) and writes (host threads) may run at the same time;
// writes are serialised with each other; close() may come from any thread.
class LineRequests {
public:
    explicit LineRequests(Kernel& kernel = systemKernel());
    ~LineRequests();
    LineRequests(const LineRequests&) = delete;
    LineRequests& operator=(const LineRequests&) = delete;

    // Requests `inputs` of `chip` as inputs. A line also named in `outputs` belongs to an
    // output: it is not requested, and reads report it failed with EBUSY. Lines the kernel
    // refuses (EBUSY for a line another consumer holds, EINVAL for one the chip lacks, ...)
    // are left out without failing the others; they are returned, and each read asks for
    // them again. Calling it again for a chip adds lines. `settings` holds what an input line
    // is asked to be beyond an input (bias, edges, debounce), by offset; a line not in it is a
    // plain input, and a line's first settings hold. A request whose edge detection the
    // kernel refuses (the line has no interrupt) is asked for again without it, and then the
    // chip's inputs are requested without edges for the rest of the run. Without an interrupt
    // gpiolib cannot debounce in software either: a request still refused is asked for again
    // also without debounce, and the chip's inputs are then requested undebounced
    // (droppedSettings).
    std::vector<LineError> requestInputs(int chip, const std::vector<int>& inputs,
                                         const std::vector<int>& outputs = {},
                                         const std::map<int, LineSettings>& settings = {});

    // Reads every input line of `chip`. Lines of a failed read carry its error.
    InputSample readInputs(int chip);
    // The same into `bits`, whose storage is reused: the poll thread's read is one ioctl and
    // a few word operations per request, and allocates nothing while the chip's requests
    // stay as they are.
    void readInputs(int chip, InputBits& bits);

    // Settings the kernel refused on a chip, which its inputs are held without.
    struct Dropped {
        int chip = 0;
        bool edges = false;         // the chip cannot detect edges: its inputs are polled
        std::vector<int> debounce;  // lines held without their debounce period, ascending
        int debounceError = 0;      // errno of the kernel's refusal of the debounce
    };
    // What was dropped since the last call: each chip's edges and each line's debounce once.
    std::vector<Dropped> droppedSettings();
    // The descriptors of the input requests that watch edges: readable when events wait.
    std::vector<int> edgeDescriptors();
    // The same into `fds`, whose storage is reused.
    void edgeDescriptors(std::vector<int>& fds);
    // Reads the events waiting on `fd`, one of edgeDescriptors(), in one batch of at most
    // `limit`; false when fd is no input request of this run any more (or the read failed).
    // Each event carries the number of the line's edges lost before it, from the gap in its
    // sequence numbers since the line's last event of the same request.
    bool readEdges(int fd, int& chip, std::vector<EdgeEvent>& events, std::size_t limit = 256);

    // Drives `offset` of `chip` to `value` (0 or 1). The first write requests the line as an
    // output with that value, later ones set it on the held request. True when the kernel
    // took the value; otherwise false and *error (when given) receives the errno: EINVAL for
    // another value or a negative offset, EBUSY for a line held elsewhere (also as an input
    // of this run), ECANCELED after close().
    bool write(int chip, int offset, int value, int* error = nullptr);

    // Takes hold of `offset` of `chip` for later writes with nothing on the line changing:
    // the line is requested as it is, its level read, and then made an output at that level
    // on the same request. `level` receives the level. True when held (also when it already
    // was); otherwise false with *error as write() gives it, and the line is left as it was.
    bool hold(int chip, int offset, int& level, int* error = nullptr);

    void close();

private:
    struct ChipInputs {
        std::set<int> asked;
        std::vector<LineRequest> held;           // offsets ascending
        std::vector<LineError> refused;          // by the kernel: asked for again at the next read
        std::vector<LineError> standing;         // never requested: outputs, negative offsets
        std::map<int, LineSettings> settings;    // by offset; absent: a plain input
        bool edgesRefused = false;               // the chip cannot detect edges
        bool edgesReported = false;              // droppedSettings has named it
        int debounceError = 0;                   // the chip's refusal of debounce; 0: none
        std::set<int> undebounced;               // held without their debounce period
        std::set<int> undebouncedReported;       // of those, named by droppedSettings
        std::set<int> watching;                  // descriptors of held requests with edges
        std::set<int> edgeLines;                 // offsets held with edge detection
        std::map<int, std::uint32_t> lineSeqno;  // by offset: of its last event; 0: none yet
        // What every read starts from, laid out again when the lines held or refused change:
        // the lines held and those among them with edges (as InputBits holds lines), each
        // held request's first offset when its offsets follow each other (else -1), and the
        // lines refused or never requested, ascending.
        bool layoutStale = true;
        std::vector<std::uint64_t> heldSet;
        std::vector<std::uint64_t> edgeSet;
        std::vector<int> runs;
        std::vector<LineError> notHeld;
    };

    static void layOut(ChipInputs& inputs);
    int chipFd(int chip);  // the chip's descriptor, opened once per run; -errno on failure
    // Requests `offsets` (ascending, distinct) as inputs; returns those the kernel refused.
    std::vector<LineError> requestAsInputs(int chip, ChipInputs& inputs,
                                           const std::vector<int>& offsets);

    Kernel& kernel_;
    std::mutex inputsMutex_;   // guards inputs_; taken by reads
    std::mutex outputsMutex_;  // guards outputs_; taken by writes, so they are serialised
    std::mutex chipsMutex_;    // guards chipFds_; taken last, under one of the others
    bool closed_ = false;      // set under both inputsMutex_ and outputsMutex_
    std::map<int, ChipInputs> inputs_;
    std::map<std::pair<int, int>, LineRequest> outputs_;  // by (chip, offset)
    std::map<int, int> chipFds_;
    std::vector<gpio_v2_line_event> eventBuffer_;  // readEdges' batch; under inputsMutex_
};

}  // namespace chardev
