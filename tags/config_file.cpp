// SPDX-License-Identifier: MIT
// Reading a configuration file into a ConfigFile. Nothing here touches driver state or
// logs, so a checker can describe a file without starting the driver.
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/logger.h"
#include "tags/config_file.h"

namespace {

using tinyxml2::XMLElement;

// The elements the driver reads and the attributes it reads of each, from the attribute
// table; anything else in a file is reported as unknown. Constant data with nothing to
// destroy: a run that a host leaves active at exit still reads it.
struct KnownElement {
    const char* name;
    std::span<const char* const> attributes;
};
constexpr KnownElement KNOWN_ELEMENTS[] = {
    {"Options", {}},  {"Drv", ATTRIBUTE_NAMES<Element::Drv>},
    {"settings", {}}, {"interface", ATTRIBUTE_NAMES<Element::Interface>},
    {"Tags", {}},     {"Tag", ATTRIBUTE_NAMES<Element::Tag>},
};

const KnownElement* knownElement(const char* name) {
    for (const KnownElement& known : KNOWN_ELEMENTS) {
        if (std::strcmp(name, known.name) == 0) return &known;
    }
    return nullptr;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`, with
// letter case ignored.
std::size_t editDistance(const std::string& a, const std::string& b) {
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known name that `name` is a near miss of: the same but for letter case, else the
// closest within two edits (fewer than the shorter name's length, so that "id" suggests
// no "Pin"). Empty when none is.
template <typename Names, typename NameOf>
std::string nearMiss(const char* name, const Names& names, NameOf nameOf) {
    std::string best;
    std::size_t bestDistance = 3;
    for (const auto& known : names) {
        const std::string candidate = nameOf(known);
        if (candidate == name) continue;
        const std::size_t distance = editDistance(name, candidate);
        const std::size_t shorter = std::min(candidate.size(), std::strlen(name));
        if (distance < bestDistance && distance < shorter) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

TextAttribute textAttribute(const XMLElement& element, const char* name) {
    TextAttribute attribute;
    if (const char* text = element.Attribute(name)) {
        attribute.present = true;
        attribute.text = text;
    }
    return attribute;
}

// "+12", " 7 ": a sign and digits alone. "3.7": digits, a point, digits.
void classifyNumber(NumberAttribute& number) {
    const std::string& text = number.text;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    std::string core = text.substr(first, last - first + 1);
    if (core[0] == '+' || core[0] == '-') core.erase(0, 1);
    const std::size_t point = core.find('.');
    const std::string whole = core.substr(0, point);
    const bool digitsOnly =
        !whole.empty() && whole.find_first_not_of("0123456789") == std::string::npos;
    if (point == std::string::npos) {
        number.plain = digitsOnly;
        return;
    }
    const std::string part = core.substr(point + 1);
    number.fraction =
        digitsOnly && !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
}

NumberAttribute numberAttribute(const XMLElement& element, const char* name) {
    NumberAttribute attribute;
    if (const char* text = element.Attribute(name)) {
        attribute.present = true;
        attribute.text = text;
        attribute.value = toInt(text, &attribute.clamped);
        classifyNumber(attribute);
    }
    return attribute;
}

// Every attribute of `element` that its rows name; Numbers are converted as they are read.
template <Element E>
void readAttributes(const XMLElement& element, WrittenAttributes<E>& into) {
    const std::span<const Attribute> rows = attributesOf(E);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        NumberAttribute& written = into.written[i];
        if (rows[i].kind == Kind::Number) {
            written = numberAttribute(element, rows[i].name);
        } else {
            static_cast<TextAttribute&>(written) = textAttribute(element, rows[i].name);
        }
    }
}

InterfaceEntry interfaceEntry(const XMLElement& element) {
    InterfaceEntry entry;
    entry.line = element.GetLineNum();
    readAttributes(element, entry);
    return entry;
}

TagEntry tagEntry(const XMLElement& element) {
    TagEntry entry;
    entry.line = element.GetLineNum();
    readAttributes(element, entry);
    return entry;
}

// Pre-order successor of `element` among all elements of the document.
const XMLElement* nextElement(const XMLElement* element) {
    if (const XMLElement* child = element->FirstChildElement()) return child;
    while (element) {
        if (const XMLElement* sibling = element->NextSiblingElement()) return sibling;
        const tinyxml2::XMLNode* parent = element->Parent();
        element = parent ? parent->ToElement() : nullptr;
    }
    return nullptr;
}

// Elements that carry a configuration name but are not among those the driver reads.
// `drv`, `settings` and `tags` are the first of their names in `options`.
FirstFound<IgnoredElement> ignoredElements(const tinyxml2::XMLDocument& document,
                                           const XMLElement* options, const XMLElement* drv,
                                           const XMLElement* settings, const XMLElement* tags) {
    auto isRead = [&](const XMLElement* element) {
        if (element == options) return true;
        if (element == drv || element == settings || element == tags) return true;
        const tinyxml2::XMLNode* parent = element->Parent();
        const char* name = element->Name();
        if (parent == settings) return std::strcmp(name, "interface") == 0;
        if (parent == tags) return std::strcmp(name, "Tag") == 0;
        return false;
    };
    FirstFound<IgnoredElement> ignored;
    for (const XMLElement* element = document.FirstChildElement(); element;
         element = nextElement(element)) {
        if (knownElement(element->Name()) && !isRead(element)) {
            ignored.add({element->Name(), element->GetLineNum()});
        }
    }
    return ignored;
}

// Elements of no known name, and attributes that their known element does not have.
void unknownNames(const tinyxml2::XMLDocument& document, ConfigFile& file) {
    for (const XMLElement* element = document.FirstChildElement(); element;
         element = nextElement(element)) {
        const KnownElement* known = knownElement(element->Name());
        if (!known) {
            file.unknownElements.add({element->GetLineNum(), element->Name(), "",
                                      nearMiss(element->Name(), KNOWN_ELEMENTS,
                                               [](const KnownElement& k) { return k.name; })});
            continue;
        }
        for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute;
             attribute = attribute->Next()) {
            const char* name = attribute->Name();
            const auto& names = known->attributes;
            const bool read = std::any_of(names.begin(), names.end(),
                                          [&](const char* n) { return std::strcmp(n, name) == 0; });
            if (read) continue;
            file.unknownAttributes.add({element->GetLineNum(), element->Name(), name,
                                        nearMiss(name, names, [](const char* n) { return n; })});
        }
    }
}

// Whether the library replaces an "&" text. It keeps any other as written, except a
// numeric reference whose number names no character, which it drops (`dropped`).
bool isEntity(std::string_view text, bool& dropped) {
    dropped = false;
    // Without its ";" nothing is a reference: "&#12" stays as written.
    if (text.size() < 3 || text.back() != ';') return false;
    if (text[1] != '#') {
        return text == "&amp;" || text == "&lt;" || text == "&gt;" || text == "&quot;" ||
               text == "&apos;";
    }
    const bool hex = text[2] == 'x';
    const std::string_view digits = text.substr(hex ? 3 : 2, text.size() - (hex ? 4 : 3));
    if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
        std::string_view::npos) {
        return false;
    }
    unsigned long code = 0;
    if (digits.size() <= 8) {
        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    }
    dropped = code == 0 || code > 0x10FFFF;
    return !dropped;
}

// One pass through the markup, taking the same turns as tinyxml2 (XMLDocument::Identify
// and the ParseDeep functions): what it would build, and the "&" texts it would not
// replace. Where the library would stop at a fault, the scan goes on from there as if
// the rest were new content, so that it never counts less than the library builds.
class MarkupScanner {
public:
    MarkupScanner(const std::string& bytes, FirstFound<BadEntity>& entities)
        : bytes_(bytes),
          end_(std::min(bytes.size(), std::strlen(bytes.c_str()))),  // the library stops at a NUL
          entities_(entities) {}

    // False, with `problem_`, at the first limit passed.
    bool run() {
        skipSpace();
        if (bytes_.compare(at_, 3, "\xEF\xBB\xBF") == 0) at_ += 3;  // a byte order mark
        while (problem_.empty()) {
            skipSpace();
            if (at_ >= end_) break;
            if (startsWith("<?")) {
                if (node()) skipPast("<?", "?>");
            } else if (startsWith("<!--")) {
                if (node()) skipPast("<!--", "-->");
            } else if (startsWith("<![CDATA[")) {
                if (node()) skipPast("<![CDATA[", "]]>");
            } else if (startsWith("<!")) {
                if (node()) skipPast("<!", ">");
            } else if (bytes_[at_] == '<') {
                element();
            } else if (node()) {
                text();
            }
        }
        return problem_.empty();
    }

    const std::string& problem() const { return problem_; }
    const MarkupCounts& counts() const { return counts_; }

private:
    using XMLUtil = tinyxml2::XMLUtil;

    bool startsWith(const char* text) const {
        return bytes_.compare(at_, std::strlen(text), text) == 0;
    }
    unsigned char current() const {
        return at_ < end_ ? static_cast<unsigned char>(bytes_[at_]) : '\0';
    }
    void step() {
        line_ += bytes_[at_] == '\n';
        ++at_;
    }
    void skipSpace() {
        while (at_ < end_ && XMLUtil::IsWhiteSpace(bytes_[at_])) step();
    }
    void skipName() {
        step();
        while (at_ < end_ && XMLUtil::IsNameChar(current())) step();
    }
    // Over `open` and on to just past the first `close` after it, or to the end: "<!-->"
    // does not close its comment.
    void skipPast(const char* open, const char* close) {
        at_ += std::strlen(open);
        const std::size_t found = bytes_.find(close, at_);
        const std::size_t to =
            found == std::string::npos || found >= end_ ? end_ : found + std::strlen(close);
        while (at_ < to) step();
    }

    bool node() {
        if (++counts_.nodes > MAX_CONFIG_NODES) {
            problem_ = "it holds more than the " + std::to_string(MAX_CONFIG_NODES) +
                       " elements, texts and comments a configuration may hold: the one past "
                       "them is on line " +
                       std::to_string(line_);
        }
        return problem_.empty();
    }

    // A start, end or empty-element tag. The library also gives an end tag's attributes
    // their comparisons, so they count.
    void element() {
        step();  // "<"
        skipSpace();
        const bool endTag = current() == '/';
        if (endTag) step();
        if (!XMLUtil::IsNameStartChar(current())) return;
        if (!endTag && !node()) return;
        const int line = line_;
        skipName();
        std::size_t attributes = 0;
        while (true) {
            skipSpace();
            const unsigned char c = current();
            if (c == '>') {
                step();
                return;
            }
            if (c == '/' && at_ + 1 < end_ && bytes_[at_ + 1] == '>') {
                step();
                step();
                // The library takes "</x/>" for an empty element and keeps it.
                if (endTag) node();
                return;
            }
            if (!XMLUtil::IsNameStartChar(c)) return;
            if (++attributes > MAX_ELEMENT_ATTRIBUTES) {
                problem_ = "the element on line " + std::to_string(line) + " has more than the " +
                           std::to_string(MAX_ELEMENT_ATTRIBUTES) +
                           " attributes an element may have";
                return;
            }
            counts_.mostAttributes = std::max(counts_.mostAttributes, attributes);
            if (++counts_.attributes > MAX_CONFIG_ATTRIBUTES) {
                problem_ = "it holds more than the " + std::to_string(MAX_CONFIG_ATTRIBUTES) +
                           " attributes a configuration may hold: the one past them is on "
                           "line " +
                           std::to_string(line_);
                return;
            }
            skipName();
            skipSpace();
            if (current() != '=') return;
            step();
            skipSpace();
            const unsigned char quote = current();
            if (quote != '"' && quote != '\'') return;
            step();
            value(quote);
            if (!problem_.empty()) return;
        }
    }

    // An attribute value, to its closing quote. The library looks up each "&" when it
    // reads the value, and for each "&#" searches the rest of the value for a ";"
    // (XMLUtil::GetCharacterRef).
    void value(unsigned char quote) {
        std::uint64_t pending = 0, pendingAt = 0;  // "&#" since the last ";", their offsets
        auto searched = [&](std::size_t upTo) {
            search_ += pending * upTo - pendingAt;
            pending = pendingAt = 0;
        };
        while (at_ < end_ && current() != quote) {
            const char c = bytes_[at_];
            if (c == ';') searched(at_);
            if (c == '&') {
                if (++ampersands_ > MAX_VALUE_AMPERSANDS) {
                    problem_ = "it holds more than the " + std::to_string(MAX_VALUE_AMPERSANDS) +
                               " \"&\" in attribute values a configuration may hold: the one "
                               "past them is on line " +
                               std::to_string(line_);
                    return;
                }
                if (at_ + 1 < end_ && bytes_[at_ + 1] == '#') {
                    ++pending;
                    pendingAt += at_;
                }
                entity();
            }
            step();
        }
        searched(at_);
        if (search_ > MAX_REFERENCE_SEARCH) {
            problem_ =
                "its \"&#\" without a near \";\" would make the XML library search more "
                "than the " +
                std::to_string(MAX_REFERENCE_SEARCH) +
                " bytes of attribute values a configuration may make it search, by "
                "line " +
                std::to_string(line_);
        }
        if (at_ < end_) step();  // the quote
    }

    // Text content, to the next "<".
    void text() {
        while (at_ < end_ && bytes_[at_] != '<') {
            if (bytes_[at_] == '&') entity();
            step();
        }
    }

    // The "&" at `at_`, when the library keeps or drops it.
    void entity() {
        // Entity names are short: a ";" further away than this closes no entity.
        constexpr std::size_t LONGEST = 12;
        std::size_t stop = at_ + 1;
        auto ends = [](char c) {
            return c == ';' || c == '<' || c == '"' || c == '\'' || c == '&' || c == ' ' ||
                   c == '\t' || c == '\r' || c == '\n';
        };
        while (stop < end_ && stop - at_ <= LONGEST && !ends(bytes_[stop])) ++stop;
        const bool closed = stop < end_ && bytes_[stop] == ';' && stop - at_ <= LONGEST;
        const std::string_view text = std::string_view(bytes_).substr(
            at_, closed ? stop - at_ + 1 : std::min(stop - at_, LONGEST));
        bool dropped = false;
        if (isEntity(text, dropped)) return;
        if (entities_.full()) {
            ++entities_.total;  // only counted: no text to build
        } else {
            entities_.add({line_, std::string(text), dropped});
        }
    }

    const std::string& bytes_;
    const std::size_t end_;
    FirstFound<BadEntity>& entities_;
    std::size_t at_ = 0;
    int line_ = 1;
    MarkupCounts counts_;
    std::size_t ampersands_ = 0;
    std::uint64_t search_ = 0;
    std::string problem_;
};

// The name tinyxml2 puts at the end of its error text ("... XMLElement name=Tag").
std::string elementInError(const char* libraryText) {
    const char* marker = std::strstr(libraryText ? libraryText : "", "name=");
    return marker ? std::string(marker + 5) : std::string();
}

// What went wrong, in plain words, for each kind of fault the library reports while it
// reads a document. `element` is the element the library names, `anyElement` whether it
// read an element before the fault.
std::string xmlErrorInWords(tinyxml2::XMLError error, const std::string& element, bool anyElement) {
    const std::string tag = "<" + element + ">";
    switch (error) {
        case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
            return "the file is empty: it holds no XML, or only white space";
        case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT:
            return tag + " starts here but is not closed by </" + element +
                   ">: an end tag is missing, misspelt or in the wrong place";
        case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE:
            return "an attribute of " + (element.empty() ? "an element" : tag) +
                   " is not written as name=\"value\": a quote is not closed, the value "
                   "lacks its quotes, or the attribute is given twice";
        case tinyxml2::XML_ERROR_PARSING_ELEMENT:
            return (element.empty() ? "a tag" : "the tag " + tag) +
                   " that starts here is not closed with \">\" or \"/>\"";
        case tinyxml2::XML_ERROR_PARSING_TEXT:
            return anyElement ? "text that belongs to no element: after the last end tag, or "
                                "a \"<\" that starts no tag"
                              : "this is not XML at all: the file does not begin with an "
                                "element such as <Options>";
        case tinyxml2::XML_ERROR_PARSING:
            return "a \"<\" that starts no valid tag: an element name begins with a letter or "
                   "\"_\"";
        case tinyxml2::XML_ERROR_PARSING_COMMENT:
            return "a comment \"<!--\" that starts here is never closed with \"-->\"";
        case tinyxml2::XML_ERROR_PARSING_CDATA:
            return "a \"<![CDATA[\" section that starts here is never closed with \"]]>\"";
        case tinyxml2::XML_ERROR_PARSING_DECLARATION:
            return "a declaration \"<?\" that starts here is never closed with \"?>\"";
        case tinyxml2::XML_ERROR_PARSING_UNKNOWN:
            return "a \"<!\" that starts here is never closed with \">\"";
        case tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED:
            return "elements are nested more than " + std::to_string(TINYXML2_MAX_ELEMENT_DEPTH) +
                   " deep";
        default:
            return std::string("the XML library stopped reading here (") +
                   tinyxml2::XMLDocument::ErrorIDToName(error) + ")";
    }
}

// What stands at a path that is not a regular file.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string tooLarge(std::uintmax_t size) {
    return "it is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(MAX_CONFIG_BYTES >> 20) + " MiB (" + std::to_string(MAX_CONFIG_BYTES) +
           " bytes) a configuration may hold";
}

// A descriptor closed on every path.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool scanMarkup(const std::string& bytes, std::string& problem, FirstFound<BadEntity>& badEntities,
                MarkupCounts* counts) {
    MarkupScanner scanner(bytes, badEntities);
    const bool within = scanner.run();
    if (counts) *counts = scanner.counts();
    if (within) return true;
    problem = scanner.problem();
    return false;
}

bool readConfigBytes(const std::string& path, std::string& bytes, std::string& problem) {
    bytes.clear();
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = std::string("it is ") + kindOf(status.st_mode) + ", not a regular file";
        return false;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > MAX_CONFIG_BYTES) {
        problem = tooLarge(static_cast<std::uintmax_t>(status.st_size));
        return false;
    }
    // The file may grow while it is read: one byte past the limit is enough to tell. The
    // buffer starts at the size the file has, since every byte of it is touched.
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (filled > MAX_CONFIG_BYTES) break;
            bytes.resize(std::min(2 * filled, MAX_CONFIG_BYTES + 1));
        }
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem = std::strerror(errno);
            bytes.clear();
            return false;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > MAX_CONFIG_BYTES) {
        problem = tooLarge(filled);
        bytes.clear();
        return false;
    }
    bytes.resize(filled);
    return true;
}

ConfigFile readConfigFile(const std::string& path) {
    ConfigFile file;
    file.path = path;

    std::string bytes;
    if (!readConfigBytes(path, bytes, file.openError)) {
        file.loadError = file.openError;
        return file;
    }
    if (!scanMarkup(bytes, file.openError, file.badEntities)) {
        file.loadError = file.openError;
        file.badEntities = {};
        return file;
    }
    // Read as a stream: after a fault the document keeps what came before it, which the
    // library's in-memory parse would discard.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLError error = tinyxml2::XML_ERROR_EMPTY_DOCUMENT;
    if (!bytes.empty()) {
        FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
        error = stream ? document.LoadFile(stream) : tinyxml2::XML_ERROR_FILE_READ_ERROR;
        if (stream) std::fclose(stream);
    }
    std::string().swap(bytes);  // the library has its own copy
    file.loaded = error == tinyxml2::XML_SUCCESS;
    if (!file.loaded) {
        file.errorLine = document.ErrorLineNum();
        file.loadError = xmlErrorInWords(error, elementInError(document.ErrorStr()),
                                         document.FirstChildElement() != nullptr);
    }
    if (const XMLElement* root = document.FirstChildElement()) file.rootName = root->Name();

    const XMLElement* options = document.FirstChildElement("Options");
    const XMLElement* drv = nullptr;
    const XMLElement* settings = nullptr;
    const XMLElement* tags = nullptr;
    if (options) {
        file.hasOptions = true;
        file.optionsLine = options->GetLineNum();
        drv = options->FirstChildElement("Drv");
        if (drv) {
            file.hasDrv = true;
            file.drvLine = drv->GetLineNum();
            readAttributes(*drv, file.drv);
        }
        settings = options->FirstChildElement("settings");
        if (settings) {
            file.hasSettings = true;
            for (const XMLElement* element = settings->FirstChildElement("interface"); element;
                 element = element->NextSiblingElement("interface")) {
                file.interfaces.push_back(interfaceEntry(*element));
            }
        }
        tags = options->FirstChildElement("Tags");
        if (tags) {
            file.hasTags = true;
            for (const XMLElement* element = tags->FirstChildElement("Tag"); element;
                 element = element->NextSiblingElement("Tag")) {
                file.tags.push_back(tagEntry(*element));
            }
        }
    }
    file.ignored = ignoredElements(document, options, drv, settings, tags);
    unknownNames(document, file);
    return file;
}

int levelForText(const char* text) {
    struct Choice {
        const char* text;
        Logger::Level level;
    };
    // Not the numbering of the levels: configurations in the field use "2" for DEBUG.
    static const Choice choices[] = {
        {"2", Logger::DEBUG}, {"1", Logger::INFO}, {"3", Logger::WARN}, {"4", Logger::ERROR}};
    if (!text) return -1;
    for (const Choice& choice : choices) {
        if (strcasecmp(text, choice.text) == 0) return choice.level;
    }
    return -1;
}

int toInt(const char* text, bool* clamped) {
    if (clamped) *clamped = false;
    if (!text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // The magnitude saturates just past the limit, so any number of digits is safe.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
    }
    if (magnitude > limit) {
        if (clamped) *clamped = true;
        return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}
