// SPDX-License-Identifier: MIT
// Arbitrary bytes as the configuration file, through the configuration step into the tag
// table and the interface map. Each input starts from an empty table and map. An input with
// FileLogging="1" opens dido_driver.log in the current folder: run it in a scratch folder.
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "logging/logger.h"
#include "tags/tags.h"

namespace {

std::string g_scratch;
std::string g_path;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "config_fuzzer: %s\n", what);
    std::abort();
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool terminatedWithin(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

// A cut text keeps a prefix of the attribute and never ends inside a UTF-8 sequence.
void checkText(const char* field, size_t size, const TextAttribute& attribute) {
    const size_t length = std::strlen(field);
    check(attribute.text.compare(0, length, field) == 0,
          "a text field is no prefix of its attribute");
    if (attribute.text.size() < size) {
        check(length == attribute.text.size(), "a text that fits was cut");
    } else {
        check(length + 3 >= size - 1, "a cut text lost more than one character");
        // Cut before a continuation byte only inside a run too long for any character.
        bool inLongRun = length + 3 == size - 1;
        for (size_t k = length; k < size - 1; ++k)
            inLongRun = inLongRun && isContinuation(attribute.text[k]);
        check(!isContinuation(attribute.text[length]) || inLongRun,
              "a cut text ends inside a character");
    }
}

// The scan that guards the XML library never counts less than the library builds from the
// same bytes, read the same way: a scan that could be fooled would let a file past its
// limits.
void checkScanCounts(const std::uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string problem;
    FirstFound<BadEntity> entities;
    MarkupCounts counted;
    if (!scanMarkup(bytes, problem, entities, &counted) || bytes.empty()) return;
    tinyxml2::XMLDocument document;
    FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    if (!stream) std::abort();
    document.LoadFile(stream);
    std::fclose(stream);
    size_t nodes = 0, attributes = 0, most = 0;
    // Pre-order over every node, without recursion.
    const tinyxml2::XMLNode* node = document.FirstChild();
    while (node) {
        ++nodes;
        if (const tinyxml2::XMLElement* element = node->ToElement()) {
            size_t own = 0;
            for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
                ++own;
            }
            attributes += own;
            most = std::max(most, own);
        }
        if (node->FirstChild()) {
            node = node->FirstChild();
            continue;
        }
        while (node && node != &document && !node->NextSibling()) node = node->Parent();
        node = node && node != &document ? node->NextSibling() : nullptr;
    }
    check(counted.nodes >= nodes, "the scan counted fewer nodes than the library built");
    check(counted.attributes >= attributes,
          "the scan counted fewer attributes than the library built");
    check(counted.mostAttributes >= most,
          "the scan counted fewer attributes of one element than the library built");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/dido-config-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    g_scratch = pattern;
    g_path = g_scratch + "/config.xml";
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);

    checkScanCounts(data, size);
    resetTagState();

    const bool succeeded = runConfigurationStep(g_path);
    Logger::disableFileLogging();

    const ConfigFile expected = readConfigFile(g_path);
    check(succeeded == (expected.hasOptions && expected.hasSettings && expected.hasTags),
          "the step's result does not follow the required elements");
    const size_t records = succeeded ? std::min<size_t>(expected.tags.size(), TAG_TABLE_SIZE) : 0;
    check(Tagcount == static_cast<int>(records), "Tagcount is not the number of Tag elements");
    check(g_logLevel[sizeof g_logLevel - 1] == '\0', "g_logLevel lost its terminator");

    for (int i = 0; i < Tagcount; ++i) {
        const TagRecord& record = Tag[i];
        const TagEntry& entry = expected.tags[i];
        check(terminatedWithin(record.name, sizeof record.name), "name not terminated");
        check(terminatedWithin(record.type, sizeof record.type), "type not terminated");
        check(terminatedWithin(record.interface, sizeof record.interface),
              "interface not terminated");
        checkText(record.name, sizeof record.name, entry["Name"]);
        checkText(record.type, sizeof record.type, entry["Type"]);
        checkText(record.interface, sizeof record.interface, entry["interface"]);
        check(record.pin == entry["Pin"].value, "pin differs from the file");
        check(loadValue(record) == 0.0, "a new record's value is not 0.0");
        check(loadChip(record) == CHIP_UNRESOLVED, "a new record names a chip");
    }

    size_t named = 0;
    for (const InterfaceEntry& entry : expected.interfaces) {
        if (!entry["Name"].present) continue;
        ++named;
        if (expected.hasOptions && expected.hasSettings) {
            check(GPIOChip.count(entry["Name"].text) == 1, "a named interface is missing");
        }
    }
    check(GPIOChip.size() <= named, "the map holds an interface the file does not name");
    return 0;
}
