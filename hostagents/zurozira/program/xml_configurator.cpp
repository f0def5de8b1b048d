/*
 * Loads an XML settings file and answers typed queries on it, with a built-in default for each
 * missing value. load checks the file, parses it from memory and looks up two elements, which
 * later calls depend on. The getters go through readText or readInt to readAttribute, which
 * searches the parsed document anew for each query.
 */
#include "hostagents/zurozira/program/xml_configurator.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_file_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <new>

namespace {

// Nothing reads the old shared secret; its default is no secret of any installation.
constexpr const char* kDefaultSecret = "unknown";

} // namespace

XmlConfigurator* XmlConfigurator::instance()
{
    static XmlConfigurator* reader = new XmlConfigurator; // lives to process end
    return reader;
}

// Defined here, where XmlFileParser is a complete type, because the unique_ptr member needs that
// to delete it.
XmlConfigurator::XmlConfigurator() = default;
XmlConfigurator::~XmlConfigurator() = default;

int XmlConfigurator::load(const char* path)
{
    lineOpen_ = false;
    if (!path)
        return -1;
    uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(path));
    if (attributes == platform::INVALID_FILE_ATTRIBUTES)
        return -1;
    // Reparse points, such as symbolic links and junctions, are refused along with directories.
    if ((attributes & (platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        std::printf("regular file mode check failed for %s ", path);
        std::fflush(stdout);
        lineOpen_ = true;
        return -1;
    }

    // The element pointers belong to the old parser's document and are dropped with it. Failures
    // before this step keep the previously loaded document; failures after it leave the getters on
    // their defaults.
    parser_.reset();
    configElement_ = nullptr;
    policyMgrElement_ = nullptr;
    parser_.reset(new (std::nothrow) XmlFileParser);
    if (!parser_) {
        errno = ENOMEM;
        return -1;
    }
    std::printf("Parsing XML config file %s ...", path);
    std::fflush(stdout);
    lineOpen_ = true;
    // Read through the platform layer and parsed from memory, with parseFile's messages for what fails.
    std::string text;
    // Starting at -1 makes an unreadable file count as a parse failure.
    int parsed = -1;
    if (platform::files().readFile(path, text))
        parsed = parser_->parseBuffer(text.data(), text.size());
    if (parsed == -1)
        std::printf("Unable to parse the xml document(%s) ", path);
    else if (parsed == -2)
        std::printf("xml document(%s) is empty!!! ", path);
    if (parsed != 0) {
        std::printf("Failed to parse the XML config file %s ", path);
        std::fflush(stdout);
        return -1;
    }
    configElement_ = parser_->findElement("zor", parser_->root);
    if (!configElement_)
        return -1;
    // A missing "ruxpm" element does not fail the load, but then every getter returns its default.
    policyMgrElement_ = parser_->findElement("ruxpm", parser_->root);
    storedPath_.assign(path, std::min(std::char_traits<char>::length(path), kMaxPath));
    return 0;
}

const char* XmlConfigurator::readAttribute(const char* element, const char* attribute) const
{
    // The policy manager element serves only as a gate; the search below starts at the root and
    // can match outside it.
    if (!policyMgrElement_ || !parser_)
        return nullptr;
    _xmlNode* node = parser_->findElement(element, parser_->root);
    if (!node)
        return nullptr;
    const char* value = parser_->getAttribute(attribute, node);
    return value && *value ? value : nullptr;
}

std::string XmlConfigurator::readText(const char* element, const char* attribute, const std::string& defaultValue) const
{
    const char* value = readAttribute(element, attribute);
    return value ? std::string(value) : defaultValue;
}

// Text without a leading number gives 0, not the default. "6630" gives 6630, and "99999999999" is
// limited to 2147483647.
int XmlConfigurator::readInt(const char* element, const char* attribute, int defaultValue) const
{
    const char* value = readAttribute(element, attribute);
    if (!value)
        return defaultValue;
    // As atoi reads it, without its undefined result for numbers out of range.
    long long number = std::strtoll(value, nullptr, 10);
    if (number > INT32_MAX)
        return INT32_MAX;
    if (number < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(number);
}

std::string XmlConfigurator::getIdentity() { return readText("identity", "value", "RUXPM_1"); }

std::string XmlConfigurator::getSecret() { return readText("secret", "value", kDefaultSecret); }

int XmlConfigurator::policyMgrPort() { return readInt("port", "value", 5106); }

std::string XmlConfigurator::persistenceServerIp() { return readText("zor_persistence_service", "ip", "ip"); }

int XmlConfigurator::persistenceServerPort() { return readInt("zor_persistence_service", "port", 12345); }

// Address and port fall back separately: an "om" element with only an ip yields that ip together
// with port 6630.
std::string XmlConfigurator::objectMgrIp() { return readText("om", "ip", "localhost"); }

int XmlConfigurator::objectMgrPort() { return readInt("om", "port", 6630); }
