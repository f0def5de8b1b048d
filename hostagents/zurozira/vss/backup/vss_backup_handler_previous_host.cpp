// Whether the previous backup of the job's applications ran on this host, from the catalog the appliance sends
// with the job: an out-of-band or log job on another cluster node cannot build on this node's change tracking.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/zurozira/common/date_time_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/host.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <memory>

namespace {

constexpr const char* kCatalogFile = "Catalog.xml";
// A catalog is a few kilobytes; one far beyond that is not read whole into memory.
constexpr long kMaxCatalogBytes = 64L * 1024 * 1024;

// The whole stream from its start; false when it cannot be measured or read.
bool readWholeStream(FILE* stream, std::string& text)
{
    if (!stream || std::fseek(stream, 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(stream);
    if (size < 0 || size > kMaxCatalogBytes)
        return false;
    std::rewind(stream);
    text.assign(static_cast<size_t>(size), '\0');
    const size_t got = size == 0 ? 0 : std::fread(text.data(), 1, text.size(), stream);
    text.resize(got);
    std::rewind(stream);
    return got == static_cast<size_t>(size);
}

} // namespace

bool VssBackupHandler::getInfoFromCatalog(const std::string& catalog, std::string& hostName,
                                          uint64_t& consistencyPoint)
{
    hostName.clear();
    consistencyPoint = 0;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(catalog));
    if (!root)
        return false;
    XmlCommand* backupHost = nullptr;
    for (XmlCommand* metadata = root->findChild("hostObjectMetadata"); metadata && !backupHost;
         metadata = root->findNextChild())
        backupHost = metadata->findChild("backupHost");
    if (!backupHost)
        return false;
    hostName = backupHost->getAttribute("hostName");
    std::string point;
    std::string isdst;
    std::string timeZone;
    if (backupHost->lookupAttribute("consistencyPoint", point) && backupHost->lookupAttribute("isdst", isdst) &&
        backupHost->lookupAttribute("timeZone", timeZone) &&
        !parseDateTime(point, timeZone, isdst, consistencyPoint)) {
        LOG_WARN("%s: error setting consistencyPoint\n", std::string("VssBackupHandler::getInfoFromCatalog"));
        consistencyPoint = 0;
    }
    return true;
}

void VssBackupHandler::checkLastBackupHost(ConfigFileTable configFiles)
{
    auto catalog = configFiles.find(kCatalogFile);
    if (catalog == configFiles.end())
        return;
    std::string text;
    if (!readWholeStream(catalog->second, text)) {
        LOG_WARN("VssBackupHandler::checkLastBackupHost: the previous backup's catalog cannot be read\n");
        text.clear();
    }
    Host host;
    host.initialize();
    std::string hostName;
    getInfoFromCatalog(text, hostName, lastConsistencyPoint);
    if (equalsNoCase(hostName, host.getHostName())) {
        lastBackupOnThisNode = true;
        return;
    }
    LOG_INFO("Last backup was performed on a different node (%s). current node (%s)\n", hostName,
             host.getHostName());
    lastBackupOnThisNode = false;
}
