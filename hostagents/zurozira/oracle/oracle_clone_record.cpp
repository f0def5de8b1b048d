#include "hostagents/zurozira/oracle/oracle_clone_record.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/private_file.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

struct CloneLine {
    std::string cloneSid;
    std::string sourceSid;
    std::string image;
};

std::string recordPath() { return InstallationPaths::instance()->tmpDataDir + "\\oracle_app_clones"; }

// The record's lines; nothing when there is none yet. `believed` is false when a file is there that is not the
// agent's alone: a clone it names is then nobody's to tear down.
std::vector<CloneLine> readRecord(bool& believed)
{
    believed = true;
    std::string content;
    switch (platform::readPrivateWindowsFile(recordPath(), content)) {
    case platform::PrivateFileStatus::Read: break;
    case platform::PrivateFileStatus::Missing: return {};
    case platform::PrivateFileStatus::NotPrivate:
    case platform::PrivateFileStatus::Unreadable:
        LOG_WARN("OracleCloneRecord: %s is not the agent's alone or cannot be read: no clone is taken as a mount's\n",
                 recordPath());
        believed = false;
        return {};
    }
    std::vector<CloneLine> lines;
    std::istringstream in(content);
    for (std::string text; std::getline(in, text);) {
        CloneLine line;
        const size_t first = text.find(' ');
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos)
            continue;
        line.cloneSid = text.substr(0, first);
        line.sourceSid = text.substr(first + 1, second - first - 1);
        line.image = text.substr(second + 1);
        lines.push_back(line);
    }
    return lines;
}

bool writeRecord(const std::vector<CloneLine>& lines)
{
    std::string content;
    for (const CloneLine& line : lines)
        content += line.cloneSid + " " + line.sourceSid + " " + line.image + "\n";
    if (platform::files().writeFileAtomically(recordPath(), content, 0600))
        return true;
    SystemError failure;
    LOG_WARN("OracleCloneRecord: cannot write %s (%s)\n", recordPath(), failure);
    return false;
}

// An image name the record can keep on its line: no line break nor other control character (empty is a name too).
bool printableLine(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

} // namespace

namespace OracleCloneRecord {

bool remember(const std::string& cloneSid, const std::string& sourceSid, const std::string& image)
{
    if (!printableLine(image) || cloneSid.find(' ') != std::string::npos || sourceSid.find(' ') != std::string::npos) {
        LOG_WARN("OracleCloneRecord: the clone %s of image '%s' cannot be recorded\n", cloneSid, image);
        return false;
    }
    bool believed = true;
    std::vector<CloneLine> lines = readRecord(believed);
    if (!believed)
        return false;
    for (const CloneLine& line : lines) {
        if (!equalsNoCase(line.cloneSid, cloneSid))
            continue;
        if (equalsNoCase(line.sourceSid, sourceSid) && line.image == image)
            return true;
        LOG_WARN("OracleCloneRecord: %s is recorded as the clone of %s made by a mount of '%s': not recorded for '%s'\n",
                 line.cloneSid, line.sourceSid, line.image, image);
        return false;
    }
    lines.push_back({cloneSid, sourceSid, image});
    return writeRecord(lines);
}

bool isCloneOf(const std::string& cloneSid, const std::string& sourceSid, const std::string& image)
{
    bool believed = true;
    const std::vector<CloneLine> lines = readRecord(believed);
    return std::any_of(lines.begin(), lines.end(), [&](const CloneLine& line) {
        return equalsNoCase(line.cloneSid, cloneSid) && equalsNoCase(line.sourceSid, sourceSid) &&
               line.image == image;
    });
}

bool isRecorded(const std::string& cloneSid)
{
    bool believed = true;
    const std::vector<CloneLine> lines = readRecord(believed);
    return !believed || std::any_of(lines.begin(), lines.end(), [&](const CloneLine& line) {
        return equalsNoCase(line.cloneSid, cloneSid);
    });
}

std::vector<std::string> clonesOf(const std::string& sourceSid, const std::string& image, bool& believed)
{
    std::vector<std::string> clones;
    for (const CloneLine& line : readRecord(believed))
        if (equalsNoCase(line.sourceSid, sourceSid) && line.image == image)
            clones.push_back(line.cloneSid);
    return clones;
}

void forget(const std::string& cloneSid)
{
    bool believed = true;
    std::vector<CloneLine> lines = readRecord(believed);
    const size_t before = lines.size();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const CloneLine& line) { return equalsNoCase(line.cloneSid, cloneSid); }),
                lines.end());
    if (believed && lines.size() != before)
        writeRecord(lines);
}

} // namespace OracleCloneRecord
