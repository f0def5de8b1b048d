#include "hostagents/zurozira/jobs/restore/restore_config_files.h"

#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"
#include "hostagents/zurozira/jobs/restore/config_file_stream.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "rux/common/utils/number_parse.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace {

// The number an attribute holds, nullopt when it holds none or one out of the range; an attribute that is not
// there reads as 0.
std::optional<long long> signedAttribute(const XmlCommand& element, const char* name, long long low, long long high)
{
    const char* text = element.findAttribute(name);
    if (text == nullptr)
        return 0;
    const std::optional<long long> value = parseLongLong(text);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return value;
}

std::optional<unsigned long long> unsignedAttribute(const XmlCommand& element, const char* name,
                                                    unsigned long long high)
{
    const char* text = element.findAttribute(name);
    if (text == nullptr)
        return 0;
    const std::optional<unsigned long long> value = parseUnsignedLongLong(text);
    if (!value || *value > high)
        return std::nullopt;
    return value;
}

// The announced files by index. A file whose contents follow but cannot be taken is refused with the receive's
// code before anything is read: left out, its contents would be read as the appliance's next request. That is a
// file whose index or length is out of range, one without a name, and a second file of one index.
int announcedFiles(const XmlCommand& request, std::map<int32_t, ConfigFileEntry>& entries)
{
    for (const XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (child->name != "sending")
            continue;
        ConfigFileEntry entry;
        entry.fileName = child->getAttribute("filename");
        const std::optional<unsigned long long> length =
            unsignedAttribute(*child, "length", static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()));
        const std::optional<long long> index = signedAttribute(*child, "fileindex", std::numeric_limits<int32_t>::min(),
                                                               std::numeric_limits<int32_t>::max());
        if (!length || !index) {
            LOG_WARN("Refusing the configuration file %s: its %s \"%s\" is out of range", entry.fileName,
                     !length ? "length" : "index", child->getAttribute(!length ? "length" : "fileindex"));
            return ConfigFileReceiver::kErrorReceive;
        }
        // Nothing follows an empty file.
        if (*length == 0)
            continue;
        if (entry.fileName.empty()) {
            LOG_WARN("Refusing the configuration file of index %d: it has no name", static_cast<int32_t>(*index));
            return ConfigFileReceiver::kErrorReceive;
        }
        entry.size = static_cast<int64_t>(*length);
        entry.checksum = child->getUIntAttribute("filechecksum", 0);
        entry.sequenceNumber = static_cast<uint32_t>(*index);
        if (!entries.emplace(static_cast<int32_t>(*index), entry).second) {
            LOG_WARN("Refusing the configuration file %s: its index %d is announced twice", entry.fileName,
                     static_cast<int32_t>(*index));
            return ConfigFileReceiver::kErrorReceive;
        }
        LOG_INFO("Found file %s with index: %d", entry.fileName, static_cast<int32_t>(*index));
    }
    return 0;
}

// Hands the receiver's open file over to the job as a stream.
void keepOpen(const std::string& name, ConfigFileTable& received, std::ios::openmode mode,
              RestoreService::OpenFiles& files)
{
    auto found = received.find(name);
    if (found == received.end() || found->second == nullptr)
        return;
    files[name] = std::make_shared<ConfigFileStream>(found->second, mode);
    received.erase(found);
}

} // namespace

int loadRestoreConfigFiles(const XmlCommand& request, Messenger* messenger, const std::string& jobName,
                           bool afterReboot, RestoreService::OpenFiles& files, std::unique_ptr<JobFolder>& jobFolder)
{
    std::map<int32_t, ConfigFileEntry> entries;
    if (const int code = announcedFiles(request, entries))
        return code;
    if (entries.empty())
        return 0;
    // Both names come from the appliance and make a path under tmpdata: one that could name anything else is
    // refused before a byte is received or written.
    for (const auto& [index, entry] : entries) {
        if (!isPlainName(jobName) || !isPlainName(entry.fileName)) {
            LOG_WARN("Refusing the configuration file %s of job %s: a name may not hold a path separator, \":\", "
                     "\"..\" or a control character",
                     entry.fileName, jobName);
            return ConfigFileReceiver::kErrorCreate;
        }
    }

    if (!jobFolder)
        jobFolder = std::make_unique<JobFolder>(jobName);
    const int32_t count = static_cast<int32_t>(entries.size());
    LOG_INFO("The number of configuration files to be received: %d", count);
    ConfigFileReceiver receiver(messenger, jobName);
    for (int32_t index = 1; index <= count; ++index) {
        auto found = entries.find(index);
        if (found == entries.end()) {
            LOG_WARN("Failed to find file with index %d", index);
            return ConfigFileReceiver::kErrorReceive;
        }
        const ConfigFileEntry& entry = found->second;
        ConfigFileTable received;
        if (afterReboot) {
            LOG_INFO("Loading file from local FS %s, index %d, length %Q checksum 0x%x", entry.fileName, index,
                     static_cast<uint64_t>(entry.size), entry.checksum);
            if (!receiver.reopen(entry, received)) {
                LOG_WARN("Failed loading temp configuration file %s", entry.fileName);
                continue;
            }
            keepOpen(entry.fileName, received, std::ios::in, files);
            continue;
        }
        if (const int code = receiver.receiveFile(entry, received))
            return code;
        keepOpen(entry.fileName, received, std::ios::in | std::ios::out, files);
    }
    return 0;
}
