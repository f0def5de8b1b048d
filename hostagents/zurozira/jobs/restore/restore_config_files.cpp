#include "hostagents/zurozira/jobs/restore/restore_config_files.h"

#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"
#include "hostagents/zurozira/jobs/restore/config_file_stream.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>

namespace {

// The announced files by index; the first of two with one index counts.
std::map<int32_t, ConfigFileEntry> announcedFiles(const XmlCommand& request)
{
    std::map<int32_t, ConfigFileEntry> entries;
    for (const XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (child->name != "sending")
            continue;
        ConfigFileEntry entry;
        entry.fileName = child->getAttribute("filename");
        const uint64_t length = child->getUInt64Attribute("length");
        // A length past what a file can hold never matches what arrives.
        entry.size =
            length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(length);
        entry.checksum = child->getUIntAttribute("filechecksum", 0);
        const int64_t index = child->getLongAttribute("fileindex");
        if (entry.fileName.empty() || length == 0 || index < std::numeric_limits<int32_t>::min() ||
            index > std::numeric_limits<int32_t>::max())
            continue;
        entry.sequenceNumber = static_cast<uint32_t>(index);
        if (entries.emplace(static_cast<int32_t>(index), entry).second)
            LOG_INFO("Found file %s with index: %d", entry.fileName, static_cast<int32_t>(index));
    }
    return entries;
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
                           bool afterReboot, RestoreService::OpenFiles& files)
{
    const std::map<int32_t, ConfigFileEntry> entries = announcedFiles(request);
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
