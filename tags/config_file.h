// SPDX-License-Identifier: MIT
// The configuration file and the load plan made from it.
//
// readConfigFile describes a file without touching any driver state; makeLoadPlan turns
// that description into what the configuration step will do: the records exactly as they
// will be stored, the interface entries, the log settings, and the warnings with their XML
// lines. The driver applies the plan and `dido-host check` prints its warnings, so the two
// cannot disagree. After chip detection, planInputs binds the table's inputs to blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tags/attributes.h"
#include "tags/tag_record.h"

// One <interface> child of the first <settings>: entry["Name"] and so on. Without a Name
// the element is ignored; with a Label the chip is the one gpiodetect shows with it.
struct InterfaceEntry : WrittenAttributes<Element::Interface> {
    int line = 0;
};

// One <Tag> child of the first <Tags>.
struct TagEntry : WrittenAttributes<Element::Tag> {
    int line = 0;
};

// An element with the name of a configuration element that the driver does not read
// because of where it stands: a Tag outside the first Tags, a second Drv, an Options that
// is not at the top, and so on.
struct IgnoredElement {
    std::string name;
    int line = 0;
};

// An element the driver knows nothing of, or an attribute that its element does not have.
// `suggestion` is the name the driver reads that it is a near miss of: the same but for
// letter case, or at most two edits away; empty when there is none.
struct UnknownName {
    int line = 0;
    std::string element;
    std::string attribute;  // empty: the element itself is unknown
    std::string suggestion;
};

// An "&" that starts no XML entity the library replaces; it keeps such text as written,
// and drops a numeric one that names no character.
struct BadEntity {
    int line = 0;
    std::string text;      // from the "&" to the ";", or the first few characters without one
    bool numeric = false;  // "&#" digits ";" that name no character: dropped
};

// How many findings of one kind are listed with their lines; one line counts the rest.
constexpr std::size_t MAX_LISTED_FINDINGS = 20;

// The first findings of one kind and how many there are in all: a file may hold millions
// of one fault, and only those that can be listed are kept.
template <typename T>
struct FirstFound {
    std::vector<T> kept;    // the first MAX_LISTED_FINDINGS + 1: those listed, and the next
    std::size_t total = 0;  // kept or not
    bool full() const { return kept.size() > MAX_LISTED_FINDINGS; }
    void add(T found) {
        if (!full()) kept.push_back(std::move(found));
        ++total;
    }
    auto begin() const { return kept.begin(); }
    auto end() const { return kept.end(); }
};

// The most a configuration file may hold; a larger one is not read.
constexpr std::size_t MAX_CONFIG_BYTES = 16u << 20;
// Nor is one that would keep the XML library busy for long: it compares each attribute
// with every earlier one of its element, and builds one node per element, comment, text,
// CDATA section and declaration. A table of 600 tags needs some 1,300 nodes and 5,000
// attributes, eight in a Tag.
constexpr std::size_t MAX_CONFIG_NODES = 20000;
constexpr std::size_t MAX_ELEMENT_ATTRIBUTES = 100;  // in one element
constexpr std::size_t MAX_CONFIG_ATTRIBUTES = 100000;
// It looks up each "&" in an attribute value when the value is read, and for each "&#"
// searches the rest of the value for a ";": many of them far from one make reading the
// value quadratic. Both are limited, the searches by the bytes searched in all.
constexpr std::size_t MAX_VALUE_AMPERSANDS = 100000;
constexpr std::size_t MAX_REFERENCE_SEARCH = MAX_CONFIG_BYTES;

// What a configuration file holds, read without touching any driver state. Line numbers
// are those of the XML file, counted from 1.
struct ConfigFile {
    std::string path;
    bool loaded = false;    // the XML library read the whole file without error
    std::string loadError;  // in plain words, without the line, when it did not
    std::string openError;  // why the file was not read at all, empty when it was
    int errorLine = 0;      // line of the fault; 0 when the library names none (no file, empty)
    // After an error the document still holds what was parsed before the fault, and the
    // fields below describe that.
    std::string rootName;  // the first top-level element, empty when there is none
    bool hasOptions = false, hasDrv = false, hasSettings = false, hasTags = false;
    int optionsLine = 0, drvLine = 0;
    WrittenAttributes<Element::Drv> drv;        // the first Drv's attributes
    std::vector<InterfaceEntry> interfaces;     // in document order, with or without Name
    std::vector<TagEntry> tags;                 // in document order
    FirstFound<IgnoredElement> ignored;         // in document order
    FirstFound<UnknownName> unknownElements;    // in document order
    FirstFound<UnknownName> unknownAttributes;  // in document order
    FirstFound<BadEntity> badEntities;          // in file order
};

ConfigFile readConfigFile(const std::string& path);

// ---- GPIO tool settings -----------------------------------------------------------------

// Which command forms the GPIO tools are run with: asked of the tools, or configured.
// In the order of the GpioTools row's choices.
enum class GpioToolsChoice { Auto, V1, V2 };
constexpr int DEFAULT_TOOL_TIMEOUT_MS = 5000;

// How the driver reaches the GPIO lines: the tools, or the kernel's character device. In
// the order of the GpioBackend row's choices.
enum class GpioBackendChoice { Tools, Chardev };

// What a configuration says about the GPIO lines, as the load plan parsed it.
struct GpioToolConfig {
    GpioBackendChoice backend = GpioBackendChoice::Tools;
    GpioToolsChoice tools = GpioToolsChoice::Auto;
    int toolTimeoutMs = DEFAULT_TOOL_TIMEOUT_MS;
    struct Label {
        std::string interface;
        std::string label;
        int line = 0;
    };
    // Per interface name, the Label of its last <interface> element, when it has one.
    std::vector<Label> labels;
};

// The level a LogLevel text selects ("2" DEBUG, "1" INFO, "3" WARN, "4" ERROR, ignoring
// case); -1 when it selects none.
int levelForText(const char* text);

// Reads the whole configuration file into `bytes`: opened without blocking (a FIFO has no
// writer to wait for), and only when it is a regular file of at most MAX_CONFIG_BYTES.
// Otherwise `problem` says why, in words that name what lies at the path.
bool readConfigBytes(const std::string& path, std::string& bytes, std::string& problem);

// What a scan counted: never less than the XML library builds from the same bytes.
struct MarkupCounts {
    std::size_t nodes = 0;
    std::size_t attributes = 0;
    std::size_t mostAttributes = 0;  // of one element
};

// Goes once through the markup of `bytes` as the XML library will, before the library
// sees them: false, with `problem` in words, when they hold more nodes or attributes than
// the limits above, or "&#" that would make the library search too long. Collects the "&"
// texts in attribute values and texts that the library does not replace.
bool scanMarkup(const std::string& bytes, std::string& problem, FirstFound<BadEntity>& badEntities,
                MarkupCounts* counts = nullptr);

// Base-10 conversion in the manner of strtol (leading white space, an optional sign, then
// digits up to the first other character; no digits gives 0), clamped to the int range.
// `clamped` tells whether the number was out of range.
int toInt(const char* text, bool* clamped = nullptr);

// ---- The load plan ----------------------------------------------------------------------

// Where the configuration step stops. Anything but None fails the step; what the plan
// holds before that point is still applied (logging settings, then interfaces).
enum class StepEnd { Complete, NoOptions, NoSettings, NoTags };

// Something the step will do that the file's author may not expect. `error`: the step
// fails there, or what the line describes does nothing at run time. `stepLogsIt`: the
// step has a line of its own for this (a file it cannot read, a missing element, a full
// table), so it does not log this text too. `line` is 0 when the XML library names none.
// `element`: a setting's value or use, which the step logs as "Drv (line 3): ...".
struct PlanWarning {
    int line = 0;
    bool error = false;
    std::string text;
    bool stepLogsIt = false;
    const char* element = nullptr;
};

// What the Drv element sets: `settings` holds every Drv attribute as its row parsed it;
// the fields below are what the configuration step applies itself.
struct DrvSettings {
    bool present = false;  // there is a Drv element; nothing below applies without it
    int line = 0;
    bool levelGiven = false;  // LogLevel present: `levelText` replaces the stored text
    std::string levelText;    // at most LOG_LEVEL_TEXT_SIZE characters
    int fileLogging = 0;
    Settings<Element::Drv> settings;
};
constexpr std::size_t LOG_LEVEL_TEXT_SIZE = 15;

// One interface entry, set by name in document order (a later one wins). An entry that
// names its chip by label can only be resolved once chips are detected: it would carry
// its label here and get its number where the table is bound to the chips (bindToChips).
struct PlannedInterface {
    std::string name;
    int chip = 0;
    Settings<Element::Interface> settings;
};

// A text attribute that did not fit its field.
struct Adjustment {
    const char* attribute;
    std::size_t capacity;  // characters kept
};

// One record as the step stores it.
struct PlannedTag {
    int line = 0;
    TagRecord record{};                   // texts cut, numbers clamped, value 0.0, chip unresolved
    std::vector<Adjustment> adjustments;  // cut texts
    Settings<Element::Tag> settings;      // beside the record, which does not grow
};

struct LoadPlan {
    std::string path;
    bool loaded = false;    // the whole file was read without an XML error
    std::string openError;  // why the file was not read at all (see ConfigFile)
    std::string loadError;
    int errorLine = 0;
    StepEnd end = StepEnd::Complete;
    DrvSettings drv;
    GpioToolConfig tools;  // dialect, deadline and chip labels, applied around detection
    std::vector<PlannedInterface> interfaces;
    int firstIndex = 0;                 // where the first record goes
    std::vector<PlannedTag> tags;       // no more than the table has room for
    int skipped = 0;                    // Tag elements beyond the table
    std::vector<PlanWarning> warnings;  // in line order
    std::string summary;                // "5 tags (2 DI, 1 DO, 2 status records), 1 interface"
};

// The plan for `file` when its first record goes to index `firstIndex` of the table.
// Warnings assume the chips that the interface names promise ("gpiochipN") are present.
LoadPlan makeLoadPlan(const ConfigFile& file, int firstIndex = 0);

// Copies `text` into a field of `size` bytes, NUL-padded, cut to fit. The cut backs off
// to the start of a UTF-8 sequence so a log line never shows half a character, but by
// at most three bytes. False when the text was cut.
bool copyText(char* field, std::size_t size, const std::string& text);

// ---- Input bindings, after chip detection -------------------------------------------------

// One sixteen-line block that inputs read: the lines they name, one tool run per cycle.
struct BlockRead {
    int chip = 0;
    int base = 0;              // first line of the block
    std::uint16_t wanted = 0;  // bit k: line base + k is some input's line
    int bias = 0;              // the Bias row's choice its lines are read with
};

// One input record and where its value comes from.
struct InputBinding {
    int index = 0;
    int status = -1;  // its status record, -1 when it has none
    int chip = -1;    // -1: its interface is not in the map, so it is skipped
    int block = -1;   // into InputPlan::blocks; -1 for a negative pin (a failed read)
    int bit = 0;
    bool invert = true;   // a line at 0 reads 1.0; false: the value is the level
    bool counts = false;  // a counter: its value is its line's edge count, not its level
};

struct InputPlan {
    std::vector<InputBinding> inputs;  // in table order
    std::vector<BlockRead> blocks;     // in order of first use
    std::map<int, int> namedChips;     // as planInputs was given them
};

// Binds the inputs among the first `count` records. `loadEnds` lists the last record of
// each load, ascending: an input that ends its load has no status record, since the next
// record belongs to another configuration. `biases`, when given, holds each record's Bias
// choice: a block's inputs of different bias are read apart, one BlockRead per bias.
// `namedChips` holds the records bound by a line name, with the chip found for each
// (CHIP_UNRESOLVED when none was), over their interface. Without `withCounters` (a backend
// that sees no edges) a counter reads no block, as an input with a negative pin.
InputPlan planInputs(const TagRecord* records, int count, const std::vector<int>& loadEnds,
                     const std::map<std::string, int>& chips, std::span<const int> biases = {},
                     const std::map<int, int>& namedChips = {}, bool withCounters = true);

// An input of an earlier load on a line that an output of the current load drives.
struct YieldedInput {
    int input = 0;   // its record
    int output = 0;  // the output's record
    int chip = 0, pin = 0;
};

// Leaves unread each input below `currentFirst` whose line (chip and offset) an output at
// `currentFirst` or later drives: a read would switch the output back to input. Such an
// input is treated as a failed read, so its status record reads 0.0, and its line is no
// longer requested with its block. Returns the inputs left unread, in table order.
std::vector<YieldedInput> yieldLinesToOutputs(InputPlan& plan, const TagRecord* records,
                                              int currentFirst, int count,
                                              const std::map<std::string, int>& chips);

// The chip an interface name maps to, or CHIP_UNRESOLVED.
int chipFor(const char* interface, const std::map<std::string, int>& chips);
// The chip record `index` is on: the one its line name found (`namedChips`, as for
// planInputs), or its interface's.
int chipOfRecord(int index, const TagRecord& record, const std::map<std::string, int>& chips,
                 const std::map<int, int>& namedChips);
