/*
 * Fills a HostDetails from the first of three release files that can be opened, tried in the order
 * Red Hat, SUSE, os-release. The chosen file's lines go to its own parser, which picks out the
 * name and version with regular expressions and converts the numbers through convertVersion. A
 * file that opens but does not parse ends the search; the later ones are not tried. Parsers write
 * into the caller's record as they go, so a failure can leave some fields set, while the two flags
 * are worked out only after a full success.
 */
#include "hostagents/zurozira/common/host_details.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <limits>
#include <regex>
#include <vector>

namespace {

// Root-relative: on Windows they name files below \etc on the current drive.
constexpr const char* kRedHatRelease = "/etc/redhat-release";
constexpr const char* kSuseRelease = "/etc/SuSE-release";
constexpr const char* kOsRelease = "/etc/os-release";

// Lines without their line breaks; false when the file cannot be opened.
bool readLines(const char* path, std::vector<std::string>& lines)
{
    FILE* file = platform::openFileStream(path, "r");
    if (!file)
        return false;
    std::string line;
    char buffer[4096];
    // fgets hands over at most 4095 characters at a time, so a longer line arrives in pieces; they
    // gather in line until one ends with the line break.
    while (std::fgets(buffer, sizeof buffer, file)) {
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    // The last line may lack a line break and would otherwise be lost.
    if (!line.empty())
        lines.push_back(line);
    std::fclose(file);
    return true;
}

// Both numbers, or a logged failure.
bool convertVersion(const std::string& majorText, const std::string& minorText, HostDetails& details,
                    const char* notParsed)
{
    auto major = parseUnsignedLong(majorText);
    // The parsed value may be wider than 32 bits, so it is checked before the cast, which would
    // silently cut it. The major number is stored before the minor one is looked at and stays
    // stored when the minor one fails.
    if (major && *major <= std::numeric_limits<uint32_t>::max()) {
        details.major = static_cast<uint32_t>(*major);
        auto minor = parseUnsignedLong(minorText);
        if (minor && *minor <= std::numeric_limits<uint32_t>::max()) {
            details.minor = static_cast<uint32_t>(*minor);
            return true;
        }
    }
    LOG_WARN("getHostDetails: unable to convert major version %s and minor version %s, %s\n", majorText, minorText,
             "out of range");
    LOG_WARN("%s", notParsed);
    return false;
}

// "CentOS Linux release 7.9.2009 (Core)" gives major 7, minor 9 and the release text "CentOS Linux
// release 7.9". When several lines match, the last one wins; a number that does not convert ends
// the parse at once.
bool readRedHat(const std::vector<std::string>& lines, HostDetails& details)
{
    static const char* notParsed =
        "getHostDetails: could not parse /etc/redhat-release, so reporting only the kernel version\n";
    static const std::regex pattern("(.+release\\s)([0-9]+)\\.([0-9]+).+");
    std::string candidate;
    bool found = false;
    for (const auto& line : lines) {
        std::smatch match;
        if (!std::regex_search(line, match, pattern))
            continue;
        details.kind = 0;
        candidate = match[1].str() + match[2].str() + "." + match[3].str();
        if (!convertVersion(match[2].str(), match[3].str(), details, notParsed))
            return false;
        found = true;
    }
    if (!found) {
        LOG_WARN("%s", notParsed);
        return false;
    }
    details.release = candidate;
    return true;
}

// The lines "SUSE Linux Enterprise Server 12 (x86_64)", "VERSION = 12" and "PATCHLEVEL = 3" give
// the release "SUSE Linux Enterprise Server 12 SP3", major 12 and minor 3. They may come in any
// order, but all three are required.
bool readSuse(const std::vector<std::string>& lines, HostDetails& details)
{
    static const char* notParsed =
        "getHostDetails: could not parse /etc/SuSe-release, so reporting only the kernel version\n";
    static const std::regex namePattern("(.*SUSE Linux.+[0-9]+).+(\\(.+\\))");
    static const std::regex versionPattern("VERSION\\s=\\s([0-9]+)");
    static const std::regex patchPattern("PATCHLEVEL\\s=\\s([0-9]+)");
    std::string name, version, patch;
    for (const auto& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, namePattern))
            name = match[1].str();
        else if (std::regex_search(line, match, versionPattern))
            version = match[1].str();
        else if (std::regex_search(line, match, patchPattern))
            patch = match[1].str();
    }
    if (name.empty() || version.empty() || patch.empty()) {
        LOG_WARN("%s", notParsed);
        return false;
    }
    details.release = name + " SP" + patch;
    details.kind = 1;
    return convertVersion(version, patch, details, notParsed);
}

bool readOsRelease(const std::vector<std::string>& lines, HostDetails& details)
{
    static const char* notParsed =
        "getHostDetails: could not parse /etc/os-release, so reporting only the kernel version\n";
    static const std::regex prettyPattern("PRETTY_NAME=\"(.+)\"");
    static const std::regex dottedPattern("VERSION_ID=\"([0-9]+)\\.([0-9]+)\"");
    static const std::regex plainPattern("VERSION_ID=\"([0-9]+)\"");
    static const std::regex idPattern("ID=\"(.+)\"");
    // 3 marks the record as incomplete until every item has been found.
    details.kind = 3;
    std::string pretty, major, minor;
    for (const auto& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, prettyPattern)) {
            pretty = match[1].str();
        } else if (std::regex_search(line, match, dottedPattern)) {
            major = match[1].str();
            minor = match[2].str();
        } else if (std::regex_search(line, match, plainPattern)) {
            major = match[1].str();
            minor = "0";
        } else if (std::regex_search(line, match, idPattern) && match[1].str() == "sles") {
            details.kind = 1;
        }
    }
    if (pretty.empty() || major.empty() || minor.empty()) {
        LOG_WARN("%s", notParsed);
        return false;
    }
    // Only an unclaimed 3 moves on to 2; the 1 set for sles is kept.
    if (details.kind == 3)
        details.kind = 2;
    if (!convertVersion(major, minor, details, notParsed))
        return false;
    details.release = pretty;
    return true;
}

} // namespace

HostDetails& getHostDetails(HostDetails& details)
{
    std::vector<std::string> lines;
    bool read;
    if (readLines(kRedHatRelease, lines))
        read = readRedHat(lines, details);
    else if (readLines(kSuseRelease, lines))
        read = readSuse(lines, details);
    else if (readLines(kOsRelease, lines))
        read = readOsRelease(lines, details);
    else {
        LOG_INFO("getHostDetails: unknown Linux distribution, so reporting only the kernel version\n");
        return details;
    }
    if (!read)
        return details;
    // "Amazon Linux" has 12 characters, so "Amazon Linux 2" qualifies too; a shorter release text
    // is compared whole.
    details.isAmazonLinux = equalsNoCase(std::string_view(details.release).substr(0, 12), "Amazon Linux");
    // Kind 2 is listed whatever its version. SLES 15 read from os-release has kind 1 and major 15,
    // so it is not.
    details.isListedRelease = (details.kind == 0 && (details.major == 6 || details.major == 7)) ||
                              (details.kind == 1 && details.major == 12) || details.kind == 2;
    return details;
}
