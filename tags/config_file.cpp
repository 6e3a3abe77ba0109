// Reading a configuration file into a ConfigFile. Nothing here touches driver state or
// logs, so a checker can describe a file without starting the driver.
#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "logging/logger.h"
#include "tags/config_file.h"

namespace {

using tinyxml2::XMLElement;

TextAttribute textAttribute(const XMLElement& element, const char* name) {
    TextAttribute attribute;
    if (const char* text = element.Attribute(name)) {
        attribute.present = true;
        attribute.text = text;
    }
    return attribute;
}

NumberAttribute numberAttribute(const XMLElement& element, const char* name) {
    NumberAttribute attribute;
    if (const char* text = element.Attribute(name)) {
        attribute.present = true;
        attribute.text = text;
        attribute.value = toInt(text, &attribute.clamped);
    }
    return attribute;
}

InterfaceEntry interfaceEntry(const XMLElement& element) {
    InterfaceEntry entry;
    entry.line = element.GetLineNum();
    entry.name = textAttribute(element, "Name");
    entry.chipText = textAttribute(element, "GPIOChip");
    entry.chip = element.IntAttribute("GPIOChip", 0);
    entry.label = textAttribute(element, "Label");
    int ignored = 0;
    entry.chipReadable = element.QueryIntAttribute("GPIOChip", &ignored) == tinyxml2::XML_SUCCESS;
    return entry;
}

TagEntry tagEntry(const XMLElement& element) {
    TagEntry entry;
    entry.line = element.GetLineNum();
    entry.name = textAttribute(element, "Name");
    entry.type = textAttribute(element, "Type");
    entry.interface = textAttribute(element, "interface");
    entry.pin = numberAttribute(element, "Pin");
    entry.quality = numberAttribute(element, "Quality");
    entry.retain = numberAttribute(element, "Retain");
    entry.init = numberAttribute(element, "Init");
    entry.log = numberAttribute(element, "Log");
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

bool isConfigurationName(const char* name) {
    static const char* const names[] = {"Options", "Drv", "settings", "interface", "Tags", "Tag"};
    for (const char* known : names) {
        if (std::strcmp(name, known) == 0) return true;
    }
    return false;
}

// Elements that carry a configuration name but are not among those the driver reads.
std::vector<IgnoredElement> ignoredElements(const tinyxml2::XMLDocument& document,
                                            const XMLElement* options, const XMLElement* settings,
                                            const XMLElement* tags) {
    auto isRead = [&](const XMLElement* element) {
        if (element == options) return true;
        const tinyxml2::XMLNode* parent = element->Parent();
        const char* name = element->Name();
        if (parent == options) {
            const bool section = std::strcmp(name, "Drv") == 0 ||
                                 std::strcmp(name, "settings") == 0 ||
                                 std::strcmp(name, "Tags") == 0;
            return section && element == options->FirstChildElement(name);
        }
        if (parent == settings) return std::strcmp(name, "interface") == 0;
        if (parent == tags) return std::strcmp(name, "Tag") == 0;
        return false;
    };
    std::vector<IgnoredElement> ignored;
    for (const XMLElement* element = document.FirstChildElement(); element;
         element = nextElement(element)) {
        if (isConfigurationName(element->Name()) && !isRead(element)) {
            ignored.push_back({element->Name(), element->GetLineNum()});
        }
    }
    return ignored;
}

}  // namespace

ConfigFile readConfigFile(const std::string& path) {
    ConfigFile file;
    file.path = path;

    tinyxml2::XMLDocument document;
    file.loaded = document.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS;
    if (!file.loaded) {
        file.loadError = document.ErrorStr();
        file.errorLine = document.ErrorLineNum();
        // The library's own text does not say why; the file is not opened a second time,
        // as a pipe would then wait for a writer.
        const tinyxml2::XMLError error = document.ErrorID();
        if ((error == tinyxml2::XML_ERROR_FILE_NOT_FOUND ||
             error == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED) &&
            access(path.c_str(), R_OK) != 0) {
            file.openError = std::strerror(errno);
        }
    }
    if (const XMLElement* root = document.FirstChildElement()) file.rootName = root->Name();

    const XMLElement* options = document.FirstChildElement("Options");
    const XMLElement* settings = nullptr;
    const XMLElement* tags = nullptr;
    if (options) {
        file.hasOptions = true;
        file.optionsLine = options->GetLineNum();
        if (const XMLElement* drv = options->FirstChildElement("Drv")) {
            file.hasDrv = true;
            file.drvLine = drv->GetLineNum();
            file.logLevel = textAttribute(*drv, "LogLevel");
            file.fileLogging = numberAttribute(*drv, "FileLogging");
            file.gpioTools = textAttribute(*drv, "GpioTools");
            file.toolTimeoutMs = textAttribute(*drv, "ToolTimeoutMs");
            file.gpioBackend = textAttribute(*drv, "GpioBackend");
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
    file.ignored = ignoredElements(document, options, settings, tags);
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

std::optional<GpioToolsChoice> parseGpioTools(const std::string& text) {
    if (strcasecmp(text.c_str(), "auto") == 0) return GpioToolsChoice::Auto;
    if (text == "1") return GpioToolsChoice::V1;
    if (text == "2") return GpioToolsChoice::V2;
    return std::nullopt;
}

std::optional<GpioBackendChoice> parseGpioBackend(const std::string& text) {
    if (strcasecmp(text.c_str(), "tools") == 0) return GpioBackendChoice::Tools;
    if (strcasecmp(text.c_str(), "chardev") == 0) return GpioBackendChoice::Chardev;
    return std::nullopt;
}

std::optional<int> parseToolTimeoutMs(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    bool clamped = false;
    const int ms = toInt(text.c_str(), &clamped);
    if (clamped || ms <= 0) return std::nullopt;
    return ms;
}

GpioToolConfig gpioToolConfig(const ConfigFile& file) {
    GpioToolConfig config;
    config.drvLine = file.drvLine;
    config.gpioTools = file.gpioTools;
    config.toolTimeoutMs = file.toolTimeoutMs;
    config.gpioBackend = file.gpioBackend;
    // A later element of the same name replaces an earlier one, as for GPIOChip.
    for (const InterfaceEntry& entry : file.interfaces) {
        if (!entry.name.present) continue;
        const std::string& name = entry.name.text;
        std::erase_if(config.labels,
                      [&](const GpioToolConfig::Label& l) { return l.interface == name; });
        if (entry.label.present) config.labels.push_back({name, entry.label.text, entry.line});
    }
    return config;
}
